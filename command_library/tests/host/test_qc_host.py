#!/usr/bin/env python3
"""Drives CommQC from Python through the scripting-host C ABI, as an outside
scripting host would: created by ProgID, late-bound calls with by-reference
arguments, and a status read from the simulated phone over the link
library's modem slot."""
import os
import subprocess
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
from corvel_host import AutomationError, Host  # noqa: E402
from corvel_test_support import Scratch  # noqa: E402

BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))


class CommQCHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every variable set here is restored when the tests end.
        cls.scratch = Scratch(ZENLO_DEVICE_BACKEND="simulated",
                              ZENLO_SIM_PHONES="control+modemport")
        os.environ["ZENLO_SIM_STATE"] = os.path.join(cls.scratch.name, "phone")
        library = os.path.join(BIN, "libTalvix.so")
        subprocess.run([os.path.join(BIN, "regsvr"), "/s", library], check=True)
        cls.host = Host(BIN)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.close()

    def setUp(self):
        self.comm = self.host.create("Talvix.CommQC")

    def tearDown(self):
        self.comm.release()

    def run_testcmd(self, cmd, hex_in, write_port):
        status, (hex_out, sent, returned) = self.comm.call(
            "TESTCMD", cmd, hex_in, "", "", "", write_port, by_ref=(2, 3, 4))
        return status, hex_out, sent, returned

    def test_frame_members_by_name(self):
        _, (fcs,) = self.comm.call("CalculateCRC", "313233343536373839", "", False, by_ref=(1,))
        self.assertEqual(fcs, "6E90")
        _, (escaped,) = self.comm.call("Convert_To_Escape", "7D7E00", "", by_ref=(1,))
        self.assertEqual(escaped, "7D5D7D5E00")
        _, (plain,) = self.comm.call("Convert_From_Escape", escaped, "", by_ref=(1,))
        self.assertEqual(plain, "7D7E00")
        status, (data,) = self.comm.call("ValidateCmdQC", "NORMAL", "4B", "", "4B0100C4F07E", "",
                                         by_ref=(4,))
        self.assertEqual((status, data), (8, "0100"))
        with self.assertRaises(AutomationError) as e:
            self.comm.call("ValidateCmdQC", "NORMAL", "4B", "", "7E", "", by_ref=(4,))
        self.assertEqual(e.exception.number, 5)
        self.assertEqual(self.run_testcmd("X|OPCODE=4B", "7D00", False), (1, "", "4B7D5D00A0A97E", ""))
        # A member CommZ3R has and CommQC lacks.
        with self.assertRaises(AutomationError) as e:
            self.comm.call("USB_FlashFile", "x")
        self.assertEqual(e.exception.number, 438)

    def test_function_interface_and_capture_buffer(self):
        status, (out,) = self.comm.call("FunctionInterface", "Function=USB_FLASHFILE", "",
                                        by_ref=(1,))
        self.assertEqual((status, out), (-1, "Unknown or unsupported function"))
        self.assertEqual(self.comm.call("ClearGlobalTempBuffer"), 1)
        status, (out,) = self.comm.call("FunctionInterface", "Function=GetGlobalTempBuffer", "",
                                        by_ref=(1,))
        self.assertEqual((status, out), (1, "GetGlobalTempBuffer="))
        status, (out,) = self.comm.call(
            "FunctionInterface", "Function=TESTCMD|Cmd=STATUS|HexIn=|WritePort=no", "", by_ref=(1,))
        self.assertEqual((status, out),
                         (1, "Cmd=STATUS|HexIn=|HexOut=|FullSendData=0C143A7E|FullReturnData="))

    def test_status_read_from_the_simulated_phone_over_usb(self):
        self.assertEqual(self.comm.call("SetCommMode", "ZENLOUSB"), 1)
        try:
            self.assertEqual(self.comm.call("USB_GetInterfaceHandle", False, 0, "ANY"), 1)
            self.comm.call("SetCmdTimeout", 10.0)
            status, hex_out, sent, returned = self.run_testcmd("STATUS", "", True)
            self.assertEqual(status, 8, returned)
            self.assertEqual(sent, "0C143A7E")
            self.assertTrue(returned.startswith("0C") and returned.endswith("7E"), returned)
            self.assertTrue(hex_out, "the phone's status data")
            self.assertEqual(self.comm.call("Virtual_Port"), 0)
        finally:
            self.comm.call("USB_Shutdown")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
