#!/usr/bin/env bash
# scripts/run.sh: the port it names is the one the program reads from its words and
# settings file, and a DISPLAY that names no display is said at once; then run.sh with
# the built Pellicot.exe under Wine, from a folder deeper than MAX_PATH: what it says on
# the terminal, its exit code after Ctrl+C, and that nothing of it is left running; and
# screenshot.sh's check of PORT.
# Usage: run_test.sh SOURCE_DIR BIN_DIR     (exit 77: skipped, with the reason)
set -u
SRC=$(cd "$1" && pwd)
BIN=$(cd "$2" && pwd)
. "$SRC/scripts/settings.sh"
WORK=$(mktemp -d /tmp/pellicot-run-test.XXXXXX)
HOLDER="" RUN=""
cleanup() {
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null; fi
  if [ -n "$RUN" ]; then kill -TERM -- "-$RUN" 2>/dev/null; wait "$RUN" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail=0

# check WORDS FILE PORT GIVEN NONUMBERS: with the words (separated by "|") and the
# settings file (a printf format; "-": no file), the port read is PORT, a port was given
# or not (1 or -), and NONUMBERS are the values that were no number (-: none).
check() {
  local words=$1 file=$2 want="$3 $4 $5" got ini=$WORK/Pellicot.ini w=()
  rm -f "$ini"
  [ "$file" = - ] || printf "$file" >"$ini"
  [ -z "$words" ] || IFS='|' read -r -a w <<<"$words"
  pellicot_read_port "$ini" "${w[@]}"
  got="$port ${port_given:--} ${port_nonumber[*]:--}"
  if [ "$got" != "$want" ]; then
    echo "FAILED: words '$words', file '$file': port, given, no numbers are '$got', not '$want'"
    fail=1
  fi
}
# The first Port word or line counts even when empty; an empty value changes nothing.
check 'Port=|Port=14183'          -                           80 - -
check ''                          'Port=\r\nPort=8080\r\n'    80 - -
check 'Port|PORT=8083'            'Port=8084\n'               8083 1 -
check 'Port= 8085 |Port=1'        -                           8085 1 -
# A word that is no number leaves the port as the file set it (words, file, words).
check 'Port=abc'                  'Port=8080\r\n'             8080 1 abc
check 'Port=abc'                  'Port=xyz\r\n'              80 1 'abc xyz'
check 'Port=2147483648'           -                           80 1 2147483648
check 'Port=+000000000000008086'  -                           8086 1 -
check 'Port=-2147483648'          -                           -2147483648 1 -
check 'Port=0'                    'Port=8087\n'               0 1 -
# Lines end in CR LF, LF or CR; codes 0 to 32 around a value are trimmed; a blank
# before the name or the "=" makes a line set nothing.
check ''                          'Listing=1\rPort=8081\r'    8081 1 -
check ''                          'port=\t8082\001\000\n'     8082 1 -
check ''                          ' Port=1\nPort =2\n'        80 - -

# A DISPLAY naming no display that answers (a stale one of an ssh session: a TCP port
# that refuses) ends run.sh at once, before it builds or starts anything.
if command -v python3 >/dev/null; then
  exec {from}< <(exec python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(3600)')
  HOLDER=$!
  read -r held <&"$from"
  # Bound and not listening: a connection to it is refused, and no other program can
  # listen there meanwhile.
  display=127.0.0.1:$((held - 6000))
  out=$(cd "$WORK" && DISPLAY=$display BUILD=$WORK/build timeout 120 bash "$SRC/scripts/run.sh" Port=8080 \
        </dev/null 2>&1)
  status=$?
  if [ "$status" != 1 ] || [[ $out != *"DISPLAY=$display names no display"* ]] || [ -e "$WORK/build" ]; then
    echo "FAILED: with DISPLAY=$display run.sh ended with $status, built: $([ -e "$WORK/build" ] && echo yes || echo no), said:"
    echo "$out"
    fail=1
  fi
else
  echo "skipped: no python3 to hold a port for a display that does not answer"
  [ "$fail" = 0 ] && exit 77
  exit "$fail"
fi

# screenshot.sh with a PORT that is no port: said at once, exit code 1, nothing built,
# started or taken.
for v in abc 70000 0 8080x; do
  shot=$(cd "$WORK" && BUILD=$WORK/shot-build PORT=$v timeout 120 bash "$SRC/scripts/screenshot.sh" shot.png 2>&1)
  status=$?
  if [ "$status" != 1 ] || [[ $shot != *"PORT=n bash scripts/screenshot.sh"* ]] || [[ $shot != *"$v"* ]] ||
     [ -e "$WORK/shot-build" ] || [ -e "$WORK/shot.png" ]; then
    echo "FAILED: screenshot.sh with PORT=$v ended with $status, said: $shot"
    fail=1
  fi
done

# run.sh as a user runs it, with this build's Pellicot.exe: a copy of the scripts beside
# a build that only copies the program into a folder deeper than MAX_PATH, with a hidden
# display of its own and the Wine prefix of the shortage check (no check runs beside
# this one). Its Wine processes and its display are told apart by their HOME.
FAKE=$WORK/src
DEEP=$WORK/$(printf 'ordner%.0s' $(seq 16))/$(printf 'unterordner%.0s' $(seq 9))/$(printf 'tiefer%.0s' $(seq 16))
RBUILD=$DEEP/build
mkdir -p "$FAKE/scripts" "$FAKE/cmake" "$RBUILD" "$BIN/../wineprefix-shortage"
cp "$SRC"/scripts/{run.sh,env.sh,settings.sh} "$FAKE/scripts/"
: >"$FAKE/cmake/mingw-w64.cmake"
cat >"$FAKE/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.13)
project(pellicot_copy NONE)
add_custom_target(Pellicot ALL COMMAND \${CMAKE_COMMAND} -E copy "$BIN/Pellicot.exe" "\${CMAKE_BINARY_DIR}/bin/Pellicot.exe")
CMAKE
ln -s "$(cd "$BIN/.." && pwd)/wineprefix-shortage" "$RBUILD/wineprefix"
site=$WORK/site
mkdir -p "$site"
echo "hallo aus $site" >"$site/hello.txt"
mkdir "$WORK/ordner.ini"  # a settings file that is there and cannot be read

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Processes started by run.sh (Wine's, the program's, its display): they carry its HOME.
left_running() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "HOME=$RBUILD/home" && echo "${p#/proc/}"
  done
}
# Waits up to S seconds for the output of run.sh to hold TEXT; false as soon as run.sh
# has ended or told another outcome.
said_within() {
  local text=$2 end=$((SECONDS + $1)) outcome
  outcome='^(Pellicot serves on port|Pellicot is not serving after|Pellicot cannot read its settings file|Pellicot.exe ended)'
  while [ "$SECONDS" -lt "$end" ]; do
    grep -qF -- "$text" "$out" && return 0
    grep -qE "$outcome" "$out" && { sleep 1; grep -qF -- "$text" "$out"; return; }
    kill -0 "$RUN" 2>/dev/null || { grep -qF -- "$text" "$out"; return; }
    sleep 0.5
  done
  return 1
}

# row NAME SAID END WORD...: run.sh with the words says SAID (within minutes: a loaded
# machine starts Wine slowly); END is "ctrl-c" (pressed then, as the terminal sends it to
# the whole process group) or "self" (it ends by itself). It then ends with exit code 0,
# and nothing of it is left running. SERVE, when set, is a path and text that the
# program serves while it runs.
row() {
  local name=$1 said=$2 end=$3 status=0 body left
  shift 3
  out=$WORK/out.txt
  # As a job of a shell with job control: a group of its own, with SIGINT not ignored.
  set -m
  ( cd "$WORK" && exec env -u DISPLAY BUILD="$RBUILD" bash "$FAKE/scripts/run.sh" "$@" </dev/null >"$out" 2>&1 ) &
  RUN=$!
  set +m
  if ! said_within 900 "$said"; then
    echo "FAILED: $name: run.sh did not say \"$said\"; it said:"; cat "$out"; fail=1
  elif [ -n "${SERVE:-}" ]; then
    body=$(curl -s --max-time 60 "http://127.0.0.1:$port${SERVE%% *}") || true
    [ "$body" = "${SERVE#* }" ] || { echo "FAILED: $name: ${SERVE%% *} gave \"$body\", not \"${SERVE#* }\""; fail=1; }
  fi
  if [ "$end" = ctrl-c ]; then
    # A terminal's Ctrl+C: SIGINT to every process of the foreground group.
    kill -INT -- "-$RUN" 2>/dev/null
  fi
  local until=$((SECONDS + 300))
  while kill -0 "$RUN" 2>/dev/null && [ "$SECONDS" -lt "$until" ]; do sleep 0.5; done
  if kill -0 "$RUN" 2>/dev/null; then
    echo "FAILED: $name: run.sh did not end"; cat "$out"; fail=1
    kill -TERM -- "-$RUN" 2>/dev/null
  fi
  wait "$RUN" || status=$?
  RUN=""
  grep -qxF "Pellicot.exe ended (exit code 0)" "$out" && [ "$status" = 0 ] ||
    { echo "FAILED: $name: run.sh ended with $status and said:"; cat "$out"; fail=1; }
  # The processes of the prefix go with its Wine server, which ends them at once.
  until=$((SECONDS + 60))
  while left=$(left_running) && [ -n "$left" ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.5; done
  [ -z "$left" ] || { echo "FAILED: $name: left running: $(ps -o pid=,args= -p ${left//$'\n'/,})"; fail=1; }
}

port=$(free_port)
winroot="Root=Z:${site//\//\\}"
# The program's folder is deeper than MAX_PATH and holds no settings file: it serves
# with the defaults and the words, and a Linux path in Root goes over as a Wine path.
SERVE="/hello.txt hallo aus $site" \
  row "a Root word" "Pellicot serves on port $port: http://127.0.0.1:$port/" ctrl-c "Root=$site" "Port=$port"
grep -qF "Pellicot.exe $winroot\\ Port=$port" "$out" || grep -qF "Pellicot.exe $winroot Port=$port" "$out" ||
  { echo "FAILED: the Root word went over as:"; cat "$out"; fail=1; }
port=$(free_port)
printf 'Root=%s\r\nPort=%s\r\n' "$site" "$port" >"$WORK/linux.ini"
SERVE="/hello.txt hallo aus $site" \
  row "a Root line" "Pellicot serves on port $port: http://127.0.0.1:$port/" ctrl-c cfg=linux.ini
grep -qxF "The Root line of $WORK/linux.ini is the Linux path $site: handed over as $winroot." "$out" ||
  { echo "FAILED: the Root line went over as:"; cat "$out"; fail=1; }
row "a port outside" "Port 70000 is outside 1-65535: Pellicot ends at once, with exit code 0, and serves nothing." \
  self Port=70000
row "an unread settings file" "Pellicot cannot read its settings file $WORK/ordner.ini" ctrl-c cfg=ordner.ini \
  "Port=$(free_port)"
# A port that another program holds: said after about 15 s.
exec {taken}< <(exec python3 -c 'import socket, time
s = socket.socket()
s.bind(("0.0.0.0", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
time.sleep(3600)')
kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null
HOLDER=$!
read -r port <&"$taken"
row "a port taken" "Pellicot is not serving after 15 s: it tried port $port, which is taken or not allowed" ctrl-c \
  "Port=$port" "Root=$site"
[ "$fail" = 0 ] && echo "passed"
exit "$fail"
