#!/usr/bin/env bash
# Builds Pellicot, prepares Wine (and Xvfb when there is no display) and runs
# Pellicot.exe with the Name=Value words given, e.g.
#   bash scripts/run.sh Root=/path/to/folder Port=8080
# Root and cfg values that are Linux paths (absolute, or relative to the
# folder this was started from) are handed over as Wine paths.
set -eu
START=$PWD
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
. "$ROOT/scripts/env.sh"
pellicot_install_packages
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target Pellicot -j "$(nproc)"
pellicot_wine_up
trap pellicot_wine_down EXIT
words=()
for w in "$@"; do
  name=${w%%=*}
  value=${w#*=}
  case "${name,,}" in
    root|cfg)
      # Left alone: an empty value and Windows paths (C:\..., \\server\...).
      if [ "$name" != "$w" ] && [ -n "$value" ] && ! [[ "$value" =~ ^([A-Za-z]:|\\\\) ]]; then
        [ "${value:0:1}" = "/" ] || value="$START/$value"
        w="$name=$(winepath -w "$value" 2>/dev/null)"
      fi ;;
  esac
  words+=("$w")
done
echo "Pellicot.exe ${words[*]:-} (display $DISPLAY)"
cd "$BUILD/bin"
wine Pellicot.exe "${words[@]}"
