#include "function.hpp"

#include <cstddef>

#include "binding.hpp"
#include "error_context.hpp"
#include "free_threading.hpp"
#include "names.hpp"
#include "shims39.hpp"

namespace recipes {

/* ------------------------------------------------------------------------ */
/* Function objects                                                         */

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* globals;             // the module namespace
    PyObject* entry_frame;         // the frame of its errors' traceback entries
    PyObject* params[kMaxParams];  // interned parameter names
    PyObject* defaults;            // tuple for the optional parameters, or None
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;  // None when there is no doc text
    PyObject* text_signature;
    PyObject* dict;         // attributes set on the function; made when first used
    PyObject* annotations;  // made when first read
    PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* op) { return reinterpret_cast<FunctionObject*>(op); }

/* ------------------------------------------------------------------------ */
/* Calls                                                                    */

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* fn = as_function(callable);
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    PyObject* bound[kMaxParams];
    PyObject* const* arguments = args;
    if (given != fn->spec->n_params || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        if (bind_arguments({*fn->spec, fn->params, fn->defaults}, args, given, kwnames, bound) < 0) {
            return nullptr;
        }
        arguments = bound;
    }
    // The collector may have cleared a function that is part of a dead cycle
    // while a finaliser elsewhere still holds and calls it. No other thread
    // clears it while this one calls: the collector clears only what no
    // thread can reach, and without the GIL it stops every thread to do so.
    if (!fn->globals) {
        raise_format(PyExc_SystemError, "%s() called after its module namespace was cleared", fn->spec->name);
        return nullptr;
    }
    // The bodies call back into Python code, which may call them again: a
    // loop made only of these functions must end in RecursionError, too.
    const RecursionGuard guard(" while calling a Python object");
    if (!guard.entered()) {
        return nullptr;
    }
    Ref result = fn->spec->body(fn->globals, arguments);
    if (!result) {
        add_error_context(*fn->spec, fn->entry_frame, arguments);
    }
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
    Py_VISIT(fn->entry_frame);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->annotations);
    return 0;
}

// Breaks the cycles a function can sit in: through the module namespace
// (which holds the class, which holds the function), directly and through
// its errors' frame, its attributes and its annotations. A finaliser may
// still call a cleared function, so the call path and every attribute must
// cope with these being NULL. The defaults stay: a tuple of an int takes
// part in no cycle, and argument binding reads it.
int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->entry_frame);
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
    {const_cast<char*>("__qualname__"), kObjectMember, offsetof(FunctionObject, qualname), kReadOnlyMember, nullptr},
    {const_cast<char*>("__module__"), kObjectMember, offsetof(FunctionObject, module), kReadOnlyMember, nullptr},
    {const_cast<char*>("__doc__"), kObjectMember, offsetof(FunctionObject, doc), kReadOnlyMember, nullptr},
    // Read-only: the default a call uses is the one given at creation.
    {const_cast<char*>("__defaults__"), kObjectMember, offsetof(FunctionObject, defaults), kReadOnlyMember, nullptr},
    {const_cast<char*>("__text_signature__"), kObjectMember, offsetof(FunctionObject, text_signature), kReadOnlyMember,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// As on a Python function without annotations: an empty dict of its own,
// which a host may replace with a dict, or delete to get a new empty one.
// Made, replaced and read under the function's lock: threads that read it
// at once all get the one dict, and none gets one that another frees.
PyObject* function_get_annotations(PyObject* self, void* /*closure*/) {
    FunctionObject* fn = as_function(self);
    const ObjectLock lock(self);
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
    Ref old;
    {
        const ObjectLock lock(self);
        old = Ref::steal(as_function(self)->annotations);
        as_function(self)->annotations = value;
    }
    return 0;  // the old dict is released here, outside the lock: its values may run code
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

// A static type's name is a C string of its own; it must stay the module's.
// Its last part is the name CPython gives its own C type of a callable that
// binds as a method (PyInstanceMethod_Type): documentation tools that know
// routines by their type (Sphinx's autodoc) take a non-data descriptor whose
// type is not a Python function, a builtin or a method descriptor for a
// method only under that name, and none of those types can be subclassed.
constexpr char kFunctionTypeName[] = "tarvek.utils.recipes.instancemethod";

constexpr bool qualified_by(const char* name, const char* module) {
    while (*module != '\0') {
        if (*name++ != *module++) {
            return false;
        }
    }
    return *name == '.';
}
static_assert(qualified_by(kFunctionTypeName, kModuleName), "the function type is named inside the module");

PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

/* ------------------------------------------------------------------------ */
/* What the method table's row gives                                        */

// The defaults of the row's optional parameters, as __defaults__ shows them.
Ref defaults_tuple(const FunctionSpec& spec) {
    Ref defaults = Ref::steal(PyTuple_New(spec.n_params - spec.n_required));
    for (Py_ssize_t i = 0; defaults && i < spec.n_params - spec.n_required; ++i) {
        PyObject* value = PyLong_FromLong(spec.defaults[i]);
        if (!value) {
            return Ref();
        }
        PyTuple_SET_ITEM(defaults.get(), i, value);
    }
    return defaults;
}

// "(self, path, desc, width=180)": the parameters as inspect.signature() reads them.
Ref text_signature(const FunctionSpec& spec) {
    Ref text = Ref::steal(PyUnicode_FromString("("));
    for (Py_ssize_t i = 0; text && i < spec.n_params; ++i) {
        const char* separator = i == 0 ? "" : ", ";
        text = i < spec.n_required
                   ? Ref::steal(PyUnicode_FromFormat("%U%s%s", text.get(), separator, spec.params[i]))
                   : Ref::steal(PyUnicode_FromFormat("%U%s%s=%ld", text.get(), separator, spec.params[i],
                                                     spec.defaults[i - spec.n_required]));
    }
    return text ? Ref::steal(PyUnicode_FromFormat("%U)", text.get())) : Ref();
}

// The attributes the function object derives from its row: the qualified
// name (a method of the class `owner`), the text signature and the defaults.
// 0, or -1 with the exception set.
int describe_from_row(FunctionObject* fn, PyObject* owner) {
    const FunctionSpec& spec = *fn->spec;
    fn->qualname = PyUnicode_FromFormat("%U.%s", owner, spec.name);
    fn->text_signature = text_signature(spec).release();
    if (!fn->qualname || !fn->text_signature) {
        return -1;
    }
    if (spec.n_required == spec.n_params) {
        Py_INCREF(Py_None);
        fn->defaults = Py_None;
        return 0;
    }
    fn->defaults = defaults_tuple(spec).release();
    return fn->defaults ? 0 : -1;
}

}  // namespace

int ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    PyTypeObject& type = function_type;
    type.tp_name = kFunctionTypeName;
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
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

Ref new_function(const FunctionSpec* spec, PyObject* globals, PyObject* owner) {
    Ref op = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, &function_type)));
    if (!op) {
        return op;
    }
    FunctionObject* fn = as_function(op.get());
    fn->vectorcall = function_vectorcall;
    fn->spec = spec;
    fn->globals = fn->entry_frame = nullptr;
    fn->defaults = nullptr;
    for (PyObject*& param : fn->params) {
        param = nullptr;
    }
    fn->name = fn->qualname = fn->module = fn->doc = fn->text_signature = nullptr;
    fn->dict = fn->annotations = fn->weakreflist = nullptr;
    // From here on the object is complete: dealloc copes with any slot still NULL.
    Py_INCREF(globals);
    fn->globals = globals;
    Py_INCREF(names.module_name);
    fn->module = names.module_name;
    for (Py_ssize_t i = 0; i < spec->n_params; ++i) {
        fn->params[i] = PyUnicode_InternFromString(spec->params[i]);
        if (!fn->params[i]) {
            return Ref();
        }
    }
    fn->name = PyUnicode_InternFromString(spec->name);
    if (!fn->name || describe_from_row(fn, owner) < 0) {
        return Ref();
    }
    fn->entry_frame = new_entry_frame(spec->name, globals).release();
    if (!fn->entry_frame) {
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
