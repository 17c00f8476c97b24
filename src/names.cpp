/*
 * Builds the shared constants from tables that pair a slot of the global `names` with the value it
 * should hold. init_names() walks the tables in order and hands each row to fill(), which stores a
 * new object only where the slot is still null. The order matters, because the keyword tuples are
 * packed from slots that the interned strings have filled.
 */
#include "names.hpp"

namespace recipes {

// Static storage starts zeroed, so each slot is null until made; fill() relies on that.
Names names;

namespace {

using Slot = PyObject* Names::*;

struct InternedRow {
    Slot slot;
    const char* text;
};

// A slot added to Names needs a row in one of these tables or its own fill() call, or it stays
// null.
constexpr InternedRow kInterned[] = {
    {&Names::recipes, "recipes"},
    {&Names::config, "config"},
    {&Names::logger, "logger"},
    {&Names::error, "error"},
    {&Names::current_template_types, "current_template_types"},
    {&Names::DOC, "DOC"},
    {&Names::images_dir, "images_dir"},
    {&Names::savefig, "savefig"},
    {&Names::close, "close"},
    {&Names::path, "path"},
    {&Names::join, "join"},
    {&Names::isabs, "isabs"},
    {&Names::abspath, "abspath"},
    {&Names::exists, "exists"},
    {&Names::uuid4, "uuid4"},
    {&Names::run_recipe_by_name, "_run_recipe_by_name"},
    {&Names::get_existing_plot_dict, "_get_existing_plot_dict"},
    {&Names::dunder_getattr, "__getattr__"},
    {&Names::dunder_getattribute, "__getattribute__"},
    {&Names::add_note, "add_note"},
    {&Names::dunder_notes, "__notes__"},
    {&Names::os, "os"},
    {&Names::uuid, "uuid"},
    {&Names::plt, "plt"},
    {&Names::OutputType, "OutputType"},
    {&Names::image_path_to_template_var, "image_path_to_template_var"},
    {&Names::format_table, "format_table"},
    {&Names::table_name, "table_name"},
    {&Names::desc, "desc"},
    {&Names::module_name, kModuleName},
    {&Names::class_name, kClassName},
    {&Names::empty, ""},
    {&Names::rendered_image, "rendered_image"},
    {&Names::absolute_path, "absolute_path"},
    {&Names::placeholder, "<<Image Not Available>>"},
    {&Names::table_prefix, "custom_recipe_table_"},
    {&Names::chart_prefix, "chart_recipe_"},
    {&Names::chart_suffix, ".png"},
    {&Names::missing_prefix, "Couldn't find Tarvek recipe '"},
    {&Names::note_prefix, "raised for Tarvek recipe '"},
    {&Names::quote, "'"},
};

// A tuple of one interned name, made after the names above.
struct KeywordTupleRow {
    Slot slot;
    // Names the slot to read when the tuple is packed, since the string does not exist yet when
    // this table is built.
    Slot name;
};

constexpr KeywordTupleRow kKeywordTuples[] = {
    {&Names::kw_table_name, &Names::table_name},
    {&Names::kw_desc, &Names::desc},
};

struct NumberRow {
    Slot slot;
    long value;
};

constexpr NumberRow kNumbers[] = {
    {&Names::int_0, 0},
    {&Names::int_1, 1},
    {&Names::int_minus_1, -1},
};

bool names_ready = false;

// Fills the slot unless a load that failed part-way (out of memory) already
// did: 0, or -1 with the exception set.
template <typename Make>
int fill(Slot slot, Make make) {
    // A reference to the slot itself, so the assignment below lands in `names`. The slot keeps the
    // reference that make() returns; a failed make() leaves it null for a later attempt.
    PyObject*& value = names.*slot;
    if (!value) {
        value = make();
    }
    return value ? 0 : -1;
}

}  // namespace

int init_names() {
    if (names_ready) {
        return 0;
    }
    for (const InternedRow& row : kInterned) {
        // If the fifth row fails, the next call keeps the first four strings and resumes at the
        // fifth.
        if (fill(row.slot, [&row] { return PyUnicode_InternFromString(row.text); }) < 0) {
            return -1;
        }
    }
    for (const KeywordTupleRow& row : kKeywordTuples) {
        if (fill(row.slot, [&row] { return PyTuple_Pack(1, names.*row.name); }) < 0) {
            return -1;
        }
    }
    for (const NumberRow& row : kNumbers) {
        if (fill(row.slot, [&row] { return PyLong_FromLong(row.value); }) < 0) {
            return -1;
        }
    }
    if (fill(&Names::empty_tuple, [] { return PyTuple_New(0); }) < 0) {
        return -1;
    }
    // Set last, so a partial failure sends the next call through the tables again.
    names_ready = true;
    return 0;
}

}  // namespace recipes
