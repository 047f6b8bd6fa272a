#!/usr/bin/env python3
"""A scripted node for the node-client and solo tests: HTTP/1.1 (optionally
over TLS) on a loopback port, with a chunked server-sent event stream.

Started as `node.py [--host 127.0.0.1] [--port 0] [--cert C --key K]`, it
prints one line `{"type":"listening","port":N}` on stdout and then reads
commands from stdin, one JSON object per line, answering each with
`{"type":"ack","seq":S}` (S counts the commands from 1). Everything it sees
is reported on stdout as one JSON line per event:

  {"type":"request","n":K,"method":M,"target":T,"headers":[[name,value],...],
   "body":TEXT,"raw":BASE64}            every request, byte for byte in "raw"
  {"type":"events_open","n":K}          an event-stream reply has started
  {"type":"events_closed","n":K}        an event stream has ended

Commands:
  {"cmd":"route","path":P,"reply":R}    the default reply for P: a whole
                                        request target (with its query), or
                                        a path, which serves every query
  {"cmd":"queue","path":P,"replies":[R,...]}
                                        replies used once each, in order,
                                        before the default
  {"cmd":"event","chunks":[TEXT,...]}   sends each text as one chunk to every
                                        open event stream
  {"cmd":"release","name":N}            lets the replies held under N go
  {"cmd":"end_events"}                  ends every open event stream cleanly
  {"cmd":"drop_events"}                 closes every event stream's socket
  {"cmd":"sync"}                        nothing but the acknowledgement: every
                                        report before it has been written
  {"cmd":"quit"}

A reply R is an object:
  status (200), reason ("OK"; null sends an empty phrase),
  body (text, ""), mode: "length" | "chunked" | "close" | "raw",
  chunks (for "chunked": the body's pieces), headers ([[name,value],...]),
  drop_after (send the headers and only this many body bytes, then close),
  drip (seconds between body bytes: the head goes at once, then the body
  one byte at a time),
  stall (seconds to wait before answering), hold (a name: reports
  {"type":"held","name":N} and answers only once N is released; a released
  name stays open), raw (for "raw": the whole
  answer as text), events (for /api/events with status 200: keep the stream
  open and register it; the default for that path).
Without any reply for a path the answer is 404 "no route".
"""

import argparse
import asyncio
import base64
import json
import ssl
import sys

REASONS = {200: "OK", 302: "Found", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
           409: "Conflict", 500: "Internal Server Error", 503: "Service Unavailable"}


class Node:
    def __init__(self):
        self.routes = {}
        self.queues = {}
        self.requests = 0
        self.streams = {}
        self.stream_count = 0
        self.gates = {}

    def gate(self, name):
        if name not in self.gates:
            self.gates[name] = asyncio.Event()
        return self.gates[name]

    def emit(self, obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def reply_for(self, target):
        path = target.split("?", 1)[0]
        for key in (target, path):
            queue = self.queues.get(key)
            if queue:
                return queue.pop(0)
        for key in (target, path):
            if key in self.routes:
                return self.routes[key]
        if path == "/api/events":
            return {"events": True}
        return {"status": 404, "body": "no route"}

    async def handle(self, reader, writer):
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
                    return
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
                headers = []
                length = 0
                for line in lines[1:]:
                    if not line:
                        continue
                    name, _, value = line.partition(":")
                    headers.append([name, value.strip()])
                    if name.lower() == "content-length":
                        length = int(value.strip())
                body = await reader.readexactly(length) if length else b""
                self.requests += 1
                self.emit({"type": "request", "n": self.requests, "method": method, "target": target,
                           "headers": headers, "body": body.decode("utf-8", "replace"),
                           "raw": base64.b64encode(head + body).decode("ascii")})
                reply = self.reply_for(target)
                keep = await self.answer(reply, writer)
                if not keep:
                    return
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    async def answer(self, reply, writer):
        if reply.get("stall"):
            await asyncio.sleep(float(reply["stall"]))
        if reply.get("hold"):
            self.emit({"type": "held", "name": reply["hold"]})
            await self.gate(reply["hold"]).wait()
        if reply.get("events") and reply.get("status", 200) == 200:
            await self.stream(writer)
            return False
        if reply.get("mode") == "raw":
            writer.write(reply["raw"].encode("utf-8"))
            await writer.drain()
            return False
        status = int(reply.get("status", 200))
        reason = reply["reason"] if "reason" in reply else REASONS.get(status, "Status")
        body = reply.get("body", "").encode("utf-8")
        mode = reply.get("mode", "length")
        head = "HTTP/1.1 %d %s\r\n" % (status, "" if reason is None else reason)
        for name, value in reply.get("headers", [["Content-Type", "application/json"]]):
            head += "%s: %s\r\n" % (name, value)
        if mode == "length":
            head += "Content-Length: %d\r\n" % len(body)
        elif mode == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        else:
            head += "Connection: close\r\n"
        head += "\r\n"
        writer.write(head.encode("latin-1"))
        if mode == "chunked":
            pieces = [c.encode("utf-8") for c in reply.get("chunks", [body.decode("utf-8")] if body else [])]
            data = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces if p) + b"0\r\n\r\n"
        else:
            data = body
        if "drop_after" in reply:
            writer.write(data[: int(reply["drop_after"])])
            await writer.drain()
            return False
        if "drip" in reply:
            await writer.drain()
            for i in range(len(data)):
                await asyncio.sleep(float(reply["drip"]))
                writer.write(data[i:i + 1])
                await writer.drain()
            return mode != "close"
        writer.write(data)
        await writer.drain()
        return mode != "close"

    async def stream(self, writer):
        self.stream_count += 1
        n = self.stream_count
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        await writer.drain()
        done = asyncio.get_running_loop().create_future()
        self.streams[n] = (writer, done)
        self.emit({"type": "events_open", "n": n})
        try:
            await done
        finally:
            self.streams.pop(n, None)
            self.emit({"type": "events_closed", "n": n})

    async def send_events(self, chunks):
        for writer, _ in list(self.streams.values()):
            for text in chunks:
                data = text.encode("utf-8")
                if data:
                    writer.write(b"%x\r\n%s\r\n" % (len(data), data))
            try:
                await writer.drain()
            except ConnectionError:
                pass

    async def end_events(self, clean):
        for n, (writer, done) in list(self.streams.items()):
            if clean:
                writer.write(b"0\r\n\r\n")
                try:
                    await writer.drain()
                except ConnectionError:
                    pass
            else:
                writer.transport.abort()
            if not done.done():
                done.set_result(None)


async def commands(node):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    seq = 0
    while True:
        line = await reader.readline()
        if not line:
            return
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        seq += 1
        kind = cmd.get("cmd")
        if kind == "route":
            node.routes[cmd["path"]] = cmd["reply"]
        elif kind == "queue":
            node.queues.setdefault(cmd["path"], []).extend(cmd["replies"])
        elif kind == "event":
            await node.send_events(cmd["chunks"])
        elif kind == "release":
            node.gate(cmd["name"]).set()
        elif kind == "end_events":
            await node.end_events(True)
        elif kind == "drop_events":
            await node.end_events(False)
        elif kind == "quit":
            node.emit({"type": "ack", "seq": seq})
            return
        node.emit({"type": "ack", "seq": seq})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    node = Node()
    server = await asyncio.start_server(node.handle, args.host, args.port, ssl=context, limit=1 << 20)
    node.emit({"type": "listening", "port": server.sockets[0].getsockname()[1]})
    async with server:
        await commands(node)
        await node.end_events(False)


if __name__ == "__main__":
    asyncio.run(main())
