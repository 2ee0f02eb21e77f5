"""A crash leaves a trace: one ERROR record with the signal, the build id and
the frames as offsets in the binary, then death by the same signal; the
offsets resolve to functions and lines with addr2line on the unstripped
build."""
import json
import os
import re
import shutil
import signal
import subprocess
import unittest

from harness import AGENT, AgentTestCase, TIME_NANO, write_cred


def sanitizer(path):
    """The sanitizer the binary carries, if any: its own handler reports a
    fault there, and the agent installs none of its own."""
    with open(path, "rb") as f:
        data = f.read()
    return next((name for name in (b"libasan", b"libtsan") if name in data), None)


def build_id(path):
    out = subprocess.run(["readelf", "-nW", path], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out).group(1)


SOURCE = os.environ.get("AGENT_SOURCE_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..")

FRAMES = r"(\?|\+0x[0-9a-f]+)( (\?|\+0x[0-9a-f]+))*"


def resolve(binary, frames):
    """[(offset, [(function, file:line), ...])] of each frame inside the
    program, innermost first; each frame's list is its inline chain, the
    innermost function first."""
    offsets = [f[1:] for f in frames.split() if f != "?"]
    out = subprocess.run(["addr2line", "-f", "-C", "-i", "-a", "-e", binary, *offsets],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    resolved = []
    lines = out.splitlines()
    i = 0
    while i < len(lines):
        if re.fullmatch(r"0x[0-9a-f]+", lines[i]):
            resolved.append((lines[i], []))
            i += 1
            continue
        resolved[-1][1].append((lines[i], lines[i + 1]))
        i += 2
    return resolved


class CrashCase(AgentTestCase):
    def setUp(self):
        super().setUp()
        found = sanitizer(AGENT)
        if found:
            self.skipTest("%s reports faults in this build with a handler of its own"
                          % found.decode())
        if not (shutil.which("readelf") and shutil.which("addr2line")):
            self.skipTest("binutils is not installed")

    def assertCrashRecord(self, line, name):
        rec = self.assertRecord(line, "ERROR", "fatal signal")
        self.assertEqual(list(rec)[3:], ["signal", "build_id", "frames"], line)
        self.assertEqual(rec["signal"], name)
        self.assertRegex(rec["build_id"], r"^[0-9a-f]{40}$")
        self.assertEqual(rec["build_id"], build_id(AGENT))
        self.assertRegex(rec["frames"], "^" + FRAMES + "$")
        return rec

    def assertResolves(self, frames):
        """Every frame inside the program names a function and a line of
        our sources or of the headers they use; returns the chains."""
        chains = resolve(AGENT, frames)
        self.assertTrue(chains, frames)
        for offset, chain in chains:
            with self.subTest(offset=offset):
                self.assertTrue(chain)
                for function, place in chain:
                    if function == "_start":
                        continue  # the C runtime's entry, built without lines
                    self.assertNotIn("??", function, chain)
                    self.assertNotIn("??", place, chain)
                    self.assertRegex(place, r"^\S+:[1-9]\d*", chain)
        return chains


class SentSignals(CrashCase):
    def crash(self, sig):
        agent = self.start("-cred", self.missing_cred)
        agent.wait_msg("agent running")
        agent.signal(sig)
        code = agent.finish()
        return code, agent

    def test_each_fatal_signal_leaves_one_record_and_kills_by_that_signal(self):
        for sig in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT):
            with self.subTest(signal=sig.name):
                code, agent = self.crash(sig)
                self.assertEqual(code, -sig, agent.lines)
                self.assertEqual(agent.stderr, b"")
                self.assertCrashRecord(agent.lines[-1], sig.name)
                self.assertEqual([l for l in agent.lines if b'"fatal signal"' in l],
                                 agent.lines[-1:])

    def test_the_main_threads_frames_resolve_to_the_run_loop(self):
        code, agent = self.crash(signal.SIGSEGV)
        self.assertEqual(code, -signal.SIGSEGV)
        rec = self.assertCrashRecord(agent.lines[-1], "SIGSEGV")
        chains = self.assertResolves(rec["frames"])
        functions = [f for _, chain in chains for f, _ in chain]
        for caller in ("agent::run::Run(", "agent::cmd::Main("):
            with self.subTest(caller=caller):
                self.assertTrue([f for f in functions if f.startswith(caller)], functions)
        places = [p for _, chain in chains for _, p in chain]
        self.assertTrue([p for p in places if re.search(r"internal/agent/run/run\.cpp:\d+", p)],
                        places)


# A getaddrinfo that faults, for the agent's lookup thread to call: a true
# fault (not a signal sent), on a thread of the agent's that blocks every
# other signal, with no switch in the product.
FAULTING_LOOKUP = r"""
#include <netdb.h>
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res) {
  (void)node; (void)service; (void)hints; (void)res;
  volatile int *volatile nowhere = 0;
  *nowhere = 1;
  return EAI_FAIL;
}
"""


def namespace_problem():
    """Why no network namespace can be made here, or None."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        return "unshare -n refused: %s" % probe.stderr.decode(errors="replace").strip()
    return None


class TrueFault(CrashCase):
    def setUp(self):
        super().setUp()
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc is None:
            self.skipTest("no C compiler to build the faulting library")
        source = self.write("fault.c", FAULTING_LOOKUP)
        self.library = os.path.join(self.dir, "fault.so")
        subprocess.run([cc, "-shared", "-fPIC", "-o", self.library, source], check=True,
                       capture_output=True, timeout=120)

    def test_a_fault_on_the_lookup_thread_names_the_call_that_faulted(self):
        # In a network namespace of its own, with no interface up: were the
        # library not taken, the lookup could send no query anywhere.
        problem = namespace_problem()
        if problem:
            self.skipTest(problem)
        config = self.write("agent.yaml", "api: {base_url: 'https://crash.example:9'}\n")
        cred = write_cred(self.dir, "agent-1", "T")
        p = subprocess.run(["unshare", "-n", AGENT, "-once", "-config", config, "-cred", cred],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                           env=dict(os.environ, LD_PRELOAD=self.library))
        code, lines = p.returncode, p.stdout.splitlines()
        self.assertEqual(p.stderr, b"")
        self.assertEqual(code, -signal.SIGSEGV, lines)
        rec = self.assertCrashRecord(lines[-1], "SIGSEGV")
        # The faulting instruction is in the library; its caller is ours.
        self.assertTrue(rec["frames"].startswith("? +0x"), rec["frames"])
        chains = self.assertResolves(rec["frames"])
        lookup = [(f, p) for f, p in chains[0][1] if "SystemLookup" in f]
        self.assertTrue(lookup, chains[0])
        m = re.match(r"\S*(internal/agent/emit/resolve\.cpp):(\d+)", lookup[0][1])
        self.assertTrue(m, lookup)
        # The line of the call itself, not the one after it.
        with open(os.path.join(SOURCE, m.group(1))) as f:
            line = f.read().splitlines()[int(m.group(2)) - 1]
        self.assertIn("getaddrinfo(", line)
        # Down to the start of the thread.
        places = [p for _, chain in chains for _, p in chain]
        self.assertTrue([p for p in places if "internal/platform/os/thread.cpp:" in p], places)


if __name__ == "__main__":
    unittest.main()
