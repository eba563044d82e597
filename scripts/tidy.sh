#!/usr/bin/env bash
# clang-tidy over the server's own code with the checks of .clang-tidy; any finding fails.
# Configures its own compilation database (clang, no precompiled headers, whose flags clang-tidy
# would have to repeat) and compiles nothing. TIDY_JOBS files are checked at once (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset tidy >/dev/null
# run-clang-tidy takes its file arguments as patterns over the database; anchored, each names
# one file exactly.
patterns=()
while IFS= read -r f; do
    patterns+=("^$PWD/${f//./\\.}\$")
done < <(find src -name '*.cpp' | sort)

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
run-clang-tidy -quiet -p build-tidy -j "${TIDY_JOBS:-$(nproc)}" "${patterns[@]}" >"$out" 2>&1 ||
    status=$?
# Only the findings: the counts of warnings kept quiet (in the headers of Qt and of the standard
# library) and the command lines are noise.
grep -v -e '^[0-9]* warnings\? generated\.$' -e '^Suppressed [0-9]* warnings' \
    -e '^Use -header-filter=' -e '^clang-tidy-[0-9]* ' -e '^[0-9]* warnings\? treated as errors$' \
    "$out" || true
if [[ $status -ne 0 ]]; then
    echo "tidy: findings above" >&2
    exit 1
fi
echo "tidy: clean"
