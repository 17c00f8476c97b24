// The interpreter's headers, and the few names that differ between the
// CPython versions this module builds for (3.8 and newer).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdarg>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
// 3.8's PyMODINIT_FUNC leaves the entry point's visibility to the build, which
// hides every symbol; from 3.9 on the macro itself exports it, like this.
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#endif

namespace recipes {

// PyErr_Format(type, format, ...) (or PyErr_SetString) for the module's own
// errors, raised with no exception set. When the message cannot be made (out
// of memory), the MemoryError of that failure is what the caller sees: both
// interpreter functions before 3.11 replace it with an instance of `type`
// that has no message at all.
// C-style variadic on purpose: the arguments go on to PyUnicode_FromFormatV.
// NOLINTNEXTLINE(cert-dcl50-cpp)
inline void raise_format(PyObject* type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyObject* message = PyUnicode_FromFormatV(format, arguments);
    va_end(arguments);
    if (message) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
}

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

#if PY_VERSION_HEX >= 0x030C0000
// Object members, read-only. Each one the module defines is never NULL, so
// these read exactly as the older T_OBJECT did.
constexpr int kObjectMember = Py_T_OBJECT_EX;
constexpr int kReadOnlyMember = Py_READONLY;

// Sets the exception being raised aside for the life of this object, and
// raises it again at the end, in place of any error raised meanwhile.
class ErrorSetAside {
public:
    ErrorSetAside() : exception_(PyErr_GetRaisedException()) {}
    ~ErrorSetAside() { PyErr_SetRaisedException(exception_); }
    ErrorSetAside(const ErrorSetAside&) = delete;
    ErrorSetAside& operator=(const ErrorSetAside&) = delete;

private:
    PyObject* exception_;
};
#else
constexpr int kObjectMember = T_OBJECT_EX;
constexpr int kReadOnlyMember = READONLY;

class ErrorSetAside {
public:
    ErrorSetAside() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorSetAside() { PyErr_Restore(type_, value_, traceback_); }
    ErrorSetAside(const ErrorSetAside&) = delete;
    ErrorSetAside& operator=(const ErrorSetAside&) = delete;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};
#endif

}  // namespace recipes
