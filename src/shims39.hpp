// What CPython 3.8, the interpreter this module is made for, lacks of 3.9's
// API, given here under 3.9's names so that the rest of the module is written
// against 3.9's alone. A build for 3.9 or later sees none of it.
#pragma once

#include "fast38.hpp"
#include "ref.hpp"

#if PY_VERSION_HEX < 0x03090000

#if defined(__GNUC__) && !defined(HAVE_DECLSPEC_DLL)
// 3.8's PyMODINIT_FUNC leaves the entry point's visibility to the build, which
// hides every symbol; from 3.9 on the macro itself exports it, like this.
// Where the interpreter's headers define HAVE_DECLSPEC_DLL (Windows), 3.8's
// macro already has __declspec(dllexport), which a visibility attribute
// would replace: the module would then export no name on purpose, and the
// linker all of its names.
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#endif

// 3.8 has vectorcall provisionally, under underscored names.
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL

inline PyObject* PyObject_Vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

inline vectorcallfunc PyVectorcall_Function(PyObject* callable) { return _PyVectorcall_Function(callable); }

inline PyInterpreterState* PyInterpreterState_Get() { return _PyInterpreterState_Get(); }

// Mirrors PyObject_VectorcallMethod (Objects/call.c, 3.9): args[0] is self.
// The method is found as 3.9 finds it, by the copy of 3.8's own lookup.
inline PyObject* PyObject_VectorcallMethod(PyObject* name, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    bool unbound = false;
    recipes::Ref method = recipes::fast38::get_method(args[0], name, &unbound);
    if (!method) {
        return nullptr;
    }
    if (unbound) {
        // args[-1] is not this call's to change.
        return PyObject_Vectorcall(method.get(), args, nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    }
    // Without self: args[-1] of the onward call is args[0] here.
    return PyObject_Vectorcall(method.get(), args + 1, nargsf - 1, kwnames);
}

#endif
