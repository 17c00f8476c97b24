// The interpreter's headers, the module's way of raising its own errors, and
// the few names that differ before CPython 3.12. What 3.8 lacks of 3.9's API
// is in shims39.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdarg>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace recipes {

// PyErr_Format(type, format, ...) for the module's own errors, raised only
// once the message is made: before 3.11, PyErr_Format and PyErr_SetString
// replace the MemoryError of a message that cannot be made with a `type`
// instance that has no message at all.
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

// The recursion check a C callable makes around its body, for the life of the
// guard: entered() is false, with RecursionError set, when the limit is hit.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    bool entered() const { return entered_; }

private:
    bool entered_;
};

#if PY_VERSION_HEX >= 0x030C0000
// Object members, read-only. Each one the module defines is never NULL, so
// these read exactly as the older T_OBJECT did.
constexpr int kObjectMember = Py_T_OBJECT_EX;
constexpr int kReadOnlyMember = Py_READONLY;

// Sets the exception being raised aside for the life of this object, and
// raises it again at the end, in place of any error raised meanwhile.
// Setting aside allocates nothing. exception() is the exception object, or
// nullptr when none was being raised; the traceback it is raised again with
// is traceback() (a new reference, or nullptr) until set_traceback(), which
// returns 0 or -1 with an error raised meanwhile.
class ErrorSetAside {
public:
    ErrorSetAside() : exception_(PyErr_GetRaisedException()) {}
    ~ErrorSetAside() { PyErr_SetRaisedException(exception_); }
    ErrorSetAside(const ErrorSetAside&) = delete;
    ErrorSetAside& operator=(const ErrorSetAside&) = delete;

    PyObject* exception() { return exception_; }
    PyObject* traceback() const { return exception_ ? PyException_GetTraceback(exception_) : nullptr; }
    int set_traceback(PyObject* traceback) { return PyException_SetTraceback(exception_, traceback); }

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

    // The type and value made into the exception object, as the interpreter
    // makes them once the error is caught. When that fails, the error set
    // aside is the failure's (a MemoryError or a RecursionError).
    PyObject* exception() {
        if (type_) {
            PyErr_NormalizeException(&type_, &value_, &traceback_);
        }
        return value_;
    }
    PyObject* traceback() const {
        Py_XINCREF(traceback_);
        return traceback_;
    }
    int set_traceback(PyObject* traceback) {
        Py_XINCREF(traceback);
        PyObject* old = traceback_;
        traceback_ = traceback;
        Py_XDECREF(old);
        return 0;
    }

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};
#endif

// Exceptions carry notes (add_note, __notes__) from 3.11 on.
constexpr bool kExceptionNotes = PY_VERSION_HEX >= 0x030B0000;

}  // namespace recipes
