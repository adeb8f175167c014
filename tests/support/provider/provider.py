#!/usr/bin/python3
"""A scripted OpenAI-compatible chat-completions provider for tests and benchmarks.

Listens on loopback (plain HTTP, and TLS with a certificate made at start-up), records every
request it receives, and answers each one by playing a script. The script format is in README.md.
On start it prints one JSON line: {"port", "tls_port", "mute_port", "ca_file"}.
"""
import argparse
import asyncio
import ipaddress
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys

MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024 * 1024


class ScriptError(Exception):
    pass


def chunk_event(obj):
    return "data: " + json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n\n"


def step_text(step):
    """The bytes one step sends, or None for a step that sends nothing itself."""
    if "send" in step:
        return step["send"]
    if "data" in step:
        data = step["data"]
        if not isinstance(data, str):
            data = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
        return "data: " + data + "\n\n"
    if "content" in step:
        return chunk_event({"id": "chatcmpl-test", "object": "chat.completion.chunk",
                            "model": "test", "choices": [
                                {"index": 0, "delta": {"content": step["content"]},
                                 "finish_reason": None}]})
    if "usage" in step:
        p, c, t = step["usage"]
        return chunk_event({"id": "chatcmpl-test", "object": "chat.completion.chunk",
                            "model": "test", "choices": [],
                            "usage": {"prompt_tokens": p, "completion_tokens": c,
                                      "total_tokens": t}})
    if step.get("done"):
        return "data: [DONE]\n\n"
    if "blank" in step:
        return "\n" * int(step["blank"])
    return None


def flatten(steps):
    """The steps with every repeat unrolled, each text step turned into bytes."""
    for step in steps:
        if not isinstance(step, dict):
            raise ScriptError("a step must be an object: %r" % (step,))
        if "repeat" in step:
            for _ in range(int(step["repeat"])):
                yield from flatten(step.get("steps", []))
            continue
        text = step_text(step)
        if text is not None:
            yield ("bytes", text.encode("utf-8"))
        elif "pause_ms" in step:
            yield ("pause", int(step["pause_ms"]) / 1000.0)
        elif step.get("close"):
            yield ("close", None)
        elif step.get("abort"):
            yield ("abort", None)
        elif step.get("silent"):
            yield ("silent", None)
        elif "wait_file" in step:
            yield ("wait_file", str(step["wait_file"]))
        else:
            raise ScriptError("unknown step: %r" % (step,))


class Scripts:
    def __init__(self, dirs):
        self.dirs = dirs
        # path -> (the file's version, script with its steps unrolled). The version is more than
        # the modification time, which the kernel keeps to a few milliseconds: a script replaced
        # within them (AddScript renames a new file over it) is a new file of its own.
        self.cache = {}

    def find(self, name):
        if not name or "/" in name or name.startswith("."):
            return None
        for d in self.dirs:
            path = os.path.join(d, name + ".json")
            try:
                st = os.stat(path)
            except OSError:
                continue
            version = (st.st_ino, st.st_mtime_ns, st.st_size)
            cached = self.cache.get(path)
            if cached and cached[0] == version:
                return cached[1]
            with open(path, encoding="utf-8") as f:
                script = json.load(f)
            script["_name"] = name
            script["_plan"] = list(flatten(script.get("steps", [])))
            self.cache[path] = (version, script)
            return script
        return None


class Provider:
    def __init__(self, args):
        self.scripts = Scripts(args.scripts)
        self.record = None
        self.connections = 0  # numbers each connection, recorded with its requests
        if not args.no_record:
            self.record = open(os.path.join(args.workdir, "requests.jsonl"), "a", encoding="utf-8")

    def choose(self, target, body):
        path = target.split("?", 1)[0]
        first = path.lstrip("/").split("/", 1)[0]
        script = self.scripts.find(first)
        if script is None:
            try:
                model = json.loads(body).get("model")
            except (ValueError, AttributeError):
                model = None
            if isinstance(model, str):
                script = self.scripts.find(model)
        # A script of "answers" hands each request to the next script named, the last for good.
        if script is not None and "answers" in script:
            names = script["answers"]
            turn = script.get("_turn", 0)
            script["_turn"] = turn + 1
            script = self.scripts.find(names[min(turn, len(names) - 1)])
        return script

    async def serve(self, reader, writer):
        self.connections += 1
        conn = self.connections
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        tls = writer.get_extra_info("ssl_object")
        resumed = bool(tls is not None and tls.session_reused)
        try:
            while await self.one_request(reader, writer, conn, resumed):
                pass
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                ssl.SSLError, OSError):
            pass
        finally:
            writer.close()

    async def one_request(self, reader, writer, conn=0, resumed=False):
        """Answers one request; True when the connection stays open for another."""
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError:
            return False
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        target = parts[1] if len(parts) > 1 else "/"
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or "0")
        if length > MAX_BODY:
            return False
        body = await reader.readexactly(length) if length else b""
        try:
            script = self.choose(target, body)
        except (ScriptError, ValueError, OSError) as e:
            await self.answer_error(writer, 500, "bad script: %s" % e)
            return False
        if self.record:
            self.record.write(json.dumps({"raw": (head + body).hex(), "conn": conn,
                                          "resumed": resumed,
                                          "script": script["_name"] if script else ""}) + "\n")
            self.record.flush()
        keep_alive = headers.get("connection", "").lower() != "close"
        if script is None:
            await self.answer_error(writer, 404, "no script for " + target)
            return keep_alive
        # "close_after_answer": the connection ends after a whole answer that claimed to keep it.
        return (await self.play(script, reader, writer) and keep_alive
                and not script.get("close_after_answer"))

    @staticmethod
    async def answer_error(writer, status, message):
        body = json.dumps({"error": {"message": message, "type": "test_provider"}}).encode()
        writer.write(b"HTTP/1.1 %d Error\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (status, len(body), body))
        await writer.drain()

    async def play(self, script, reader, writer):
        status = int(script.get("status", 200))
        reason = script.get("reason", "OK" if status < 400 else "Error")
        framing = script.get("framing", "chunked")
        plan = script["_plan"]
        headers = {"Content-Type": "text/event-stream", "Cache-Control": "no-cache",
                   "Connection": "keep-alive"}
        headers.update(script.get("headers", {}))
        if framing == "chunked":
            headers["Transfer-Encoding"] = "chunked"
        elif framing == "length":
            headers["Content-Length"] = str(sum(len(b) for kind, b in plan if kind == "bytes"))
        elif framing == "close":
            headers["Connection"] = "close"
        else:
            raise ScriptError("unknown framing " + framing)
        # Interim replies ("interim": [100, 103]) go before the real head.
        head = "".join("HTTP/1.1 %d Interim\r\n\r\n" % int(code)
                       for code in script.get("interim", []))
        head += "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
        writer.write(head.encode("latin-1"))
        await writer.drain()
        for kind, value in plan:
            if kind == "bytes":
                if framing == "chunked":
                    if value:
                        writer.write(b"%x\r\n%s\r\n" % (len(value), value))
                else:
                    writer.write(value)
                await writer.drain()
            elif kind == "pause":
                await asyncio.sleep(value)
            elif kind == "close":
                return False
            elif kind == "abort":
                sock = writer.get_extra_info("socket")
                if sock is not None:  # linger 0: the close sends a reset
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return False
            elif kind == "wait_file":
                # Answers that wait for one file go on together once it is there.
                while not os.path.exists(value):
                    await asyncio.sleep(0.005)
            elif kind == "silent":
                # Hold the connection until the client goes away.
                while await reader.read(4096):
                    pass
                return False
        if framing == "chunked":
            writer.write(b"0\r\n\r\n")
            await writer.drain()
            return True
        return framing == "length"


async def mute(reader, writer):
    """Accepts and reads, never answers: a provider that hangs before its first byte."""
    try:
        while await reader.read(4096):
            pass
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


def make_certificate(workdir, names):
    """A test CA and a server certificate for `names` signed by it; returns the file paths."""
    d = os.path.join(workdir, "tls")
    os.makedirs(d, exist_ok=True)
    ca_key, ca_pem = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, pem = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(d, "server.ext")
    alt = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            alt.append("IP:" + name)
        except ValueError:
            alt.append("DNS:" + name)
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n" % ",".join(alt))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=Halvane test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + names[0])
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


# OpenSSL's list names for the curves' own names, which set_ecdh_curve takes.
TLS_GROUP_NAMES = {"P-256": "prime256v1", "P-384": "secp384r1", "P-521": "secp521r1"}


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scripts", action="append", default=[],
                        help="a folder of NAME.json scripts (searched in the order given)")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert-names", default="localhost,127.0.0.1")
    parser.add_argument("--tls-group", help="the one key-exchange group TLS accepts (P-384, "
                                            "X25519, ...): a server that takes nothing else")
    parser.add_argument("--mute", action="store_true")
    parser.add_argument("--no-record", action="store_true")
    parser.add_argument("--remove-workdir", action="store_true",
                        help="remove the work folder on stop (also when the test died)")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    provider = Provider(args)
    ready = {"port": 0, "tls_port": 0, "mute_port": 0, "ca_file": ""}
    servers = []
    plain = await asyncio.start_server(provider.serve, args.host, 0, backlog=4096,
                                       limit=MAX_HEAD)
    servers.append(plain)
    ready["port"] = plain.sockets[0].getsockname()[1]
    if args.tls:
        ca_pem, pem, key = make_certificate(args.workdir, args.cert_names.split(","))
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(pem, key)
        if args.tls_group:
            context.set_ecdh_curve(TLS_GROUP_NAMES.get(args.tls_group, args.tls_group))
        secure = await asyncio.start_server(provider.serve, args.host, 0, ssl=context,
                                            backlog=4096, limit=MAX_HEAD)
        servers.append(secure)
        ready["tls_port"] = secure.sockets[0].getsockname()[1]
        ready["ca_file"] = ca_pem
    if args.mute:
        silent = await asyncio.start_server(mute, args.host, 0, backlog=4096)
        servers.append(silent)
        ready["mute_port"] = silent.sockets[0].getsockname()[1]

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print(json.dumps(ready), flush=True)
    await stop.wait()
    for server in servers:
        server.close()
    if args.remove_workdir:
        shutil.rmtree(args.workdir, ignore_errors=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except ScriptError as e:
        print("provider: " + str(e), file=sys.stderr)
        sys.exit(2)
