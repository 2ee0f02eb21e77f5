"""Helpers for process tests: run the built agent and a local backend.

Everything listens on 127.0.0.1 only, and every wait is bounded."""
import concurrent.futures
import datetime
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

# Debian puts some of the tools the tests start in /usr/sbin (nghttpd),
# which an ordinary user's login shell leaves off its PATH: the tests, and
# the tools they start, find them there whatever the caller's PATH.
SYSTEM_PATH = ["/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]
os.environ["PATH"] = os.pathsep.join(
    dict.fromkeys([d for d in os.environ.get("PATH", "").split(os.pathsep) if d] + SYSTEM_PATH))

AGENT = os.environ.get("AGENT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "agent")

# RFC 3339 with an optional fraction that never ends in zero.
TIME_NANO = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)"
TIME_UTC_NANO = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z"
TIME_UTC_SECONDS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"

NOTICE = "api.base_url empty \u2014 running in local print mode (set config to emit)"


def record_seconds(rec):
    """The "time" of a log record as seconds since the epoch: spans measured
    between records leave out the start of the process and the test's own
    delays, which a loaded machine stretches."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)",
                     rec["time"])
    if not m:
        raise AssertionError("not a record time: %r" % rec["time"])
    whole = datetime.datetime.fromisoformat(m.group(1) + m.group(3).replace("Z", "+00:00"))
    return whole.timestamp() + float("0." + (m.group(2) or "0"))


def listener(address="127.0.0.1", port=0, wait=0.1):
    """A TCP socket listening on `address`:`port` (0: one the kernel picks),
    whose accept gives up after `wait` s, so that accept_until sees its stop
    in time."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(16)
    sock.settimeout(wait)
    return sock


def free_port():
    """A port on 127.0.0.1 that nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def write_cred(directory, agent_id, token):
    """A credential file in `directory`; returns its path."""
    path = os.path.join(directory, "agent.cred")
    with open(path, "w") as f:
        json.dump({"agent_id": agent_id, "token": token}, f)
    return path


def side_by_side(test, runs):
    """Runs every (name, run) of `runs` at once, since most cases wait on a
    clock; each outcome is then checked as a subtest of `test` by its name."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
        outcomes = [(name, pool.submit(run)) for name, run in runs]
    for name, outcome in outcomes:
        with test.subTest(name):
            outcome.result()



def accept_until(stop, sock):
    """Yields what the listening `sock` (one with a timeout, so that the loop
    sees `stop`) accepts, until `stop` is set or the socket is closed."""
    while not stop.is_set():
        try:
            conn, _ = sock.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        yield conn


class Agent:
    """The agent as a child process, its standard output read line by line."""

    def __init__(self, *args, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [AGENT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=full_env)
        self.lines = []  # raw lines (bytes, without the line feed)
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err = b""
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self._queue.put(raw.rstrip(b"\n"))
        self._queue.put(None)

    def _read_err(self):
        self._err = self.proc.stderr.read()

    def next_line(self, timeout=10):
        line = self._queue.get(timeout=timeout)
        if line is not None:
            self.lines.append(line)
        return line

    def wait_for(self, predicate, timeout=10):
        """Reads lines until one parses to a record that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out; lines so far: %r" % self.lines)
            try:
                line = self.next_line(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("agent exited; lines: %r" % self.lines)
            rec = json.loads(line)
            if predicate(rec):
                return rec

    def wait_msg(self, msg, timeout=10):
        return self.wait_for(lambda r: r.get("msg") == msg, timeout)

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def finish(self, timeout=20):
        """Waits for exit, reads the rest of standard output; returns the status."""
        try:
            code = self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        while True:
            try:
                if self.next_line(timeout=5) is None:
                    break
            except queue.Empty:
                break
        self._err_reader.join(timeout=5)
        return code

    @property
    def stderr(self):
        return self._err

    def records(self):
        return [json.loads(l) for l in self.lines]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()


def run_once(*args, env=None, timeout=20):
    """Runs the agent to completion; returns (status, stdout lines, stderr bytes)."""
    p = subprocess.run([AGENT, *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, env={**os.environ, **(env or {})})
    return p.returncode, p.stdout.split(b"\n")[:-1] if p.stdout else [], p.stderr


_sudo = {}


def sudo_works():
    """Whether sudo runs a command without asking for a password."""
    if "works" not in _sudo:
        _sudo["works"] = shutil.which("sudo") is not None and subprocess.run(
            ["sudo", "-n", "true"], stdin=subprocess.DEVNULL, capture_output=True,
            timeout=30).returncode == 0
    return _sudo["works"]


def descriptors(pid):
    """{descriptor: what it is open on} of process `pid`. The agent makes
    itself non-dumpable, so its /proc/PID/fd belongs to root: a caller that
    is not root reads it through password-less sudo, and a test that can do
    neither is skipped, saying why."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except PermissionError:
        return descriptors_through_sudo(fd_dir)
    targets = {}
    for name in names:
        try:
            targets[int(name)] = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            pass  # closed meanwhile
    return targets


def descriptors_through_sudo(fd_dir):
    if not sudo_works():
        raise unittest.SkipTest("needs root or password-less sudo: the agent is not dumpable, so "
                                "its %s belongs to root" % fd_dir)
    listing = subprocess.run(["sudo", "-n", "find", fd_dir, "-mindepth", "1", "-maxdepth", "1",
                              "-printf", "%f %l\\n"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30)
    # find also fails on a descriptor closed while it reads; only a process
    # that has gone is an error.
    if not os.path.isdir(fd_dir):
        raise FileNotFoundError(fd_dir)
    if listing.returncode != 0 and not listing.stdout:
        raise AssertionError("sudo find %s: %s" % (fd_dir, listing.stderr))
    targets = {}
    for line in listing.stdout.splitlines():
        name, _, target = line.partition(" ")
        targets[int(name)] = target
    return targets


def read_request(conn):
    """One HTTP request from `conn`: (head, body), or None when it closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head, body


class RawServer:
    """A listener on `address` (127.0.0.1, another loopback address) and
    `port` (0: one the kernel picks) whose `answer(conn, server)` speaks for
    it on every request, byte by byte; with `tls` (a server SSLContext) each
    connection is wrapped first. A connection idle for `idle_timeout`
    seconds (None: no limit) is closed. Everything stops when the server is
    closed."""

    def __init__(self, answer, tls=None, idle_timeout=30, address="127.0.0.1", port=0):
        self.answer = answer
        self.tls = tls
        self.idle_timeout = idle_timeout
        self.requests = []  # (head, body) in arrival order
        self.connections = 0
        self.handshakes_failed = 0
        self.stop = threading.Event()
        self.sock = listener(address, port)
        self.port = self.sock.getsockname()[1]
        self.url = "http://%s:%d" % (address, self.port)
        self._conns = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        for conn in accept_until(self.stop, self.sock):
            conn.settimeout(self.idle_timeout)
            with self._lock:
                self.connections += 1
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.tls is not None:
                try:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    with self._lock:
                        self.handshakes_failed += 1
                    conn.close()
                    return
            while not self.stop.is_set():
                request = read_request(conn)
                if request is None or not self.handle(conn, *request):
                    return
        except OSError:
            pass

    def handle(self, conn, head, body):
        """Records one request and answers it; False ends the connection."""
        with self._lock:
            self.requests.append((head, body))
        return self.answer(conn, self)

    def bodies(self):
        with self._lock:
            return [json.loads(body) for head, body in self.requests if head.startswith(b"POST")]

    def close(self):
        self.stop.set()
        self.sock.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)  # wakes a thread blocked reading it
                except OSError:
                    pass
                conn.close()
        self._thread.join(timeout=5)


class Backend(RawServer):
    """A local events API. `script` maps the n-th request (0-based) to a
    status code, or to a callable(handler) that answers itself through
    handler.send_response, send_header and end_headers (handler.server is
    the Backend); past its end the last entry repeats. Each request is kept
    as a dict: method, path, headers (names in lower case), body, at. It
    listens on `address` and `port` as a RawServer does."""

    def __init__(self, script=(200,), address="127.0.0.1", port=0):
        self.script = list(script)
        self.release = threading.Event()  # frees handlers that hang
        super().__init__(None, idle_timeout=None, address=address, port=port)

    def handle(self, conn, head, body):
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        with self._lock:
            index = len(self.requests)
            self.requests.append({"method": method, "path": path, "headers": headers,
                                  "body": body, "at": time.monotonic()})
        action = self.script[min(index, len(self.script) - 1)]
        if callable(action):
            action(_Handler(conn, self))
        else:
            conn.sendall(status_line(action))
        return True

    def hang(self, handler):
        """An answer that never comes (until the test ends)."""
        self.release.wait(timeout=30)

    def batches(self):
        return [json.loads(r["body"]) for r in self.requests if r["method"] == "POST"]

    def wait_requests(self, n, timeout=15):
        deadline = time.monotonic() + timeout
        while len(self.requests) < n and time.monotonic() < deadline:
            time.sleep(0.02)
        return len(self.requests) >= n

    def close(self):
        self.release.set()
        super().close()


class _Handler:
    """What a Backend script's callable answers through."""

    def __init__(self, conn, server):
        self.server = server
        self._conn = conn
        self._head = []

    def send_response(self, status):
        self._head = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]

    def send_header(self, name, value):
        self._head.append("%s: %s" % (name, value))

    def end_headers(self):
        self._conn.sendall(("\r\n".join(self._head) + "\r\n\r\n").encode("latin-1"))


# The scripted answers of a RawServer, one place for every way a backend or
# a proxy behaves in the process tests. Each speaks for the server on one
# request, and returns True to keep reading requests on the connection.
# Whatever holds a connection waits at most HOLD_SEC, and less once the
# server is closed.

HOLD_SEC = 180  # beyond any test's own wait, within ctest's limit


def hold(server):
    """Keeps the connection open, unread, until the server is closed."""
    server.stop.wait(HOLD_SEC)
    return False


REASONS = {200: "OK", 307: "Temporary Redirect", 429: "Too Many Requests",
           503: "Service Unavailable"}


def status_line(status, headers=()):
    """A whole answer with no body."""
    return b"HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\n\r\n" % (
        status, REASONS.get(status, "Status").encode(),
        b"".join(h.encode() + b"\r\n" for h in headers))


def answer(status, *headers):
    """The status and `headers` ("Name: value"), no body, on a connection
    kept for the next request."""
    def speak(conn, server):
        conn.sendall(status_line(status, headers=headers))
        return True
    return speak


answer_200 = answer(200)


def answer_and_keep(conn, server):
    """200, then the connection held open, unread, the next request never
    read."""
    conn.sendall(status_line(200))
    return hold(server)


def answer_and_close(conn, server):
    """200, then the server closes its side."""
    conn.sendall(status_line(200))
    conn.close()
    return False


def never_answer(conn, server):
    """The request read, and nothing sent back."""
    return hold(server)


def slow_headers(conn, server):
    """A status line, then a header every 0.3 s, the head never ending."""
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    while not server.stop.wait(0.3):
        conn.sendall(b"X-Slow: a\r\n")
    return False


def endless_body(status):
    """`status`, then a chunked body that never ends."""
    def speak(conn, server):
        conn.sendall(b"HTTP/1.1 %d Whatever\r\nTransfer-Encoding: chunked\r\n\r\n" % status)
        chunk = b"1000\r\n" + b"x" * 0x1000 + b"\r\n"
        while not server.stop.is_set():
            conn.sendall(chunk)
            time.sleep(0.01)
        return False
    return speak


def reset_mid_response(conn, server):
    """Part of a head, then a TCP reset."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
    return False


def redirect_to(location):
    """307 to `location`, or to what `location(server)` gives."""
    def speak(conn, server):
        target = location(server) if callable(location) else location
        conn.sendall(status_line(307, ["Location: " + target]))
        return True
    return speak


def malformed_status(conn, server):
    """A status line whose code is not a number."""
    conn.sendall(b"HTTP/1.1 2x0 What\r\nContent-Length: 0\r\n\r\n")
    return False


def tunnel_then_silence(conn, server):
    """A CONNECT proxy that agrees to open the tunnel, then relays nothing."""
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    return hold(server)


class MuteListener:
    """A TCP listener on `address`:`port` (0: one the kernel picks) that
    accepts every connection and holds it, never reading or answering (no
    TLS ServerHello, no HTTP status, no DNS reply), until close()."""

    def __init__(self, address="127.0.0.1", port=0):
        self.sock = listener(address, port, wait=0.2)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stop = threading.Event()
        self._thread = threading.Thread(target=self._hold, daemon=True)
        self._thread.start()

    def _hold(self):
        for conn in accept_until(self.stop, self.sock):
            self.held.append(conn)

    def close(self):
        self.stop.set()
        self._thread.join(timeout=5)
        for s in [self.sock, *self.held]:
            s.close()


class MuteNameserver:
    """A nameserver on `address`:53 that counts UDP queries and answers none;
    over TCP, a MuteListener."""

    def __init__(self, address="127.0.0.1"):
        self.queries = 0
        self.first_query = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.2)
        self.tcp = MuteListener(address, 53)
        self.stop = threading.Event()
        self._thread = threading.Thread(target=self._swallow, daemon=True)
        self._thread.start()

    def _swallow(self):
        while not self.stop.is_set():
            try:
                self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries += 1
            self.first_query.set()

    def close(self):
        self.stop.set()
        self._thread.join(timeout=5)
        self.sock.close()
        self.tcp.close()


class AgentTestCase(unittest.TestCase):
    """A temporary directory per test, and cleanup of agents and backends."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="agent-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.missing_cred = os.path.join(self.dir, "no-such.cred")

    def write(self, name, content, mode=None):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def start(self, *args, env=None):
        agent = Agent(*args, env=env)
        self.addCleanup(agent.close)
        return agent

    def backend(self, script=(200,)):
        b = Backend(script)
        self.addCleanup(b.close)
        return b

    def assertRecord(self, line, level, msg, attrs=None):
        """A log line: exact key order time, level, msg, attributes."""
        rec = json.loads(line)
        self.assertEqual(list(rec)[:3], ["time", "level", "msg"], line)
        self.assertRegex(rec["time"], "^" + TIME_NANO + "$")
        self.assertEqual(rec["level"], level, line)
        self.assertEqual(rec["msg"], msg, line)
        if attrs is not None:
            self.assertEqual(list(rec.items())[3:], list(attrs.items()), line)
        return rec
