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
# The port is checked before anything starts, as run.sh reads a port: digits, 1 to 65535.
if ! [[ $PORT =~ ^[0-9]{1,5}$ ]] || [ $((10#$PORT)) -lt 1 ] || [ $((10#$PORT)) -gt 65535 ]; then
  if [[ $PORT =~ ^[0-9]+$ ]]; then
    echo "Port $PORT is outside 1-65535; give another: PORT=n bash scripts/screenshot.sh" >&2
  else
    echo "The PORT value \"$PORT\" is no number; give a port of 1 to 65535: PORT=n bash scripts/screenshot.sh" >&2
  fi
  exit 1
fi
PORT=$((10#$PORT))
. "$ROOT/scripts/env.sh"
pellicot_install_packages
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target Pellicot -j "$(nproc)" >/dev/null
# Our own display, so the picture holds nothing else.
unset DISPLAY
pellicot_wine_up
SLOW="" program=""
cleanup() {
  [ -n "$SLOW" ] && kill "$SLOW" 2>/dev/null || true
  # The program first: one still starting would start a Wine server anew after ours went.
  [ -n "$program" ] && kill "$program" 2>/dev/null || true
  pellicot_wine_down
  [ -n "$program" ] && wait "$program" 2>/dev/null || true
}
trap cleanup EXIT

site="$BUILD/screenshot-root"
mkdir -p "$site/bilder"
# This run's own text, so that an answer from another program on the port is told apart.
hello="Hallo von Pellicot ($$ $(date +%s%N))"
printf '%s\n' "$hello" > "$site/liesmich.txt"
head -c 3000 /dev/zero > "$site/bilder/logo.png"
head -c $((32 * 1024 * 1024)) /dev/zero > "$site/film.bin"
rm -f "$BUILD/screenshot.ini"

cd "$BUILD/bin"
# The paths before the start in the background, so that a start is under way whenever the
# script may end.
cfg=$(winepath -w "$BUILD/screenshot.ini")
root=$(winepath -w "$site")
wine Pellicot.exe "cfg=$cfg" "Root=$root" "Port=$PORT" >/dev/null 2>&1 &
program=$!
url="http://127.0.0.1:$PORT"
other="another port: PORT=n bash scripts/screenshot.sh"
# Served once the answer is Pellicot's: its Server header and this run's text. Every try
# is bounded, and so is the whole wait: a program that holds the port and does not answer
# is given up on after one try, one that refuses until Pellicot has started or ended.
head_file="$BUILD/screenshot-head.txt"
deadline=$((SECONDS + 120))
while :; do
  rc=0
  body=$(curl -sS -D "$head_file" --connect-timeout 5 --max-time 15 "$url/liesmich.txt" 2>&1) || rc=$?
  if [ "$rc" = 0 ] && [ "$body" = "$hello" ] && tr -d '\r' <"$head_file" | grep -qxF 'Server: brenvik/1.1 (Win32)'; then
    break
  elif [ "$rc" = 0 ]; then
    server=$(tr -d '\r' <"$head_file" | sed -n 's/^[Ss]erver: *//p' | head -1)
    echo "Port $PORT is answered by another program (Server: ${server:-none}), not by the Pellicot started" \
         "here; $other" >&2
    exit 1
  elif [ "$rc" != 7 ]; then
    echo "Port $PORT takes the connection but gives no answer of Pellicot's ($body); $other" >&2
    exit 1
  elif ! kill -0 "$program" 2>/dev/null; then
    echo "Pellicot ended without serving on port $PORT" >&2
    exit 1
  elif [ "$SECONDS" -ge "$deadline" ]; then
    echo "Pellicot does not serve on port $PORT after 120 s; $other" >&2
    exit 1
  fi
  sleep 0.2
done
# A few log lines; each answer as Pellicot gives it, or the picture would show something else.
ask() {
  local path=$1 want=$2 code
  shift 2
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 15 "$@" "$url$path") || true
  [ "$code" = "$want" ] || { echo "Pellicot answered $path with $code, not $want" >&2; exit 1; }
}
ask / 200
ask /bilder/logo.png 200
ask /fehlt.html 404
ask /liesmich.txt 200 -u gast:geheim
curl -s -o /dev/null --max-time 600 --limit-rate 200k "$url/film.bin" &
SLOW=$!
# One line of each picture: where it was written, or that it was not taken and why.
missing=""
told() {  # picture, what went wrong (empty: nothing)
  if [ -z "$2" ]; then
    echo "written: $1"
  else
    echo "not taken: $1 ($2)" >&2
    missing="$missing $(basename "$1")"
  fi
}
# A picture that a check saved: converted only when the check passed.
from_check() {  # saved picture, picture, what went wrong in the check (empty: nothing)
  local why=$3
  [ -n "$why" ] || [ -f "$1" ] || why="no picture was saved"
  [ -n "$why" ] || convert "$1" "$2" || why="it could not be converted"
  told "$2" "$why"
}
# Taken after a resize, so that the picture shows what a resize repaints.
cmake --build "$BUILD" --target dialog_shots_test -j "$(nproc)" >/dev/null
why=""
(cd "$BUILD/bin" && timeout 120 wine dialog_shots_test.exe --no-skip "--test-case=widen the main window" \
   >/dev/null 2>&1) || why="the main window was not widened"
sleep 8   # at least two progress reports of the slow transfer
mkdir -p "$(dirname "$OUT")"
[ -n "$why" ] || xwd -root -silent | convert xwd:- -trim +repage "$OUT" || why="the display could not be read"
told "$OUT" "$why"
# Then narrowed as far as it goes: the labels keep clear of the first row.
NARROW="$(dirname "$OUT")/screenshot-narrow.png"
why=""
(cd "$BUILD/bin" && PELLICOT_NARROW=1 timeout 120 wine dialog_shots_test.exe --no-skip "--test-case=widen the main window" \
   >/dev/null 2>&1) || why="the main window was not narrowed"
sleep 2
[ -n "$why" ] || xwd -root -silent | convert xwd:- -trim +repage "$NARROW" || why="the display could not be read"
told "$NARROW" "$why"

# The three dialogs with sample data and the listing dialog's tooltip,
# taken by their own screenshot test; written beside the main window's picture.
shots="$BUILD/dialog-shots"
mkdir -p "$shots"
# Pictures of an earlier run are no pictures of this one.
rm -f "$shots"/*.bmp
why=""
PELLICOT_SHOTS=$(winepath -w "$shots") timeout 300 wine dialog_shots_test.exe --no-skip \
  "--test-case=screenshots of the dialogs" >/dev/null 2>&1 || why="their check failed"
for d in members members-min listing linklist tooltip; do
  from_check "$shots/$d.bmp" "$(dirname "$OUT")/screenshot-$d.png" "$why"
done
# The box of a start whose settings file another program holds open, and the
# question before a save over a file that another copy wrote.
for shot in "unread:the box of an unread settings file:unread-settings" \
            "changed:the question before a save over another program's change:changed-settings"; do
  IFS=: read -r bmp case name <<<"$shot"
  why=""
  PELLICOT_SHOTS=$(winepath -w "$shots") timeout 300 wine dialog_shots_test.exe --no-skip \
    "--test-case=screenshot of $case" >/dev/null 2>&1 || why="its check failed"
  from_check "$shots/$bmp.bmp" "$(dirname "$OUT")/screenshot-$name.png" "$why"
done
if [ -n "$missing" ]; then
  echo "not taken:$missing" >&2
  exit 1
fi
