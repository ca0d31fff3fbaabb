#!/usr/bin/env python3
"""Hits a server with bursts of new connections and prints its resident memory (KiB) before and
right after the bursts.

    burst_memory.py PID PORT CONNECTIONS [PATH] [AT_ONCE]

Each burst opens up to AT_ONCE connections (default 4000, within the admission settings of the
benchmarks), sends one keep-alive request for PATH on each, reads every answer whole, and closes
them all; bursts follow each other until CONNECTIONS connections have been served.
"""
import resource
import selectors
import socket
import sys
import time

from idle_memory import rss_kib


def burst(port, count, request):
    selector = selectors.DefaultSelector()
    conns = {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        conns[s] = bytearray()
        selector.register(s, selectors.EVENT_READ)
    done = 0
    while done < count:
        for key, _ in selector.select(timeout=30):
            s = key.fileobj
            chunk = s.recv(262144)
            got = conns[s]
            got += chunk
            head_end = got.find(b"\r\n\r\n")
            if head_end < 0 and chunk:
                continue
            length = 0
            for line in bytes(got[:head_end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if not chunk or len(got) >= head_end + 4 + length:
                selector.unregister(s)
                done += 1
    for s in conns:
        s.close()
    selector.close()


def main():
    pid, port, total = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    path = sys.argv[4] if len(sys.argv) > 4 else "/"
    at_once = int(sys.argv[5]) if len(sys.argv) > 5 else 4000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, at_once + 1000), hard))
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    burst(port, 10, request)
    time.sleep(0.5)
    before = rss_kib(pid)
    left = total
    while left > 0:
        n = min(left, at_once)
        burst(port, n, request)
        left -= n
    time.sleep(1.0)
    after = rss_kib(pid)
    print(before, after)


if __name__ == "__main__":
    main()
