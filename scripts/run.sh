#!/usr/bin/env bash
# Builds Pellicot, prepares Wine (and Xvfb when there is no display) and runs
# Pellicot.exe with the Name=Value words given, e.g.
#   bash scripts/run.sh Root=/path/to/folder Port=8080
# Root and cfg values that are Linux paths (absolute, or relative to the
# folder this was started from) are handed over as Wine paths, and so is a Linux
# path in the settings file's Root line. It tells on the terminal on which port
# the program serves, or after 15 s which port it tried.
set -eu
START=$PWD
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
. "$ROOT/scripts/env.sh"
. "$ROOT/scripts/settings.sh"
pellicot_install_packages
# A DISPLAY that names no display that takes a client (a stale one from an ssh session)
# would get no window at all: said at once, before anything is built or started.
display_answers() {
  if command -v xdpyinfo >/dev/null; then timeout 20 xdpyinfo >/dev/null 2>&1
  else timeout 20 xwd -root -silent >/dev/null 2>&1; fi
}
if [ -n "${DISPLAY:-}" ] && ! display_answers; then
  echo "DISPLAY=$DISPLAY names no display that answers, so Pellicot could show no window." \
       "Without DISPLAY (unset DISPLAY) run.sh starts a hidden display of its own." >&2
  exit 1
fi
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target Pellicot -j "$(nproc)"
# Whatever ends this script (the program's end, Ctrl+C, an error) ends the
# program's Wine processes and our display with it.
watcher=""
cleanup() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; fi
  rm -f "${unread_mark:-}"
  pellicot_wine_down
}
trap cleanup EXIT
interrupted=""
trap 'interrupted=1' INT TERM HUP
pellicot_wine_up
[ -z "$interrupted" ] || exit 130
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

# The settings file the program reads: the one of the first cfg word (an empty one
# names none), else the default.
ini=$BUILD/bin/Pellicot.ini
if cfg=$(pellicot_first_value cfg "$@") && [ -n "$cfg" ]; then
  if [[ "$cfg" =~ ^([A-Za-z]:|\\\\) ]]; then ini=$(winepath -u "$cfg" 2>/dev/null || true)
  elif [ "${cfg:0:1}" = "/" ]; then ini=$cfg
  else ini=$START/$cfg; fi
fi
# The program would read a Linux path in the file's Root line as a folder below its own:
# handed over as a Wine path in a word before the others, unless a Root word wins anyway.
pellicot_file_lines "$ini"
if ! { root=$(pellicot_first_value Root "$@") && [ -n "$root" ]; } &&
   root=$(pellicot_first_value Root "${file_lines[@]}") && [[ $root == /* && $root != //* ]]; then
  words=("Root=$(winepath -w "$root" 2>/dev/null)" "${words[@]}")
  echo "The Root line of $ini is the Linux path $root: handed over as ${words[0]}."
fi
# The port Pellicot tries, read as it reads its settings; a port given is tried alone,
# the default 80 and five more.
pellicot_read_port "$ini" "${words[@]}"
outside=""
if [ -z "$port_given" ]; then
  tried="ports 80, 81, 83, 87, 95 and 111, which are" last=111
else
  [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || outside=$port
  tried="port $port, which is" last=$port
fi

# Wine's sockets are held by the wineserver of our prefix: its process, and the ports on
# which it listens.
server=""
find_server() {
  local p c
  for p in /proc/[0-9]*; do
    { read -r c <"$p/comm"; } 2>/dev/null || continue
    case "$c" in wineserver*) ;; *) continue ;; esac
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && { server=$p; return; }
  done
}
listening_ports() {
  local inodes
  inodes=$(ls -l "$server/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
  awk -v inodes="$inodes" 'BEGIN { n = split(inodes, a, " "); for (i = 1; i <= n; i++) held[a[i]] = 1 }
    $4 == "0A" && ($10 in held) { split($2, l, ":"); print l[2] }' /proc/net/tcp /proc/net/tcp6 |
    while read -r hex; do echo $((16#$hex)); done | sort -nu | tr '\n' ' '
}

# A settings file that is there but cannot be read (held open by another program, or not
# readable) stops the start: the program says so on its standard error, shows its box and
# serves nothing. This tells why on the terminal and marks it for watch_serving.
unread_mark=$BUILD/run-unread-settings.$$
watch_stderr() {
  local line
  while IFS= read -r line; do
    case "$line" in
      "Pellicot: Datei konnte nicht geladen werden. "*)
        : >"$unread_mark"
        echo "Pellicot cannot read its settings file $ini (another program holds it open, or" \
             "it may not be read) and serves nothing with settings it did not read. Its box" \
             "\"Datei konnte nicht geladen werden.\" waits on display $DISPLAY; OK or Ctrl+C ends the program." ;;
      *) printf '%s\n' "$line" >&2 ;;
    esac
  done
}

# Tells on the terminal whether the program serves, and when it does not within 15 s, why.
watch_serving() {
  local ports told="" start=$SECONDS
  while :; do
    [ ! -e "$unread_mark" ] || return 0
    [ -n "$server" ] || find_server
    ports=""
    [ -z "$server" ] || ports=$(listening_ports)
    if [ -n "$ports" ]; then
      for p in $ports; do echo "Pellicot serves on port $p: http://127.0.0.1:$p/"; done
      return
    fi
    if [ -z "$told" ] && [ $((SECONDS - start)) -ge 15 ]; then
      told=1
      echo "Pellicot is not serving after 15 s: it tried $tried taken or not allowed" \
           "(only root may open a port below 1024). Its box \"Webserver an Port $last konnte nicht" \
           "gestartet werden.\" waits on display $DISPLAY; Ctrl+C ends the program."
    fi
    sleep 0.5
  done
}

echo "Pellicot.exe ${words[*]:-} (display $DISPLAY)"
for v in "${port_nonumber[@]}"; do echo "The Port value \"$v\" is no number and leaves the port at $port."; done
if [ -n "$outside" ]; then
  echo "Port $outside is outside 1-65535: Pellicot ends at once, with exit code 0, and serves nothing."
fi
cd "$BUILD/bin"
[ -n "$outside" ] || { watch_serving & watcher=$!; }
# Run in the background, so that a Ctrl+C reaches this script while the program runs
# (a wait returns at once on a signal); the program is then ended with its prefix.
wine Pellicot.exe "${words[@]}" 2> >(watch_stderr) &
program=$!
status=0
wait "$program" || status=$?
if [ -n "$interrupted" ]; then
  # Asked to end: the program goes with the processes of its prefix (the display after
  # it, on the way out), and that is a normal end.
  wineserver -k >/dev/null 2>&1 || true
  wait "$program" 2>/dev/null || true
  status=0
fi
echo "Pellicot.exe ended (exit code $status)"
exit "$status"
