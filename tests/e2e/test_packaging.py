"""What an operator installs: the systemd unit, the install tree and the package."""
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import AGENT, run_once

SOURCE = os.environ.get("AGENT_SOURCE_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..")
UNIT = os.path.join(SOURCE, "packaging", "agent.service")
BUILD = os.path.dirname(os.path.abspath(AGENT))

CONFIG = "/etc/halvorne/agent.yaml"
CRED = "/var/lib/halvorne/agent.cred"
EXEC_START = "/usr/bin/agent -config %s -cred %s" % (CONFIG, CRED)


def read_unit(path):
    """The unit as {section: [(key, value), ...]}, comments and blanks left out."""
    sections, current = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), [])
                continue
            key, _, value = line.partition("=")
            current.append((key.strip(), value.strip()))
    return sections


def seconds(text):
    m = re.fullmatch(r"(\d+)(s|min)?", text)
    if not m:
        raise AssertionError("unexpected time span %r" % text)
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1)


def example_timeout_sec():
    with open(os.path.join(SOURCE, "examples", "agent.json")) as f:
        return json.load(f)["api"]["timeout_sec"]


class Unit(unittest.TestCase):
    def setUp(self):
        self.unit = read_unit(UNIT)
        self.service = dict(self.unit["Service"])

    def test_runs_the_agent_in_run_mode_on_the_package_paths(self):
        self.assertEqual(self.service["ExecStart"], EXEC_START)
        self.assertNotIn("-once", self.service["ExecStart"])
        # The unit's credential path is the one the binary uses by default.
        code, _, err = run_once("-h")
        self.assertEqual(code, 0)
        self.assertIn(('(default "%s")' % CRED).encode(), err)

    def test_stops_cleanly_and_restarts_only_on_failure(self):
        self.assertEqual(self.service["Restart"], "on-failure")
        self.assertEqual(self.service["StandardOutput"], "journal")
        self.assertEqual(self.service["KillSignal"], "SIGTERM")
        # The last batch is posted after SIGTERM; systemd must not kill the
        # agent while that post is still within its own time limit.
        self.assertGreater(seconds(self.service["TimeoutStopSec"]), 2 * example_timeout_sec())

    def test_hardening(self):
        want = {
            "NoNewPrivileges": "yes",
            "ProtectSystem": "strict",
            "ProtectHome": "yes",
            "PrivateTmp": "yes",
            "CapabilityBoundingSet": "",
            "ProtectKernelTunables": "yes",
            "ProtectControlGroups": "yes",
            "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
            "LockPersonality": "yes",
            "MemoryDenyWriteExecute": "yes",
            "RestrictRealtime": "yes",
            "SystemCallArchitectures": "native",
        }
        for key, value in want.items():
            with self.subTest(key=key):
                self.assertEqual(self.service.get(key), value)
        # A dynamic user could not read a root-owned 0600 credential, and
        # the credential directory must not be hidden from the agent.
        self.assertNotEqual(self.service.get("DynamicUser"), "yes")
        self.assertNotIn("/var/lib/halvorne", self.service.get("InaccessiblePaths", ""))
        self.assertEqual(self.service.get("User", "root"), "root")

    def test_no_key_is_given_twice(self):
        keys = [k for k, _ in self.unit["Service"]]
        self.assertEqual(sorted(set(k for k in keys if keys.count(k) > 1)), [])

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_systemd_accepts_the_unit(self):
        # verify checks that the command exists, so the copy names the built
        # binary; everything else is the unit as shipped.
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "agent.service")
            with open(UNIT) as f:
                text = f.read()
            with open(copy, "w") as f:
                f.write(text.replace("/usr/bin/agent", os.path.abspath(AGENT), 1))
            p = subprocess.run(["systemd-analyze", "verify", "--man=no", copy],
                               capture_output=True, text=True, timeout=60)
        complaints = [l for l in p.stderr.splitlines() if "agent.service" in l]
        self.assertEqual((p.returncode, complaints), (0, []), p.stderr)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Install(unittest.TestCase):
    """`cmake --install` of the build that made the binary under test."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="agent-install-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                       check=True, capture_output=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_file_list(self):
        found = set()
        for root, dirs, files in os.walk(self.prefix):
            for name in files:
                found.add(os.path.relpath(os.path.join(root, name), self.prefix))
        self.assertEqual(found, {
            "bin/agent",
            "lib/systemd/system/agent.service",
            "etc/halvorne/agent.yaml",
            "share/doc/agent/README.md",
            "share/doc/agent/examples/agent.yaml",
            "share/doc/agent/examples/agent.json",
        })

    def test_modes(self):
        self.assertTrue(mode(self.path("bin/agent")) & stat.S_IXOTH)
        # The configuration may hold secrets and the credential directory
        # holds one: neither is open to anyone but its owner.
        self.assertEqual(mode(self.path("etc/halvorne/agent.yaml")), 0o600)
        self.assertTrue(os.path.isdir(self.path("var/lib/halvorne")))
        self.assertEqual(mode(self.path("var/lib/halvorne")), 0o700)

    def test_unit_is_installed_unchanged(self):
        with open(UNIT, "rb") as a, open(self.path("lib/systemd/system/agent.service"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_installed_configuration_starts_the_agent(self):
        # The command line of the unit with the installed files, in one-shot
        # mode; without a credential nothing is posted.
        code, out, err = run_once(
            "-once", "-config", self.path("etc/halvorne/agent.yaml"),
            "-cred", self.path("var/lib/halvorne/agent.cred"))
        self.assertEqual((code, err), (0, b""), out)
        self.assertEqual(json.loads(out[-1])["msg"], "agent once complete")


def deb_field(info, name):
    m = re.search(r"^ %s: (.*)$" % re.escape(name), info, re.M)
    return m.group(1) if m else None


@unittest.skipIf(None in (shutil.which("cpack"), shutil.which("dpkg-deb"), shutil.which("dpkg")),
                 "cpack or dpkg is not installed")
class Package(unittest.TestCase):
    """The .deb built from the same build by CPack (into a temporary directory)."""

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="agent-deb-")
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", cls.out], check=True, capture_output=True, timeout=240)
        debs = [n for n in os.listdir(cls.out) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.out, debs[0])
        cls.info = subprocess.run(["dpkg-deb", "-I", cls.deb], check=True, capture_output=True,
                                  text=True).stdout
        listing = subprocess.run(["dpkg-deb", "-c", cls.deb], check=True, capture_output=True,
                                 text=True).stdout
        cls.contents = {line.split()[-1].lstrip(".").rstrip("/") or "/": line.split()[0]
                        for line in listing.splitlines()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def test_control(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "agent_0.1.0_%s.deb" % arch)
        self.assertEqual(deb_field(self.info, "Package"), "agent")
        self.assertEqual(deb_field(self.info, "Version"), "0.1.0")
        self.assertEqual(deb_field(self.info, "Architecture"), arch)
        self.assertEqual(deb_field(self.info, "Maintainer"),
                         "agent maintainers <maintainers@users.noreply.example>")

    def test_depends_on_the_libraries_the_binary_links(self):
        depends = deb_field(self.info, "Depends") or ""
        needed = subprocess.run(["readelf", "-d", AGENT], capture_output=True, text=True).stdout
        for soname, package in [("libc.so.6", "libc6"), ("libstdc++.so.6", "libstdc++6"),
                                ("libyaml-cpp.so.0.7", "libyaml-cpp0.7"),
                                ("libcurl.so.4", "libcurl4")]:
            if "[%s]" % soname in needed:
                with self.subTest(package=package):
                    self.assertRegex(depends, r"(^|, )%s( |,|$)" % re.escape(package))

    def test_files_on_the_system_paths(self):
        for path in ["/usr/bin/agent", "/usr/lib/systemd/system/agent.service",
                     "/usr/share/doc/agent/examples/agent.yaml", CONFIG]:
            with self.subTest(path=path):
                self.assertIn(path, self.contents)
        self.assertEqual(self.contents.get("/var/lib/halvorne"), "drwx------")
        self.assertEqual(self.contents.get(CONFIG), "-rw-------")
        self.assertFalse([p for p in self.contents if p.startswith("/usr/local")])

    def test_configuration_is_a_conffile(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["dpkg-deb", "-e", self.deb, tmp], check=True, timeout=60)
            with open(os.path.join(tmp, "conffiles")) as f:
                conffiles = f.read().split()
        # dpkg refuses a package whose conffile is not among its files.
        self.assertEqual(conffiles, [CONFIG])
        self.assertIn(CONFIG, self.contents)


def example_keys():
    with open(os.path.join(SOURCE, "examples", "agent.json")) as f:
        doc = json.load(f)
    keys = set()
    for name, value in doc.items():
        if isinstance(value, dict):
            keys.update("%s.%s" % (name, inner) for inner in value)
        else:
            keys.add(name)
    return keys


class Readme(unittest.TestCase):
    """The operator's manual documents what the examples (and so the loader) accept."""

    def setUp(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            self.text = f.read()

    def test_every_configuration_key_has_a_row(self):
        rows = set(re.findall(r"^\| `([a-z][a-z0-9_.]*)` \|", self.text, re.M))
        self.assertEqual(rows, example_keys())

    def test_quick_start_commands_stay(self):
        for command in ("make run", "make test"):
            self.assertIn(command, self.text)


if __name__ == "__main__":
    unittest.main()
