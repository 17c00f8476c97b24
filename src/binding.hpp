// Argument binding: how the positional and keyword arguments of a call fill
// the parameters of a method, by the rules of a Python function whose
// parameters may all be passed by position or keyword, with the module's own
// TypeError texts when they do not fit.
#pragma once

#include "function.hpp"

namespace recipes {

// What binding needs of a function: its row, its interned parameter names
// and the tuple of its defaults (None when it has none).
struct Parameters {
    const FunctionSpec& spec;
    PyObject* const* param_names;
    PyObject* defaults;
};

// The slow path of a call: keywords, or a positional count other than the
// number of parameters. Fills `bound` with one borrowed argument per
// parameter: 0, or -1 with the exception set.
int bind_arguments(const Parameters& function, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                   PyObject** bound);

}  // namespace recipes
