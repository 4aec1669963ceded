#!/usr/bin/env bash
# Line and branch coverage of the C++ code by the test suite.
#
#   .ci/coverage.sh [-- PYTEST_ARGS...]
#
# Builds the package with gcc's --coverage at -O0 into a fresh virtual
# environment, runs the pytest suite of this repository against the installed
# package (the counters of child processes merge into the same data files),
# and prints the line and branch coverage of src/scheme/ with gcovr, then a
# per-file branch table.  Fails when either figure is below its threshold.
#
# Environment:
#   COVERAGE_PYTHON       interpreter to build and test with (default: the
#                         newest pyenv CPython 3.11, else python3.11)
#   COVERAGE_MIN_LINES    least line coverage, in percent (default 98)
#   COVERAGE_MIN_BRANCHES least branch coverage, in percent (default 93)
#   COVERAGE_REPORT_ONLY  1: print the figures and never fail on them
#   COVERAGE_HTML         a directory to write gcovr's per-line HTML pages to
#   COVERAGE_WORK         venvs, build and data (default: a new mktemp -d)
#   HYPOTHESIS_PROFILE    default "small"
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
[[ ${1:-} == -- ]] && shift
pytest_args=("$@")

work=${COVERAGE_WORK:-$(mktemp -d)}
name=coverage.sh
# shellcheck source=common.sh
. "$here/.ci/common.sh"
mkdir -p "$work"
start=$SECONDS

min_lines=${COVERAGE_MIN_LINES:-98}
min_branches=${COVERAGE_MIN_BRANCHES:-93}
report_only=${COVERAGE_REPORT_ONLY:-0}

python=${COVERAGE_PYTHON:-$(find_python 3.11)} || {
    log "FAIL: no CPython 3.11 on this machine (set COVERAGE_PYTHON)"
    exit 1
}
command -v g++ >/dev/null && command -v gcov >/dev/null || {
    log "FAIL: g++ and gcov are needed"
    exit 1
}
# gcov must be the one of the compiler that instruments: the data format
# changes between gcc versions.
gcov --version | head -n 1 | grep -qF " $(g++ -dumpfullversion)" || {
    log "FAIL: $(gcov --version | head -n 1) does not match g++ $(g++ -dumpfullversion)"
    exit 1
}

venv=$work/venv
tools=$work/tools
build=$work/build

# --- the tool ------------------------------------------------------------------
quiet "$python" -m venv "$tools"
quiet "$tools/bin/pip" install --disable-pip-version-check 'gcovr>=8'

# --- build ---------------------------------------------------------------------
# --coverage at -O0, so that every line and decision of the source keeps its
# own counter.  The module's own trap on signed overflow is switched off
# after its compile options (the compile rule puts the flag last): each of
# its checks would add a branch that only an overflow takes.
log "building $here with g++ --coverage -O0 for $("$python" -c 'import platform; print(platform.python_version())')"
quiet "$python" -m venv "$venv"
quiet "$venv/bin/pip" install --disable-pip-version-check --upgrade pip
rm -rf "$build"
CXX=g++ quiet "$venv/bin/pip" install --disable-pip-version-check \
    --config-settings=build-dir="$build" \
    --config-settings=install.strip=false \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS=--coverage -O0" \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG" \
    "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=--coverage" \
    "--config-settings=cmake.define.CMAKE_SHARED_LINKER_FLAGS=--coverage" \
    "--config-settings=cmake.define.CMAKE_CXX_COMPILE_OBJECT=<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fno-sanitize=signed-integer-overflow -o <OBJECT> -c <SOURCE>" \
    "$here[test]"
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
so=$(find "$site/scheme" -name 'actionhandler*.so')
[[ -n $so && $(wc -l <<<"$so") == 1 ]] || { log "FAIL: no single built module: $so"; exit 1; }
grep -qw __gcov_merge_add <<<"$(nm "$so" 2>/dev/null; nm -D "$so")" || {
    log "FAIL: $so is not instrumented for coverage"
    exit 1
}
[[ -n $(find "$build" -name '*.gcno' -path '*actionhandler*') ]] || {
    log "FAIL: no .gcno files in $build"
    exit 1
}
log "module $so ($((SECONDS - start)) s)"

# --- the suite -------------------------------------------------------------------
# From the repository, as the README's test command runs it; the package comes
# from the venv's site-packages (src/ is not on the path).
find "$build" -name '*.gcda' -delete
export HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-small}
log "pytest with HYPOTHESIS_PROFILE=$HYPOTHESIS_PROFILE"
suite_start=$SECONDS
(cd "$here" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "${pytest_args[@]}")
log "suite ran in $((SECONDS - suite_start)) s"

# --- the report --------------------------------------------------------------------
gcovr=(
    "$tools/bin/gcovr" --root "$here" --object-directory "$build"
    --filter "$here/src/scheme/"
    # CMake's compiler checks are built with the same flags.
    --exclude-directory '.*/CMakeFiles/[0-9][^/]*'
    --exclude-unreachable-branches --exclude-throw-branches
    --gcov-executable gcov
)
# gcov runs once, into gcovr's own data file; every report is read from it.
"${gcovr[@]}" --json "$work/coverage.json"
report=("$tools/bin/gcovr" --root "$here" --add-tracefile "$work/coverage.json")
if [[ -n ${COVERAGE_HTML:-} ]]; then
    mkdir -p "$COVERAGE_HTML"
    "${report[@]}" --html-details "$COVERAGE_HTML/index.html"
    log "per-line pages in $COVERAGE_HTML/index.html"
fi
# Per file, its lines and its branches side by side; then the totals.
"${report[@]}" --txt --txt-metric line --txt-metric branch --txt-summary \
    --json-summary "$work/summary.json"
read -r lines branches < <("$tools/bin/python" - "$work/summary.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
print(s["line_percent"], s["branch_percent"])
EOF
)
log "lines ${lines}% (threshold ${min_lines}%), branches ${branches}% (threshold ${min_branches}%), in $((SECONDS - start)) s"
if [[ $report_only == 1 ]]; then
    log "report only: no thresholds applied"
    exit 0
fi
if ! "$tools/bin/python" -c 'import sys; a = [float(x) for x in sys.argv[1:]]; sys.exit(not (a[0] >= a[1] and a[2] >= a[3]))' \
    "$lines" "$min_lines" "$branches" "$min_branches"; then
    log "FAIL: coverage below the thresholds"
    exit 1
fi
log "passed"
