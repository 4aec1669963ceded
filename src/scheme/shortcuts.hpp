// The shortcuts: faster routes through steps of the operations that no
// caller can tell from the general walk.
//
// Each shortcut is a named function with its guard, entered from one
// labelled place in operations.cpp.  It returns whether it took the step;
// when its guard fails it takes nothing and the general walk runs the step
// instead.  Every guard rests on exact built-in types, whose operations run
// none of the caller's code and whose outcome is known, and on the
// interpreter's own notice of changes (guards.hpp).  Building with
// SCHEME_NO_SHORTCUTS defined compiles every shortcut out, leaving the
// general walks alone: the suite passing on both builds is what shows that
// the shortcuts change nothing but speed.
//
// The rooms, by what they speed up:
//   guards.hpp    what may change, and how a change is noticed
//   literals.hpp  membership and equality of plain strs; the walk of
//                 `delete` for one flag
//   rules.hpp     the three values of dict rules; the walk of `replace` for
//                 one flag, with its index of equality rules
//   regex.hpp     `re.fullmatch` where the real call would only find the
//                 compiled pattern in re's cache
//   results.hpp   the append to a result list
#pragma once

#include "guards.hpp"
#include "literals.hpp"
#include "regex.hpp"
#include "results.hpp"
#include "rules.hpp"
