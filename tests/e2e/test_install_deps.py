"""What the install script does with apt's plan, against a stand-in apt-get
whose plan for the missing packages is given: it installs a plan that adds
packages or brings the host's own ones up to this release's version, and
names those upgrades; it stops before any change on a plan that removes or
downgrades a package or takes one from another release or architecture, and
on any upgrade when told to keep the host as it is. Not root, it goes
through sudo, or says in one line what it needs and does nothing."""
import os
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("AGENT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "install-deps.sh")


def os_release():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("VERSION_ID="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return ""


RELEASE = os_release()
OTHER = str(int(RELEASE) + 1) if RELEASE.isdigit() else ""

# dpkg-query finds nothing installed; apt-get logs each call with the
# debconf frontend it was given, prints a line of its own noise and, asked
# for a simulation (-s), the plan of $PLAN (an install fails when $FAIL is
# set); sudo runs its command when $SUDO allows it; id says root unless $UID
# says otherwise; dpkg is the machine's own, on amd64.
STAND_INS = {
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "apt-get": ("#!/bin/sh\necho \"$SUDOED${DEBIAN_FRONTEND:-none} $*\" >>\"$CALLS\"\n"
                "case \" $* \" in *\" -s \"*) cat \"$PLAN\"; exit 0 ;; esac\n"
                "echo 'Unpacking something (1.0) ...'\n"
                "case \" $* \" in *\" install \"*) [ -z \"$FAIL\" ] || { echo 'E: broken'; exit 100; } ;; esac\n"),
    "sudo": ("#!/bin/sh\n[ \"$SUDO\" = yes ] || { echo 'sudo: a password is required' >&2; exit 1; }\n"
             "[ \"$1\" = -n ] && shift\nexport SUDOED='sudo '\nexec \"$@\"\n"),
    "id": "#!/bin/sh\necho \"${FAKE_UID:-0}\"\n",
    "dpkg": ("#!/bin/sh\n[ \"$1\" = --print-architecture ] && { echo amd64; exit 0; }\n"
             "exec /usr/bin/dpkg \"$@\"\n"),
}


def inst(name, version, release, arch="amd64", old=None):
    was = " [%s]" % old if old else ""
    return ("Inst %s%s (%s %s [%s])\nConf %s (%s %s [%s])\n"
            % (name, was, version, release, arch, name, version, release, arch))


POINT = "Debian:%s.12/stable" % RELEASE
NEW = inst("clang-format", "1:14.0-55.7~deb12u1", POINT)
UPGRADE = inst("libcurl4", "7.88.1-10+deb12u15", POINT, old="7.88.1-10+deb12u5")
# Two archives carry the version; the security one names the release alone.
UPGRADE_SECURITY = inst("curl", "7.88.1-10+deb12u15",
                        "Debian:%s.12/stable, Debian-Security:%s/stable-security" % (RELEASE, RELEASE),
                        old="7.88.1-10+deb12u5")
DOWNGRADE = inst("libssl3", "3.0.15-1~deb12u1", POINT, old="3.0.17-1~deb12u2")
REMOVAL = "Remv libyaml-cpp0.7 [0.7.0+dfsg-8+b1]\n"
OTHER_RELEASE = inst("libcurl4", "8.14.1-2", "Debian:%s.1/testing" % OTHER, old="7.88.1-10+deb12u5")
BACKPORTS = inst("cmake", "3.31.6-1~bpo12+1", "Debian Backports:%s-backports/stable-backports" % RELEASE)
FOREIGN = inst("libc6:arm64", "2.36-9+deb12u10", POINT, arch="arm64")


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


class InstallDeps(unittest.TestCase):
    def run_script(self, plan, env_more=None):
        with tempfile.TemporaryDirectory(prefix="install-deps-") as d:
            for name, text in STAND_INS.items():
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, stat.S_IRWXU)
            with open(os.path.join(d, "plan"), "w") as f:
                f.write(plan)
            log = os.path.join(d, "logs", "install.log")
            env = dict(os.environ, PATH=d + ":" + os.environ["PATH"], PLAN=os.path.join(d, "plan"),
                       CALLS=os.path.join(d, "calls"), AGENT_DEPS_LOG=log, SUDO="yes")
            for name in ("AGENT_DEPS_UPGRADE", "AGENT_DEPS_NO_UPGRADE", "DEBIAN_FRONTEND", "FAIL"):
                env.pop(name, None)
            env.update(env_more or {})
            done = subprocess.run(["bash", SCRIPT, "format"], env=env, capture_output=True,
                                  text=True, timeout=60, stdin=subprocess.DEVNULL)
            calls = read(env["CALLS"]).splitlines()
            logged = read(log)
        installs = [c for c in calls if " install " in c + " " and " -s " not in c + " "]
        return done, calls, installs, logged

    def test_plans(self):
        cases = [
            # name, plan, more environment, installs, what the output names
            ("only new packages", NEW, {}, True, []),
            ("this release's upgrades", NEW + UPGRADE + UPGRADE_SECURITY, {}, True,
             ["also upgraded: libcurl4 7.88.1-10+deb12u5 → 7.88.1-10+deb12u15, "
              "curl 7.88.1-10+deb12u5 → 7.88.1-10+deb12u15"]),
            ("an upgrade, with the old variable", NEW + UPGRADE, {"AGENT_DEPS_UPGRADE": "1"}, True,
             ["also upgraded: libcurl4"]),
            ("an upgrade, none allowed", NEW + UPGRADE, {"AGENT_DEPS_NO_UPGRADE": "1"}, False,
             ["upgrade   libcurl4 7.88.1-10+deb12u5 -> 7.88.1-10+deb12u15", "apt-get upgrade"]),
            ("a removal", NEW + UPGRADE + REMOVAL, {}, False, ["remove    libyaml-cpp0.7 0.7.0+dfsg-8+b1"]),
            ("a downgrade", NEW + DOWNGRADE, {}, False,
             ["downgrade libssl3 3.0.17-1~deb12u2 -> 3.0.15-1~deb12u1"]),
            ("backports", NEW + BACKPORTS, {}, False, ["take      cmake 3.31.6-1~bpo12+1 from another release"]),
            ("another architecture", NEW + FOREIGN, {}, False, ["libc6:arm64 from another architecture"]),
        ]
        if OTHER:
            cases.append(("another release", NEW + OTHER_RELEASE, {}, False,
                          ["take      libcurl4 8.14.1-2 from another release"]))
        for name, plan, more, installs, named in cases:
            with self.subTest(name):
                done, _, calls, _ = self.run_script(plan, more)
                self.assertEqual(done.returncode, 0 if installs else 1, done.stderr)
                self.assertEqual(len(calls), 1 if installs else 0, calls)
                for line in named:
                    self.assertIn(line, done.stdout + done.stderr)
                if not installs:
                    self.assertIn("nothing was installed", done.stderr)
                elif "also upgraded" not in "".join(named):
                    self.assertNotIn("also upgraded", done.stdout)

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
