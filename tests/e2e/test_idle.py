"""A connection left idle for 90 seconds is closed, whether the server keeps
it open (ESTABLISHED) or has closed its side (the agent's end in CLOSE-WAIT),
and the agent sleeps meanwhile: the thread that closes it wakes once.

One post, then nothing to post; the agent's sockets are read from /proc."""
import os
import shutil
import tempfile
import time
import unittest

from harness import (Agent, RawServer, answer_and_close, answer_and_keep, descriptors,
                     record_seconds, side_by_side, write_cred)

IDLE_SEC = 90
# Sampling every half second, and a loaded machine.
SLACK = 3.0


def socket_inodes(pid):
    return {t[len("socket:["):-1] for t in descriptors(pid).values() if t.startswith("socket:[")}


def connections_to(pid, port):
    """{socket inode: TCP state} ("01" ESTABLISHED, "08" CLOSE-WAIT) of the
    agent's sockets whose remote port is `port`."""
    mine = socket_inodes(pid)
    states = {}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            remote_port = int(fields[2].split(":")[1], 16)
            if remote_port == port and fields[9] in mine:
                states[fields[9]] = fields[3]
    return states


def closer_switches(pid):
    """Voluntary context switches of the client's idle-closing thread."""
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                if f.read().strip() != "idle-close":
                    continue
            with open(base + "status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        return int(line.split()[1])
        except OSError:
            continue
    return None


class IdleConnections(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="agent-idle-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cred = write_cred(self.dir, "agent-i", "idle-T0ken")

    def run_case(self, index, answer, state):
        server = RawServer(answer)
        cfg = os.path.join(self.dir, "%d.yaml" % index)
        with open(cfg, "w") as f:
            f.write("api:\n  base_url: %s\n  timeout_sec: 5\npipeline:\n  batch_flush_sec: 1\n"
                    % server.url)
        agent = Agent("-config", cfg, "-cred", self.cred)
        try:
            posted = agent.wait_msg("emitted batch", timeout=20)
            posted_at = record_seconds(posted)
            time.sleep(2)
            conns = connections_to(agent.proc.pid, server.port)
            self.assertEqual(list(conns.values()), [state])
            switches_before = closer_switches(agent.proc.pid)
            self.assertIsNotNone(switches_before, "no idle-closing thread")
            closed_after = None
            switches_idle = switches_before
            while time.time() - posted_at < IDLE_SEC + SLACK + 5:
                # Closed when the agent lets go of the socket (the kernel may
                # drop a CLOSE-WAIT connection's TCP state before that).
                if not set(conns) & socket_inodes(agent.proc.pid):
                    closed_after = time.time() - posted_at
                    break
                if time.time() - posted_at < IDLE_SEC - 5:
                    switches_idle = closer_switches(agent.proc.pid)
                time.sleep(0.5)
            self.assertIsNotNone(closed_after, "the idle connection was never closed")
            self.assertGreaterEqual(closed_after, IDLE_SEC - 1)
            self.assertLess(closed_after, IDLE_SEC + SLACK)
            # Asleep until the connection was due: no wake-ups in between.
            self.assertLessEqual(switches_idle - switches_before, 1)
            self.assertEqual(len(server.requests), 1)
            agent.signal()
            self.assertEqual(agent.finish(), 0)
        finally:
            agent.close()
            server.close()

    def test_closed_after_90_seconds_idle(self):
        cases = [("kept open by the server", answer_and_keep, "01"),
                 ("closed by the server", answer_and_close, "08")]
        side_by_side(self, [(name, lambda i=i, a=answer, c=code: self.run_case(i, a, c))
                            for i, (name, answer, code) in enumerate(cases)])


if __name__ == "__main__":
    unittest.main()
