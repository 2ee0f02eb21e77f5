"""Time limits and the stop while a host name is being resolved.

The agent runs in a private network and mount namespace that this test makes
for itself: only loopback is up, /etc/resolv.conf names listeners on
127.0.0.x that read every query and never answer, and /etc/hosts knows no
name but localhost. Nothing can leave the namespace. Without root or
unshare(1) the cases are skipped, saying why."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Agent, Backend, MuteNameserver, descriptors, record_seconds, write_cred

MARK = "AGENT_TEST_IN_NETNS"
TOKEN = "res0lver-T0ken"
TIMEOUT_SEC = 2
# A loaded machine on top of the time limit, measured between the agent's
# own records; the stop, measured from outside, gets more.
SLACK = 3.0
STOP_SLACK = 5.0
# How long the agent posts against nameservers that never answer, and what
# it may hold meanwhile: its own threads and descriptors, one lookup's
# thread and sockets, and no more however many posts meet that lookup.
RUN_SECONDS = 20
MAX_THREADS = 6
MAX_FDS = 24
# How long libcurl keeps the addresses of a name: once they are that old,
# the agent looks the name of a connection in use up again, and leaves the
# connection at the next post only when its address is no longer in the
# answer. A name that moves is followed within two minutes.
LOOKUP_KEPT = 60
FOLLOW_WITHIN = 120


def namespace_problem():
    """Why no private namespace can be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to make a private network namespace"
    for tool in ("unshare", "ip", "mount"):
        if shutil.which(tool) is None:
            return "%s(8) is not installed" % tool
    try:
        probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "unshare failed: %s" % e
    if probe.returncode != 0:
        return "unshare -n -m refused: %s" % probe.stderr.decode(errors="replace").strip()
    return None


def write_resolv_conf(dir, text):
    """Rewrites, in place, the file bind-mounted on /etc/resolv.conf."""
    with open(os.path.join(dir, "resolv.conf"), "w") as f:
        f.write(text)


def write_hosts(dir, text):
    """Rewrites, in place, the file bind-mounted on /etc/hosts."""
    with open(os.path.join(dir, "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n" + text)


def count_entries(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return 0


def prepare_namespace(dir):
    """Inside the fresh namespace: loopback up, our resolv.conf and hosts."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    resolv = os.path.join(dir, "resolv.conf")
    hosts = os.path.join(dir, "hosts")
    write_resolv_conf(dir, "nameserver 127.0.0.1\n")
    write_hosts(dir, "")
    for path, target in ((resolv, "/etc/resolv.conf"), (hosts, "/etc/hosts")):
        subprocess.run(["mount", "--bind", path, target], check=True, timeout=10)


class UnansweredResolver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get(MARK) != "1":
            raise unittest.SkipTest(os.environ.get(MARK + "_WHY") or "not in a private namespace")
        cls.dir = tempfile.mkdtemp(prefix="agent-resolver-")
        prepare_namespace(cls.dir)
        cls.cred = write_cred(cls.dir, "agent-r", TOKEN)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def setUp(self):
        self.resolver = MuteNameserver()
        self.addCleanup(self.resolver.close)

    def tearDown(self):
        write_resolv_conf(self.dir, "nameserver 127.0.0.1\n")
        write_hosts(self.dir, "")

    def config(self, flush_sec=1, timeout_sec=TIMEOUT_SEC, base_url="http://backend.example:8080"):
        path = os.path.join(self.dir, "agent.yaml")
        with open(path, "w") as f:
            f.write("api:\n  base_url: %s\n  timeout_sec: %d\n"
                    "pipeline:\n  batch_flush_sec: %d\n" % (base_url, timeout_sec, flush_sec))
        return path

    def start(self, *args):
        agent = Agent(*args)
        self.addCleanup(agent.close)
        return agent

    def assertFailedInTime(self, rec):
        self.assertEqual((rec["level"], rec["msg"]), ("ERROR", "emit batch"), rec)
        self.assertTrue(rec["error"].startswith("emit: post events: "), rec)

    def test_once_fails_at_the_time_limit(self):
        agent = self.start("-once", "-config", self.config(), "-cred", self.cred)
        self.assertEqual(agent.finish(timeout=30), 0)
        (loaded,) = [r for r in agent.records() if r.get("msg") == "loaded agent credential"]
        (failed,) = [r for r in agent.records() if r.get("msg") == "emit batch"]
        took = record_seconds(failed) - record_seconds(loaded)
        self.assertFailedInTime(failed)
        self.assertGreater(self.resolver.queries, 0, "the name was never looked up")
        self.assertGreaterEqual(took, TIMEOUT_SEC - 0.2)
        self.assertLess(took, TIMEOUT_SEC + SLACK, "the post outlived its time limit")

    def test_stop_during_resolution_ends_within_the_final_flush(self):
        agent = self.start("-config", self.config(), "-cred", self.cred)
        agent.wait_msg("agent running")
        # The first flush is looking the name up when the signal comes.
        self.assertTrue(self.resolver.first_query.wait(timeout=10), "no lookup was made")
        stop_sent = time.monotonic()
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.finish(timeout=30), 0)
        took = time.monotonic() - stop_sent
        msgs = [r.get("msg") for r in agent.records()]
        self.assertEqual(msgs[-1], "agent shutting down")
        failures = [r for r in agent.records() if r.get("msg") == "emit batch"]
        # The cancelled post, maybe a flush whose tick was pending (cancelled
        # too), then the final flush.
        self.assertIn(len(failures), (2, 3), msgs)
        for rec in failures:
            self.assertFailedInTime(rec)
        for rec in failures[:-1]:
            self.assertEqual(rec["error"], "emit: post events: context canceled")
        # The final flush gets its own full limit, and no more.
        final = record_seconds(failures[-1]) - record_seconds(failures[-2])
        self.assertLess(final, TIMEOUT_SEC + SLACK, "the final flush outlived its limit")
        self.assertLess(took, TIMEOUT_SEC + STOP_SLACK, "the stop outlived the final flush")

    def test_lookups_that_never_end_stay_bounded(self):
        # Two more nameservers that never answer, each tried for 30 s five
        # times: one lookup lasts minutes, and a post is abandoned every
        # second. Threads and descriptors must not grow with the posts.
        more = [MuteNameserver(a) for a in ("127.0.0.2", "127.0.0.3")]
        for r in more:
            self.addCleanup(r.close)
        write_resolv_conf(self.dir, "options timeout:30 attempts:5\n" + "".join(
            "nameserver %s\n" % a for a in ("127.0.0.1", "127.0.0.2", "127.0.0.3")))
        agent = self.start("-config", self.config(flush_sec=1, timeout_sec=1), "-cred", self.cred)
        agent.wait_msg("agent running")
        pid = agent.proc.pid
        threads, fds = [], []
        end = time.monotonic() + RUN_SECONDS
        while time.monotonic() < end:
            threads.append(count_entries("/proc/%d/task" % pid))
            fds.append(len(descriptors(pid)))
            time.sleep(0.5)
        stop_sent = time.monotonic()
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.finish(timeout=30), 0)
        took = time.monotonic() - stop_sent
        print("threads %s, descriptors %s (most: %d, %d)" % (
            threads, fds, max(threads), max(fds)), file=sys.stderr)
        failures = [r for r in agent.records() if r.get("msg") == "emit batch"]
        self.assertGreaterEqual(len(failures), RUN_SECONDS // 3, "too few posts were made")
        # Each fails at its limit, saying why, or is cancelled by the stop;
        # the final flush waits on the running lookup for its own limit.
        timed_out = "emit: post events: name resolution of backend.example timed out after 1000 ms"
        for rec in failures:
            self.assertIn(rec["error"], (timed_out, "emit: post events: context canceled"), rec)
        self.assertEqual(failures[-1]["error"], timed_out)
        self.assertGreaterEqual([r["error"] for r in failures].count(timed_out),
                                RUN_SECONDS // 3)
        self.assertLessEqual(max(threads), MAX_THREADS, threads)
        self.assertLessEqual(max(fds), MAX_FDS, fds)
        self.assertLess(took, 1 + STOP_SLACK, "the stop waited for a lookup")

    def test_a_moved_backend_is_followed_while_the_old_one_answers(self):
        # About two minutes, on the real minute of libcurl's DNS cache: the
        # old backend refuses every batch, so that the agent posts it again
        # at every flush; for longer than a minute the name keeps its
        # address, and the agent its one connection. The name then moves to
        # the new backend, and the old stays up.
        old = Backend(script=(500,))
        self.addCleanup(old.close)
        new = Backend(address="127.0.0.2", port=old.port)
        self.addCleanup(new.close)
        write_hosts(self.dir, "127.0.0.1 backend.test\n")
        agent = self.start("-config", self.config(
            flush_sec=1, base_url="http://backend.test:%d" % old.port), "-cred", self.cred)
        self.assertTrue(old.wait_requests(3), "the old backend was never posted to")
        time.sleep(max(0.0, old.requests[0]["at"] + LOOKUP_KEPT + 5 - time.monotonic()))
        kept = len(old.requests)
        self.assertEqual(old.connections, 1, "the connection was left while the name kept its "
                         "address")
        write_hosts(self.dir, "127.0.0.2 backend.test\n")
        moved = time.monotonic()
        agent.wait_msg("emitted batch", timeout=FOLLOW_WITHIN + 15)
        took = time.monotonic() - moved
        print("followed %.1f s after the move; %d posts to the old backend on %d connection(s), "
              "%d of them in the first %d s" % (took, len(old.requests), old.connections, kept,
                                                LOOKUP_KEPT + 5), file=sys.stderr)
        self.assertLess(took, FOLLOW_WITHIN, "the move was followed too late")
        self.assertEqual(len(new.batches()), 1)
        self.assertEqual(old.connections, 1, "the old backend's connection was not kept")
        self.assertGreater(kept, LOOKUP_KEPT // 2)
        # Nothing went to the old address once the new one had the batch.
        self.assertLess(old.requests[-1]["at"], new.requests[0]["at"])
        self.assertEqual(self.resolver.queries, 0, "a name went to the nameserver")

    def test_names_that_resolve_are_posted_to(self):
        # The hosts file answers for these names; the nameserver is never
        # asked, not even for the target behind an HTTP proxy, which is the
        # proxy's to find.
        write_hosts(self.dir, "127.0.0.1 backend.test proxy.test\n")
        backend = Backend()
        self.addCleanup(backend.close)
        port = backend.port
        cases = [
            ("by name", "http://backend.test:%d" % port, {}, "/v1/agent/events"),
            ("through a proxy by name", "http://nowhere.test:9", {
                "HTTP_PROXY": "http://proxy.test:%d" % port, "NO_PROXY": ""},
             "http://nowhere.test:9/v1/agent/events"),
        ]
        for name, base_url, env, path in cases:
            with self.subTest(name):
                before = len(backend.requests)
                agent = Agent("-once", "-config", self.config(base_url=base_url), "-cred",
                              self.cred, env=env)
                self.addCleanup(agent.close)
                self.assertEqual(agent.finish(timeout=30), 0)
                msgs = [r.get("msg") for r in agent.records()]
                self.assertIn("emitted batch", msgs, agent.records())
                self.assertEqual([r["path"] for r in backend.requests[before:]], [path])
        self.assertEqual(self.resolver.queries, 0, "a name went to the nameserver")


def main():
    if os.environ.get(MARK) is None:
        problem = namespace_problem()
        if problem is None:
            os.environ[MARK] = "1"
            argv = ["unshare", "-n", "-m", "--", sys.executable, os.path.abspath(__file__)]
            os.execvp("unshare", argv + sys.argv[1:])
        os.environ[MARK] = "0"
        os.environ[MARK + "_WHY"] = problem
    unittest.main()


if __name__ == "__main__":
    main()
