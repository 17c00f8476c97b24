#include "renderers.hpp"

#include "globals.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace recipes {

namespace {

// os.path.<attr>, every part looked up afresh.
Ref os_path_function(PyObject* globals, PyObject* attr) {
    return getattr(getattr(lookup_global(globals, names.os), names.path), attr);
}

// os.path.<attr>(path), reduced to its truth value: 1, 0, or -1 on failure.
int os_path_test(PyObject* globals, PyObject* attr, PyObject* path) {
    Ref test = os_path_function(globals, attr);
    if (!test) {
        return -1;
    }
    return truth(call(test.get(), path));
}

// A fresh chart file name: "chart_recipe_" + the text of uuid.uuid4() + ".png".
Ref chart_file_name(PyObject* globals) {
    Ref uuid4 = getattr(lookup_global(globals, names.uuid), names.uuid4);
    if (!uuid4) {
        return uuid4;
    }
    Ref value = call(uuid4.get());
    if (!value) {
        return value;
    }
    return text_with(names.chart_prefix, value.get(), names.chart_suffix);
}

}  // namespace

Ref render_text_recipe(PyObject* /*globals*/, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* name = args[1];
    return call_method(self, names.run_recipe_by_name, name);
}

Ref render_table_recipe(PyObject* globals, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* name = args[1];
    // The recipe runs first: format_table and config are found only after it.
    Ref table = call_method(self, names.run_recipe_by_name, name);
    if (!table) {
        return table;
    }
    Ref format_table = lookup_global(globals, names.format_table);
    if (!format_table) {
        return format_table;
    }
    Ref config = getattr(self, names.config);
    if (!config) {
        return config;
    }
    Ref table_name = text_with(names.table_prefix, name, nullptr);
    if (!table_name) {
        return table_name;
    }
    return call_with_keywords(format_table.get(), names.kw_table_name, table.get(), config.get(), table_name.get());
}

Ref render_chart_recipe(PyObject* globals, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* name = args[1];
    Ref fig = call_method(self, names.run_recipe_by_name, name);
    if (!fig) {
        return fig;
    }
    // os.path.join is found before the configuration is read, and the UUID
    // is drawn only once both are known.
    Ref join = os_path_function(globals, names.join);
    if (!join) {
        return join;
    }
    Ref images_dir = getattr(getattr(self, names.config), names.images_dir);
    if (!images_dir) {
        return images_dir;
    }
    Ref file_name = chart_file_name(globals);
    if (!file_name) {
        return file_name;
    }
    Ref chart_path = call(join.get(), images_dir.get(), file_name.get());
    if (!chart_path) {
        return chart_path;
    }
    // Released before the save: while savefig runs, the module holds only the
    // figure and the chart's path, so whatever a failed save loses that does not
    // name the chart file is not the module's (tests/proofs/test_oom.py,
    // lost_by_matplotlib).
    join.reset();
    images_dir.reset();
    file_name.reset();
    // The figure saves itself before it is closed; a failed save leaves it open
    // and whatever file it wrote in place.
    if (!call_method(fig.get(), names.savefig, chart_path.get())) {
        return Ref();
    }
    {
        Ref plt = lookup_global(globals, names.plt);
        if (!plt) {
            return plt;
        }
        if (!call_method(plt.get(), names.close, fig.get())) {
            return Ref();
        }
    }
    fig.reset();
    Ref lookup =
        call_method_with_keywords(self, names.get_existing_plot_dict, names.kw_desc, chart_path.get(), names.empty);
    if (!lookup) {
        return lookup;
    }
    Ref plot_info = getitem(lookup.get(), names.int_0);
    if (!plot_info) {
        return plot_info;
    }
    return getitem(plot_info.get(), names.rendered_image);
}

Ref get_existing_plot_dict(PyObject* globals, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* path = args[1];
    PyObject* desc = args[2];
    PyObject* width = args[3];
    Ref absolute_path;
    const int is_absolute = os_path_test(globals, names.isabs, path);
    if (is_absolute < 0) {
        return Ref();
    }
    if (is_absolute) {
        absolute_path = Ref::borrow(path);
    } else {
        Ref abspath = os_path_function(globals, names.abspath);
        if (!abspath) {
            return abspath;
        }
        absolute_path = call(abspath.get(), path);
        if (!absolute_path) {
            return absolute_path;
        }
    }
    Ref info = Ref::steal(PyDict_New());
    if (!info || PyDict_SetItem(info.get(), names.desc, desc) < 0 ||
        PyDict_SetItem(info.get(), names.absolute_path, absolute_path.get()) < 0 ||
        PyDict_SetItem(info.get(), names.rendered_image, names.placeholder) < 0) {
        return Ref();
    }
    const int exists = os_path_test(globals, names.exists, absolute_path.get());
    if (exists < 0) {
        return Ref();
    }
    if (!exists) {
        // A missing image is no error; neither the host function nor the
        // configuration is looked at.
        return Ref::steal(PyTuple_Pack(2, info.get(), Py_False));
    }
    Ref to_template_var = lookup_global(globals, names.image_path_to_template_var);
    if (!to_template_var) {
        return to_template_var;
    }
    Ref config = getattr(self, names.config);
    if (!config) {
        return config;
    }
    Ref rendered = call(to_template_var.get(), absolute_path.get(), config.get(), width);
    if (!rendered || PyDict_SetItem(info.get(), names.rendered_image, rendered.get()) < 0) {
        return Ref();
    }
    return Ref::steal(PyTuple_Pack(2, info.get(), Py_True));
}

}  // namespace recipes
