#include "error_context.hpp"

#include <cstring>

#include "free_threading.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace recipes {

namespace {

// "<tarvek.utils.recipes>": the file name of the module's traceback entries,
// in angle brackets as the interpreter names code that has no source file,
// so that nothing goes looking for its lines.
struct EntryFileName {
    char text[sizeof(kModuleName) + 2] = {};
    constexpr EntryFileName() {
        text[0] = '<';
        for (size_t i = 0; i + 1 < sizeof(kModuleName); ++i) {
            text[i + 1] = kModuleName[i];
        }
        text[sizeof(kModuleName)] = '>';
    }
};
constexpr EntryFileName kEntryFileName;

// The line an entry names; there is no source to point into.
constexpr int kEntryLine = 1;

// The argument that names the recipe: the one a parameter called "name"
// takes, or nullptr for a method without one.
PyObject* recipe_name(const FunctionSpec& spec, PyObject* const* args) {
    for (Py_ssize_t i = 0; i < spec.n_params; ++i) {
        if (std::strcmp(spec.params[i], "name") == 0) {
            return args[i];
        }
    }
    return nullptr;
}

// Whether the last of the exception's notes is `note`: 1, 0, or -1 with the
// exception set. An error that passes through two store methods for one
// recipe (chart_recipe and the _run_recipe_by_name it calls) is noted once.
int last_note_is(PyObject* exception, PyObject* note) {
    Ref notes = getattr(exception, names.dunder_notes);
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();  // no notes yet
        return 0;
    }
    if (!PyList_Check(notes.get())) {
        return 0;  // add_note refuses it with its own error
    }
    Ref last = list_item(notes.get(), -1);
    return last ? PyObject_RichCompareBool(last.get(), note, Py_EQ) : 0;
}

// exception.add_note("raised for Tarvek recipe '<name>'") for a name that is
// a str, its own characters: 0, or -1 with the exception set.
int add_recipe_note(PyObject* exception, PyObject* name) {
    Ref note = Ref::steal(PyUnicode_Concat(names.note_prefix, name));
    if (note) {
        note = Ref::steal(PyUnicode_Concat(note.get(), names.quote));
    }
    if (!note) {
        return -1;
    }
    const int noted = last_note_is(exception, note.get());
    if (noted != 0) {
        return noted;
    }
    return call_method(exception, names.add_note, note.get()) ? 0 : -1;
}

// Puts an entry over `frame` on top of the error's traceback, as the
// interpreter does for each Python frame an error leaves: 0, or -1 with the
// exception set.
int add_traceback_entry(ErrorSetAside& error, PyObject* frame) {
    Ref below = Ref::steal(error.traceback());
    // No instruction ran in the frame: its last instruction is -1.
    Ref entry = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyTraceBack_Type), "OOii",
                                                 below ? below.get() : Py_None, frame, -1, kEntryLine));
    if (!entry) {
        return -1;
    }
    return error.set_traceback(entry.get());
}

}  // namespace

Ref new_entry_frame(const char* function, PyObject* globals) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kEntryFileName.text, function, kEntryLine)));
    if (!code) {
        return code;
    }
    // Locals of its own: without them the frame of code that is not a
    // function's would take the module namespace as its locals, for a
    // debugger to write into.
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return locals;
    }
    return Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, locals.get())));
}

void add_error_context(const FunctionSpec& spec, PyObject* frame, PyObject* const* args) {
    ErrorSetAside error;
    // A step's own error is dropped before the next step runs code; the error
    // set aside is raised again in the end. A name that is no str is not
    // written into a note: its __format__ is the host's code, which must not
    // run while the error is on its way (nor have its own errors dropped).
    if (kExceptionNotes) {
        PyObject* name = recipe_name(spec, args);
        PyObject* exception = name && PyUnicode_Check(name) ? error.exception() : nullptr;
        if (exception && add_recipe_note(exception, name) < 0) {
            PyErr_Clear();
        }
    }
    if (frame && add_traceback_entry(error, frame) < 0) {
        PyErr_Clear();
    }
}

}  // namespace recipes
