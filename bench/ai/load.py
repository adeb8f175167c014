#!/usr/bin/env python3
"""Load runs for /ai with the C++ tools: each load once through the service ("relay": driver →
service → provider stand-in) and once straight to the stand-in ("direct": driver → stand-in,
same streams, same timing), so that what the service adds stands apart from what the tools
and the machine cost.

Starts its own MariaDB (scripts/testdb-start with TESTDB_DURABLE=1: every commit flushed, as
in production) and the stand-in (bench_ai_standin); the service is started afresh for each
load and warmed up with one stream. Prints one row per load: first piece p50/p99 through the
service and directly, what the service adds to them, the gaps between pieces through the
service (p50, p99, max), the service's peak resident memory and per stream ((peak - idle) /
streams, sampled every 50 ms), its CPU time per relayed piece, the descriptors it holds per
open stream (its open descriptors above idle at their peak, sampled every 200 ms, over the
client connections it had open then: one per stream), errors (relay / direct), log rows
written against streams, and the connections the stand-in accepted from the service (the
warm-up stream's included). Below a row: the statements the database executed per stream and
mariadbd's CPU per stream (SHOW GLOBAL STATUS and /proc over the relay run), the most
database connections the service held at once (ss, every 200 ms) and the connections it opened;
nginx beside the
service (unless --no-nginx): Debian's nginx with one worker relaying the same load from the same
stand-in to the same driver (proxy_buffering off, kept upstream connections, TLS sessions
reused), and the relay against it: CPU per event, KiB per stream, and added first-piece p50/p99
with their ratios; then the first error of each mode, the error and warning lines the service
logged, the protocol the provider connections took (TLS kinds), and a note when other
processes kept the machine busy.
    bench/ai/load.py [--exe build/release/halvane] [--tools build/bench/bench/ai]
                     [--provider plain|tls-rsa|tls-ecdsa|h2-rsa|h2-ecdsa]
                     [--loads 1000/2s,3000/2s,9000,1000seq | --loads tls] [--raw]
                     [--no-nginx] [--metrics] [--syscalls] [--cpus LIST] [--profile DIR]
                     [--toml TEXT]
--provider picks how the service reaches the stand-in: plain HTTP (the default), or TLS with
a throwaway CA and a server certificate of that key kind (RSA-2048 or ECDSA P-256, names
localhost and 127.0.0.1), made with openssl for the run; the service trusts the CA through
SSL_CERT_FILE. The h2 kinds let the stand-in pick HTTP/2 by ALPN when the service offers it
(HTTP/1.1 otherwise). The driver speaks plain HTTP only, so with a TLS kind the direct runs
go to a second, plain stand-in: the "direct" columns then stay the plain baseline.
"--loads tls" is 1000/2s,9000,15000 (the default with a TLS kind): first piece added at a
spread load, memory, CPU per event and descriptors per stream with all streams open at
1 piece/s, and the most streams at once (with HTTP/1.1 to the provider that one needs two
descriptors per stream, more than the limit allows here; HTTP/2 needs one).
A load is N/Ts (N streams started evenly over T seconds), N (all at once: back to back, as
fast as the driver opens them) or Nseq (one after another), optionally followed by
@PIECESxINTERVAL_MS for the stand-in's pacing. Unless given: 30 pieces 100 ms apart for a
spread load, 10 pieces 1000 ms apart for one at once (each stream then stays open about
ten seconds, so all of them are open together), 1 piece for a sequential one (the service
paces each stream itself; the point there is how many provider connections it opens).
The stand-in takes the pacing from the provider's base URL (http://127.0.0.1:PORT/p30x100/v1),
which is set per load on the hvn_ai row that model 5 uses. Direct runs pin the driver and
the stand-in to a processor each; relay runs leave everything to the scheduler.
--cpus LIST (as taskset takes it, "4-7" or "4,5,8") gives the service and nginx those
processors, and the driver, the stand-in and MariaDB the others this script may run on (run it
under taskset to choose those too); nginx then runs one worker per processor of LIST, each with
its own listening socket (reuseport), as the service runs an event loop per processor. Without
it, everything shares the processors and nginx has one worker per processor it may run on.
--toml TEXT adds sections to the service's halvane.toml ('[reads]\nprompt_cache_seconds = 5').
--profile DIR records the service's CPU profile over each relay run with `perf record -e
cpu-clock -g` into DIR (one file per load, read with `perf report -i`); its CPU figures are
then a little high.
Under each relay row: the CPU time of each event loop over the run and their spread about the
mean (the loops are the service's threads named hvn-loop-N; in a build that does not name them,
the busiest threads, as many as loops).
"""
import argparse
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
from run import ROOT, cpu_seconds, free_port, rss_kb, signed, sql, start_site_db  # noqa: E402

DEFAULT_LOADS = "1000/2s,3000/2s,9000,1000seq"
NAMED_LOADS = {"tls": "1000/2s,9000,15000"}
PROVIDERS = ("plain", "tls-rsa", "tls-ecdsa", "h2-rsa", "h2-ecdsa")
TASK_QUERY = "pname=translate&modelid=5&adminid=1&prompt=hi&ip=127.0.0.1&aid=15&tid=1"
PROVIDER_ROW = 2  # the hvn_ai row of model 5 in the fixture


@dataclass
class Load:
    name: str
    streams: int
    over_ms: int
    sequential: bool
    pieces: int
    interval_ms: int

    def driver_args(self):
        args = ["--streams", str(self.streams)]
        if self.sequential:
            return args + ["--sequential"]
        return args + ["--over-ms", str(self.over_ms)]

    def timeout_s(self):
        """Generous: the ramp plus each stream's length (twice over), one after another if
        sequential."""
        one = 2 * (self.pieces * max(self.interval_ms, 100) + 1000) / 1000
        return int(60 + self.over_ms / 1000 + one * (self.streams if self.sequential else 1))


def parse_load(text):
    m = re.fullmatch(r"(\d+)(?:/(\d+(?:\.\d+)?)s|(seq))?(?:@(\d+)x(\d+))?", text.strip())
    if not m:
        raise SystemExit(f"load.py: cannot read the load {text!r} (N/Ts, N or Nseq, then @PxI)")
    n = int(m.group(1))
    if m.group(3):
        load = Load(f"{n} sequential", n, 0, True, 1, 0)
    elif m.group(2):
        secs = float(m.group(2))
        load = Load(f"{n} over {secs:g} s", n, int(secs * 1000), False, 30, 100)
    else:
        load = Load(f"{n} at once", n, 0, False, 10, 1000)
    if m.group(4):
        load.pieces, load.interval_ms = int(m.group(4)), int(m.group(5))
    return load


def run_driver(tools, port, target, load, direct, cpus=None):
    """The driver's JSON result; cpus: the processors it may run on (all if None)."""
    cmd = [os.path.join(tools, "bench_ai_driver"), "--port", str(port), "--target", target,
           "--timeout-s", str(load.timeout_s()), *load.driver_args()]
    if direct:
        cmd.append("--direct")
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, preexec_fn=pin)
    return json.loads(out.stdout)


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def streams_open(port):
    """The streams open at the service: its established connections from clients (the
    driver opens one per stream and resets it at the stream's end)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return out.count("\n")


def connections_to(pid, port):
    """The established TCP connections process pid holds to a local port (its database
    connections), from ss: nothing is asked of the database itself."""
    out = subprocess.run(["ss", "-Htnp", "state", "established", f"( dport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if f"pid={pid}," in line)


class Sampler(threading.Thread):
    """The highest VmRSS of a process, read every 50 ms until stopped; and every 200 ms its
    open descriptors, kept with the streams open then (count_streams()) where they peak, and
    (with db_port) the most connections it held to the database."""

    FDS_EVERY = 4

    def __init__(self, pids, count_streams, db_port=None):
        super().__init__(daemon=True)
        # Several processes (nginx's workers) count as one: their memory is summed.
        self.pids = pids if isinstance(pids, list) else [pids]
        self.count_streams = count_streams
        self.peak = self.rss()
        self.fds = 0
        self.fds_streams = 0
        self.db_port = db_port
        self.db_connections = 0
        self.done = threading.Event()

    def rss(self):
        return sum(rss_kb(pid) for pid in self.pids)

    def sample_fds(self):
        fds = sum(open_fds(pid) for pid in self.pids)
        if fds > self.fds:
            try:
                self.fds, self.fds_streams = fds, self.count_streams()
            except (OSError, subprocess.CalledProcessError):
                pass

    def run(self):
        tick = 0
        while not self.done.is_set():
            self.peak = max(self.peak, self.rss())
            if tick % self.FDS_EVERY == 0:
                self.sample_fds()
                if self.db_port:
                    try:
                        self.db_connections = max(
                            self.db_connections,
                            sum(connections_to(pid, self.db_port) for pid in self.pids))
                    except (OSError, subprocess.CalledProcessError):
                        pass
            tick += 1
            self.done.wait(0.05)

    def stop(self):
        self.done.set()
        self.join()
        self.peak = max(self.peak, self.rss())
        return self.peak


def cpu_of(folder, ids):
    """CPU seconds so far of the processes or threads in /proc folder `folder` (/proc, or a
    process's task folder) named by ids: id -> (name, seconds)."""
    out = {}
    for i in ids:
        try:
            with open(f"{folder}/{i}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
            fields = rest.split()
            out[int(i)] = (head.split("(", 1)[1],
                           (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))
        except (OSError, IndexError, ValueError):
            continue
    return out


def process_cpu():
    """CPU seconds so far of every process: pid -> (name, seconds)."""
    return cpu_of("/proc", (pid for pid in os.listdir("/proc") if pid.isdigit()))


def thread_cpu(pid):
    """CPU seconds so far of each thread of a process: tid -> (name, seconds)."""
    try:
        return cpu_of(f"/proc/{pid}/task", os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return {}


def sleeps(pids):
    """How often the threads of these processes have gone to sleep so far (their voluntary
    context switches): each is a wake-up to come."""
    total = 0
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            total += int(line.split()[1])
            except (OSError, ValueError):
                continue
    return total


def loop_spread(before, after, loops):
    """The CPU seconds of each event loop between two thread_cpu() readings, busiest first, and
    whether the loops were found by name (else they are the busiest threads)."""
    used = {tid: (name, cpu - before.get(tid, (name, 0.0))[1]) for tid, (name, cpu) in after.items()}
    named = [cpu for name, cpu in used.values() if name.startswith("hvn-loop")]
    if named:
        return sorted(named, reverse=True), True
    return sorted((cpu for _, cpu in used.values()), reverse=True)[:loops], False


def print_spread(cpus, named, woke):
    if not cpus:
        return
    mean = sum(cpus) / len(cpus)
    low, high = (min(cpus) / mean - 1, max(cpus) / mean - 1) if mean > 0 else (0, 0)
    print(f"  loops{'' if named else ' (the busiest threads)'}: CPU s "
          + " ".join(f"{c:.2f}" for c in cpus)
          + f"; about the mean {mean:.2f} s: {low * 100:+.0f} % / {high * 100:+.0f} %; the "
          f"service's wake-ups per event {woke:.2f}", flush=True)


def busy_processes(seconds=0.5):
    """The processes that used CPU over a short window, busiest first, as (name, pid, cores);
    taken while this run's own processes should be idle."""
    before = process_cpu()
    time.sleep(seconds)
    after = process_cpu()
    busy = [(name, pid, (cpu - before[pid][1]) / seconds) for pid, (name, cpu) in after.items()
            if pid in before and cpu > before[pid][1]]
    return sorted(busy, key=lambda b: -b[2])


DB_COUNTERS = ("Com_stmt_prepare", "Com_stmt_execute", "Com_stmt_close", "Com_commit", "Questions",
               "Connections")


def db_counters(dbport):
    """The server's statement counters (the count's own SHOW adds one question)."""
    names = ",".join(f"'{n}'" for n in DB_COUNTERS)
    out = sql(dbport, f"SHOW GLOBAL STATUS WHERE Variable_name IN ({names})")
    return {name: int(value) for name, value in (line.split() for line in out.splitlines())}


def log_rows(dbport, db):
    return int(sql(dbport, "SELECT COUNT(*) FROM hvn_ai_log", db))


def settle_rows(dbport, db, before, expected):
    """Log rows written since `before`, once they stop coming (at most a few seconds)."""
    deadline = time.monotonic() + 5
    rows, last_change = log_rows(dbport, db) - before, time.monotonic()
    while rows < expected and time.monotonic() < deadline and time.monotonic() - last_change < 1:
        time.sleep(0.1)
        now = log_rows(dbport, db) - before
        if now != rows:
            rows, last_change = now, time.monotonic()
    return rows


class Standin:
    """The provider stand-in, and a kept connection to read its counters (open before any
    load, so that it does not count in one). tls: (cert, key, ca) to serve TLS with; h2: let
    ALPN pick HTTP/2."""

    def __init__(self, tools, tls=None, h2=False):
        cmd = [os.path.join(tools, "bench_ai_standin")]
        if tls:
            cmd += ["--tls-cert", tls[0], "--tls-key", tls[1]] + (["--h2"] if h2 else [])
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"load.py: the stand-in ended at start: {' '.join(cmd)}")
        self.port = json.loads(line)["port"]
        self.scheme = "https" if tls else "http"
        if tls:
            ctx = ssl.create_default_context(cafile=tls[2])
            ctx.set_alpn_protocols(["http/1.1"])
            self.stats_conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10,
                                                          context=ctx)
        else:
            self.stats_conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.stats()

    def stats(self):
        self.stats_conn.request("GET", "/stats")
        return json.loads(self.stats_conn.getresponse().read())

    def stop(self):
        self.stats_conn.close()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


def wait_listening(proc, port, what, ready=lambda: True):
    """Waits up to 10 s for a started process to accept on port (and for ready()); stops the
    run if it ends or never does."""
    for _ in range(100):
        if proc.poll() is not None:
            raise SystemExit(f"load.py: {what} ended at start (status {proc.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            if ready():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit(f"load.py: {what} does not listen")


# The processors of the service and nginx (None: all this script may run on), set by --cpus.
SERVICE_CPUS = None


def service_cpus():
    return SERVICE_CPUS or os.sched_getaffinity(0)


def on_service_cpus():
    """For a child's preexec_fn: run on the service's processors."""
    if SERVICE_CPUS:
        os.sched_setaffinity(0, SERVICE_CPUS)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


class Nginx:
    """The peer the relay is measured against: Debian's nginx as a streaming reverse proxy in
    front of the same stand-in (one worker per processor the service has, each with its own
    listening socket, proxy_buffering off, kept upstream connections; over TLS the provider's
    certificate checked and its sessions reused), read by the same driver in its direct mode.
    Started once for every load, as the stand-in is."""

    def __init__(self, work, standin, ca_file=None):
        self.folder = f"{work}/nginx"
        os.makedirs(f"{self.folder}/tmp", exist_ok=True)
        self.port = free_port()
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        tls = ""
        if standin.scheme == "https":
            tls = (f"proxy_ssl_session_reuse on; proxy_ssl_verify on; "
                   f"proxy_ssl_trusted_certificate {ca_file}; proxy_ssl_name localhost; "
                   f"proxy_ssl_server_name on;")
        temp = " ".join(f"{kind}_temp_path {self.folder}/tmp/{kind};"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(f"{self.folder}/nginx.conf", "w") as f:
            f.write(f"""{'user root;' if os.geteuid() == 0 else ''}
worker_processes {len(service_cpus())};
daemon off;
pid {self.folder}/nginx.pid;
worker_rlimit_nofile {hard};
events {{ worker_connections {min(hard, 65535)}; }}
http {{
  access_log off;
  {temp}
  upstream standin {{ server 127.0.0.1:{standin.port}; keepalive 1024; }}
  server {{
    listen 127.0.0.1:{self.port} backlog=4096 reuseport;
    location / {{
      proxy_pass {standin.scheme}://standin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 600s;
      proxy_send_timeout 600s;
      {tls}
    }}
  }}
}}
""")
        with open(f"{self.folder}/stderr", "w") as err:
            self.proc = subprocess.Popen(
                ["nginx", "-p", self.folder, "-c", f"{self.folder}/nginx.conf", "-e",
                 f"{self.folder}/error.log"], stdout=subprocess.DEVNULL, stderr=err,
                preexec_fn=on_service_cpus)
        wait_listening(self.proc, self.port, f"nginx (see {self.folder}/error.log)",
                       ready=lambda: len(self.workers()) == len(service_cpus()))

    def workers(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                return [int(pid) for pid in f.read().split()]
        except OSError:
            return []

    def cpu(self):
        return sum(cpu_seconds(pid) for pid in [self.proc.pid, *self.workers()])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)


def make_certificates(folder, kind):
    """A throwaway CA and a server certificate for localhost and 127.0.0.1 signed by it, both
    with keys of `kind` ("rsa": RSA-2048, "ecdsa": P-256); returns (cert, key, ca) paths."""
    os.makedirs(folder, exist_ok=True)
    newkey = ["-newkey", "rsa:2048"] if kind == "rsa" else \
        ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    cnf = f"{folder}/openssl.cnf"
    with open(cnf, "w") as f:
        f.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = localhost\n"
                "[ca]\nbasicConstraints = critical, CA:TRUE\n"
                "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"
                "[server]\nbasicConstraints = critical, CA:FALSE\n"
                "keyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\n"
                "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n")
    ca, ca_key = f"{folder}/ca.pem", f"{folder}/ca.key"
    cert, key, csr = f"{folder}/server.pem", f"{folder}/server.key", f"{folder}/server.csr"
    for cmd in (
            ["openssl", "req", "-x509", "-config", cnf, "-extensions", "ca", *newkey, "-nodes",
             "-sha256", "-days", "2", "-subj", "/CN=Halvane load run CA", "-keyout", ca_key,
             "-out", ca],
            ["openssl", "req", "-new", "-config", cnf, *newkey, "-nodes", "-subj", "/CN=localhost",
             "-keyout", key, "-out", csr],
            ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial",
             str(int.from_bytes(os.urandom(8), "big")), "-sha256", "-days", "2", "-extfile", cnf,
             "-extensions", "server", "-out", cert]):
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit(f"load.py: {' '.join(cmd[:3])} failed: {run.stderr.strip()}")
    return cert, key, ca


def raise_descriptor_limit():
    """For the service's process: as many descriptors as it may have. Raising the hard limit
    needs the privilege to (up to fs.nr_open); without it, the soft limit goes up to the hard."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        with open("/proc/sys/fs/nr_open") as f:
            most = int(f.read())
        if most > hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
            return
    except (OSError, ValueError):
        pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def descriptor_limit(pid):
    """The soft limit on open files of a running process, from /proc."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


HEADER = (f"{'load':<18}|{'relay first':>16} |{'direct first':>15} |{'added':>16} |"
          f"{'gaps (relay)':>22} |{'peak RSS':>9} |{'per stream':>11} |{'CPU/piece':>10} |"
          f"{'fds':>7} |{'errors':>8} |{'log rows':>12} |{'provider':>9}")
UNITS = (f"{'':<18}|{'p50 / p99 ms':>16} |{'p50 / p99 ms':>15} |{'p50 / p99 ms':>16} |"
         f"{'p50 / p99 / max ms':>22} |{'MiB':>9} |{'KiB':>11} |{'µs':>10} |"
         f"{'/stream':>7} |{'r / d':>8} |{'/ streams':>12} |{'conns':>9}")


class ServiceLog:
    """The error and warning lines the service adds to its log file during a run."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def mark(self):
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def since_mark(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            text = f.read().decode("utf-8", "replace")
        return [line for line in text.splitlines()
                if " level=error" in line or " level=warning" in line]


class Service:
    """The service under test, started afresh for each load from the work folder."""

    def __init__(self, exe, work, dbport, db, ca_file=None, metrics=False, toml=""):
        self.exe, self.work, self.dbport, self.db = os.path.abspath(exe), work, dbport, db
        # With the metrics listener on, scraped every second as Prometheus would.
        self.metrics = metrics
        self.scraping = None
        # The provider's CA: the service trusts the system store, which SSL_CERT_FILE names.
        self.env = {**os.environ, "SSL_CERT_FILE": ca_file} if ca_file else None
        self.proc = None
        self.port = 0
        self.log = ServiceLog(f"{work}/halvane.log")
        self.toml = toml

    def start(self):
        self.port = free_port()
        def prepare():
            raise_descriptor_limit()
            on_service_cpus()
        with open(f"{self.work}/halvane.toml", "w") as f:
            f.write(f'[server]\nhost = "127.0.0.1"\nport = {self.port}\n[database]\n'
                    f'host = "127.0.0.1:{self.dbport}"\nname = "{self.db}"\nuser = "root"\n'
                    f'prefix = "hvn_"\n')
            if self.metrics:
                self.metrics_port = free_port()
                f.write(f'[metrics]\nlisten = "127.0.0.1:{self.metrics_port}"\n')
            if self.toml:
                f.write(self.toml.replace("\\n", "\n") + "\n")
        with open(f"{self.work}/service.err", "a") as err:
            self.proc = subprocess.Popen([self.exe], cwd=self.work, stdout=subprocess.DEVNULL,
                                         stderr=err, env=self.env, preexec_fn=prepare)
        wait_listening(self.proc, self.port, f"the service (see {self.work}/service.err)")
        if self.metrics:
            self.scraping = threading.Event()
            threading.Thread(target=self.scrape, args=(self.scraping,), daemon=True).start()

    def scrape(self, done):
        while not done.wait(1.0):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=5)
                conn.request("GET", "/metrics")
                conn.getresponse().read()
                conn.close()
            except OSError:
                pass

    def stop(self):
        if self.scraping:
            self.scraping.set()
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=60)
        self.proc = None


class Profile:
    """A CPU profile of a running process (perf record on the cpu-clock event, which works
    without hardware counters), with call graphs."""

    def __init__(self, pid, path):
        self.proc = subprocess.Popen(
            ["perf", "record", "-e", "cpu-clock", "-F", "2000", "-g", "-o", path, "-p", str(pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=120)


class SyscallCount:
    """System calls of running processes and their threads, counted in the kernel on the
    syscall entry tracepoints (`perf stat -e 'syscalls:sys_enter_*'`). Every call costs more
    while counted (the CPU per event of such a run is about twice the plain run's), so only the
    counts of such a run hold, not its times and CPU figures."""

    def __init__(self, pids):
        self.out = tempfile.NamedTemporaryFile(prefix="syscalls-", suffix=".csv", delete=False)
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x,", "-o", self.out.name, "-e", "syscalls:sys_enter_*", "-p",
             ",".join(str(pid) for pid in pids)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # perf attaches to every thread before the load begins

    def stop(self):
        """{name: calls} over every thread."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)
        calls = {}
        with open(self.out.name) as f:
            for line in f:
                parts = line.strip().split(",")
                if len(parts) >= 3 and parts[0].isdigit() and "sys_enter_" in parts[2]:
                    name = parts[2].split("sys_enter_", 1)[1]
                    if int(parts[0]):
                        calls[name] = calls.get(name, 0) + int(parts[0])
        os.unlink(self.out.name)
        return calls


def print_syscalls(relay, relay_events, peer, peer_events, streams):
    """Calls per relayed event, the relay's and nginx's, the busiest first; and in all per
    stream."""
    def per(calls, events, name):
        return calls.get(name, 0) / max(events, 1)
    total = sum(relay.values()) / max(relay_events, 1)
    line = f"  system calls per event: relay {total:.2f}"
    if peer is not None:
        line += f", nginx {sum(peer.values()) / max(peer_events, 1):.2f}"
    line += f"; per stream: relay {sum(relay.values()) / max(streams, 1):.1f}"
    if peer is not None:
        line += f", nginx {sum(peer.values()) / max(streams, 1):.1f}"
    print(line, flush=True)
    names = sorted(set(relay) | set(peer or {}),
                   key=lambda n: -(per(relay, relay_events, n) + per(peer or {}, peer_events, n)))
    for name in names:
        r = per(relay, relay_events, name)
        n = per(peer, peer_events, name) if peer is not None else 0
        if r >= 0.01 or n >= 0.01:
            print(f"    {name:<16} {r:6.2f}" + (f" / {n:6.2f}" if peer is not None else ""),
                  flush=True)


def run_peer(load, args, nginx):
    """The load through nginx: the driver's result, KiB per stream (the worker's peak over its
    idle resident memory) and CPU µs per relayed event (master and worker)."""
    workers = nginx.workers()
    idle = sum(rss_kb(worker) for worker in workers)
    counting = SyscallCount(workers) if args.syscalls else None
    cpu_before = nginx.cpu()
    sleeps_before = sleeps(workers)
    sampler = Sampler(workers, lambda: streams_open(nginx.port))
    sampler.start()
    result = run_driver(args.tools, nginx.port,
                        f"/p{load.pieces}x{load.interval_ms}/v1/chat/completions", load, True)
    peak = sampler.stop()
    cpu_us = (nginx.cpu() - cpu_before) * 1e6
    woke = sleeps(workers) - sleeps_before
    calls = counting.stop() if counting else None
    return (result, (peak - idle) / load.streams, cpu_us / max(result["events"], 1), calls,
            woke / max(result["events"], 1))


def ratio(a, b):
    return f"{a / b:.2f}×" if b > 0 else "-"


def point_provider(standin, load, dbport, db):
    base = f"{standin.scheme}://127.0.0.1:{standin.port}/p{load.pieces}x{load.interval_ms}/v1"
    sql(dbport, f"UPDATE hvn_ai SET baseurl = '{base}' WHERE id = {PROVIDER_ROW}", db)


def run_load(load, args, standin, direct_standin, svc, dbport, db, nginx=None):
    """standin serves the service; direct_standin (the same one unless it speaks TLS) the
    driver's direct run; nginx, if given, relays the same load from standin afterwards."""
    busy = busy_processes()
    if sum(b[2] for b in busy) > 0.25:
        print(f"  note: busy before {load.name}: " +
              ", ".join(f"{name} ({pid}) {cores:.2f} cores" for name, pid, cores in busy[:4]),
              flush=True)

    # Direct, each tool has a processor of its own: on a shared one the scheduler lets the
    # stand-in wait behind a driver that opens connections back to back (for milliseconds),
    # which is the machine's cost, not the tools'. Through the service all run unpinned.
    cpus = sorted(os.sched_getaffinity(0))
    pinned = len(cpus) >= 2
    if pinned:
        os.sched_setaffinity(direct_standin.proc.pid, {cpus[0]})
    try:
        direct = run_driver(args.tools, direct_standin.port,
                            f"/p{load.pieces}x{load.interval_ms}/v1/chat/completions", load, True,
                            {cpus[1]} if pinned else None)
    finally:
        os.sched_setaffinity(direct_standin.proc.pid, cpus)

    # A fresh service, warmed up by one stream (its provider connection counts with the load's).
    stats_before = standin.stats()
    conns_before = stats_before["connections"]
    svc.start()
    try:
        point_provider(standin, parse_load("1@1x0"), dbport, db)
        warm_rows_before = log_rows(dbport, db)
        warm = run_driver(args.tools, svc.port, signed(TASK_QUERY), parse_load("1@1x0"), False)
        if warm["ok"] != 1:
            raise SystemExit(f"load.py: the warm-up stream failed: {warm['errors']['first']}")
        point_provider(standin, load, dbport, db)
        pid = svc.proc.pid
        # The warm-up's row may come after its reply has ended.
        settle_rows(dbport, db, warm_rows_before, 1)
        rows_before = log_rows(dbport, db)
        stmts_before = db_counters(dbport)
        db_pid = int(open(f"{svc.work}/db/pid").read())
        db_cpu_before = cpu_seconds(db_pid)
        cpu_before = cpu_seconds(pid)
        idle = rss_kb(pid)
        idle_fds = open_fds(pid)
        fd_limit = descriptor_limit(pid)
        svc.log.mark()
        counting = SyscallCount([pid]) if args.syscalls else None
        profile = None
        if args.profile:
            os.makedirs(args.profile, exist_ok=True)
            name = re.sub(r"[^0-9a-z]+", "-", load.name.lower()).strip("-")
            profile = Profile(pid, os.path.join(args.profile, f"{name}.data"))
        threads_before = thread_cpu(pid)
        sleeps_before = sleeps([pid])
        sampler = Sampler(pid, lambda: streams_open(svc.port), db_port=dbport)
        sampler.start()
        standin_cpu_before = cpu_seconds(standin.proc.pid)
        relay = run_driver(args.tools, svc.port, signed(TASK_QUERY), load, False)
        spread = loop_spread(threads_before, thread_cpu(pid), len(service_cpus()))
        woke = sleeps([pid]) - sleeps_before
        standin_cpu = cpu_seconds(standin.proc.pid) - standin_cpu_before
        rows = settle_rows(dbport, db, rows_before, load.streams)
        peak = sampler.stop()
        cpu_us = (cpu_seconds(pid) - cpu_before) * 1e6
        stats_after = standin.stats()
        conns = stats_after["connections"] - conns_before
        stmts_after = db_counters(dbport)
        db_cpu = cpu_seconds(db_pid) - db_cpu_before
        complaints = svc.log.since_mark()
        relay_calls = counting.stop() if counting else None
        if profile:
            profile.stop()
    finally:
        svc.stop()
    peer = run_peer(load, args, nginx) if nginx else None

    rf, df, gaps = relay["first_ms"], direct["first_ms"], relay["gap_ms"]
    relay_cpu = cpu_us / max(relay["events"], 1)
    relay_kib = (peak - idle) / load.streams
    fds_per_stream = (f"{(sampler.fds - idle_fds) / sampler.fds_streams:7.2f}"
                      if sampler.fds_streams > 0 else f"{'-':>7}")
    print(f"{load.name:<18}|{rf['p50']:7.2f} /{rf['p99']:7.2f} |{df['p50']:6.2f} /{df['p99']:6.2f} |"
          f"{rf['p50'] - df['p50']:7.2f} /{rf['p99'] - df['p99']:7.2f} |"
          f"{gaps['p50']:6.1f} /{gaps['p99']:6.1f} /{gaps['max']:6.1f} |{peak / 1024:9.1f} |"
          f"{relay_kib:11.1f} |{relay_cpu:10.1f} |"
          f"{fds_per_stream} |"
          f"{relay['errors']['count']:>3} /{direct['errors']['count']:>3} |"
          f"{rows:>5} /{load.streams:>5} |{conns:>9}", flush=True)
    print_spread(*spread, woke / max(relay["events"], 1))
    stmts = {n: (stmts_after[n] - stmts_before[n]) / load.streams for n in DB_COUNTERS}
    print(f"  database: {stmts['Com_stmt_execute']:.2f} statements executed per stream "
          f"({stmts['Questions']:.2f} questions, {stmts['Com_commit']:.2f} commits), mariadbd "
          f"CPU {db_cpu * 1000 / load.streams:.3f} ms per stream; the service held at most "
          f"{sampler.db_connections} database connections and opened "
          f"{stmts_after['Connections'] - stmts_before['Connections']}", flush=True)
    nres, nkib, ncpu, ncalls, nwoke = peer if peer else (None, 0, 0, None, 0)
    relay_woke = woke / max(relay["events"], 1)
    if relay_calls is not None:
        print_syscalls(relay_calls, relay["events"], ncalls, nres["events"] if peer else 0,
                       load.streams)
    if peer:
        nf = nres["first_ms"]
        added = (rf["p50"] - df["p50"], rf["p99"] - df["p99"])
        nadded = (nf["p50"] - df["p50"], nf["p99"] - df["p99"])
        print(f"  nginx: first {nf['p50']:.2f} / {nf['p99']:.2f} ms, {nres['errors']['count']} "
              f"errors, {nres['events']} events", flush=True)
        print(f"  relay / nginx: CPU per event {relay_cpu:.1f} / {ncpu:.1f} µs "
              f"({ratio(relay_cpu, ncpu)}), KiB per stream {relay_kib:.1f} / {nkib:.1f} "
              f"({ratio(relay_kib, nkib)}), added first p50 {added[0]:.2f} / {nadded[0]:.2f} ms, "
              f"p99 {added[1]:.2f} / {nadded[1]:.2f} ms ({ratio(added[1], nadded[1])}), "
              f"wake-ups per event {relay_woke:.2f} / {nwoke:.2f}", flush=True)
        if nres["errors"]["count"]:
            print(f"  first nginx error: {nres['errors']['first']}", flush=True)
    if standin.scheme == "https":
        def grown(name):
            return stats_after[name] - stats_before[name]
        tls, h2 = grown("tls_connections"), grown("h2_connections")
        failed = grown("handshake_errors")
        print(f"  provider over TLS: {tls} handshakes ({grown('tls_resumed')} resumed; {h2} picked "
              f"h2, {tls - h2} HTTP/1.1)" + (f", {failed} failed" if failed else "") +
              f"; {grown('streams')} streams served (warm-up's included); stand-in CPU "
              f"{standin_cpu:.2f} s over the relay run", flush=True)
    for mode, result in (("relay", relay), ("direct", direct)):
        if result["errors"]["count"]:
            print(f"  first {mode} error: {result['errors']['first']}", flush=True)
    if complaints:
        print(f"  service log: {len(complaints)} error/warning lines, first: {complaints[0]}",
              flush=True)
    if args.raw:
        print(f"  pacing {load.pieces} x {load.interval_ms} ms", flush=True)
        print(f"  descriptors: {idle_fds} idle, {sampler.fds} at the peak with "
              f"{sampler.fds_streams} streams open, limit {fd_limit}", flush=True)
        print("  relay ", json.dumps(relay), flush=True)
        print("  direct", json.dumps(direct), flush=True)
        print("  database per stream: " +
              ", ".join(f"{n} {(stmts_after[n] - stmts_before[n]) / load.streams:.2f}"
                        for n in DB_COUNTERS), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--exe", default=os.path.join(ROOT, "build/release/halvane"))
    ap.add_argument("--tools", default=os.path.join(ROOT, "build/bench/bench/ai"),
                    help="where bench_ai_driver and bench_ai_standin are")
    ap.add_argument("--provider", choices=PROVIDERS, default="plain",
                    help="how the service reaches the stand-in")
    ap.add_argument("--loads", help=f"loads, or one of {', '.join(NAMED_LOADS)} (default "
                                    f"{DEFAULT_LOADS}; tls with a TLS provider)")
    ap.add_argument("--raw", action="store_true", help="also print the driver's results")
    ap.add_argument("--no-nginx", action="store_true",
                    help="without nginx relaying each load beside the service")
    ap.add_argument("--syscalls", action="store_true",
                    help="count the system calls of the relay and of nginx's worker over each "
                         "load with `perf trace -s`, and print them per relayed event")
    ap.add_argument("--toml", default="", help="sections added to the service's halvane.toml "
                                               "(\\n for a line break)")
    ap.add_argument("--profile", metavar="DIR",
                    help="record the service's CPU profile over each relay run into DIR")
    ap.add_argument("--cpus", help="the processors of the service and nginx (as taskset takes "
                                   "them); the tools and MariaDB get the others")
    ap.add_argument("--metrics", action="store_true",
                    help="with the metrics listener configured and scraped every second")
    args = ap.parse_args()
    if args.cpus:
        global SERVICE_CPUS
        mine = os.sched_getaffinity(0)
        SERVICE_CPUS = parse_cpus(args.cpus)
        if not SERVICE_CPUS <= mine or not mine - SERVICE_CPUS:
            raise SystemExit(f"load.py: --cpus {args.cpus} must be some of the processors this "
                             f"script may run on ({sorted(mine)}), not all")
        # The tools, MariaDB and this script itself stay off the service's processors.
        os.sched_setaffinity(0, mine - SERVICE_CPUS)
    if args.loads is None:
        args.loads = DEFAULT_LOADS if args.provider == "plain" else "tls"
    loads = [parse_load(s) for s in NAMED_LOADS.get(args.loads, args.loads).split(",")]
    for tool in ("bench_ai_driver", "bench_ai_standin"):
        if not os.access(os.path.join(args.tools, tool), os.X_OK):
            raise SystemExit(f"load.py: no {tool} in {args.tools} (build the bench tree first)")
    # The service and the tools inherit the limit: each stream holds descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="bench-ai-load-")
    standin = direct_standin = svc = nginx = None
    try:
        dbport, db = start_site_db(work, durable=True)
        if args.provider == "plain":
            standin = direct_standin = Standin(args.tools)
            svc = Service(args.exe, work, dbport, db, metrics=args.metrics, toml=args.toml)
        else:
            protocol, kind = args.provider.split("-")
            tls = make_certificates(f"{work}/tls", kind)
            standin = Standin(args.tools, tls, h2=protocol == "h2")
            direct_standin = Standin(args.tools)
            svc = Service(args.exe, work, dbport, db, ca_file=tls[2], metrics=args.metrics,
                          toml=args.toml)

        if not args.no_nginx:
            nginx = Nginx(work, standin, None if args.provider == "plain" else tls[2])
        print(f"service {args.exe}, {os.cpu_count()} cores, descriptors {hard}" +
              (", nginx beside it" if nginx else ""), flush=True)
        print(f"service and nginx on processors {sorted(service_cpus())}" +
              (f", the tools and MariaDB on {sorted(os.sched_getaffinity(0))}" if SERVICE_CPUS
               else ", shared with the tools and MariaDB"), flush=True)
        if args.provider == "plain":
            print("provider: plain HTTP", flush=True)
        else:
            print(f"provider: TLS, {'RSA-2048' if kind == 'rsa' else 'ECDSA P-256'} certificate, "
                  f"ALPN {'h2 or http/1.1' if protocol == 'h2' else 'http/1.1'}; direct runs: "
                  f"plain HTTP to a second stand-in (the driver speaks no TLS)", flush=True)
        print(HEADER)
        print(UNITS, flush=True)
        for load in loads:
            run_load(load, args, standin, direct_standin, svc, dbport, db, nginx)
    finally:
        if svc:
            svc.stop()
        if nginx:
            nginx.stop()
        if direct_standin and direct_standin is not standin:
            direct_standin.stop()
        if standin:
            standin.stop()
        subprocess.run([os.path.join(ROOT, "scripts/testdb-stop"), f"{work}/db"], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
