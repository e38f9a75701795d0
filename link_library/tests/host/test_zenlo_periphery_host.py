#!/usr/bin/env python3
"""The RF phone trays and the TI ETM wrapper through libZenlo.so from Python,
as an outside host drives them: the trays the simulated backend shows (named
by ZENLO_SIM_TRAYS, steered through the C test hooks of
libCorvelSimDevices.so) and the wrapper's stand-in in the program folder."""
import ctypes
import os
import sys
import unittest

from zenlo_host_support import Scratch, bind

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))

i32 = ctypes.c_int32


class PeripheryHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Scratch(ZENLO_DEVICE_BACKEND="simulated", ZENLO_SIM_PHONES="none",
                              ZENLO_SIM_TRAYS="tray,other,tray+absent")
        p = ctypes.POINTER
        cls.zenlo = bind(ctypes.CDLL(os.path.join(BIN, "libZenlo.so")), {
            "ZenloStart": ([i32, i32, i32, ctypes.c_char_p, i32, ctypes.c_char_p, i32], i32),
            "ZenloStop": ([], i32),
            "ZenloPollForUSBRFTray": ([ctypes.c_char_p, i32], i32),
            "ZenloSendTestCmd": ([ctypes.c_char_p, i32, i32], i32),
            "ZenloRecvTestCmd": ([ctypes.c_char_p, p(i32), i32, p(i32), i32, i32], i32),
            "ZenloTICommInit": ([ctypes.c_char_p, i32, i32, i32], i32),
            "ZenloTIExecCmd": ([ctypes.c_char_p, i32, i32, i32, ctypes.c_char_p], i32),
            "ZenloTICommClose": ([], i32),
        })
        cls.sim = bind(ctypes.CDLL(os.path.join(BIN, "libCorvelSimDevices.so")), {
            "CorvelSimTrayArrive": ([ctypes.c_int], ctypes.c_int),
            "CorvelSimTrayLeave": ([ctypes.c_int], ctypes.c_int),
            "CorvelSimTrayFault": ([ctypes.c_int, ctypes.c_char_p], ctypes.c_int),
        })
        assert cls.zenlo.ZenloStart(1, 0, 0, None, 0, None, 0) == 0

    @classmethod
    def tearDownClass(cls):
        cls.zenlo.ZenloTICommClose()
        cls.zenlo.ZenloStop()
        cls.scratch.close()

    def poll(self):
        listed = ctypes.create_string_buffer(512)
        result = self.zenlo.ZenloPollForUSBRFTray(listed, 0)
        return result, listed.value.decode()

    def reply(self, slot):
        hex_text = ctypes.create_string_buffer(64)
        length, messages = i32(), i32()
        result = self.zenlo.ZenloRecvTestCmd(hex_text, ctypes.byref(length), 1000,
                                             ctypes.byref(messages), slot, 64)
        return result, hex_text.value.decode(), length.value

    def test_trays_come_and_go_and_answer(self):
        self.assertEqual(self.poll(), (0, "PHONE_TRAY_1=0|"))
        self.assertEqual(self.sim.CorvelSimTrayArrive(2), 0)
        self.assertEqual(self.poll(), (0, "PHONE_TRAY_1=0|PHONE_TRAY_2=1|"))

        self.assertEqual(self.zenlo.ZenloSendTestCmd(b"0001", 1, 64), 0)
        # The third device listed answers: its reply carries its number.
        self.assertEqual(self.reply(1), (0, "0001005452415933A5A5A5A5A5A5A5A5", 16))

        self.assertEqual(self.sim.CorvelSimTrayFault(0, b"fail_write"), 0)
        self.assertEqual(self.zenlo.ZenloSendTestCmd(b"0002", 0, 64), 49)
        self.assertEqual(self.reply(0), (0, "0" * 32, 16))
        self.assertEqual(self.sim.CorvelSimTrayFault(0, b"clear"), 0)

        self.assertEqual(self.sim.CorvelSimTrayLeave(2), 0)
        self.assertEqual(self.zenlo.ZenloSendTestCmd(b"0001", 1, 64), 51)
        self.assertEqual(self.sim.CorvelSimTrayLeave(0), 0)
        self.assertEqual(self.poll(), (48, "NO_DEVICES"))

    def test_ti_wrapper_from_the_program_folder(self):
        answer = ctypes.create_string_buffer(5000)
        self.assertEqual(self.zenlo.ZenloTIExecCmd(b"VERSION", 0, 0, 0, answer), 304)
        self.assertEqual(self.zenlo.ZenloTICommInit(BIN.encode(), 1, 115200, 1000), 0)
        self.assertEqual(self.zenlo.ZenloTIExecCmd(b"VERSION", 1, 2, 3, answer), 0)
        self.assertEqual(answer.value, b"TI_ETM OK VERSION")
        self.assertEqual(self.zenlo.ZenloTICommClose(), 0)
        self.assertEqual(self.zenlo.ZenloTICommInit(os.path.join(self.scratch.name, "none").encode(),
                                                    1, 115200, 1000), 299)


if __name__ == "__main__":
    unittest.main()
