"""The agent in run mode against backends that misbehave on the wire.

Whatever the backend does, each failed flush logs one "emit batch" ERROR
within the post's time limit, the event goes back for the next flush (which
posts it again), and the process keeps running and stops in order on SIGTERM.
The cases run side by side, each with its own agent and server."""
import os
import shutil
import signal
import tempfile
import time
import unittest

from harness import (Agent, RawServer, answer, endless_body, free_port, malformed_status,
                     never_answer, redirect_to, reset_mid_response, side_by_side, slow_headers,
                     write_cred)

FLUSH_SEC = 1
TIMEOUT_SEC = 2
# Room for a loaded machine on top of the flush period and the time limit.
SLACK = 2.5
TOKEN = "h0stile-T0ken"


class Case:
    def __init__(self, name, answer=None, requests_per_flush=1, refuse=False, delivers=False,
                 error=None, watch=None):
        self.name = name
        self.answer = answer
        self.requests_per_flush = requests_per_flush
        self.refuse = refuse  # nothing listens on the port
        self.delivers = delivers  # a 2xx arrives: the batch is taken
        self.error = error  # text the "error" attribute must hold
        self.watch = watch  # a listener that must never be contacted


class HostileBackends(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="agent-hostile-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cred = write_cred(self.dir, "agent-h", TOKEN)

    def config(self, name, url):
        path = os.path.join(self.dir, name + ".yaml")
        with open(path, "w") as f:
            f.write("api:\n  base_url: %s\n  timeout_sec: %d\npipeline:\n  batch_flush_sec: %d\n"
                    % (url, TIMEOUT_SEC, FLUSH_SEC))
        return path

    def run_case(self, case):
        servers = []
        agent = None
        try:
            if case.refuse:
                url = "http://127.0.0.1:%d" % free_port()  # nothing listens: refused
                server = None
            else:
                server = RawServer(case.answer)
                servers.append(server)
                url = server.url
            if case.watch:
                servers.append(case.watch)
            agent = Agent("-config", self.config(case.name, url), "-cred", self.cred)
            agent.wait_msg("agent running")
            flushes = 1 if case.delivers else 2
            for _ in range(flushes):
                rec = agent.wait_for(lambda r: r.get("msg") in ("emit batch", "emitted batch"),
                                     timeout=FLUSH_SEC + TIMEOUT_SEC + SLACK)
                self.check_outcome(case, rec)
            self.assertIsNone(agent.proc.poll(), "the agent stopped by itself")
            stop_sent = time.monotonic()
            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.finish(timeout=TIMEOUT_SEC + SLACK + 2), 0)
            self.assertLess(time.monotonic() - stop_sent, TIMEOUT_SEC + SLACK + 1)
            self.check_record(case, agent, server)
        finally:
            if agent:
                agent.close()
            for s in servers:
                s.close()

    def check_outcome(self, case, rec):
        if case.delivers:
            self.assertEqual((rec["level"], rec["msg"], rec["n"]), ("INFO", "emitted batch", 1))
            return
        self.assertEqual((rec["level"], rec["msg"]), ("ERROR", "emit batch"), rec)
        self.assertEqual(list(rec)[3:], ["error", "n"])
        self.assertTrue(rec["error"].startswith("emit: post events: "), rec["error"])
        if case.error:
            self.assertIn(case.error, rec["error"])
        self.assertEqual(rec["n"], 1)

    def check_record(self, case, agent, server):
        recs = agent.records()
        msgs = [r.get("msg") for r in recs]
        self.assertEqual(msgs[:3], ["halvorne agent starting", "loaded agent credential",
                                    "agent running"])
        self.assertEqual(msgs[-1], "agent shutting down")
        self.assertEqual(agent.stderr, b"")
        failures = msgs.count("emit batch")
        if case.delivers:
            self.assertEqual(msgs.count("emitted batch"), 1)
            self.assertEqual(failures, 0)
        else:
            self.assertNotIn("emitted batch", msgs)
            self.assertGreaterEqual(failures, 3)  # two in the loop, one at the stop
        for line in agent.lines + [agent.stderr]:
            self.assertNotIn(TOKEN.encode(), line)
        if server is not None:
            # One post per flush, each with the same, put-back event. A flush
            # that runs after the signal (the loop may take a pending tick
            # first) fails as cancelled, maybe before its request is sent.
            cancelled = sum(1 for r in recs if r.get("error") == "emit: post events: context canceled")
            posts = failures or 1
            self.assertGreaterEqual(len(server.requests),
                                    (posts - cancelled) * case.requests_per_flush)
            self.assertLessEqual(len(server.requests), posts * case.requests_per_flush)
            events = [b["events"] for b in server.bodies()]
            self.assertTrue(events)
            self.assertTrue(all(e == events[0] for e in events), events)
            self.assertEqual(len(events[0]), 1)
        if case.watch:
            self.assertEqual(case.watch.connections, 0, "a forbidden URL was contacted")

    def test_each_hostile_backend_costs_one_bounded_failed_flush(self):
        ftp = RawServer(never_answer)
        cases = [
            Case("refuses connections", refuse=True),
            Case("accepts and never answers", never_answer, error="timed out"),
            Case("sends headers slowly", slow_headers, error="timed out"),
            Case("sends an endless body after a failure status", endless_body(503),
                 error="status 503"),
            Case("sends an endless body after success", endless_body(200), delivers=True),
            Case("resets mid-response", reset_mid_response),
            Case("answers 429 with Retry-After", answer(429, "Retry-After: 3600"),
                 error="status 429"),
            Case("answers 503 with Retry-After", answer(503, "Retry-After: 3600"),
                 error="status 503"),
            Case("redirects in a loop", redirect_to(lambda s: s.url + "/v1/agent/events"),
                 requests_per_flush=10, error="redirects"),
            Case("redirects to a file: URL", redirect_to("file:///etc/passwd"),
                 error="unsupported protocol scheme"),
            Case("redirects to an ftp: URL", redirect_to("ftp://127.0.0.1:%d/x" % ftp.port),
                 error="unsupported protocol scheme", watch=ftp),
            Case("answers a malformed status line", malformed_status),
        ]
        side_by_side(self, [(c.name, lambda c=c: self.run_case(c)) for c in cases])


if __name__ == "__main__":
    unittest.main()
