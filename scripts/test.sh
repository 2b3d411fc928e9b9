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
# Listed only (-N), none ran: it says how many were listed.
awk '/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
       n++
       if (/ +Passed +[0-9.]+ sec$/) passed++
       else if (/\*\*\*Skipped +[0-9.]+ sec$/) skipped++
     }
     /^Total Tests: [0-9]+$/ { listed = $3 }
     END {
       if (n == 0 && listed != "") printf "checks: %d listed, none run\n", listed
       else printf "checks: %d passed, %d failed, %d skipped, of %d\n", passed, n - passed - skipped, skipped, n
     }' "$out"
exit "$status"
