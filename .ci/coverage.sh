#!/usr/bin/env bash
# Line and branch coverage of the C++ code by the test suite, on every
# supported interpreter at once.
#
#   .ci/coverage.sh [-- PYTEST_ARGS...]
#
# For each version it builds the package with gcc's --coverage at -O0 into
# a fresh virtual environment of its own, runs the pytest suite of this
# repository against the installed package (the counters of child processes
# merge into the same data files) and reads the counters with gcovr.  Code
# that only one version compiles (the shims of compat.hpp, and what only
# runs there, such as the checks for sys.monitoring tools) is covered by
# that version's run alone, so the figures are those of the runs merged: a
# line or a branch counts as covered when any version covers it.  Prints the
# merged per-file table (lines and branches side by side) and the totals,
# and fails when either total is below its threshold.  With two cores or
# more the versions are built and tested side by side.
#
# Environment:
#   COVERAGE_VERSIONS     the versions to measure, as X.Y separated by spaces
#                         (default: the supported versions this machine has
#                         itself, 3.11 to 3.13; the interpreter of each is
#                         found by find_python)
#   COVERAGE_JOBS         how many versions are measured at a time (default:
#                         all of them with two cores or more, else one)
#   COVERAGE_WORKERS      pytest processes per suite, through pytest-xdist
#                         (default: the cores shared out among the versions
#                         measured at a time; below 2, the suite runs in
#                         one process, without pytest-xdist)
#   COVERAGE_MIN_LINES    least line coverage, in percent (default 98)
#   COVERAGE_MIN_BRANCHES least branch coverage, in percent (default 93)
#   COVERAGE_REPORT_ONLY  1: print the figures and never fail on them
#   COVERAGE_HTML         a directory to write gcovr's per-line HTML pages to
#   COVERAGE_WORK         venvs, builds and data (default: a new mktemp -d)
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
read -r -a versions <<<"${COVERAGE_VERSIONS:-${host_versions[*]}}"
((${#versions[@]})) || { log "FAIL: COVERAGE_VERSIONS names no version"; exit 1; }
if [[ -n ${COVERAGE_JOBS:-} ]]; then
    jobs=$COVERAGE_JOBS
elif (($(nproc) >= 2)); then
    jobs=${#versions[@]}
else
    jobs=1
fi
workers=${COVERAGE_WORKERS:-$(($(nproc) / jobs))}

find_pythons "${versions[@]}"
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
export HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-small}

tools=$work/tools
gcovr_filters=(
    --root "$here" --filter "$here/src/scheme/"
    # CMake's compiler checks are built with the same flags.
    --exclude-directory '.*/CMakeFiles/[0-9][^/]*'
    --exclude-unreachable-branches --exclude-throw-branches
    --gcov-executable gcov
)

# --- one version -------------------------------------------------------------------
# Builds, tests and reads the counters of version $1 in $work/$1, with its
# output in $work/$1/log; leaves $work/$1/coverage.json.  `log` and `quiet`
# write into that directory, so that versions measured side by side keep
# their output apart.
measure() {
    local v=$1 py=${python[$1]}
    local work=$work/$v name="coverage.sh [$1]"
    local venv=$work/venv build=$work/build t0=$SECONDS
    rm -rf "$work"
    mkdir -p "$work"
    # --coverage at -O0, so that every line and decision of the source keeps
    # its own counter.  The module's own trap on signed overflow is switched
    # off after its compile options (the compile rule puts the flag last):
    # each of its checks would add a branch that only an overflow takes.
    log "building with g++ --coverage -O0 for $(python_version "$py")"
    quiet "$py" -m venv "$venv"
    quiet "$venv/bin/pip" install --disable-pip-version-check --upgrade pip
    CXX=g++ quiet "$venv/bin/pip" install --disable-pip-version-check \
        --config-settings=build-dir="$build" \
        --config-settings=install.strip=false \
        "--config-settings=cmake.define.CMAKE_CXX_FLAGS=--coverage -O0" \
        "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG" \
        "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=--coverage" \
        "--config-settings=cmake.define.CMAKE_SHARED_LINKER_FLAGS=--coverage" \
        "--config-settings=cmake.define.CMAKE_CXX_COMPILE_OBJECT=<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fno-sanitize=signed-integer-overflow -o <OBJECT> -c <SOURCE>" \
        "$here[test]"
    local site so
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
    so=$(find "$site/scheme" -name 'actionhandler*.so')
    [[ -n $so && $(wc -l <<<"$so") == 1 ]] || { log "FAIL: no single built module: $so"; return 1; }
    grep -qw __gcov_merge_add <<<"$(nm "$so" 2>/dev/null; nm -D "$so")" || {
        log "FAIL: $so is not instrumented for coverage"
        return 1
    }
    [[ -n $(find "$build" -name '*.gcno' -path '*actionhandler*') ]] || {
        log "FAIL: no .gcno files in $build"
        return 1
    }
    # The counters of processes that run side by side merge safely: each
    # process merges its own into the data files under a lock as it exits.
    local parallel=()
    if ((workers >= 2)); then
        quiet "$venv/bin/pip" install --disable-pip-version-check pytest-xdist
        parallel=(-n "$workers")
    fi
    log "built in $((SECONDS - t0)) s; pytest with HYPOTHESIS_PROFILE=$HYPOTHESIS_PROFILE${parallel:+, $workers processes}"

    # From the repository, as the README's test command runs it; the package
    # comes from the venv's site-packages (src/ is not on the path).
    find "$build" -name '*.gcda' -delete
    local t1=$SECONDS
    (cd "$here" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "${parallel[@]}" "${pytest_args[@]}") \
        >"$work/pytest.log" 2>&1 || {
        cat "$work/pytest.log"
        log "FAIL: the suite failed"
        return 1
    }
    log "$(tail -n 1 "$work/pytest.log" | sed 's/^=* *//; s/ *=*$//') (suite $((SECONDS - t1)) s)"

    # gcov runs once per version, into gcovr's own data file; the report is
    # read from the data files of all versions.
    wait_for_tools
    quiet "$tools/bin/gcovr" "${gcovr_filters[@]}" --object-directory "$build" \
        --json "$work/coverage.json"
    log "measured in $((SECONDS - t0)) s"
}

# gcovr, in a venv of its own, installed while the first builds run.
tools_state=$work/tools-install
install_tools() {
    local work=$tools_state
    mkdir -p "$work"
    quiet "${python[${versions[0]}]}" -m venv "$tools"
    quiet "$tools/bin/pip" install --disable-pip-version-check 'gcovr>=8'
    touch "$work/done"
}
wait_for_tools() {
    while [[ ! -e $tools_state/done ]]; do
        [[ -e $tools_state/failed ]] && return 1
        sleep 1
    done
}

rm -rf "$tools_state"
(install_tools || touch "$tools_state/failed") &
tools_pid=$!

# Each version in a subshell of its own, with at most $jobs at a time; a
# version's output is shown as it ends (all of it when it failed).
log "measuring CPython ${versions[*]}, $jobs at a time"
declare -A pid_of
failed=()
running=0
finish_one() {
    local v
    wait -n || true
    for v in "${!pid_of[@]}"; do
        if ! kill -0 "${pid_of[$v]}" 2>/dev/null; then
            if wait "${pid_of[$v]}"; then :; else failed+=("$v"); fi
            cat "$work/$v.out"
            unset "pid_of[$v]"
            running=$((running - 1))
        fi
    done
}
for v in "${versions[@]}"; do
    while ((running >= jobs)); do finish_one; done
    (measure "$v") >"$work/$v.out" 2>&1 &
    pid_of[$v]=$!
    running=$((running + 1))
done
while ((running > 0)); do finish_one; done
wait "$tools_pid" || true
if [[ -e $tools_state/failed ]]; then
    cat "$tools_state/step.log"
    log "FAIL: gcovr could not be installed"
    exit 1
fi
if ((${#failed[@]})); then
    log "FAIL: CPython ${failed[*]}"
    exit 1
fi

# --- the merged report ----------------------------------------------------------------
traces=()
for v in "${versions[@]}"; do
    traces+=(--add-tracefile "$work/$v/coverage.json")
done
report=("$tools/bin/gcovr" --root "$here" "${traces[@]}")
if [[ -n ${COVERAGE_HTML:-} ]]; then
    mkdir -p "$COVERAGE_HTML"
    "${report[@]}" --html-details "$COVERAGE_HTML/index.html"
    log "per-line pages in $COVERAGE_HTML/index.html"
fi
# Per file, its lines and its branches side by side; then the totals.
log "merged over CPython ${versions[*]}:"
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
