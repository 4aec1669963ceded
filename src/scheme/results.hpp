// The append to a result list (see shortcuts.hpp).
#pragma once

#include <Python.h>

namespace scheme {

namespace shortcuts {

#ifndef SCHEME_NO_SHORTCUTS

// `PyList_Append(list, item)` on an exact list.  Guard: the list has room
// for the item, and is at least half full once it holds it: then the
// interpreter's own append (on every version) stores the item without
// growing or shrinking the list, and so does this.
//
// Guard, for the first item: the list is empty and has no item storage;
// then the interpreter's append (on every version) gives it room for
// kFirstRoom items, from the same allocator, and so does this.
inline constexpr Py_ssize_t kFirstRoom = 4;

inline int append(PyObject *list, PyObject *item) noexcept
{
    auto *l = reinterpret_cast<PyListObject *>(list);
    const Py_ssize_t size = Py_SIZE(l);
    if (PyList_CheckExact(list)) [[likely]] {
        if (size < l->allocated && size + 1 >= (l->allocated >> 1)) [[likely]] {
            l->ob_item[size] = Py_NewRef(item);
            Py_SET_SIZE(l, size + 1);
            return 0;
        }
        if (l->ob_item == nullptr && l->allocated == 0 && size == 0) {
            auto **items = static_cast<PyObject **>(
                PyMem_Malloc(kFirstRoom * sizeof(PyObject *)));
            if (items != nullptr) {
                items[0] = Py_NewRef(item);
                l->ob_item = items;
                l->allocated = kFirstRoom;
                Py_SET_SIZE(l, 1);
                return 0;
            }
        }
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
