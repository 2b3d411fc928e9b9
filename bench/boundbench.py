#!/usr/bin/env python3
"""One host's cheap connections against the requests of another; 127.0.0.0/8
only. Each scenario prints one JSON object (a row of the table); meanwhile an
ordinary request for /1k.bin from 127.0.0.2 starts every PROBE_EVERY seconds
(default 1), each on its own, given PROBE_TIMEOUT seconds (default 60): their
median and longest wait, and those that got no reply.

  boundbench.py fin PORT PID RATE SECONDS TAIL
      connects from 127.0.0.3 closed (FIN) as soon as they are made, RATE a
      second for SECONDS; requests go on until the listen queue is empty and
      TAIL seconds more (at most 120): the queue's peak, the time until it
      was empty, the server's most threads
  boundbench.py never PORT PID COUNT SECONDS
      COUNT GET /big.bin from 127.0.0.5 at once, never read, for SECONDS: the
      kernel's send queues of the server's side of them (peak, at the end),
      the time until the server took all, and for those that saw their end
      meanwhile (FIN or reset) how long after their last byte
  boundbench.py half PORT PID COUNT SECONDS
      COUNT clients of 127.0.0.3 (HALF_ADDRESSES of them from 127.0.0.3 on)
      that send half a header at once, a header line every 10 s, and stay
      for SECONDS: the time until the server took 1000 (or COUNT when
      fewer) and all, the most it held at once, the requests while it took
      them and after
  boundbench.py stop PORT PID COUNT HOLD WAIT HOW
      COUNT downloads of /big.bin from 127.0.0.4 that read 2 KB and then
      nothing; HOLD seconds after the last got its 2 KB the server is
      stopped (HOW: fd:N writes "stop" to descriptor N, signal:NAME sends
      the signal): the time until its listening socket was gone, until the
      peers saw their end (FIN or reset), and until the process was gone,
      each watched at most WAIT seconds
  boundbench.py reconnect PORT PID COUNT SECONDS
      COUNT clients of 127.0.0.3 that send half a header at 200 connects a
      second and connect again when closed, with requests from 127.0.0.1
      and 127.0.0.3 every 2 s beside them
  boundbench.py resets PORT PID RATE SECONDS
      connects from 127.0.0.3 reset at once (SO_LINGER 0), RATE a second;
      then the time of two ordinary requests
  boundbench.py table RESULTS
      prints the table of the rows in RESULTS (one JSON object a line)

A row's "server", "scenario" and "load" come from the environment
(BOUND_SERVER, BOUND_SCENARIO) and /proc/loadavg.
"""
import errno
import json
import os
import selectors
import signal
import socket
import statistics
import struct
import sys
import threading
import time

SERVER = "127.0.0.1"
PROBE_FROM = "127.0.0.2"
REQUEST = b"GET /1k.bin HTTP/1.0\r\n\r\n"
BIG = b"GET /big.bin HTTP/1.0\r\n\r\n"
HALF = b"GET /x HTTP/1.0\r\nHost: a\r\n"
IP_BIND_ADDRESS_NO_PORT = 24  # a source address without using up its ports at bind
TCP_ESTABLISHED = 1
FILL = 1000  # the engine's bound of connections held at once


def log(text):
    sys.stderr.write("   %s\n" % text)
    sys.stderr.flush()


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def source_socket(source):
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((source, 0))
    return s


# --- Requests from another address

def ordinary(port, source, timeout):
    """Seconds until the whole reply of one request for /1k.bin from source,
    or None with the reason."""
    t0 = time.perf_counter()
    got = b""
    try:
        s = source_socket(source)
        try:
            s.settimeout(timeout)
            s.connect((SERVER, port))
            s.sendall(REQUEST)
            while True:
                b = s.recv(65536)
                if not b:
                    break
                got += b
        finally:
            s.close()
    except socket.timeout:
        return None, "no reply in %g s" % timeout
    except OSError as e:
        return None, errno.errorcode.get(e.errno, str(e))
    head, _, body = got.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.") or b" 200 " not in head[:16] or len(body) != 1024:
        return None, "short or wrong reply"
    return time.perf_counter() - t0, None


class Probes:
    """An ordinary request from PROBE_FROM every PROBE_EVERY seconds, each on
    a thread of its own, so that one that waits does not delay the next."""

    def __init__(self, port):
        self.port = port
        self.every = float(os.environ.get("PROBE_EVERY", "1"))
        self.timeout = float(os.environ.get("PROBE_TIMEOUT", "60"))
        self.results = []  # (start, end, seconds or None, reason)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []
        self.start = time.time()
        self.ticker = threading.Thread(target=self.tick, daemon=True)
        self.ticker.start()

    def one(self):
        begun = time.time()
        secs, reason = ordinary(self.port, PROBE_FROM, self.timeout)
        with self.lock:
            self.results.append((begun, time.time(), secs, reason))

    def tick(self):
        while not self.stopping.is_set():
            t = threading.Thread(target=self.one, daemon=True)
            t.start()
            self.threads.append(t)
            self.stopping.wait(self.every)

    def end(self):
        """Starts no more and waits for those still waiting."""
        self.stopping.set()
        self.ticker.join()
        for t in self.threads:
            t.join()
        return self.results


def summary(results, since=None, until=None):
    """The requests that began in [since, until): count, no reply, median and
    longest wait of the answered ones, and why the others got none."""
    chosen = [r for r in results if (since is None or r[0] >= since) and
              (until is None or r[0] < until)]
    ok = [r[2] for r in chosen if r[2] is not None]
    why = {}
    for r in chosen:
        if r[2] is None:
            why[r[3]] = why.get(r[3], 0) + 1
    # The longest waits over 2 s, with when they began (s into the scenario).
    first = min((r[0] for r in results), default=0)
    slow = sorted((r for r in chosen if r[2] is not None and r[2] > 2), key=lambda r: -r[2])[:5]
    return {"n": len(chosen), "no_reply": len(chosen) - len(ok),
            "median_s": round(statistics.median(ok), 3) if ok else None,
            "max_s": round(max(ok), 3) if ok else None, "why": why,
            "slowest": [[round(r[0] - first), round(r[2], 1)] for r in sorted(slow)]}


# --- The kernel's view of the server's sockets

def hex_port(port):
    return ":%04X" % port


def ip_of(field):
    return socket.inet_ntoa(struct.pack("<I", int(field.split(":")[0], 16)))


def server_sockets(port):
    """The server's side of its port from /proc/net/tcp: the listening
    socket's queue (None when there is no listening socket) and, for each
    peer address, [established count, bytes in the send queues of all its
    sockets, also those the server has closed that still send]."""
    mine = hex_port(port)
    queue = None
    peers = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            p = line.split()
            if not p[1].endswith(mine):
                continue
            tx, rx = (int(v, 16) for v in p[4].split(":"))
            if p[3] == "0A":
                queue = (queue or 0) + rx
            else:
                e = peers.setdefault(ip_of(p[2]), [0, 0])
                e[0] += p[3] == "01"
                e[1] += tx
    return queue, peers


def threads_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def tcp_state(s):
    """The client's TCP state and the milliseconds since it last received
    data (struct tcp_info: tcpi_state, tcpi_last_data_recv)."""
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return info[0], struct.unpack_from("I", info, 52)[0]


def select_readable(socks, timeout):
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    ready = [key.fileobj for key, _ in sel.select(timeout)]
    sel.close()
    return ready


def row(fields):
    fields.update({"server": os.environ.get("BOUND_SERVER", "?"),
                   "scenario": os.environ.get("BOUND_SCENARIO", fields.get("mode", "?"))})
    print(json.dumps(fields))
    sys.stdout.flush()


# --- Scenarios

def fin(port, pid, rate, seconds, tail):
    """Connects closed as soon as they are made, from 127.0.0.3."""
    load0 = load()
    probes = Probes(port)
    sel = selectors.DefaultSelector()
    pending = {}  # socket -> when it was started
    sent = connected = unconnected = 0
    queue_peak = threads_peak = 0
    start = time.time()
    next_look = start
    while time.time() - start < seconds:
        target = int((time.time() - start) * rate)
        while sent < target:
            try:
                s = source_socket("127.0.0.3")
                s.setblocking(False)
                s.connect_ex((SERVER, port))
            except OSError:
                unconnected += 1
                sent += 1
                continue
            sel.register(s, selectors.EVENT_WRITE)
            pending[s] = time.time()
            sent += 1
        for key, _ in sel.select(timeout=0.001):
            s = key.fileobj
            sel.unregister(s)
            del pending[s]
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected += 1
            else:
                unconnected += 1
            s.close()
        now = time.time()
        # A connect that the full queue does not take: given up after 5 s.
        for s, t in list(pending.items()):
            if now - t > 5:
                sel.unregister(s)
                del pending[s]
                s.close()
                unconnected += 1
        if now >= next_look:
            queue, _ = server_sockets(port)
            queue_peak = max(queue_peak, queue or 0)
            threads_peak = max(threads_peak, threads_of(pid))
            next_look = now + 0.25
    flood_end = time.time()
    for s in pending:
        s.close()
        unconnected += 1
    # The requests go on while the flood still waits in the listen queue.
    emptied = None
    while time.time() - flood_end < 120:
        queue, _ = server_sockets(port)
        queue_peak = max(queue_peak, queue or 0)
        threads_peak = max(threads_peak, threads_of(pid))
        if emptied is None and not queue:
            emptied = time.time() - flood_end
        if emptied is not None and time.time() - flood_end >= emptied + tail:
            break
        time.sleep(0.25)
    results = probes.end()
    row({"mode": "fin", "rate": rate, "seconds": seconds, "load": load0, "load_end": load(),
         "sent": sent, "connected": connected, "unconnected": unconnected,
         "queue_peak": queue_peak, "queue_empty_after_s":
             None if emptied is None else round(emptied, 1),
         "threads_peak": threads_peak, "probes": summary(results),
         "probes_flood": summary(results, until=flood_end)})


def connect_all(sources, count, port):
    """count non-blocking connects, spread over sources, registered for
    writing in a new selector."""
    sel = selectors.DefaultSelector()
    socks = []
    for i in range(count):
        s = source_socket(sources[i % len(sources)])
        s.setblocking(False)
        s.connect_ex((SERVER, port))
        sel.register(s, selectors.EVENT_WRITE, i)
        socks.append(s)
    return sel, socks


def never(port, pid, count, seconds):
    """count downloads of /big.bin from 127.0.0.5 that never read."""
    load0 = load()
    probes = Probes(port)
    start = time.time()
    sel, socks = connect_all(["127.0.0.5"], count, port)
    connected = [None] * count
    ended = [None] * count  # (when, seconds after its last byte)
    send_peak = send_peak_at = 0
    taken_all = None
    samples = []
    next_look = start
    while time.time() - start < seconds:
        for key, _ in sel.select(timeout=0.05):
            s, i = key.fileobj, key.data
            sel.unregister(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                try:
                    s.send(BIG)
                    connected[i] = time.time()
                except OSError:
                    ended[i] = (time.time(), None)
            else:
                ended[i] = (time.time(), None)
        now = time.time()
        if now < next_look:
            continue
        next_look = now + 1
        queue, peers = server_sockets(port)
        held, queued_bytes = peers.get("127.0.0.5", [0, 0])
        if queued_bytes > send_peak:
            send_peak, send_peak_at = queued_bytes, now - start
        made = sum(1 for c in connected if c)
        failed = sum(1 for i in range(count) if ended[i] and not connected[i])
        if taken_all is None and made + failed == count and not queue:
            taken_all = now - start
        for i, s in enumerate(socks):
            if connected[i] and not ended[i]:
                state, quiet_ms = tcp_state(s)
                if state != TCP_ESTABLISHED:
                    ended[i] = (now, quiet_ms / 1000.0)
        gone = sum(1 for e in ended if e)
        samples.append((round(now - start), queue, held, round(queued_bytes / 1e6, 1), gone))
        if len(samples) % 10 == 1:
            log("never-readers at %d s: listen queue %s, %d held, send queues %.1f MB, "
                "%d ended" % samples[-1])
    _, peers = server_sockets(port)
    at_end = peers.get("127.0.0.5", [0, 0])[1]
    # Closed with unread data: reset, so that the server's side ends at once.
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    results = probes.end()
    after_last = sorted(e[1] for e in ended if e and e[1] is not None)

    def pct(q):
        return round(after_last[min(len(after_last) - 1, int(len(after_last) * q))], 1) \
            if after_last else None

    row({"mode": "never", "count": count, "seconds": seconds, "load": load0, "load_end": load(),
         "connected": sum(1 for c in connected if c), "taken_all_s":
             None if taken_all is None else round(taken_all, 1),
         "send_queue_peak_mb": round(send_peak / 1e6, 1), "send_queue_peak_at_s":
             round(send_peak_at), "send_queue_end_mb": round(at_end / 1e6, 1),
         "ended": len(after_last), "end_after_last_byte_median_s": pct(0.5),
         "end_after_last_byte_p90_s": pct(0.9), "probes": summary(results)})


def half(port, pid, count, seconds):
    """count half headers at once from 127.0.0.3 (or HALF_ADDRESSES
    addresses from there on): the first fill of the bound."""
    load0 = load()
    spread = int(os.environ.get("HALF_ADDRESSES", "1"))
    sources = ["127.0.0.%d" % (3 + i) for i in range(spread)]
    probes = Probes(port)
    start = time.time()
    sel, socks = connect_all(sources, count, port)
    made = unmade = 0
    closed = 0
    fill = min(count, FILL)
    fill_at = all_at = None
    held_peak = 0
    next_line = start + 10
    next_look = start
    while time.time() - start < seconds:
        for key, _ in sel.select(timeout=0.02):
            s = key.fileobj
            if key.data is not None:  # connected, or not
                sel.unregister(s)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    try:
                        s.send(HALF)
                        made += 1
                        sel.register(s, selectors.EVENT_READ, None)
                        continue
                    except OSError:
                        pass
                unmade += 1
                continue
            try:
                ended = not s.recv(4096)
            except OSError:
                ended = True
            if ended:  # by the server
                sel.unregister(s)
                closed += 1
        now = time.time()
        if now >= next_line:
            for key in list(sel.get_map().values()):
                if key.data is None:
                    try:
                        key.fileobj.send(b"X-b: c\r\n")
                    except OSError:
                        pass
            next_line += 10
        if now >= next_look:
            next_look = now + 0.1
            queue, peers = server_sockets(port)
            queue = queue or 0
            held = sum(peers.get(a, [0])[0] for a in sources)
            held_peak = max(held_peak, held - queue)
            # What has left the listen queue was taken, whatever came of it.
            taken = made - queue
            if fill_at is None and taken >= fill:
                fill_at = now - start
            if all_at is None and made + unmade == count and not queue:
                all_at = now - start
    for s in socks:
        s.close()
    results = probes.end()
    row({"mode": "half", "count": count, "addresses": spread, "seconds": seconds,
         "load": load0, "load_end": load(), "made": made, "unmade": unmade,
         "closed_by_server": closed,
         "fill": fill, "fill_s": None if fill_at is None else round(fill_at, 1),
         "all_taken_s": None if all_at is None else round(all_at, 1), "held_peak": held_peak,
         "probes": summary(results),
         "probes_fill": summary(results, until=start + (fill_at or seconds)),
         "probes_after": summary(results, since=start + (fill_at or seconds))})


def stop(port, pid, count, hold, wait, how):
    """count stalled downloads from 127.0.0.4, then the server's stop."""
    load0 = load()
    probes = Probes(port)
    start = time.time()
    sel, socks = connect_all(["127.0.0.4"], count, port)
    got = [0] * count
    stalled_at = None
    while True:
        for key, ev in sel.select(timeout=0.05):
            s, i = key.fileobj, key.data
            if ev & selectors.EVENT_WRITE:
                sel.unregister(s)
                try:
                    s.send(BIG)
                    sel.register(s, selectors.EVENT_READ, i)
                except OSError:
                    got[i] = -1
                continue
            try:
                b = s.recv(2048 - got[i])
            except OSError:
                b = b""
            if not b:
                got[i] = -1
                sel.unregister(s)
                continue
            got[i] += len(b)
            if got[i] >= 2048:
                sel.unregister(s)  # reads nothing more
        now = time.time()
        if stalled_at is None and all(g >= 2048 or g < 0 for g in got):
            stalled_at = now
        if stalled_at is not None and now - stalled_at >= hold:
            break
        if now - start > 120 + hold:
            log("only %d of %d downloads got their 2 KB" % (sum(1 for g in got if g >= 2048), count))
            break
    stalled = [i for i in range(count) if got[i] >= 2048]
    before = [i for i in stalled if tcp_state(socks[i])[0] != TCP_ESTABLISHED]
    # The requests that ended before the stop count; those it cut do not.
    asked = time.time()
    if how.startswith("fd:"):
        os.write(int(how[3:]), b"stop\n")
    else:
        os.kill(pid, getattr(signal, "SIG" + how.split(":")[1]))
    listen_gone = process_gone = None
    ended = {}
    while time.time() - asked < wait:
        now = time.time() - asked
        if listen_gone is None and server_sockets(port)[0] is None:
            listen_gone = now
        for i in stalled:
            if i not in ended and tcp_state(socks[i])[0] != TCP_ESTABLISHED:
                ended[i] = now
        if process_gone is None and not alive(pid):
            process_gone = now
        if listen_gone is not None and process_gone is not None and len(ended) == len(stalled):
            break
        time.sleep(0.02)
    results = probes.end()
    # A peer whose end (a FIN) waits behind unsent data sees it only once it
    # reads: how many do, within 20 s.
    drained, ended_by_reading = 0, 0
    rest = [socks[i] for i in stalled if i not in ended]
    for s in rest:
        s.setblocking(False)
    until = time.time() + 20
    while rest and time.time() < until:
        for s in select_readable(rest, 0.1):
            try:
                b = s.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                b = b""
            drained += len(b)
            if not b:
                ended_by_reading += 1
                rest.remove(s)
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    ends = sorted(ended.values())
    stopped_ms = None
    out = os.environ.get("ENGINE_OUT")
    if how.startswith("fd:") and out and os.path.exists(out):
        with open(out, errors="replace") as f:
            for line in f:
                if line.startswith("stopped after "):
                    stopped_ms = int(line.split()[2])

    def r(v):
        return None if v is None else round(v, 2)

    row({"mode": "stop", "count": count, "hold": hold, "wait": wait, "how": how,
         "load": load0, "load_end": load(), "stalled": len(stalled),
         "ended_before_stop": len(before), "listen_gone_s": r(listen_gone),
         "peers_ended": len(ends), "peers_first_s": r(ends[0] if ends else None),
         "peers_median_s": r(statistics.median(ends) if ends else None),
         "peers_last_s": r(ends[-1] if ends else None), "process_gone_s": r(process_gone),
         "ended_by_reading": ended_by_reading, "drained_mb": round(drained / 1e6, 1),
         "stop_call_ms": stopped_ms, "probes": summary(results, until=asked - 1)})


def reconnect(port, pid, count, seconds):
    """count half headers from 127.0.0.3 at 200 connects a second, each
    connecting again when closed."""
    load0 = load()
    sel = selectors.DefaultSelector()
    live = {}
    closed = 0
    start = time.time()
    next_open = start
    next_line = start + 10
    next_probe = start + 5
    from_other, from_same = [], []

    def open_one():
        s = source_socket("127.0.0.3")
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
            b = time.time()
            from_other.append((b, 0, *ordinary(port, "127.0.0.1", 30)))
            b = time.time()
            from_same.append((b, 0, *ordinary(port, "127.0.0.3", 30)))
            next_probe = time.time() + 2
    held = len(live)
    for s in list(live.values()):
        s.close()
    took = time.time() - start
    row({"mode": "reconnect", "count": count, "seconds": seconds, "load": load0,
         "load_end": load(), "probes": summary(from_other),
         "same_address": summary(from_same),
         "closed_by_server_per_s": round(closed / took, 1), "attacker_open_at_end": held})


def resets(port, pid, rate, seconds):
    """Connects from 127.0.0.3 reset at once."""
    load0 = load()
    start = time.time()
    sent = 0
    while time.time() - start < seconds:
        target = int((time.time() - start) * rate)
        while sent < target:
            s = source_socket("127.0.0.3")
            s.setblocking(False)
            s.connect_ex((SERVER, port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            sent += 1
        time.sleep(0.001)
    after = []
    for _ in range(2):
        b = time.time()
        after.append((b, 0, *ordinary(port, "127.0.0.1", 60)))
        time.sleep(1)
    row({"mode": "resets", "rate": rate, "seconds": seconds, "sent": sent, "load": load0,
         "load_end": load(), "probes": summary(after)})


# --- The table

def cell(v, fmt="%s"):
    return "-" if v is None else fmt % v


def details(r):
    m = r["mode"]
    if m == "fin":
        return ("%d/s for %g s: %d sent, %d unconnected; listen queue peak %d, empty %s s "
                "after the flood; threads peak %d; during the flood longest %s s"
                % (r["rate"], r["seconds"], r["sent"], r["unconnected"], r["queue_peak"],
                   cell(r["queue_empty_after_s"]), r["threads_peak"],
                   cell(r["probes_flood"]["max_s"])))
    if m == "never":
        return ("%d of %d connected, all taken after %s s; send queues peak %.1f MB (at %d s), "
                "%.1f MB at the end; %d ended, %s s (median) / %s s (p90) after their last byte"
                % (r["connected"], r["count"], cell(r["taken_all_s"]), r["send_queue_peak_mb"],
                   r["send_queue_peak_at_s"], r["send_queue_end_mb"], r["ended"],
                   cell(r["end_after_last_byte_median_s"]), cell(r["end_after_last_byte_p90_s"])))
    if m == "half":
        return ("%d from %d address(es): %d taken after %s s, all after %s s; %d held at most; "
                "%d closed by the server; while filling longest %s s (%d no reply), "
                "afterwards longest %s s"
                % (r["count"], r["addresses"], r["fill"], cell(r["fill_s"]),
                   cell(r["all_taken_s"]), r["held_peak"], r["closed_by_server"],
                   cell(r["probes_fill"]["max_s"]), r["probes_fill"]["no_reply"],
                   cell(r["probes_after"]["max_s"])))
    if m == "stop":
        return ("%d stalled (%d ended before the stop), stop by %s: listening socket gone "
                "after %s s; %d peers saw their end, first %s, median %s, last %s s; process "
                "gone after %s s%s%s"
                % (r["stalled"], r["ended_before_stop"], r["how"].split(":")[0],
                   cell(r["listen_gone_s"]), r["peers_ended"], cell(r["peers_first_s"]),
                   cell(r["peers_median_s"]), cell(r["peers_last_s"]), cell(r["process_gone_s"]),
                   "" if r["peers_ended"] == r["stalled"] else
                   "; of the others %d saw it once they read (%.1f MB)"
                   % (r["ended_by_reading"], r["drained_mb"]),
                   "" if r["stop_call_ms"] is None else "; StopServer took %d ms"
                   % r["stop_call_ms"]))
    if m == "reconnect":
        return ("same address longest %s s; %.1f closed by the server a second"
                % (cell(r["same_address"]["max_s"]), r["closed_by_server_per_s"]))
    if m == "resets":
        return "%d sent at %d/s for %g s; the requests after it" % (r["sent"], r["rate"],
                                                                    r["seconds"])
    return ""


def table(path):
    with open(path) as f:
        rows = [json.loads(line) for line in f if line.strip().startswith("{")]
    head = "%-9s %-10s %5s | %4s %8s %8s %9s | %s" % (
        "scenario", "server", "load", "reqs", "no reply", "median s", "longest s", "beside")
    print(head)
    print("-" * 120)
    last = None
    for r in rows:
        if last is not None and r["scenario"] != last:
            print()
        last = r["scenario"]
        p = r["probes"]
        print("%-9s %-10s %5s | %4d %8d %8s %9s | %s" % (
            r["scenario"], r["server"], r["load"], p["n"], p["no_reply"], cell(p["median_s"]),
            cell(p["max_s"]), details(r)))
        if p["why"]:
            print("%-32s   no reply: %s" % ("", ", ".join("%s (%d)" % w for w in p["why"].items())))
        if p.get("slowest"):
            print("%-32s   waits over 2 s (s into the scenario: wait): %s"
                  % ("", ", ".join("%d: %.1f" % tuple(w) for w in p["slowest"])))


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    mode = sys.argv[1]
    if mode == "table":
        table(sys.argv[2])
        return
    port, pid = int(sys.argv[2]), int(sys.argv[3])
    a = sys.argv[4:]
    if mode == "fin":
        fin(port, pid, int(a[0]), float(a[1]), float(a[2]))
    elif mode == "never":
        never(port, pid, int(a[0]), float(a[1]))
    elif mode == "half":
        half(port, pid, int(a[0]), float(a[1]))
    elif mode == "stop":
        stop(port, pid, int(a[0]), float(a[1]), float(a[2]), a[3])
    elif mode == "reconnect":
        reconnect(port, pid, int(a[0]), float(a[1]))
    elif mode == "resets":
        resets(port, pid, int(a[0]), float(a[1]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
