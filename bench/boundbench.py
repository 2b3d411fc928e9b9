#!/usr/bin/env python3
"""One host against the others at the connection bound; 127.0.0.0/8 only.
Each mode prints one JSON object.

  boundbench.py half PORT COUNT SECONDS   COUNT clients of 127.0.0.3 that send
      half a header at 200 connects a second, a header line every 10 s, and
      connect again when closed; meanwhile every 2 s an ordinary request from
      127.0.0.1 and one from 127.0.0.3: their times (s), the requests that got
      no reply, and the attacker's connections closed by the server a second
  boundbench.py resets PORT RATE SECONDS  connects from 127.0.0.3 reset at once
      (SO_LINGER 0), RATE a second; then the time of an ordinary request
"""
import json
import selectors
import socket
import statistics
import struct
import sys
import time

SERVER = "127.0.0.1"
REQUEST = b"GET /1k.bin HTTP/1.0\r\n\r\n"


def ordinary(port, source, timeout=30.0):
    """Seconds until the whole reply of one request from source, or None."""
    t0 = time.time()
    try:
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect((SERVER, port))
        s.sendall(REQUEST)
        got = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
        s.close()
        if not got.startswith(b"HTTP/1.0 200"):
            return None
        return time.time() - t0
    except OSError:
        return None


def summary(times):
    ok = [t for t in times if t is not None]
    return {"n": len(times), "failed": len(times) - len(ok),
            "median_s": round(statistics.median(ok), 3) if ok else None,
            "max_s": round(max(ok), 3) if ok else None}


def half(port, count, seconds):
    sel = selectors.DefaultSelector()
    live = {}
    closed = 0
    start = time.time()
    next_open = start
    next_line = start + 10
    next_probe = start + 5
    from_other, from_same = [], []

    def open_one():
        s = socket.socket()
        s.bind(("127.0.0.3", 0))
        s.setblocking(False)
        s.connect_ex((SERVER, port))
        live[s.fileno()] = s
        sel.register(s, selectors.EVENT_WRITE, "connecting")

    while time.time() - start < seconds:
        now = time.time()
        while len(live) < count and next_open <= now:
            try:
                open_one()
            except OSError:
                break
            next_open += 1.0 / 200
        if next_open < now - 1:
            next_open = now
        for key, ev in sel.select(timeout=0.005):
            s = key.fileobj
            if key.data == "connecting":
                sel.unregister(s)
                try:
                    s.send(b"GET / HTTP/1.0\r\nX-a: b\r\n")
                    sel.register(s, selectors.EVENT_READ, "held")
                except OSError:
                    del live[s.fileno()]
                    s.close()
                    closed += 1
            else:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    del live[s.fileno()]
                    s.close()
                    closed += 1
        if now >= next_line:
            for s in list(live.values()):
                try:
                    s.send(b"X-b: c\r\n")
                except OSError:
                    pass
            next_line += 10
        if now >= next_probe:
            from_other.append(ordinary(port, "127.0.0.1"))
            from_same.append(ordinary(port, "127.0.0.3"))
            next_probe = time.time() + 2
    held = len(live)
    for s in list(live.values()):
        s.close()
    took = time.time() - start
    print(json.dumps({"mode": "half", "count": count, "seconds": seconds,
                      "other_address": summary(from_other),
                      "same_address": summary(from_same),
                      "closed_by_server_per_s": round(closed / took, 1),
                      "attacker_open_at_end": held}))


def resets(port, rate, seconds):
    start = time.time()
    sent = 0
    while time.time() - start < seconds:
        target = int((time.time() - start) * rate)
        while sent < target:
            s = socket.socket()
            s.bind(("127.0.0.3", 0))
            s.setblocking(False)
            s.connect_ex((SERVER, port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            sent += 1
        time.sleep(0.001)
    after = [ordinary(port, "127.0.0.1", timeout=60)]
    time.sleep(1)
    after.append(ordinary(port, "127.0.0.1", timeout=60))
    print(json.dumps({"mode": "resets", "rate": rate, "seconds": seconds, "sent": sent,
                      "first_after_s": None if after[0] is None else round(after[0], 3),
                      "second_after_s": None if after[1] is None else round(after[1], 3)}))


if __name__ == "__main__":
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "half":
        half(port, int(sys.argv[3]), float(sys.argv[4]))
    elif mode == "resets":
        resets(port, int(sys.argv[3]), float(sys.argv[4]))
