// The benchmark's (d): what any C implementation of the store has to pay.
//
// Each function here makes the same lookups and calls as the store method of
// its name, in the same order, straight through the C API, and nothing else:
// it is a builtin function (the interpreter calls it without a bound method),
// takes its arguments by position, binds nothing, checks no recursion and
// keeps no error paths beyond returning NULL. Where (d) is already slower
// than the plain-Python store, no compiled store that looks everything up
// afresh can be faster than plain Python there.
//
// Built by bench/run.py for the interpreter that runs it; not part of the module.
// It makes its calls with the module's own thin helpers (ops.hpp), so that
// only the module's function type and bodies are left out.
#include "ops.hpp"

using recipes::call;
using recipes::call_method;
using recipes::call_method_with_keywords;
using recipes::getattr;
using recipes::Ref;
using recipes::truth;

namespace {

// Times three lookup paths written straight against the C API, so that their cost can be set
// beside a store's own methods. A caller must pass a globals dict to bind first, because global
// reads namespace_dict without testing it for null. The functions then find module names in that
// dict and attributes on the store they are given, using the name objects that module
// initialisation puts in s. Temporaries sit in Ref objects, so an early return releases whatever
// was already acquired. chart_recipe reaches the plot lookup through the store's attribute, not
// through the C function defined here.
PyObject* namespace_dict = nullptr;  // the compiled module's globals, from bind()

// Each slot owns one reference, taken during module initialisation and kept from then on, so the
// functions pass these objects around as borrowed pointers. Interned names let a dict lookup
// usually succeed on pointer identity without comparing text.
struct {
    PyObject *config, *current_template_types, *OutputType, *DOC, *os, *path, *isabs, *abspath, *exists,
        *image_path_to_template_var, *desc, *absolute_path, *rendered_image, *placeholder, *run_recipe_by_name,
        *join, *images_dir, *uuid, *uuid4, *savefig, *plt, *close, *get_existing_plot_dict, *kw_desc, *empty,
        *chart_prefix, *chart_suffix, *int_0;
} s;

Ref global(PyObject* name) {
    // The dict returns a borrowed pointer, and null can mean either a missing key or a lookup that
    // raised. Only the missing key becomes a NameError; an exception already set is passed on.
    // Builtins are not searched.
    Ref value = Ref::borrow(PyDict_GetItemWithError(namespace_dict, name));
    if (!value && !PyErr_Occurred()) {
        PyErr_SetObject(PyExc_NameError, name);
    }
    return value;
}

// os.path.<name>(arg)
Ref os_path_call(PyObject* name, PyObject* arg) {
    // Nothing is cached between calls: get_existing_plot_dict repeats this chain twice for an
    // absolute path and three times for a relative one. On failure the empty Ref is returned with
    // the exception still set.
    Ref os = global(s.os);
    if (!os) return os;
    Ref path = getattr(os.get(), s.path);
    if (!path) return path;
    Ref function = getattr(path.get(), name);
    if (!function) return function;
    return call(function.get(), arg);
}

PyObject* bind(PyObject*, PyObject* globals) {
    Py_INCREF(globals);
    // The new dict gets its reference before the old one is released, so binding the same dict
    // twice works, and code run by the old dict's destruction already sees the new pointer.
    Py_XSETREF(namespace_dict, globals);
    Py_RETURN_NONE;
}

PyObject* is_docx(PyObject*, PyObject* self) {
    // Declared outside the block because it must outlive config and types, which are released at
    // the closing brace, before OutputType is looked up.
    Ref current;
    {
        Ref config = getattr(self, s.config);
        if (!config) return nullptr;
        Ref types = getattr(config.get(), s.current_template_types);
        if (!types) return nullptr;
        // Only an exact list is read directly, since a subclass may define its own indexing. With
        // three entries, index 2 is taken. Size 0 stands for an empty list as well as for another
        // type, and both go to PySequence_GetItem, which raises IndexError for the empty list.
        const Py_ssize_t size = PyList_CheckExact(types.get()) ? PyList_GET_SIZE(types.get()) : 0;
        current = size ? Ref::borrow(PyList_GET_ITEM(types.get(), size - 1))
                       : Ref::steal(PySequence_GetItem(types.get(), -1));
        if (!current) return nullptr;
    }
    Ref output_type = global(s.OutputType);
    if (!output_type) return nullptr;
    Ref doc = getattr(output_type.get(), s.DOC);
    if (!doc) return nullptr;
    // The result of the comparison is handed back as it is, without conversion to bool.
    return PyObject_RichCompare(current.get(), doc.get(), Py_EQ);
}

PyObject* get_existing_plot_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "get_existing_plot_dict(store, path, desc, width)");
        return nullptr;
    }
    PyObject* self = args[0];
    // Held in a Ref because a relative path is replaced below by the new object from abspath,
    // while args stays borrowed from the caller.
    Ref path = Ref::borrow(args[1]);
    // The call's result goes into truth unchecked, so a negative value covers a failed call as
    // well as a failed truth test.
    const int absolute = truth(os_path_call(s.isabs, path.get()));
    if (absolute < 0) return nullptr;
    if (!absolute) {
        path = os_path_call(s.abspath, path.get());
        if (!path) return nullptr;
    }
    // Filled before the existence test so that both outcomes return the same three keys. The
    // placeholder stays unless a rendered image overwrites it below.
    Ref info = Ref::steal(PyDict_New());
    if (!info || PyDict_SetItem(info.get(), s.desc, args[2]) < 0 ||
        PyDict_SetItem(info.get(), s.absolute_path, path.get()) < 0 ||
        PyDict_SetItem(info.get(), s.rendered_image, s.placeholder) < 0) {
        return nullptr;
    }
    const int exists = truth(os_path_call(s.exists, path.get()));
    if (exists < 0) return nullptr;
    // PyTuple_Pack takes its own references, so info may be released on return and Py_False can be
    // passed borrowed.
    if (!exists) return PyTuple_Pack(2, info.get(), Py_False);
    Ref to_template_var = global(s.image_path_to_template_var);
    if (!to_template_var) return nullptr;
    Ref config = getattr(self, s.config);
    if (!config) return nullptr;
    Ref rendered = call(to_template_var.get(), path.get(), config.get(), args[3]);
    if (!rendered || PyDict_SetItem(info.get(), s.rendered_image, rendered.get()) < 0) return nullptr;
    return PyTuple_Pack(2, info.get(), Py_True);
}

PyObject* chart_recipe(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "chart_recipe(store, name)");
        return nullptr;
    }
    PyObject* self = args[0];
    Ref fig = call_method(self, s.run_recipe_by_name, args[1]);
    if (!fig) return nullptr;
    // join is resolved before config and uuid, matching Python's order for a call: the callable
    // first, then its arguments from left to right. Moving these steps would change which error
    // surfaces first.
    Ref os = global(s.os);
    if (!os) return nullptr;
    Ref os_path = getattr(os.get(), s.path);
    if (!os_path) return nullptr;
    Ref join = getattr(os_path.get(), s.join);
    if (!join) return nullptr;
    Ref config = getattr(self, s.config);
    if (!config) return nullptr;
    Ref images_dir = getattr(config.get(), s.images_dir);
    if (!images_dir) return nullptr;
    Ref uuid = global(s.uuid);
    if (!uuid) return nullptr;
    Ref uuid4 = getattr(uuid.get(), s.uuid4);
    if (!uuid4) return nullptr;
    Ref value = call(uuid4.get());
    if (!value) return nullptr;
    // PyObject_Format goes through the value's __format__, as an f-string field does, and
    // guarantees a str, which PyUnicode_Concat requires.
    Ref text = Ref::steal(PyObject_Format(value.get(), s.empty));
    if (!text) return nullptr;
    Ref file_name = Ref::steal(PyUnicode_Concat(s.chart_prefix, text.get()));
    if (!file_name) return nullptr;
    // The longer string is built before the assignment releases the shorter one it was made from.
    file_name = Ref::steal(PyUnicode_Concat(file_name.get(), s.chart_suffix));
    if (!file_name) return nullptr;
    Ref chart_path = call(join.get(), images_dir.get(), file_name.get());
    if (!chart_path) return nullptr;
    // The figure has to be saved before plt.close receives it, and the file has to be written
    // before the lookup below tests whether it exists.
    if (!call_method(fig.get(), s.savefig, chart_path.get())) return nullptr;
    Ref plt = global(s.plt);
    if (!plt) return nullptr;
    if (!call_method(plt.get(), s.close, fig.get())) return nullptr;
    // The path goes by position and only desc by keyword. No width is passed, so the store's
    // method has to supply its own default.
    Ref lookup = call_method_with_keywords(self, s.get_existing_plot_dict, s.kw_desc, chart_path.get(), s.empty);
    if (!lookup) return nullptr;
    // Only the dict at index 0 is used. The existence flag is ignored, so a plot that was not
    // found yields the placeholder text.
    Ref plot_info = Ref::steal(PyObject_GetItem(lookup.get(), s.int_0));
    if (!plot_info) return nullptr;
    return PyObject_GetItem(plot_info.get(), s.rendered_image);
}

// METH_FASTCALL tells the interpreter the real signature of the two cast entries, so flag and
// function must change together. The step through void (*)() avoids compiler warnings about
// incompatible function types.
PyMethodDef methods[] = {
    {"bind", bind, METH_O, "bind(namespace): the module globals the functions look up"},
    {"is_docx", is_docx, METH_O, "is_docx(store)"},
    {"get_existing_plot_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_existing_plot_dict)),
     METH_FASTCALL, "get_existing_plot_dict(store, path, desc, width)"},
    {"chart_recipe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chart_recipe)), METH_FASTCALL,
     "chart_recipe(store, name)"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 declares that the module keeps its state in C globals, here s and namespace_dict,
// and so does not support sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "capi_floor", nullptr, -1, methods};

// Returning 0 or -1 lets the caller chain calls with ||, stopping at the first failure with its
// exception set.
int intern(PyObject** slot, const char* text) {
    *slot = PyUnicode_InternFromString(text);
    return *slot ? 0 : -1;
}

}  // namespace

PyMODINIT_FUNC PyInit_capi_floor() {
    // Slot names and texts are not always equal: run_recipe_by_name and get_existing_plot_dict
    // hold names with a leading underscore. A new slot needs an entry here, or it stays null.
    if (intern(&s.config, "config") || intern(&s.current_template_types, "current_template_types") ||
        intern(&s.OutputType, "OutputType") || intern(&s.DOC, "DOC") || intern(&s.os, "os") ||
        intern(&s.path, "path") || intern(&s.isabs, "isabs") || intern(&s.abspath, "abspath") ||
        intern(&s.exists, "exists") || intern(&s.image_path_to_template_var, "image_path_to_template_var") ||
        intern(&s.desc, "desc") || intern(&s.absolute_path, "absolute_path") ||
        intern(&s.rendered_image, "rendered_image") || intern(&s.placeholder, "<<Image Not Available>>") ||
        intern(&s.run_recipe_by_name, "_run_recipe_by_name") || intern(&s.join, "join") ||
        intern(&s.images_dir, "images_dir") || intern(&s.uuid, "uuid") || intern(&s.uuid4, "uuid4") ||
        intern(&s.savefig, "savefig") || intern(&s.plt, "plt") || intern(&s.close, "close") ||
        intern(&s.get_existing_plot_dict, "_get_existing_plot_dict") || intern(&s.empty, "") ||
        intern(&s.chart_prefix, "chart_recipe_") || intern(&s.chart_suffix, ".png")) {
        return nullptr;
    }
    // Built after the chain above because the tuple takes s.desc, which must already be a valid
    // string.
    s.kw_desc = PyTuple_Pack(1, s.desc);
    s.int_0 = PyLong_FromLong(0);
    if (!s.kw_desc || !s.int_0) {
        return nullptr;
    }
    return PyModule_Create(&module_def);
}
