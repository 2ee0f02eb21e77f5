"""Local output on a standard output that a parent left non-blocking.

A pipe whose write end is O_NONBLOCK fails a write with EAGAIN as soon as it
is full. The agent waits for room, within its bound (two seconds), so a
reader that is only slow gets every record whole; a reader that stalls past
the bound gets a record cut short, but that cut line is ended before the next
record, and the event it held is printed again, whole, once the reader is
back."""
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import termios
import threading
import time
import unittest

from harness import AGENT, AgentTestCase

LABEL = "x" * 100000  # an event line of about 100 KB, more than the pipe holds
PIPE_BYTES = 65536
WAIT_LIMIT = 2.0  # the agent's bound on a write's wait


class NonBlockingStdout(AgentTestCase):
    def config(self):
        return self.write("agent.yaml",
                          "api: {base_url: 'http://127.0.0.1:9'}\n"
                          "pipeline: {batch_flush_sec: 1}\n"
                          "host:\n  labels: {big: '%s'}\n" % LABEL)

    def start_agent(self, *args):
        """The agent with its standard output on a non-blocking pipe; the
        read end, and the process."""
        r, w = os.pipe()
        fcntl.fcntl(w, getattr(fcntl, "F_SETPIPE_SZ", 1031), PIPE_BYTES)
        os.set_blocking(w, False)
        proc = subprocess.Popen([AGENT, "-config", self.config(), "-cred", self.missing_cred,
                                 *args], stdin=subprocess.DEVNULL, stdout=w,
                                stderr=subprocess.PIPE)
        os.close(w)
        self.addCleanup(os.close, r)
        self.addCleanup(self.stop, proc)
        return r, proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stderr.close()

    @staticmethod
    def read_all(fd, pause=0.0, chunk=4096, deadline=30):
        """Reads `fd` to its end, `chunk` bytes at a time with `pause` s
        between reads, for at most `deadline` s."""
        out = bytearray()
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if not select.select([fd], [], [], 0.5)[0]:
                continue
            data = os.read(fd, chunk)
            if not data:
                break
            out += data
            time.sleep(pause)
        return bytes(out)

    def assertWholeRecords(self, lines):
        for line in lines:
            try:
                json.loads(line)
            except ValueError:
                self.fail("not a whole record: %r..." % line[:120])

    def test_a_slow_reader_gets_every_record_whole(self):
        r, proc = self.start_agent("-once")
        got = {}
        reader = threading.Thread(target=lambda: got.update(out=self.read_all(r, pause=0.005)))
        reader.start()
        self.assertEqual(proc.wait(timeout=30), 0)
        reader.join(timeout=30)
        lines = got["out"].split(b"\n")
        self.assertEqual(lines[-1], b"")  # the output ends with a whole line
        lines = lines[:-1]
        self.assertWholeRecords(lines)
        events = [json.loads(l) for l in lines if b'"type":"host.inventory"' in l]
        self.assertEqual(len(events), 1)
        self.assertEqual(events[0]["host"]["Labels"]["big"], LABEL)
        self.assertEqual(json.loads(lines[-1])["msg"], "agent once complete")

    def test_a_record_cut_by_a_stalled_reader_ends_its_line_and_is_printed_again(self):
        r, proc = self.start_agent()
        # Stalled: nothing is read until the event's line has filled the pipe
        # and the agent's wait for room has run out.
        end = time.monotonic() + 15
        while True:
            queued = struct.unpack("i", fcntl.ioctl(r, termios.FIONREAD, b"\0\0\0\0"))[0]
            # The start records are a few hundred bytes; the event's line
            # fills the pipe (to within a page the kernel keeps apart).
            if queued >= PIPE_BYTES // 2:
                break
            self.assertLess(time.monotonic(), end, "the agent never filled its standard output")
            self.assertIsNone(proc.poll())
            time.sleep(0.05)
        time.sleep(WAIT_LIMIT + 1)
        # Back: the reader takes what comes until the event arrived whole.
        out = bytearray()
        end = time.monotonic() + 15
        while not any(b'"type":"host.inventory"' in l and l.endswith(b"}")
                      for l in out.split(b"\n")[:-1]):
            self.assertLess(time.monotonic(), end, "the event was never printed whole: %r"
                            % bytes(out[-200:]))
            if select.select([r], [], [], 0.5)[0]:
                out += os.read(r, 65536)
        proc.send_signal(signal.SIGTERM)
        out += self.read_all(r)
        self.assertEqual(proc.wait(timeout=20), 0)

        lines = out.split(b"\n")
        self.assertEqual(lines[-1], b"")
        lines = lines[:-1]
        cut = [i for i, l in enumerate(lines) if not l.endswith(b"}")]
        self.assertEqual(len(cut), 1, [l[:80] for l in lines])
        whole = [i for i, l in enumerate(lines) if b'"type":"host.inventory"' in l and i not in cut]
        self.assertEqual(len(whole), 1)
        # The cut line is a part of the event's line, and the next line is
        # that event again, whole: nothing was glued to the part.
        self.assertTrue(lines[whole[0]].startswith(lines[cut[0]]))
        self.assertGreater(len(lines[cut[0]]), 0)
        self.assertEqual(whole[0], cut[0] + 1)
        self.assertWholeRecords(l for i, l in enumerate(lines) if i != cut[0])
        self.assertEqual(json.loads(lines[whole[0]])["host"]["Labels"]["big"], LABEL)
        self.assertEqual(json.loads(lines[-1])["msg"], "agent shutting down")


if __name__ == "__main__":
    unittest.main()
