// Owning references to Python objects.
//
// A Ref owns one strong reference, or nothing. Its destructor releases what it
// holds, so every early return in the module lets go of everything on the way
// out. An empty Ref stands for "the call failed and the exception is set": the
// bodies return Ref, and the call entry point hands it to the interpreter with
// release(), the one place where this type meets the C API's NULL convention.
#pragma once

#include "python.hpp"

namespace recipes {

class Ref {
public:
    Ref() noexcept = default;
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a reference the caller already owns: the result of a C-API
    // call that returns a new reference (NULL included, which means failure).
    static Ref steal(PyObject* ptr) noexcept { return Ref(ptr); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives the reference away, for the interpreter or a stealing C-API call.
    PyObject* release() noexcept {
        PyObject* ptr = ptr_;
        ptr_ = nullptr;
        return ptr;
    }

    // Drops the reference now, before the end of the scope.
    void reset() noexcept {
        PyObject* old = ptr_;
        ptr_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace recipes
