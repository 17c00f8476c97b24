// What an error that leaves a store method carries of where it came from: an
// entry of the method's own in its traceback, and from 3.11 on a note naming
// the recipe. The error itself (its type, message, args, cause and context)
// stays as it was raised.
#pragma once

#include "function.hpp"

namespace recipes {

// Adds the method's traceback entry and the recipe's note to the error being
// raised, which stays raised. `args` are the method's bound arguments. A step
// that fails (no memory, an exception whose __notes__ is not a list) is left
// out: the caller gets the error as it was, never the step's own.
void add_error_context(const FunctionSpec& spec, PyObject* globals, PyObject* const* args);

}  // namespace recipes
