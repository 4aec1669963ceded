// The recursion guard of method calls.
//
// Calls that lead back into a method through C code alone (a `fullmatch`
// that is itself a method, or a functools.partial of one) recurse on the C
// stack with no Python frame in between.  Each call is counted as a Python
// function's frame would be, so that such a chain ends in the interpreter's
// RecursionError where a chain of Python functions would; and it is refused
// as well when the stack left could not hold it, since a recursion limit
// raised high, or the larger limit that newer interpreters set for C calls,
// can exceed what the stack holds.
#pragma once

#include <Python.h>

#include <cstdint>

#include "compat.hpp"
#include "guards.hpp"

namespace scheme {

// Until 3.14: the lowest stack address that a call may start from, for
// this thread: the bottom of the thread's stack plus room for what runs below
// a method (the interpreter's own functions, the regular expression engine,
// the unwinding of an error).  From 3.14, where the interpreter's own check
// decides that, the lowest address from which the calls that the general
// walks make below a method's frame (a comparison, a rule's `get`, the real
// `re.fullmatch` and the frame it runs, each checked by the interpreter a
// few kilobytes further down) are sure to pass their checks: the bottom of
// the stack plus kCallsReserve, far more than the interpreter keeps in
// reserve; below it the shortcuts that stand in for such calls step aside.
// 0 until measured; when the stack could not be measured, 1 (no floor)
// before 3.14 and the highest address (no call sure to fit) from 3.14.
inline thread_local uintptr_t stack_floor [[gnu::tls_model("initial-exec")]] = 0;
inline constexpr size_t kCallsReserve = 128 * 1024;

// Measures this thread's stack and sets `stack_floor`.
void measure_stack() noexcept;

// Raises the RecursionError of a call that the stack cannot hold.
void stack_exhausted() noexcept;

class RecursionGuard {
public:
    RecursionGuard() noexcept
    {
        bool deeper = true;
        if (!stack_fits(deeper)) [[unlikely]] {
            return;
        }
        ts_ = PyThreadState_Get();
        if (!compat::enter_recursive_call(ts_)) [[unlikely]] {
            ts_ = nullptr;
            return;
        }
        // The call's own answer.  It is left as it is when the call returns:
        // a call this one is nested in runs no deeper, so it can only have
        // more room, and the answer left is true for it or too cautious.
        calls_fit = deeper && compat::c_calls_fit(ts_, 0);
    }
    ~RecursionGuard()
    {
        if (ts_ != nullptr) {
            compat::leave_recursive_call(ts_);
        }
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

    // False with RecursionError set when the call is refused.
    bool entered() const noexcept { return ts_ != nullptr; }

private:
    // Whether the stack left can hold the call; false with RecursionError
    // set.  From 3.14 on the interpreter's own check of a C call decides,
    // with its own message, and `deeper` tells whether the calls below it
    // are sure to fit (the floor measured here); before, the floor decides.
    static bool stack_fits(bool &deeper) noexcept
    {
        if (stack_floor == 0) [[unlikely]] {
            measure_stack();
        }
        const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if constexpr (compat::kStackMeasuredByInterpreter) {
            if (Py_EnterRecursiveCall("") != 0) {
                return false;
            }
            Py_LeaveRecursiveCall();
            deeper = here >= stack_floor;
            return true;
        } else {
            (void)deeper;
            if (here < stack_floor) [[unlikely]] {
                stack_exhausted();
                return false;
            }
            return true;
        }
    }

    PyThreadState *ts_ = nullptr;
};

}  // namespace scheme
