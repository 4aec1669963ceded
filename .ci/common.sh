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
build_backend='scikit-build-core>=0.10'
