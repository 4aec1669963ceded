#!/usr/bin/env bash
# Reference-leak run on Debian's debug interpreter.
#
#   .ci/leakcheck.sh [SOURCE_TREE]
#
# Installs the debug build of this Debian's own python3 (python3-dbg, with
# its headers and venv: 3.11 on Debian 12, 3.13 on Debian 13) when missing,
# builds the package from SOURCE_TREE (default: the repository this script
# lives in) against it into a virtual environment of that interpreter,
# checks that the build really is a debug build and that signed overflow
# traps in it, then runs the pytest suite of SOURCE_TREE under the debug
# interpreter with the leak plugin (--leaks, see tests/leaks.py): every test
# that passes runs again over warm-up and measured rounds, and the run fails
# on any test whose references or memory blocks grow in every measured
# round.  A Debian whose python3 the package does not support fails the run,
# naming the version.
#
# Environment: LEAKCHECK_WORK (venv and build directory; default a new
# folder from mktemp -d, or one given to reuse between runs), LEAKCHECK_ARGS
# (extra arguments for pytest, e.g. "-x" or "-k replace"), HYPOTHESIS_PROFILE
# (default "small").
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
src=$(cd "${1:-$here}" && pwd)
work=${LEAKCHECK_WORK:-$(mktemp -d)}
venv=$work/venv
build=$work/build
py=python3-dbg
start=$SECONDS
name=leakcheck.sh
# shellcheck source=common.sh
. "$here/.ci/common.sh"
mkdir -p "$work"

# --- tools --------------------------------------------------------------------
need=()
command -v $py >/dev/null || need+=(python3-dbg)
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
apt_install "${need[@]}"
ver=$($py -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if [[ " ${supported_versions[*]} " != *" $ver "* ]]; then
    log "FAIL: this Debian's debug interpreter is CPython $ver, which the package does not support"
    exit 1
fi
tag=${ver/./}
need=()
[[ -f /usr/include/python${ver}d/pyconfig.h ]] || need+=("libpython$ver-dbg")
$py -c 'import ensurepip' 2>/dev/null || need+=("python$ver-venv")
apt_install "${need[@]}"

# --- the debug interpreter's environment -----------------------------------------
mkdir -p "$work"
if ! "$venv/bin/python" -c 'import sys; assert sys.abiflags == "d"' 2>/dev/null; then
    rm -rf "$venv"
    quiet $py -m venv "$venv"
fi
# The build backend and the test runner: pure Python, from the package index.
quiet "$venv/bin/python" -m pip install --disable-pip-version-check \
    "$build_backend" pytest hypothesis

# --- build --------------------------------------------------------------------
# A fresh build directory every time: no object of another configuration can
# leak into this one.  Debug: -O0 -g and the interpreter headers' assertions.
rm -rf "$build"
log "building $src against $($py -c 'import sys; print(sys.version.split()[0])') (debug)"
quiet "$venv/bin/python" -m pip uninstall -y scheme-actionhandler
quiet "$venv/bin/python" -m pip install --no-build-isolation --no-deps \
    --disable-pip-version-check \
    --config-settings=build-dir="$build" \
    --config-settings=cmake.build-type=Debug \
    --config-settings=install.strip=false \
    --config-settings=cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON \
    "$src"

# --- is it really a debug build? ---------------------------------------------------
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
so=$(find "$site/scheme" -name 'actionhandler*.so')
[[ $(wc -l <<<"$so") == 1 && -n $so ]] || { log "FAIL: no single built module in $site/scheme: $so"; exit 1; }
case $so in
*.cpython-"$tag"d-*) log "module $so" ;;
*) log "FAIL: module suffix is not a debug one: $so"; exit 1 ;;
esac
# A module compiled with Py_DEBUG keeps the interpreter's total reference
# count in its own increments; one compiled against the release pyconfig.h
# (the -isystem pitfall) does not reference it.
if ! grep -qw _Py_RefTotal <<<"$(nm -D --undefined-only "$so")"; then
    log "FAIL: $so does not use _Py_RefTotal: compiled without Py_DEBUG"
    exit 1
fi
if grep -q -e '-isystem[^"]*python3' "$build/compile_commands.json"; then
    log "FAIL: the interpreter headers are included as system headers"
    exit 1
fi
grep -q -e "-I/usr/include/python${ver}d" "$build/compile_commands.json" || {
    log "FAIL: not compiled against /usr/include/python${ver}d"
    exit 1
}
log "Py_DEBUG build confirmed (suffix ${tag}d, _Py_RefTotal referenced, -I/usr/include/python${ver}d)"

# --- arithmetic ------------------------------------------------------------------
bash "$here/.ci/check-overflow-trap.sh" "$build"

# --- the leak run ----------------------------------------------------------------------
# The suite of the source tree, from its root (its pytest settings and
# conftest), against the installed module: src/ is not on the path, and the
# suite checks that the module comes from site-packages.
cd "$src"
export HYPOTHESIS_PROFILE=${HYPOTHESIS_PROFILE:-small}
# The allocation-failure sweeps at every allocation point, not a stride: their
# child interpreters measure their own references and blocks here.
export SCHEME_NOMEMORY=${SCHEME_NOMEMORY:-full}
log "pytest --leaks with HYPOTHESIS_PROFILE=$HYPOTHESIS_PROFILE ${LEAKCHECK_ARGS:-}"
status=0
# shellcheck disable=SC2086
"$venv/bin/python" -X dev -m pytest -q -p no:cacheprovider --leaks \
    ${LEAKCHECK_ARGS:-} 2>&1 | tee "$work/pytest.log" || status=${PIPESTATUS[0]}
summary=$(grep '^leaks: ' "$work/pytest.log" | tail -n 1 || true)
if [[ -z $summary ]]; then
    log "FAIL ($status): the leak plugin reported nothing"
    exit 1
fi
log "$summary"
if [[ $status != 0 ]]; then
    log "FAIL ($status) in $((SECONDS - start)) s"
    exit "$status"
fi
if [[ $summary == "leaks: 0 tests measured"* ]]; then
    log "FAIL: no test was measured"
    exit 1
fi
log "passed in $((SECONDS - start)) s"
