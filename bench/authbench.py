#!/usr/bin/env python3
"""Public-file latency while clients send wrong passwords; 127.0.0.1 only.

  authbench.py PORT COUNT ATTACKERS[,ATTACKERS...] [LABEL]
prints the median time of COUNT requests of a public file with no other
traffic and then while ATTACKERS clients send a listed user with a wrong
password in a loop (each one a fresh password), for each number given, and
the median time of a refused login with a listed and with an unlisted user
name; LABEL names the run (for example the cores it had).
"""
import base64
import socket
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"


def fetch(port, path, auth=None):
    request = "GET %s HTTP/1.0\r\n" % path
    if auth:
        request += "Authorization: Basic %s\r\n" % base64.b64encode(auth.encode()).decode()
    request += "\r\n"
    start = time.perf_counter()
    s = socket.create_connection((HOST, port))
    s.sendall(request.encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return (time.perf_counter() - start) * 1000.0, data[:12].decode(errors="replace")


def median(port, path, count, auth=None, expect="HTTP/1.0 200"):
    times = []
    for _ in range(count):
        ms, status = fetch(port, path, auth)
        if status != expect:
            raise SystemExit("%s answered %r, not %r" % (path, status, expect))
        times.append(ms)
    return statistics.median(times)


def beside_attackers(port, count, attackers):
    """Median of the public file while ATTACKERS clients guess; and the guesses."""
    stop = threading.Event()
    tries = [0]

    def attack(n):
        i = 0
        while not stop.is_set():
            fetch(port, "/private/x.txt", "anna:wrong%d-%d" % (n, i))
            tries[0] += 1
            i += 1

    threads = [threading.Thread(target=attack, args=(n,)) for n in range(attackers)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    loaded = median(port, "/pub.txt", count)
    stop.set()
    for t in threads:
        t.join()
    return loaded, tries[0]


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    counts = [int(n) for n in sys.argv[3].split(",")]
    label = sys.argv[4] if len(sys.argv) > 4 else ""
    median(port, "/pub.txt", 20)  # warm-up
    quiet = median(port, "/pub.txt", count)
    # Each row against a median alone taken just before it, since the load
    # of a shared machine drifts.
    rows = []
    for n in counts:
        before = median(port, "/pub.txt", count)
        rows.append((n, before) + beside_attackers(port, count, n))
    known = median(port, "/private/x.txt", 15, "anna:wrong", "HTTP/1.0 401")
    unknown = median(port, "/private/x.txt", 15, "nobody:wrong", "HTTP/1.0 401")
    print("%spublic file, median of %d requests:" % (label + ": " if label else "", count))
    print("  alone                           %8.1f ms" % quiet)
    for n, before, loaded, tries in rows:
        print("  beside %2d wrong-password clients %8.1f ms  (%.2f x of %.1f ms just before;"
              " %d wrong logins meanwhile)" % (n, loaded, loaded / before, before, tries))
    print("refused login, median of 15:")
    print("  listed user, wrong password     %8.1f ms" % known)
    print("  unlisted user                   %8.1f ms" % unknown)


if __name__ == "__main__":
    main()
