#!/usr/bin/env bash
# Runs CI (bash .ci/run) as a loaded machine would: in a fresh clone of this
# checkout's last commit, in a folder with a long name, with no locale and no
# display in the environment, RUNS times in a row on two cores (taskset -c 0,1)
# beside four busy loops on the same cores, each bounded in time. With
# TIMEWAIT=n, about n loopback sockets are kept in TIME-WAIT meanwhile, as
# other programs' connections leave them. Prints one line per run and a count.
# Usage: bash scripts/loaded-ci.sh            (5 runs)
#        RUNS=1 TIMEWAIT=3000 bash scripts/loaded-ci.sh
#        CORES=0,1 LOOPS=4 BUSY_S=900 PARENT=/tmp KEEP=1 bash scripts/loaded-ci.sh
#        CLONE=/tmp/loaded-ci.../pellicot-... TIMEWAIT=3000 RUNS=1 bash scripts/loaded-ci.sh
#          (again in a clone that KEEP=1 kept, without building it anew)
# The clone is built and its Wine prefix made once first, on all cores and
# without the load (ctest -N runs no check), so that the runs measure the checks.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
TIMEWAIT=${TIMEWAIT:-0}
CORES=${CORES:-0,1}
LOOPS=${LOOPS:-4}
BUSY_S=${BUSY_S:-900}
PARENT=${PARENT:-${TMPDIR:-/tmp}}

base=$(mktemp -d "$PARENT/loaded-ci.XXXXXX")
if [ -n "${CLONE:-}" ]; then
  dir=$CLONE   # a clone kept (KEEP=1) by an earlier call, already prepared
  echo "the clone of $(git -C "$dir" rev-parse --short HEAD) in $dir"
else
  dir="$base/a-checkout-folder-whose-name-is-rather-long-as-some-users-have-them/pellicot-$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$(dirname "$dir")"
  git clone -q "$ROOT" "$dir"
  echo "clone of $(git -C "$ROOT" rev-parse --short HEAD) in $dir"
fi

# What the runs start, ended however this script ends.
started=()
stop_started() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
  started=()
}
finish() {
  stop_started
  if [ -z "${KEEP:-}" ]; then rm -rf "$base"; fi
}
trap finish EXIT

# A bare environment: no locale, no display, no Wine settings of the caller.
bare=(env -i "PATH=$PATH" "HOME=${HOME:-/root}" "TERM=dumb")

if [ -z "${CLONE:-}" ]; then
  echo "building and making the Wine prefix (not measured)"
  (cd "$dir" && "${bare[@]}" bash scripts/test.sh -N >"$base/prepare.log" 2>&1) ||
    { echo "the preparation failed; see $base/prepare.log"; KEEP=1; exit 1; }
fi

timewait_count() { awk 'NR > 1 && $4 == "06"' /proc/net/tcp /proc/net/tcp6 2>/dev/null | wc -l; }

# Keeps about TIMEWAIT sockets in TIME-WAIT on loopback: a TIME-WAIT lasts 60 s
# here, so a client closes first TIMEWAIT / 60 connections a second.
churn() {
  exec python3 - "$1" <<'EOF'
import socket, sys, threading, time
target = int(sys.argv[1])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(256)
port = listener.getsockname()[1]
def serve():
    while True:
        c, _ = listener.accept()
        c.recv(1)  # the client's close
        c.close()
threading.Thread(target=serve, daemon=True).start()
rate = max(1.0, target / 60.0)
while True:
    start = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.close()
    except OSError:
        time.sleep(0.5)
    time.sleep(max(0.0, 1.0 / rate - (time.time() - start)))
EOF
}

green=0
for run in $(seq "$RUNS"); do
  if [ "$TIMEWAIT" -gt 0 ]; then
    churn "$TIMEWAIT" &
    started+=($!)
    # Up to the count asked for, or 90 s.
    for _ in $(seq 90); do [ "$(timewait_count)" -ge "$TIMEWAIT" ] && break; sleep 1; done
  fi
  for _ in $(seq "$LOOPS"); do
    taskset -c "$CORES" timeout "$BUSY_S" sh -c 'while :; do :; done' &
    started+=($!)
  done
  log="$base/run-$run.log"
  tw_before=$(timewait_count)
  t0=$(date +%s)
  status=0
  (cd "$dir" && taskset -c "$CORES" "${bare[@]}" bash .ci/run >"$log" 2>&1) || status=$?
  took=$(($(date +%s) - t0))
  tw_after=$(timewait_count)
  stop_started
  result=$(grep '^checks: ' "$log" | tail -1 || true)
  [ "$status" = 0 ] && green=$((green + 1))
  echo "run $run: exit $status in ${took} s; ${result:-no count}; TIME-WAIT sockets $tw_before at the start, $tw_after at the end; load $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$status" != 0 ]; then
    KEEP=1
    grep -E 'ERROR|\*\*\*Failed|\*\*\*Timeout' "$log" | head -20 || true
  fi
done
echo "green: $green of $RUNS"
if [ -n "${KEEP:-}" ]; then echo "logs kept in $base"; fi
[ "$green" = "$RUNS" ]
