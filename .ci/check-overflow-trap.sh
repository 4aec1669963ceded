#!/usr/bin/env bash
# Checks that signed integer overflow traps in a build of the extension.
#
#   .ci/check-overflow-trap.sh BUILD_DIR
#
# BUILD_DIR is a CMake build directory configured with
# CMAKE_EXPORT_COMPILE_COMMANDS=ON.  Two checks:
#   1. every C++ source of the extension was compiled with a trapping mode
#      (-ftrapv, or -fsanitize=signed-integer-overflow / undefined that is not
#      allowed to recover);
#   2. a probe compiled with exactly the compile flags of the extension's own
#      operations.cpp, then run with INT_MAX + 1 and LONG_MAX + 1, dies
#      (signal or sanitizer abort) instead of printing a wrapped value, while
#      the same probe runs normally without overflow.
set -euo pipefail

build=${1:?usage: check-overflow-trap.sh BUILD_DIR}
db=$build/compile_commands.json
[[ -f $db ]] || { echo "overflow-trap: no $db" >&2; exit 1; }
python=$(command -v python3 || command -v python3.11)

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT

"$python" - "$db" "$probe_dir" <<'EOF'
import json, shlex, sys
db, out = sys.argv[1], sys.argv[2]
entries = [e for e in json.load(open(db)) if "/src/scheme/" in e["file"]]
if not entries:
    sys.exit("overflow-trap: no source of the extension in " + db)

def traps(args):
    # The last word on each option counts, as for the compiler.
    trapv = False
    sanitized = False
    recover = True
    for a in args:
        if a == "-ftrapv":
            trapv = True
        elif a == "-fno-trapv" or a == "-fwrapv":
            trapv = False
        elif a.startswith("-fsanitize=") and (
                "signed-integer-overflow" in a or "undefined" in a.split("=")[1].split(",")):
            sanitized = True
        elif a.startswith("-fno-sanitize=") and (
                "signed-integer-overflow" in a or "undefined" in a):
            sanitized = False
        elif a in ("-fsanitize-undefined-trap-on-error",) or (
                a.startswith("-fno-sanitize-recover=") and
                ("undefined" in a or "signed-integer-overflow" in a)):
            recover = False
        elif a.startswith("-fsanitize-trap") and "=" not in a:
            recover = False
    return trapv or (sanitized and not recover)

bad = []
for e in entries:
    args = e.get("arguments") or shlex.split(e["command"])
    if not traps(args):
        bad.append(e["file"])
    print("overflow-trap: %s: %s" % (
        e["file"].rsplit("/", 1)[-1],
        " ".join(a for a in args if "trapv" in a or "sanitize" in a) or "(none)"))
if bad:
    sys.exit("overflow-trap: compiled without a trapping mode: " + ", ".join(bad))

# The flags of operations.cpp, minus the output, input and dependency files.
e = next((e for e in entries if e["file"].endswith("operations.cpp")), entries[0])
args = e.get("arguments") or shlex.split(e["command"])
flags = []
skip = False
for a in args[1:]:
    if skip:
        skip = False
        continue
    if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
        skip = True
        continue
    if a in ("-MD", "-MMD") or a == e["file"]:
        continue
    flags.append(a)
open(out + "/compiler", "w").write(args[0])
open(out + "/flags", "w").write("\n".join(flags))
EOF

cat >"$probe_dir/probe.cpp" <<'EOF'
// Adds one to the number given: overflows for INT_MAX and LONG_MAX.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3) {
        return 2;
    }
    if (argv[1][0] == 'i') {
        int x = std::atoi(argv[2]);
        int y = x + 1;
        std::printf("%d\n", y);
    } else {
        long x = std::atol(argv[2]);
        long y = x + 1;
        std::printf("%ld\n", y);
    }
    return 0;
}
EOF

mapfile -t flags <"$probe_dir/flags"
cxx=$(cat "$probe_dir/compiler")
"$cxx" "${flags[@]}" "$probe_dir/probe.cpp" -o "$probe_dir/probe"

# Without overflow the probe runs normally (and its runtime, if any, loads).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
[[ $("$probe_dir/probe" i 41) == 42 && $("$probe_dir/probe" l 41) == 42 ]] || {
    echo "overflow-trap: the probe does not run" >&2
    exit 1
}
status=0
for kind in "i 2147483647" "l 9223372036854775807"; do
    set +e
    # shellcheck disable=SC2086
    out=$("$probe_dir/probe" $kind 2>"$probe_dir/err")
    rc=$?
    set -e
    if [[ $rc -eq 0 || -n $out ]]; then
        echo "overflow-trap: FAIL: $kind + 1 gave '$out' (exit $rc)" >&2
        status=1
    else
        reason="exit $rc"
        ((rc > 128)) && reason="signal $((rc - 128)) ($(kill -l $((rc - 128))))"
        echo "overflow-trap: ${kind%% *} overflow of ${kind#* } + 1 stops the process: $reason $(head -c 160 "$probe_dir/err" | tr '\n' ' ')"
    fi
done
exit $status
