#!/usr/bin/env bash
# Takes a screenshot of Pellicot's main window under Xvfb, with a few log
# lines and one running transfer: serves a folder of its own, asks it with
# curl (one slow download), and writes docs/screenshot-main.png, then one of
# the window narrowed as far as it goes (docs/screenshot-narrow.png).
# Usage: scripts/screenshot.sh [output.png]   (relative to the folder it is started
# from); PORT=n chooses the port the program serves on, default 18480.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
OUT=${1:-$ROOT/docs/screenshot-main.png}
# The script works in build/bin; the picture goes where the caller meant.
case "$OUT" in /*) ;; *) OUT=$PWD/$OUT ;; esac
PORT=${PORT:-18480}
. "$ROOT/scripts/env.sh"
pellicot_install_packages
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target Pellicot -j "$(nproc)" >/dev/null
# Our own display, so the picture holds nothing else.
unset DISPLAY
pellicot_wine_up
SLOW=""
cleanup() {
  [ -n "$SLOW" ] && kill "$SLOW" 2>/dev/null || true
  pellicot_wine_down
}
trap cleanup EXIT

site="$BUILD/screenshot-root"
mkdir -p "$site/bilder"
printf 'Hallo von Pellicot\n' > "$site/liesmich.txt"
head -c 3000 /dev/zero > "$site/bilder/logo.png"
head -c $((32 * 1024 * 1024)) /dev/zero > "$site/film.bin"
rm -f "$BUILD/screenshot.ini"

cd "$BUILD/bin"
wine Pellicot.exe "cfg=$(winepath -w "$BUILD/screenshot.ini")" "Root=$(winepath -w "$site")" "Port=$PORT" \
  >/dev/null 2>&1 &
url="http://127.0.0.1:$PORT"
served=""
for _ in $(seq 100); do curl -s -o /dev/null "$url/liesmich.txt" && served=1 && break; sleep 0.2; done
if [ -z "$served" ]; then
  echo "Pellicot does not serve on port $PORT (taken?); another port: PORT=n bash scripts/screenshot.sh" >&2
  exit 1
fi
curl -s -o /dev/null "$url/"
curl -s -o /dev/null "$url/bilder/logo.png"
curl -s -o /dev/null "$url/fehlt.html"
curl -s -o /dev/null -u gast:geheim "$url/liesmich.txt"
curl -s -o /dev/null --limit-rate 200k "$url/film.bin" &
SLOW=$!
# Taken after a resize, so that the picture shows what a resize repaints.
cmake --build "$BUILD" --target dialog_shots_test -j "$(nproc)" >/dev/null
(cd "$BUILD/bin" && wine dialog_shots_test.exe --no-skip "--test-case=widen the main window" >/dev/null 2>&1) ||
  echo "the main window was not widened" >&2
sleep 8   # at least two progress reports of the slow transfer
mkdir -p "$(dirname "$OUT")"
xwd -root -silent | convert xwd:- -trim +repage "$OUT"
echo "written: $OUT"
# Then narrowed as far as it goes: the labels keep clear of the first row.
NARROW="$(dirname "$OUT")/screenshot-narrow.png"
(cd "$BUILD/bin" && PELLICOT_NARROW=1 wine dialog_shots_test.exe --no-skip "--test-case=widen the main window" \
   >/dev/null 2>&1) || echo "the main window was not narrowed" >&2
sleep 2
xwd -root -silent | convert xwd:- -trim +repage "$NARROW"
echo "written: $NARROW"

# The three dialogs with sample data and the listing dialog's tooltip,
# taken by their own screenshot test; written beside the main window's picture.
shots="$BUILD/dialog-shots"
mkdir -p "$shots"
PELLICOT_SHOTS=$(winepath -w "$shots") wine dialog_shots_test.exe --no-skip "--test-case=screenshots of the dialogs" \
  >/dev/null 2>&1
for d in members listing linklist tooltip; do
  convert "$shots/$d.bmp" "$(dirname "$OUT")/screenshot-$d.png"
  echo "written: $(dirname "$OUT")/screenshot-$d.png"
done

# The box of a start whose settings file another program holds open, and the
# question before a save over a file that another copy wrote.
for shot in "unread:the box of an unread settings file:unread-settings" \
            "changed:the question before a save over another program's change:changed-settings"; do
  IFS=: read -r bmp case png <<<"$shot"
  PELLICOT_SHOTS=$(winepath -w "$shots") wine dialog_shots_test.exe --no-skip "--test-case=screenshot of $case" \
    >/dev/null 2>&1 || echo "$case was not taken" >&2
  convert "$shots/$bmp.bmp" "$(dirname "$OUT")/screenshot-$png.png"
  echo "written: $(dirname "$OUT")/screenshot-$png.png"
done
