#!/bin/sh
# The UI thread's data stays refused to workers, whether a probe declares its own (the role
# itself) or reaches it through the server's headers: the probe's worker functions must fail to
# compile under clang's lock analysis with every rejection its "refused:"
# lines name, and must compile once they ask the UI thread's check first (so that a compile line
# broken for another reason cannot pass as a rejection).
# Usage: UiDataProbeCheck.sh CLANGXX SRC PROBE INCLUDES (INCLUDES: directories joined by ':').
# Exits 77 (skipped) when there is no clang.
clang="$1"
src="$2"
probe="$3"
includes="$4"
if [ -z "$clang" ] || ! command -v "$clang" >/dev/null 2>&1; then
    clang=$(command -v clang++ 2>/dev/null)
fi
if [ -z "$clang" ]; then
    echo "no clang++: the lock analysis cannot be run here"
    exit 77
fi
out=${TMPDIR:-/tmp}/ui-data-probe.$$
trap 'rm -f "$out"' EXIT
set -f
old_ifs=$IFS
IFS=:
flags=""
for dir in $includes; do flags="$flags -isystem $dir"; done
IFS=$old_ifs
compile() {
    # shellcheck disable=SC2086
    "$clang" -std=c++20 -fPIC -fsyntax-only -Wthread-safety -Werror -I "$src" $flags "$@" \
        "$probe" >"$out" 2>&1
}

if compile; then
    echo "FAIL: a worker touched the UI thread's data and the compile passed"
    exit 1
fi
status=0
expected=$(sed -n 's|^// refused: ||p' "$probe")
if [ -z "$expected" ]; then
    echo "FAIL: the probe names no rejection"
    exit 1
fi
IFS='
'
for line in $expected; do
    if ! grep -qF "$line" "$out"; then
        echo "FAIL: the rejection does not say: $line"
        status=1
    fi
done
IFS=$old_ifs
if [ "$status" -ne 0 ]; then
    cat "$out"
    exit 1
fi

if ! compile -DPV_PROBE_ASKS_FIRST; then
    echo "FAIL: the workers asked AssertUiThread first and the compile still failed"
    cat "$out"
    exit 1
fi
echo "the lock analysis rejects each use the probe names and accepts it after the check"
