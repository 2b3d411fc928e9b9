#!/usr/bin/env python3
"""Measurements of bench/run that need more than ab and curl; 127.0.0.1 only.

  netbench.py latency PORT PATH COUNT        -> "median_ms p99_ms"
  netbench.py idle PORT COUNT PID THREADED   -> "base_kb with_kb seconds held"
  netbench.py table RESULTS                  -> prints the table
"""
import json
import os
import socket
import statistics
import sys
import time

HOST = "127.0.0.1"


def latency(port, path, count):
    request = ("GET %s HTTP/1.0\r\n\r\n" % path).encode()
    times = []
    for _ in range(count):
        start = time.perf_counter()
        s = socket.create_connection((HOST, port))
        s.sendall(request)
        got = 0
        while True:
            data = s.recv(65536)
            if not data:
                break
            got += len(data)
        times.append((time.perf_counter() - start) * 1000.0)
        s.close()
        if got == 0:
            raise SystemExit("no reply from port %d" % port)
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print("%.3f %.3f" % (statistics.median(times), p99))


def process_tree(pid):
    """The pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def status_sum(pids, key):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def idle(port, count, pid, threaded):
    """Opens count idle connections in batches, so that the listen backlog
    never overflows, and reports the server's resident memory with them."""
    pids = process_tree(pid)
    base_kb = status_sum(pids, "VmRSS")
    base_threads = status_sum(pids, "Threads")
    socks = []
    start = time.perf_counter()
    deadline = time.time() + 60
    batch = 50
    # The peak counts: the thread-per-connection servers drop idle
    # connections after a while, and may do so before the last one arrived.
    peak = (base_threads, base_kb, 0.0)

    def sample():
        nonlocal peak
        threads = status_sum(pids, "Threads")
        if threads > peak[0]:
            peak = (threads, status_sum(pids, "VmRSS"), time.perf_counter() - start)
        return threads

    while len(socks) < count and time.time() < deadline:
        for _ in range(min(batch, count - len(socks))):
            socks.append(socket.create_connection((HOST, port)))
        # A thread-per-connection server has taken them when it has a
        # thread for each.
        last, since = -1, time.time()
        while threaded and time.time() < deadline:
            threads = sample()
            if threads >= base_threads + len(socks):
                break
            if threads != last:
                last, since = threads, time.time()
            elif time.time() - since > 3:
                break
            time.sleep(0.02)
    if threaded:
        time.sleep(1)
        sample()
        held = peak[0] - base_threads
        with_kb, accepted_s = peak[1], peak[2]
    else:
        time.sleep(2)
        held = len(socks)
        with_kb = status_sum(process_tree(pid), "VmRSS")
        accepted_s = time.perf_counter() - start
    sys.stderr.write("   %d connections opened, at most %d held at once\n" % (len(socks), held))
    for s in socks:
        s.close()
    print("%d %d %.1f %d" % (base_kb, with_kb, accepted_s, held))


def table(results_file):
    with open(results_file) as f:
        rows = json.load(f)
    by_name = {r["name"]: r for r in rows}
    ceil = by_name.get("ceiling (Wine)")
    lighttpd = by_name.get("lighttpd")

    def ratio(value, ref, key):
        if not ref or not ref.get(key) or value is None:
            return "-"
        return "%.2f" % (value / ref[key])

    cols = [("rps", "req/s 1KB c10", "%.0f"), ("median_ms", "median ms", "%.3f"),
            ("p99_ms", "p99 ms", "%.3f"), ("mbps", "MB/s 100MB", "%.1f"),
            ("idle_mb", "MB idle conns", "%.1f"), ("per_conn_kb", "KB/idle conn", "%.0f")]
    head = "%-18s" % "server"
    for _, title, _ in cols:
        head += " | %-26s" % (title + " (xceil, xlig)")
    print(head)
    print("-" * len(head))
    for r in rows:
        line = "%-18s" % r["name"]
        for key, _, fmt in cols:
            v = r.get(key)
            cell = (fmt % v if v is not None else "-") + " (%s, %s)" % (
                ratio(v, ceil, key), ratio(v, lighttpd, key))
            line += " | %-26s" % cell
        print(line)
    print()
    for r in rows:
        if r.get("accept_s") is not None:
            print("%-18s %d of 1000 idle connections held at once (after %.1f s); RSS before %.1f MB"
                  % (r["name"], r["held"], r["accept_s"], r["base_mb"]))


def main():
    cmd = sys.argv[1]
    if cmd == "latency":
        latency(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif cmd == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1")
    elif cmd == "table":
        table(sys.argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
