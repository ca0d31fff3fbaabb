#!/usr/bin/env python3
"""Runs hostile clients against a running kestrohttpd while a probe from 127.0.0.2 asks for a page
every 100 ms, and prints, for each attack, the probe's answers and latencies and the server's CPU
and resident memory during it.

    hostile_clients.py PID PORT H3_PORT PEER SECONDS [ATTACK...]

PORT serves HTTP/1.1 and h2c, H3_PORT HTTP/3 (the TLS listener's port); PEER is the hostile_peer
program. The site answers "good.test" (index.html, and big.bin of 16 MiB) and "evil.test", whose
root access file holds 1,700 backtracking rules. Attacks: silent, h2stall, h3stall, rewrite,
ranges, h3vanish (default: all). The stalls run for at least 45 seconds: their streams are reset
after idle_connection_seconds (30 by default), and the report says when the probe was refused.
"""
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

PROBE_SOURCE = "127.0.0.2"


def source(i):
    return f"127.0.0.{10 + i}"


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def http_get(port, host, path, src, extra=b"", timeout=5.0, read_all=False):
    """One request on a new connection; the status (0 when none came) and the bytes read."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: close\r\n" +
                  extra + b"\r\n")
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk if len(data) < 4096 else b""
            if not read_all and b"\r\n\r\n" in data:
                break
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else 0
        return status
    except OSError:
        return 0
    finally:
        s.close()


class Probe(threading.Thread):
    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = False
        self.results = []  # (status, seconds, when it began)

    def run(self):
        while not self.stop:
            start = time.monotonic()
            status = http_get(self.port, "good.test", "/index.html", PROBE_SOURCE)
            self.results.append((status, time.monotonic() - start, start))
            time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))


class Watch(threading.Thread):
    """Samples the server's resident memory."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stop = False
        self.peak = rss_kib(pid)

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.05)


def silent(port, h3_port, peer, seconds, done):
    """Sixteen addresses keep 32 connections each open without sending a byte, reopening every one
    the server closes."""
    held = {}
    closed = 0
    while not done.is_set():
        for a in range(16):
            for k in range(32):
                s = held.get((a, k))
                if s is not None:
                    try:
                        if s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b"":
                            raise ConnectionError
                        continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        s.close()
                        closed += 1
                s = socket.socket()
                try:
                    s.bind((source(a), 0))
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", port))
                    held[(a, k)] = s
                except OSError:
                    s.close()
        done.wait(0.2)
    for s in held.values():
        s.close()
    return f"{closed} silent connections closed by the server"


STALL_SECONDS = 45


def stall_from(addresses, seconds, done, command):
    """Runs the peer `command(address)` from each of `addresses` at once; their reports, counted."""
    procs = [subprocess.Popen(command(source(a)), stdout=subprocess.PIPE, text=True) for a in range(addresses)]
    outs = [p.communicate()[0].strip() for p in procs]
    # The probe goes on until the attack's time is up: it shows the server serving again.
    done.wait(seconds)
    counts = {}
    for out in outs:
        counts[out] = counts.get(out, 0) + 1
    return "; ".join(f"{n} x [{out}]" for out, n in sorted(counts.items()))


def h2stall(port, h3_port, peer, seconds, done):
    """Twenty addresses, one HTTP/2 connection each, 32 streams of big.bin that can never be sent."""
    return stall_from(20, seconds, done,
                      lambda src: [peer, "h2stall", str(port), src, "/big.bin", "32", str(seconds)])


def h3stall(port, h3_port, peer, seconds, done):
    """Eight addresses, one HTTP/3 connection each, 16 streams of big.bin (the in-flight requests
    of one address) that never get credit beyond 16 KiB: together every request permit."""
    return stall_from(8, seconds, done,
                      lambda src: [peer, "h3stall", str(h3_port), src, "/big.bin", "16", str(seconds)])


def run_clients(count, seconds, done, request):
    """Runs `request(i)` over and over on `count` threads until the attack ends; the statuses."""
    statuses = {}
    lock = threading.Lock()

    def client(i):
        while not done.is_set():
            status = request(i)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    done.wait(seconds)
    done.set()
    for t in threads:
        t.join()
    return ", ".join(f"{n} x {s}" for s, n in sorted(statuses.items()))


def rewrite(port, h3_port, peer, seconds, done):
    """Eight clients ask evil.test for pages that run its 1,700 backtracking rules."""
    answers = run_clients(8, seconds, done,
                          lambda i: http_get(port, "evil.test", "/" + "a" * 18 + "!", source(i), timeout=30))
    return "evil.test answers: " + answers


def ranges(port, h3_port, peer, seconds, done):
    """Eight clients ask for big.bin with eight ranges that each cover the whole file."""
    header = b"Range: bytes=" + b",".join([b"0-"] * 8) + b"\r\n"
    answers = run_clients(8, seconds, done,
                          lambda i: http_get(port, "good.test", "/big.bin", source(i), extra=header, timeout=30,
                                             read_all=True))
    return "amplified requests answered: " + answers


ATTACKS = {"silent": silent, "h2stall": h2stall, "h3stall": h3stall, "rewrite": rewrite, "ranges": ranges}


def run_attack(name, pid, port, h3_port, peer, seconds):
    if name.endswith("stall"):
        seconds = max(seconds, STALL_SECONDS)
    probe = Probe(port)
    watch = Watch(pid)
    done = threading.Event()
    cpu0, wall0 = cpu_seconds(pid), time.monotonic()
    probe.start()
    watch.start()
    timer = threading.Timer(seconds, done.set)
    timer.start()
    note = ATTACKS[name](port, h3_port, peer, seconds, done)
    timer.cancel()
    wall = time.monotonic() - wall0
    cpu = cpu_seconds(pid) - cpu0
    probe.stop = watch.stop = True
    probe.join()
    watch.join()
    times = sorted(t for s, t, _ in probe.results if s == 200)
    failures = [at - wall0 for s, _, at in probe.results if s != 200]
    failed = len(failures)
    refused = f" (from {failures[0]:.1f} s to {failures[-1]:.1f} s)" if failures else ""

    def q(p):
        return f"{1000 * times[min(len(times) - 1, int(p * len(times)))]:.1f}" if times else "-"

    print(f"{name}: probe {len(times)} x 200, {failed} failed{refused}; latency ms p50 {q(0.5)} p99 {q(0.99)} "
          f"max {q(1.0)}; server CPU {cpu:.1f} s in {wall:.1f} s ({100 * cpu / wall:.0f}%), "
          f"peak RSS {watch.peak / 1024:.0f} MiB; {note}")
    sys.stdout.flush()
    time.sleep(2)


def tls_idle(port, count, first):
    """Opens `count` TLS keep-alive connections, 25 from each address from 127.0.0.`first` on, with one
    request answered on each, and returns them open."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["http/1.1"])
    held = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{first + i // 25}", 0))
        s = context.wrap_socket(s, server_hostname="localhost")
        s.sendall(b"GET /index.html HTTP/1.1\r\nHost: good.test\r\n\r\n")
        got = b""
        while b"probe page" not in got:
            got += s.recv(65536)
        held.append(s)
    return held


def h3_vanish(peer, h3_port, count, first):
    out = subprocess.run([peer, "h3vanish", str(h3_port), "/index.html", str(count), str(first)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.exit(f"h3vanish failed: {out.stderr.strip()}")


def h3_memory(pid, h3_port, peer, count):
    """The resident memory of `count` HTTP/3 connections whose client vanished after one request,
    beside as many idle TLS keep-alive connections (within max_connections, 25 per address)."""
    # Warm up: the allocator's pools and the threads' arenas, for both kinds.
    for s in tls_idle(h3_port, 50, 100):
        s.close()
    h3_vanish(peer, h3_port, 25, 110)
    time.sleep(1)
    before = rss_kib(pid)
    held = tls_idle(h3_port, count, 120)
    time.sleep(1)
    tls = rss_kib(pid) - before
    for s in held:
        s.close()
    time.sleep(1)
    before = rss_kib(pid)
    h3_vanish(peer, h3_port, count, 10)
    time.sleep(1)
    h3 = rss_kib(pid) - before
    print(f"h3vanish: {count} HTTP/3 connections whose client vanished: server RSS +{h3} KiB, {h3 / count:.1f} KiB "
          f"each; {count} idle TLS keep-alive connections: +{tls} KiB, {tls / count:.1f} KiB each")


def main():
    pid, port, h3_port, peer, seconds = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4],
                                         int(sys.argv[5]))
    wanted = sys.argv[6:] or ["silent", "h2stall", "h3stall", "rewrite", "ranges", "h3vanish"]
    for name in wanted:
        if name == "h3vanish":
            h3_memory(pid, h3_port, peer, 200)
        else:
            run_attack(name, pid, port, h3_port, peer, seconds)


if __name__ == "__main__":
    main()
