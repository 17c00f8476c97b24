#include "store.hpp"

#include "globals.hpp"
#include "names.hpp"
#include "ops.hpp"

namespace recipes {

namespace {

// seq[index] for a small constant index, as the interpreter's own integer
// indexing does it: through the type's sequence item access when it has one
// (a negative index then counts from the sequence length), otherwise by
// subscription with the int, so a dict is asked for the key `index`.
Ref index_constant(PyObject* seq, Py_ssize_t index, PyObject* index_object) {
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
    Ref error;
    {
        Ref logger = getattr(self, names.logger);
        if (!logger) {
            return logger;
        }
        error = getattr(logger.get(), names.error);
        if (!error) {
            return error;
        }
    }
    Ref text = Ref::steal(PyObject_Format(name, names.empty));
    if (!text) {
        return text;
    }
    Ref line = Ref::steal(PyUnicode_Concat(names.missing_prefix, text.get()));
    if (!line) {
        return line;
    }
    line = Ref::steal(PyUnicode_Concat(line.get(), names.quote));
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
        Ref config = getattr(self, names.config);
        if (!config) {
            return config;
        }
        Ref types = getattr(config.get(), names.current_template_types);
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
        doc = getattr(output_type.get(), names.DOC);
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
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return Ref();
    }
    Ref keywords = fresh_keywords(kwargs.get());
    if (!keywords) {
        return keywords;
    }
    return Ref::steal(PyObject_Call(recipe.get(), names.empty_tuple, keywords.get()));
}

}  // namespace recipes
