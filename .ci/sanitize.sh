#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run of the whole test suite.
#
#   .ci/sanitize.sh [SOURCE_TREE] [-- PYTEST_ARGS...]
#
# Builds the package from SOURCE_TREE (default: the repository this script
# lives in) with -fsanitize=address,undefined into its own virtual
# environment, checks that signed overflow traps in that build, and runs the
# pytest suite of SOURCE_TREE with the sanitizer runtime preloaded into the
# real interpreter binary.  Fails on any sanitizer report (read from the
# runtime's log files, since pytest captures stderr), on any test failure, and
# when the suite takes longer than SANITIZE_TIMEOUT seconds (default 900): a
# suite that slow under the sanitizers needs a smaller HYPOTHESIS_PROFILE.
#
# Environment: SANITIZE_PYTHON (default /usr/bin/python3, Debian's own, with
# its headers and venv installed when missing),
# SANITIZE_WORK (venv, build and logs; default a new folder from mktemp -d),
# SANITIZE_TIMEOUT, HYPOTHESIS_PROFILE (default "small").
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
src=$here
if [[ $# -gt 0 && $1 != -- ]]; then
    src=$1
    shift
fi
src=$(cd "$src" && pwd)
[[ ${1:-} == -- ]] && shift
pytest_args=("$@")

python=${SANITIZE_PYTHON:-/usr/bin/python3}
work=${SANITIZE_WORK:-$(mktemp -d)}
venv=$work/venv
build=$work/build
logs=$work/logs
timeout_s=${SANITIZE_TIMEOUT:-900}
start=$SECONDS
sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
name=sanitize.sh
# shellcheck source=common.sh
. "$here/.ci/common.sh"
mkdir -p "$work"

# --- tools --------------------------------------------------------------------
need=()
[[ -x $python ]] || need+=(python3)
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
apt_install "${need[@]}"
ver=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
need=()
"$python" -c 'import ensurepip' 2>/dev/null || need+=("python$ver-venv")
[[ -f /usr/include/python$ver/Python.h ]] || need+=("python$ver-dev")
apt_install "${need[@]}"
libasan=$(g++ -print-file-name=libasan.so)
[[ -f $libasan ]] || { log "FAIL: no libasan.so for g++"; exit 1; }

# --- environment and test dependencies ---------------------------------------------
if ! "$venv/bin/python" -c 'import sys' 2>/dev/null ||
   [[ $(readlink -f "$venv/bin/python") != $(readlink -f "$python") ]]; then
    rm -rf "$venv"
    quiet "$python" -m venv "$venv"
fi
mapfile -t test_deps < <("$venv/bin/python" - "$src/pyproject.toml" <<'EOF'
import sys, tomllib
project = tomllib.load(open(sys.argv[1], "rb"))["project"]
print("\n".join(project.get("optional-dependencies", {}).get("test", [])))
EOF
)
quiet "$venv/bin/python" -m pip install --disable-pip-version-check \
    "$build_backend" "${test_deps[@]}"

# --- build --------------------------------------------------------------------
# -O1 -g with the sanitizers; the build type only adds -g.  The module's own
# compile options may ask UBSan to trap without a report
# (-fsanitize-undefined-trap-on-error); the compile rule below puts
# -fno-sanitize-undefined-trap-on-error after them so that UBSan names the
# fault (the process is still stopped at the first one).
rm -rf "$build"
log "building $src with $sanitize -O1 -g"
quiet "$venv/bin/python" -m pip uninstall -y scheme-actionhandler
quiet "$venv/bin/python" -m pip install --no-build-isolation --no-deps \
    --disable-pip-version-check \
    --config-settings=build-dir="$build" \
    --config-settings=cmake.build-type=Debug \
    --config-settings=install.strip=false \
    --config-settings=cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$sanitize -O1 -g" \
    "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "--config-settings=cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" \
    "--config-settings=cmake.define.CMAKE_CXX_COMPILE_OBJECT=<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -fno-sanitize-undefined-trap-on-error -o <OBJECT> -c <SOURCE>" \
    "$src"

site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
so=$(find "$site/scheme" -name 'actionhandler*.so')
[[ -n $so && $(wc -l <<<"$so") == 1 ]] || { log "FAIL: no single built module: $so"; exit 1; }
undefined=$(nm -D --undefined-only "$so")
for sym in __asan_report_load8 __ubsan_handle_type_mismatch_v1_abort; do
    grep -qw "$sym" <<<"$undefined" || {
        log "FAIL: $so is not instrumented ($sym missing)"
        exit 1
    }
done
log "module $so (ASan and UBSan instrumented)"

# --- arithmetic ------------------------------------------------------------------
bash "$here/.ci/check-overflow-trap.sh" "$build"

# --- the suite under the sanitizers ------------------------------------------------
rm -rf "$logs"
mkdir -p "$logs"
real_python=$("$venv/bin/python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
export HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-small}
log "pytest under $libasan, interpreter $real_python, HYPOTHESIS_PROFILE=$HYPOTHESIS_PROFILE, limit ${timeout_s}s"
cd "$src"
set +e
# The venv's interpreter is a symbolic link to the real binary (no shim
# script in between), so the preloaded runtime comes first in that process.
env LD_PRELOAD="$libasan" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$logs/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
    timeout --kill-after=30 "$timeout_s" \
    "$venv/bin/python" -X faulthandler -m pytest -q -p no:cacheprovider \
    --durations=5 "${pytest_args[@]}"
rc=$?
set -e

reports=$(find "$logs" -type f | sort)
if [[ -n $reports ]]; then
    for f in $reports; do
        echo "===== $f"
        cat "$f"
    done
    log "FAIL: sanitizer reports above"
    exit 1
fi
if ((rc == 124 || rc == 137)); then
    log "FAIL: the suite took longer than ${timeout_s}s under the sanitizers"
    exit 1
fi
if ((rc != 0)); then
    log "FAIL: pytest exit status $rc"
    exit "$rc"
fi
log "passed, no sanitizer report, in $((SECONDS - start)) s"
