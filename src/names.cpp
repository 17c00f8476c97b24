#include "names.hpp"

namespace recipes {

Names names;

namespace {

bool names_ready = false;

// Each helper leaves a slot that an earlier, failed load already filled.
int intern(PyObject** slot, const char* text) {
    if (*slot) {
        return 0;
    }
    *slot = PyUnicode_InternFromString(text);
    return *slot ? 0 : -1;
}

int number(PyObject** slot, long value) {
    if (*slot) {
        return 0;
    }
    *slot = PyLong_FromLong(value);
    return *slot ? 0 : -1;
}

int one_name_tuple(PyObject** slot, PyObject* name) {
    if (*slot) {
        return 0;
    }
    *slot = PyTuple_Pack(1, name);
    return *slot ? 0 : -1;
}

}  // namespace

int init_names() {
    if (names_ready) {
        return 0;
    }
    // A failure part-way (out of memory) keeps the slots filled so far; the
    // next load fills the rest.
    Names& n = names;
    if (intern(&n.recipes, "recipes") || intern(&n.config, "config") || intern(&n.logger, "logger") ||
        intern(&n.error, "error") || intern(&n.current_template_types, "current_template_types") ||
        intern(&n.DOC, "DOC") || intern(&n.images_dir, "images_dir") || intern(&n.savefig, "savefig") ||
        intern(&n.close, "close") || intern(&n.path, "path") || intern(&n.join, "join") ||
        intern(&n.isabs, "isabs") || intern(&n.abspath, "abspath") || intern(&n.exists, "exists") ||
        intern(&n.uuid4, "uuid4") || intern(&n.run_recipe_by_name, "_run_recipe_by_name") ||
        intern(&n.get_existing_plot_dict, "_get_existing_plot_dict") || intern(&n.dunder_getattr, "__getattr__") ||
        intern(&n.dunder_getattribute, "__getattribute__") || intern(&n.os, "os") || intern(&n.uuid, "uuid") ||
        intern(&n.plt, "plt") || intern(&n.OutputType, "OutputType") ||
        intern(&n.image_path_to_template_var, "image_path_to_template_var") ||
        intern(&n.format_table, "format_table") || intern(&n.module_name, kModuleName) ||
        intern(&n.empty, "") ||
        intern(&n.rendered_image, "rendered_image") || intern(&n.desc, "desc") ||
        intern(&n.absolute_path, "absolute_path") || intern(&n.placeholder, "<<Image Not Available>>") ||
        intern(&n.table_prefix, "custom_recipe_table_") || intern(&n.chart_prefix, "chart_recipe_") ||
        intern(&n.chart_suffix, ".png") || intern(&n.missing_prefix, "Couldn't find Tarvek recipe '") ||
        intern(&n.quote, "'")) {
        return -1;
    }
    if (!n.kw_table_name) {
        PyObject* table_name = PyUnicode_InternFromString("table_name");
        if (!table_name) {
            return -1;
        }
        int failed = one_name_tuple(&n.kw_table_name, table_name);
        Py_DECREF(table_name);
        if (failed) {
            return -1;
        }
    }
    if (one_name_tuple(&n.kw_desc, n.desc)) {
        return -1;
    }
    if (number(&n.int_0, 0) || number(&n.int_1, 1) || number(&n.int_minus_1, -1)) {
        return -1;
    }
    if (!n.empty_tuple) {
        n.empty_tuple = PyTuple_New(0);
    }
    if (!n.empty_tuple) {
        return -1;
    }
    names_ready = true;
    return 0;
}

}  // namespace recipes
