#!/usr/bin/env python3
"""Drives libZenlo.so from Python through ctypes, as an outside host would:
plain exports by name, caller-owned buffers, 32-bit result codes; the link
against the simulated phone, and the auto start from "Zenlo.ini"."""
import ctypes
import os
import subprocess
import sys
import textwrap
import time
import unittest

import zenlo_host_support

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin"))
LIBRARY = os.path.join(BIN, "libZenlo.so")
HAVE_SIMULATOR = os.path.exists(os.path.join(BIN, "libCorvelSimDevices.so"))

# VERSION (opcode 0001) as the command library frames it for a control slot.
VERSION_Z3R = b"41020000080008000000000100000000"

i32 = ctypes.c_int32
u32 = ctypes.c_uint32


def bind(lib):
    p = ctypes.POINTER
    signatures = {
        "ZenloGetVers": ([], ctypes.c_char_p),
        "ZenloGetVersNum": ([p(i32), p(i32)], i32),
        "ZenloGetVersParm": ([ctypes.c_char_p], i32),
        "ZenloStart": ([i32, i32, i32, ctypes.c_char_p, i32, ctypes.c_char_p, i32], i32),
        "ZenloStop": ([], i32),
        "ZenloGetDeviceList": ([ctypes.c_char_p], i32),
        "ZenloGetErrorStr": ([i32, ctypes.c_char_p], i32),
        "ZenloGetUSBTransport": ([p(i32), p(i32), i32, i32, p(i32)], i32),
        "ZenloSendTestCmd": ([ctypes.c_char_p, i32, i32], i32),
        "ZenloRecvTestCmd": ([ctypes.c_char_p, p(i32), i32, p(i32), i32, i32], i32),
        "ZenloSigExcep": ([p(i32)], ctypes.c_char_p),
        "ZenloPollState": ([i32, i32], i32),
        "ZenloGetLoggerConfig": ([], i32),
        "ZenloGetUSBSwitchState": ([], i32),
        "ZenloGetTCExecTime": ([ctypes.c_char_p], i32),
        "ZenloGetCurrentBLANInfo": ([ctypes.c_char_p, ctypes.c_char_p, i32], i32),
        "ZenloOpenBinHandle": ([u32], i32),
    }
    return zenlo_host_support.bind(lib, signatures)


class ZenloHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The variables hold for the class and are restored after it.
        cls.scratch = zenlo_host_support.Scratch(ZENLO_DEVICE_BACKEND="simulated",
                                                 ZENLO_SIM_PHONES="control")
        cls.lib = bind(ctypes.CDLL(LIBRARY))

    @classmethod
    def tearDownClass(cls):
        cls.lib.ZenloStop()
        cls.scratch.close()

    def error_text(self, code):
        text = ctypes.create_string_buffer(257)
        known = self.lib.ZenloGetErrorStr(code, text)
        return known, text.value.decode("latin-1")

    def test_exports_without_a_start(self):
        lib = self.lib
        self.assertEqual(lib.ZenloGetVers(), b"Zenlo.dll_Version_2.3.1")
        first, second = i32(), i32()
        self.assertEqual(lib.ZenloGetVersNum(ctypes.byref(first), ctypes.byref(second)), 0)
        self.assertEqual((first.value, second.value), (515, 256))
        version = ctypes.create_string_buffer(24)
        self.assertEqual(lib.ZenloGetVersParm(version), 0)
        self.assertEqual(version.value, b"Zenlo.dll_Version_2.3.1")

        self.assertEqual(self.error_text(260),
                         (1, "Attempt to pass NULL pointer in Zenlo.dll call."))
        self.assertEqual(self.error_text(256), (0, self.error_text(53)[1]))
        self.assertEqual(self.error_text(1000)[0], 0)
        self.assertTrue(self.error_text(1000)[1].startswith("Undefined error occured."))

        listing = ctypes.create_string_buffer(4096)
        self.assertEqual(lib.ZenloGetDeviceList(listing), 257)
        self.assertEqual(listing.value, b"DEV_NONE")
        self.assertEqual(lib.ZenloGetDeviceList(None), 260)
        t, s, p = i32(), i32(), i32()
        self.assertEqual(lib.ZenloGetUSBTransport(ctypes.byref(t), ctypes.byref(s), 8, 1,
                                                  ctypes.byref(p)), 267)
        self.assertEqual((t.value, s.value, p.value), (255, -1, 255))
        self.assertIsNone(lib.ZenloSigExcep(None))
        state = i32(-1)
        self.assertIsNone(lib.ZenloSigExcep(ctypes.byref(state)))
        self.assertEqual(state.value, 270)
        self.assertEqual(lib.ZenloPollState(0, 1), 0)
        self.assertEqual(lib.ZenloOpenBinHandle(128), 39)
        ip = ctypes.create_string_buffer(16)
        port = ctypes.create_string_buffer(10)
        self.assertEqual(lib.ZenloGetCurrentBLANInfo(ip, port, 0), 260)

    @unittest.skipUnless(HAVE_SIMULATOR, "the simulated device backend is not built")
    def test_test_command_against_the_simulated_phone(self):
        lib = self.lib
        self.assertEqual(lib.ZenloStart(1, 0, 0, None, 0, None, 0), 0)
        try:
            listing = ctypes.create_string_buffer(4096)
            self.assertEqual(lib.ZenloGetDeviceList(listing), 0)
            self.assertEqual(listing.value, b"|DEV_6=1|DEV_7=1|DEV_8=1")
            t, s, p = i32(), i32(), i32()
            self.assertEqual(lib.ZenloGetUSBTransport(ctypes.byref(t), ctypes.byref(s), 8, 1,
                                                      ctypes.byref(p)), 0)
            self.assertEqual((t.value, p.value), (0, 0))
            self.assertEqual(lib.ZenloSendTestCmd(VERSION_Z3R, s.value, 8), 0)
            out = ctypes.create_string_buffer(30000)
            length, messages = i32(), i32()
            for _ in range(100):
                rc = lib.ZenloRecvTestCmd(out, ctypes.byref(length), 100, ctypes.byref(messages),
                                          s.value, 8)
                if rc != 0 or messages.value > 0:
                    break
            self.assertEqual(rc, 0)
            self.assertEqual(messages.value, 1)
            self.assertEqual(len(out.value), 2 * length.value)
            self.assertEqual(out.value[20:28], b"00008001")
            timing = ctypes.create_string_buffer(32)
            self.assertEqual(lib.ZenloGetTCExecTime(timing), 0)
            float(timing.value)
        finally:
            self.assertEqual(lib.ZenloStop(), 0)
        self.assertEqual(lib.ZenloSendTestCmd(VERSION_Z3R, 0, 8), 257)

    def device_list(self):
        listing = ctypes.create_string_buffer(4096)
        result = self.lib.ZenloGetDeviceList(listing)
        return result, listing.value

    @staticmethod
    def wait_for(done, seconds=60):
        end = time.monotonic() + seconds
        while not done():
            if time.monotonic() > end:
                return False
            time.sleep(0.02)
        return True

    @unittest.skipUnless(HAVE_SIMULATOR, "the simulated device backend is not built")
    def test_plugging_and_unplugging_show_in_the_device_list(self):
        lib = self.lib
        self.assertEqual(lib.ZenloStart(1, 0, 0, None, 0, None, 0), 0)
        # The simulated backend's library is loaded by the start; its C hooks
        # plug and unplug the phone as a person would.
        sim = ctypes.CDLL(os.path.join(BIN, "libCorvelSimDevices.so"))
        phone = (0, b"|DEV_6=1|DEV_7=1|DEV_8=1")
        try:
            self.assertEqual(self.device_list(), phone)
            self.assertEqual(sim.CorvelSimPhoneLeave(0), 0)
            self.assertTrue(self.wait_for(lambda: self.device_list() == (271, b"DEV_NONE")),
                            self.device_list())
            self.assertEqual(lib.ZenloSendTestCmd(VERSION_Z3R, 0, 8), 267)
            self.assertEqual(sim.CorvelSimPhoneArrive(0), 0)
            self.assertTrue(self.wait_for(lambda: self.device_list() == phone),
                            self.device_list())
        finally:
            sim.CorvelSimPhoneArrive(0)
            self.assertEqual(lib.ZenloStop(), 0)

    @unittest.skipUnless(HAVE_SIMULATOR, "the simulated device backend is not built")
    def test_auto_start_from_the_ini_file(self):
        folder = os.path.join(self.scratch.name, "autostart")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Zenlo.ini"), "wb") as ini:
            ini.write(b"AUTO_START=ENABLED\r\nDEVICE_BACKEND=simulated\r\n"
                      b"USB_MODEM_SWITCH=ENABLED\r\nDL_LOG_STATE=MFL")
        script = textwrap.dedent(f"""
            import ctypes
            lib = ctypes.CDLL({LIBRARY!r})
            listing = ctypes.create_string_buffer(4096)
            print(lib.ZenloGetDeviceList(listing), listing.value.decode(),
                  lib.ZenloGetUSBSwitchState(), lib.ZenloGetLoggerConfig())
            lib.ZenloStop()
        """)
        env = dict(os.environ)
        env.pop("ZENLO_DEVICE_BACKEND", None)
        done = subprocess.run([sys.executable, "-c", script], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The start uses its own arguments: no modem switch value, no datalog.
        self.assertEqual(done.stdout.split(), ["0", "|DEV_6=1|DEV_7=1|DEV_8=1", "0", "0"])

    @unittest.skipUnless(HAVE_SIMULATOR, "the simulated device backend is not built")
    def test_the_ini_logger_shows_only_until_the_first_start(self):
        folder = os.path.join(self.scratch.name, "inilogger")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "Zenlo.ini"), "wb") as ini:
            ini.write(b"DEVICE_BACKEND=simulated\nTC_LOGGER=ENABLED\n")
        script = textwrap.dedent(f"""
            import ctypes
            lib = ctypes.CDLL({LIBRARY!r})
            seen = [lib.ZenloGetTCLogger()]
            seen.append(lib.ZenloStart(1, 0, 0, None, 0, None, 0))
            seen.append(lib.ZenloGetTCLogger())
            lib.ZenloStop()
            seen.append(lib.ZenloStart(1, 0, 0, None, 0, None, 0))
            seen.append(lib.ZenloGetTCLogger())
            lib.ZenloStop()
            print(*seen)
        """)
        env = dict(os.environ)
        env.pop("ZENLO_DEVICE_BACKEND", None)
        done = subprocess.run([sys.executable, "-c", script], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        # On before the first start; every start clears it.
        self.assertEqual(done.stdout.split(), ["1", "0", "0", "0", "0"])

    def test_loads_in_a_host_with_no_static_tls_to_spare(self):
        # A host loads the library long after it started, when other
        # libraries may have used up the loader's spare static TLS; here the
        # loader is told to keep none.
        script = textwrap.dedent(f"""
            import ctypes
            ctypes.CDLL({os.path.join(BIN, "libCorvelClock.so")!r})
            lib = ctypes.CDLL({LIBRARY!r})
            lib.ZenloGetVers.restype = ctypes.c_char_p
            print(lib.ZenloGetVers().decode())
        """)
        env = dict(os.environ,
                   GLIBC_TUNABLES="glibc.rtld.nns=1:glibc.rtld.optional_static_tls=0")
        done = subprocess.run([sys.executable, "-c", script], env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["Zenlo.dll_Version_2.3.1"])


if __name__ == "__main__":
    unittest.main()
