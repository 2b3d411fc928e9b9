#!/usr/bin/env python3
"""Logins and guessing clients; 127.0.0.0/8 only.

  authbench.py public PORT COUNT ATTACKERS[,ATTACKERS...] [LABEL]
prints the median time of COUNT requests of a public file with no other
traffic and then while ATTACKERS clients send a listed user with a wrong
password in a loop (each one a fresh password), for each number given, and
the median time of a refused login with a listed and with an unlisted user
name.

  authbench.py login PORT GUESSERS[,GUESSERS...] LOGINS [LABEL [FROM]]
prints, for each number of guessing clients, the median time of LOGINS
first logins (each by a user of its own, u0, u1, ... with password pw-u0,
pw-u1, ...) from 127.0.0.1. FROM says where the guessers connect from:
"one" (default) 127.0.0.2, "many" 127.0.0.2 ... 127.0.0.65 (guesser n from
the (n mod 64)th), "own" 127.0.0.1, the address of the logins.

  authbench.py rate PORT PATH SECONDS CLIENTS [LABEL [USER:PASSWORD]]
prints the requests per second that CLIENTS clients in a loop get for PATH,
with those credentials when given.
LABEL names the run (the engine, the cores it had).
"""
import base64
import socket
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"
GUESS_HOST = "127.0.0.2"
GUESS_FROM = {
    "one": (lambda n: GUESS_HOST, GUESS_HOST),
    "many": (lambda n: "127.0.0.%d" % (2 + n % 64), "64 addresses 127.0.0.2-65"),
    "own": (lambda n: HOST, HOST + ", its own address"),
}


def fetch(port, path, auth=None, source=None):
    request = "GET %s HTTP/1.0\r\n" % path
    if auth:
        request += "Authorization: Basic %s\r\n" % base64.b64encode(auth.encode()).decode()
    request += "\r\n"
    start = time.perf_counter()
    s = socket.create_connection((HOST, port), source_address=(source, 0) if source else None)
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


class Guessers:
    """ATTACKERS clients sending a listed user with fresh wrong passwords."""

    def __init__(self, port, count, source=lambda n: None):
        self.stop = threading.Event()
        self.tries = 0

        def attack(n):
            i = 0
            while not self.stop.is_set():
                fetch(port, "/private/x.txt", "anna:wrong%d-%d" % (n, i), source(n))
                self.tries += 1
                i += 1

        self.threads = [threading.Thread(target=attack, args=(n,)) for n in range(count)]
        for t in self.threads:
            t.start()
        time.sleep(1.0 if count else 0)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        return self.tries


def public(port, count, counts, label):
    median(port, "/pub.txt", 20)  # warm-up
    quiet = median(port, "/pub.txt", count)
    # Each row against a median alone taken just before it, since the load
    # of a shared machine drifts.
    rows = []
    for n in counts:
        before = median(port, "/pub.txt", count)
        g = Guessers(port, n)
        loaded = median(port, "/pub.txt", count)
        rows.append((n, before, loaded, g.end()))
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


def login(port, counts, logins, label, spread):
    median(port, "/pub.txt", 5)  # warm-up
    user = 0
    source, where = GUESS_FROM[spread]
    print("%sfirst login from %s, median of %d, beside clients guessing from %s:"
          % (label + ": " if label else "", HOST, logins, where))
    for n in counts:
        g = Guessers(port, n, source)
        times = []
        for _ in range(logins):
            ms, status = fetch(port, "/private/x.txt", "u%d:pw-u%d" % (user, user))
            user += 1
            if status != "HTTP/1.0 200":
                raise SystemExit("a first login answered %r" % status)
            times.append(ms)
        tries = g.end()
        print("  beside %2d guessing clients %8.1f ms  (max %.1f ms; %d guesses meanwhile)"
              % (n, statistics.median(times), max(times), tries))


def rate(port, path, seconds, clients, label, auth=None):
    median(port, path, 5, auth)  # warm-up; a login is verified once
    stop = threading.Event()
    done = [0] * clients

    def run(n):
        while not stop.is_set():
            fetch(port, path, auth)
            done[n] += 1

    threads = [threading.Thread(target=run, args=(n,)) for n in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    print("%s%s, %d clients: %8.1f requests/s" % (label + ": " if label else "", path, clients,
                                                sum(done) / elapsed))


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    label = lambda i: sys.argv[i] if len(sys.argv) > i else ""
    if mode == "public":
        public(port, int(sys.argv[3]), [int(n) for n in sys.argv[4].split(",")], label(5))
    elif mode == "login":
        login(port, [int(n) for n in sys.argv[3].split(",")], int(sys.argv[4]), label(5),
              label(6) or "one")
    elif mode == "rate":
        rate(port, sys.argv[3], float(sys.argv[4]), int(sys.argv[5]), label(6), label(7) or None)
    else:
        raise SystemExit("unknown mode %r" % mode)


if __name__ == "__main__":
    main()
