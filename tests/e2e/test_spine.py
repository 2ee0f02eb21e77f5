"""The agent from the command line to standard output, in one-shot mode."""
import json
import os
import re
import socket
import unittest

from harness import AGENT, TIME_UTC_NANO, AgentTestCase, run_once

USAGE = (
    "Usage of %s:\n"
    "  -config string\n"
    "    \tpath to agent config JSON (optional)\n"
    "  -cred string\n"
    "    \tpath to agent credential file (default \"/var/lib/halvorne/agent.cred\")\n"
    "  -once\n"
    "    \temit one inventory snapshot and exit (for smoke tests)\n" % AGENT)


def local_line(hostname, instance_id="", labels="{}"):
    return ('{"host":{"Hostname":%s,"InstanceID":%s,"PublicIP":"","OS":"linux","Labels":%s},'
            '"raw":{"agent_component":"inventory"},"severity":"informational","time":"TIME",'
            '"type":"host.inventory"}' % (json.dumps(hostname), instance_id, labels))


class OneShot(AgentTestCase):
    def once(self, *args):
        return run_once("-once", "-cred", self.missing_cred, *args)

    def split_time(self, line):
        """The local line with its time replaced by TIME, and the time."""
        m = re.search(rb'"time":"([^"]*)","type"', line)
        self.assertIsNotNone(m, line)
        return line.replace(m.group(1), b"TIME").decode(), m.group(1).decode()

    def test_defaults_print_one_inventory_line(self):
        code, out, err = self.once()
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(len(out), 3, out)
        start = self.assertRecord(out[0], "INFO", "halvorne agent starting")
        self.assertEqual(list(start)[3:], ["version", "commit"])
        self.assertEqual(start["version"], "0.1.0")
        self.assertRegex(start["commit"], "^[0-9a-f]{7}$")
        line, when = self.split_time(out[1])
        self.assertEqual(line, local_line(socket.gethostname(), '""'))
        self.assertRegex(when, "^" + TIME_UTC_NANO + "$")
        self.assertNotIn(b'"source"', out[1])
        self.assertRecord(out[2], "INFO", "agent once complete", {"profile": "thin"})

    def test_configured_host_is_escaped_as_the_writer_does(self):
        cfg = self.write("agent.yaml", (
            b"api:\n  base_url: http://127.0.0.1:9\n"
            b"host:\n  instance_id: \"i-<1>&\\x01\"\n"
            b"  labels:\n    env: \"a\\u2028b\"\n    bad: \"\xff\"\n    z: plain\n"
            b"profile: full\n"))
        code, out, _ = self.once("-config", cfg)
        self.assertEqual(code, 0)
        line, _ = self.split_time(out[1])
        self.assertEqual(line, local_line(
            socket.gethostname(), r'"i-\u003c1\u003e\u0026\u0001"',
            r'{"bad":"\ufffd","env":"a\u2028b","z":"plain"}'))
        self.assertRecord(out[2], "INFO", "agent once complete", {"profile": "full"})

    def test_json_config_and_zero_batch_prints_nothing(self):
        cfg = self.write("agent.JSON", json.dumps(
            {"api": {"base_url": "http://x"}, "pipeline": {"batch_max_events": 0,
                                                          "ring_max_events": 0}}))
        code, out, _ = self.once("-config", cfg)
        self.assertEqual(code, 0)
        self.assertEqual([json.loads(l)["msg"] for l in out],
                         ["halvorne agent starting", "agent once complete"])

    def test_huge_ring_bound_does_not_crash(self):
        cfg = self.write("agent.yaml", "api: {base_url: x}\npipeline: {ring_max_events: 9223372036854775807}\n")
        code, out, _ = self.once("-config", cfg)
        self.assertEqual((code, len(out)), (0, 3))

    def test_config_failures_exit_1_after_the_start_record(self):
        d = self.dir
        cases = [
            ("missing file", os.path.join(d, "nope.yaml"),
             "agent config: read %s/nope.yaml: " % d),
            ("no base url", self.write("empty.yaml", ""), "agent config: api.base_url is required"),
            ("bad profile", self.write("p.yaml", "api: {base_url: x}\nprofile: Thin\n"),
             'agent config: unknown profile "Thin"'),
            ("bad json", self.write("bad.json", ""), "agent config: parse: "),
            ("duplicate yaml key", self.write("dup.yaml", "profile: thin\nprofile: full\n"),
             "agent config: parse yaml: "),
        ]
        for name, path, prefix in cases:
            with self.subTest(name):
                code, out, err = self.once("-config", path)
                self.assertEqual((code, err), (1, b""))
                self.assertEqual(len(out), 2, out)
                self.assertRecord(out[0], "INFO", "halvorne agent starting")
                rec = self.assertRecord(out[1], "ERROR", "load config")
                self.assertEqual(list(rec)[3:], ["error"])
                self.assertTrue(rec["error"].startswith(prefix), rec["error"])

    def test_path_in_a_log_record_is_escaped_as_logs_are(self):
        # Log records keep "<", ">" and "&"; controls and invalid bytes are escaped.
        path = os.path.join(self.dir, "a<b>&\x01").encode() + b"\xff.yaml"
        code, out, _ = run_once("-once", "-cred", self.missing_cred, "-config", path)
        self.assertEqual(code, 1)
        self.assertIn(b"agent config: read " + self.dir.encode() + b"/a<b>&\\u0001\\ufffd.yaml: ",
                      out[1])

    def test_empty_config_value_means_defaults(self):
        code, out, _ = self.once("-config=")
        self.assertEqual((code, len(out)), (0, 3))


class CommandLine(AgentTestCase):
    def test_help_prints_usage_and_exits_0(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag):
                code, out, err = run_once(flag)
                self.assertEqual((code, out, err.decode()), (0, [], USAGE))

    def test_errors_print_message_and_usage_and_exit_2(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["-config"], "flag needs an argument: -config"),
            (["--cred"], "flag needs an argument: -cred"),
            (["-once=maybe"], 'invalid boolean value "maybe" for -once: parse error'),
            (["---once"], "bad flag syntax: ---once"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, message in cases:
            with self.subTest(args):
                code, out, err = run_once(*args)
                self.assertEqual((code, out), (2, []))
                self.assertEqual(err.decode(), message + "\n" + USAGE)

    def test_option_forms(self):
        cases = [
            ["--once", "-cred", self.missing_cred],
            ["-once=true", "--cred=" + self.missing_cred],
            ["-once=T", "-cred", "/elsewhere", "-cred", self.missing_cred],
            ["-once", "-cred", self.missing_cred, "--", "-nope"],
            ["-once", "-cred", self.missing_cred, "word", "-nope"],
        ]
        for args in cases:
            with self.subTest(args):
                code, out, err = run_once(*args)
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(json.loads(out[-1])["msg"], "agent once complete")

    def test_options_after_a_plain_word_are_ignored(self):
        agent = self.start("-cred", self.missing_cred, "word", "-once")
        agent.wait_msg("agent running")
        agent.signal()
        self.assertEqual(agent.finish(), 0)


if __name__ == "__main__":
    unittest.main()
