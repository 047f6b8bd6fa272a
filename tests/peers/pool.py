#!/usr/bin/env python3
"""A scripted mining pool for the tests: newline-delimited JSON over TCP or TLS.

    python3 pool.py --script FILE [--tls CERT KEY] [--host 127.0.0.1]

Listens on a port chosen by the system and prints "PORT <n>" as its first line
on stdout. Every later stdout line is one JSON event:
  {"event": "accept", "conn": k}
  {"event": "handshake", "conn": k, "sni": name or null}
  {"event": "tls_error", "conn": k, "error": text}
  {"event": "recv", "conn": k, "line": text, "hex": bytes as hex}   (line feed included in hex)
  {"event": "sent", "conn": k, "step": i}
  {"event": "eof", "conn": k}
  {"event": "closed", "conn": k, "how": ...}

The script (JSON) is {"connections": [steps, steps, ...]}: connection k (from 1)
runs steps k - 1, the last list for every later connection. Steps:
  {"recv": 1}            wait for one line from the client
  {"send": "text"}       send text and LF; "$ID" is replaced by the id of the last received line
  {"send_hex": "..."}    send raw bytes
  {"send_chunks": [...], "pause_ms": n}  send texts one by one with pauses (no LF added)
  {"sleep_ms": n}
  {"close": "fin" | "reset" | "abort"}   fin: a clean end (close_notify under TLS);
                         reset: RST; abort: the socket closed without close_notify
  {"hold": 1}            read and log lines until the client ends the connection
  {"noread": 1}          stop reading and keep the connection open until killed
  {"stall": 1}           first step only: no TLS handshake, nothing read or sent, until the client ends
  {"serve": {"login": text, "jobs": [text, ...], "submit": text}}
                         answer every login with "login" and then send "jobs";
                         answer every submit with "submit" ($ID as above), until the client ends
"""
import argparse
import asyncio
import json
import os
import socket
import ssl
import struct
import sys


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Pool:
    def __init__(self, script, tls):
        self.script = script["connections"]
        self.tls = tls
        self.count = 0

    def context(self, conn, seen):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.tls[0], self.tls[1])

        def sni(_obj, name, _ctx):
            seen["sni"] = name
        ctx.sni_callback = sni
        return ctx

    async def handle(self, reader, writer):
        self.count += 1
        conn = self.count
        steps = self.script[min(conn, len(self.script)) - 1]
        emit(event="accept", conn=conn)
        last_id = None
        try:
            if self.tls and not (steps and "stall" in steps[0]):
                seen = {"sni": None}
                try:
                    await writer.start_tls(self.context(conn, seen))
                except Exception as e:  # handshake refused by the client
                    emit(event="tls_error", conn=conn, error=str(e))
                    writer.transport.abort()
                    return
                emit(event="handshake", conn=conn, sni=seen["sni"])

            async def recv_line():
                nonlocal last_id
                data = await reader.readline()
                if not data:
                    emit(event="eof", conn=conn)
                    return None
                text = data.decode("utf-8", "replace")
                emit(event="recv", conn=conn, line=text.rstrip("\n"), hex=data.hex())
                try:
                    message = json.loads(text)
                    if isinstance(message, dict) and "id" in message:
                        last_id = message["id"]
                except ValueError:
                    pass
                return text

            def fill(text):
                return text.replace("$ID", json.dumps(last_id))

            for index, step in enumerate(steps):
                if "recv" in step:
                    if await recv_line() is None:
                        return
                elif "send" in step:
                    writer.write((fill(step["send"]) + "\n").encode("utf-8"))
                    await writer.drain()
                    emit(event="sent", conn=conn, step=index)
                elif "send_hex" in step:
                    writer.write(bytes.fromhex(step["send_hex"]))
                    await writer.drain()
                    emit(event="sent", conn=conn, step=index)
                elif "send_chunks" in step:
                    for chunk in step["send_chunks"]:
                        writer.write(chunk.encode("utf-8"))
                        await writer.drain()
                        await asyncio.sleep(step.get("pause_ms", 10) / 1000)
                    emit(event="sent", conn=conn, step=index)
                elif "sleep_ms" in step:
                    await asyncio.sleep(step["sleep_ms"] / 1000)
                elif "close" in step:
                    how = step["close"]
                    if how == "reset":
                        raw = writer.get_extra_info("socket")
                        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        writer.transport.abort()
                    elif how == "abort":
                        writer.transport.abort()
                    else:
                        writer.close()
                        try:
                            await writer.wait_closed()
                        except Exception:
                            pass
                    emit(event="closed", conn=conn, how=how)
                    return
                elif "hold" in step or "stall" in step:
                    while await recv_line() is not None:
                        pass
                    return
                elif "noread" in step:
                    writer.transport.pause_reading()
                    await asyncio.Event().wait()
                elif "serve" in step:
                    serve = step["serve"]
                    while True:
                        text = await recv_line()
                        if text is None:
                            return
                        try:
                            method = json.loads(text).get("method")
                        except (ValueError, AttributeError):
                            continue
                        if method == "login":
                            out = fill(serve["login"]) + "\n"
                            for job in serve.get("jobs", []):
                                out += fill(job) + "\n"
                            writer.write(out.encode("utf-8"))
                        elif method == "submit" and "submit" in serve:
                            writer.write((fill(serve["submit"]) + "\n").encode("utf-8"))
                        await writer.drain()
            # The script ran out: keep the connection until the client ends it.
            while await recv_line() is not None:
                pass
        except (ConnectionError, ssl.SSLError, OSError) as e:
            emit(event="error", conn=conn, error=str(e))
        finally:
            if not writer.transport.is_closing():
                writer.transport.abort()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    pool = Pool(script, args.tls)
    server = await asyncio.start_server(pool.handle, args.host, 0, limit=1 << 24)
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    # The test holds our stdin open; its end (the test process is gone) ends the pool too.
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096) or os._exit(0))
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
