"""Start-up against careless inputs: files that cannot fit, pipes.

Each case ends with the sound behaviour and a record that says why; none
aborts or grows without bound."""
import json
import os
import resource
import subprocess
import unittest

import harness
from harness import AGENT, AgentTestCase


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
                                 "read %s: file too large: more than 64 KiB" % path)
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


if __name__ == "__main__":
    unittest.main()
