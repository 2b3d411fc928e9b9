#!/usr/bin/env bash
# A smoke check under a real shortage of descriptors: the engine
# (shortage_engine.exe, started as the program starts its server) under a
# Wine server of its own whose limit is 1024 descriptors (what a desktop may
# give), with more clients sending half a header than that allows. Serving
# must not end, and once the clients have gone an ordinary request is
# answered. Where the shortage shows differs from run to run: in some runs
# accepts fail (Wine reports 10022), in others only connection threads fail
# to start, so the classification of accept errors is left to the tests that
# fail accepts through their seam. The engine prints what its accepts met.
# Usage: shortage_smoke_test.sh BIN_DIR     (exit 77: skipped, with the reason)
set -eu
BIN=$(cd "$1" && pwd)
LIMIT=1024
CLIENTS=400
BUILD=$(dirname "$BIN")
export WINEPREFIX="$BUILD/wineprefix-shortage"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
[ -x "$BIN/shortage_engine.exe" ] || { echo "FAILED: no shortage_engine.exe in $BIN"; exit 1; }
command -v python3 >/dev/null || { echo "FAILED: no python3 (the set-up installs it)"; exit 1; }
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt $LIMIT ]; then
  echo "skipped: a hard limit of descriptors below $LIMIT ($hard)"
  exit 77
fi

WORK=$(mktemp -d /tmp/pellicot-shortage.XXXXXX)
ENGINE=""
stop_engine() {
  if [ -n "$ENGINE" ]; then kill "$ENGINE" 2>/dev/null || true; wait "$ENGINE" 2>/dev/null || true; fi
  ENGINE=""
}
cleanup() {
  stop_engine
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www"
echo hello >"$WORK/www/a.txt"

# The prefix is made (minutes on a loaded machine) before anything is timed,
# and its Wine server has ended: the one of the engine must start under the
# limit.
wineserver -k >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
wineserver -w >/dev/null 2>&1 || true
[ -f "$WINEPREFIX/system.reg" ] || { echo "FAILED: the Wine prefix $WINEPREFIX could not be made"; exit 1; }

# A port below the ephemeral range, where the local ends of other programs'
# connections do not lie; probed as the engine opens it.
quiet_port() {
  python3 - <<'PY'
import random, socket
for _ in range(200):
    port = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()
PY
}

# Starts the engine under the limit on a quiet port and waits until it serves;
# a port taken meanwhile is replaced by another.
PORT=""
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  PORT=$(quiet_port)
  [ -n "$PORT" ] || { echo "skipped: no free ports of 127.0.0.1 between 20000 and 32007 could be had"; exit 77; }
  # Wine raises its soft limit to the hard one, so both are set.
  (ulimit -n $LIMIT
   exec wine "$BIN/shortage_engine.exe" "cfg=Z:$(echo "$WORK/none.ini" | tr / '\\')" \
     "Root=Z:$(echo "$WORK/www" | tr / '\\')" "Port=$PORT"
  ) >"$WORK/engine.out" 2>&1 &
  ENGINE=$!
  # Waited for as long as the engine lives: on a loaded machine Wine may
  # take minutes to start it.
  until grep -q '^listening' "$WORK/engine.out" 2>/dev/null; do
    kill -0 "$ENGINE" 2>/dev/null || break
    sleep 0.2
  done
  grep -q '^listening' "$WORK/engine.out" && break
  wait "$ENGINE" 2>/dev/null || true
  ENGINE=""
  if ! grep -q '^cannot start on port' "$WORK/engine.out"; then
    echo "FAILED: the engine ended before it served:"
    cat "$WORK/engine.out"
    exit 1
  fi
  PORT=""
done
[ -n "$PORT" ] || { echo "FAILED: ten free ports could not be opened by the engine"; exit 1; }

status=0
python3 - "$ENGINE" "$CLIENTS" "$PORT" "$WORK/engine.out" <<'PY' || status=$?
import re, select, socket, sys, time
pid, clients, port, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def threads():
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return -1

def engine_said(pattern):
    with open(out, errors="replace") as f:
        return re.findall(pattern, f.read(), re.M)

def get(port, timeout):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
        got = b""
        while True:
            d = s.recv(4096)
            if not d:
                break
            got += d
        s.close()
        return got
    except OSError:
        return b""

# It said it listens; its first answer may still take a while under load.
for _ in range(60):
    if get(port, 10).endswith(b"hello\n"):
        break
    time.sleep(1)
else:
    print("FAILED: the engine listens but answered nothing")
    sys.exit(1)

base = threads()
# Connected without waiting: past what the engine takes, connections wait in
# the listen queue or for it.
socks, poll, waiting = [], select.poll(), {}
for _ in range(clients):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    socks.append(s)
    waiting[s.fileno()] = s
    poll.register(s, select.POLLOUT)
end = time.time() + 60
while waiting and time.time() < end:
    for fd, ev in poll.poll(100):
        s = waiting.pop(fd)
        poll.unregister(fd)
        try:
            s.send(b"GET /x HTTP/1.0\r\nHost: a")
        except OSError:
            pass
# The engine holds what fits once it has taken no connection for a while.
held, still = threads() - base, 0
for _ in range(240):
    time.sleep(0.5)
    now = threads() - base
    still = still + 1 if now == held else 0
    held = now
    if still >= 6:
        break
errors = sorted(set(engine_said(r"^accept error (\d+)")))
print("%d clients, %d connections held by the engine, accept errors: %s"
      % (len(socks), held, " ".join(errors) or "none"))
if held >= clients:
    print("skipped: a Wine that holds all %d connections within %d descriptors, no shortage came"
          % (clients, 1024))
    sys.exit(77)
for s in socks:
    s.close()
# Served again once they have gone: the held ones end at once (their peers
# closed), the waiting ones as they are taken.
for _ in range(120):
    ended = engine_said(r"^serving ended.*")
    if ended:
        print("FAILED: the shortage ended serving (%s)" % ended[0])
        sys.exit(1)
    if get(port, 10).endswith(b"hello\n"):
        print("served after the shortage")
        sys.exit(0)
    time.sleep(1)
print("FAILED: nothing served after the clients had gone")
sys.exit(1)
PY
exit $status
