// The methods a template calls to place a recipe's result, and the plot
// lookup behind the chart.
#pragma once

#include "ref.hpp"

namespace recipes {

Ref render_text_recipe(PyObject* globals, PyObject* const* args);
Ref render_table_recipe(PyObject* globals, PyObject* const* args);
Ref render_chart_recipe(PyObject* globals, PyObject* const* args);
Ref get_existing_plot_dict(PyObject* globals, PyObject* const* args);

}  // namespace recipes
