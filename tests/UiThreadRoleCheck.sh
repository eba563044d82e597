#!/bin/sh
# The UI thread's data is checked by the compiler, not by review: the probe's worker functions
# must fail to compile under clang's lock analysis, once for each way in (a read, a write, a call
# of a routine that needs the UI thread), and must compile once they ask the UI thread's check first,
# so that a compile line broken for another reason cannot pass as a rejection. (Core and above
# spell the check AssertUiThread(), which carries the same attribute.)
# Usage: UiThreadRoleCheck.sh CLANGXX SRC PROBE. Exits 77 (skipped) when there is no clang.
clang="$1"
src="$2"
probe="$3"
if [ -z "$clang" ] || ! command -v "$clang" >/dev/null 2>&1; then
    clang=$(command -v clang++ 2>/dev/null)
fi
if [ -z "$clang" ]; then
    echo "no clang++: the lock analysis cannot be run here"
    exit 77
fi
out=${TMPDIR:-/tmp}/ui-role-check.$$
trap 'rm -f "$out"' EXIT
compile() {
    "$clang" -std=c++20 -fsyntax-only -Wthread-safety -Werror -I "$src" "$@" "$probe" >"$out" 2>&1
}

if compile; then
    echo "FAIL: a worker touched the UI thread's data and the compile passed"
    exit 1
fi
status=0
for expected in \
    "reading variable 'shown' requires holding UI thread 'kUiThread'" \
    "writing variable 'shown' requires holding UI thread 'kUiThread' exclusively" \
    "calling function 'Repaint' requires holding UI thread 'kUiThread' exclusively"; do
    if ! grep -q "$expected" "$out"; then
        echo "FAIL: the rejection does not say: $expected"
        status=1
    fi
done
if [ "$status" -ne 0 ]; then
    cat "$out"
    exit 1
fi

if ! compile -DPV_PROBE_ASKS_FIRST; then
    echo "FAIL: the workers asked AssertUiThread first and the compile still failed"
    cat "$out"
    exit 1
fi
echo "the lock analysis rejects a worker's use of the UI thread's data and accepts a checked one"
