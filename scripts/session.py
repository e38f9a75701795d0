#!/usr/bin/env python3
"""A short scripted session against the command library, as an outside
scripting host would run it: registers the library, creates
"Talvix.CommZ3R" through the scripting-host interface, selects the USB link
library ("ZENLOUSB") and reads the IMEI and the software version, then
writes an element and reads it back. Without a phone attached the link
library uses the simulated phone (scripts/run decides)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from corvel_host import Host  # noqa: E402

folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
subprocess.run([os.path.join(folder, "regsvr"), "/s", os.path.join(folder, "libTalvix.so")], check=True)
host = Host(folder)
comm = host.create("Talvix.CommZ3R")


def testcmd(cmd, hex_in):
    status, (hex_out, sent, returned) = comm.call(
        "TESTCMD", cmd, hex_in, "", "", "", True, by_ref=(2, 3, 4))
    print(f"  {cmd:<7} {hex_in:<24} -> status {status:>3}")
    print(f"          sent     {sent}")
    print(f"          returned {returned}")
    return status, hex_out


def element_address(element, record, offset, length):
    return f"{element:04X}{record:04X}{offset:04X}{length:04X}"


def imei_from(data):
    # Byte 0 is the length (08); then the first digit with the type nibble,
    # then two digits a byte, low nibble first.
    raw = bytes.fromhex(data)
    digits = [raw[1] >> 4]
    for b in raw[2:9]:
        digits += [b & 0x0F, b >> 4]
    return "".join(str(d) for d in digits)


backend = os.environ.get("ZENLO_DEVICE_BACKEND", "usb")
print(f"Corvel command library session over ZENLOUSB (device backend: {backend})")
status = comm.call("SetCommMode", "ZENLOUSB")
print(f"SetCommMode ZENLOUSB -> {status}")
if comm.call("USB_GetInterfaceHandle", False, 0, "TEST COMMAND") != 1:
    print("No phone's test-command interface was found.")
    sys.exit(1)
_, (devices,) = comm.call("USB_GetDeviceList", "", by_ref=(0,))
print(f"Device list: {devices}")

print("Reading the IMEI (element 4):")
status, data = testcmd("RDELEM", element_address(4, 1, 0, 9))
if status in (6, 8) and data[:2] == "00":
    print(f"  IMEI {imei_from(data[2:])}")

print("Reading the software version:")
status, data = testcmd("VERSION", "")
if status in (6, 8):
    print(f"  version {bytes.fromhex(data).decode('ascii', 'replace')}")

address = element_address(100, 2, 0, 4)
print("Writing element 100, record 2 and reading it back:")
testcmd("RDELEM", address)
testcmd("STELEM", address + "C0FFEE42")
status, data = testcmd("RDELEM", address)
print(f"  read back {data[2:]} (phone status {data[:2]})")
print(f"Command format chosen by the link library: {comm.call('Command_Format')}")
comm.call("USB_Shutdown")
comm.release()
