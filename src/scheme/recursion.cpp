// The stack measurement of the recursion guard.
#include "recursion.hpp"

#include <pthread.h>

// The thread's stack is read through two functions that glibc 2.32 and 2.34
// gave new symbol versions (as libpthread moved into libc) without changing
// them.  The versions that every glibc of the architecture has are bound
// instead, so that the module asks for no newer C library than the rest of
// it does: its wheels can be manylinux ones.
#if defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif

namespace scheme {

namespace {

constexpr size_t kStackReserve = 256 * 1024;

}  // namespace

void measure_stack() noexcept
{
    stack_floor = compat::kStackMeasuredByInterpreter ? UINTPTR_MAX : 1;
    pthread_attr_t attr;
    // The calling thread's own attributes: glibc fails only without memory or /proc.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {  // GCOVR_EXCL_LINE
        return;  // GCOVR_EXCL_LINE
    }
    void *low = nullptr;
    size_t size = 0;
    // The stack grows down from low + size.  A small stack (a thread's can
    // be as small as 32 KiB) keeps a quarter of itself in reserve.
    // Attributes that pthread_getattr_np filled in always hold a stack.
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 0) {  // GCOVR_EXCL_BR_LINE
        const size_t reserve = compat::kStackMeasuredByInterpreter ? kCallsReserve
                               : size / 4 < kStackReserve          ? size / 4
                                                                   : kStackReserve;
        stack_floor = reinterpret_cast<uintptr_t>(low) + reserve;
    }
    pthread_attr_destroy(&attr);
}

void stack_exhausted() noexcept
{
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s",
                 compat::kRecursionWhere);
}

}  // namespace scheme
