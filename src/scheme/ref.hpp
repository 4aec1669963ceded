// Owning references.
//
// A `Ref` owns exactly one strong reference, or nothing, and releases it when
// it goes out of scope, so every exit of a function (failure exits included)
// drops what it took without a hand-written release.  It is made in one of two
// spellings that say where the reference came from:
//
//   Ref::adopt(p)   takes over a *new* reference that a C API call returned;
//   Ref::retain(p)  takes one *more* reference on a borrowed pointer.
//
// Borrowed pointers stay plain `PyObject *` and are never released.
#pragma once

#include <Python.h>

namespace scheme {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept
    {
        // The new value is in place before the old one is released: releasing
        // can run arbitrary code (a finaliser), which must never see a
        // dangling pointer here.
        PyObject *old = ptr_;
        ptr_ = other.ptr_;
        other.ptr_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    static Ref adopt(PyObject *p) noexcept { return Ref(p); }
    static Ref retain(PyObject *p) noexcept
    {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return ptr_; }
    // Hands the reference on to the caller, who now owns it.
    PyObject *release() noexcept
    {
        PyObject *p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    // Releases the reference held, if any; the holder is empty before the
    // release runs (a finaliser sees it empty).
    void reset() noexcept
    {
        PyObject *old = ptr_;
        ptr_ = nullptr;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject *p) noexcept : ptr_(p) {}
    PyObject *ptr_ = nullptr;
};

}  // namespace scheme
