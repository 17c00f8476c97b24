// The object-model operations the method bodies are written in: attribute
// lookup, subscription and calls, each returning an owning Ref that is empty
// when the operation raised.
#pragma once

#include "ref.hpp"

namespace recipes {

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

inline Ref getitem(PyObject* obj, PyObject* key) { return Ref::steal(PyObject_GetItem(obj, key)); }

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

// obj.name(*positional), with the attribute looked up as getattr() does.
template <typename... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... positional) {
    Ref method = getattr(obj, name);
    if (!method) {
        return method;
    }
    return call(method.get(), positional...);
}

// The truth value of a call's result, which is released at once: 1, 0, or
// -1 with the exception set (also when `result` is an already failed call).
inline int truth(Ref result) { return result ? PyObject_IsTrue(result.get()) : -1; }

}  // namespace recipes
