// Strings and small constants that the module needs on every call: created
// once, when the module first loads, and kept for the life of the process.
// They are constants; every value they name is still looked up at each use.
#pragma once

#include "python.hpp"

namespace recipes {

// The module's full name, as it is imported and as it qualifies what it defines.
inline constexpr char kModuleName[] = "tarvek.utils.recipes";

// The last component of a dotted name: a pointer into the same text.
constexpr const char* last_component(const char* name) {
    const char* last = name;
    for (const char* at = name; *at != '\0'; ++at) {
        if (*at == '.') {
            last = at + 1;
        }
    }
    return last;
}

// "recipes": the name the module's definition carries. The import system
// looks for the entry point PyInit_ followed by it, so module.cpp's
// PyInit_recipes spells it once more.
inline constexpr const char* kModuleShortName = last_component(kModuleName);

// The one class the module defines.
inline constexpr char kClassName[] = "RecipesStore";

// The slots; each one's text is its row in init_names() (names.cpp).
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
    PyObject* run_recipe_by_name;
    PyObject* get_existing_plot_dict;
    PyObject* dunder_getattr;
    PyObject* dunder_getattribute;
    PyObject* add_note;
    PyObject* dunder_notes;

    // Module globals.
    PyObject* os;
    PyObject* uuid;
    PyObject* plt;
    PyObject* OutputType;
    PyObject* image_path_to_template_var;
    PyObject* format_table;

    // Keyword names, and the one-name tuples that vectorcalls pass them in.
    PyObject* table_name;
    PyObject* desc;
    PyObject* kw_table_name;
    PyObject* kw_desc;

    // Texts.
    PyObject* module_name;
    PyObject* class_name;
    PyObject* empty;
    PyObject* rendered_image;
    PyObject* absolute_path;
    PyObject* placeholder;
    PyObject* table_prefix;
    PyObject* chart_prefix;
    PyObject* chart_suffix;
    PyObject* missing_prefix;
    PyObject* note_prefix;
    PyObject* quote;

    // Numbers.
    PyObject* int_0;
    PyObject* int_1;
    PyObject* int_minus_1;
    PyObject* empty_tuple;
};

// Filled by init_names(); valid once it has succeeded. Read without a lock
// on any thread: the slots are written only by the load that holds the claim
// (module.cpp), before any function that reads them exists, and never again
// once filled; a thread reaches a function only through objects that the
// interpreter published after that.
extern Names names;

// Creates the constants on the first call; later calls do nothing. Called
// by one thread at a time: the exec step that holds the load's claim.
// Returns -1 with the exception set on failure.
int init_names();

}  // namespace recipes
