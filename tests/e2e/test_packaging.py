"""What an operator installs: the systemd unit, the install tree and the package."""
import atexit
import hashlib
import io
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import unittest

from harness import AGENT, Agent, run_once

SOURCE = os.environ.get("AGENT_SOURCE_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..")
PACKAGE = "halvorne-agent"
UNIT_NAME = PACKAGE + ".service"
UNIT_DIR = "lib/systemd/system"
BUILD = os.path.dirname(os.path.abspath(AGENT))

CONFIG = "/etc/halvorne/agent.yaml"
CRED = "/var/lib/halvorne/agent.cred"
ENV = "/etc/halvorne/agent.env"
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


_installs = {}


def install(prefix, destdir=None):
    """`cmake --install` of the build that made the binary under test into
    prefix (below destdir when given), made once per pair into a temporary
    directory removed at exit; gives the directory the files landed in."""
    key = (prefix, destdir is not None)
    if key not in _installs:
        env = dict(os.environ)
        if destdir is not None:
            env["DESTDIR"] = destdir
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       capture_output=True, timeout=120, env=env)
        _installs[key] = destdir + prefix if destdir is not None else prefix
    return _installs[key]


def packaged_unit():
    """The unit as the package ships it: installed for the prefix /usr (into
    a scratch DESTDIR, so the host is left alone)."""
    if "unit" not in _installs:
        root = tempfile.mkdtemp(prefix="agent-destdir-")
        atexit.register(shutil.rmtree, root, True)
        _installs["unit"] = os.path.join(install("/usr", root), UNIT_DIR, UNIT_NAME)
    return _installs["unit"]


class Unit(unittest.TestCase):
    def setUp(self):
        self.path = packaged_unit()
        self.unit = read_unit(self.path)
        self.service = dict(self.unit["Service"])

    def test_runs_the_agent_in_run_mode_on_the_package_paths(self):
        self.assertEqual(self.service["ExecStart"], EXEC_START)
        self.assertNotIn("-once", self.service["ExecStart"])
        # The unit's credential path is the one the binary uses by default.
        code, _, err = run_once("-h")
        self.assertEqual(code, 0)
        self.assertIn(('(default "%s")' % CRED).encode(), err)

    def test_stops_cleanly_and_restarts_after_any_other_end(self):
        self.assertEqual(self.service["StandardOutput"], "journal")
        self.assertEqual(self.service["KillSignal"], "SIGTERM")
        # systemd counts a death by SIGHUP, and an exit with status 0 after a
        # SIGTERM from outside, as clean: on-failure would leave it down.
        self.assertEqual(self.service["Restart"], "always")
        # The last batch is posted after SIGTERM; systemd must not kill the
        # agent while that post is still within its own time limit.
        self.assertGreater(seconds(self.service["TimeoutStopSec"]), 2 * example_timeout_sec())

    def test_records_keep_their_priority_in_the_journal(self):
        # journald takes the records' level prefix as their priority only
        # with this on; with it off "<3>" would stay in every message.
        self.assertEqual(self.service.get("SyslogLevelPrefix", "yes"), "yes")
        self.assertNotIn("SyslogLevel", self.service)

    def test_sighup_keeps_its_default_action(self):
        # What the unit's restart covers: SIGHUP is not a stop signal of the
        # agent, it ends it at once, with no last flush.
        agent = Agent("-cred", "/nonexistent")
        try:
            agent.wait_msg("agent running")
            agent.signal(signal.SIGHUP)
            self.assertEqual(agent.finish(), -signal.SIGHUP)
            self.assertNotIn("agent shutting down", [r["msg"] for r in agent.records()])
        finally:
            agent.close()

    def test_confinement_leaves_the_agent_what_it_needs(self):
        # How confined the unit is, systemd-analyze judges below; these are
        # the settings that would break the agent itself. A dynamic user
        # could not read a root-owned 0600 credential, and the credential
        # directory must not be hidden from the agent.
        self.assertNotEqual(self.service.get("DynamicUser"), "yes")
        self.assertNotIn("/var/lib/halvorne", self.service.get("InaccessiblePaths", ""))
        self.assertEqual(self.service.get("User", "root"), "root")
        # The snapshot must see the host's name after a rename.
        self.assertNotEqual(self.service.get("ProtectHostname"), "yes")

    def test_system_calls_of_the_system_service_set_only(self):
        filters = [v for k, v in self.unit["Service"] if k == "SystemCallFilter"]
        self.assertEqual(filters, ["@system-service", "~@privileged @resources"])

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_exposure_is_at_most_two(self):
        p = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                            self.path],
                           capture_output=True, text=True, timeout=60)
        m = re.search(r"Overall exposure level for %s: (\d+\.\d)" % re.escape(UNIT_NAME), p.stdout)
        self.assertIsNotNone(m, p.stdout + p.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, p.stdout)

    def test_no_key_is_given_twice(self):
        keys = [k for k, _ in self.unit["Service"] if k != "SystemCallFilter"]
        self.assertEqual(sorted(set(k for k in keys if keys.count(k) > 1)), [])

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_systemd_accepts_the_unit(self):
        # verify checks that the command exists, so the copy names the built
        # binary; everything else is the unit as shipped.
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, UNIT_NAME)
            with open(self.path) as f:
                text = f.read()
            with open(copy, "w") as f:
                f.write(text.replace("/usr/bin/agent", os.path.abspath(AGENT), 1))
            p = subprocess.run(["systemd-analyze", "verify", "--man=no", copy],
                               capture_output=True, text=True, timeout=60)
        complaints = [l for l in p.stderr.splitlines() if UNIT_NAME in l]
        self.assertEqual((p.returncode, complaints), (0, []), p.stderr)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Install(unittest.TestCase):
    """`cmake --install` of the build that made the binary under test."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="agent-install-")
        install(cls.prefix)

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
            "lib/systemd/system/halvorne-agent.service",
            "etc/halvorne/agent.yaml",
            "share/man/man1/agent.1.gz",
            "share/man/man5/agent.yaml.5.gz",
            "share/doc/halvorne-agent/README.md",
            "share/doc/halvorne-agent/copyright",
            "share/doc/halvorne-agent/changelog.Debian.gz",
            "share/doc/halvorne-agent/examples/agent.yaml",
            "share/doc/halvorne-agent/examples/agent.json",
            "share/lintian/overrides/halvorne-agent",
        })

    def test_modes(self):
        self.assertTrue(mode(self.path("bin/agent")) & stat.S_IXOTH)
        # The configuration may hold secrets and the credential directory
        # holds one: neither is open to anyone but its owner.
        self.assertEqual(mode(self.path("etc/halvorne/agent.yaml")), 0o600)
        self.assertTrue(os.path.isdir(self.path("var/lib/halvorne")))
        self.assertEqual(mode(self.path("var/lib/halvorne")), 0o700)

    def unit_text(self, path):
        with open(path) as f:
            return f.read()

    def test_unit_names_the_paths_of_its_prefix(self):
        unit = self.path(os.path.join(UNIT_DIR, UNIT_NAME))
        service = dict(read_unit(unit)["Service"])
        self.assertEqual(service["ExecStart"], "%s -config %s -cred %s" % (
            self.path("bin/agent"), self.path("etc/halvorne/agent.yaml"),
            self.path("var/lib/halvorne/agent.cred")))
        self.assertEqual(service["EnvironmentFile"], "-" + self.path("etc/halvorne/agent.env"))
        self.assertEqual(service["ReadOnlyPaths"],
                         "-%s -%s" % (self.path("etc/halvorne"), self.path("var/lib/halvorne")))
        # No path of the package's left anywhere in the settings.
        for section, entries in read_unit(unit).items():
            for key, value in entries:
                for path in re.findall(r"(?:file://|(?<![\w/:]))(/\S+)", value):
                    with self.subTest(setting=key, path=path):
                        self.assertTrue(path.startswith(self.prefix + "/"))
        # Apart from those paths, the unit is the package's.
        packaged = self.unit_text(packaged_unit())
        for usr, here in [("/usr/bin/", "bin/"), ("/usr/share/", "share/"),
                          ("/etc/halvorne", "etc/halvorne"),
                          ("/var/lib/halvorne", "var/lib/halvorne")]:
            packaged = packaged.replace(usr, self.path(here))
        self.assertEqual(self.unit_text(unit), packaged)

    @unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
    def test_systemd_accepts_the_installed_unit(self):
        unit = self.path(os.path.join(UNIT_DIR, UNIT_NAME))
        p = subprocess.run(["systemd-analyze", "verify", "--man=no", unit],
                           capture_output=True, text=True, timeout=60)
        complaints = [l for l in p.stderr.splitlines() if UNIT_NAME in l]
        self.assertEqual((p.returncode, complaints), (0, []), p.stderr)

    def test_installed_configuration_starts_the_agent(self):
        # The command line of the unit with the installed files, in one-shot
        # mode; without a credential nothing is posted.
        code, out, err = run_once(
            "-once", "-config", self.path("etc/halvorne/agent.yaml"),
            "-cred", self.path("var/lib/halvorne/agent.cred"))
        self.assertEqual((code, err), (0, b""), out)
        self.assertEqual(json.loads(out[-1])["msg"], "agent once complete")


_built = {}


def built_package(suffix=".deb"):
    """The .deb CPack makes from the build under test (or, for ".ddeb", its
    debug symbols package), made once for every class here (into a
    temporary directory removed at exit)."""
    if "out" not in _built:
        out = tempfile.mkdtemp(prefix="agent-deb-")
        atexit.register(shutil.rmtree, out, True)
        # Under the strictest umask a host sets: none of the package's modes
        # may come from the caller's.
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", out], check=True, capture_output=True, timeout=240,
                       preexec_fn=lambda: os.umask(0o077))
        _built["out"] = out
    found = [n for n in os.listdir(_built["out"]) if n.endswith(suffix)]
    assert len(found) == 1, found
    return os.path.join(_built["out"], found[0])


def os_release():
    """The fields of the build's /etc/os-release."""
    fields = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                fields[key] = value.strip('"')
    return fields


def expected_version():
    """0.1.0-1~debNu1 on Debian N, 0.1.0-1 where os-release names no
    numbered Debian release."""
    release = os_release()
    version = "0.1.0-1"
    if release.get("ID") == "debian" and release.get("VERSION_ID", "").isdigit():
        version += "~deb%su1" % release["VERSION_ID"]
    return version


def package_names(relations):
    """The package names of a Depends-style list, versions and alternatives left out."""
    return [re.match(r"\s*([^\s(|]+)", item).group(1) for item in relations.split(",")
            if item.strip()]


def shlibs_depends(binary):
    """What dpkg-shlibdeps says `binary` depends on (the shlibs:Depends value)."""
    with tempfile.TemporaryDirectory() as tmp:
        # dpkg-shlibdeps reads a control file, empty is enough.
        os.mkdir(os.path.join(tmp, "debian"))
        open(os.path.join(tmp, "debian", "control"), "w").close()
        out = subprocess.run(["dpkg-shlibdeps", "-O", "-e", os.path.abspath(binary)], cwd=tmp,
                             check=True, capture_output=True, text=True, timeout=60).stdout
    m = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
    assert m, out
    return m.group(1)


def deb_field(info, name):
    m = re.search(r"^ %s: (.*)$" % re.escape(name), info, re.M)
    return m.group(1) if m else None


@unittest.skipIf(None in (shutil.which("cpack"), shutil.which("dpkg-deb"), shutil.which("dpkg")),
                 "cpack or dpkg is not installed")
class Package(unittest.TestCase):
    """The .deb built from the same build by CPack (into a temporary directory)."""

    @classmethod
    def setUpClass(cls):
        cls.deb = built_package()
        cls.info = subprocess.run(["dpkg-deb", "-I", cls.deb], check=True, capture_output=True,
                                  text=True).stdout
        listing = subprocess.run(["dpkg-deb", "-c", cls.deb], check=True, capture_output=True,
                                 text=True).stdout
        cls.contents = {line.split()[-1].lstrip(".").rstrip("/") or "/": line.split()[0]
                        for line in listing.splitlines()}

    def test_control(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        version = expected_version()
        self.assertEqual(os.path.basename(self.deb), "halvorne-agent_%s_%s.deb" % (version, arch))
        self.assertEqual(deb_field(self.info, "Package"), PACKAGE)
        self.assertEqual(deb_field(self.info, "Version"), version)
        self.assertEqual(deb_field(self.info, "Architecture"), arch)
        self.assertEqual(deb_field(self.info, "Maintainer"),
                         "agent maintainers <maintainers@users.noreply.example>")

    @unittest.skipIf(shutil.which("dpkg-shlibdeps") is None, "dpkg-shlibdeps is not installed")
    def test_depends_on_the_libraries_the_binary_links(self):
        # The packages come from the release the binary was built on (libcurl4
        # on Debian 12 is libcurl4t64 on Debian 13), so dpkg-shlibdeps names
        # them for the binary under test, as it does for the package.
        depends = package_names(deb_field(self.info, "Depends") or "")
        expected = package_names(shlibs_depends(AGENT))
        self.assertTrue(expected)
        for package in expected:
            with self.subTest(package=package):
                self.assertIn(package, depends)

    def test_files_on_the_system_paths(self):
        for path in ["/usr/bin/agent", "/usr/lib/systemd/system/" + UNIT_NAME,
                     "/usr/share/doc/halvorne-agent/examples/agent.yaml",
                     "/usr/share/doc/halvorne-agent/copyright", CONFIG]:
            with self.subTest(path=path):
                self.assertIn(path, self.contents)
        self.assertEqual(self.contents.get("/var/lib/halvorne"), "drwx------")
        self.assertEqual(self.contents.get(CONFIG), "-rw-------")
        self.assertFalse([p for p in self.contents if p.startswith("/usr/local")])

    def test_directories_have_debians_modes(self):
        # 0755, but the credential directory, closed to all but root.
        odd = {p: m for p, m in self.contents.items()
               if m.startswith("d") and m != "drwxr-xr-x" and p != "/var/lib/halvorne"}
        self.assertEqual(odd, {})
        self.assertIn("/etc/halvorne", self.contents)

    def test_configuration_is_a_conffile(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["dpkg-deb", "-e", self.deb, tmp], check=True, timeout=60)
            with open(os.path.join(tmp, "conffiles")) as f:
                conffiles = f.read().split()
        # dpkg refuses a package whose conffile is not among its files.
        self.assertEqual(conffiles, [CONFIG])
        self.assertIn(CONFIG, self.contents)

    def extract(self, into):
        subprocess.run(["dpkg-deb", "-x", self.deb, into], check=True, timeout=60)
        return os.path.join(into, "usr", "bin", "agent")

    @unittest.skipUnless(os.environ.get("AGENT_DPKG_BUILDFLAGS"),
                         "only the package's build has the flags of dpkg-buildflags (make package)")
    def test_packaged_binary_is_hardened(self):
        with tempfile.TemporaryDirectory() as tmp:
            binary = self.extract(tmp)
            header = tool("readelf", "-hW", binary)
            dynamic = tool("readelf", "-dW", binary)
            segments = tool("readelf", "-lW", binary)
            symbols = tool("nm", "-D", binary)
        self.assertRegex(header, r"Type:\s+DYN", "not a position-independent executable")
        self.assertRegex(dynamic, r"\(FLAGS_1\).*\bNOW\b", "no BIND_NOW")
        self.assertIn("GNU_RELRO", segments)
        self.assertRegex(symbols, r"\b__stack_chk_fail\b", "no stack protector")
        self.assertRegex(symbols, r"\b__(?!stack_)\w+_chk\b", "no FORTIFY_SOURCE function")

    @unittest.skipIf(shutil.which("lintian") is None, "lintian is not installed")
    def test_lintian_finds_no_error_and_no_unexplained_warning(self):
        p = subprocess.run(["lintian", "--info", "--fail-on", "error,warning", self.deb,
                            built_package(".ddeb")], capture_output=True, text=True, timeout=300)
        complaints = [l for l in p.stdout.splitlines()
                      if l[:2] in ("E:", "W:") or "unused-override" in l
                      or "mismatched-override" in l]
        self.assertEqual((p.returncode, complaints), (0, []), p.stdout + p.stderr)

    @unittest.skipIf(shutil.which("dpkg-parsechangelog") is None,
                     "dpkg-parsechangelog is not installed")
    def test_every_time_is_the_changelogs(self):
        # What makes two builds of one commit the same bytes: no time of the
        # build or of the checkout anywhere in the package, only the
        # changelog's latest entry (or the SOURCE_DATE_EPOCH given).
        changelog = os.path.join(SOURCE, "packaging", "debian", "changelog")
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or
                    tool("dpkg-parsechangelog", "-l", changelog, "-S", "Timestamp"))
        for deb in (self.deb, built_package(".ddeb")):
            members = ar_members(deb)
            self.assertEqual(sorted(members), ["control.tar.gz", "data.tar.gz", "debian-binary"])
            for name, (mtime, data) in members.items():
                with self.subTest(package=os.path.basename(deb), member=name):
                    self.assertEqual(mtime, epoch)
                    if name.endswith(".gz"):
                        self.assertEqual(int.from_bytes(data[4:8], "little"), 0,
                                         "a time in the gzip header")
                        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                            late = [m.name for m in tar.getmembers() if m.mtime != epoch]
                        self.assertEqual(late, [])

    def test_the_release_sorts_as_debian_orders_its_updates(self):
        # Debian 12's build is older than Debian 13's, and both older than a
        # later revision with no release in it.
        older = ["0.1.0", "0.1.0-1~deb12u1", "0.1.0-1~deb13u1", "0.1.0-1", "0.1.0-2~deb12u1"]
        for a, b in zip(older, older[1:]):
            with self.subTest(older=a, newer=b):
                subprocess.run(["dpkg", "--compare-versions", a, "lt", b], check=True)

    def test_every_lintian_override_says_why(self):
        with open(os.path.join(SOURCE, "packaging", "debian", "lintian-overrides")) as f:
            lines = [l.rstrip("\n") for l in f]
        for i, line in enumerate(lines):
            if line and not line.startswith("#"):
                with self.subTest(override=line):
                    self.assertTrue(i > 0 and lines[i - 1].startswith("#"), "no comment above")


def rebuilt(deb, into, version, depends=None):
    """A copy of `deb` under another version (and Depends, as a build of the
    same source for another release would have)."""
    tree = os.path.join(into, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True, timeout=60)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = re.sub(r"^Version: .*$", "Version: " + version, f.read(), flags=re.M)
        if depends is not None:
            text = re.sub(r"^Depends: .*$", "Depends: " + depends, text, flags=re.M)
    with open(control, "w") as f:
        f.write(text)
    out = os.path.join(into, "%s_%s.deb" % (PACKAGE, version))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True,
                   capture_output=True, timeout=60)
    shutil.rmtree(tree)
    return out


@unittest.skipIf(None in (shutil.which("cpack"), shutil.which("dpkg-deb"),
                          shutil.which("dpkg-scanpackages"), shutil.which("apt-get")),
                 "cpack, dpkg-deb, dpkg-scanpackages or apt-get is not installed")
class Repository(unittest.TestCase):
    """One repository for the builds of two releases, as the README lays it
    out: a suite per release. apt plans an install from it (a simulation, a
    private sources list and lists over a local file: repository; the host's
    package database is only read) for a host of this release."""

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="agent-repo-")
        cls.here = built_package()
        cls.codename = os_release().get("VERSION_CODENAME") or "this"
        info = subprocess.run(["dpkg-deb", "-I", cls.here], check=True, capture_output=True,
                              text=True).stdout
        cls.version, cls.arch = deb_field(info, "Version"), deb_field(info, "Architecture")
        # The next release's build sorts above this one's, and needs a newer
        # C library than this host has (Debian 13's needs libc6 2.38,
        # Debian 12 has 2.36).
        m = re.fullmatch(r"(.*~deb)(\d+)(u1)", cls.version)
        cls.next_version = ("%s%d%s" % (m.group(1), int(m.group(2)) + 1, m.group(3)) if m
                            else cls.version + "+1")
        libc = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libc6"], capture_output=True,
                              text=True, timeout=60).stdout.strip()
        os.makedirs(os.path.join(cls.out, "scratch"))
        cls.there = rebuilt(cls.here, os.path.join(cls.out, "scratch"), cls.next_version,
                            "libc6 (>> %s)" % (libc or "0"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def scan(self, root, pool, packages):
        """dpkg-scanpackages of root/pool into root/packages."""
        out = subprocess.run(["dpkg-scanpackages", "-m", pool, "/dev/null"], cwd=root, check=True,
                             capture_output=True, text=True, timeout=60).stdout
        os.makedirs(os.path.dirname(os.path.join(root, packages)), exist_ok=True)
        with open(os.path.join(root, packages), "w") as f:
            f.write(out)

    def plan(self, name, sources):
        """apt-get -s install of the package from `sources` alone: (status, output)."""
        state = os.path.join(self.out, name)
        empty = os.path.join(state, "empty")
        for d in ("lists/partial", "cache/archives/partial", "empty"):
            os.makedirs(os.path.join(state, d))
        with open(os.path.join(state, "sources.list"), "w") as f:
            f.write(sources)
        # The host's own configuration (its hooks, its proxies) is left out.
        with open(os.path.join(state, "apt.conf"), "w") as f:
            f.write('Dir::Etc::Parts "%s";\nDir::Etc::Main "/dev/null";\n' % empty)
        options = ["-o", "Dir::Etc::SourceList=" + os.path.join(state, "sources.list"),
                   "-o", "Dir::Etc::SourceParts=" + empty,
                   "-o", "Dir::Etc::Preferences=/dev/null",
                   "-o", "Dir::Etc::PreferencesParts=" + empty,
                   "-o", "Dir::State::Lists=" + os.path.join(state, "lists"),
                   "-o", "Dir::Cache=" + os.path.join(state, "cache"),
                   "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=",
                   "-o", "Dir::State::status=/var/lib/dpkg/status", "-o", "Debug::NoLocking=1",
                   "-o", "APT::Sandbox::User=" + pwd_name(), "-o", "Acquire::Languages=none",
                   "-o", "APT::Architecture=" + self.arch]
        env = dict(os.environ, APT_CONFIG=os.path.join(state, "apt.conf"), LC_ALL="C")
        update = subprocess.run(["apt-get", *options, "update"], capture_output=True, text=True,
                                timeout=120, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(update.returncode, 0, update.stdout + update.stderr)
        p = subprocess.run(["apt-get", *options, "-s", "install", PACKAGE], capture_output=True,
                           text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout + p.stderr

    def test_a_suite_per_release_gives_each_host_its_own_build(self):
        repo = os.path.join(self.out, "suites")
        for codename, deb in [(self.codename, self.here), ("next", self.there)]:
            pool = os.path.join("pool", "main", codename)
            os.makedirs(os.path.join(repo, pool))
            shutil.copy(deb, os.path.join(repo, pool))
            self.scan(repo, pool, os.path.join("dists", codename, "main", "binary-%s" % self.arch,
                                               "Packages"))
        code, out = self.plan("suites",
                              "deb [trusted=yes] file:%s %s main\n" % (repo, self.codename))
        self.assertEqual(code, 0, out)
        self.assertRegex(out, r"(?m)^Inst %s \(%s " % (PACKAGE, re.escape(self.version)))

    def test_a_flat_repository_with_both_breaks_the_older_releases_install(self):
        # What the README warns of: apt takes the highest version, the next
        # release's, which this host cannot install.
        for name, debs, installs in [("flat-alone", [self.here], True),
                                     ("flat", [self.here, self.there], False)]:
            with self.subTest(name):
                repo = os.path.join(self.out, name)
                os.makedirs(repo)
                for deb in debs:
                    shutil.copy(deb, repo)
                self.scan(repo, ".", "Packages")
                code, out = self.plan(name, "deb [trusted=yes] file:%s ./\n" % repo)
                self.assertEqual(code == 0, installs, out)
                self.assertEqual(bool(re.search(r"(?m)^Inst %s " % PACKAGE, out)), installs, out)


def pwd_name():
    return pwd.getpwuid(os.geteuid()).pw_name


@unittest.skipIf(shutil.which("cmake") is None, "cmake is not installed")
class Revision(unittest.TestCase):
    """The Debian revision a build gets from the system it is built against:
    for a cross build, the sysroot's os-release, never the host's."""

    def revision(self, os_release, where="usr/lib/os-release", link=True):
        with tempfile.TemporaryDirectory(prefix="agent-sysroot-") as root:
            if os_release is not None:
                os.makedirs(os.path.join(root, os.path.dirname(where)))
                with open(os.path.join(root, where), "w") as f:
                    f.write(os_release)
                if link and where == "usr/lib/os-release":
                    # As base-files has it: /etc's a relative link.
                    os.makedirs(os.path.join(root, "etc"))
                    os.symlink("../usr/lib/os-release", os.path.join(root, "etc", "os-release"))
            p = subprocess.run(["cmake", "-DCMAKE_SYSROOT=" + root, "-P",
                                os.path.join(SOURCE, "cmake", "package_release.cmake")],
                               capture_output=True, text=True, timeout=60)
        return p.returncode, p.stderr.strip()

    def test_a_sysroot_gives_its_own_release(self):
        other = "13" if os_release().get("VERSION_ID") != "13" else "12"
        cases = [
            ("Debian 12", 'ID=debian\nVERSION_ID="12"\n', "usr/lib/os-release", "1~deb12u1"),
            ("Debian 13", "ID=debian\nVERSION_ID=%s\n" % other, "usr/lib/os-release",
             "1~deb%su1" % other),
            ("in /etc alone", "ID='debian'\nVERSION_ID='12'\n", "etc/os-release", "1~deb12u1"),
            # Testing: the revision alone, as a native build there gets.
            ("no VERSION_ID", "ID=debian\nVERSION_CODENAME=forky\n", "usr/lib/os-release", "1"),
            ("not Debian", "ID=ubuntu\nVERSION_ID=24.04\n", "usr/lib/os-release", "1"),
        ]
        for name, text, where, revision in cases:
            with self.subTest(name):
                self.assertEqual(self.revision(text, where), (0, revision))

    def test_a_sysroot_without_an_os_release_is_refused(self):
        # The revision alone would sort above every ~debNuM of the fleet's.
        code, err = self.revision(None)
        self.assertNotEqual(code, 0)
        self.assertIn("has no os-release", err)

    def test_without_a_sysroot_the_build_systems_own(self):
        p = subprocess.run(["cmake", "-P", os.path.join(SOURCE, "cmake", "package_release.cmake")],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr.strip()),
                         (0, expected_version().split("-", 1)[1]))


def build_id(path):
    m = re.search(r"Build ID: ([0-9a-f]+)", tool("readelf", "-nW", path))
    assert m, path
    return m.group(1)


def section_names(path):
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", tool("readelf", "-SW", path), re.M))


@unittest.skipIf(None in (shutil.which("cpack"), shutil.which("dpkg-deb"), shutil.which("readelf"),
                          shutil.which("addr2line"), shutil.which("nm")),
                 "cpack, dpkg-deb or binutils is not installed")
class DebugSymbols(unittest.TestCase):
    """The debug symbols package, made by the same cpack run as the package:
    what reads a trace or a core of the packaged binary on a fleet host."""

    @classmethod
    def setUpClass(cls):
        cls.deb = built_package()
        cls.ddeb = built_package(".ddeb")
        cls.root = tempfile.mkdtemp(prefix="agent-dbgsym-")
        for package in (cls.deb, cls.ddeb):
            subprocess.run(["dpkg-deb", "-x", package, cls.root], check=True, timeout=60)
        cls.binary = os.path.join(cls.root, "usr", "bin", "agent")
        cls.debug_dir = os.path.join(cls.root, "usr", "lib", "debug")
        bid = build_id(cls.binary)
        cls.debug = os.path.join(cls.debug_dir, ".build-id", bid[:2], bid[2:] + ".debug")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def test_control_ties_it_to_the_package(self):
        info = tool("dpkg-deb", "-I", self.ddeb)
        main = tool("dpkg-deb", "-I", self.deb)
        version = deb_field(main, "Version")
        self.assertEqual(os.path.basename(self.ddeb), "%s-dbgsym_%s_%s.ddeb" % (
            PACKAGE, version, deb_field(main, "Architecture")))
        self.assertEqual(deb_field(info, "Package"), PACKAGE + "-dbgsym")
        self.assertEqual(deb_field(info, "Version"), version)
        self.assertEqual(deb_field(info, "Depends"), "%s (= %s)" % (PACKAGE, version))

    def test_the_packaged_binary_is_stripped_and_its_debug_file_found_by_build_id(self):
        files = tool("dpkg-deb", "-c", self.ddeb)
        self.assertIn("./usr/lib/debug/.build-id/", files)
        self.assertTrue(os.path.isfile(self.debug), files)
        self.assertEqual(build_id(self.debug), build_id(self.binary))
        stripped = section_names(self.binary)
        self.assertFalse({".symtab", ".debug_info", ".debug_line"} & stripped, stripped)
        self.assertLessEqual({".symtab", ".debug_info", ".debug_line"}, section_names(self.debug))
        # The debug link is the other way a debugger finds the file.
        link = subprocess.run(["readelf", "--string-dump=.gnu_debuglink", self.binary],
                              check=True, capture_output=True, timeout=60).stdout
        self.assertIn(os.path.basename(self.debug).encode(), link)

    def test_an_address_of_the_packaged_binary_resolves_to_its_function_and_line(self):
        # A trace of a position-independent binary gives offsets into it
        # ("agent(+0x...)"); the debug file has the same layout. The
        # offset of the logger's write is taken from the debug file's
        # symbols, and must be code in the packaged binary.
        symbols = tool("nm", "-C", self.debug)
        m = re.search(r"^([0-9a-f]+) [tT] agent::platform::Logger::Log\(", symbols, re.M)
        self.assertIsNotNone(m, "no Logger::Log in the debug file")
        address = int(m.group(1), 16) + 4  # inside the function, as a return address is
        text = re.search(r"\]\s+\.text\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                         tool("readelf", "-SW", self.binary))
        start, size = int(text.group(1), 16), int(text.group(2), 16)
        self.assertTrue(start <= address < start + size)
        out = tool("addr2line", "-f", "-C", "-e", self.debug, hex(address)).splitlines()
        self.assertTrue(out[0].startswith("agent::platform::Logger::Log("), out)
        self.assertRegex(out[1], r"internal/platform/log/logger\.cpp:\d+", out)

    @unittest.skipIf(b"libasan" in open(AGENT, "rb").read(),
                     "AddressSanitizer reports faults in this build with a handler of its own")
    def test_a_crash_record_of_the_packaged_binary_resolves_with_the_debug_file(self):
        # What an operator has: the record in the journal and the .ddeb.
        # The build id of the record finds the debug file, and each of its
        # offsets names a function and a line there.
        p = subprocess.Popen([self.binary, "-cred", "/nonexistent"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for line in p.stdout:
                if json.loads(line)["msg"] == "agent running":
                    break
            p.send_signal(signal.SIGSEGV)
            out, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual((p.returncode, err), (-signal.SIGSEGV, b""))
        rec = json.loads(out.splitlines()[-1])
        self.assertEqual((rec["level"], rec["msg"]), ("ERROR", "fatal signal"))
        bid = rec["build_id"]
        self.assertEqual(bid, build_id(self.binary))
        debug = os.path.join(self.debug_dir, ".build-id", bid[:2], bid[2:] + ".debug")
        self.assertTrue(os.path.isfile(debug), debug)
        offsets = [f[1:] for f in rec["frames"].split() if f != "?"]
        self.assertTrue(offsets, rec)
        out = tool("addr2line", "-f", "-C", "-e", debug, *offsets).splitlines()
        functions, places = out[0::2], out[1::2]
        for caller in ("agent::run::Run(", "agent::cmd::Main("):
            with self.subTest(caller=caller):
                self.assertTrue([f for f in functions if f.startswith(caller)], out)
        self.assertTrue([p for p in places if re.search(r"run/run\.cpp:\d+", p)], out)

    @unittest.skipIf(shutil.which("gdb") is None, "gdb is not installed")
    def test_gdb_reads_a_backtrace_of_the_packaged_binary(self):
        # The packaged binary, stopped in the middle of its first log
        # record; gdb finds the debug file by build id under the directory
        # the package installs it in (/usr/lib/debug on a host).
        p = subprocess.run(
            ["gdb", "-batch", "-nx", "-iex", "set debuginfod enabled off",
             "-iex", "set debug-file-directory " + self.debug_dir,
             "-ex", "break agent::platform::WriteAll", "-ex", "run", "-ex", "bt",
             "--args", self.binary, "-once", "-cred", "/nonexistent"],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
            env=dict(os.environ, DEBUGINFOD_URLS=""))
        trace = [l for l in p.stdout.splitlines() if re.match(r"#\d+ ", l)]
        self.assertTrue(trace, p.stdout + p.stderr)
        self.assertRegex(trace[0], r"agent::platform::WriteAll .* at \S*os/file\.cpp:\d+")
        # Each caller by name (an inlined one takes its callee's line).
        functions = [re.search(r"(?:in )?(\S+) \(", l.split("  ", 1)[1]).group(1) for l in trace]
        for caller in ("agent::platform::Logger::Log", "agent::cmd::Main"):
            with self.subTest(caller=caller):
                self.assertIn(caller, functions, trace)
        self.assertTrue([l for l in trace if re.search(r" at \S*log/logger\.cpp:\d+", l)], trace)


def ar_members(path):
    """{name: (mtime, bytes)} of an ar archive (a .deb), read as ar(5) lays it out."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"!<arch>\n"), path
    members, at = {}, 8
    while at < len(data):
        header = data[at:at + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58])
        members[name] = (int(header[16:28]), data[at + 60:at + 60 + size])
        at += 60 + size + size % 2
    return members


def tool(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=60).stdout


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


WANTS = "etc/systemd/system/multi-user.target.wants/" + UNIT_NAME


@unittest.skipIf(None in (shutil.which("cpack"), shutil.which("dpkg"), shutil.which("systemctl"),
                          shutil.which("deb-systemd-helper")),
                 "cpack, dpkg, systemctl or deb-systemd-helper is not installed")
@unittest.skipUnless(os.geteuid() == 0, "needs root: dpkg installs into a scratch root only as root")
class MaintainerScripts(unittest.TestCase):
    """Install, enable, upgrade and purge the package in a scratch root of its
    own, with dpkg's database there: the host's packages are left alone."""

    HOST_STATUS = "/var/lib/dpkg/status"

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="agent-dpkg-")
        cls.deb = built_package()
        cls.version = expected_version()
        cls.newer = rebuilt(cls.deb, cls.out, cls.version + "+1")
        cls.root = os.path.join(cls.out, "root")
        admin = os.path.join(cls.root, "var", "lib", "dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()


    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def dpkg(self, *args):
        # The library packages the agent depends on are not in the scratch
        # root; the scripts run on the host's tools, with DPKG_ROOT set.
        p = subprocess.run(["dpkg", "--root=" + self.root, "--force-script-chrootless",
                            "--force-depends", "--log=" + os.path.join(self.out, "dpkg.log"),
                            *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def at(self, rel):
        return os.path.join(self.root, rel)

    def status(self):
        p = subprocess.run(["dpkg-query", "--admindir=" + self.at("var/lib/dpkg"), "-W",
                            "-f=${Status} ${Version}", PACKAGE], capture_output=True, text=True)
        return p.stdout

    def test_install_enable_upgrade_purge(self):
        host_status = sha256(self.HOST_STATUS)
        host_state = [os.path.lexists(p) for p in (CRED, "/var/lib/halvorne", ENV)]

        self.dpkg("-i", self.deb)
        self.assertEqual(self.status(), "install ok installed " + self.version)
        self.assertTrue(os.path.isfile(self.at("usr/lib/systemd/system/" + UNIT_NAME)))
        # Installed, but neither enabled nor started: it needs its backend first.
        self.assertFalse(os.path.lexists(self.at(WANTS)))
        # The environment file is there for a proxy's password, readable by
        # root alone, and sets nothing.
        env_file = self.at(ENV.lstrip("/"))
        self.assertEqual(mode(env_file), 0o600)
        self.assertEqual(os.stat(env_file).st_uid, 0)
        with open(env_file) as f:
            self.assertEqual([l for l in f if l.strip() and not l.startswith("#")], [])

        subprocess.run(["systemctl", "--root=" + self.root, "enable", UNIT_NAME], check=True,
                       capture_output=True, timeout=60)
        self.assertTrue(os.path.islink(self.at(WANTS)))
        with open(self.at(CONFIG.lstrip("/")), "a") as f:
            f.write("# edited by the operator\n")
        with open(self.at(CRED.lstrip("/")), "w") as f:
            f.write('{"agent_id": "a", "token": "t"}')
        with open(self.at(ENV.lstrip("/")), "w") as f:
            f.write("HTTPS_PROXY=http://user:password@127.0.0.1:3128\n")
        self.assertEqual(mode(env_file), 0o600, "writing the file opened it")
        # As an editor that writes a new file leaves it: the upgrade closes it.
        os.chmod(env_file, 0o644)

        self.dpkg("-i", self.newer)
        self.assertEqual(self.status(), "install ok installed %s+1" % self.version)
        self.assertEqual(mode(env_file), 0o600)
        with open(env_file) as f:
            self.assertEqual(f.read(), "HTTPS_PROXY=http://user:password@127.0.0.1:3128\n")
        self.assertTrue(os.path.islink(self.at(WANTS)), "an upgrade keeps the unit enabled")
        with open(self.at(CONFIG.lstrip("/"))) as f:
            self.assertIn("# edited by the operator", f.read())

        # Remove keeps what the operator gave the agent, for a reinstall.
        self.dpkg("--remove", PACKAGE)
        self.assertEqual(self.status().split()[:3], ["deinstall", "ok", "config-files"])
        self.assertFalse(os.path.lexists(self.at("usr/bin/agent")))
        for kept in (CONFIG, CRED, ENV):
            with self.subTest(kept_on_remove=kept):
                self.assertTrue(os.path.isfile(self.at(kept.lstrip("/"))))

        self.dpkg("--purge", PACKAGE)
        self.assertEqual(self.status(), "")
        self.assertFalse(os.path.lexists(self.at(WANTS)), "purge left the unit enabled")
        self.assertFalse(os.path.lexists(self.at("usr/lib/systemd/system/" + UNIT_NAME)))
        # Purge leaves none of the agent's state: the token least of all.
        for gone in (CONFIG, CRED, ENV, "/var/lib/halvorne", "/etc/halvorne"):
            with self.subTest(gone_on_purge=gone):
                self.assertFalse(os.path.lexists(self.at(gone.lstrip("/"))))

        self.assertEqual(sha256(self.HOST_STATUS), host_status)
        # The purge of the scratch root left the host's own state alone.
        self.assertEqual([os.path.lexists(p) for p in (CRED, "/var/lib/halvorne", ENV)],
                         host_state)
        self.assertFalse(os.path.lexists("/" + WANTS))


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


def readme_key_rows():
    """The configuration table of the README: {key: (type, default, effect)},
    backquotes dropped."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    rows = {}
    for m in re.finditer(r"^\| `([a-z][a-z0-9_.]*)` \| (.*?) \| (.*?) \| (.*) \|$", text, re.M):
        rows[m.group(1)] = tuple(cell.replace("`", "") for cell in m.groups()[1:])
    return rows


def manual_keys():
    """The keys of agent.yaml(5): {key: {"Type": ..., "Default": ..., "Acted on": ...}},
    from each tagged paragraph whose tag is a key."""
    with open(os.path.join(SOURCE, "packaging", "agent.yaml.5")) as f:
        lines = [l.rstrip("\n").replace("\\-", "-") for l in f]
    keys, current = {}, None
    for prev, line in zip([""] + lines, lines):
        m = re.fullmatch(r"\.B ([a-z][a-z0-9_.]*)", line)
        if prev == ".TP" and m:
            current = keys.setdefault(m.group(1), {})
        elif line.startswith((".TP", ".SS", ".SH")):
            current = None
        elif current is not None:
            name, sep, value = line.partition(": ")
            if sep and name in ("Type", "Default", "Acted on"):
                current[name] = value
    return keys


class Manual(unittest.TestCase):
    """agent.yaml(5) describes every key as the README's table does."""

    def test_every_key_and_no_other(self):
        self.assertEqual(set(manual_keys()), example_keys())

    def test_type_default_and_use_agree_with_the_readme(self):
        rows = readme_key_rows()
        for key, entry in manual_keys().items():
            with self.subTest(key=key):
                kind, default, effect = rows[key]
                acted = "no" if effect.startswith("Accepted, not used yet") else "yes"
                self.assertEqual(entry, {"Type": kind, "Default": default, "Acted on": acted})


if __name__ == "__main__":
    unittest.main()
