"""Every phase of a post is held to its time limit: the configured overall
limit (ten seconds when it is zero or less, whatever its size) and, within
it, ten seconds for the TLS handshake, directly or through a CONNECT proxy.

Each case is one `-once` run against a local server that stops answering at
some point; the cases run side by side."""
import os
import shutil
import tempfile
import unittest

from harness import (Agent, MuteListener, RawServer, record_seconds, side_by_side,
                     tunnel_then_silence, write_cred)

TOKEN = "l1mits-T0ken"
# A loaded machine (or a sanitizer build) on top of the expected time,
# measured between the agent's own records; still well short of the 25 s
# and 30 s a missing handshake limit gives.
SLACK = 6.0


class Case:
    def __init__(self, name, timeout_sec, expect_sec, tls=False, proxied=False, error=None):
        self.name = name
        self.timeout_sec = timeout_sec
        self.expect_sec = expect_sec
        self.tls = tls
        self.proxied = proxied
        self.error = error


CASES = [
    Case("TLS server silent after TCP", 25, 10, tls=True, error="TLS handshake"),
    Case("TLS silent through a CONNECT proxy", 60, 10, tls=True, proxied=True,
         error="TLS handshake"),
    Case("overall limit shorter than the handshake limit", 3, 3, tls=True),
    Case("zero limit", 0, 10),
    Case("negative limit", -1, 10),
    Case("most negative limit but one", -9223372036854775807, 10),
    Case("most negative limit", -9223372036854775808, 10),
]


class TimeLimits(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="agent-limits-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cred = write_cred(self.dir, "agent-l", TOKEN)

    def run_case(self, index, case):
        mute = MuteListener()
        proxy = None
        env = {"NO_PROXY": "", "no_proxy": ""}
        try:
            url = "%s://127.0.0.1:%d" % ("https" if case.tls else "http", mute.port)
            if case.proxied:
                proxy = RawServer(tunnel_then_silence)
                env["HTTPS_PROXY"] = proxy.url
                url = "https://backend.test"
            cfg = os.path.join(self.dir, "%d.yaml" % index)
            with open(cfg, "w") as f:
                f.write("api:\n  base_url: %s\n  timeout_sec: %d\n" % (url, case.timeout_sec))
            agent = Agent("-once", "-config", cfg, "-cred", self.cred, env=env)
            try:
                self.assertEqual(agent.finish(timeout=case.expect_sec + 30), 0)
            finally:
                agent.close()
            (loaded,) = [r for r in agent.records() if r.get("msg") == "loaded agent credential"]
            (failed,) = [r for r in agent.records() if r.get("msg") == "emit batch"]
            # From just before the post to its failure.
            took = record_seconds(failed) - record_seconds(loaded)
            self.assertTrue(failed["error"].startswith("emit: post events: "), failed)
            if case.error:
                self.assertIn(case.error, failed["error"])
            self.assertGreaterEqual(took, case.expect_sec - 0.3, failed)
            self.assertLess(took, case.expect_sec + SLACK, failed)
            if proxy is not None:
                self.assertEqual(len(proxy.requests), 1)
                self.assertTrue(proxy.requests[0][0].startswith(b"CONNECT backend.test:443 "))
        finally:
            mute.close()
            if proxy is not None:
                proxy.close()

    def test_each_phase_within_its_limit(self):
        side_by_side(self, [(c.name, lambda i=i, c=c: self.run_case(i, c))
                            for i, c in enumerate(CASES)])


if __name__ == "__main__":
    unittest.main()
