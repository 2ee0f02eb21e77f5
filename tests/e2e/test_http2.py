"""The agent against a real HTTP/2 server: nghttpd, which speaks HTTP/2 only
(TLS with ALPN) and, with --early-response, answers every request as soon as
it has the headers and then resets the stream with NO_ERROR.

Whatever the server does, the status the agent reports is the one the server
sent; never libcurl's framing-layer text, never a delivery that did not
happen, and never a second post of the batch. Such an early answer is
complete and does not depend on the rest of the body, so its status is the
outcome on every supported libcurl: 7.88 drops the answer and the agent
learns its status all the same, 8.14 delivers it. (nghttpd speaks only
HTTP/2: a second post over HTTP/1.1 would fail and show as CLOSED_EARLY.)"""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Agent, free_port, side_by_side, write_cred

TOKEN = "h2-T0ken"
RUNS = 5
# A label larger than HTTP/2's first flow-control window (64 KiB), so the
# body cannot have gone out whole before an early answer: without it the
# agent may win the race on every run and the early case shows nothing.
LABEL = "x" * (128 * 1024)
# What the agent says when it saw nothing of an answer and tried HTTP/1.1.
CLOSED_EARLY = ("emit: post events: the server closed the HTTP/2 stream before the request "
                "body was sent")



def wait_listening(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("nghttpd exited with status %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nghttpd did not listen on port %d" % port)


class Case:
    def __init__(self, name, flags, serves_file, outcomes, must_see=None):
        self.name = name
        self.flags = flags
        self.serves_file = serves_file  # the events path exists under htdocs: 200, else 404
        self.outcomes = outcomes  # what each run may log: "emitted" or an error text
        self.must_see = must_see  # an outcome at least one run must show


CASES = [
    # Without a flag nghttpd answers once the request's stream has ended.
    # Not --echo-upload: it writes each body to a file it makes under /tmp,
    # and a disk busy with the rest of a CI run can hold that past the
    # agent's time limit.
    Case("answers after the body", [], True, {"emitted"}, "emitted"),
    Case("answers 200 early and resets", ["--early-response"], True, {"emitted"}, "emitted"),
    Case("answers 404 early and resets", ["--early-response"], False,
         {"emit: post events: status 404"}, "emit: post events: status 404"),
]


class HTTP2Only(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("nghttpd") is None:
            raise AssertionError("nghttpd is missing: scripts/install-deps.sh test installs it")
        cls.dir = tempfile.mkdtemp(prefix="agent-h2-")
        cls.key = os.path.join(cls.dir, "key.pem")
        cls.cert = os.path.join(cls.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=60)
        cls.cred = write_cred(cls.dir, "agent-2", TOKEN)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def start_nghttpd(self, index, case):
        htdocs = os.path.join(self.dir, "htdocs-%d" % index)
        os.makedirs(os.path.join(htdocs, "v1", "agent"))
        if case.serves_file:
            with open(os.path.join(htdocs, "v1", "agent", "events"), "w") as f:
                f.write("ok\n")
        port = free_port()
        # Its frames (-v), shown when a case fails: where a transfer stopped.
        log = open(os.path.join(self.dir, "nghttpd-%d.log" % index), "w+")
        # Bounded by itself as well: `timeout` ends it whatever happens here.
        proc = subprocess.Popen(
            ["timeout", "120", "nghttpd", "-v", "-a", "127.0.0.1", "-d", htdocs, *case.flags,
             str(port), self.key, self.cert],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_listening(port, proc)
        return proc, port, log

    def once(self, index, port):
        cfg = os.path.join(self.dir, "agent-%d.yaml" % index)
        with open(cfg, "w") as f:
            f.write("api:\n  base_url: https://127.0.0.1:%d\n  timeout_sec: 5\n" % port)
            f.write("host:\n  labels:\n    pad: %s\n" % LABEL)
        agent = Agent("-once", "-config", cfg, "-cred", self.cred,
                      env={"SSL_CERT_FILE": self.cert, "SSL_CERT_DIR": ""})
        try:
            self.assertEqual(agent.finish(timeout=30), 0)
        finally:
            agent.close()
        (rec,) = [r for r in agent.records() if r.get("msg") in ("emit batch", "emitted batch")]
        for line in agent.lines:
            self.assertNotIn(TOKEN.encode(), line)
        if rec["msg"] == "emitted batch":
            return "emitted"
        error = rec["error"]
        # The HTTP/1.1 attempt's own failure follows after a colon.
        return CLOSED_EARLY if error.startswith(CLOSED_EARLY + "; ") else error

    def run_case(self, index, case):
        proc, port, log = self.start_nghttpd(index, case)
        try:
            seen = [self.once(index, port) for _ in range(RUNS)]
            # Still ours: a server that took the port first would have
            # answered for it, and this one would have ended at once.
            alive = proc.poll() is None
        finally:
            proc.terminate()
            proc.wait(timeout=10)
        log.seek(0)
        said = log.read()[-3000:].replace(TOKEN, "<token>")
        log.close()
        self.assertTrue(alive, "nghttpd ended early: %s" % said)
        for outcome in seen:
            self.assertIn(outcome, case.outcomes, (seen, said))
        if case.must_see:
            self.assertIn(case.must_see, seen)

    def test_outcomes(self):
        side_by_side(self, [(c.name, lambda i=i, c=c: self.run_case(i, c))
                            for i, c in enumerate(CASES)])


if __name__ == "__main__":
    unittest.main()
