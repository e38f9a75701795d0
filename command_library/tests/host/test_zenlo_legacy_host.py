#!/usr/bin/env python3
"""Drives "Talvix.CommZenlo" and "Talvix.CommLegacy" from Python through the
scripting-host C ABI: the first starts the link library on the simulated
phone, lists it and carries a test command; the second sends raw data to
phone-sim over a pseudo-terminal."""
import os
import subprocess
import sys
import unittest
from unittest import mock

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
from corvel_host import AutomationError, Host  # noqa: E402
from corvel_test_support import Scratch, on_own_thread  # noqa: E402

BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
TALVIX = os.path.join(BIN, "libTalvix.so")
PHONE_SIM = os.path.join(BIN, "phone-sim")

# VERSION without data in the 12-byte-header frames a bulk phone takes.
VERSION_Z3R05 = "4102000008000C00000500010000000000000000"


class ZenloAndLegacyHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Scratch(ZENLO_DEVICE_BACKEND="simulated", ZENLO_SIM_PHONES="bulk")
        result = subprocess.run([os.path.join(BIN, "regsvr"), "/s", TALVIX], capture_output=True)
        assert result.returncode == 0, result
        cls.host = Host(BIN)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.close()

    def test_zenlo_starts_lists_and_carries_a_test_command(self):
        on_own_thread(self.drive_zenlo)

    def drive_zenlo(self):
        zenlo = self.host.create("Talvix.CommZenlo")

        def fi(text):
            result, (out,) = zenlo.call("FunctionInterface", text, "", by_ref=(1,))
            return result, out

        self.assertEqual(fi("Function=ZENLOGETDEVICELIST"), (-3, "Zenlo not started yet"))
        self.assertEqual(fi("Function=ZENLOSTART"), (0, ""))
        self.assertEqual(fi("Function=ZENLOGETDEVICELIST"), (0, "pDevLst=|DEV_6=1|DEV_7=1|DEV_8=1"))
        result, transport = fi("Function=ZENLOGETUSBTRANSPORT|reqDevType=8|devCnt=1")
        self.assertEqual(result, 0)
        self.assertRegex(transport, r"^pDevTransp=2\|pSeqID=\d+\|pTcProt=1$")
        seq = transport.split("pSeqID=")[1].split("|")[0]

        status, (version,) = zenlo.call("TVX_ZenloGetVersParm", "", by_ref=(0,))
        self.assertEqual(status, 0)
        self.assertEqual(fi("Function=ZENLOGETVERSPARM"), (0, "pVers=" + version))

        self.assertEqual(fi("Function=ZENLOSENDTESTCMD|pDat=%s|DevIndex=%s|cmdType=8"
                            % (VERSION_Z3R05, seq)), (0, ""))
        for _ in range(150):  # each ask waits in the link library
            result, answer = fi("Function=ZENLORECVTESTCMD|tmo=200|DevIndex=%s|cmdType=8" % seq)
            if result != 0 or not answer.endswith("|pMsgCnt=0"):
                break
        self.assertEqual(result, 0, answer)
        data, length, count = (item.split("=", 1)[1] for item in answer.split("|"))
        self.assertEqual(count, "1")
        self.assertEqual(len(data), 2 * int(length))
        self.assertEqual(data[:8], "02050001")  # data present, sequence 05, VERSION

        self.assertEqual(fi("Function=ZENLOSTOP"), (0, ""))
        with self.assertRaises(AutomationError) as e:
            zenlo.call("TVX_ZenloNoSuch")
        self.assertEqual(e.exception.number, 438)
        zenlo.release()

    def test_legacy_sends_raw_data_to_the_phone_over_a_pseudo_terminal(self):
        phone = subprocess.Popen([PHONE_SIM, "--serial", "--tci", BIN, "--state",
                                  os.path.join(self.scratch.name, "phone")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            device = phone.stdout.readline().strip()
            self.assertTrue(device.startswith("/dev/"), device)
            with mock.patch.dict(os.environ, {"CORVEL_COM9": device}):
                on_own_thread(self.drive_legacy)
        finally:
            phone.terminate()
            phone.wait(timeout=20)
            phone.stdout.close()
            phone.stderr.close()

    def drive_legacy(self):
        # The serial line is opened by a class of the same thread.
        z3r = self.host.create("Talvix.CommZ3R")
        self.assertEqual(z3r.call("SetupComPort", 9, 115200), 1)
        z3r.call("SetCmdTimeout", (4, 10.0))
        legacy = self.host.create("Talvix.CommLegacy")
        hex_in = b"ATI\r".hex().upper()
        status, (hex_out, sent, returned) = legacy.call("RAW_DATA", hex_in, "", "", "", True,
                                                        by_ref=(1, 2, 3))
        self.assertEqual(status, 8, returned)
        self.assertEqual(sent, hex_in)
        self.assertEqual(hex_out, returned)
        self.assertIn(b"CORVEL SIMULATED PHONE".hex().upper(), hex_out)

        status, (_, sent) = legacy.call("FunctionInterface", "raw_data", hex_in, "", "", "",
                                           False, by_ref=(1, 3))
        self.assertEqual((status, sent), (1, hex_in))
        with self.assertRaises(AutomationError) as e:
            legacy.call("FunctionInterface", "RAW", hex_in, "", "", "", False)
        self.assertEqual(e.exception.number, 438)
        z3r.call("CloseComPort")
        legacy.release()
        z3r.release()


if __name__ == "__main__":
    unittest.main()
