#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, sends one request on each, leaves them idle and
prints the server's resident memory per connection (the growth of the resident set of the server's
process tree, divided by N).

    idle_memory.py PID PORT N [tls]
"""
import os
import resource
import socket
import ssl
import sys
import time


def rss_kib(pid):
    total = 0
    pids = [pid]
    try:
        pids += [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def main():
    pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    use_tls = len(sys.argv) > 4 and sys.argv[4] == "tls"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["http/1.1"])
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    # Warm up (allocator pools, TLS session state) before the first measurement.
    warm = []
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", port))
        if use_tls:
            s = context.wrap_socket(s, server_hostname="localhost")
        s.sendall(request)
        s.recv(65536)
        warm.append(s)
    for s in warm:
        s.close()
    time.sleep(0.5)
    before = rss_kib(pid)
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if use_tls:
            s = context.wrap_socket(s, server_hostname="localhost")
        s.sendall(request)
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
        held.append(s)
    time.sleep(1.0)
    after = rss_kib(pid)
    print(f"{(after - before) / count:.2f}")
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
