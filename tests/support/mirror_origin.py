#!/usr/bin/env python3
"""Three HTTPS mirror origins in one process, for the tests of the download client.

    mirror_origin.py --port PORT --cert CHAIN.pem --key KEY.pem --config CONFIG.json --log LOG.jsonl
                     [--addresses 127.0.0.11,127.0.0.12,127.0.0.13]

Origin i listens on the i-th address (HTTP/1.1 over TLS), all on PORT. With --port 0 the origins
take a port that is free on every address, so that tests run side by side each with origins of
their own. "port PORT" and then "ready" go to standard output once all three listen. CONFIG.json is read again for every request (replace it whole, e.g. by rename):

    {"files": {"/downloads/mirror-probe.bin": "/abs/probe.bin", ...},
     "faults": [{"origin": 1, "path": "/downloads/a.zip", "status": 404}, ...]}

A path without a file answers 404. The first fault whose "origin" (absent: any) and "path" (absent:
any) match a request changes its answer:

    status          answer this status with a short body ("location" adds a Location header)
    delay_ms        wait this long before answering
    framing         "length" (default: Content-Length), "chunked", or "close" (no length; the
                    connection closes after the body)
    content_length  announce this Content-Length, then hold the body back until the client closes
                    (at most 10 s) and log whether it did ("withheld" event)
    truncate        leave out this many bytes at the end of the body
    append          add this many bytes after the body
    flip            change the byte at this offset
    empty           send no body
    swap            a path: move it to PATH + ".moved" and create a new file at PATH before answering

Every request appends one JSON line to LOG.jsonl: {"event": "request", "origin", "method", "path",
"headers": {lower-case name: value}}. TLS failures log {"event": "tls_error", "origin", "error"}.
"""
import argparse
import errno
import json
import os
import select
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PIECE = 65536


class Origins:
    def __init__(self, config_path, log_path):
        self.config_path = config_path
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def config(self):
        try:
            with open(self.config_path, "rb") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def log(self, record):
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.log_lock:
            with open(self.log_path, "a") as f:
                f.write(line)
                f.flush()


def matching_fault(config, origin, path):
    for fault in config.get("faults", []):
        if "origin" in fault and fault["origin"] is not None and fault["origin"] != origin:
            continue
        if fault.get("path") and fault["path"] != path:
            continue
        return fault
    return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        origins = self.server.origins
        index = self.server.index
        origins.log({"event": "request", "origin": index, "method": self.command, "path": self.path,
                     "headers": {k.lower(): v for k, v in self.headers.items()}})
        config = origins.config()
        fault = matching_fault(config, index, self.path)
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        if fault.get("swap"):
            target = fault["swap"]
            os.rename(target, target + ".moved")
            with open(target, "wb"):
                pass
        if fault.get("status"):
            body = ("status %d\n" % fault["status"]).encode()
            self.send_response(fault["status"])
            if fault.get("location"):
                self.send_header("Location", fault["location"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        source = config.get("files", {}).get(self.path)
        if source is None:
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_file(source, fault)

    def body_pieces(self, source, fault):
        if fault.get("empty"):
            return
        size = os.path.getsize(source)
        keep = max(0, size - int(fault.get("truncate", 0)))
        flip = fault.get("flip")
        offset = 0
        with open(source, "rb") as f:
            while offset < keep:
                piece = bytearray(f.read(min(PIECE, keep - offset)))
                if not piece:
                    break
                if flip is not None and offset <= flip < offset + len(piece):
                    piece[flip - offset] ^= 0xFF
                offset += len(piece)
                yield bytes(piece)
        extra = int(fault.get("append", 0))
        while extra > 0:
            n = min(PIECE, extra)
            extra -= n
            yield b"x" * n

    def body_length(self, source, fault):
        if fault.get("empty"):
            return 0
        size = os.path.getsize(source)
        return max(0, size - int(fault.get("truncate", 0))) + int(fault.get("append", 0))

    def send_file(self, source, fault):
        framing = fault.get("framing", "length")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if "content_length" in fault:
            self.send_header("Content-Length", str(fault["content_length"]))
            self.end_headers()
            self.wfile.flush()
            # Holds the body back: a client that judges the head alone closes the connection.
            readable, _, _ = select.select([self.connection], [], [], 10.0)
            closed = False
            if readable:
                try:
                    closed = self.connection.recv(1) == b""
                except (ssl.SSLError, OSError):
                    closed = True
            self.server.origins.log({"event": "withheld", "origin": self.server.index, "path": self.path,
                                     "client_closed": closed})
            self.close_connection = True
            return
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(self.body_length(source, fault)))
        self.end_headers()
        for piece in self.body_pieces(source, fault):
            if framing == "chunked":
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


class OriginServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, port, index, origins, context):
        self.index = index
        self.origins = origins
        self.context = context
        super().__init__((address, port), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, never in the accepting one.
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.origins.log({"event": "tls_error", "origin": self.index, "error": str(error)})
            return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            try:
                request.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # A client that went away mid-answer (a probe cut off by its limit) is no fault here.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--addresses", default="127.0.0.11,127.0.0.12,127.0.0.13")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    origins = Origins(args.config, args.log)
    addresses = args.addresses.split(",")
    # A port of the kernel's choosing on the first address may be taken on another: then again.
    for attempt in range(50):
        servers = []
        port = args.port
        try:
            for index, address in enumerate(addresses):
                servers.append(OriginServer(address, port, index, origins, context))
                port = servers[0].server_address[1]
            break
        except OSError as error:
            for server in servers:
                server.server_close()
            if args.port != 0 or error.errno != errno.EADDRINUSE or attempt == 49:
                sys.stderr.write("cannot listen on %s:%d: %s\n" % (addresses[len(servers)], port, error))
                return 1
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("port %d\nready\n" % port)
    sys.stdout.flush()
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
