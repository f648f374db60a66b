#!/usr/bin/env python3
"""Sends exactly N requests to a loopback HTTP port over C keep-alive connections
and checks every reply (status 200, body as long as its Content-Length says).

Unlike wrk it stops at an exact count, so that a profiler's totals divide by a
known number of requests. Replies must carry a Content-Length (no chunked coding).

usage: requests.py PORT PATH COUNT [--connections C] [--post BODY] [--close]
"""
import argparse
import selectors
import socket
import sys
import time


def build_request(path, body, close):
    lines = [f"{'POST' if body is not None else 'GET'} {path} HTTP/1.1",
             "Host: 127.0.0.1", "User-Agent: tarnvale-bench"]
    if body is not None:
        lines += ["Content-Type: application/x-www-form-urlencoded",
                  f"Content-Length: {len(body)}"]
    if close:
        lines.append("Connection: close")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode()
    return data + (body.encode() if body is not None else b"")


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.buf = b""

    def reply_done(self):
        """Returns True once one whole reply is in the buffer (and takes it out)."""
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = self.buf[:end].decode("latin-1").split("\r\n")
        if not head[0].startswith("HTTP/1.") or head[0].split()[1] != "200":
            raise SystemExit(f"unexpected reply: {head[0]!r}")
        length = None
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        if length is None:
            raise SystemExit("reply without Content-Length")
        if len(self.buf) < end + 4 + length:
            return False
        self.buf = self.buf[end + 4 + length:]
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("count", type=int)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--post")
    ap.add_argument("--close", action="store_true")
    args = ap.parse_args()

    request = build_request(args.path, args.post, args.close)
    sel = selectors.DefaultSelector()
    sent = done = 0
    started = time.monotonic()

    def start(client=None):
        nonlocal sent
        if client is None:
            client = Client(args.port)
            sel.register(client.sock, selectors.EVENT_READ, client)
        client.sock.sendall(request)
        sent += 1

    for _ in range(min(args.connections, args.count)):
        start()
    while done < args.count:
        for key, _ in sel.select(timeout=30):
            client = key.data
            data = client.sock.recv(262144)
            client.buf += data
            closed = False
            while not closed and client.reply_done():
                done += 1
                if args.close:
                    closed = True
                elif sent < args.count:
                    start(client)
            if not data and not closed:
                raise SystemExit("connection closed before its reply")
            if closed:
                sel.unregister(client.sock)
                client.sock.close()
                if sent < args.count:
                    start()
    elapsed = time.monotonic() - started
    print(f"{done} requests in {elapsed:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
