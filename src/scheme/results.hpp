// The append to a result list (see shortcuts.hpp).
#pragma once

#include <Python.h>

namespace scheme {

namespace shortcuts {

#ifndef SCHEME_NO_SHORTCUTS

// `PyList_Append(list, item)` on a result list, which the walk made with
// PyList_New (an exact list).  Guard: the list has room for the item, and
// is at least half full once it holds it: then the interpreter's own append
// (on every version) stores the item without growing or shrinking the
// list, and so does this.  (Caller code can reach a result list through
// the collector and change it, even leave it with much more room than it
// holds; 3.11's append then shrinks it.)
//
// Guard, for the first item: the list has no item storage (and so no items
// and no room); then the interpreter's append (on every version) gives it
// room for kFirstRoom items, from the same allocator, and so does this.
inline constexpr Py_ssize_t kFirstRoom = 4;

inline int append(PyObject *list, PyObject *item) noexcept
{
    auto *l = reinterpret_cast<PyListObject *>(list);
    const Py_ssize_t size = Py_SIZE(l);
    if (size < l->allocated && size + 1 >= (l->allocated >> 1)) [[likely]] {
        l->ob_item[size] = Py_NewRef(item);
        Py_SET_SIZE(l, size + 1);
        return 0;
    }
    if (l->ob_item == nullptr) {
        // Where the allocation fails, the append fails as the
        // interpreter's does: it asks for the same block, once.
        auto **items = static_cast<PyObject **>(PyMem_Malloc(kFirstRoom * sizeof(PyObject *)));
        if (items == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        items[0] = Py_NewRef(item);
        l->ob_item = items;
        l->allocated = kFirstRoom;
        Py_SET_SIZE(l, 1);
        return 0;
    }
    return PyList_Append(list, item);
}

#else  // SCHEME_NO_SHORTCUTS

inline int append(PyObject *list, PyObject *item) noexcept
{
    return PyList_Append(list, item);
}

#endif  // SCHEME_NO_SHORTCUTS

}  // namespace shortcuts

}  // namespace scheme
