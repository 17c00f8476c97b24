#include "globals.hpp"

#include <atomic>

#include "free_threading.hpp"

namespace recipes {

namespace {
// The builtins module that the last load found, read by calls on any thread.
// A module once stored here is never released: a call on another thread may
// be reading it while a retried load stores another, and the module is never
// unloaded. Every load of one interpreter finds the same module, so in
// practice this holds one reference for the life of the process.
std::atomic<PyObject*> builtins_module{nullptr};
}  // namespace

void set_builtins_module(PyObject* builtins) {
    if (builtins_module.load(std::memory_order_acquire) != builtins) {
        Py_INCREF(builtins);
        builtins_module.store(builtins, std::memory_order_release);
    }
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    // Owned in the same step as it is found: any thread may rebind the name
    // and free what it was bound to.
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(globals, name, &found) != 0) {
        return Ref::steal(found);  // the value, or empty with the lookup's error
    }
    Ref value = Ref::steal(PyObject_GetAttr(builtins_module.load(std::memory_order_acquire), name));
    if (!value) {
        // Whatever the builtins module raised, the caller sees the name error.
        PyErr_Clear();
        raise_format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

}  // namespace recipes
