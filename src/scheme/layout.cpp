// Where the interpreter keeps what compat.hpp reads of its internal state,
// from the interpreter's own internal headers: before 3.13 the offset of the
// eval breaker in the interpreter's state and the runtime's flag of signals
// pending; from 3.13 on the runtime's main thread state, whose breaker a
// signal sets.  This file alone is built as part of the core (which those
// headers require), and defines nothing else.  Before 3.13 their atomics are
// read as the compiler's builtins, since their C11 form does not compile as
// C++: both are a plain int in memory.
#include <patchlevel.h>
#include <pyconfig.h>

#if PY_VERSION_HEX < 0x030D0000
#undef HAVE_STD_ATOMIC
#endif
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>
#if PY_VERSION_HEX < 0x030D0000
#include <internal/pycore_interp.h>
#endif

#include <cstddef>

#include "compat.hpp"

namespace scheme::compat {

#if PY_VERSION_HEX < 0x030D0000
static_assert(sizeof(_Py_atomic_int) == sizeof(int), "the eval breaker is an int");
const std::size_t eval_breaker_offset = offsetof(PyInterpreterState, ceval.eval_breaker);
const int *const runtime_signals_pending =
    reinterpret_cast<const int *>(&_PyRuntime.ceval.signals_pending);
#else
PyThreadState *const *const runtime_main_tstate = &_PyRuntime.main_tstate;
#endif

}  // namespace scheme::compat
