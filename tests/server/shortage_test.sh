#!/usr/bin/env bash
# A real shortage of descriptors: the engine (bench_engine.exe, started as
# the program starts its server) under a Wine server of its own whose limit
# is 1024 descriptors (what a desktop may give), with more clients sending half a header than that
# allows. Once they have gone, an ordinary request is answered.
# Usage: shortage_test.sh BIN_DIR     (exit 77: skipped, with the reason)
set -eu
BIN=$(cd "$1" && pwd)
LIMIT=1024
CLIENTS=400
BUILD=$(dirname "$BIN")
export WINEPREFIX="$BUILD/wineprefix-shortage"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
[ -x "$BIN/bench_engine.exe" ] || { echo "skipped: no bench_engine.exe in $BIN"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: no python3"; exit 77; }

WORK=$(mktemp -d /tmp/pellicot-shortage.XXXXXX)
ENGINE=""
cleanup() {
  if [ -n "$ENGINE" ]; then kill "$ENGINE" 2>/dev/null || true; wait "$ENGINE" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www"
echo hello >"$WORK/www/a.txt"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The Wine server of this prefix must start under the limit: none may run.
wineserver -k >/dev/null 2>&1 || true
# Wine raises its soft limit to the hard one, so both are set.
(ulimit -n $LIMIT
 [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
 exec wine "$BIN/bench_engine.exe" "cfg=Z:$(echo "$WORK/none.ini" | tr / '\\')" \
   "Root=Z:$(echo "$WORK/www" | tr / '\\')" "Port=$PORT"
) >"$WORK/engine.out" 2>&1 &
ENGINE=$!

python3 - "$ENGINE" "$CLIENTS" "$PORT" <<'PY'
import re, select, socket, sys, time
pid, clients, port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def threads():
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return -1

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

for _ in range(600):
    if get(port, 2).endswith(b"hello\n"):
        break
    time.sleep(0.2)
else:
    print("skipped: the engine did not start under a limit of descriptors")
    sys.exit(77)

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
end = time.time() + 10
while waiting and time.time() < end:
    for fd, ev in poll.poll(100):
        s = waiting.pop(fd)
        poll.unregister(fd)
        try:
            s.send(b"GET /x HTTP/1.0\r\nHost: a")
        except OSError:
            pass
time.sleep(5)
held = threads() - base
print("%d clients, %d connections held by the engine" % (len(socks), held))
if held >= clients:
    print("skipped: %d connections fit, no shortage came" % held)
    sys.exit(77)
for s in socks:
    s.close()
# Served again once they have gone: the held ones end at once (their peers
# closed), the waiting ones as they are taken.
for _ in range(60):
    if get(port, 5).endswith(b"hello\n"):
        print("served after the shortage")
        sys.exit(0)
    time.sleep(1)
print("FAILED: nothing served after the clients had gone")
sys.exit(1)
PY
