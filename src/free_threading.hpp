// What the module needs to run without the GIL: owned reads of containers
// that other threads change, a lock on one object while its contents are
// walked, and a mutex for the process-wide load records. From CPython 3.13
// these are the interpreter's own calls; before it, where every build has a
// GIL, the stand-ins below give the same results under 3.13's names.
//
// A GIL build keeps its fast paths: ObjectLock is empty unless the
// interpreter is free-threaded (Py_GIL_DISABLED), and the list read takes the
// borrowed item, which the GIL keeps alive until it is owned.
#pragma once

#include "ref.hpp"

#if PY_VERSION_HEX < 0x030D0000
// dict[key] as a new reference: 1 when found, 0 when not (*result NULL), -1
// with the exception set.
inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) {
    PyObject* item = PyDict_GetItemWithError(dict, key);
    if (item) {
        Py_INCREF(item);
        *result = item;
        return 1;
    }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
}
#endif

namespace recipes {

// list[at], owned, when `at` is within the list as it is read; empty, with
// no exception set, when it is not, for the caller's general road (which
// raises the IndexError that Python's own subscription raises).
inline Ref list_item_in_range(PyObject* list, Py_ssize_t at) {
#ifdef Py_GIL_DISABLED
    // Another thread may resize the list between any two reads: the size and
    // the item are read in one step, under the list's own lock.
    Ref item = Ref::steal(PyList_GetItemRef(list, at));
    if (!item) {
        PyErr_Clear();  // the out-of-range IndexError, the only one it raises for a list
    }
    return item;
#else
    if (at < 0 || at >= PyList_GET_SIZE(list)) {
        return Ref();
    }
    return Ref::borrow(PyList_GET_ITEM(list, at));
#endif
}

// Holds the lock of one object (its critical section) for the life of this
// object, so that no other thread changes it meanwhile; on a GIL build the
// GIL does that already. Code run inside may suspend the section, as any
// blocking call does: inside, only what runs no Python code keeps it whole.
class ObjectLock {
public:
#ifdef Py_GIL_DISABLED
    explicit ObjectLock(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~ObjectLock() { PyCriticalSection_End(&section_); }
#else
    explicit ObjectLock(PyObject* /*object*/) {}
#endif
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

#if PY_VERSION_HEX >= 0x030D0000
using LoadMutex = PyMutex;
#else
struct LoadMutex {};
#endif

// Holds a process-wide mutex for the life of this object. It guards state
// that the module keeps outside any object (the load records), over sections
// that run no Python code. Before 3.13 the GIL is that mutex: such a section
// cannot give it up, so no other thread enters one meanwhile.
class LoadLock {
public:
#if PY_VERSION_HEX >= 0x030D0000
    // PyMutex_Lock lets the thread's state go while it waits, so a holder
    // that needs the interpreter (a collection stopping the world) goes on.
    explicit LoadLock(LoadMutex& mutex) : mutex_(mutex) { PyMutex_Lock(&mutex_); }
    ~LoadLock() { PyMutex_Unlock(&mutex_); }
#else
    explicit LoadLock(LoadMutex& /*mutex*/) {}
#endif
    LoadLock(const LoadLock&) = delete;
    LoadLock& operator=(const LoadLock&) = delete;

private:
#if PY_VERSION_HEX >= 0x030D0000
    LoadMutex& mutex_;
#endif
};

}  // namespace recipes
