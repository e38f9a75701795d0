#!/usr/bin/env python3
"""Ends the real dravik by SIGTERM or SIGINT while one of its message boxes
is open, on a virtual X server against the simulated phone:
- the start-up box of a program folder without the command library: the
  program ends as when the box is closed (status 1);
- a box of the main window (RDELEM clicked with no flex bit number): the
  program ends as when its main window is closed, the phone driver shut
  down first (status 0, the link library's tray removed)."""
import ctypes
import ctypes.util
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_smoke  # noqa: E402

DEADLINE = 60  # seconds for each wait; generous, the machine may be busy
# A top-level window in `xwininfo -root -tree`: its size and its place on
# the screen.
WINDOW = re.compile(r'\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)')
# The RDELEM button's middle in the main window's client area, below the
# menu bar (assumed 24 px high; the button is 26 px high, so a bar between
# 11 and 37 px still hits it).
RDELEM = (8 + 10 + 50, 24 + 270 + 98 + 13)


def windows(env):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True,
                          text=True).stdout
    return tree.splitlines()


def window_named(env, title, size=None):
    """The absolute (x, y) of the first window with this caption (and size),
    or None."""
    for line in windows(env):
        if f'"{title}"' not in line:
            continue
        found = WINDOW.search(line)
        if found is None:
            continue
        if size is not None and f"{found.group(1)}x{found.group(2)}" != size:
            continue
        return int(found.group(3)), int(found.group(4))
    return None


def click(display, x, y):
    """A left click at a place of the screen, through the X test extension."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                          ctypes.c_ulong]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        sys.exit(f"cannot open {display} to click")
    try:
        xtst.XTestFakeMotionEvent(connection, -1, x, y, 0)
        xtst.XTestFakeButtonEvent(connection, 1, 1, 0)
        xtst.XTestFakeButtonEvent(connection, 1, 0, 0)
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


def wait_for(condition, what, tool, log_path):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if tool.poll() is not None:
            sys.exit(f"dravik ended early with {tool.returncode} while waiting for {what}:\n"
                     + open(log_path).read())
        if condition():
            return
        time.sleep(0.1)
    tool.kill()
    tool.wait()
    sys.exit(f"gave up waiting for {what}:\n" + open(log_path).read())


def end_by_signal(tool, number, log_path, case):
    tool.send_signal(number)
    try:
        status = tool.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        tool.kill()
        tool.wait()
        sys.exit(f"{case}: dravik did not end within {DEADLINE} s of "
                 f"{signal.Signals(number).name}:\n" + open(log_path).read())
    return status, open(log_path).read()


def start_up_box(folder, env, scratch, number):
    case = f"start-up box, {signal.Signals(number).name}"
    copy = os.path.join(scratch, f"program-{number}")
    os.mkdir(copy)
    for name in os.listdir(folder):
        source = os.path.join(folder, name)
        if os.path.isfile(source) and name != "libTalvix.so":
            shutil.copy2(source, copy)
    log_path = os.path.join(scratch, f"start-up-{number}.log")
    with open(log_path, "wb") as log:
        tool = subprocess.Popen([os.path.join(copy, "dravik")], env=env, stdout=log,
                                stderr=subprocess.STDOUT)
        wait_for(lambda: window_named(env, "ERROR") is not None, "the start-up box", tool,
                 log_path)
        status, output = end_by_signal(tool, number, log_path, case)
    if status != 1:
        sys.exit(f"{case}: dravik ended with {status}, not 1:\n{output}")
    print(f"{case}: ended with 1")


def box_of_the_main_window(folder, env, scratch, number):
    case = f"box of the main window, {signal.Signals(number).name}"
    log_path = os.path.join(scratch, f"main-box-{number}.log")
    with open(log_path, "wb") as log:
        tool = subprocess.Popen([os.path.join(folder, "dravik")], env=env, stdout=log,
                                stderr=subprocess.STDOUT)
        wait_for(lambda: window_named(env, "Corvel Tool v5.0", "802x576") is not None,
                 "the main window", tool, log_path)
        left, top = window_named(env, "Corvel Tool v5.0", "802x576")
        clicked = [0.0]

        def box_shown():
            if window_named(env, "ERROR") is not None:
                return True
            # A click the window was not ready for is made again; once the
            # box is up, the main window takes no clicks.
            if time.monotonic() - clicked[0] > 2:
                click(env["DISPLAY"], left + RDELEM[0], top + RDELEM[1])
                clicked[0] = time.monotonic()
            return False

        wait_for(box_shown, "the box of RDELEM", tool, log_path)
        status, output = end_by_signal(tool, number, log_path, case)
    if status != 0:
        sys.exit(f"{case}: dravik ended with {status}, not 0:\n{output}")
    # The link library logs its tray; shutting the driver down removes it.
    if "tray removed" not in output:
        sys.exit(f"{case}: the phone driver was not shut down:\n{output}")
    print(f"{case}: the driver shut down, ended with 0")


def main():
    folder = os.path.abspath(sys.argv[1])
    with xvfb_smoke.tool_on_virtual_display("dravik-signals-") as (env, scratch):
        start_up_box(folder, env, scratch, signal.SIGTERM)
        start_up_box(folder, env, scratch, signal.SIGINT)
        box_of_the_main_window(folder, env, scratch, signal.SIGTERM)
        box_of_the_main_window(folder, env, scratch, signal.SIGINT)


if __name__ == "__main__":
    main()
