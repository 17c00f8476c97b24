#include "store.hpp"

#include "fast38.hpp"
#include "free_threading.hpp"
#include "globals.hpp"
#include "names.hpp"
#include "ops.hpp"
#include "shims39.hpp"

namespace recipes {

namespace {

// seq[index] for a small constant index, by the C API's sequence protocol
// where the type has sq_item (PySequence_GetItem: a negative index has the
// length added first, so a host's own sequence type is asked its length and
// then for length - 1), else by subscription with the int (a dict is asked for
// the key). For a list or a tuple, the documented forms, both give what
// Python's seq[index] gives, IndexError included.
Ref index_constant(PyObject* seq, Py_ssize_t index, PyObject* index_object) {
    // Lists and tuples, the documented forms, without the detour through
    // their slots; out of range they take the slow road and its IndexError.
    if (PyList_CheckExact(seq)) {
        // A host's list may change on another thread while it is read.
        Ref item = list_item(seq, index);
        if (item) {
            return item;
        }
    } else if (PyTuple_CheckExact(seq)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(seq);
        const Py_ssize_t at = index < 0 ? index + size : index;
        if (at >= 0 && at < size) {
            return Ref::borrow(PyTuple_GET_ITEM(seq, at));
        }
    }
    PySequenceMethods* sequence = Py_TYPE(seq)->tp_as_sequence;
    if (sequence && sequence->sq_item) {
        return Ref::steal(PySequence_GetItem(seq, index));
    }
    return getitem(seq, index_object);
}

// The recipes mapping's entry for `name`, element `index` of it; a fresh read
// of self.recipes and of the mapping every time.
Ref entry_element(PyObject* self, PyObject* name, Py_ssize_t index, PyObject* index_object) {
    Ref mapping = getattr(self, names.recipes);
    if (!mapping) {
        return mapping;
    }
    Ref entry = getitem(mapping.get(), name);
    if (!entry) {
        return entry;
    }
    return index_constant(entry.get(), index, index_object);
}

// Writes "Couldn't find Tarvek recipe '<name>'" through self.logger.error and
// gives the line back. The logger and its method are found before the name is
// turned into text, so a failing lookup keeps the name's __format__ from running.
Ref log_missing_recipe(PyObject* self, PyObject* name) {
    Ref error = getattr(getattr(self, names.logger), names.error);
    if (!error) {
        return error;
    }
    Ref line = text_with(names.missing_prefix, name, names.quote);
    if (!line) {
        return line;
    }
    if (!call(error.get(), line.get())) {
        return Ref();
    }
    return line;
}

// The keyword arguments a recipe is called with: always a new dict, so that
// nothing the recipe does with it reaches the registered entry.
Ref fresh_keywords(PyObject* kwargs) {
    if (PyDict_CheckExact(kwargs)) {
        return Ref::steal(PyDict_Copy(kwargs));
    }
    return call(reinterpret_cast<PyObject*>(&PyDict_Type), kwargs);
}

// Keyword arguments passed on the stack at most; a larger dict takes the
// general road, which gives the same call.
constexpr Py_ssize_t kStackKeywords = 16;

// Argument values for a vectorcall, each owned until the stack goes away.
// Slot 0 stays free, so that a bound-method callee can prepend self in place.
class OwnedStack {
public:
    OwnedStack() = default;
    OwnedStack(const OwnedStack&) = delete;
    OwnedStack& operator=(const OwnedStack&) = delete;
    ~OwnedStack() {
        for (Py_ssize_t i = 1; i <= size_; ++i) {
            Py_DECREF(slots_[i]);
        }
    }
    void push(PyObject* value) {
        Py_INCREF(value);
        slots_[++size_] = value;
    }
    Py_ssize_t size() const { return size_; }
    PyObject** arguments() { return slots_ + 1; }

private:
    PyObject* slots_[kStackKeywords + 1] = {};
    Py_ssize_t size_ = 0;
};

// Copies the entries of kwargs, an exact dict of `count` entries, onto the
// stack (values) and into kwnames (keys, a new tuple of `count`): true when
// it holds that many still and every key is an exact str, so that the copy
// is the whole dict. The dict is locked meanwhile: a host's thread may be
// changing it, and no Python code runs here that could let it.
bool copy_keywords(PyObject* kwargs, Py_ssize_t count, PyObject* kwnames, OwnedStack& stack) {
    const ObjectLock lock(kwargs);
    if (PyDict_GET_SIZE(kwargs) != count) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (stack.size() < count && PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames, stack.size(), key);
        stack.push(value);
    }
    return stack.size() == count;
}

// recipe(**new_dict(kwargs)): the recipe called with no positional argument
// and a new dict made from kwargs as its keyword arguments. An exact dict with
// exact str keys goes over as the interpreter passes keywords (values on a
// stack of owned references, keys in a new tuple), which is the call
// PyObject_Call makes from a copy of it; anything else takes that road.
Ref call_recipe(PyObject* recipe, PyObject* kwargs) {
    if (PyDict_CheckExact(kwargs)) {
        const Py_ssize_t count = PyDict_GET_SIZE(kwargs);
        OwnedStack stack;
        if (count == 0 && PyVectorcall_Function(recipe)) {
            // What PyObject_Call does with an empty dict for such a callee.
            return Ref::steal(PyObject_Vectorcall(recipe, stack.arguments(), PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        if (count > 0 && count <= kStackKeywords) {
            Ref kwnames = Ref::steal(PyTuple_New(count));
            if (!kwnames) {
                return kwnames;
            }
            if (copy_keywords(kwargs, count, kwnames.get(), stack)) {
                return Ref::steal(
                    PyObject_Vectorcall(recipe, stack.arguments(), PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
            }
            // A key that is not an exact str, or a dict that another thread
            // resized meanwhile: the general road below.
        }
    }
    Ref keywords = fresh_keywords(kwargs);
    if (!keywords) {
        return keywords;
    }
    return Ref::steal(PyObject_Call(recipe, names.empty_tuple, keywords.get()));
}

}  // namespace

Ref store_init(PyObject* /*globals*/, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* recipes = args[1];
    PyObject* config = args[2];
    PyObject* logger = args[3];
    if (PyObject_SetAttr(self, names.recipes, recipes) < 0 || PyObject_SetAttr(self, names.logger, logger) < 0 ||
        PyObject_SetAttr(self, names.config, config) < 0) {
        return Ref();
    }
    return Ref::borrow(Py_None);
}

Ref store_is_docx(PyObject* globals, PyObject* const* args) {
    PyObject* self = args[0];
    Ref current;
    {
        Ref types = getattr(getattr(self, names.config), names.current_template_types);
        if (!types) {
            return types;
        }
        current = index_constant(types.get(), -1, names.int_minus_1);
        if (!current) {
            return current;
        }
    }
    Ref doc;
    {
        Ref output_type = lookup_global(globals, names.OutputType);
        if (!output_type) {
            return output_type;
        }
        doc = getattr_on_class(output_type.get(), names.DOC);
        if (!doc) {
            return doc;
        }
    }
    // Whatever == gives, a bool or not, is the answer.
    return Ref::steal(PyObject_RichCompare(current.get(), doc.get(), Py_EQ));
}

Ref store_run_recipe_by_name(PyObject* /*globals*/, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* name = args[1];
    // Two separate reads of the mapping: a change between them shows, the
    // callable coming from the first entry and the keywords from the second.
    Ref recipe = entry_element(self, name, 0, names.int_0);
    if (!recipe) {
        return recipe;
    }
    Ref kwargs = entry_element(self, name, 1, names.int_1);
    if (!kwargs) {
        return kwargs;
    }
    if (recipe.get() == Py_None) {
        // Registered without a callable. Returning None here would put "None"
        // into the report, or fail later far from the cause: raise instead.
        Ref line = log_missing_recipe(self, name);
        if (line) {
            PyErr_SetObject(PyExc_LookupError, line.get());
        }
        return Ref();
    }
    if (kwargs.get() == Py_None) {
        raise_format(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return Ref();
    }
    return call_recipe(recipe.get(), kwargs.get());
}

}  // namespace recipes
