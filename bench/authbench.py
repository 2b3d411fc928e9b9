#!/usr/bin/env python3
"""Public-file latency while clients send wrong passwords; 127.0.0.1 only.

  authbench.py PORT COUNT ATTACKERS
prints the median time of COUNT requests of a public file with no other
traffic and then while ATTACKERS clients send a listed user with a wrong
password in a loop, and the median time of a refused login with a listed and
with an unlisted user name.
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


def main():
    port, count, attackers = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    median(port, "/pub.txt", 20)  # warm-up
    quiet = median(port, "/pub.txt", count)

    stop = threading.Event()
    tries = [0]

    def attack():
        while not stop.is_set():
            fetch(port, "/private/x.txt", "anna:wrong")
            tries[0] += 1

    threads = [threading.Thread(target=attack) for _ in range(attackers)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    loaded = median(port, "/pub.txt", count)
    stop.set()
    for t in threads:
        t.join()

    known = median(port, "/private/x.txt", 15, "anna:wrong", "HTTP/1.0 401")
    unknown = median(port, "/private/x.txt", 15, "nobody:wrong", "HTTP/1.0 401")
    print("public file, median of %d requests:" % count)
    print("  alone                          %8.1f ms" % quiet)
    print("  with %d wrong-password clients  %8.1f ms  (%.2f x; %d wrong logins meanwhile)"
          % (attackers, loaded, loaded / quiet, tries[0]))
    print("refused login, median of 15:")
    print("  listed user, wrong password    %8.1f ms" % known)
    print("  unlisted user                  %8.1f ms" % unknown)


if __name__ == "__main__":
    main()
