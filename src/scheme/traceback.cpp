// Traceback entries: a frame of the module's notional source, at a given
// line of a given function, linked into the pending exception's traceback.
#include "actionhandler.hpp"

#include <frameobject.h>

#include <cstring>

namespace scheme {

namespace {

// The entry cache: code objects keyed by (line, function name), kept sorted
// and searched by bisection.  A repeated failure then costs only a frame and
// a traceback link.  Entries live until the process ends.
struct CachedEntry {
    int line;
    const char *function;
    PyObject *code;
};

CachedEntry *entries = nullptr;
Py_ssize_t entry_count = 0;
Py_ssize_t entry_room = 0;
constexpr Py_ssize_t kEntryStep = 64;

int compare(int line, const char *function, const CachedEntry &e) noexcept
{
    if (line != e.line) {
        return line < e.line ? -1 : 1;
    }
    return std::strcmp(function, e.function);
}

// Index of the entry for the key, or of the place where it belongs.
Py_ssize_t bisect(int line, const char *function, bool &found) noexcept
{
    Py_ssize_t lo = 0;
    Py_ssize_t hi = entry_count;
    found = false;
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        int c = compare(line, function, entries[mid]);
        if (c == 0) {
            found = true;
            return mid;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// Stores a code object in the cache, which takes its own reference.  When
// the table cannot grow the code object is simply not stored.
void store(Py_ssize_t at, int line, const char *function, PyObject *code) noexcept
{
    if (entry_count == entry_room) {
        Py_ssize_t room = entry_room + kEntryStep;
        auto *grown = static_cast<CachedEntry *>(
            PyMem_RawRealloc(entries, static_cast<size_t>(room) * sizeof(CachedEntry)));
        if (grown == nullptr) {
            return;
        }
        entries = grown;
        entry_room = room;
    }
    std::memmove(entries + at + 1, entries + at,
                 static_cast<size_t>(entry_count - at) * sizeof(CachedEntry));
    entries[at] = CachedEntry{line, function, Py_NewRef(code)};
    entry_count++;
}

// The code object of the entry, from the cache or made and stored there.
Ref entry_code(int line, const char *function) noexcept
{
    bool found;
    Py_ssize_t at = bisect(line, function, found);
    if (found) {
        return Ref::retain(entries[at].code);
    }
    Ref code = Ref::adopt(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(kSourcePath, function, line)));
    if (code) {
        store(at, line, function, code.get());
    }
    return code;
}

}  // namespace

void add_traceback(const char *function, int line) noexcept
{
    // The pending exception is set aside while the code object and the frame
    // are made: both allocate, and a frame looks up its builtins, which must
    // not be confused by an error that is already pending.  When either
    // cannot be made, that failure propagates in its place.
    compat::SetAside pending;
    Ref code = entry_code(line, function);
    if (!code) {
        return;
    }
    Ref frame = Ref::adopt(reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(),
                    reinterpret_cast<PyCodeObject *>(code.get()),
                    state.module_dict, nullptr)));
    if (!frame) {
        return;
    }
    pending.restore();
    // The frame reports its code object's first line, which is the line of
    // the entry, so no line needs setting on the frame itself.
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

}  // namespace scheme
