// How changes are noticed (see guards.hpp): the dict watcher and the places
// it reports to.
#include "guards.hpp"

namespace scheme {

bool all_keys_plain_str(PyObject *dict) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!plain_str(key)) {
            return false;
        }
    }
    return true;
}

#if SCHEME_DICT_WATCHERS

namespace guards {

Stamp any_change = 1;

namespace {

bool asked = false;

// The dicts watched on their own, one place each.
WatchedDict *places[8];
int place_count = 0;

// The watcher: told of every change to a dict it watches, before the
// change is made, and of its deallocation.  It only counts: each change
// gives the changed dict's places, and every dict watched as one of many, a
// stamp never given before.  A freed dict's places forget it, so that a
// new dict at its address is never taken for it.
void report_change(PyObject *dict, bool freed) noexcept
{
    const Stamp next = ++any_change;
    for (int i = 0; i < place_count; i++) {
        places[i]->changed(dict, freed, next);
    }
    if (freed && remembered[remembered_at(dict)] == dict) {
        remembered[remembered_at(dict)] = nullptr;
    }
}

int on_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) noexcept
{
    report_change(dict, event == PyDict_EVENT_DEALLOCATED);
    return 0;
}

}  // namespace


bool watch(PyObject *dict) noexcept
{
    if (watcher_id < 0 || !compat::dict_changes_reported(dict)) {
        return false;
    }
    // A dict not watched now is watched for the first time, or again after
    // other code unwatched it, and its changes since went unreported: every
    // place and every reader that kept anything of it takes it as changed.
    if (!still_watched(dict)) {
        report_change(dict, false);
    }
    // Only an exact dict is given here, which the watcher takes.
    if (PyDict_Watch(watcher_id, dict) < 0) {  // GCOVR_EXCL_START
        PyErr_Clear();
        return false;
    }  // GCOVR_EXCL_STOP
    return true;
}

bool watch_one_of_many(PyObject *dict) noexcept
{
    PyObject *&slot = remembered[remembered_at(dict)];
    if (slot == dict && still_watched(dict)) {
        return true;
    }
    if (!watch(dict)) {
        return false;
    }
    slot = dict;
    return true;
}

bool add_place(WatchedDict *place) noexcept
{
    // A fixed set of places, each a process-wide object of the extension.
    if (place_count == static_cast<int>(sizeof places / sizeof places[0])) {  // GCOVR_EXCL_LINE
        return false;  // GCOVR_EXCL_LINE
    }
    places[place_count++] = place;
    return true;
}

}  // namespace guards

Stamp WatchedDict::watch(PyObject *dict) noexcept
{
    if (!registered_) {
        registered_ = guards::add_place(this);
        if (!registered_) {  // GCOVR_EXCL_LINE
            return 0;  // GCOVR_EXCL_LINE
        }
    }
    if (!guards::watch(dict)) {
        dict_ = nullptr;
        if (group_ != nullptr) {
            group_->bump(++guards::any_change);
        }
        return 0;
    }
    dict_ = dict;
    stamp_ = ++guards::any_change;
    if (group_ != nullptr) {
        group_->bump(stamp_);
    }
    return stamp_;
}

#endif  // SCHEME_DICT_WATCHERS

// One definition for every version (the coverage of all of them is merged).
void guards::start_watching() noexcept
{
#if SCHEME_DICT_WATCHERS
    if (asked) {
        return;
    }
    asked = true;
    watcher_id = PyDict_AddWatcher(on_change);
    if (watcher_id < 0) {
        // No id free: the caches and the shortcuts that need one step aside.
        PyErr_Clear();
    }
#endif
}

}  // namespace scheme
