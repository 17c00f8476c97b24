// Two of CPython 3.8's own lookups, copied so that the module's calls skip
// the objects that 3.8 makes for them (the cost of each way:
// bench/RESULTS.txt). Each copy makes the same calls in the same order as
// the code it mirrors, and says which function that is and what it saves;
// it is 3.8's code, so it is written in 3.8's own names. A build for 3.9 or
// later sees only getattr_on_class's plain form at the end.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#if PY_VERSION_HEX < 0x03090000

namespace recipes {
namespace fast38 {

// The entry for `name` in obj's instance dict, which wins over anything but
// a data descriptor: true when the dict decides, *attr then holding the
// entry, or empty with the exception set; false when there is no dict or no
// such entry.
inline bool instance_dict_entry(PyObject* obj, PyObject* name, Ref* attr) {
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    if (!dictptr || !*dictptr) {
        return false;
    }
    // Owned for the lookup, which may run code (a key's __eq__) that
    // replaces obj's dict.
    Ref dict = Ref::borrow(*dictptr);
    *attr = Ref::borrow(PyDict_GetItemWithError(dict.get(), name));
    return *attr || PyErr_Occurred();
}

// Mirrors _PyObject_GetMethod (Objects/object.c), which 3.8's headers hide:
// `obj.name` as `obj.name(...)` finds it, without a bound method, which
// getattr would make for every method call the bodies make.
//
// The function found on the type, with *unbound set, to be called with obj in
// front; otherwise the attribute itself (empty with the exception set when
// the lookup failed). Any type with lookup of its own is asked through
// PyObject_GetAttr.
inline Ref get_method(PyObject* obj, PyObject* name, bool* unbound) {
    *unbound = false;
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_Check(name)) {
        return Ref::steal(PyObject_GetAttr(obj, name));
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
    Ref attr;
    if (instance_dict_entry(obj, name, &attr)) {
        return attr;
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

// Whether `descr`, found as a metaclass's __getattribute__, is type's own.
inline bool is_type_getattribute(PyObject* descr) {
    return descr && Py_TYPE(descr) == &PyWrapperDescr_Type &&
           reinterpret_cast<PyWrapperDescrObject*>(descr)->d_wrapped ==
               reinterpret_cast<void*>(PyType_Type.tp_getattro);
}

// Mirrors slot_tp_getattr_hook (Objects/typeobject.c) for a class whose
// metaclass is written in Python and adds __getattr__ while keeping
// type.__getattribute__, as Enum's does: the hook's two calls, made directly
// instead of through a new method-wrapper and argument tuple per read,
// which is_docx would otherwise pay on every call.
//
// getattr(cls, name): type.__getattribute__, then, on AttributeError,
// __getattr__ bound as the hook binds it; any other class the ordinary way.
inline Ref getattr_on_class(PyObject* cls, PyObject* name) {
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro && PyType_Check(cls) &&
        PyType_HasFeature(meta, Py_TPFLAGS_HEAPTYPE) && PyUnicode_Check(name)) {
        Ref hook = Ref::borrow(_PyType_Lookup(meta, names.dunder_getattr));
        if (is_type_getattribute(_PyType_Lookup(meta, names.dunder_getattribute))) {
            Ref value = Ref::steal(PyType_Type.tp_getattro(cls, name));
            if (value || !hook || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return value;
            }
            PyErr_Clear();
            descrgetfunc bind = Py_TYPE(hook.get())->tp_descr_get;
            if (bind) {
                hook = Ref::steal(bind(hook.get(), cls, reinterpret_cast<PyObject*>(meta)));
                if (!hook) {
                    return hook;
                }
            }
            PyObject* stack[2] = {nullptr, name};
            return Ref::steal(_PyObject_Vectorcall(hook.get(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
    }
    return Ref::steal(PyObject_GetAttr(cls, name));
}

}  // namespace fast38

// getattr(cls, name) for an attribute of a class, such as OutputType.DOC.
inline Ref getattr_on_class(PyObject* cls, PyObject* name) { return fast38::getattr_on_class(cls, name); }

}  // namespace recipes

#else

namespace recipes {
inline Ref getattr_on_class(PyObject* cls, PyObject* name) { return Ref::steal(PyObject_GetAttr(cls, name)); }
}  // namespace recipes

#endif
