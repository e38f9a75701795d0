#!/usr/bin/env python3
"""Runs the Python examples of the project's README as a new user runs
them: each block as it stands, in a process of its own, from a folder where
"build/bin" is the program folder, with `PYTHONPATH=python` and the
environment that the README names beside the block, after the library's
registration. What each gives is checked against what the README says it
gives, with the simulated phone's own answers."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))

# The simulated phone's software version ("CORVEL_SIM_R05.00.12") as hex text.
SIM_VERSION = "434F5256454C5F53494D5F5230352E30302E3132"
# Where the README's USB LAN phone listens, and an address of this process's
# own that stands for it, so that tests running side by side keep apart.
README_LAN_ADDRESS = "127.0.0.5"
OWN_LAN_ADDRESS = f"127.98.{(os.getpid() >> 8) & 0xFF}.{1 + os.getpid() % 254}"

# What a block leaves behind that the README speaks of.
REPORT = """
import json as _json
print("README-RESULT " + _json.dumps({k: v for k, v in globals().items()
      if k in ("status", "hex_out", "frame", "reply", "data", "result", "answer", "version")}))
"""


def brief(got):
    """What a block left, its long texts cut for a failure message."""
    return {k: v[:120] + "..." if isinstance(v, str) and len(v) > 120 else v
            for k, v in got.items()}


def python_blocks():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


def block_with(*texts):
    """The one README block that holds every one of texts."""
    found = [b for b in python_blocks() if all(t in b for t in texts)]
    if len(found) != 1:
        raise AssertionError(f"the README has {len(found)} examples with {texts}")
    return found[0]


class ReadmeExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        # "build/bin" as the examples name it.
        os.makedirs(os.path.join(cls.folder.name, "build"))
        os.symlink(BIN, os.path.join(cls.folder.name, "build", "bin"))
        cls.env = {k: v for k, v in os.environ.items() if not k.startswith("ZENLO_")}
        cls.env.update({
            "CORVEL_REGISTRY": os.path.join(cls.folder.name, "registry.ini"),
            "XDG_DATA_HOME": os.path.join(cls.folder.name, "data"),
            "PYTHONPATH": os.path.join(ROOT, "python"),
        })
        # Step 1 of the README.
        subprocess.run([os.path.join("build", "bin", "regsvr"), "/s",
                        os.path.join("build", "bin", "libTalvix.so")],
                       cwd=cls.folder.name, env=cls.env, check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def run_block(self, block, **variables):
        """Runs a README block after the first block's import; returns what
        it left in the names the README uses."""
        code = "from corvel_host import Host\n" + block + REPORT
        done = subprocess.run([sys.executable, "-c", code], cwd=self.folder.name,
                              env={**self.env, **variables}, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = [line for line in done.stdout.splitlines() if line.startswith("README-RESULT ")]
        self.assertEqual(len(lines), 1, done.stdout)
        return json.loads(lines[0][len("README-RESULT "):])

    def test_a_command_built_only(self):
        # "1 built but not sent": the frame is there, nothing came back.
        got = self.run_block(block_with('create("Talvix.CommZ3R")', '"TESTCMD", "RDELEM"'))
        self.assertEqual(got["status"], 1)
        self.assertTrue(got["frame"].startswith("4102"), brief(got))
        self.assertEqual(got["reply"], "")

    def test_the_diagnostic_status_through_the_phones_modem(self):
        block = block_with('create("Talvix.CommQC")', '"TESTCMD", "STATUS"')
        got = self.run_block(block, ZENLO_DEVICE_BACKEND="simulated",
                             ZENLO_SIM_PHONES="control+modemport")
        self.assertEqual(got["status"], 8, brief(got))
        self.assertTrue(got["reply"].startswith("0C") and got["reply"].endswith("7E"), brief(got))
        # The simulated phone's default, without a modem port: the link
        # library's "modem not present".
        got = self.run_block(block, ZENLO_DEVICE_BACKEND="simulated")
        self.assertEqual(got["status"], 263, brief(got))

    def test_a_test_command_on_the_slot_the_script_found(self):
        got = self.run_block(block_with('create("Talvix.CommZenlo")', "ZENLOSENDTESTCMD"),
                             ZENLO_DEVICE_BACKEND="simulated")
        self.assertEqual(got["result"], 0, brief(got))
        fields = dict(item.split("=", 1) for item in got["answer"].split("|"))
        self.assertEqual(fields["pMsgCnt"], "1", brief(got))
        # The phone's reply to VERSION carries its version text.
        self.assertTrue(fields["pDatRet"].endswith(SIM_VERSION), brief(got))
        self.assertEqual(int(fields["pLenOut"]), len(fields["pDatRet"]) // 2, brief(got))

    def test_a_usb_lan_phone_on_a_plain_socket(self):
        block = block_with('create("Talvix.CommZ3R")', '"SetCommMode", "ZENLOTCPIP"')
        self.assertIn(README_LAN_ADDRESS, block)
        got = self.run_block(block.replace(README_LAN_ADDRESS, OWN_LAN_ADDRESS),
                             ZENLO_DEVICE_BACKEND="simulated",
                             ZENLO_SIM_PHONES=f"lan={OWN_LAN_ADDRESS}")
        self.assertEqual(got["status"], 6, brief(got))
        self.assertEqual(got["version"], SIM_VERSION, brief(got))


if __name__ == "__main__":
    unittest.main()
