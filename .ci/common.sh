# Helpers shared by the CI scripts; sourced, with `name` and `work` set.

log() { echo "$name: $*"; }

# Runs a command with its output kept in a log, shown only when it fails.
quiet() {
    "$@" >"$work/step.log" 2>&1 || {
        local rc=$?
        cat "$work/step.log"
        log "FAIL ($rc): $*"
        exit $rc
    }
}

# Installs the named Debian packages (none when the list is empty), one
# script at a time.
apt_install() {
    (($#)) || return 0
    log "installing $*"
    export DEBIAN_FRONTEND=noninteractive
    flock /tmp/scheme-ci-apt.lock sh -c '
        apt-get update -qq &&
        apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$@" >/dev/null' \
        sh "$@"
}

# The build backend, as the project asks for it.
build_backend='scikit-build-core>=0.11'

# The interpreters the package supports, oldest first; the first three are
# the machine's own (pyenv), the last two run in a Debian sid root (sid.sh).
supported_versions=(3.11 3.12 3.13 3.14 3.15)
host_versions=(3.11 3.12 3.13)

# Prints the path of a CPython X.Y interpreter: the newest pyenv build of
# that version, else pythonX.Y on the PATH.  Fails when there is neither.
find_python() {
    local want=$1 root newest
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    newest=$(find "$root/versions" -mindepth 1 -maxdepth 1 -name "$want.*" \
        -printf '%f\n' 2>/dev/null | grep -E "^$want\.[0-9]+$" | sort -V | tail -n 1)
    if [[ -n $newest && -x $root/versions/$newest/bin/python ]]; then
        echo "$root/versions/$newest/bin/python"
    else
        command -v "python$want"
    fi
}

# Fills the associative array `python` with the interpreter of each version
# named, or fails naming every one that is missing.
find_pythons() {
    declare -gA python
    local v p missing=()
    for v in "$@"; do
        if p=$(find_python "$v") && [[ -n $p ]]; then
            python[$v]=$p
        else
            missing+=("$v")
        fi
    done
    if ((${#missing[@]})); then
        log "FAIL: no CPython ${missing[*]} on this machine (looked in pyenv's versions and on the PATH)"
        exit 1
    fi
}

# The full version (3.X.Y) of the interpreter at $1.
python_version() { "$1" -c 'import platform; print(platform.python_version())'; }
