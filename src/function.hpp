// The function type of RecipesStore's seven methods.
//
// Each object behaves like a function defined in a class body: looked up on
// an instance it gives a bound method, on the class the function itself. It
// binds its arguments by the rules of a Python function whose parameters may
// all be passed by position or keyword, then runs a C++ body on them.
#pragma once

#include "ref.hpp"

namespace recipes {

constexpr Py_ssize_t kMaxParams = 4;

// A body gets the module namespace (for call-time global lookups) and exactly
// one argument per parameter, self first, defaults filled in.
using Body = Ref (*)(PyObject* globals, PyObject* const* args);

struct FunctionSpec {
    const char* name;            // short name, as used in the binding messages
    const char* qualname;
    const char* params[kMaxParams];
    Py_ssize_t n_params;
    Py_ssize_t n_required;       // the rest take the defaults given at creation
    const char* doc;             // nullptr: no doc text
    const char* text_signature;  // what inspect.signature() reads
    Body body;
};

// Readies the type; safe to call on every load.
int ready_function_type();

// A new function object for `spec`, whose globals are `globals` and whose
// optional parameters take `defaults` (a tuple, or nullptr when there are none).
Ref new_function(const FunctionSpec* spec, PyObject* globals, PyObject* defaults);

}  // namespace recipes
