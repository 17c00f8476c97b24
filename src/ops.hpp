// The object-model operations the method bodies are written in: attribute
// lookup, subscription and calls, each returning an owning Ref that is empty
// when the operation raised.
#pragma once

#include "names.hpp"
#include "ref.hpp"
#include "shims39.hpp"

namespace recipes {

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// owner.name, where owner is what the step before gave (self.config, os.path):
// a chain of attributes written as Python writes it. An empty owner, the step
// before having failed, is handed on with its exception; the owner is let go
// once the attribute is found.
inline Ref getattr(Ref owner, PyObject* name) { return owner ? getattr(owner.get(), name) : Ref(); }

inline Ref getitem(PyObject* obj, PyObject* key) { return Ref::steal(PyObject_GetItem(obj, key)); }

// callable(*positional) — the arguments are borrowed for the call.
template <typename... Args>
Ref call(PyObject* callable, Args... positional) {
    // One spare slot in front lets a bound-method callee prepend self in place.
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, positional...};
    const size_t nargsf = sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, nargsf, nullptr));
}

// callable(*positional, **dict(zip(kwnames, keyword_values))), where the last
// len(kwnames) of `arguments` are the keyword values.
template <typename... Args>
Ref call_with_keywords(PyObject* callable, PyObject* kwnames, Args... arguments) {
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, arguments...};
    const size_t n_positional = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, n_positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name(*positional, **dict(zip(kwnames, keyword_values))), as Python code
// makes that call: the attribute is looked up as getattr() does, but a
// function found on the type is called with obj in front instead of through a
// new bound method. kwnames may be nullptr.
template <typename... Args>
Ref call_method_with_keywords(PyObject* obj, PyObject* name, PyObject* kwnames, Args... arguments) {
    const size_t n_keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    const size_t n_positional = sizeof...(Args) - n_keywords;
    PyObject* stack[sizeof...(Args) + 1] = {obj, arguments...};
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack, (n_positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name(*positional), as Python code makes that call.
template <typename... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... positional) {
    return call_method_with_keywords(obj, name, nullptr, positional...);
}

// "<prefix><format(value, '')><suffix>"; suffix may be nullptr.
inline Ref text_with(PyObject* prefix, PyObject* value, PyObject* suffix) {
    Ref text = Ref::steal(PyObject_Format(value, names.empty));
    if (!text) {
        return text;
    }
    Ref joined = Ref::steal(PyUnicode_Concat(prefix, text.get()));
    if (!joined || !suffix) {
        return joined;
    }
    return Ref::steal(PyUnicode_Concat(joined.get(), suffix));
}

// The truth value of a call's result, which is released at once: 1, 0, or
// -1 with the exception set (also when `result` is an already failed call).
inline int truth(Ref result) { return result ? PyObject_IsTrue(result.get()) : -1; }

}  // namespace recipes
