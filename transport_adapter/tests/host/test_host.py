#!/usr/bin/env python3
"""Drives the transport adapter's exports from Python through ctypes, as an
outside host would, with the stand-in for the outside transport library and
the simulated phone behind it in the program folder."""
import ctypes
import os
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))

# RDELEM (opcode 0020 in the shipped tables) of four bytes of element 100,
# record 1: bytes nobody wrote, which the phone fills with
# (id * 7 + record * 13 + offset) mod 256.
READ_ELEMENT = 0x0020
ADDRESS = "0064" "0001" "0000" "0004"
REPLY = "0000" "8020" "0005" "0000" "00" "C9CACBCC"
MARKER = "010000000000"


def usb_frame(opcode, data):
    """The Z3R USB frame: set-up packet 41 02, value 0, index 8, the length
    of the rest (little-endian); then the Z3R header and the data."""
    n = len(data) // 2
    return ("410200000800" + "%02X%02X" % ((n + 8) % 256, (n + 8) // 256) + "0000" +
            "%04X" % (opcode & 0x0FFF) + "%04X" % n + "0000" + data)


def load():
    adapter = ctypes.CDLL(os.path.join(BIN, "libKJWInterface.so"))
    for name in ("KJWInitialize",):
        getattr(adapter, name).argtypes = [ctypes.c_int32]
    adapter.KJWWriteData.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    adapter.KJWReadData.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]
    adapter.KJWGetIPandPort.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    adapter.KJWGetDeviceDescriptor.argtypes = [ctypes.c_char_p]
    for name in ("KJWInitialize", "KJWShutdown", "KJWGetInterfaceHandle", "KJWWriteData",
                 "KJWReadData", "KJWSetupModem", "KJWGetIPandPort", "KJWGetDeviceDescriptor"):
        getattr(adapter, name).restype = ctypes.c_int32
    # The same copy of the outside library that the adapter loads.
    outside = ctypes.CDLL(os.path.join(BIN, "libKjw.so"))
    outside.KjwSimControl.argtypes = [ctypes.c_char_p]
    outside.KjwSimControl.restype = ctypes.c_int32
    outside.KjwSimCalls.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    outside.KjwSimCalls.restype = ctypes.c_int32
    return adapter, outside


class TransportAdapterHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.adapter, cls.outside = load()

    def setUp(self):
        self.assertEqual(self.outside.KjwSimControl(b"reset"), 0)

    def read(self, read_type, seconds=10):
        buffer = ctypes.create_string_buffer(30000)
        result = self.adapter.KJWReadData(buffer, 30000, seconds, read_type)
        return result, buffer.value.decode("ascii")

    def write(self, hex_text):
        return self.adapter.KJWWriteData(hex_text.encode("ascii"), len(hex_text) // 2)

    def calls(self):
        n = self.outside.KjwSimCalls(None, 0)
        buffer = ctypes.create_string_buffer(n + 1)
        self.outside.KjwSimCalls(buffer, n + 1)
        return buffer.value.decode("ascii").splitlines()

    def test_read_element_through_the_adapter(self):
        a = self.adapter
        self.assertEqual(a.KJWInitialize(1), 1)
        self.assertEqual(a.KJWGetInterfaceHandle(), 1)
        self.assertEqual(self.write(usb_frame(READ_ELEMENT, ADDRESS)), 0)
        self.assertEqual(self.read(1), (0, MARKER + REPLY))

        product = ctypes.create_string_buffer(1000)
        self.assertEqual(a.KJWGetDeviceDescriptor(product), 0)
        self.assertEqual(product.value, b"Quorvane Simulated Phone")

        # A failure of the outside library comes back negated; the read
        # leaves the text empty.
        self.assertEqual(self.outside.KjwSimControl(b"fail KJWReadData 7 1"), 0)
        self.assertEqual(self.write(usb_frame(READ_ELEMENT, ADDRESS)), 0)
        self.assertEqual(self.read(1), (-7, ""))
        self.assertIn("KJWReadData 1 24151 4 16 C100000008000800 = 7", self.calls())

        self.assertEqual(a.KJWShutdown(), 1)
        ip = ctypes.create_string_buffer(50)
        port = ctypes.create_string_buffer(50)
        self.assertEqual(a.KJWGetIPandPort(ip, port), -99)
        self.assertEqual((ip.value, port.value), (b"N/A", b"N/A"))

    def test_other_read_type_and_mode(self):
        a = self.adapter
        self.assertEqual(self.read(3), (-999, ""))
        self.assertEqual(a.KJWInitialize(4), -1)
        self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    unittest.main()
