// The stack measurement of the recursion guard.
#include "recursion.hpp"

#include <pthread.h>

namespace scheme {

namespace {

constexpr size_t kStackReserve = 256 * 1024;

}  // namespace

thread_local uintptr_t stack_floor [[gnu::tls_model("initial-exec")]] = 0;

void measure_stack() noexcept
{
    stack_floor = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void *low = nullptr;
    size_t size = 0;
    // The stack grows down from low + size; a stack too small to leave the
    // reserve is not guarded by its size (the recursion limit still holds).
    if (pthread_attr_getstack(&attr, &low, &size) == 0 &&
        size > 2 * kStackReserve) {
        stack_floor = reinterpret_cast<uintptr_t>(low) + kStackReserve;
    }
    pthread_attr_destroy(&attr);
}

void stack_exhausted() noexcept
{
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s",
                 compat::kRecursionWhere);
}

}  // namespace scheme
