// Strings and small constants that the module needs on every call: created
// once, when the module first loads, and kept for the life of the process.
// They are constants; every value they name is still looked up at each use.
#pragma once

#include "python.hpp"

namespace recipes {

// The module's full name, as it is imported and as it qualifies what it defines.
inline constexpr char kModuleName[] = "tarvek.utils.recipes";

struct Names {
    // Attribute names.
    PyObject* recipes;
    PyObject* config;
    PyObject* logger;
    PyObject* error;
    PyObject* current_template_types;
    PyObject* DOC;
    PyObject* images_dir;
    PyObject* savefig;
    PyObject* close;
    PyObject* path;
    PyObject* join;
    PyObject* isabs;
    PyObject* abspath;
    PyObject* exists;
    PyObject* uuid4;
    PyObject* run_recipe_by_name;       // "_run_recipe_by_name"
    PyObject* get_existing_plot_dict;   // "_get_existing_plot_dict"
    PyObject* dunder_getattr;           // "__getattr__"
    PyObject* dunder_getattribute;      // "__getattribute__"

    // Module globals.
    PyObject* os;
    PyObject* uuid;
    PyObject* plt;
    PyObject* OutputType;
    PyObject* image_path_to_template_var;
    PyObject* format_table;

    // Keyword-name tuples for vectorcalls.
    PyObject* kw_table_name;            // ("table_name",)
    PyObject* kw_desc;                  // ("desc",)

    // Texts.
    PyObject* module_name;              // kModuleName
    PyObject* empty;                    // ""
    PyObject* rendered_image;           // "rendered_image"
    PyObject* desc;                     // "desc"
    PyObject* absolute_path;            // "absolute_path"
    PyObject* placeholder;              // "<<Image Not Available>>"
    PyObject* table_prefix;             // "custom_recipe_table_"
    PyObject* chart_prefix;             // "chart_recipe_"
    PyObject* chart_suffix;             // ".png"
    PyObject* missing_prefix;           // "Couldn't find Tarvek recipe '"
    PyObject* quote;                    // "'"

    // Numbers.
    PyObject* int_0;
    PyObject* int_1;
    PyObject* int_minus_1;
    PyObject* empty_tuple;
};

// Filled by init_names(); valid once it has succeeded.
extern Names names;

// Creates the constants on the first call; later calls do nothing.
// Returns -1 with the exception set on failure.
int init_names();

}  // namespace recipes
