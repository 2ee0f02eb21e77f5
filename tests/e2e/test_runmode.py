"""Run mode: the loop, its tickers, and the orderly stop on a signal."""
import json
import signal
import time
import unittest

from harness import NOTICE, AgentTestCase


class RunMode(AgentTestCase):
    def config(self, flush_sec=1, base_url="http://127.0.0.1:9", extra=""):
        return self.write("agent.yaml", "api: {base_url: %s}\npipeline:\n  batch_flush_sec: %d\n%s"
                          % (base_url, flush_sec, extra))

    def messages(self, agent):
        return [r.get("msg", "<line>") for r in agent.records()]

    def test_defaults_log_the_notice_then_running(self):
        agent = self.start("-cred", self.missing_cred)
        rec = agent.wait_msg("agent running")
        self.assertEqual(list(rec.items())[3:], [("profile", "thin"), ("ring_max", 4096)])
        self.assertEqual(self.messages(agent),
                         ["halvorne agent starting", NOTICE, "agent running"])
        self.assertEqual(len(NOTICE.encode()), 71)
        agent.signal()
        self.assertEqual(agent.finish(), 0)

    def test_first_flush_prints_the_snapshot_one_period_after_start(self):
        cfg = self.config(extra="  ring_max_events: 0\n")
        started = time.monotonic()
        agent = self.start("-config", cfg, "-cred", self.missing_cred)
        running = agent.wait_msg("agent running")
        self.assertEqual(running["ring_max"], 0)
        agent.wait_for(lambda r: r.get("type") == "host.inventory", timeout=5)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        # A base URL is set, so no notice, even though no client exists.
        self.assertNotIn(NOTICE, self.messages(agent))
        agent.signal()
        self.assertEqual(agent.finish(), 0)
        self.assertEqual(self.messages(agent)[-1], "agent shutting down")

    def test_signal_before_first_tick_still_delivers_the_snapshot(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                agent = self.start("-config", self.config(flush_sec=60), "-cred",
                                   self.missing_cred)
                agent.wait_msg("agent running")
                agent.signal(sig)
                self.assertEqual(agent.finish(), 0)
                self.assertEqual(self.messages(agent)[-2:], ["<line>", "agent shutting down"])
                self.assertEqual(agent.records()[-2]["type"], "host.inventory")

    def test_unusable_flush_period_falls_back_to_default_with_a_warning(self):
        agent = self.start("-config", self.config(flush_sec=0), "-cred", self.missing_cred)
        warn = agent.wait_for(lambda r: r.get("level") == "WARN")
        self.assertEqual(list(warn.items())[3:], [("batch_flush_sec", 0)])
        agent.wait_msg("agent running")
        agent.signal()
        self.assertEqual(agent.finish(), 0)

    def test_stays_asleep_between_ticks(self):
        agent = self.start("-config", self.config(flush_sec=60), "-cred", self.missing_cred)
        agent.wait_msg("agent running")
        with open("/proc/%d/stat" % agent.proc.pid) as f:
            before = f.read().split()
        time.sleep(1.0)
        with open("/proc/%d/stat" % agent.proc.pid) as f:
            after = f.read().split()
        ticks = sum(int(after[i]) - int(before[i]) for i in (13, 14))  # utime + stime
        self.assertLessEqual(ticks, 1, "the agent burned CPU while idle")
        agent.signal()
        self.assertEqual(agent.finish(), 0)


if __name__ == "__main__":
    unittest.main()
