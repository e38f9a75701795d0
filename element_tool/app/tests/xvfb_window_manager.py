#!/usr/bin/env python3
"""Starts the real dravik on a virtual X server with a window manager
(jwm, which draws title bars and honours a window's wish for none) against
the simulated phone and checks what the window manager
draws: nothing around the splash (no title bar, no buttons), a title bar
around the main window. Ends dravik as a desktop session would."""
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
# A window in `xwininfo -root -tree`: its id and its size.
WINDOW = re.compile(r'^\s*(0x[0-9a-f]+)\s.*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s')
EXTENTS = re.compile(r'_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)')


def windows_of_size(env, size):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True,
                          text=True).stdout
    found = []
    for line in tree.splitlines():
        match = WINDOW.search(line)
        if match and f"{match.group(2)}x{match.group(3)}" == size:
            found.append(match.group(1))
    return found


def frame_extents(env, window):
    """The (left, right, top, bottom) the window manager draws around a
    window it manages, or None while it does not manage it."""
    info = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], env=env,
                          capture_output=True, text=True).stdout
    match = EXTENTS.search(info)
    return tuple(int(g) for g in match.groups()) if match else None


def managed(env, size, tool, log_path, gone_when=None):
    """Waits until the window manager manages a window of this size and
    returns its frame extents; None once a window of the size `gone_when`
    is managed first (the one looked for has come and gone)."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if tool.poll() is not None:
            sys.exit(f"dravik ended early with {tool.returncode}:\n" + open(log_path).read())
        for window in windows_of_size(env, size):
            extents = frame_extents(env, window)
            if extents is not None:
                return extents
        if gone_when is not None and any(frame_extents(env, window) is not None
                                         for window in windows_of_size(env, gone_when)):
            return None
        time.sleep(0.02)
    sys.exit(f"no managed window of {size} appeared:\n" + open(log_path).read())


def run_once(folder, env, log_path):
    """Runs dravik until its main window is up; the frames of the splash
    (None when it was gone before it could be looked at) and the main
    window."""
    with open(log_path, "wb") as log:
        tool = subprocess.Popen([os.path.join(folder, "dravik")], env=env, stdout=log,
                                stderr=subprocess.STDOUT)
        try:
            # The splash shows for a second at the start.
            splash = managed(env, "559x391", tool, log_path, gone_when="802x576")
            main_window = managed(env, "802x576", tool, log_path)
        finally:
            tool.send_signal(signal.SIGTERM)
            try:
                tool.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                tool.kill()
    return splash, main_window


def start_window_manager(env, scratch):
    log = open(os.path.join(scratch, "jwm.log"), "wb")
    # Its system configuration, not a person's own.
    manager = subprocess.Popen(["jwm"], env=dict(env, HOME=scratch), stdout=log,
                               stderr=subprocess.STDOUT)
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if manager.poll() is not None:
            sys.exit("the window manager ended:\n" +
                     open(os.path.join(scratch, "jwm.log")).read())
        check = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                               capture_output=True, text=True).stdout
        if "window id" in check:
            return manager
        time.sleep(0.1)
    sys.exit("the window manager did not come up")


def main():
    if shutil.which("jwm") is None:
        sys.exit("jwm is missing: scripts/bootstrap installs it")
    folder = os.path.abspath(sys.argv[1])
    with xvfb_smoke.tool_on_virtual_display("dravik-wm-") as (env, scratch):
        manager = start_window_manager(env, scratch)
        try:
            # A busy machine may show the one-second splash before anyone
            # looks: the program is started again, a few times.
            for attempt in range(5):
                splash, main_window = run_once(folder, env,
                                               os.path.join(scratch, f"dravik-{attempt}.log"))
                if splash is not None:
                    break
            if splash is None:
                sys.exit("the splash was never seen while it was shown")
            if splash != (0, 0, 0, 0):
                sys.exit(f"the window manager draws a frame of {splash} around the splash")
            # The window manager does draw frames: the main window has its title bar.
            if main_window[2] == 0:
                sys.exit(f"the main window has no title bar: frame {main_window}")
            print(f"splash without a frame, main window framed {main_window}")
        finally:
            manager.terminate()
            manager.wait()


if __name__ == "__main__":
    main()
