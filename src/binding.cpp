#include "binding.hpp"

#include <algorithm>

namespace recipes {

namespace {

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

// Whether a dict holding `key` finds it when asked for the parameter name
// `name` (an exact str): 1, 0, or -1 with the exception that the key's own
// __hash__ or __eq__ raised. As in a dict, the hashes must agree before the
// key's __eq__ is asked; an exact str key runs no code, so its text decides.
int matches_as_dict_key(PyObject* key, PyObject* name) {
    if (PyUnicode_CheckExact(key)) {
        return same_text(key, name);
    }
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return -1;
    }
    // The name's hash is the str hash, computed once and kept in the object.
    if (hash != PyObject_Hash(name)) {
        return 0;
    }
    return PyObject_RichCompareBool(key, name, Py_EQ);
}

// The keyword arguments of one call as a vectorcall passes them (names in a
// tuple, values after the positional ones), and the entries that parameters
// have taken from them so far. Read without a lock: the caller owns the
// values for the call, and the tuple of names cannot change.
class Keywords {
public:
    Keywords(PyObject* const* values, PyObject* kwnames)
        : values_(values), kwnames_(kwnames), size_(kwnames ? PyTuple_GET_SIZE(kwnames) : 0) {}

    Py_ssize_t size() const { return size_; }
    PyObject* key(Py_ssize_t j) const { return PyTuple_GET_ITEM(kwnames_, j); }
    PyObject* value(Py_ssize_t j) const { return values_[j]; }
    bool left_over() const { return n_taken_ < size_; }
    bool taken(Py_ssize_t j) const { return std::find(taken_, taken_ + n_taken_, j) != taken_ + n_taken_; }

    // Binds *slot to the entry that a dict made from these keywords gives
    // for `name`, and counts the entry as taken: 1, 0 when there is none, -1
    // with the exception set. The very object is tried first, over all keys:
    // the interpreter passes the interned names of the call site, which are
    // the parameter names themselves.
    int take(PyObject* name, PyObject** slot) {
        for (Py_ssize_t j = 0; j < size_; ++j) {
            if (key(j) == name) {
                return take_entry(j, slot);  // no other name can have taken it
            }
        }
        return take_equal(name, slot);
    }

private:
    // The key that hashes and compares equal to `name`, as a dict finds it.
    int take_equal(PyObject* name, PyObject** slot) {
        for (Py_ssize_t j = 0; j < size_; ++j) {
            const int match = matches_as_dict_key(key(j), name);
            if (match < 0) {
                return -1;
            }
            if (match > 0) {
                // Two names find one entry only when their hashes collide;
                // a dict holds it once, so it is counted once.
                if (taken(j)) {
                    *slot = value(j);
                    return 1;
                }
                return take_entry(j, slot);
            }
        }
        return 0;
    }

    int take_entry(Py_ssize_t j, PyObject** slot) {
        *slot = value(j);
        taken_[n_taken_++] = j;
        return 1;
    }

    PyObject* const* values_;
    PyObject* kwnames_;
    Py_ssize_t size_;
    Py_ssize_t taken_[kMaxParams];  // each parameter takes one entry at most
    Py_ssize_t n_taken_ = 0;
};

// Each required parameter not given by position, in order, from the keyword
// entry a dict lookup of its name finds. The first one missing is reported
// with the count of the parameters before it.
int bind_required_keywords(const Parameters& function, Py_ssize_t given, Keywords& keywords, PyObject** bound) {
    for (Py_ssize_t i = given; i < function.spec.n_required; ++i) {
        const int found = keywords.take(function.param_names[i], &bound[i]);
        if (found <= 0) {
            return found < 0 ? -1 : count_error(function.spec, i);
        }
    }
    return 0;
}

// The optional parameters not given by position, looked up the same way
// while untaken entries are left; one not found keeps its default.
int bind_optional_keywords(const Parameters& function, Py_ssize_t given, Keywords& keywords, PyObject** bound) {
    for (Py_ssize_t i = std::max(given, function.spec.n_required); i < function.spec.n_params && keywords.left_over();
         ++i) {
        if (keywords.take(function.param_names[i], &bound[i]) < 0) {
            return -1;
        }
    }
    return 0;
}

// The parameter after the positional ones that a leftover keyword `key`
// names: the very name object first, then, for a str, a name with the same
// text. -1 for none; -2 with TypeError set when the key is not a str.
Py_ssize_t leftover_target(const Parameters& function, PyObject* key, Py_ssize_t given) {
    const Py_ssize_t n = function.spec.n_params;
    for (Py_ssize_t i = given; i < n; ++i) {
        if (key == function.param_names[i]) {
            return i;
        }
    }
    if (!PyUnicode_Check(key)) {
        raise_format(PyExc_TypeError, "%.200s() keywords must be strings", function.spec.name);
        return -2;
    }
    for (Py_ssize_t i = given; i < n; ++i) {
        if (same_text(key, function.param_names[i])) {
            return i;
        }
    }
    return -1;
}

int multiple_values_error(const Parameters& function, PyObject* key) {
    raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function.spec.name, key);
    return -1;
}

// The error for a leftover str keyword that names no parameter after the
// positional ones: a second value for a positional one, or a name unknown.
int reject_keyword(const Parameters& function, PyObject* key, Py_ssize_t given) {
    for (Py_ssize_t i = 0; i < given; ++i) {
        if (same_text(key, function.param_names[i])) {
            return multiple_values_error(function, key);
        }
    }
    raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function.spec.name, key);
    return -1;
}

// The walk over the entries no parameter has taken, in order: each binds the
// parameter it names, and the first one that names none decides the error. A
// parameter bound already (by an earlier entry of the same text, or by the
// entry a dict lookup found) is given twice: a caller in C may pass a name
// twice, and a dict may hold a str subclass beside the name it spells.
int bind_leftover_keywords(const Parameters& function, Py_ssize_t given, const Keywords& keywords, PyObject** bound) {
    for (Py_ssize_t j = 0; j < keywords.size(); ++j) {
        if (keywords.taken(j)) {
            continue;
        }
        const Py_ssize_t target = leftover_target(function, keywords.key(j), given);
        if (target < 0) {
            return target == -2 ? -1 : reject_keyword(function, keywords.key(j), given);
        }
        if (bound[target]) {
            return multiple_values_error(function, keywords.key(j));
        }
        bound[target] = keywords.value(j);
    }
    return 0;
}

}  // namespace

// The slow path of a call: keywords, or a positional count other than the
// number of parameters.
int bind_arguments(const Parameters& function, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                   PyObject** bound) {
    const FunctionSpec& spec = function.spec;
    const Py_ssize_t n = spec.n_params;
    const Py_ssize_t required = spec.n_required;
    if (given > n) {
        return count_error(spec, given);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        bound[i] = i < given ? args[i] : nullptr;
    }
    Keywords keywords(args + given, kwnames);
    if (keywords.size() == 0) {
        if (given < required) {
            return count_error(spec, given);
        }
    } else if (bind_required_keywords(function, given, keywords, bound) < 0 ||
               bind_optional_keywords(function, given, keywords, bound) < 0 ||
               (keywords.left_over() && bind_leftover_keywords(function, given, keywords, bound) < 0)) {
        return -1;
    }
    for (Py_ssize_t i = required; i < n; ++i) {
        if (!bound[i]) {
            bound[i] = PyTuple_GET_ITEM(function.defaults, i - required);
        }
    }
    return 0;
}

}  // namespace recipes
