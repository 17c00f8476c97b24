// The interpreter's headers, and the few names that differ between the
// CPython versions this module builds for (3.8 and newer).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace recipes {

#if PY_VERSION_HEX >= 0x03090000
constexpr unsigned long kVectorcallFlag = Py_TPFLAGS_HAVE_VECTORCALL;
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
inline PyInterpreterState* current_interpreter() { return PyInterpreterState_Get(); }
#else
// 3.8 has vectorcall provisionally, under underscored names.
constexpr unsigned long kVectorcallFlag = _Py_TPFLAGS_HAVE_VECTORCALL;
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
}
inline PyInterpreterState* current_interpreter() { return _PyInterpreterState_Get(); }
#endif

// The recursion check a C callable makes around its body: enter() gives 0, or
// -1 with RecursionError set, and then leave() must not be called.
class RecursionGuard {
public:
    // Py_EnterRecursiveCall() reports failure as any nonzero value (it is 1).
    int enter(const char* where) { return Py_EnterRecursiveCall(where) ? -1 : 0; }
    void leave() { Py_LeaveRecursiveCall(); }
};

}  // namespace recipes
