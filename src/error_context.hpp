// What an error that leaves a store method carries of where it came from: an
// entry of the method's own in its traceback, and from 3.11 on a note naming
// the recipe. The error itself (its type, message, args, cause and context)
// stays as it was raised.
#pragma once

#include "function.hpp"

namespace recipes {

// The frame of a method's traceback entries: over the module namespace
// `globals`, with an empty code object of the method's name. Made once per
// function object and shared by every entry, as an interpreter frame is by
// the tracebacks of the errors it raises; or NULL with the exception set.
Ref new_entry_frame(const char* function, PyObject* globals);

// Adds the method's traceback entry (over `frame`, none when it is NULL) and
// the recipe's note to the error being raised, which stays raised. `args`
// are the method's bound arguments. A step that fails (no memory, an
// exception whose __notes__ is not a list) is left out: the caller gets the
// error as it was, never the step's own.
void add_error_context(const FunctionSpec& spec, PyObject* frame, PyObject* const* args);

}  // namespace recipes
