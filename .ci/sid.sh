# The Debian sid root that CPython 3.14 and 3.15 run in; sourced by the CI
# scripts after common.sh, with `name` and `work` set.
#
# Debian packages CPython 3.14 and 3.15 (with their headers, venv and debug
# builds) only in sid, whose binaries need sid's own C library: they run in
# a root of their own, made with debootstrap.  The root is built once per
# machine into a cache outside the clone (SCHEME_SID_CACHE, default
# /var/cache/scheme-ci), behind a lock, and moved into place only when it
# is complete; a root found there is checked before it is used again.
#
#   sid_root               makes or checks the root; sets `sid`, its path
#   sid_mount_proc         mounts /proc in it (sid_unmount_proc unmounts)
#   sid_inside CMD...      runs CMD in it, with a clean environment
#   sid_copy_tree SRC      copies a clone into it, printing the copy's path
#                          inside the root (sid_remove_tree removes it)
#
# Three traps met on the way: apt inside needs
# -o Acquire::Check-Valid-Until=false (sid's snapshots go stale); the
# machine's own extra certificate authorities must be trusted inside too, or
# pip fails verification; and the host's pip settings (find-links folders,
# certificate paths) must stay out, hence `env -i`.

sid_cache=${SCHEME_SID_CACHE:-/var/cache/scheme-ci}
sid_versions=(3.14 3.15)
sid_packages=(g++ cmake ninja-build git ca-certificates)
for _v in "${sid_versions[@]}"; do
    sid_packages+=("python$_v-dev" "python$_v-venv" "python$_v-dbg")
done
unset _v
# Space the root needs while it is made (about 2 GB when complete).
sid_needs_kib=$((3 * 1024 * 1024))

# The mirror the machine's own apt sources name for Debian.
sid_mirror() {
    local uri
    uri=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null |
        grep -oE 'https?://[^ ]*/debian/?( |$)' | grep -v security | head -n 1 | tr -d ' ')
    echo "${uri:-http://deb.debian.org/debian}"
}

# The root is named after what it holds, so that a change of the package
# list builds a new one instead of reusing the old.
sid_key() { printf '%s\n' "${sid_packages[@]}" | sha256sum | cut -c1-12; }

sid_inside_root() {
    local root=$1
    shift
    chroot "$root" env -i HOME=/opt PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

sid_mounted_in() { grep -qF " $1/" /proc/mounts || grep -qF " $1 " /proc/mounts; }

# Trusts the machine's own extra certificate authorities inside the root.
sid_trust_local_cas() {
    local root=$1 crt changed=0
    mkdir -p "$root/usr/local/share/ca-certificates"
    for crt in /usr/local/share/ca-certificates/*.crt; do
        [[ -f $crt ]] || continue
        if ! cmp -s "$crt" "$root/usr/local/share/ca-certificates/${crt##*/}"; then
            cp "$crt" "$root/usr/local/share/ca-certificates/"
            changed=1
        fi
    done
    if ((changed)) || [[ ! -s $root/etc/ssl/certs/ca-certificates.crt ]]; then
        sid_inside_root "$root" update-ca-certificates >/dev/null
    fi
}

# Whether the root at $1 is complete: the stamp of a finished build, and
# every interpreter and the compiler answering.
sid_usable() {
    local root=$1 v
    [[ -f $root/.scheme-sid-complete ]] || return 1
    for v in "${sid_versions[@]}"; do
        sid_inside_root "$root" "python$v" -c 'import sysconfig, venv' >/dev/null 2>&1 || return 1
        sid_inside_root "$root" "python$v-dbg" -c 'import sys; assert sys.abiflags == "d"' \
            >/dev/null 2>&1 || return 1
        [[ -f $root/usr/include/python$v/Python.h ]] || return 1
    done
    sid_inside_root "$root" g++ --version >/dev/null 2>&1
}

# Removes a root, never crossing into another file system and never while
# something is mounted in it.
sid_remove() {
    local root=$1
    if sid_mounted_in "$root"; then
        log "FAIL: $root has file systems mounted in it; not removing it"
        return 1
    fi
    rm -rf --one-file-system "$root"
}

# Builds a root into $1 (a fresh directory of the cache).  Every step is
# checked by hand: the caller tests the outcome, which switches `set -e` off
# in here.
sid_build() {
    local root=$1 mirror rc=0
    mirror=$(sid_mirror)
    command -v debootstrap >/dev/null || apt_install debootstrap || return 1
    log "debootstrap --variant=minbase sid from $mirror"
    (quiet debootstrap --variant=minbase sid "$root" "$mirror") || return 1
    echo "deb $mirror sid main" >"$root/etc/apt/sources.list" || return 1
    mount -t proc proc "$root/proc" || return 1
    log "installing ${sid_packages[*]} in the sid root"
    (quiet sid_inside_root "$root" apt-get -qq -o Acquire::Check-Valid-Until=false update) &&
        (quiet sid_inside_root "$root" apt-get install -y -qq --no-install-recommends \
            "${sid_packages[@]}") &&
        sid_inside_root "$root" apt-get clean &&
        sid_trust_local_cas "$root" || rc=1
    umount "$root/proc" || rc=1
    return $rc
}

sid_root() {
    local final lock tmp free_kib
    final=$sid_cache/sid-$(sid_key)
    mkdir -p "$sid_cache"
    lock=$sid_cache/.lock
    exec {sid_lock_fd}>"$lock"
    flock "$sid_lock_fd"
    if [[ -d $final ]] && ! sid_usable "$final"; then
        log "the cached sid root $final is incomplete or broken: building it again"
        sid_remove "$final" || { flock -u "$sid_lock_fd"; return 1; }
    fi
    if [[ ! -d $final ]]; then
        free_kib=$(df -Pk "$sid_cache" | awk 'NR == 2 { print $4 }')
        if ((free_kib < sid_needs_kib)); then
            log "FAIL: the sid root needs about $((sid_needs_kib / 1024 / 1024)) GB free in $sid_cache; only $((free_kib / 1024)) MB are"
            flock -u "$sid_lock_fd"
            return 1
        fi
        tmp=$(mktemp -d "$sid_cache/build.XXXXXX")
        if ! sid_build "$tmp/sid"; then
            sid_remove "$tmp" || true
            flock -u "$sid_lock_fd"
            log "FAIL: the sid root could not be built"
            return 1
        fi
        touch "$tmp/sid/.scheme-sid-complete"
        mv "$tmp/sid" "$final"
        rmdir "$tmp"
        sid_usable "$final" || {
            flock -u "$sid_lock_fd"
            log "FAIL: the sid root just built does not work"
            return 1
        }
        log "sid root built in $final"
    else
        log "sid root $final reused"
    fi
    sid_trust_local_cas "$final"
    flock -u "$sid_lock_fd"
    sid=$final
}

# /proc in the root, mounted over whatever is mounted there already (so
# that runs side by side each mount and unmount their own), for the rest of
# the run: `sid_unmount_proc` takes it away again.
sid_mount_proc() { mount -t proc proc "$sid/proc"; }
sid_unmount_proc() { umount "$sid/proc" 2>/dev/null || umount -l "$sid/proc"; }

sid_inside() { sid_inside_root "$sid" "$@"; }

# Copies the clone at $1 into the root (its tracked files and its .git, as
# a clean clone has them) and prints the copy's path inside the root.
sid_copy_tree() {
    local src=$1 dest
    dest=$(mktemp -d "$sid/tmp/scheme.XXXXXX")
    git -C "$src" ls-files -z | (cd "$src" && xargs -0 cp --parents -t "$dest")
    cp -a "$src/.git" "$dest/.git"
    chmod 755 "$dest"
    echo "${dest#"$sid"}"
}

# Removes what a stage made in the root (a path inside it), never crossing
# into another file system.
sid_remove_tree() { rm -rf --one-file-system "${sid:?}${1:?}"; }
