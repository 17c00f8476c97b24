// The function type of RecipesStore's seven methods.
//
// Each object behaves like a function defined in a class body: looked up on
// an instance it gives a bound method, on the class the function itself. It
// binds its arguments by the rules of a Python function whose parameters may
// all be passed by position or keyword, then runs a C++ body on them.
#pragma once

#include <initializer_list>

#include "ref.hpp"

namespace recipes {

constexpr Py_ssize_t kMaxParams = 4;

// A body gets the module namespace (for call-time global lookups) and exactly
// one argument per parameter, self first, defaults filled in.
using Body = Ref (*)(PyObject* globals, PyObject* const* args);

// One row of the method table: all that makes a method, said once. Its
// qualified name, text signature and defaults tuple are made from the row.
// The defaults belong to the last parameters, in order, as in a def.
struct FunctionSpec {
    const char* name;  // short name, as used in the binding messages
    const char* params[kMaxParams];
    long defaults[kMaxParams];  // the int defaults of the optional parameters
    Py_ssize_t n_params;
    Py_ssize_t n_required;  // the rest take the defaults
    const char* doc;        // nullptr: no doc text
    Body body;

    constexpr FunctionSpec(const char* name_, std::initializer_list<const char*> params_,
                           std::initializer_list<long> defaults_, const char* doc_, Body body_)
        : name(name_),
          params{},
          defaults{},
          n_params(static_cast<Py_ssize_t>(params_.size())),
          n_required(static_cast<Py_ssize_t>(params_.size() - defaults_.size())),
          doc(doc_),
          body(body_) {
        if (params_.size() > static_cast<size_t>(kMaxParams) || defaults_.size() > params_.size()) {
            row_does_not_fit();  // not constexpr: a table row that gets here does not compile
        }
        Py_ssize_t i = 0;
        for (const char* param : params_) {
            params[i++] = param;
        }
        i = 0;
        for (long value : defaults_) {
            defaults[i++] = value;
        }
    }

private:
    static void row_does_not_fit() {}
};

// Readies the type; safe to call on every load.
int ready_function_type();

// A new function object for `spec`, a method of the class whose qualified
// name is `owner`, with `globals` as its module namespace.
Ref new_function(const FunctionSpec* spec, PyObject* globals, PyObject* owner);

}  // namespace recipes
