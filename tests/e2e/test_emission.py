"""The agent posting its batches to a local backend."""
import json
import os
import re
import signal
import time
import unittest

from harness import NOTICE, TIME_UTC_SECONDS, AgentTestCase

TOKEN = "s3cr3t-T0ken"


class Emission(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.cred = self.write("agent.cred", json.dumps({"agent_id": "agent-1", "token": TOKEN}))

    def config(self, url, flush_sec=1, timeout_sec=10, extra=""):
        return self.write("agent.yaml", "api:\n  base_url: %s\n  timeout_sec: %d\n"
                          "pipeline:\n  batch_flush_sec: %d\n%s" % (url, timeout_sec, flush_sec, extra))

    def assertNoToken(self, agent):
        for line in agent.lines:
            self.assertNotIn(TOKEN.encode(), line)
        self.assertNotIn(TOKEN.encode(), agent.stderr)

    def msgs(self, agent):
        return [r.get("msg") for r in agent.records()]

    def test_once_posts_one_batch(self):
        backend = self.backend([200])
        agent = self.start("-once", "-config", self.config(backend.url), "-cred", self.cred)
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(self.msgs(agent), ["halvorne agent starting", "loaded agent credential",
                                            "emitted batch", "agent once complete"])
        self.assertEqual(agent.records()[1]["agent_id"], "agent-1")
        self.assertEqual(agent.records()[2]["n"], 1)
        self.assertEqual(len(backend.requests), 1)
        req = backend.requests[0]
        self.assertEqual((req["method"], req["path"]), ("POST", "/v1/agent/events"))
        h = req["headers"]
        self.assertEqual(h["content-type"], "application/json")
        self.assertEqual(h["authorization"], "Bearer " + TOKEN)
        self.assertEqual(h["accept-encoding"], "gzip")
        self.assertEqual(int(h["content-length"]), len(req["body"]))
        self.assertNotIn("transfer-encoding", h)
        body = req["body"]
        self.assertRegex(body, rb'^\{"agent_id":"agent-1","sent_at":"[^"]+","events":\[\{"host":')
        batch = json.loads(body)
        self.assertRegex(batch["sent_at"], "^" + TIME_UTC_SECONDS + "$")
        (event,) = batch["events"]
        self.assertEqual(list(event), ["host", "raw", "severity", "source", "time", "type"])
        self.assertRegex(event["time"], "^" + TIME_UTC_SECONDS + "$")
        self.assertEqual((event["type"], event["source"]), ("host.inventory", "inventory"))
        self.assertNoToken(agent)

    def test_once_against_a_failing_backend_logs_and_exits_0(self):
        backend = self.backend([500])
        agent = self.start("-once", "-config", self.config(backend.url), "-cred", self.cred)
        self.assertEqual(agent.finish(), 0)
        failed = agent.records()[2]
        self.assertEqual((failed["level"], failed["msg"]), ("ERROR", "emit batch"))
        self.assertEqual(list(failed.items())[3:],
                         [("error", "emit: post events: status 500"), ("n", 1)])
        self.assertEqual(self.msgs(agent)[-1], "agent once complete")

    def test_failed_batch_is_posted_again_at_the_next_flush(self):
        backend = self.backend([503, 200])
        agent = self.start("-config", self.config(backend.url), "-cred", self.cred)
        agent.wait_msg("emit batch")
        agent.wait_msg("emitted batch")
        agent.signal()
        self.assertEqual(agent.finish(), 0)
        first, second = backend.batches()[:2]
        self.assertEqual(first["events"], second["events"])
        self.assertEqual(self.msgs(agent)[-1], "agent shutting down")

    def test_signal_cancels_a_hanging_post_and_the_final_flush_delivers(self):
        backend = self.backend([self.hang_then_release, 200])
        self.backend_ref = backend
        agent = self.start("-config", self.config(backend.url, timeout_sec=60), "-cred", self.cred)
        self.assertTrue(backend.wait_requests(1))
        sent = time.monotonic()
        agent.signal(signal.SIGTERM)
        failed = agent.wait_msg("emit batch")
        self.assertLess(time.monotonic() - sent, 3, "the post was not cancelled at once")
        self.assertIn("emit: post events: ", failed["error"])
        agent.wait_msg("emitted batch")
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(self.msgs(agent)[-1], "agent shutting down")
        batches = backend.batches()
        self.assertEqual(batches[0]["events"], batches[1]["events"])

    def hang_then_release(self, handler):
        self.backend_ref.release.wait(timeout=30)

    def test_burst_of_signals_during_the_final_flush_does_not_cut_it_short(self):
        def slow_ok(handler):
            time.sleep(1.5)
            handler.send_response(200)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
        backend = self.backend([slow_ok])
        agent = self.start("-config", self.config(backend.url, flush_sec=60), "-cred", self.cred)
        agent.wait_msg("agent running")
        agent.signal(signal.SIGTERM)
        self.assertTrue(backend.wait_requests(1))
        for _ in range(25):  # the post takes 1.5 s: all of these land during it
            agent.signal(signal.SIGINT)
            agent.signal(signal.SIGTERM)
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(self.msgs(agent), ["halvorne agent starting", "loaded agent credential",
                                            "agent running", "emitted batch", "agent shutting down"])


class Credentials(AgentTestCase):
    def run_once_with(self, cred, base_url="http://127.0.0.1:9"):
        args = ["-once", "-cred", cred]
        if base_url:
            args += ["-config", self.write("agent.yaml", "api: {base_url: %s}\n" % base_url)]
        agent = self.start(*args)
        self.assertEqual(agent.finish(), 0)
        return agent

    def test_outcomes(self):
        os.mkdir(os.path.join(self.dir, "a-directory"))
        cases = [
            ("missing", self.missing_cred, None),
            ("directory", os.path.join(self.dir, "a-directory"), "credential load"),
            ("incomplete", self.write("inc.cred", '{"agent_id":"a"}'), "credential load"),
            ("not json", self.write("bad.cred", "agent_id=a"), "credential load"),
        ]
        for name, path, record in cases:
            with self.subTest(name):
                agent = self.run_once_with(path)
                recs = agent.records()
                msgs = [r.get("msg") for r in recs]
                expected = ["halvorne agent starting"] + ([record] if record else []) + [
                    None, "agent once complete"]
                self.assertEqual(msgs, expected)  # None: the local print line
                if record:
                    self.assertEqual(recs[1]["level"], "WARN")
                    self.assertEqual(list(recs[1])[3:], ["error"])
                if name == "incomplete":
                    self.assertEqual(recs[1]["error"], "identity: incomplete credential file")
                if name == "not json":
                    self.assertTrue(recs[1]["error"].startswith("identity: parse cred: "))

    def test_valid_credential_without_base_url_prints_locally(self):
        cred = self.write("ok.cred", json.dumps({"agent_id": "agent-7", "token": TOKEN}))
        agent = self.start("-cred", cred)
        agent.wait_msg("agent running")
        agent.signal()
        self.assertEqual(agent.finish(), 0)
        msgs = [r.get("msg") for r in agent.records()]
        self.assertEqual(msgs, ["halvorne agent starting", "loaded agent credential", NOTICE,
                                "agent running", None, "agent shutting down"])


class Secrets(AgentTestCase):
    """Whatever fails, the token never reaches anything the agent writes."""

    def test_token_never_written(self):
        redirect_away = lambda h: (h.send_response(307), h.send_header(
            "Location", "http://localhost:%d/x" % h.server.server_address[1]),
            h.send_header("Content-Length", "0"), h.end_headers())
        backend = self.backend([401, 403, redirect_away, 500])
        bad_tokens = [TOKEN, TOKEN + "\nX-Injected: 1", TOKEN + "\r"]
        urls = [backend.url, backend.url, "http://127.0.0.1:1", "ftp://127.0.0.1:1"]
        for token in bad_tokens:
            for url in urls:
                with self.subTest(token=token, url=url):
                    cred = self.write("t.cred", json.dumps({"agent_id": "a", "token": token}))
                    cfg = self.write("t.yaml", "api: {base_url: '%s', timeout_sec: 2}\n" % url)
                    agent = self.start("-once", "-config", cfg, "-cred", cred)
                    self.assertEqual(agent.finish(), 0)
                    for line in agent.lines + [agent.stderr]:
                        self.assertNotIn(TOKEN.encode(), line)
        for req in backend.requests:
            self.assertNotIn("x-injected", req["headers"])


if __name__ == "__main__":
    unittest.main()
