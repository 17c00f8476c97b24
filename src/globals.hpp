// Call-time lookup of the module's globals (os, uuid, plt, OutputType,
// format_table, image_path_to_template_var), as a Python function body finds
// them: the module namespace first, then the builtins, else NameError.
#pragma once

#include "ref.hpp"

namespace recipes {

// Remembers the builtins module that loading found. Called by the exec step.
void set_builtins_module(PyObject* builtins);

// The value bound to `name` right now; empty with the exception set if the
// namespace lookup raised or the name is bound nowhere.
Ref lookup_global(PyObject* globals, PyObject* name);

}  // namespace recipes
