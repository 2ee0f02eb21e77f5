"""The install script never changes a package the host already has unless
it is allowed to: against a stand-in apt-get whose plan for the missing
packages is given, it installs a plan that only adds packages, and stops
before any change on a plan that upgrades or removes one."""
import os
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("AGENT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "install-deps.sh")

# dpkg-query finds nothing installed; apt-get logs each call and, asked for
# a simulation (-s), prints the plan of $PLAN; sudo runs its command.
STAND_INS = {
    "dpkg-query": "#!/bin/sh\nexit 1\n",
    "apt-get": ("#!/bin/sh\necho \"$*\" >>\"$CALLS\"\n"
                "case \" $* \" in *\" -s \"*) cat \"$PLAN\" ;; esac\n"),
    "sudo": "#!/bin/sh\nexec \"$@\"\n",
}

NEW = "Inst clang-format (1:14.0-55.7~deb12u1 Debian:12.12/stable [amd64])\n"
UPGRADE = ("Inst libcurl4 [7.88.1-10+deb12u14] (7.88.1-10+deb12u15 Debian:12.12/stable [amd64])\n"
           "Conf libcurl4 (7.88.1-10+deb12u15 Debian:12.12/stable [amd64])\n")
REMOVAL = "Remv libyaml-cpp0.7 [0.7.0+dfsg-8+b1]\n"


class InstallDeps(unittest.TestCase):
    def run_script(self, plan, allow):
        with tempfile.TemporaryDirectory(prefix="install-deps-") as d:
            for name, text in STAND_INS.items():
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, stat.S_IRWXU)
            with open(os.path.join(d, "plan"), "w") as f:
                f.write(plan)
            env = dict(os.environ, PATH=d + ":" + os.environ["PATH"], PLAN=os.path.join(d, "plan"),
                       CALLS=os.path.join(d, "calls"))
            env.pop("AGENT_DEPS_UPGRADE", None)
            if allow:
                env["AGENT_DEPS_UPGRADE"] = "1"
            done = subprocess.run(["bash", SCRIPT, "format"], env=env, capture_output=True,
                                  text=True, timeout=60)
            calls = open(env["CALLS"]).read().splitlines() if os.path.exists(env["CALLS"]) else []
        installs = [c for c in calls if " install " in " " + c + " " and " -s " not in " " + c + " "]
        return done, installs

    def test_plans(self):
        cases = [
            # plan, allowed, installs, what the refusal names
            ("only new packages", NEW, False, True, []),
            ("an upgrade", NEW + UPGRADE, False, False,
             ["upgrade libcurl4 7.88.1-10+deb12u14 -> 7.88.1-10+deb12u15"]),
            ("a removal", NEW + REMOVAL, False, False, ["remove  libyaml-cpp0.7 0.7.0+dfsg-8+b1"]),
            ("an upgrade, allowed", NEW + UPGRADE, True, True, []),
        ]
        for name, plan, allow, installs, named in cases:
            with self.subTest(name):
                done, calls = self.run_script(plan, allow)
                self.assertEqual(done.returncode, 0 if installs else 1, done.stderr)
                self.assertEqual(len(calls), 1 if installs else 0, calls)
                for line in named:
                    self.assertIn(line, done.stderr)
                if not installs:
                    self.assertIn("AGENT_DEPS_UPGRADE=1", done.stderr)


if __name__ == "__main__":
    unittest.main()
