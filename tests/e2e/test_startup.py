"""Start-up against careless inputs: files that cannot fit, pipes.

Each case ends with the sound behaviour and a record that says why; none
aborts or grows without bound."""
import json
import os
import resource
import signal
import subprocess
import threading
import time
import unittest

from harness import AGENT, AgentTestCase, RawServer, answer_200, descriptors, never_answer


def sanitized(path):
    """Whether the binary carries AddressSanitizer, which reserves far more
    address space than any useful limit allows."""
    with open(path, "rb") as f:
        return b"libasan" in f.read()


# The address-space limit of the reported failures (ulimit -v 1000000).
ADDRESS_LIMIT = 1000000 * 1024


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))


def run(args, timeout=30, limited=True):
    """Runs the agent under the memory limit (where the build allows one)."""
    preexec = limit_memory if limited and not sanitized(AGENT) else None
    p = subprocess.run([AGENT, *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, preexec_fn=preexec)
    return p.returncode, [json.loads(l) for l in p.stdout.splitlines()], p.stderr


class TooLarge(AgentTestCase):
    def test_configuration_beyond_the_limit_is_a_load_config_failure(self):
        sparse = self.write("sparse.yaml", "")
        os.truncate(sparse, 1 << 30)
        link = os.path.join(self.dir, "x.json")
        os.symlink("/dev/zero", link)
        for path in ("/dev/zero", link, sparse):
            with self.subTest(path):
                code, records, err = run(["-once", "-cred", self.missing_cred, "-config", path])
                self.assertEqual((code, err), (1, b""))
                self.assertEqual([r["msg"] for r in records],
                                 ["halvorne agent starting", "load config"])
                self.assertEqual(records[1]["error"],
                                 "agent config: read %s: read %s: file too large: more than 1 MiB"
                                 % (path, path))

    def test_credential_beyond_the_limit_is_logged_and_survived(self):
        sparse = self.write("sparse.cred", "")
        os.truncate(sparse, 1 << 30)
        config = self.write("agent.yaml", "api: {base_url: 'http://127.0.0.1:9'}\n")
        for path in ("/dev/zero", sparse):
            with self.subTest(path):
                code, records, err = run(["-once", "-cred", path, "-config", config])
                self.assertEqual((code, err), (0, b""))
                warn = [r for r in records if r.get("msg") == "credential load"]
                self.assertEqual(len(warn), 1, records)
                self.assertEqual(warn[0]["level"], "WARN")
                self.assertEqual(warn[0]["error"],
                                 "read %s: file too large: more than 6 MiB" % path)
                self.assertEqual(records[-1]["msg"], "agent once complete")

    def test_pipes_are_read_as_files(self):
        # As `-config <(...)` and `-cred <(...)` hand them over: /dev/fd paths.
        config = b"profile: full\napi: {base_url: 'http://127.0.0.1:9'}\n"
        cred = b'{"agent_id":"piped","token":"T"}'
        cfg_r, cfg_w = os.pipe()
        cred_r, cred_w = os.pipe()
        os.write(cfg_w, config)
        os.write(cred_w, cred)
        os.close(cfg_w)
        os.close(cred_w)
        try:
            p = subprocess.run(
                [AGENT, "-once", "-config", "/dev/fd/%d" % cfg_r, "-cred", "/dev/fd/%d" % cred_r],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                pass_fds=(cfg_r, cred_r))
        finally:
            os.close(cfg_r)
            os.close(cred_r)
        records = [json.loads(l) for l in p.stdout.splitlines()]
        self.assertEqual(p.returncode, 0, records)
        loaded = [r for r in records if r.get("msg") == "loaded agent credential"]
        self.assertEqual([r["agent_id"] for r in loaded], ["piped"])
        self.assertEqual(records[-1], {**records[-1], "msg": "agent once complete",
                                       "profile": "full"})


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class Descriptors(AgentTestCase):
    def backend_args(self):
        """A configured backend with a token, so that libcurl opens its own
        descriptors at start-up."""
        server = RawServer(answer_200)
        self.addCleanup(server.close)
        config = self.write("agent.yaml", "api: {base_url: '%s'}\n" % server.url)
        cred = self.write("agent.cred", '{"agent_id":"a1","token":"T"}')
        return ["-config", config, "-cred", cred]

    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        args = self.backend_args()
        for closed in ((0,), (1,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                proc = subprocess.Popen(
                    [AGENT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    preexec_fn=lambda: [os.close(fd) for fd in closed])
                try:
                    # Running: both tickers exist.
                    self.assertTrue(wait_until(lambda: sum(
                        "timerfd" in t for t in descriptors(proc.pid).values()) == 2),
                        descriptors(proc.pid))
                    targets = descriptors(proc.pid)
                    for fd in closed:
                        self.assertEqual(targets.get(fd), "/dev/null", targets)
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=20), 0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()

    @unittest.skipIf(sanitized(AGENT), "AddressSanitizer needs descriptors of its own")
    def test_refused_descriptors_never_leave_the_agent_deaf(self):
        # However few descriptors the agent may open, it either runs and
        # stops on SIGTERM, or says why it cannot and exits with status 1.
        args = self.backend_args()
        outcomes = set()
        for limit in range(4, 12):
            with self.subTest(limit=limit):
                proc = subprocess.Popen(
                    [AGENT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL, preexec_fn=lambda: resource.setrlimit(
                        resource.RLIMIT_NOFILE, (limit, limit)))
                try:
                    rec = None
                    for line in proc.stdout:
                        r = json.loads(line)
                        if r.get("msg") in ("agent running", "start run mode"):
                            rec = r
                            break
                    self.assertIsNotNone(rec, "the agent ended without a word")
                    if rec["msg"] == "start run mode":
                        self.assertEqual(rec["level"], "ERROR")
                        self.assertRegex(rec["error"], r"^(signal context: eventfd|"
                                         r"(inventory|flush) ticker: timerfd_create): ")
                        self.assertEqual(proc.wait(timeout=20), 1)
                    else:
                        proc.send_signal(signal.SIGTERM)
                        self.assertEqual(proc.wait(timeout=20), 0)
                    outcomes.add(rec["msg"])
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
        self.assertEqual(outcomes, {"agent running", "start run mode"})


class Signals(AgentTestCase):
    def test_sigpipe_on_standard_output_does_not_kill(self):
        # The reader of standard output went away before the first record.
        for args in (["-once"], []):
            with self.subTest(args=args):
                r, w = os.pipe()
                os.close(r)
                proc = subprocess.Popen([AGENT, *args, "-cred", self.missing_cred],
                                        stdin=subprocess.DEVNULL, stdout=w,
                                        stderr=subprocess.PIPE)
                os.close(w)
                try:
                    if not args:
                        self.assertTrue(wait_until(lambda: sum(
                            "timerfd" in t for t in descriptors(proc.pid).values()) == 2))
                        proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=20), 0)
                    self.assertEqual(proc.stderr.read(), b"")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stderr.close()

    def test_signals_before_run_mode_take_their_default_action(self):
        # Start-up held at reading a FIFO that nobody writes (the
        # configuration, then the credential), and one-shot mode held in a
        # post that is never answered: the signal ends the process there.
        server = RawServer(never_answer)
        self.addCleanup(server.close)
        config = self.write("agent.yaml", "api: {base_url: '%s'}\n" % server.url)
        cred = self.write("agent.cred", '{"agent_id":"a1","token":"T"}')
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        writers = []

        def reading_fifo():
            # Opening for writing succeeds only once a reader has it open;
            # the agent then waits in read(2) for bytes that never come.
            try:
                writers.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                return True
            except OSError:
                return False

        cases = [
            ("reading the configuration", ["-config", fifo], reading_fifo),
            ("reading the credential", ["-config", config, "-cred", fifo], reading_fifo),
            ("posting in one-shot mode", ["-once", "-config", config, "-cred", cred],
             lambda: len(server.requests) > 0),
        ]
        for name, args, ready in cases:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(name, sig=sig):
                    del server.requests[:]
                    proc = subprocess.Popen([AGENT, *args], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        self.assertTrue(wait_until(ready))
                        proc.send_signal(sig)
                        self.assertEqual(proc.wait(timeout=20), -sig)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                        while writers:
                            os.close(writers.pop())

if __name__ == "__main__":
    unittest.main()
