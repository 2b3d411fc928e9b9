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
status=0
ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-4}" "$@" || status=$?
# ctest names the skipped checks; their reasons are in their output.
grep -h '^skipped: ' Testing/Temporary/LastTest.log 2>/dev/null || true
exit "$status"
