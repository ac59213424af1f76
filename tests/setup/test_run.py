"""The test command's own set-up, run for real on a copy of the scripts with
the steps' scripts replaced: before its first step it says what it will do
and what that costs here, and takes root once; no step asks for a password
again, however long the run; the credential ends with the run, also after a
failure and Ctrl-C.

sudo is the recorder beside this file (tests/setup/sudo), first on PATH,
with a credential that lasts LIFE seconds instead of sudo's 15 minutes;
`id -u` says 1000, so the scripts take the way of a user who is not root.
The console step's stand-in waits past that life, then asks sudo as
tests/e2e/console/build-guest.sh does where a terminal could answer."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
# The stand-in credential's life, and how often the run refreshes it.
LIFE = 3
REFRESH = 1
# The console step's stand-in: it waits past the credential's life, then
# takes root as build-guest.sh does (without asking where the credential
# holds, else asking), and runs a command as root.
CONSOLE = """#!/usr/bin/env bash
sleep {wait}
sudo -n true 2> /dev/null || sudo -v || exit 1
sudo true
"""
STEPS = "static analysis,console"
CLOSING = re.compile(r"^steps: (\d+) passed, (\d+) failed(?:, (\d+) skipped)?$")
# A cost block of this machine's release, in docs/testing.md's form.
COST = """<!-- bench:test-cost -->

| Release | What | Folder | Download | Disk | Time on 2 cores | Figures |
|---|---|---|---|---|---|---|
| {release} | the demo's and the test command's packages (apt) | — | 400 MB | 2.0 GB |  | a fixture |
| {release} | handheld sources: lists, sources | `build-handheld/` | 200 MB | 700 MB |  | a fixture |
| {release} | console guest: kernel, busybox | `build-console/` | 100 MB |  |  | a fixture |
| {release} | all the build folders, the demo's included | `build*/`, `demo/` |  | 1.0 GB |  | a fixture |
| {release} | `bash scripts/test.sh`, after the demo |  |  |  | 9 min 9 s | a fixture |

<!-- /bench:test-cost -->
"""
FOLDERS = ["build-handheld", "build-console"]


def this_release():
    with open("/etc/os-release") as f:
        version = re.search(r'^VERSION_ID="?(\d+)', f.read(), re.M).group(1)
    return "Debian " + version


class TestCommand(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="cartpick-setup-")
        self.tree = os.path.join(self.top, "tree")
        shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(self.tree, "scripts"))
        os.makedirs(os.path.join(self.tree, "docs"))
        shutil.copy(os.path.join(SOURCE, "docs", "testing.md"), os.path.join(self.tree, "docs"))
        self.sudo = os.path.join(self.top, "sudo-record")
        os.makedirs(self.sudo)
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        shutil.copy(os.path.join(HERE, "sudo"), os.path.join(bin_dir, "sudo"))
        self.write(os.path.join(bin_dir, "id"),
                   '#!/bin/sh\n[ "$1" = -u ] && [ $# -eq 1 ] && { echo 1000; exit 0; }\nexec /usr/bin/id "$@"\n')
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], CARTPICK_STEPS=STEPS,
                        CARTPICK_SUDO_REFRESH=str(REFRESH), CARTPICK_FAKE_SUDO_DIR=self.sudo,
                        CARTPICK_FAKE_SUDO_LIFE=str(LIFE))
        for name in ("CARTPICK_STEP", "CARTPICK_SETUP_LOG", "CARTPICK_JUNIT_DIR", "CARTPICK_SKIP_REASON"):
            self.env.pop(name, None)
        self.step("static-analysis.sh", "#!/bin/sh\nexit 0\n")
        self.step("console.sh", CONSOLE.format(wait=2 * LIFE))

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def step(self, name, text):
        self.write(os.path.join(self.tree, "scripts", name), text)

    def calls(self):
        try:
            with open(os.path.join(self.sudo, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start(self):
        return subprocess.Popen(["bash", "scripts/test.sh"], cwd=self.tree, env=self.env, text=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)

    def run_command(self):
        process = self.start()
        output, _ = process.communicate(timeout=120)
        return process.returncode, output

    def assert_ended(self, output):
        """The credential ended with the run, and nothing refreshes it since."""
        calls = self.calls()
        self.assertTrue(calls, output)
        self.assertEqual(calls[-1], "end", output)
        time.sleep(3 * REFRESH)
        self.assertEqual(self.calls(), calls, "sudo was called after the run ended")

    def test_one_prompt_before_the_first_step(self):
        status, output = self.run_command()
        calls = self.calls()
        self.assertEqual([c for c in calls if c.startswith("PROMPT")], [], output)
        prompts = [c for c in calls if c.startswith("prompt")]
        self.assertEqual(len(prompts), 1, calls)
        self.assertEqual(status, 0, output)
        # The console step's own calls found the credential kept.
        self.assertIn("in step 2/2: console: ran true", calls)
        header = output.index("== step 1/2:")
        for said in ("== what it does:", "== what it costs here", "sudo asks for your password, once, now."):
            self.assertLess(output.index(said), header, output)
        self.assertEqual(CLOSING.match(output.splitlines()[-1]).groups(), ("2", "0", None), output)
        self.assert_ended(output)

    def test_credential_ends_after_a_failure(self):
        self.step("static-analysis.sh", "#!/bin/sh\nexit 1\n")
        status, output = self.run_command()
        self.assertEqual(status, 1, output)
        self.assertIn("== step 1/2 failed: static analysis", output)
        self.assertEqual(CLOSING.match(output.splitlines()[-1]).groups(), ("0", "1", None), output)
        self.assert_ended(output)

    def test_credential_ends_after_ctrl_c(self):
        self.step("console.sh", CONSOLE.format(wait=60))
        process = self.start()
        seen = ""
        for line in process.stdout:
            seen += line
            if line.startswith("== step 2/2: console"):
                break
        time.sleep(2 * REFRESH)
        os.killpg(process.pid, signal.SIGINT)      # the terminal's Ctrl-C
        output, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130, seen + output)
        self.assert_ended(seen + output)

    def test_skipped_step_says_why(self):
        self.step("console.sh", "#!/usr/bin/env bash\nsource scripts/phase.sh\n"
                  "skip_step 'this release has no such package; Debian 12 has it'\n")
        status, output = self.run_command()
        self.assertEqual(status, 0, output)
        lines = output.splitlines()
        self.assertIn("== step 2/2 skipped: console: this release has no such package; Debian 12 has it", lines)
        self.assertIn("skipped: step 2/2, console: this release has no such package; Debian 12 has it", lines)
        self.assertEqual(CLOSING.match(lines[-1]).groups(), ("1", "0", "1"), output)

    def test_cost_counts_only_what_is_missing(self):
        # The machine has every package (the set-up installed them): what
        # is counted is the folders that lack their downloads.
        document = os.path.join(self.tree, "docs", "testing.md")
        with open(document) as f:
            text = f.read()
        text = re.sub(r"<!-- bench:test-cost -->.*<!-- /bench:test-cost -->\n", lambda _: COST.format(release=this_release()),
                      text, flags=re.S)
        with open(document, "w") as f:
            f.write(text)
        for folder in FOLDERS:
            os.makedirs(os.path.join(self.tree, folder))
            open(os.path.join(self.tree, folder, ".cartpick-downloads"), "w").close()
        status, output = self.run_command()
        self.assertEqual(status, 0, output)
        self.assertIn("   download: nothing to download", output.splitlines(), output)
        self.assertIn("   disk: nothing more", output.splitlines(), output)
        self.assertIn("   time: about 9 min 9 s on 2 cores from a fresh root; this machine has %d" % len(os.sched_getaffinity(0)),
                      output.splitlines(), output)
        os.remove(os.path.join(self.tree, "build-console", ".cartpick-downloads"))
        status, output = self.run_command()
        self.assertEqual(status, 0, output)
        download = [l for l in output.splitlines() if l.startswith("   download: ")]
        self.assertEqual(len(download), 1, output)
        self.assertEqual(download[0], "   download: about 100 MB (console guest 100 MB)")
        self.assertIn("   disk: nothing more", output.splitlines(), output)
        # A folder not yet made: its download and its disk.
        shutil.rmtree(os.path.join(self.tree, "build-handheld"))
        status, output = self.run_command()
        self.assertEqual(status, 0, output)
        lines = output.splitlines()
        self.assertIn("   download: about 300 MB (handheld sources 200 MB; console guest 100 MB)", lines, output)
        self.assertIn("   disk: about 700 MB more (packages 0 MB, build folders 700 MB)", lines, output)


if __name__ == "__main__":
    unittest.main()
