#!/usr/bin/env bash
# Prepares a fresh Debian machine, builds everything and runs the tests under Wine.
# Usage: scripts/test.sh [ctest arguments]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
. "$ROOT/scripts/env.sh"
pellicot_install_packages
pellicot_build
pellicot_wine_up
trap pellicot_wine_down EXIT
cd "$BUILD"
out=$BUILD/ctest-output.txt
ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-4}" "$@" | tee "$out"
status=${PIPESTATUS[0]}
# ctest names the skipped checks; their reasons are in their output.
grep -h '^skipped: ' Testing/Temporary/LastTest.log 2>/dev/null || true
# ctest's own summary counts a skipped check as passed: this line tells the three apart.
awk '/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
       n++
       if (/ +Passed +[0-9.]+ sec$/) passed++
       else if (/\*\*\*Skipped +[0-9.]+ sec$/) skipped++
     }
     END { printf "checks: %d passed, %d failed, %d skipped, of %d\n", passed, n - passed - skipped, skipped, n }' "$out"
exit "$status"
