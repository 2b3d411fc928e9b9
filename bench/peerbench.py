#!/usr/bin/env python3
"""Hostile peers against one server under Wine; 127.0.0.1 only. Each prints
one JSON object.

  peerbench.py noread PORT COUNT PID PATH    COUNT clients ask for PATH and
      never read: server-side connections, the server's threads and resident
      memory at 0, 60 and 90 s after all were attempted
  peerbench.py attempt PORT COUNT PID PATH   COUNT clients send half a
      header: what is held 10 s later, the time of an ordinary request for
      PATH beside them, and of one after they left
"""
import json
import os
import socket
import sys
import time

HOST = "127.0.0.1"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netbench import process_tree, settle, status_sum  # noqa: E402


def established(port):
    """Server-side TCP connections on port (accepted or in the listen queue)."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                        n += 1
        except OSError:
            pass
    return n


def snapshot(port, pids, base_threads, since):
    return {"t": round(time.time() - since), "conns": established(port),
            "threads": status_sum(pids, "Threads") - base_threads,
            "rss_mb": round(status_sum(pids, "VmRSS") / 1024.0, 1)}


def open_clients(port, count, payload):
    """count non-blocking connects that send payload once connected; returns
    the sockets and a function that sends to those that got connected."""
    import select
    socks, waiting = [], {}
    poll = select.poll()
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.setblocking(False)
        s.connect_ex((HOST, port))
        socks.append(s)
        waiting[s.fileno()] = s
        poll.register(s, select.POLLOUT)

    def pump(ms):
        for fd, ev in poll.poll(ms):
            s = waiting.pop(fd, None)
            poll.unregister(fd)
            if s is not None and not ev & (select.POLLERR | select.POLLHUP):
                try:
                    s.send(payload)
                except OSError:
                    pass
        return len(waiting)
    return socks, pump


def ordinary(port, path, timeout):
    """Milliseconds of one whole request, or -1 when it failed or took longer."""
    start = time.perf_counter()
    try:
        s = socket.create_connection((HOST, port), timeout=timeout)
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        got = 0
        while True:
            data = s.recv(65536)
            if not data:
                break
            got += len(data)
        s.close()
        if got == 0:
            return -1
    except OSError:
        return -1
    return round((time.perf_counter() - start) * 1000.0, 1)


def pump_for(pump, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if pump(100) == 0:
            time.sleep(min(0.1, max(0, end - time.time())))


def noread(port, count, pid, path):
    pids = process_tree(pid)
    settle(pids, 60, 2)
    base = status_sum(pids, "Threads")
    socks, pump = open_clients(port, count, ("GET %s HTTP/1.0\r\n\r\n" % path).encode())
    since = time.time()
    pump_for(pump, 3)
    samples = [snapshot(port, process_tree(pid), base, since)]
    for mark in (60, 90):
        pump_for(pump, mark - (time.time() - since))
        samples.append(snapshot(port, process_tree(pid), base, since))
    for s in socks:
        s.close()
    print(json.dumps({"clients": count, "samples": samples}))


def attempt(port, count, pid, path):
    pids = process_tree(pid)
    settle(pids, 60, 2)
    base = status_sum(pids, "Threads")
    socks, pump = open_clients(port, count, b"GET /x HTTP/1.0\r\nHost: a")
    since = time.time()
    pump_for(pump, 10)
    held = snapshot(port, process_tree(pid), base, since)
    beside = ordinary(port, path, 45)
    for s in socks:
        s.close()
    # The held connections end (their drains read the close), then one more.
    settle(process_tree(pid), 60, 2)
    after = ordinary(port, path, 45)
    print(json.dumps({"clients": count, "held": held, "beside_ms": beside, "after_ms": after}))


def main():
    cmd = sys.argv[1]
    args = (int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    if cmd == "noread":
        noread(*args)
    elif cmd == "attempt":
        attempt(*args)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
