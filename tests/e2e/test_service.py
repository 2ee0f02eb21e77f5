"""The agent under a service manager: readiness, status, watchdog and stop
notifications on a socket the test binds, and a process that keeps its
memory and its token to itself."""
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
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
    unittest.main()
