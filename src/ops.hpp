// The object-model operations the method bodies are written in: attribute
// lookup, subscription and calls, each returning an owning Ref that is empty
// when the operation raised.
#pragma once

#include "ref.hpp"

namespace recipes {

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

inline Ref getitem(PyObject* obj, PyObject* key) { return Ref::steal(PyObject_GetItem(obj, key)); }

// The callable's vectorcall entry, or nullptr when it has only tp_call.
inline vectorcallfunc vectorcall_function(PyObject* callable) {
#if PY_VERSION_HEX >= 0x03090000
    return PyVectorcall_Function(callable);
#else
    return _PyVectorcall_Function(callable);
#endif
}

// callable(*positional) — the arguments are borrowed for the call.
template <typename... Args>
Ref call(PyObject* callable, Args... positional) {
    // One spare slot in front lets a bound-method callee prepend self in place.
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, positional...};
    const size_t nargsf = sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return Ref::steal(vectorcall(callable, stack + 1, nargsf, nullptr));
}

// callable(*positional, **dict(zip(kwnames, keyword_values))), where the last
// len(kwnames) of `arguments` are the keyword values.
template <typename... Args>
Ref call_with_keywords(PyObject* callable, PyObject* kwnames, Args... arguments) {
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, arguments...};
    const size_t n_positional = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    return Ref::steal(vectorcall(callable, stack + 1, n_positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

#if PY_VERSION_HEX < 0x03090000
// What the interpreter does for `obj.name` in `obj.name(...)`, without making
// a bound method: the function found on the type, with *unbound set, to be
// called with obj in front; otherwise the attribute itself (empty with the
// exception set when the lookup failed). The same steps, in the same order,
// as the generic attribute lookup; any type with lookup of its own is asked
// through getattr().
inline Ref get_method(PyObject* obj, PyObject* name, bool* unbound) {
    *unbound = false;
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_Check(name)) {
        return getattr(obj, name);
    }
    if (type->tp_dict == nullptr && PyType_Ready(type) < 0) {
        return Ref();
    }
    // Borrowed from the type's dict: owned here, since looking in the
    // instance dict below may run code (a key's __eq__) that changes it.
    Ref descr = Ref::borrow(_PyType_Lookup(type, name));
    descrgetfunc get = nullptr;
    bool method_descriptor = false;
    if (descr) {
        if (PyType_HasFeature(Py_TYPE(descr.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            method_descriptor = true;
        } else {
            get = Py_TYPE(descr.get())->tp_descr_get;
            if (get && PyDescr_IsData(descr.get())) {
                return Ref::steal(get(descr.get(), obj, reinterpret_cast<PyObject*>(type)));
            }
        }
    }
    // The instance dict wins over anything but a data descriptor.
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    if (dictptr && *dictptr) {
        Ref dict = Ref::borrow(*dictptr);
        Ref attr = Ref::borrow(PyDict_GetItemWithError(dict.get(), name));
        if (attr || PyErr_Occurred()) {
            return attr;
        }
    }
    if (method_descriptor) {
        *unbound = true;
        return descr;
    }
    if (get) {
        return Ref::steal(get(descr.get(), obj, reinterpret_cast<PyObject*>(type)));
    }
    if (descr) {
        return descr;
    }
    raise_format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", type->tp_name, name);
    return Ref();
}
#endif

// obj.name(*positional, **dict(zip(kwnames, keyword_values))), as Python code
// makes that call: the attribute is looked up as getattr() does, but a
// function found on the type is called with obj in front instead of through a
// new bound method. kwnames may be nullptr.
template <typename... Args>
Ref call_method_with_keywords(PyObject* obj, PyObject* name, PyObject* kwnames, Args... arguments) {
    const size_t n_keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    const size_t n_positional = sizeof...(Args) - n_keywords;
#if PY_VERSION_HEX >= 0x03090000
    PyObject* stack[sizeof...(Args) + 1] = {obj, arguments...};
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack, (n_positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
#else
    bool unbound = false;
    Ref method = get_method(obj, name, &unbound);
    if (!method) {
        return method;
    }
    // Slot 0: obj for a function from the type, else a spare slot in front.
    PyObject* stack[sizeof...(Args) + 1] = {obj, arguments...};
    if (unbound) {
        return Ref::steal(vectorcall(method.get(), stack, n_positional + 1, kwnames));
    }
    return Ref::steal(vectorcall(method.get(), stack + 1, n_positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
#endif
}

// obj.name(*positional), as Python code makes that call.
template <typename... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... positional) {
    return call_method_with_keywords(obj, name, nullptr, positional...);
}

// The truth value of a call's result, which is released at once: 1, 0, or
// -1 with the exception set (also when `result` is an already failed call).
inline int truth(Ref result) { return result ? PyObject_IsTrue(result.get()) : -1; }

}  // namespace recipes
