#!/usr/bin/env python3
"""A small forward proxy for tests: CONNECT tunnels and absolute-form HTTP requests.

Prints {"port": N} on its first line once it listens on 127.0.0.1. Every request's first
line (and whether it carried the expected authorisation) is appended to --log. With
--auth USER:PASSWORD, a request without that Basic Proxy-Authorization gets 407.
"""
import argparse
import asyncio
import base64
import json
import sys
import urllib.parse


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        try:
            writer.close()
        except Exception:  # noqa: BLE001
            pass


def make_handler(args):
    expected = "Basic " + base64.b64encode(args.auth.encode()).decode() if args.auth else None

    async def handle(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers = [line.split(":", 1) for line in lines[1:] if ":" in line]
        auth = next((v.strip() for k, v in headers if k.lower() == "proxy-authorization"), None)
        with open(args.log, "a") as log:
            log.write(json.dumps({"line": lines[0], "auth": auth}) + "\n")
        if expected and auth != expected:
            writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            host = host.strip("[]")
        else:
            url = urllib.parse.urlsplit(target)
            host, port = url.hostname, url.port or 80
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        if method == "CONNECT":
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
        else:
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            kept = [f"{k}:{v}" for k, v in headers
                    if k.lower() not in ("proxy-authorization", "proxy-connection")]
            up_writer.write(("\r\n".join([f"{method} {path} {version}"] + kept) + "\r\n\r\n")
                            .encode("latin-1"))
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    return handle


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--auth", default="")
    args = ap.parse_args()
    server = await asyncio.start_server(make_handler(args), "127.0.0.1", 0)
    print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
