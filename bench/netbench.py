#!/usr/bin/env python3
"""Measurements of bench/run that need more than ab and curl; 127.0.0.1 only.

  netbench.py latency PORT PATH COUNT        -> "median_ms p99_ms"
  netbench.py idle PORT COUNT PID THREADED   -> "base_kb with_kb seconds held"
  netbench.py halfheader PORT COUNT PID PATH -> "seconds held median_ms max_ms"
  netbench.py body PORT COUNT PID            -> "before_kb during_kb after_kb sent_mb"
  netbench.py table RESULTS                  -> prints the table
  netbench.py note WHAT WHY                  -> keeps why a figure is short or missing

A connect or request that fails never ends a measurement: it is noted (in
the file NETBENCH_NOTES, for the row NETBENCH_ROW), and the table prints the
reason beside the figure.
"""
import errno
import json
import os
import socket
import statistics
import sys
import time

HOST = "127.0.0.1"


def why(error):
    """A short reason for a failed connect or request, for the table."""
    if isinstance(error, ConnectionRefusedError):
        return "connects refused"
    if isinstance(error, (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)):
        return "reset by the server"
    if isinstance(error, (socket.timeout, TimeoutError)):
        return "no answer in time (not accepted, or not served)"
    if isinstance(error, OSError) and error.errno == errno.EADDRNOTAVAIL:
        return "out of local ports"
    if isinstance(error, OSError) and error.errno in (errno.EMFILE, errno.ENFILE):
        return "the benchmark is out of descriptors"
    return "%s: %s" % (type(error).__name__, error)


def note(what, reason):
    """Keeps why a figure is short or missing, for the table (bench/run
    names the file in NETBENCH_NOTES and the row in NETBENCH_ROW)."""
    sys.stderr.write("   %s: %s\n" % (what, reason))
    path = os.environ.get("NETBENCH_NOTES")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"row": os.environ.get("NETBENCH_ROW", ""), "what": what,
                                "why": reason}) + "\n")


def prefix_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            for item in f.read().split(b"\0"):
                if item.startswith(b"WINEPREFIX="):
                    return item[len(b"WINEPREFIX="):]
    except OSError:
        pass
    return None


def descriptors(pid):
    """The descriptors held by pid and its soft limit, or None."""
    try:
        held = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/limits" % pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    return held, int(line.split()[3])
    except (OSError, ValueError, IndexError):
        pass
    return None


def wine_server_of(pid):
    """The wineserver of the Wine program pid (the one of its prefix), or None."""
    prefix = prefix_of(pid)
    if prefix is None:
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if not f.read().startswith("wineserver"):
                    continue
        except OSError:
            continue
        if prefix_of(int(entry)) == prefix:
            return int(entry)
    return None


class Shortage:
    """Watches the descriptors of a server and, under Wine, of its
    wineserver, which holds one for every socket of every Wine program;
    tells when one came near its limit."""

    def __init__(self, pid):
        self.watched = [("the server", pid)]
        server = wine_server_of(pid)
        if server:
            self.watched.append(("the Wine server", server))
        self.peak = {}

    def sample(self):
        for name, pid in self.watched:
            d = descriptors(pid)
            if d and d[0] > self.peak.get(name, (0, 0))[0]:
                self.peak[name] = d

    def reason(self):
        for name, (held, limit) in self.peak.items():
            if held >= limit - max(16, limit // 100):
                return "%s ran out of descriptors (%d of its %d)" % (name, held, limit)
        return None


# Whether the server still answered after the last hold() that fell short.
SERVER = {"answers": True}


def answers(port, path="/1k.bin"):
    """Whether an ordinary request is still answered within 10 s."""
    try:
        s = socket.create_connection((HOST, port), timeout=10)
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        got = s.recv(65536)
        s.close()
        return bool(got)
    except OSError:
        return False


def latency(port, path, count):
    request = ("GET %s HTTP/1.0\r\n\r\n" % path).encode()
    times, failed, reason = [], 0, None
    for _ in range(count):
        start = time.perf_counter()
        got = 0
        try:
            s = socket.create_connection((HOST, port), timeout=60)
            s.sendall(request)
            while True:
                data = s.recv(65536)
                if not data:
                    break
                got += len(data)
            s.close()
        except OSError as e:
            reason = why(e)
        if got == 0:
            failed += 1
            reason = reason or "no reply"
            continue
        times.append((time.perf_counter() - start) * 1000.0)
    if failed:
        note("latency", "%d of %d requests failed: %s" % (failed, count, reason))
    if not times:
        print("nan nan")
        return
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


def settle(pids, longest, quiet):
    """Waits, at most longest seconds, until the thread count has not
    changed for quiet seconds."""
    end, last, since = time.time() + longest, -1, time.time()
    while time.time() < end and time.time() - since < quiet:
        threads = status_sum(pids, "Threads")
        if threads != last:
            last, since = threads, time.time()
        time.sleep(0.1)


def hold(port, count, pid, threaded, payload=b"", first_batch=None, what=None):
    """Opens count connections in batches, so that the listen backlog never
    overflows, each sending payload and then nothing more; first_batch is
    called once the first batch is open. Returns the
    sockets, the server's resident memory before and at the most connections
    held, the seconds until that peak, and how many were held at once. When
    fewer than count are held, notes why under the name what."""
    what = what or "%d connections" % count
    SERVER["answers"] = True
    shortage = Shortage(pid)
    failure = None
    pids = process_tree(pid)
    # Threads of connections closed before still end: wait until they have.
    settle(pids, 15, 1)
    base_kb = status_sum(pids, "VmRSS")
    base_threads = status_sum(pids, "Threads")
    socks = []
    start = time.perf_counter()
    deadline = time.time() + max(60, count * 0.05)
    batch = 50
    # The peak counts: the thread-per-connection servers drop idle
    # connections after a while, and may do so before the last one arrived.
    peak = (base_threads, base_kb, 0.0)

    def sample():
        nonlocal peak
        shortage.sample()
        threads = status_sum(pids, "Threads")
        if threads > peak[0]:
            peak = (threads, status_sum(pids, "VmRSS"), time.perf_counter() - start)
        return threads

    while len(socks) < count and time.time() < deadline and not failure:
        for _ in range(min(batch, count - len(socks))):
            # A connect the server's queue cannot take waits for long: 30 s is
            # a server that no longer accepts.
            try:
                s = socket.create_connection((HOST, port), timeout=30)
                s.settimeout(None)
                if payload:
                    s.sendall(payload)
            except OSError as e:
                failure = why(e)
                break
            socks.append(s)
        if first_batch and socks and len(socks) <= batch:
            first_batch()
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
        # An ordinary request's thread may be counted too.
        held = min(count, peak[0] - base_threads)
        with_kb, accepted_s = peak[1], peak[2]
    else:
        time.sleep(2)
        held = len(socks)
        with_kb = status_sum(process_tree(pid), "VmRSS")
        accepted_s = time.perf_counter() - start
    sys.stderr.write("   %d connections opened, at most %d held at once\n" % (len(socks), held))
    if held < count:
        reasons = [r for r in (shortage.reason(), failure) if r]
        if not reasons and len(socks) < count:
            reasons.append("only %d opened within %.0f s" % (len(socks), time.perf_counter() - start))
        if not reasons:
            reasons.append("the server took no more")
        SERVER["answers"] = answers(port)
        if not SERVER["answers"]:
            reasons.append("an ordinary request is no longer answered")
        note(what, "%d of %d held: %s" % (held, count, "; ".join(reasons)))
    return socks, base_kb, with_kb, accepted_s, held


def idle(port, count, pid, threaded):
    """The server's resident memory with count idle connections."""
    socks, base_kb, with_kb, accepted_s, held = hold(port, count, pid, threaded,
                                                     what="%d idle" % count)
    for s in socks:
        s.close()
    print("%d %d %.1f %d" % (base_kb, with_kb, accepted_s, held))


def halfheader(port, count, pid, path):
    """Ordinary requests while count clients send half a header and wait:
    the seconds until all were held, and the median and longest time of the
    requests for path made one at a time from the first batch on, while the
    rest arrive, and 20 more once they are all held."""
    request = ("GET %s HTTP/1.0\r\n\r\n" % path).encode()
    times = []
    failures = {}
    opening = [True]

    # The time of one request, or None when it failed (the reason is counted).
    def ordinary():
        start = time.perf_counter()
        try:
            s = socket.create_connection((HOST, port), timeout=60)
            s.sendall(request)
            while s.recv(65536):
                pass
            s.close()
        except OSError as e:
            r = why(e)
            failures[r] = failures.get(r, 0) + 1
            return None
        return (time.perf_counter() - start) * 1000.0

    def meanwhile():
        while opening[0]:
            times.append(ordinary())
            time.sleep(0.05)

    import threading
    side = threading.Thread(target=meanwhile)
    socks, _, _, accepted_s, held = hold(port, count, pid, True, b"GET /x HTTP/1.0\r\nHost: a",
                                         lambda: side.start(), "%d half headers" % count)
    opening[0] = False
    if side.is_alive():
        side.join()
    # A server that answers nothing would hold this row for 20 time-outs.
    for _ in range(20 if SERVER["answers"] else 0):
        times.append(ordinary())
        if times[-3:] == [None] * 3:
            break
        time.sleep(0.05)
    for s in socks:
        s.close()
    done = [t for t in times if t is not None]
    if failures:
        note("%d half headers" % count, "%d of %d ordinary requests failed: %s"
             % (len(times) - len(done), len(times),
                ", ".join("%s (%d)" % (r, n) for r, n in failures.items())))
    if done:
        print("%.1f %d %.3f %.3f" % (accepted_s, held, statistics.median(done), max(done)))
    else:
        print("%.1f %d nan nan" % (accepted_s, held))


def body(port, count, pid):
    """The server's resident memory before, while and after count clients
    each send a GET with Content-Length 4000000 and 3.9 MB of body and wait."""
    pids = process_tree(pid)
    # On a loaded machine the thousands of connections before may take long
    # to end.
    settle(pids, 90, 3)
    before_kb = status_sum(pids, "VmRSS")
    base_threads = status_sum(pids, "Threads")
    request = b"GET /x HTTP/1.0\r\nContent-Length: 4000000\r\n\r\n" + b"b" * 3900000
    socks, sent = [], []
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=30)
        except OSError as e:
            note("%d bodies" % count, "%d of %d connected: %s" % (len(socks), count, why(e)))
            break
        s.setblocking(False)
        socks.append(s)
        sent.append(0)
    # Every client sends what the server takes; one the server has dropped
    # (reset) or that takes nothing more for 5 s stops sending.
    during_kb, last_progress = before_kb, time.time()
    while time.time() - last_progress < 5:
        progress = False
        for i, s in enumerate(socks):
            if sent[i] < 0 or sent[i] >= len(request):
                continue
            try:
                n = s.send(request[sent[i]:sent[i] + 262144])
                if n > 0:
                    sent[i] += n
                    progress = True
            except BlockingIOError:
                pass
            except OSError:
                sent[i] = -sent[i] - 1
        if progress:
            last_progress = time.time()
        during_kb = max(during_kb, status_sum(pids, "VmRSS"))
        time.sleep(0.05)
    time.sleep(1)
    during_kb = max(during_kb, status_sum(pids, "VmRSS"))
    total = sum(n if n >= 0 else -n - 1 for n in sent)
    for s in socks:
        s.close()
    # The connections end (a drain may still read what a client sent), then
    # the memory is read.
    end = time.time() + 60
    while time.time() < end and status_sum(pids, "Threads") > base_threads + 2:
        time.sleep(0.2)
    settle(pids, 10, 1)
    after_kb = status_sum(pids, "VmRSS")
    print("%d %d %d %.1f" % (before_kb, during_kb, after_kb, total / 1e6))


def table(results_file):
    with open(results_file) as f:
        rows = json.load(f)
    by_name = {r["name"]: r for r in rows}
    ceil = by_name.get("ceiling (Wine)")
    lighttpd = by_name.get("lighttpd")
    # Why a figure is short or missing, beside its line.
    notes = []
    path = os.environ.get("NETBENCH_NOTES")
    if path and os.path.exists(path):
        with open(path) as f:
            notes = [json.loads(line) for line in f if line.strip()]

    def beside(name, what):
        found = [n["why"] for n in notes if n["row"] == name and n["what"] == what]
        return "".join(" -- %s" % w for w in found)

    def shown(v):
        return v is not None and v == v  # neither missing nor NaN

    def ratio(value, ref, key):
        if not ref or not shown(ref.get(key)) or not ref.get(key) or not shown(value):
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
            cell = (fmt % v if shown(v) else "-") + " (%s, %s)" % (
                ratio(v, ceil, key), ratio(v, lighttpd, key))
            line += " | %-26s" % cell
        print(line)
    for r in rows:
        for n in notes:
            if n["row"] == r["name"] and n["what"] in ("answer", "ab", "latency", "download"):
                print("  %s, %s: %s" % (r["name"], n["what"], n["why"]))
    print()
    for r in rows:
        if r.get("held") or beside(r["name"], "1000 idle"):
            print("%-18s %d of 1000 idle connections held at once (after %.1f s); RSS before %.1f MB%s"
                  % (r["name"], r.get("held", 0), r.get("accept_s", 0), r.get("base_mb", 0),
                     beside(r["name"], "1000 idle")))
    for r in rows:
        for half in r.get("half", []):
            print("%-18s %d of %d half-sent headers held at once (after %.1f s); a request meanwhile:"
                  " median %.1f ms, longest %.1f ms%s"
                  % (r["name"], half["held"], half["count"], half["s"], half["median_ms"],
                     half["max_ms"], beside(r["name"], "%d half headers" % half["count"])))
    for r in rows:
        if r.get("body"):
            b = r["body"]
            print("%-18s %d clients holding a 3.9 MB body: RSS before %.1f MB, during %.1f MB,"
                  " after %.1f MB; %.1f MB sent in all%s"
                  % (r["name"], b["clients"], b["before_kb"] / 1024.0, b["during_kb"] / 1024.0,
                     b["after_kb"] / 1024.0, b["sent_mb"],
                     beside(r["name"], "%d bodies" % b["clients"])))
    program = by_name.get("Pellicot (Wine)")
    if program and ceil:
        print()
        print("targets for Pellicot.exe against the ceiling of this run:")

        def target(what, ok, detail):
            print("  %-4s %-44s %s" % ("met" if ok else "MISS", what, detail))

        target("requests/s at least 90%", program["rps"] >= 0.9 * ceil["rps"],
               "%.2f of the ceiling's" % (program["rps"] / ceil["rps"]))
        target("median request within 1 ms", program["median_ms"] <= ceil["median_ms"] + 1.0,
               "%+.3f ms" % (program["median_ms"] - ceil["median_ms"]))
        if ceil.get("held") and "accept_s" in program:
            ok = program["held"] >= 1000 and program["accept_s"] <= 1.5 * ceil["accept_s"]
            target("all 1000 idle held within 1.5 x", ok,
                   "%d held after %.1f s, ceiling %d after %.1f s"
                   % (program["held"], program["accept_s"], ceil["held"], ceil["accept_s"]))
        ceil_half = {h["count"]: h for h in ceil.get("half", [])}
        for half in program.get("half", []):
            c = ceil_half.get(half["count"])
            if not c:
                continue
            n = half["count"]
            target("all %d half-headers held within 1.5 x" % n,
                   half["held"] >= n and half["s"] <= 1.5 * c["s"],
                   "%d held after %.1f s, ceiling %d after %.1f s" % (half["held"], half["s"],
                                                                      c["held"], c["s"]))
            target("request under %d half-headers, median at most 2 x" % n,
                   half["median_ms"] <= 2 * c["median_ms"],
                   "%.1f ms, ceiling %.1f ms" % (half["median_ms"], c["median_ms"]))
        b = program.get("body")
        if b:
            # 34 MB as first measured, 64 KB a client, and a few MB.
            bound = 34 * 1024 + b["clients"] * 64 + 5 * 1024
            target("RSS with %d body-holding clients bounded" % b["clients"],
                   b["during_kb"] <= bound and b["after_kb"] <= bound,
                   "during %.1f MB, after %.1f MB, bound %.1f MB"
                   % (b["during_kb"] / 1024.0, b["after_kb"] / 1024.0, bound / 1024.0))
            # Under Wine every connection's thread costs what an idle one
            # does; what a client sends may add 64 KB to it.
            grown = b["before_kb"] + b["clients"] * (program["per_conn_kb"] + 64) + 5 * 1024
            target("the same, beyond the cost of an idle connection",
                   b["during_kb"] <= grown and b["after_kb"] <= b["before_kb"] + 5 * 1024,
                   "bound %.1f MB during (%.0f KB an idle connection), before + 5 MB after"
                   % (grown / 1024.0, program["per_conn_kb"]))


def main():
    cmd = sys.argv[1]
    if cmd == "latency":
        latency(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif cmd == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1")
    elif cmd == "halfheader":
        halfheader(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif cmd == "body":
        body(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "table":
        table(sys.argv[2])
    elif cmd == "note":
        note(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
