"""The agent under a service manager: readiness, status, watchdog and stop
notifications on a socket the test binds, its records in a real journal at
their priorities, and a process that keeps its memory and its token to
itself."""
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import AGENT, AgentTestCase, write_cred

TOKEN = "s3cret-token-never-shown"


class Manager:
    """The service manager's end: a datagram socket bound at an abstract
    name, every message read with its arrival time, each wait bounded."""

    def __init__(self, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name)
        self.address = "@" + name
        self.messages = []  # (monotonic time, [assignments])

    def read_for(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return
            self.messages.append((time.monotonic(), data.decode().split("\n")))

    def read_until(self, prefix, timeout):
        """Reads until an assignment that begins with `prefix` has come."""
        deadline = time.monotonic() + timeout
        while not any(a.startswith(prefix) for _, m in self.messages for a in m):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s in %r" % (prefix, self.messages))
            self.read_for(min(left, 0.2))

    def assignments(self):
        return [a for _, m in self.messages for a in m]

    def times_of(self, assignment):
        return [t for t, m in self.messages if assignment in m]

    def close(self):
        self.sock.close()


class Notifications(AgentTestCase):
    def manager(self):
        m = Manager("agent-e2e-notify-%d-%s" % (os.getpid(), self._testMethodName[5:40]))
        self.addCleanup(m.close)
        return m

    def config(self, base_url, flush_sec=1, timeout_sec=10):
        return self.write("agent.yaml", "api: {base_url: '%s', timeout_sec: %d}\n"
                          "pipeline: {batch_flush_sec: %d}\n" % (base_url, timeout_sec, flush_sec))

    def run_agent(self, manager, cfg, watchdog_usec, extra_env=None):
        cred = write_cred(self.dir, "agent-7", TOKEN)
        env = {"NOTIFY_SOCKET": manager.address, "WATCHDOG_USEC": str(watchdog_usec)}
        env.update(extra_env or {})
        return self.start("-config", cfg, "-cred", cred, env=env)

    def test_ready_status_pings_and_stopping_in_order(self):
        backend = self.backend()
        m = self.manager()
        agent = self.run_agent(m, self.config(backend.url), 60_000_000)
        m.read_until("STATUS=posting to %s; last post ok" % backend.url, timeout=15)
        m.read_for(1.5)  # a wake-up or two more
        agent.signal()
        m.read_until("STOPPING=1", timeout=15)
        self.assertEqual(agent.finish(), 0)

        got = m.assignments()
        # 60 s is enough for these limits: no raise, and nothing said of it.
        self.assertFalse([a for a in got if a.startswith("WATCHDOG_USEC=")], got)
        self.assertEqual([r.get("msg") for r in agent.records()],
                         ["halvorne agent starting", "loaded agent credential", "agent running",
                          "emitted batch", "agent shutting down"])
        first = m.messages[0][1]
        self.assertEqual(first[0], "READY=1", got)
        self.assertEqual(first[1], "STATUS=posting to %s; no post yet; "
                         "0 delivered, 0 dropped, 1 pending" % backend.url)
        self.assertEqual(first[2], "WATCHDOG=1")
        statuses = [a for a in got if a.startswith("STATUS=")]
        ok = (r"^STATUS=posting to http://127\.0\.0\.1:\d+; last post ok "
              r"at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(1 event\); ")
        self.assertRegex(statuses[1], ok + "1 delivered, 0 dropped, 0 pending$")
        self.assertGreaterEqual(got.count("WATCHDOG=1"), 3, got)
        # The last word: the final count, after the last flush of the stop.
        self.assertEqual(got[-2], "STOPPING=1")
        self.assertRegex(got[-1], ok + "1 delivered, 0 dropped, 0 lost, 0 pending$")
        self.assertEqual(got.count("READY=1"), 1)
        self.assertNotIn(TOKEN, "\n".join(got))
        # READY=1 came after "agent running", and each ping before the stop.
        self.assertLess(max(m.times_of("WATCHDOG=1")), m.times_of("STOPPING=1")[0])

    def test_a_base_url_that_is_not_one_line_is_refused_before_any_notification(self):
        # The target is shown in every STATUS=: a line feed there would be an
        # assignment of its own, a NUL would end the datagram's text early.
        backend = self.backend()
        cases = [
            ("a line feed", json.dumps(backend.url + "\nWATCHDOG_USEC=1").encode(),
             "holds a control character"),
            ("a NUL", json.dumps(backend.url + "\0/x").encode(), "holds a control character"),
            ("an escape sequence", json.dumps(backend.url + "/\x1b[2J").encode(),
             "holds a control character"),
        ]
        # The JSON reader makes U+FFFD of a byte that is not UTF-8; the YAML
        # reader keeps it.
        cases = [(w, "agent.json", b'{"api": {"base_url": ' + u + b'}}', s) for w, u, s in cases]
        cases.append(("invalid UTF-8", "agent.yaml",
                      b"api: {base_url: '" + backend.url.encode() + b"/\xff'}\n",
                      "is not valid UTF-8"))
        m = self.manager()
        for what, name, content, says in cases:
            with self.subTest(what):
                cfg = self.write(name, content)
                agent = self.run_agent(m, cfg, 60_000_000)
                self.assertEqual(agent.finish(), 1)
                recs = agent.records()
                self.assertEqual([r["msg"] for r in recs],
                                 ["halvorne agent starting", "load config"])
                self.assertTrue(recs[1]["error"].startswith(
                    "agent config: api.base_url %s at byte " % says), recs[1]["error"])
                m.read_for(0.5)
                self.assertEqual(m.messages, [])
        self.assertEqual(backend.requests, [])

    def test_sigterm_during_a_post_that_never_ends_counts_the_event_lost(self):
        # The backend reads every post and never answers: the post the
        # signal cancels, then the last flush's, which runs to its 4 s limit.
        backend = self.backend(script=(lambda h: backend.hang(h),))
        m = self.manager()
        agent = self.run_agent(m, self.config(backend.url, timeout_sec=4), 0)
        self.assertTrue(backend.wait_requests(1))
        agent.signal()
        m.read_until("STOPPING=1", timeout=15)
        self.assertEqual(agent.finish(), 0)
        m.read_for(0.5)  # the last status, sent before the exit

        got = m.assignments()
        self.assertEqual(got[-2], "STOPPING=1", got)
        self.assertRegex(got[-1], r"^STATUS=posting to %s; last post failed at \S+ \(1 event\): "
                         r"emit: post events: .+; 0 delivered, 0 dropped, 1 lost, 0 pending$"
                         % re.escape(backend.url))
        # The log tells of the two failed posts and of nothing new.
        self.assertEqual([r.get("msg") for r in agent.records()],
                         ["halvorne agent starting", "loaded agent credential", "agent running",
                          "emit batch", "emit batch", "agent shutting down"])
        # Lost means never confirmed: the backend read the event twice, and
        # may have kept it.
        self.assertEqual(len(backend.batches()), 2)

    def test_a_watchdog_too_short_for_a_post_is_raised_and_fed_while_posts_time_out(self):
        # Every post hangs until its 2 s limit: the longest step of the loop.
        # A 4 s watchdog would restart an agent that is only waiting for its
        # backend; the agent raises it to 2 * (2 + 5 + 1) s and pings at
        # least every half of that.
        backend = self.backend(script=(lambda h: backend.hang(h),))
        m = self.manager()
        agent = self.run_agent(m, self.config(backend.url, timeout_sec=2), 4_000_000)
        m.read_until("STATUS=posting to %s; last post failed" % backend.url, timeout=15)
        m.read_for(5)
        agent.signal()
        m.read_until("STOPPING=1", timeout=15)
        self.assertEqual(agent.finish(), 0)

        got = m.assignments()
        self.assertEqual(m.messages[0][1], ["WATCHDOG_USEC=16000000"], got)
        self.assertEqual(m.messages[1][1][0], "READY=1", got)
        # Said once, at start, in systemd's unit.
        raised = [r for r in agent.records() if r.get("msg") == "watchdog raised"]
        self.assertEqual(len(raised), 1, agent.records())
        self.assertEqual(list(raised[0].items())[1:],
                         [("level", "WARN"), ("msg", "watchdog raised"), ("from_usec", 4000000),
                          ("to_usec", 16000000)])
        msgs = [r.get("msg") for r in agent.records()]
        self.assertEqual(msgs.index("watchdog raised") + 1, msgs.index("agent running"), msgs)
        failed = [a for a in got if "last post failed" in a]
        self.assertRegex(failed[0], r"\(1 event\): emit: post events: .+; "
                         r"0 delivered, 0 dropped, 1 pending$")
        pings = m.times_of("WATCHDOG=1")
        self.assertGreaterEqual(len(pings), 3, got)
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        # Each gap is one post (2 s) and one wait (1 s) at most; the bound is
        # the half period promised, loose enough for a loaded machine.
        self.assertLessEqual(max(gaps), 8, gaps)
        self.assertGreater(max(gaps), 1.5, gaps)  # the posts did block the loop

    def test_a_watchdog_meant_for_another_process_gets_no_pings(self):
        m = self.manager()
        agent = self.run_agent(m, self.config("http://127.0.0.1:9"), 2_000_000,
                               {"WATCHDOG_PID": str(os.getpid())})
        m.read_until("READY=1", timeout=15)
        m.read_for(2.5)
        agent.signal()
        m.read_until("STOPPING=1", timeout=15)
        self.assertEqual(agent.finish(), 0)
        got = m.assignments()
        self.assertNotIn("WATCHDOG=1", got)
        self.assertFalse([a for a in got if a.startswith("WATCHDOG_USEC=")], got)

    def test_a_socket_nobody_reads_is_logged_once_and_survived(self):
        agent = self.start("-cred", self.missing_cred,
                           env={"NOTIFY_SOCKET": os.path.join(self.dir, "gone"),
                                "WATCHDOG_USEC": "60000000"})
        agent.wait_msg("agent running")
        time.sleep(2.5)  # two flushes with pings
        agent.signal()
        self.assertEqual(agent.finish(), 0)
        warns = [r for r in agent.records() if r.get("msg") == "notify"]
        self.assertEqual(len(warns), 1, agent.records())
        self.assertEqual(warns[0]["level"], "WARN")
        self.assertTrue(warns[0]["error"].startswith("notify: send: "), warns[0])


JOURNALD = next((p for p in ("/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald")
                 if os.access(p, os.X_OK)), None)
IDENTIFIER = "agent-e2e-journal"
IN_NAMESPACE = "--in-journal-namespace"


def run_under_journald(workdir, runs):
    """In a mount namespace of its own (this script again, under unshare):
    a journald of its own on tmpfs over /run/systemd and the journal
    directories, each run of the agent with its standard output connected
    to journald's stdout stream as systemd connects a unit's (the stream's
    header: identifier, default priority 6, level prefixes on) and
    JOURNAL_STREAM naming it; then every entry of the identifier, as
    journalctl reads it. `runs` is [(argv, environment, seconds to SIGTERM
    or None)].
    Gives {"entries": [...], "err": [...], "warning": [...]}: the MESSAGE
    and PRIORITY of every entry, of `journalctl -p err` and of `-p warning`."""
    for d in ("/run/systemd", "/run/log", "/var/log/journal"):
        os.makedirs(d, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True, timeout=20)
    os.makedirs("/run/systemd/journal")
    # journald of systemd 257 (Debian 13) stops without the unified cgroup
    # hierarchy; a host that has only the legacy one gets an empty cgroup2
    # mount here, in this namespace alone (252, Debian 12's, needs none).
    kind = subprocess.run(["stat", "-f", "-c", "%T", "/sys/fs/cgroup"], capture_output=True,
                          text=True, timeout=20).stdout.strip()
    if kind != "cgroup2fs":
        subprocess.run(["mount", "-t", "cgroup2", "cgroup2", "/sys/fs/cgroup"], capture_output=True,
                       timeout=20)
    journald = subprocess.Popen([JOURNALD], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def connect():
        # The socket may be bound a moment before journald listens on it.
        deadline = time.monotonic() + 15
        while True:
            stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                stream.connect("/run/systemd/journal/stdout")
                return stream
            except OSError:
                stream.close()
                if time.monotonic() > deadline or journald.poll() is not None:
                    raise
            time.sleep(0.05)

    try:
        for argv, env, stop_after in runs:
            stream = connect()
            stream.sendall(("%s\n\n6\n1\n0\n0\n0\n" % IDENTIFIER).encode())
            st = os.fstat(stream.fileno())
            env = dict(os.environ, **env, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
            agent = subprocess.Popen([AGENT, *argv], cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=stream.fileno(), stderr=stream.fileno(), env=env)
            stream.close()
            if stop_after is not None:
                time.sleep(stop_after)
                agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=30)

        def read(*args):
            out = subprocess.run(["journalctl", "--no-pager", "-o", "json", "-t", IDENTIFIER,
                                  *args], capture_output=True, text=True, timeout=30).stdout
            return [(int(e["PRIORITY"]), e["MESSAGE"]) for e in map(json.loads, out.splitlines())]

        # journald reads the streams on its own time, later still on a loaded
        # machine: wait for the last line.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            entries = read()
            if entries and "agent once complete" in entries[-1][1]:
                break
            time.sleep(0.1)
        return {"entries": entries, "err": read("-p", "err"), "warning": read("-p", "warning")}
    finally:
        journald.terminate()
        _, err = journald.communicate(timeout=15)
        sys.stderr.write(err.decode(errors="replace"))


PRIORITY = {"ERROR": 3, "WARN": 4, "INFO": 6}

_namespace = []


def namespace_problem():
    """Why no private mount namespace can be made here, or None: in a plain
    chroot (its root not a mount point, as under sbuild) unshare cannot make
    the root's propagation private, and the journal's mounts would reach the
    host."""
    if not _namespace:
        try:
            probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                                   capture_output=True, timeout=10)
            problem = None if probe.returncode == 0 else (
                "unshare -m --propagation private refused: %s"
                % probe.stderr.decode(errors="replace").strip())
        except (OSError, subprocess.TimeoutExpired) as e:
            problem = "unshare failed: %s" % e
        _namespace.append(problem)
    return _namespace[0]


def comparable(lines):
    """Lines with every time and duration blanked and repeats in a row made
    one: two runs of the same thing give the same list, however many
    flushes fell into the time each ran."""
    out = []
    for line in lines:
        line = re.sub(r'"(time)":"[^"]*"', r'"\1":""', line)
        # How long a refused connection took is the machine's, not the run's.
        line = re.sub(r'after \d+ ms', 'after N ms', line)
        if not out or out[-1] != line:
            out.append(line)
    return out


@unittest.skipUnless(os.geteuid() == 0 and JOURNALD and shutil.which("unshare")
                     and shutil.which("journalctl"),
                     "needs root, unshare and systemd-journald to run a journal of its own")
class Journal(AgentTestCase):
    """The agent's records in a real journal, as under its unit: each at the
    priority of its level, its message the line the agent writes anywhere
    else, in the order written with the event lines beside them."""

    def setUp(self):
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        super().setUp()
        cred = write_cred(self.dir, "agent-7", TOKEN)
        # Posts that fail at once (nothing listens on the port), a flush
        # every second, a notify socket nobody has: ERROR and WARN records.
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
        sock.close()
        posting = self.write("posting.yaml", "api: {base_url: 'http://127.0.0.1:%d'}\n"
                             "pipeline: {batch_flush_sec: 1}\n" % port)
        notify = {"NOTIFY_SOCKET": os.path.join(self.dir, "gone")}
        # [(argv, environment, seconds before SIGTERM or None)]
        self.runs = [
            (["-config", posting, "-cred", cred], notify, 2.5),
            (["-once", "-cred", self.missing_cred], {}, None),  # an event line
        ]

    def journal(self):
        p = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                            os.path.abspath(__file__), IN_NAMESPACE, self.dir,
                            json.dumps(self.runs)],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def plain_lines(self):
        """The same runs with standard output a pipe: the lines as written."""
        lines = []
        for argv, env, stop_after in self.runs:
            agent = self.start(*argv, env=env)
            if stop_after is not None:
                time.sleep(stop_after)
                agent.signal()
            self.assertEqual(agent.finish(), 0)
            lines += [l.decode() for l in agent.lines]
        return lines

    def test_records_reach_the_journal_at_their_level_in_order(self):
        got = self.journal()
        entries = got["entries"]
        records = [(prio, json.loads(msg)) for prio, msg in entries if msg.startswith('{"time"')]
        events = [prio for prio, msg in entries if msg.startswith('{"host"')]
        self.assertEqual({r["level"] for _, r in records}, {"INFO", "WARN", "ERROR"}, entries)
        for prio, record in records:
            with self.subTest(msg=record["msg"]):
                self.assertEqual(prio, PRIORITY[record["level"]])
        # An event line has no level: the stream's default, info.
        self.assertEqual(events, [6], entries)
        # What an operator filters on: -p err is the ERROR records alone.
        self.assertEqual(got["err"], [e for e in entries if e[0] <= 3])
        self.assertEqual(got["warning"], [e for e in entries if e[0] <= 4])
        self.assertIn("emit batch", [json.loads(m)["msg"] for _, m in got["err"]])
        self.assertIn("notify", [json.loads(m)["msg"] for p, m in got["warning"] if p == 4])

        # Off the journal the same runs write the same lines, the journal's
        # messages byte for byte, in the same order with the event line
        # (the prefix taken off, no line lost, split or joined).
        self.assertEqual(comparable(m for _, m in entries), comparable(self.plain_lines()))


def drop_to(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"]


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                     "needs root and setpriv to run the agent as another user")
class NoOneElseSeesTheToken(unittest.TestCase):
    """The agent as an unprivileged user (nobody), looked at by that same
    user and by another one: the token is in its memory and its environment,
    and neither may be read."""
    AGENT_UID = 65534
    OTHER_UID = 65533  # no account needed: setpriv takes the number

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="agent-e2e-dump-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        # Where a core would go, writable by the agent's user.
        os.chown(self.dir, self.AGENT_UID, self.AGENT_UID)
        probe = subprocess.run(drop_to(self.AGENT_UID) + [AGENT, "-h"], capture_output=True,
                               timeout=20)
        if probe.returncode != 0:
            self.skipTest("nobody cannot run %s: %r" % (AGENT, probe.stderr))
        cred = write_cred(self.dir, "agent-7", TOKEN)
        os.chmod(cred, 0o644)
        self.proc = subprocess.Popen(
            drop_to(self.AGENT_UID) + [AGENT, "-cred", cred], cwd=self.dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "AGENT_TOKEN_TOO": TOKEN},
            # A core, if the kernel wrote one, would land in the directory.
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,
                                                                       resource.RLIM_INFINITY)))
        self.addCleanup(self.stop)
        deadline = time.monotonic() + 15
        for line in self.proc.stdout:
            if b'"agent running"' in line or time.monotonic() > deadline:
                break

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def read_as(self, uid, name):
        return subprocess.run(drop_to(uid) + ["cat", "/proc/%d/%s" % (self.proc.pid, name)],
                              capture_output=True, timeout=20)

    def test_proc_files_belong_to_root_and_cannot_be_read(self):
        self.assertIsNone(self.proc.poll())
        with open("/proc/%d/status" % self.proc.pid) as f:
            uids = [l.split()[1:] for l in f if l.startswith("Uid:")][0]
        self.assertEqual(uids, [str(self.AGENT_UID)] * 4, "the agent does not run as nobody")
        # The directory keeps the task's owner (ps reads it from there); the
        # files in it go to root once the process is not dumpable.
        for name in ("environ", "mem", "maps", "fd"):
            self.assertEqual(os.stat("/proc/%d/%s" % (self.proc.pid, name)).st_uid, 0, name)
        for uid in (self.AGENT_UID, self.OTHER_UID):
            for name in ("environ", "mem", "maps"):
                with self.subTest(uid=uid, file=name):
                    p = self.read_as(uid, name)
                    self.assertNotEqual(p.returncode, 0, p.stdout[:200])
                    self.assertNotIn(TOKEN.encode(), p.stdout)
                    self.assertIn(b"Permission denied", p.stderr)

    def test_sigquit_writes_no_core(self):
        self.proc.send_signal(signal.SIGQUIT)
        _, status = os.waitpid(self.proc.pid, 0)
        self.proc.returncode = -signal.SIGQUIT
        self.assertTrue(os.WIFSIGNALED(status))
        self.assertEqual(os.WTERMSIG(status), signal.SIGQUIT)
        self.assertFalse(os.WCOREDUMP(status), "the kernel dumped the agent's memory")
        self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("core")], [])


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == IN_NAMESPACE:
        print(json.dumps(run_under_journald(sys.argv[2], json.loads(sys.argv[3]))))
    else:
        unittest.main()
