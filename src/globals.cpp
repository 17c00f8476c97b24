#include "globals.hpp"

namespace recipes {

namespace {
// One strong reference for the life of the process: the module is never unloaded.
PyObject* builtins_module = nullptr;
}  // namespace

void set_builtins_module(PyObject* builtins) {
    Py_INCREF(builtins);
    Py_XSETREF(builtins_module, builtins);
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    // Borrowed from a namespace that any code may rebind: own it at once.
    Ref value = Ref::borrow(PyDict_GetItemWithError(globals, name));
    if (value || PyErr_Occurred()) {
        return value;
    }
    value = Ref::steal(PyObject_GetAttr(builtins_module, name));
    if (!value) {
        // Whatever the builtins module raised, the caller sees the name error.
        PyErr_Clear();
        raise_format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

}  // namespace recipes
