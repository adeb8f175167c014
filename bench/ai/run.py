#!/usr/bin/env python3
"""Load driver for /ai: N signed streams at once against a fast scripted provider.

Starts its own MariaDB (scripts/testdb-start), the scripted provider and the service,
then for each N prints the service's peak and per-stream resident memory, its CPU
seconds, the time to the first piece over reading the provider directly (p50, p99),
the gaps between pieces against the 100 ms pacing (p50, p99, max), errors, log rows
against streams, and the database statements sent per stream.
    bench/ai/run.py [--exe build/release/halvane] [--streams 1,100,1000,5000]
                    [--tasks translate,article_edit] [--catalogues 500 [--catalogue-kb 2]]
                    [--tasks catalog_edit --content-mb 20]
                    [--reasoning 2000 [--reasoning-kind think|field]]
"translate" reads no site content; "article_edit" reads a document, its add-on row and the
catalogue list (with --catalogues extra catalogues in the site, each with --catalogue-kb KiB of
content more than its one-line description); "article_add" reads the catalogue list only. Each task is warmed up with
one stream first, so the record cache holds the catalogues and channels. --content-mb N gives
the catalogue that "catalog_edit" reads, and the document "article_edit" reads, N MB of dense
markup (<b>x</b> over and over) as content and body, the size of a page with images pasted in; "after RSS" is the resident memory once the
level's streams have ended. --reasoning N puts N reasoning chunks before the answer: inside
<think> … </think> in the content, or ("field") as delta.reasoning_content with a null content;
"first piece" is then the time to the first piece after them, and no warm-up stream runs.
"""
import argparse
import asyncio
import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PIECES = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def sql(port, text, db=""):
    cmd = ["mariadb", "--default-character-set=utf8mb4", "-h127.0.0.1", f"-P{port}", "-uroot", "-N"]
    if db:
        cmd.append(db)
    return subprocess.run(cmd, input=text.encode(), check=True, capture_output=True).stdout.decode()


def start_site_db(work, durable=False):
    """A throwaway MariaDB in work/db holding the test site; returns its port and database.
    durable: every commit flushed and the doublewrite buffer on, as on a production server."""
    env = {**os.environ, "TESTDB_DURABLE": "1"} if durable else None
    subprocess.run([os.path.join(ROOT, "scripts/testdb-start"), f"{work}/db"], check=True,
                   capture_output=True, env=env)
    dbport = open(f"{work}/db/port").read().strip()
    db = "bench"
    sql(dbport, f"CREATE DATABASE {db} CHARACTER SET utf8mb4")
    fixtures = "".join(open(os.path.join(ROOT, "tests/fixtures", f)).read()
                       for f in ("site_schema.sql", "site_rows.sql"))
    sql(dbport, fixtures, db)
    return dbport, db


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def read_events(reader):
    """Yields (time, event text) for each event of a chunked event-stream body."""
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.split(b"\r\n")[0].decode())
    buf = b""
    while True:
        size = int((await reader.readuntil(b"\r\n")).strip(), 16)
        if size == 0:
            return
        data = await reader.readexactly(size + 2)
        buf += data[:-2]
        while b"\n\n" in buf:
            event, buf = buf.split(b"\n\n", 1)
            yield time.monotonic(), event.decode()


async def one_stream(port, target, result):
    start = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    last = None
    closed = False
    try:
        async for at, event in read_events(reader):
            if event.startswith("data: "):
                if last is None:
                    result["first"].append(at - start)
                else:
                    result["gaps"].append(at - last)
                last = at
            elif event.startswith("event: close"):
                closed = True  # the body ends once the log row is written
                result["ok"] += 1
            elif event.startswith("event: error"):
                raise RuntimeError(event)
        if not closed:
            raise RuntimeError("no close event")
    except Exception as e:  # noqa: BLE001 - every failure counts as an error
        result["errors"].append(str(e))
    finally:
        writer.close()


async def direct_first_piece(port, n):
    """Time to the first data line when reading the provider directly, n at once."""
    body = json.dumps({"model": "bench", "messages": [], "stream": True})
    firsts = []

    async def one():
        start = time.monotonic()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write((f"POST /bench/v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
                      + body).encode())
        while True:
            line = await reader.readline()
            if not line:
                break
            if line.startswith(b"data: "):
                firsts.append(time.monotonic() - start)
                break
        writer.close()

    await asyncio.gather(*(one() for _ in range(n)))
    return firsts


def signed(query):
    """The query with its signature: MD5 of the sorted, form-encoded pairs + the site key."""
    q = f"{query}&timestamp={int(time.time()) + 86400}"
    pairs = dict(urllib.parse.parse_qsl(q, keep_blank_values=True))
    canonical = "&".join(f"{urllib.parse.quote_plus(k, safe='-_.~')}={urllib.parse.quote_plus(v, safe='-_.~')}"
                         for k, v in sorted(pairs.items()))
    sign = hashlib.md5((canonical + "site-ai-key-7f3a9c").encode()).hexdigest()
    return f"/ai?{q}&sign={sign}"


def statements(dbport):
    """Statements the server has executed so far (the service prepares every one)."""
    out = sql(dbport, "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_execute')")
    return int(out.split()[1])


def target_for(task):
    return signed(f"pname={task}&modelid=5&adminid=1&prompt=hi&ip=127.0.0.1&aid=15&tid=1")


async def run_level(n, task, hport, pport, pid, dbport, db):
    result = {"first": [], "gaps": [], "ok": 0, "errors": []}  # ok: streams that closed
    rows_before = int(sql(dbport, "SELECT COUNT(*) FROM hvn_ai_log", db))
    stmts_before = statements(dbport)
    cpu_before = cpu_seconds(pid)
    idle = rss_kb(pid)
    peak = idle
    stop = asyncio.Event()

    async def sample():
        nonlocal peak
        while not stop.is_set():
            peak = max(peak, rss_kb(pid))
            await asyncio.sleep(0.05)

    sampler = asyncio.create_task(sample())
    target = target_for(task)
    await asyncio.gather(*(one_stream(hport, target, result) for _ in range(n)))
    await asyncio.sleep(0.5)  # the last log rows follow the close event
    stop.set()
    await sampler
    cpu = cpu_seconds(pid) - cpu_before
    after = rss_kb(pid)
    # The count's own SHOW and SELECT run as plain statements, not as executions.
    stmts = (statements(dbport) - stmts_before) / max(n, 1)
    direct = await direct_first_piece(pport, min(n, 1000))
    rows = int(sql(dbport, "SELECT COUNT(*) FROM hvn_ai_log", db)) - rows_before
    ms = lambda v: v * 1000  # noqa: E731
    added50 = ms(pct(result["first"], 50) - pct(direct, 50))
    added99 = ms(pct(result["first"], 99) - pct(direct, 99))
    print(f"{task:>12} {n:>6} streams | statements/stream {stmts:5.2f} | peak RSS {peak / 1024:7.1f} MiB | per stream "
          f"{(peak - idle) / max(n, 1):6.1f} KiB | CPU {cpu:6.2f} s | first piece +{added50:6.2f} ms p50 "
          f"+{added99:6.2f} ms p99 | gaps p50 {ms(pct(result['gaps'], 50)):6.1f} p99 "
          f"{ms(pct(result['gaps'], 99)):6.1f} max {ms(max(result['gaps'] or [0])):6.1f} ms | "
          f"errors {len(result['errors'])} | log rows {rows}/{n} | after RSS {after / 1024:.1f} MiB "
          f"(idle {idle / 1024:.1f})", flush=True)
    if result["errors"]:
        print("  first error:", result["errors"][0], flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.path.join(ROOT, "build/release/halvane"))
    ap.add_argument("--streams", default="1,100,1000,5000")
    ap.add_argument("--tasks", default="translate")
    ap.add_argument("--catalogues", type=int, default=0)
    ap.add_argument("--catalogue-kb", type=int, default=0)
    ap.add_argument("--content-mb", type=int, default=0)
    ap.add_argument("--reasoning", type=int, default=0)
    ap.add_argument("--reasoning-kind", choices=["think", "field"], default="think")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="bench-ai-")
    procs = []
    try:
        dbport, db = start_site_db(work)
        # In batches, so that no statement outgrows the server's packet limit.
        for first in range(0, args.catalogues, 1000):
            about = "<p>" + "x" * (args.catalogue_kb * 1024) + "</p>" if args.catalogue_kb else ""
            rows = ",".join(f"({100 + i}, 'Catalogue {i}', '/a/c{i}', {1 + i % 2}, "
                            f"'{{typedir}}/{{aid}}.html', '<p>About {i}</p>{about}')"
                            for i in range(first, min(first + 1000, args.catalogues)))
            sql(dbport, "INSERT INTO hvn_arctype (id, typename, typedir, channeltype, namerule, "
                        f"content) VALUES {rows}", db)

        if args.content_mb:
            sql(dbport, "SET GLOBAL max_allowed_packet = 1073741824")
            sql(dbport, "ALTER TABLE hvn_arctype MODIFY content LONGTEXT", db)
            markup = "<b>x</b>" * (args.content_mb * 1024 * 1024 // 8)
            sql(dbport, f"UPDATE hvn_arctype SET content = '{markup}' WHERE id = 1", db)
            sql(dbport, "ALTER TABLE hvn_addonarticle MODIFY body LONGTEXT", db)
            sql(dbport, f"UPDATE hvn_addonarticle SET body = '{markup}' WHERE aid = 15", db)

        scripts = f"{work}/scripts"
        os.makedirs(scripts)
        steps = [{"content": f"piece{i} "} for i in range(PIECES)] + [{"usage": [10, 10, 20]}, {"done": True}]
        if args.reasoning and args.reasoning_kind == "field":
            thought = {"choices": [{"index": 0, "delta": {"content": None, "reasoning_content": "hm"}}]}
            steps = [{"data": thought}] * args.reasoning + steps
        elif args.reasoning:
            steps = ([{"content": "<think>"}] + [{"content": "hm"}] * args.reasoning
                     + [{"content": "</think>"}] + steps)
        json.dump({"steps": steps}, open(f"{scripts}/bench.json", "w"))
        prov = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/support/provider/provider.py"),
                                 "--workdir", f"{work}/prov", "--scripts", scripts, "--no-record"],
                                stdout=subprocess.PIPE)
        procs.append(prov)
        pport = json.loads(prov.stdout.readline())["port"]
        sql(dbport, f"UPDATE hvn_ai SET baseurl = 'http://127.0.0.1:{pport}/bench/v1' WHERE id = 2", db)

        hport = free_port()
        with open(f"{work}/halvane.toml", "w") as f:
            f.write(f'[server]\nhost = "127.0.0.1"\nport = {hport}\n[database]\n'
                    f'host = "127.0.0.1:{dbport}"\nname = "{db}"\nuser = "root"\nprefix = "hvn_"\n')
        svc = subprocess.Popen([os.path.abspath(args.exe)], cwd=work, stdout=subprocess.DEVNULL)
        procs.append(svc)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", hport)).close()
                break
            except OSError:
                time.sleep(0.1)
        print(f"service before the first stream: RSS {rss_kb(svc.pid) / 1024:.1f} MiB", flush=True)
        for task in args.tasks.split(","):
            if not args.reasoning:  # a warm-up would only wait through the reasoning once more
                asyncio.run(one_stream(hport, target_for(task), {"first": [], "gaps": [], "ok": 0,
                                                                  "errors": []}))
            for n in (int(x) for x in args.streams.split(",")):
                asyncio.run(run_level(n, task, hport, pport, svc.pid, dbport, db))
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
        subprocess.run([os.path.join(ROOT, "scripts/testdb-stop"), f"{work}/db"], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
