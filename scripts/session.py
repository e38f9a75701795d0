#!/usr/bin/env python3
"""A short scripted session against the command library: registers it,
creates "Talvix.CommZ3R" through the scripting-host interface and prints the
frames that a few commands would send."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from corvel_host import Host  # noqa: E402

folder = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
subprocess.run([os.path.join(folder, "regsvr"), "/s", os.path.join(folder, "libTalvix.so")], check=True)
host = Host(folder)
comm = host.create("Talvix.CommZ3R")


def testcmd(cmd, hex_in, write_port=False):
    status, (hex_out, sent, returned) = comm.call(
        "TESTCMD", cmd, hex_in, "", "", "", write_port, by_ref=(2, 3, 4))
    return status, hex_out, sent, returned


def show(title, cmd, hex_in):
    status, _, sent, returned = testcmd(cmd, hex_in)
    print(f"  {title:<34} status {status:>4}  frame {sent}{'  ' + returned if returned else ''}")


print("Corvel command library session (frames are built, not sent)")
for fmt in ("Z3R", "Z3R05"):
    comm.call("SetCommandFormat", fmt)
    print(f"USB frames, format {comm.call('Command_Format')}:")
    show("RDELEM element 0032 rec 1 len 1", "RDELEM", "0032000100000001")
    show("STELEM element 0032 rec 1 = 5A", "STELEM", "00320001000000015A")
    show("VERSION", "VERSION", "")
    show("inline opcode 0123, data 0102", "ANY|OPCODE=0123", "0102")
comm.call("SetRS232OverrideState", True)
for fmt in ("Z3R", "Z3R05"):
    comm.call("SetCommandFormat", fmt)
    print(f"Serial frames, format {fmt}:")
    show("inline opcode 0123, data 0102", "ANY|OPCODE=0123", "0102")
comm.call("SetRS232OverrideState", False)
comm.call("SetCommandFormat", "Z3R")
show("unknown command", "NO_SUCH_COMMAND", "")
status, hex_out, sent, returned = testcmd("VERSION", "", write_port=True)
print(f"With no transport selected, VERSION sent for real: status {status} (the empty reply fails the check)")
comm.release()
