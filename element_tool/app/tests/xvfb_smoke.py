#!/usr/bin/env python3
"""Starts the real dravik on a virtual X server against the simulated phone,
waits until its main window is on the screen, asks it to end as a desktop
session would, and checks that it ended cleanly after shutting the phone
driver down."""
import os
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


def main():
    folder = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="dravik-smoke-")
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    display = b""
    with os.fdopen(read_fd, "rb") as pipe:
        while not display.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                sys.exit("the virtual X server did not start")
            display += chunk
    env = dict(os.environ)
    env.update({
        "DISPLAY": ":" + display.decode().strip(),
        "QT_QPA_PLATFORM": "xcb",
        "CORVEL_REGISTRY": os.path.join(scratch, "registry.ini"),
        "ZENLO_DEVICE_BACKEND": "simulated",
        "XDG_RUNTIME_DIR": scratch,
    })
    os.chmod(scratch, 0o700)
    # Under the sanitizers: the X keyboard library reads its own buffers with
    # strndup past their NUL, and the X, bus and font libraries keep caches
    # until exit; neither is ours to mend. (Without the sanitizers these
    # options are not read.)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":strict_string_checks=0"
    suppressions = os.path.join(scratch, "lsan.supp")
    with open(suppressions, "w") as out:
        for library in ("libfontconfig", "libxkbcommon", "libxcb", "libX11", "libQt6XcbQpa",
                        "libdbus", "libglib", "libQt6DBus"):
            out.write(f"leak:{library}\n")
    env["LSAN_OPTIONS"] = f"suppressions={suppressions}"

    log_path = os.path.join(scratch, "dravik.log")
    try:
        with open(log_path, "wb") as log:
            tool = subprocess.Popen([os.path.join(folder, "dravik")], env=env, stdout=log,
                                    stderr=subprocess.STDOUT)

            def window_shown():
                if tool.poll() is not None:
                    sys.exit(f"dravik ended early with {tool.returncode}:\n" + open(log_path).read())
                tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env,
                                      capture_output=True, text=True).stdout
                # The main window by its caption and its fixed size.
                return any('"Corvel Tool v5.0"' in line and "802x576" in line
                           for line in tree.splitlines())

            wait_for(window_shown, "the main window")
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
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
