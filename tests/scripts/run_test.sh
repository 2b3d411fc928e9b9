#!/usr/bin/env bash
# scripts/run.sh without Wine: the port it names is the one the program reads from
# its words and settings file, and a DISPLAY that names no display is said at once.
# Usage: run_test.sh SOURCE_DIR     (exit 77: skipped, with the reason)
set -u
SRC=$(cd "$1" && pwd)
. "$SRC/scripts/settings.sh"
WORK=$(mktemp -d /tmp/pellicot-run-test.XXXXXX)
HOLDER=""
cleanup() {
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null; fi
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
fi
[ "$fail" = 0 ] && echo "passed"
exit "$fail"
