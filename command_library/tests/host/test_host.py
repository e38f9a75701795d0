#!/usr/bin/env python3
"""Drives the command library from Python through the scripting-host C ABI,
as an outside scripting host would: registration with regsvr, creation by
ProgID, late-bound calls with by-reference arguments."""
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


class CommandLibraryHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every variable set here is restored when the tests end.
        cls.scratch = Scratch()
        cls.host = Host(BIN)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.close()

    def regsvr(self, *args):
        return subprocess.run([os.path.join(BIN, "regsvr"), *args], capture_output=True).returncode

    def run_testcmd(self, comm, cmd, hex_in, write_port=False):
        status, (hex_out, sent, returned) = comm.call(
            "TESTCMD", cmd, hex_in, "", "", "", write_port, by_ref=(2, 3, 4))
        return status, hex_out, sent, returned

    def test_registration_creation_and_frames_of_each_format(self):
        library = os.path.join(BIN, "libTalvix.so")
        self.assertEqual(self.regsvr("/s", "/u", library), 0)
        with self.assertRaises(AutomationError) as e:
            self.host.create("Talvix.CommZ3R")
        self.assertEqual(e.exception.number, 429)

        self.assertEqual(self.regsvr("/s", library), 0)
        comm = self.host.create("Talvix.CommZ3R")
        self.host.create("Talvix.CommQC").release()

        self.assertEqual(self.run_testcmd(comm, "RDELEM|OPCODE=0123", "0102"),
                         (1, "", "410200000800" "0A00" "0000" "0123" "0002" "0000" "0102", ""))
        comm.call("SetCommandFormat", "Z3R05")
        frames = [self.run_testcmd(comm, "RDELEM|OPCODE=0123", "0102")[2] for _ in range(3)]
        self.assertEqual(frames[0], "410200000800" "0E00" "0000" "0123" "00000000" "00000002" "0102")
        self.assertEqual([f[18:20] for f in frames], ["00", "01", "02"])
        self.assertEqual(comm.call("Command_Format"), "Z3R05")

        comm.call("SetRS232OverrideState", True)
        comm.call("SetCommandFormat", "Z3R")
        self.assertEqual(self.run_testcmd(comm, "X|OPCODE=0123", "0102")[2],
                         "AAB03000000A00000123000200000102" "0063")
        comm.call("SetCommandFormat", "Z3R05")
        self.assertEqual(self.run_testcmd(comm, "X|OPCODE=0123", "0102")[2],
                         "AAB03000000E00030123000000000000000201020" "06A")
        comm.release()

    def test_table_lookup_and_failures(self):
        self.assertEqual(self.regsvr("/s", os.path.join(BIN, "libTalvix.so")), 0)
        comm = self.host.create("Talvix.CommZ3R")
        # The thread's record outlives objects: undo what other tests set.
        comm.call("SetRS232OverrideState", False)
        comm.call("SetCommandFormat", "Z3R")
        status, hex_out, sent, returned = self.run_testcmd(comm, "rdelem", "0032000100000001")
        self.assertEqual(status, 1)
        self.assertEqual(sent, "410200000800" "1000" "0000" "0020" "0008" "0000" "0032000100000001")
        self.assertEqual(self.run_testcmd(comm, "NO_SUCH", "00"),
                         (-100, "", "", "Command not found in supported command list"))
        status, _, _, returned = self.run_testcmd(comm, "VERSION", "", write_port=True)
        self.assertEqual((status, returned), (-4, ""))
        with self.assertRaises(AutomationError) as e:
            comm.call("NoSuchMember")
        self.assertEqual(e.exception.number, 438)
        # Numbers too big reach the member as what they are, never wrapped.
        for too_big in (40000, 2**32 + 5, (2, 2**32 + 7)):
            with self.assertRaises(AutomationError) as e:
                comm.call("SetUSBANYWindowState", too_big)
            self.assertEqual(e.exception.number, 6, too_big)
        status, (hex_out,) = comm.call("ValidateCmdZ3R05", "RawData", "00" * 17, "", by_ref=(2,))
        self.assertEqual((status, hex_out), (-6, ""))
        comm.release()

    def test_function_interface_and_initialize_through_the_host_interface(self):
        self.assertEqual(self.regsvr("/s", os.path.join(BIN, "libTalvix.so")), 0)
        comm = self.host.create("Talvix.CommZ3R")

        def fi(text):
            result, (out,) = comm.call("FunctionInterface", text, "", by_ref=(1,))
            return result, out

        self.assertEqual(fi("function=kelbrantest"), (1, "KELBRANTEST=BECAUSEWEWANTTO"))
        self.assertEqual(fi("Function=TVXVERSION"), (1, "TVXVERS=5.7.1"))
        self.assertEqual(fi("Function=SETCMDTIMEOUT|TimeOut=2.5"), (1, ""))
        self.assertEqual(fi("Function=COM_CMDTIMEOUT"), (1, "COM_CMDTIMEOUT=2.5"))
        self.assertEqual(comm.call("COM_CmdTimeout"), 2.5)
        self.assertEqual(fi("Function=SETCMDTIMEOUT|TimeOut=15"), (1, ""))
        self.assertEqual(fi("Function=NO_SUCH"), (-1, "Unknown or unsupported function"))
        self.assertEqual(fi("Log=NO"), (-2, "Function not specified in input string"))
        self.assertEqual(fi("Function=TESTCMD|HexIn=00"), (-3, "Cmd parameter not specified in StringIn"))

        comm.call("SetRS232OverrideState", False)
        comm.call("SetCommandFormat", "Z3R")
        frame = self.run_testcmd(comm, "VERSION|OPCODE=0001", "FFFF")[2]
        self.assertEqual(fi("Function=TESTCMD|Cmd=VERSION|OPCODE=0001|HexIn=FFFF|WritePort=no"),
                         (1, "Cmd=VERSION|HexIn=FFFF|HexOut=|FullSendData=" + frame + "|FullReturnData="))

        # Malformed texts reach the host as automation errors with their numbers.
        for text, number in (("Function=KELBRANTEST||", 9),
                             ("Log=NO|Function=SETSOCKETSINFO|IP=1.2.3.4|Port=", 13),
                             ("Log=NO|Function=SETUSBANYWINDOWSTATE|Mode=40000", 6)):
            with self.assertRaises(AutomationError) as e:
                fi(text)
            self.assertEqual(e.exception.number, number, text)

        # The host application's objects, created by ProgID from inside the
        # library, receive the tokens asked and the spy lines.
        self.assertEqual(self.regsvr("/s", os.path.join(BIN, "libVrnHost.so")), 0)
        host_log = os.path.join(self.scratch.name, "host.log")
        with mock.patch.dict(os.environ, {"VRN_HOST_LOG": host_log}):
            self.assertEqual(comm.call("Initialize", "Mode=ZENLOTCPIP", "", by_ref=(1,)), (1, [""]))
            comm.call("SerialSpyLogging", True)
            self.assertEqual(fi("Function=SETCMDTIMEOUT|TimeOut=15"), (1, ""))
            comm.call("SerialSpyLogging", False)
        with open(host_log) as f:
            lines = f.read().splitlines()
        self.assertIn("Utilities.GetTokenValue\tMode", lines)
        self.assertEqual(lines[-1], "Utilities.DisplaySerialSpyMessage\tCommand Timeout set to 15 seconds.")
        comm.release()


    def test_every_driver_family_reads_and_writes_an_element(self):
        # On a thread of its own: the library keeps one state record per
        # thread, so this leaves the other tests' record (and its Z3R05
        # sequence) alone.
        on_own_thread(self.drive_every_driver_family)

    def drive_every_driver_family(self):
        self.assertEqual(self.regsvr("/s", os.path.join(BIN, "libTalvix.so")), 0)
        with mock.patch.dict(os.environ, {"ZENLO_DEVICE_BACKEND": "simulated",
                                          "ZENLO_SIM_PHONES": "control,bulk",
                                          "KJW_SIM_TCI_DIR": BIN}):
            self.drive_families_under_simulation()

    def drive_families_under_simulation(self):
        comm = self.host.create("Talvix.CommZ3R")
        address = "0064000300000004"
        for mode, device, data in (("ZENLOUSB", 1, "11223344"), ("ZENLOUSB", 2, "55667788"),
                                   ("KJWUSB", 1, "99AABBCC"), ("USB7", 1, "DDEEFF00")):
            comm.call("SetCommandFormat", "Z3R")
            self.assertEqual(comm.call("SetCommMode", mode), 1, mode)
            comm.call("USB_SetDeviceNumber", (2, device))
            self.assertEqual(comm.call("USB_GetInterfaceHandle", False, (2, 0), "ANY"), 1, mode)
            status, _, _, returned = self.run_testcmd(comm, "STELEM", address + data, True)
            self.assertIn(status, (6, 8), f"{mode} {device}: {returned}")
            status, hex_out, _, _ = self.run_testcmd(comm, "RDELEM", address, True)
            self.assertIn(status, (6, 8), f"{mode} {device}")
            self.assertEqual(hex_out, "00" + data, f"{mode} {device}")
        self.assertEqual(comm.call("USB_Shutdown"), 1)
        comm.release()

if __name__ == "__main__":
    unittest.main()
