#include "function.hpp"

#include <algorithm>
#include <cstddef>

namespace recipes {

/* ------------------------------------------------------------------------ */
/* Function objects                                                         */

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* globals;                  // the module namespace
    PyObject* params[kMaxParams];       // interned parameter names
    PyObject* defaults;                 // tuple for the optional parameters, or None
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;                      // None when there is no doc text
    PyObject* text_signature;
    PyObject* dict;                     // attributes set on the function; made when first used
    PyObject* annotations;              // made when first read
    PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* op) { return reinterpret_cast<FunctionObject*>(op); }

/* ------------------------------------------------------------------------ */
/* Argument binding                                                         */

int count_error(const FunctionSpec& spec, Py_ssize_t given) {
    const char* how;
    Py_ssize_t expected;
    if (spec.n_required == spec.n_params) {
        how = "exactly";
        expected = spec.n_params;
    } else if (given < spec.n_required) {
        how = "at least";
        expected = spec.n_required;
    } else {
        how = "at most";
        expected = spec.n_params;
    }
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec.name, how,
                 expected, expected == 1 ? "" : "s", given);
    return -1;
}

// Both are str (or a subclass of it): equal when they hold the same characters.
bool same_text(PyObject* key, PyObject* name) {
    return PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) && PyUnicode_Compare(key, name) == 0;
}

// Where `name` stands among the keyword names, as a dict lookup of a str would
// find it: the very object first, then any str with the same text; -1 if absent.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (PyTuple_GET_ITEM(kwnames, j) == name) {
            return j;
        }
    }
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (PyUnicode_Check(key) && same_text(key, name)) {
            return j;
        }
    }
    return -1;
}

// The slow path of a call: keywords, or a positional count other than the
// number of parameters. Fills `bound` with one borrowed argument per parameter.
int bind_arguments(const FunctionObject* fn, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                   PyObject** bound) {
    const FunctionSpec& spec = *fn->spec;
    const Py_ssize_t n = spec.n_params;
    const Py_ssize_t required = spec.n_required;
    if (given > n) {
        return count_error(spec, given);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        bound[i] = i < given ? args[i] : nullptr;
    }
    const Py_ssize_t n_keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n_keywords == 0) {
        if (given < required) {
            return count_error(spec, given);
        }
    } else {
        PyObject* const* values = args + given;
        Py_ssize_t taken = 0;
        // Required parameters not given by position, in order: the first one
        // missing is reported with the count of parameters before it.
        for (Py_ssize_t i = given; i < required; ++i) {
            const Py_ssize_t j = find_keyword(kwnames, fn->params[i]);
            if (j < 0) {
                return count_error(spec, i);
            }
            bound[i] = values[j];
            ++taken;
        }
        for (Py_ssize_t i = std::max(given, required); i < n && taken < n_keywords; ++i) {
            const Py_ssize_t j = find_keyword(kwnames, fn->params[i]);
            if (j >= 0) {
                bound[i] = values[j];
                ++taken;
            }
        }
        // Entries left over: the first one, in order, that fits no parameter
        // not already given by position decides the error.
        if (taken < n_keywords) {
            for (Py_ssize_t j = 0; j < n_keywords; ++j) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, j);
                Py_ssize_t match = -1;
                for (Py_ssize_t i = given; i < n && match < 0; ++i) {
                    if (key == fn->params[i]) {
                        match = i;
                    }
                }
                if (match < 0 && !PyUnicode_Check(key)) {
                    raise_format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
                    return -1;
                }
                for (Py_ssize_t i = given; i < n && match < 0; ++i) {
                    if (same_text(key, fn->params[i])) {
                        match = i;
                    }
                }
                if (match >= 0) {
                    bound[match] = values[j];
                    continue;
                }
                for (Py_ssize_t i = 0; i < given; ++i) {
                    if (same_text(key, fn->params[i])) {
                        raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name,
                                     key);
                        return -1;
                    }
                }
                raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, key);
                return -1;
            }
        }
    }
    for (Py_ssize_t i = required; i < n; ++i) {
        if (!bound[i]) {
            bound[i] = PyTuple_GET_ITEM(fn->defaults, i - required);
        }
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Calls                                                                    */

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* fn = as_function(callable);
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    PyObject* bound[kMaxParams];
    PyObject* const* arguments = args;
    if (given != fn->spec->n_params || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        if (bind_arguments(fn, args, given, kwnames, bound) < 0) {
            return nullptr;
        }
        arguments = bound;
    }
    // The collector may have cleared a function that is part of a dead cycle
    // while a finaliser elsewhere still holds and calls it.
    if (!fn->globals) {
        raise_format(PyExc_SystemError, "%s() called after its module namespace was cleared", fn->spec->name);
        return nullptr;
    }
    // The bodies call back into Python code, which may call them again: a
    // loop made only of these functions must end in RecursionError, too.
    RecursionGuard guard;
    if (guard.enter(" while calling a Python object") < 0) {
        return nullptr;
    }
    Ref result = fn->spec->body(fn->globals, arguments);
    guard.leave();
    return result.release();
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

/* ------------------------------------------------------------------------ */
/* Lifetime                                                                 */

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fn = as_function(self);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->annotations);
    return 0;
}

// Breaks the cycles a function can sit in: through the module namespace
// (which holds the class, which holds the function), its attributes and its
// annotations. A finaliser may still call a cleared function, so the call
// path and every attribute must cope with these being NULL. The defaults stay:
// a tuple of an int takes part in no cycle, and argument binding reads it.
int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->annotations);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakreflist) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(fn->defaults);
    for (PyObject*& param : fn->params) {
        Py_CLEAR(param);
    }
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->text_signature);
    PyObject_GC_Del(self);
}

/* ------------------------------------------------------------------------ */
/* Attributes                                                               */

PyMemberDef function_members[] = {
    {const_cast<char*>("__name__"), kObjectMember, offsetof(FunctionObject, name), kReadOnlyMember, nullptr},
    {const_cast<char*>("__qualname__"), kObjectMember, offsetof(FunctionObject, qualname), kReadOnlyMember,
     nullptr},
    {const_cast<char*>("__module__"), kObjectMember, offsetof(FunctionObject, module), kReadOnlyMember, nullptr},
    {const_cast<char*>("__doc__"), kObjectMember, offsetof(FunctionObject, doc), kReadOnlyMember, nullptr},
    // Read-only: the default a call uses is the one given at creation.
    {const_cast<char*>("__defaults__"), kObjectMember, offsetof(FunctionObject, defaults), kReadOnlyMember,
     nullptr},
    {const_cast<char*>("__text_signature__"), kObjectMember, offsetof(FunctionObject, text_signature),
     kReadOnlyMember, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// As on a Python function without annotations: an empty dict of its own,
// which a host may replace with a dict, or delete to get a new empty one.
PyObject* function_get_annotations(PyObject* self, void* /*closure*/) {
    FunctionObject* fn = as_function(self);
    if (!fn->annotations) {
        fn->annotations = PyDict_New();
        if (!fn->annotations) {
            return nullptr;
        }
    }
    Py_INCREF(fn->annotations);
    return fn->annotations;
}

int function_set_annotations(PyObject* self, PyObject* value, void* /*closure*/) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value && !PyDict_Check(value)) {
        raise_format(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

PyGetSetDef function_getset[] = {
    {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {const_cast<char*>("__annotations__"), function_get_annotations, function_set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as the interpreter pickles its own functions: the
// qualified name, which pickle resolves in the module named by __module__
// (through getattr on the class below protocol 4) and checks that it finds
// this very object. copy and deepcopy give the function itself for the same
// reason.
PyObject* function_reduce(PyObject* self, PyObject* /*unused*/) {
    PyObject* qualname = as_function(self)->qualname;
    Py_INCREF(qualname);
    return qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* ------------------------------------------------------------------------ */
/* Type                                                                     */

PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

}  // namespace

int ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    PyTypeObject& type = function_type;
    type.tp_name = "tarvek.utils.recipes.function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | kVectorcallFlag | Py_TPFLAGS_METHOD_DESCRIPTOR;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_methods = function_methods;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    // Attributes a host sets live in the function's own dict; the members
    // above are data descriptors, so assigning one of them never lands there.
    type.tp_dictoffset = offsetof(FunctionObject, dict);
    type.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    type.tp_descr_get = function_descr_get;
    return PyType_Ready(&type);
}

Ref new_function(const FunctionSpec* spec, PyObject* globals, PyObject* defaults) {
    Ref op = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, &function_type)));
    if (!op) {
        return op;
    }
    FunctionObject* fn = as_function(op.get());
    fn->vectorcall = function_vectorcall;
    fn->spec = spec;
    fn->globals = nullptr;
    fn->defaults = nullptr;
    for (PyObject*& param : fn->params) {
        param = nullptr;
    }
    fn->name = fn->qualname = fn->module = fn->doc = fn->text_signature = nullptr;
    fn->dict = fn->annotations = fn->weakreflist = nullptr;
    // From here on the object is complete: dealloc copes with any slot still NULL.
    Py_INCREF(globals);
    fn->globals = globals;
    fn->defaults = defaults ? defaults : Py_None;
    Py_INCREF(fn->defaults);
    for (Py_ssize_t i = 0; i < spec->n_params; ++i) {
        fn->params[i] = PyUnicode_InternFromString(spec->params[i]);
        if (!fn->params[i]) {
            return Ref();
        }
    }
    fn->name = PyUnicode_InternFromString(spec->name);
    fn->qualname = PyUnicode_FromString(spec->qualname);
    fn->module = PyUnicode_InternFromString("tarvek.utils.recipes");
    fn->text_signature = PyUnicode_FromString(spec->text_signature);
    if (!fn->name || !fn->qualname || !fn->module || !fn->text_signature) {
        return Ref();
    }
    if (spec->doc) {
        fn->doc = PyUnicode_FromString(spec->doc);
        if (!fn->doc) {
            return Ref();
        }
    } else {
        Py_INCREF(Py_None);
        fn->doc = Py_None;
    }
    PyObject_GC_Track(op.get());
    return op;
}

}  // namespace recipes
