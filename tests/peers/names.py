#!/usr/bin/env python3
"""A scripted address name service: HTTPS (or plain TCP) on a loopback port,
one thread per connection.

    names.py --script FILE [--cert PEM --key PEM | --plain]

Prints "PORT <n>" on its first line once it listens. The script is a JSON list
of cues; request k gets cue k (the last cue repeats). Every request head is
printed, byte for byte, as one line "REQUEST " + the head as a JSON string
(latin-1), before the answer goes out.

A cue is an object:
    status        the status code (200)
    reason        the reason phrase ("OK" / "Not Found" / ...)
    headers       extra header lines, a list of [name, value]
    body          the body text (""), sent as UTF-8
    framing       "length" (Content-Length, the default), "chunked" or "close"
                  (no length: the body ends when the connection does)
    length        a Content-Length to declare in place of the real one
    stall         "headers": never answer; "body": send the head and half the
                  body, then go quiet
    end           how the connection ends after the answer: "abort" (a plain
                  TCP close without a TLS close_notify, the default), "cut"
                  (the same after half the body), "reset" (a TCP reset after
                  half the body)

The peer ends when its standard input closes, so it never outlives the test
that started it.

Plain mode answers any first bytes that are not an HTTP request head with a
plain-text 400, as a web server on a TLS port's neighbour would.
"""

import argparse
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 400: "Bad Request",
           404: "Not Found", 500: "Internal Server Error", 503: "Service Unavailable"}


class Service:
    """The script and the request log, shared by the connections."""

    def __init__(self, script):
        self.script = script
        self.count = 0
        self.lock = threading.Lock()

    def next_cue(self):
        with self.lock:
            cue = self.script[min(self.count, len(self.script) - 1)] if self.script else {}
            self.count += 1
            return cue

    def log(self, head):
        with self.lock:
            sys.stdout.write("REQUEST " + json.dumps(head.decode("latin-1")) + "\n")
            sys.stdout.flush()


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        part = conn.recv(4096)
        if not part or len(head) > 1 << 16:
            return None
        head += part
    return head


def wait_for_close(conn):
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def chunked(body):
    out = b""
    step = 1000
    for i in range(0, len(body), step):
        part = body[i : i + step]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def answer(conn, cue):
    """Sends the cue's answer on the TLS connection `conn`."""
    if cue.get("stall") == "headers":
        wait_for_close(conn)
        return
    status = int(cue.get("status", 200))
    body = cue.get("body", "").encode("utf-8")
    framing = cue.get("framing", "length")
    lines = ["HTTP/1.1 %d %s" % (status, cue.get("reason", REASONS.get(status, "Status")))]
    for name, value in cue.get("headers", []):
        lines.append("%s: %s" % (name, value))
    if framing == "chunked":
        lines.append("Transfer-Encoding: chunked")
        payload = chunked(body)
    else:
        payload = body
        if framing == "length":
            lines.append("Content-Length: %d" % int(cue.get("length", len(body))))
    end = cue.get("end", "abort")
    partial = cue.get("stall") == "body" or end in ("cut", "reset")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") +
                 (payload[: len(payload) // 2] if partial else payload))
    if cue.get("stall") == "body":
        wait_for_close(conn)
        return
    if end == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return
    # The TCP connection ends without a TLS close_notify (shutting the socket
    # down drops the TLS state): everything sent is in the kernel's buffer,
    # and the FIN follows it.
    conn.shutdown(socket.SHUT_WR)
    wait_for_close(conn)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        raw = self.request
        service = self.server.service
        conn = None
        try:
            if self.server.context is None:
                first = raw.recv(4096)
                if first.startswith(b"GET "):
                    service.log(first)
                raw.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            # The TLS socket takes the connection over from `raw`.
            conn = self.server.context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            conn.settimeout(120)
            conn.do_handshake()
            head = read_head(conn)
            if head is None:
                return
            service.log(head)
            answer(conn, service.next_cue())
        except (OSError, ssl.SSLError):
            pass
        finally:
            # Closing never sends a close_notify (only unwrap() would).
            if conn is not None:
                conn.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    server = Server(("127.0.0.1", 0), Handler)
    server.service = Service(script)
    server.context = None
    if not args.plain:
        server.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        server.context.load_cert_chain(args.cert, args.key)
    def watch_stdin():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
