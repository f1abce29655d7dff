#!/usr/bin/env python3
"""The throttled link's own ceiling: what plain TCP flows carry through it.

  tcp_flows.py serve HOST PORT           sends each connection the number of bytes it asks for
                                         (one line "BYTES\\n"), then closes; runs until killed
  tcp_flows.py fetch HOST PORT FLOWS MIB fetches MIB MiB as FLOWS parallel flows of equal share,
                                         all started at once; prints "MIB seconds MiB/s"

The flows are opened by the fetching side, so each takes an ephemeral port of its own and with
it a per-flow class of the link, as a client's connections do.
"""
import socket
import sys
import threading
import time

BLOCK = b"z" * (1 << 20)


def serve(host, port):
    listener = socket.create_server((host, port), backlog=64, reuse_port=True)

    def answer(conn):
        with conn:
            wanted = int(conn.makefile("rb").readline())
            while wanted > 0:
                n = min(wanted, len(BLOCK))
                conn.sendall(BLOCK[:n])
                wanted -= n

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


def fetch(host, port, flows, mib):
    total = mib << 20
    shares = [total // flows + (1 if i < total % flows else 0) for i in range(flows)]
    failures = []

    def one(share):
        try:
            with socket.create_connection((host, port)) as conn:
                conn.sendall(b"%d\n" % share)
                got = 0
                while True:
                    data = conn.recv(1 << 20)
                    if not data:
                        break
                    got += len(data)
                if got != share:
                    failures.append(got)
        except OSError as error:
            failures.append(error)

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(s,)) for s in shares]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    if failures:
        print("tcp_flows: short flows: %r" % failures, file=sys.stderr)
        return 1
    print("%d %.3f %.2f" % (mib, seconds, mib / seconds))
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "serve":
        serve(argv[2], int(argv[3]))
    elif len(argv) == 6 and argv[1] == "fetch":
        return fetch(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
