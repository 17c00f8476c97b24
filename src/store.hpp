// The store's own methods: construction, is_docx and running a recipe by name.
#pragma once

#include "ref.hpp"

namespace recipes {

Ref store_init(PyObject* globals, PyObject* const* args);
Ref store_is_docx(PyObject* globals, PyObject* const* args);
Ref store_run_recipe_by_name(PyObject* globals, PyObject* const* args);

}  // namespace recipes
