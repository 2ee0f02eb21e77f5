"""One run-mode session with emission under valgrind's memcheck: a failed
post, a good one and the orderly stop, with no leak and no invalid access.
Skipped where valgrind is not installed."""
import json
import os
import shutil
import signal
import unittest

import harness
from harness import AgentTestCase

VALGRIND = shutil.which("valgrind")
LEAK_ERROR = 99


def sanitized(path):
    """Whether the binary carries AddressSanitizer, which memcheck cannot host."""
    with open(path, "rb") as f:
        return b"libasan" in f.read()


@unittest.skipUnless(VALGRIND, "valgrind is not installed")
@unittest.skipIf(sanitized(harness.AGENT), "the binary is built with AddressSanitizer")
class Memcheck(AgentTestCase):
    def test_run_mode_session_is_clean(self):
        backend = self.backend([503, 200])
        cfg = self.write("agent.yaml", "api:\n  base_url: %s\n  timeout_sec: 20\n"
                         "pipeline:\n  batch_flush_sec: 1\n" % backend.url)
        cred = self.write("agent.cred", json.dumps({"agent_id": "a", "token": "t"}))
        log = os.path.join(self.dir, "memcheck.log")
        harness.AGENT, agent_bin = VALGRIND, harness.AGENT
        try:
            agent = self.start(
                "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=%d" % LEAK_ERROR,
                "--log-file=" + log, agent_bin, "-config", cfg, "-cred", cred)
        finally:
            harness.AGENT = agent_bin
        agent.wait_msg("agent running", timeout=60)
        agent.wait_msg("emit batch", timeout=60)
        agent.wait_msg("emitted batch", timeout=60)
        agent.signal(signal.SIGTERM)
        code = agent.finish(timeout=60)
        with open(log) as f:
            report = f.read()
        self.assertEqual(code, 0, report)
        self.assertNotRegex(report, r"Invalid (read|write|free)|uninitialised|definitely lost",
                            report)
        self.assertEqual(agent.records()[-1]["msg"], "agent shutting down")


if __name__ == "__main__":
    unittest.main()
