// What the module needs to run without the GIL: owned reads of containers
// that other threads change, a lock on one object while its contents are
// walked, and a mutex for the process-wide load records. From CPython 3.13
// these are the interpreter's own calls; before it, where every build has a
// GIL, the stand-ins below give the same results under 3.13's names.
//
// A GIL build keeps its fast paths: ObjectLock is empty unless the
// interpreter is free-threaded (Py_GIL_DISABLED), so the list read there is
// the plain one, its borrowed item kept alive by the GIL until it is owned.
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

// list[index], owned, for an index that counts from the end when negative;
// empty, with no exception set, when it is out of range, for the caller's
// general road (which raises the IndexError of Python's own subscription).
inline Ref list_item(PyObject* list, Py_ssize_t index) {
    // Another thread may resize the list between any two reads: its size and
    // the item are read together, under its lock, which every change of a
    // list takes.
    const ObjectLock lock(list);
    const Py_ssize_t size = PyList_GET_SIZE(list);
    const Py_ssize_t at = index < 0 ? index + size : index;
    if (at < 0 || at >= size) {
        return Ref();
    }
    return Ref::borrow(PyList_GET_ITEM(list, at));
}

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
