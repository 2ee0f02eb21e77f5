"""What the install script does with apt's plan, against a stand-in apt-get
whose plan for the missing packages is given: it installs a plan that adds
packages or brings the host's own ones up to this release's version, and
names those upgrades; it stops before any change on a plan that removes or
downgrades a package or takes one from another release, a third party's
archive or another architecture (judged by the archives' origins that a
stand-in apt-cache policy gives, and a stand-in os-release), on any upgrade
when told to keep the host as it is, and when its own reading of the plan
fails; apt itself is told never to remove. Not root, it goes through sudo,
or says in one line what it needs and does nothing."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("AGENT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "install-deps.sh")


# The archives apt knows, as `apt-cache policy` shows them: (label,
# version, suite, origin, codename). A plan names an archive as
# LABEL:VERSION/SUITE (LABEL:SUITE when it has no version).
BOOKWORM = ("Debian", "12.12", "oldstable", "Debian", "bookworm")
BOOKWORM_UPDATES = ("Debian", "12-updates", "oldstable-updates", "Debian", "bookworm-updates")
BOOKWORM_SECURITY = ("Debian-Security", "12", "oldstable-security", "Debian", "bookworm-security")
BOOKWORM_BACKPORTS = ("Debian Backports", "12-backports", "oldstable-backports", "Debian Backports",
                      "bookworm-backports")
TRIXIE = ("Debian", "13.1", "stable", "Debian", "trixie")
TESTING = ("Debian", "", "testing", "Debian", "forky")
TESTING_SECURITY = ("Debian-Security", "", "testing-security", "Debian", "forky-security")
# Third parties' archives for Debian 12, one calling itself Debian by its
# label (not by its origin), and one sharing the name of Debian's own.
DOCKER = ("Docker", "12", "bookworm", "Docker", "bookworm")
EVIL = ("Evil Corp", "12.9", "bookworm", "Evil Corp", "bookworm")
EVIL_AS_DEBIAN = ("Debian", "12.9", "bookworm", "Evil Corp", "bookworm")
EVIL_TWIN = ("Debian", "12.12", "oldstable", "Evil Corp", "bookworm")
ARCHIVES = [BOOKWORM, BOOKWORM_UPDATES, BOOKWORM_SECURITY, BOOKWORM_BACKPORTS, TRIXIE, TESTING,
            TESTING_SECURITY, DOCKER, EVIL, EVIL_AS_DEBIAN]


def planned(archive):
    label, version, suite = archive[:3]
    return "%s:%s%s" % (label, version + "/" if version else "", suite)


def policy(archives):
    lines = ["Package files:", " 100 /var/lib/dpkg/status", "     release a=now"]
    for label, version, suite, origin, codename in archives:
        lines.append(" 500 http://archive.example/debian %s/main amd64 Packages" % codename)
        fields = ([("v", version)] if version else []) + [
            ("o", origin), ("a", suite), ("n", codename), ("l", label), ("c", "main"),
            ("b", "amd64")]
        lines.append("     release " + ",".join("%s=%s" % f for f in fields))
        lines.append("     origin archive.example")
    return "\n".join(lines + ["Pinned packages:"]) + "\n"


BOOKWORM_OS = ('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_ID="12"\n'
               'VERSION_CODENAME=bookworm\nID=debian\n')
# Debian testing names its codename, but no VERSION_ID.
TESTING_OS = 'PRETTY_NAME="Debian GNU/Linux forky/sid"\nVERSION_CODENAME=forky\nID=debian\n'
AWK = shutil.which("awk")
NAMELESS_OS = 'PRETTY_NAME="Linux"\nID=linux\n'

# dpkg-query finds nothing installed; apt-get logs each call with the
# debconf frontend it was given, prints a line of its own noise and, asked
# for a simulation (-s), the plan of $PLAN (an install fails when $FAIL is
# set); apt-cache's policy is $POLICY; sudo runs its command when $SUDO
# allows it; id says root unless $UID says otherwise; dpkg is the machine's
# own, on amd64.
STAND_INS = {
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "apt-get": ("#!/bin/sh\necho \"$SUDOED${DEBIAN_FRONTEND:-none} $*\" >>\"$CALLS\"\n"
                "case \" $* \" in *\" -s \"*) cat \"$PLAN\"; exit 0 ;; esac\n"
                "echo 'Unpacking something (1.0) ...'\n"
                "case \" $* \" in *\" install \"*) [ -z \"$FAIL\" ] || { echo 'E: broken'; exit 100; } ;; esac\n"),
    "apt-cache": "#!/bin/sh\n[ \"$1\" = policy ] && cat \"$POLICY\"\n",
    "sudo": ("#!/bin/sh\n[ \"$SUDO\" = yes ] || { echo 'sudo: a password is required' >&2; exit 1; }\n"
             "[ \"$1\" = -n ] && shift\nexport SUDOED='sudo '\nexec \"$@\"\n"),
    "id": "#!/bin/sh\necho \"${FAKE_UID:-0}\"\n",
    "dpkg": ("#!/bin/sh\n[ \"$1\" = --print-architecture ] && { echo amd64; exit 0; }\n"
             "exec /usr/bin/dpkg \"$@\"\n"),
}


def inst(name, version, archives, arch="amd64", old=None):
    was = " [%s]" % old if old else ""
    release = ", ".join(planned(a) for a in archives)
    return ("Inst %s%s (%s %s [%s])\nConf %s (%s %s [%s])\n"
            % (name, was, version, release, arch, name, version, release, arch))


NEW = inst("clang-format", "1:14.0-55.7~deb12u1", [BOOKWORM])
UPGRADE = inst("libcurl4", "7.88.1-10+deb12u15", [BOOKWORM], old="7.88.1-10+deb12u5")
# Two archives carry the version; the security one names the release alone.
UPGRADE_SECURITY = inst("curl", "7.88.1-10+deb12u15", [BOOKWORM, BOOKWORM_SECURITY],
                        old="7.88.1-10+deb12u5")
UPDATES = inst("tzdata", "2025b-0+deb12u2", [BOOKWORM_UPDATES], old="2025b-0+deb12u1")
DOWNGRADE = inst("libssl3", "3.0.15-1~deb12u1", [BOOKWORM], old="3.0.17-1~deb12u2")
REMOVAL = "Remv libyaml-cpp0.7 [0.7.0+dfsg-8+b1]\n"
OTHER_RELEASE = inst("libcurl4", "8.14.1-2", [TRIXIE], old="7.88.1-10+deb12u5")
BACKPORTS = inst("cmake", "3.31.6-1~bpo12+1", [BOOKWORM_BACKPORTS])
FOREIGN = inst("libc6:arm64", "2.36-9+deb12u10", [BOOKWORM], arch="arm64")
FROM_DOCKER = inst("containerd.io", "1.7.27-1", [DOCKER])
FROM_EVIL = inst("libssl3", "3.0.17-1~deb12u3", [EVIL], old="3.0.17-1~deb12u2")
FROM_EVIL_AS_DEBIAN = inst("libssl3", "3.0.17-1~deb12u3", [EVIL_AS_DEBIAN], old="3.0.17-1~deb12u2")
FROM_TESTING = inst("clang-format", "1:19.0-63", [TESTING])
FROM_TESTING_SECURITY = inst("libssl3t64", "3.5.1-1", [TESTING_SECURITY], old="3.5.0-2")
UNKNOWN_ORIGIN = "Inst hello (2.10-3 localhost [amd64])\n"


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


class InstallDeps(unittest.TestCase):
    def run_script(self, plan, env_more=None, archives=None, os_release=BOOKWORM_OS, awk=None):
        with tempfile.TemporaryDirectory(prefix="install-deps-") as d:
            stand_ins = dict(STAND_INS, **({"awk": awk} if awk else {}))
            for name, text in stand_ins.items():
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, stat.S_IRWXU)
            files = {"plan": plan, "policy": policy(ARCHIVES if archives is None else archives),
                     "os-release": os_release}
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            log = os.path.join(d, "logs", "install.log")
            env = dict(os.environ, PATH=d + ":" + os.environ["PATH"], PLAN=os.path.join(d, "plan"),
                       POLICY=os.path.join(d, "policy"), CALLS=os.path.join(d, "calls"),
                       AGENT_DEPS_OS_RELEASE=os.path.join(d, "os-release"), AGENT_DEPS_LOG=log,
                       SUDO="yes")
            for name in ("AGENT_DEPS_UPGRADE", "AGENT_DEPS_NO_UPGRADE", "DEBIAN_FRONTEND", "FAIL"):
                env.pop(name, None)
            env.update(env_more or {})
            done = subprocess.run(["bash", SCRIPT, "format"], env=env, capture_output=True,
                                  text=True, timeout=60, stdin=subprocess.DEVNULL)
            calls = read(env["CALLS"]).splitlines()
            logged = read(log)
        installs = [c for c in calls if " install " in c + " " and " -s " not in c + " "]
        return done, calls, installs, logged

    def check(self, done, installs, installed, named):
        self.assertEqual(done.returncode, 0 if installed else 1, done.stdout + done.stderr)
        self.assertEqual(len(installs), 1 if installed else 0, installs)
        for line in named:
            self.assertIn(line, done.stdout + done.stderr)
        if not installed:
            self.assertIn("nothing was installed", done.stderr)

    def test_plans(self):
        elsewhere = "from another release or archive"
        cases = [
            # name, plan, more environment, installs, what the output names
            ("only new packages", NEW, {}, True, []),
            ("this release's upgrades", NEW + UPGRADE + UPGRADE_SECURITY + UPDATES, {}, True,
             ["also upgraded: libcurl4 7.88.1-10+deb12u5 → 7.88.1-10+deb12u15, "
              "curl 7.88.1-10+deb12u5 → 7.88.1-10+deb12u15, tzdata"]),
            ("an upgrade, with the old variable", NEW + UPGRADE, {"AGENT_DEPS_UPGRADE": "1"}, True,
             ["also upgraded: libcurl4"]),
            ("an upgrade, none allowed", NEW + UPGRADE, {"AGENT_DEPS_NO_UPGRADE": "1"}, False,
             ["upgrade   libcurl4 7.88.1-10+deb12u5 -> 7.88.1-10+deb12u15", "apt-get upgrade"]),
            ("a removal", NEW + UPGRADE + REMOVAL, {}, False, ["remove    libyaml-cpp0.7 0.7.0+dfsg-8+b1"]),
            ("a downgrade", NEW + DOWNGRADE, {}, False,
             ["downgrade libssl3 3.0.17-1~deb12u2 -> 3.0.15-1~deb12u1"]),
            ("backports", NEW + BACKPORTS, {}, False,
             ["take      cmake 3.31.6-1~bpo12+1 " + elsewhere]),
            ("another release", NEW + OTHER_RELEASE, {}, False,
             ["take      libcurl4 8.14.1-2 " + elsewhere]),
            ("another architecture", NEW + FOREIGN, {}, False, ["libc6:arm64 from another architecture"]),
            ("a third party's archive for this release", NEW + FROM_DOCKER, {}, False,
             ["take      containerd.io 1.7.27-1 %s (Docker:12/bookworm)" % elsewhere]),
            ("a third party's point release", NEW + FROM_EVIL, {}, False,
             ["libssl3 3.0.17-1~deb12u3 %s (Evil Corp:12.9/bookworm)" % elsewhere]),
            ("a third party labelled Debian", NEW + FROM_EVIL_AS_DEBIAN, {}, False,
             ["libssl3 3.0.17-1~deb12u3 %s (Debian:12.9/bookworm)" % elsewhere]),
            ("an archive with no release file", NEW + UNKNOWN_ORIGIN, {}, False,
             ["hello 2.10-3 %s (localhost)" % elsewhere]),
        ]
        for name, plan, more, installed, named in cases:
            with self.subTest(name):
                done, _, installs, _ = self.run_script(plan, more)
                self.check(done, installs, installed, named)
                if installed and "also upgraded" not in "".join(named):
                    self.assertNotIn("also upgraded", done.stdout)

    def test_an_archive_sharing_the_name_of_debians_own_is_not_taken(self):
        # The plan cannot tell the two apart: neither is this release's.
        done, _, installs, _ = self.run_script(NEW, archives=ARCHIVES + [EVIL_TWIN])
        self.check(done, installs, False,
                   ["clang-format 1:14.0-55.7~deb12u1 from another release or archive"])

    def test_the_release_of_a_host_without_a_version_id(self):
        # Debian testing: its own archives and only those; no version is
        # no licence to take from every archive.
        cases = [
            ("testing's own", FROM_TESTING + FROM_TESTING_SECURITY, TESTING_OS, True),
            ("backports", FROM_TESTING + BACKPORTS, TESTING_OS, False),
            ("a numbered release", FROM_TESTING + NEW, TESTING_OS, False),
            ("a third party", FROM_TESTING + FROM_DOCKER, TESTING_OS, False),
            # An os-release that names no codename has no release to take from.
            ("no codename either", FROM_TESTING, NAMELESS_OS, False),
            ("no os-release", FROM_TESTING, None, False),
        ]
        for name, plan, os_text, installed in cases:
            with self.subTest(name):
                more = {}
                if os_text is None:
                    more = {"AGENT_DEPS_OS_RELEASE": "/nonexistent/os-release"}
                done, _, installs, _ = self.run_script(plan, more, os_release=os_text or "")
                self.check(done, installs, installed, [])

    def test_the_install_itself_cannot_remove(self):
        # The plan may change while the install waits for dpkg's lock: apt
        # holds the rule too.
        done, _, installs, _ = self.run_script(NEW)
        self.check(done, installs, True, [])
        self.assertIn(" --no-remove ", installs[0] + " ")

    def test_a_classifier_that_fails_lets_nothing_through(self):
        # An awk that fails, or that says nothing, is no verdict: a plan
        # holding a removal must not be installed for want of one.
        plan = NEW + "Remv libc6 [2.36-9+deb12u10]\n"
        for name, verdict in [("exits 2", "exit 2"),
                              ("exits 2 after its output", "%s \"$@\"; exit 2" % AWK),
                              ("says nothing", "cat >/dev/null; exit 0"),
                              ("judges one line of two", "%s \"$@\" | head -n 1" % AWK)]:
            for judge in ("the archives", "the plan"):
                with self.subTest(name, of=judge):
                    # The same awk for the other, and this one for the judge.
                    flag = "*release=*" if judge == "the archives" else "*native=*"
                    awk = ("#!/bin/sh\ncase \"$*\" in %s) %s ;; esac\nexec %s \"$@\"\n"
                           % (flag, verdict, AWK))
                    done, _, installs, _ = self.run_script(plan, awk=awk)
                    self.check(done, installs, False, [])

    def test_apt_speaks_into_the_log_and_debconf_gets_no_terminal(self):
        for name, more in [("root", {}), ("through sudo", {"FAKE_UID": "1000"})]:
            with self.subTest(name):
                done, calls, installs, logged = self.run_script(NEW, more)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("Unpacking", done.stdout + done.stderr)
                self.assertIn("Unpacking", logged)
                self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
                # Every call that changes the machine has the frontend, through sudo too.
                for call in calls:
                    if " -s " not in call:
                        self.assertRegex(call, "^%snoninteractive " % ("sudo " if more else ""))
                self.assertEqual(len(installs), 1)

    def test_a_failed_install_shows_the_end_of_the_log(self):
        done, _, _, _ = self.run_script(NEW, {"FAIL": "1"})
        self.assertEqual(done.returncode, 1)
        self.assertIn("E: broken", done.stderr)
        self.assertIn("install.log", done.stderr)

    def test_without_root_or_sudo_one_line_and_nothing_else(self):
        done, calls, _, _ = self.run_script(NEW, {"FAKE_UID": "1000", "SUDO": "no"})
        self.assertEqual(done.returncode, 1)
        self.assertEqual(calls, [])
        self.assertEqual(done.stdout, "")
        lines = [line for line in done.stderr.splitlines() if not line.startswith("sudo:")]
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertIn("root or sudo", lines[0])
        self.assertIn("clang-format", lines[0])


if __name__ == "__main__":
    unittest.main()
