#!/usr/bin/env python3
"""Starts the real dravik on a virtual X server against the simulated phone,
waits until its main window is on the screen, asks it to end as a desktop
session would, and checks that it ended cleanly after shutting the phone
driver down."""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE = 120  # seconds; generous, the machine may be busy


def wait_for(condition, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.1)
    sys.exit(f"gave up waiting for {what}")


# An unusual root size, so that a server answering on the display can be told
# to be ours and not another one on a busy machine.
SCREEN = "1031x777"


def start_virtual_display(scratch):
    """Starts Xvfb on a display of its own choosing and returns (server,
    display) once that display answers with our screen size. A server that
    dies on the way, or a display that answers with another screen, is
    dropped and a new one started."""
    attempts = []
    for attempt in range(5):
        log_path = os.path.join(scratch, f"xvfb-{attempt}.log")
        read_fd, write_fd = os.pipe()
        with open(log_path, "wb") as log:
            server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN + "x24",
                 "-nolisten", "tcp"],
                pass_fds=(write_fd,), stdout=log, stderr=subprocess.STDOUT)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        display = ":" + number.decode().strip()
        answered = ""
        if number.endswith(b"\n"):
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end and server.poll() is None:
                info = subprocess.run(["xdpyinfo", "-display", display],
                                      capture_output=True, text=True)
                if info.returncode == 0:
                    answered = info.stdout
                    break
                time.sleep(0.1)
            if f"dimensions:    {SCREEN} pixels" in answered:
                return server, display
        server.terminate()
        server.wait()
        attempts.append(f"display {display or '(none)'}: "
                        f"{'another screen answered' if answered else 'no answer'}; "
                        f"Xvfb said:\n{open(log_path).read()}")
    sys.exit("no virtual X server of our own could be started:\n" + "\n".join(attempts))


def viewable(env, window):
    """Whether the X window with this id is mapped and visible."""
    info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True,
                          text=True).stdout
    return "Map State: IsViewable" in info


def tool_environment(scratch):
    """The environment dravik runs in on a virtual X server: its registry and
    runtime folder in `scratch`, the simulated phone, and the sanitizers'
    exceptions for the desktop libraries."""
    env = dict(os.environ)
    env.update({
        "QT_QPA_PLATFORM": "xcb",
        "CORVEL_REGISTRY": os.path.join(scratch, "registry.ini"),
        "ZENLO_DEVICE_BACKEND": "simulated",
        "XDG_RUNTIME_DIR": scratch,
    })
    # Under the sanitizers: the X keyboard library reads its own buffers with
    # strndup past their NUL, and the X, bus and font libraries keep caches
    # until exit; neither is ours to mend. (Without the sanitizers these
    # options are not read.)
    # The desktop libraries are built without frame pointers: a leak's stack
    # is unwound the slow way, or it stops inside them before it reaches the
    # library an exception names.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                           ":strict_string_checks=0:fast_unwind_on_malloc=0")
    suppressions = os.path.join(scratch, "lsan.supp")
    with open(suppressions, "w") as out:
        for library in ("libfontconfig", "libxkbcommon", "libxcb", "libX11", "libQt6XcbQpa",
                        "libdbus", "libglib", "libQt6DBus"):
            out.write(f"leak:{library}\n")
    env["LSAN_OPTIONS"] = f"suppressions={suppressions}"
    return env


@contextlib.contextmanager
def tool_on_virtual_display(prefix):
    """A private scratch folder and dravik's environment on a virtual X
    server of its own; yields (env, scratch), then stops the server and
    removes the folder."""
    scratch = tempfile.mkdtemp(prefix=prefix)
    os.chmod(scratch, 0o700)
    env = tool_environment(scratch)
    server, env["DISPLAY"] = start_virtual_display(scratch)
    try:
        yield env, scratch
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    folder = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="dravik-smoke-")
    os.chmod(scratch, 0o700)
    env = tool_environment(scratch)

    # A display lost between its check and dravik's start is the machine's,
    # not dravik's: one more server is started for it, once.
    for attempt in range(2):
        server, display = start_virtual_display(scratch)
        env["DISPLAY"] = display
        try:
            if run_once(folder, env, server, os.path.join(scratch, f"dravik-{attempt}.log")):
                return
        finally:
            server.terminate()
            server.wait()
    sys.exit("dravik could not reach two virtual X servers in a row")


def run_once(folder, env, server, log_path):
    """Starts dravik, waits for its main window, ends it as a desktop session
    would and checks how it ended. Returns False only when dravik could not
    reach the display."""
    with open(log_path, "wb") as log:
        tool = subprocess.Popen([os.path.join(folder, "dravik")], env=env, stdout=log,
                                stderr=subprocess.STDOUT)
        lost_display = []

        def window_shown():
            if tool.poll() is not None:
                output = open(log_path).read()
                if "could not connect to display" in output:
                    lost_display.append(output)
                    return True
                sys.exit(f"dravik ended early with {tool.returncode} on {env['DISPLAY']} "
                         f"(server {'running' if server.poll() is None else 'gone'}):\n"
                         + output)
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env,
                                  capture_output=True, text=True).stdout
            # The main window by its caption and its fixed size, on the
            # screen: it exists (unmapped) already while the splash, which
            # belongs to it, is shown.
            return any(viewable(env, line.split()[0]) for line in tree.splitlines()
                       if '"Corvel Tool v5.0"' in line and "802x576" in line)

        wait_for(window_shown, "the main window")
        if lost_display:
            print(f"dravik could not reach {env['DISPLAY']}; trying a new server:\n"
                  + lost_display[0])
            return False
        tool.send_signal(signal.SIGTERM)
        try:
            status = tool.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            tool.kill()
            sys.exit("dravik did not end after the termination request")
    output = open(log_path).read()
    if status != 0:
        sys.exit(f"dravik ended with {status}:\n{output}")
    # The link library logs its tray; shutting the driver down removes it.
    if "tray removed" not in output:
        sys.exit("the phone driver was not shut down:\n" + output)
    print("dravik came up on the simulated phone and ended cleanly")
    return True


if __name__ == "__main__":
    main()
