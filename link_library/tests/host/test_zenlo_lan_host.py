#!/usr/bin/env python3
"""A USB LAN phone reached from Python through the exports of libZenlo.so:
`phone-sim --lan ADDRESS` is the phone, and the simulated device backend
shows its network adapter on a USB hub port whose string names ADDRESS.
ZenloAddBLANIntfc in USB network mode finds the adapter and connects the
phone; in plain TCP mode it connects the address as given."""
import ctypes
import os
import subprocess
import sys
import time
import unittest

from zenlo_host_support import Scratch

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
LIBRARY = os.path.join(BIN, "libZenlo.so")
SIMULATOR = os.path.join(BIN, "libCorvelSimDevices.so")
PHONE_SIM = os.path.join(BIN, "phone-sim")
HAVE_SIMULATOR = os.path.exists(SIMULATOR) and os.path.exists(PHONE_SIM)

# VERSION (opcode 0001) as the command library sends it on a socket: a
# "Z3R05" frame with sequence 05, without the USB set-up packet.
VERSION_Z3R05 = b"000500010000000000000000"
SOCKET = 4  # SUID_DATA_SOCK
TEST_COMMAND = 8
LAN_TEST_COMMAND = 48

i32 = ctypes.c_int32


def own_loopback_address():
    """An address of 127.0.0.0/8 for this process alone, so that tests
    running at the same time keep the phone's standard ports."""
    pid = os.getpid()
    return "127.98.%d.%d" % ((pid >> 8) & 0xFF, 1 + pid % 254)


def bind(lib):
    p = ctypes.POINTER
    signatures = {
        "ZenloStart": ([i32, i32, i32, ctypes.c_char_p, i32, ctypes.c_char_p, i32], i32),
        "ZenloStop": ([], i32),
        "ZenloGetUSBTransport": ([p(i32), p(i32), i32, i32, p(i32)], i32),
        "ZenloSendTestCmd": ([ctypes.c_char_p, i32, i32], i32),
        "ZenloRecvTestCmd": ([ctypes.c_char_p, p(i32), i32, p(i32), i32, i32], i32),
        "ZenloAddBLANIntfc": ([ctypes.c_char_p, ctypes.c_char_p, i32], i32),
        "ZenloGetCurrentBLANInfo": ([ctypes.c_char_p, ctypes.c_char_p, i32], i32),
    }
    for name, (args, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = args
        function.restype = result
    return lib


@unittest.skipUnless(HAVE_SIMULATOR, "the simulated device backend or phone-sim is not built")
class ZenloLanHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.address = own_loopback_address()
        cls.phone = subprocess.Popen([PHONE_SIM, "--lan", cls.address, "--tci", BIN],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The phone prints its address once its ports listen.
        line = cls.phone.stdout.readline().strip()
        if line != "lan " + cls.address:
            cls.phone.kill()
            raise RuntimeError("phone-sim did not start: %r %s" % (line, cls.phone.stderr.read()))
        # The variables hold for the class and are restored after it. The
        # simulated backend has the adapter only: the phone behind it is
        # phone-sim. Plugged in after the start.
        cls.scratch = Scratch(ZENLO_DEVICE_BACKEND="simulated",
                              ZENLO_SIM_PHONES="lan=%s+external+absent" % cls.address)
        cls.lib = bind(ctypes.CDLL(LIBRARY))

    @classmethod
    def tearDownClass(cls):
        cls.lib.ZenloStop()
        cls.phone.terminate()
        cls.phone.wait(timeout=20)
        cls.phone.stdout.close()
        cls.phone.stderr.close()
        cls.scratch.close()

    def socket_slot(self, device_type):
        transport, seq, framing = i32(), i32(), i32()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if (self.lib.ZenloGetUSBTransport(ctypes.byref(transport), ctypes.byref(seq),
                                              device_type, 1, ctypes.byref(framing)) == 0
                    and transport.value == SOCKET):
                return seq.value, framing.value
            time.sleep(0.02)
        self.fail("no socket slot of type %d" % device_type)

    def version(self, seq, device_type):
        self.assertEqual(self.lib.ZenloSendTestCmd(VERSION_Z3R05, seq, device_type), 0)
        out = ctypes.create_string_buffer(30000)
        length, messages = i32(30000), i32()
        result = self.lib.ZenloRecvTestCmd(out, ctypes.byref(length), 20000,
                                           ctypes.byref(messages), seq, device_type)
        return result, out.value, length.value, messages.value

    def test_usb_network_and_plain_tcp_modes(self):
        lib = self.lib
        self.assertEqual(lib.ZenloStart(1, 0, 0, None, 0, None, 0), 0)
        simulator = ctypes.CDLL(SIMULATOR)
        self.assertEqual(simulator.CorvelSimPhoneArrive(0), 0)

        address = self.address.encode()
        self.assertEqual(lib.ZenloAddBLANIntfc(address, b"11000", 0), 0)
        seq, framing = self.socket_slot(TEST_COMMAND)
        self.assertEqual(framing, 1)  # 12-byte reply headers
        result, reply, length, messages = self.version(seq, TEST_COMMAND)
        self.assertEqual(result, 0)
        self.assertEqual(messages, 1)
        self.assertTrue(reply.startswith(b"02050001"), reply)
        self.assertEqual(len(reply), 2 * length)

        ip = ctypes.create_string_buffer(16)
        port = ctypes.create_string_buffer(10)
        self.assertEqual(lib.ZenloGetCurrentBLANInfo(ip, port, seq), 0)
        self.assertEqual((ip.value, port.value), (address, b"11000"))

        self.assertEqual(lib.ZenloAddBLANIntfc(address, b"11000", 1), 0)
        plain, _ = self.socket_slot(LAN_TEST_COMMAND)
        result, reply, _, _ = self.version(plain, LAN_TEST_COMMAND)
        self.assertEqual(result, 0)
        self.assertTrue(reply.startswith(b"02050001"), reply)
        self.assertEqual(lib.ZenloStop(), 0)


if __name__ == "__main__":
    unittest.main()
