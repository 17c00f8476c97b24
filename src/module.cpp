// The module tarvek.utils.recipes: its definition, the create and exec steps
// of multi-phase initialisation, the two process-wide load records, and the
// class RecipesStore that loading builds.
#include <cstdio>
#include <initializer_list>

#include "doctexts.hpp"
#include "free_threading.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "names.hpp"
#include "ops.hpp"
#include "renderers.hpp"
#include "shims39.hpp"
#include "store.hpp"

namespace recipes {

namespace {

/* ------------------------------------------------------------------------ */
/* Process-wide load records                                                */

// Guards the records below. Threads may load at once: importlib serialises
// imports of one name, but not loads through a spec of one's own, and a
// re-import may run beside a first load under another name. Each section
// under it runs no Python code; the load's body runs outside it.
LoadMutex load_mutex;

// The one module object on which the exec step has started, or nullptr. A
// strong reference: the module must outlive its removal from sys.modules, so
// that importing it again gives back the same object.
PyObject* loaded_module = nullptr;

// The interpreter that first created the module; never cleared. The module
// keeps process-wide state, so it serves one interpreter only.
bool load_interpreter_known = false;
int64_t load_interpreter = 0;

// The state pointer the loaded module held when last looked at. With m_size
// 0 it is only a marker that the exec step allocates when the module has
// none, and CPython sets it to NULL, unfreed, for any module a create step
// returns: each re-import would lose one. The old one is freed once the
// module holds another (an interpreter that kept it would still use it).
void* seen_marker = nullptr;

void free_replaced_marker() {
    void* current = PyModule_GetState(loaded_module);
    if (seen_marker && seen_marker != current) {
        PyMem_Free(seen_marker);
    }
    seen_marker = current;
}

/* ------------------------------------------------------------------------ */
/* The class                                                                */

// The methods, in the order the class namespace lists them: name,
// parameters, defaults, doc text, body.
constexpr FunctionSpec kFunctions[] = {
    {"__init__", {"self", "recipes", "config", "logger"}, {}, nullptr, store_init},
    {"is_docx", {"self"}, {}, nullptr, store_is_docx},
    {"_run_recipe_by_name", {"self", "name"}, {}, doc_run_recipe_by_name, store_run_recipe_by_name},
    {"text_recipe", {"self", "name"}, {}, doc_text_recipe, render_text_recipe},
    {"table_recipe", {"self", "name"}, {}, doc_table_recipe, render_table_recipe},
    {"chart_recipe", {"self", "name"}, {}, doc_chart_recipe, render_chart_recipe},
    {"_get_existing_plot_dict",
     {"self", "path", "desc", "width"},
     {180},
     doc_get_existing_plot_dict,
     get_existing_plot_dict},
};

// RecipesStore, made by the built-in type from a namespace in a fixed order.
Ref make_class(PyObject* globals) {
    Ref namespace_ = Ref::steal(PyDict_New());
    if (!namespace_ || PyDict_SetItemString(namespace_.get(), "__module__", names.module_name) < 0 ||
        PyDict_SetItemString(namespace_.get(), "__qualname__", names.class_name) < 0) {
        return Ref();
    }
    for (const FunctionSpec& spec : kFunctions) {
        Ref function = new_function(&spec, globals, names.class_name);
        if (!function || PyDict_SetItemString(namespace_.get(), spec.name, function.get()) < 0) {
            return Ref();
        }
    }
    return call(reinterpret_cast<PyObject*>(&PyType_Type), names.class_name, names.empty_tuple, namespace_.get());
}

/* ------------------------------------------------------------------------ */
/* Loading                                                                  */

// Warns when the running interpreter's major.minor differs from the one the
// module was compiled for. Returns -1 if warning filters make that an error.
int check_interpreter_version() {
#ifdef RECIPES_DECLARED_VERSION
    const char* built = RECIPES_DECLARED_VERSION;
#else
#define RECIPES_STRINGIFY_(x) #x
#define RECIPES_STRINGIFY(x) RECIPES_STRINGIFY_(x)
    const char* built = RECIPES_STRINGIFY(PY_MAJOR_VERSION) "." RECIPES_STRINGIFY(PY_MINOR_VERSION);
#endif
    int built_major = -1, built_minor = -1, running_major = -1, running_minor = -1;
    std::sscanf(built, "%d.%d", &built_major, &built_minor);
    const char* version = Py_GetVersion();
    char running[32];
    if (std::sscanf(version, "%d.%d", &running_major, &running_minor) == 2) {
        PyOS_snprintf(running, sizeof running, "%d.%d", running_major, running_minor);
    } else {
        PyOS_snprintf(running, sizeof running, "%.3s", version);
    }
    if (built_major == running_major && built_minor == running_minor) {
        return 0;
    }
    char message[256];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", built, kModuleName,
                  running);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Imports `name` as "import name" does (level 0, straight through the import
// machinery, whatever builtins.__import__ is) with the given from-list. A
// null from-list is one that could not be made, its error set: the import
// machinery would take it for none and give the top-level package instead.
Ref import_module(const char* name, PyObject* fromlist, PyObject* globals) {
    if (!fromlist) {
        return Ref();
    }
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    if (!module_name) {
        return module_name;
    }
    return Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, fromlist, 0));
}

Ref string_list(std::initializer_list<const char*> items) {
    Ref list = Ref::steal(PyList_New(0));
    for (const char* item : items) {
        if (!list) {
            break;
        }
        Ref text = Ref::steal(PyUnicode_FromString(item));
        if (!text || PyList_Append(list.get(), text.get()) < 0) {
            return Ref();
        }
    }
    return list;
}

// Binds `from_module.<name>` in the namespace; a missing name is an ImportError.
int bind_imported_name(PyObject* ns, PyObject* from_module, const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) {
        return -1;
    }
    Ref value = getattr(from_module, key.get());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        raise_format(PyExc_ImportError, "cannot import name %S", key.get());
        return -1;
    }
    return PyDict_SetItem(ns, key.get(), value.get());
}

int bind_module(PyObject* ns, const char* bound_as, const char* name, PyObject* fromlist) {
    Ref module = import_module(name, fromlist, ns);
    if (!module) {
        return -1;
    }
    return PyDict_SetItemString(ns, bound_as, module.get());
}

// The exec step's work once the module is recorded as loaded: puts it in
// sys.modules under its full name when no entry is there, imports and binds
// __builtins__, os, uuid, plt, OutputType, image_path_to_template_var and
// format_table, and makes RecipesStore. Sets *registered when it added the sys.modules entry
// itself, so that a failed load can take the entry back.
int load_body(PyObject* module, bool* registered) {
    PyObject* ns = PyModule_GetDict(module);
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PySequence_Contains(modules, names.module_name);
    if (present < 0) {
        return -1;
    }
    if (!present) {
        if (PyObject_SetItem(modules, names.module_name, module) < 0) {
            return -1;
        }
        *registered = true;
    }

    Ref builtins = import_module("builtins", string_list({}).get(), ns);
    if (!builtins) {
        return -1;
    }
    set_builtins_module(builtins.get());
    // As in a module written in Python: the frames of the module's traceback
    // entries take their builtins from here (before 3.10 they would make a
    // dict of their own each time, which a failed allocation then loses).
    if (PyDict_SetItemString(ns, "__builtins__", builtins.get()) < 0) {
        return -1;
    }

    if (bind_module(ns, "os", "os", string_list({}).get()) < 0 ||
        bind_module(ns, "uuid", "uuid", string_list({}).get()) < 0 ||
        bind_module(ns, "plt", "matplotlib.pyplot", string_list({"*"}).get()) < 0) {
        return -1;
    }
    {
        Ref enums = import_module("tarvek.base.enums", string_list({"OutputType"}).get(), ns);
        if (!enums || bind_imported_name(ns, enums.get(), "OutputType") < 0) {
            return -1;
        }
    }
    {
        Ref utils =
            import_module("tarvek.utils.utils", string_list({"image_path_to_template_var", "format_table"}).get(), ns);
        if (!utils || bind_imported_name(ns, utils.get(), "image_path_to_template_var") < 0 ||
            bind_imported_name(ns, utils.get(), "format_table") < 0) {
            return -1;
        }
    }

    Ref store_class = make_class(ns);
    if (!store_class) {
        return -1;
    }
    return PyDict_SetItem(ns, names.class_name, store_class.get());
}

// Takes back the sys.modules entry that a failed load added, if it still
// names this module, so that a later import starts afresh. Keeps the error.
// Allocates nothing of its own: it runs after a load that ran out of memory.
void unregister(PyObject* module) {
    const ErrorSetAside error;
    PyObject* modules = PyImport_GetModuleDict();
    Ref entry = getitem(modules, names.module_name);
    if (entry.get() == module) {
        PyObject_DelItem(modules, names.module_name);
    }
    PyErr_Clear();
}

/* ------------------------------------------------------------------------ */
/* Create and exec steps                                                    */

int copy_spec_attribute(PyObject* spec, const char* attr, PyObject* ns, const char* key, bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(ns, key, value.get());
}

// Records the interpreter on the first create; false for any other.
bool same_interpreter_as_first_load(int64_t interpreter) {
    if (!load_interpreter_known) {
        load_interpreter = interpreter;
        load_interpreter_known = true;
    }
    return load_interpreter == interpreter;
}

// The module already loaded, as a new reference, or nullptr when there is
// none yet: -1 with the exception set for another interpreter.
int loaded_module_for(int64_t interpreter, PyObject** module) {
    *module = nullptr;
    {
        const LoadLock lock(load_mutex);
        if (same_interpreter_as_first_load(interpreter)) {
            if (loaded_module) {
                free_replaced_marker();
                Py_INCREF(loaded_module);
                *module = loaded_module;
            }
            return 0;
        }
    }
    raise_format(PyExc_ImportError,
                 "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return -1;
}

PyObject* module_create(PyObject* spec, PyModuleDef* /*def*/) {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) {
        return nullptr;
    }
    PyObject* loaded = nullptr;
    if (loaded_module_for(interpreter, &loaded) < 0 || loaded) {
        return loaded;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* ns = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", ns, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", ns, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", ns, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", ns, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// What the exec step finds when it claims the load for `module`.
enum class Claim { taken, loaded_already, another_loaded };

Claim claim_load(PyObject* module) {
    const LoadLock lock(load_mutex);
    if (loaded_module == module) {
        free_replaced_marker();
        return Claim::loaded_already;
    }
    if (loaded_module) {
        return Claim::another_loaded;
    }
    Py_INCREF(module);
    loaded_module = module;
    return Claim::taken;
}

// Gives up a claim whose load failed, so that a later import starts afresh.
void release_claim() {
    PyObject* module;
    {
        const LoadLock lock(load_mutex);
        module = loaded_module;
        loaded_module = nullptr;
    }
    Py_XDECREF(module);
}

int module_exec(PyObject* module) {
    switch (claim_load(module)) {
        case Claim::loaded_already:
            return 0;  // imported again, or reloaded: the body has run once already
        case Claim::another_loaded:
            raise_format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.",
                         kModuleShortName);
            return -1;
        case Claim::taken:
            break;
    }
    // Only the claim's holder gets here, so the names table and the function
    // type are made by one thread at a time.
    bool registered = false;
    if (init_names() < 0 || ready_function_type() < 0 || check_interpreter_version() < 0 ||
        load_body(module, &registered) < 0) {
        release_claim();
        if (registered) {
            unregister(module);
        }
        return -1;
    }
    const LoadLock lock(load_mutex);
    free_replaced_marker();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Module definition                                                        */

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    // Safe without the GIL: what threads share is read through owned
    // references or under a lock (free_threading.hpp).
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleShortName,  // m_name
    nullptr,           // m_doc: the module's __doc__ is None
    0,                 // m_size
    nullptr,           // m_methods
    module_slots,      // m_slots
    nullptr,           // m_traverse
    nullptr,           // m_clear
    nullptr,           // m_free
};

}  // namespace

}  // namespace recipes

PyMODINIT_FUNC PyInit_recipes(void) {
    // PyModuleDef_Init writes into the definition the first time, and loads
    // through a spec of one's own may call this on several threads at once:
    // a static's initialisation runs once, the other threads waiting for it.
    static PyObject* const definition = PyModuleDef_Init(&recipes::module_def);
    return definition;
}
