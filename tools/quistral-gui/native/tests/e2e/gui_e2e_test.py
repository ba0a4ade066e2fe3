#!/usr/bin/python3
"""End-to-end run of the real quistral-gui executable on a private Xvfb display.

Checks: the banner is the first log line; the window appears at 1200x800 with a 900x400 minimum
and is retitled by the setup step; the page reached the core through the bridge; a close request
(WM_DELETE_WINDOW, as a title-bar close button sends it) ends the process with status 0.

Proof that the page reached the core: the interim page turns its status band to #1f8a4c only
after get_version answered, get_settings answered (with either kind of answer), and the
hash-allowed inline version-badge script had shown "v" + the same version. The band's colour is
read from the window's pixels, which needs nothing from the page but rendering.

usage: gui_e2e_test.py PATH_TO_QUISTRAL_GUI [SCREENSHOT.png]
"""

import ctypes
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

TITLE = "sorrendal Monitor v0.9.9 (56efa0b3)"
BANNER = re.compile(
    r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO quistral_gui: "
    r"Starting Quistral GUI v2 - WebSocket mode$")
READY = (0x1F, 0x8A, 0x4C)
FAILED = (0xA3, 0x26, 0x2A)
# Generous: a loaded two-core machine may take long to start the web processes.
WINDOW_TIMEOUT = 90
PAGE_TIMEOUT = 90
EXIT_TIMEOUT = 60


class TestFailure(Exception):
    pass


def start_xvfb(log_path):
    """Starts Xvfb on a display number it picks itself; returns (process, ':N')."""
    read_fd, write_fd = os.pipe()
    with open(log_path, "wb") as log:
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
             "1600x1000x24"],
            pass_fds=(write_fd,), stdout=log, stderr=log)
    os.close(write_fd)
    # Xvfb writes the number and the line end separately; closing the pipe before the line end
    # has arrived would make its second write fail, which is fatal to it.
    received = b""
    deadline = time.monotonic() + 30
    while b"\n" not in received and time.monotonic() < deadline:
        ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_fd, 64) if ready else b""
        if not chunk:
            break
        received += chunk
    os.close(read_fd)
    number = received.decode().strip()
    if not number.isdigit():
        xvfb.kill()
        xvfb.wait()
        raise TestFailure("Xvfb did not report a display")
    return xvfb, ":" + number


def stop_xvfb(xvfb):
    xvfb.terminate()
    try:
        xvfb.wait(timeout=10)
    except subprocess.TimeoutExpired:
        xvfb.kill()
        xvfb.wait()


def run(cmd, env):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=30)


def find_window(env):
    pattern = "^" + re.escape(TITLE) + "$"
    result = run(["xdotool", "search", "--onlyvisible", "--name", pattern], env)
    ids = result.stdout.split()
    return ids[0] if ids else None


def window_pixels(window, env):
    """The window's pixels as (width, height, RGB bytes)."""
    info = run(["xwininfo", "-id", window], env).stdout
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    shot = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=env,
                          capture_output=True, timeout=60)
    return width, height, shot.stdout


def share_of(colour, rgb):
    pixels = len(rgb) // 3
    if pixels == 0:
        return 0.0
    target = bytes(colour)
    hits = sum(1 for i in range(0, pixels * 3, 3) if rgb[i:i + 3] == target)
    return hits / pixels


def send_close_request(display, window):
    """Sends WM_DELETE_WINDOW to the window, as a window manager's close button does."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise TestFailure("cannot open display " + display)
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def wait_for(what, timeout, probe, app):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        if app.poll() is not None:
            raise TestFailure(f"quistral-gui ended (status {app.returncode}) before {what}")
        time.sleep(0.25)
    raise TestFailure(f"timed out after {timeout} s waiting for {what}")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    executable = sys.argv[1]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else "/tmp/quistral-gui-e2e.png"
    xvfb = None
    app = None
    with tempfile.TemporaryDirectory(prefix="quistral-e2e-") as tmp:
        try:
            # A display that does not answer (seen on a busy shared machine) gets a new server.
            for attempt in range(3):
                xvfb, display = start_xvfb(os.path.join(tmp, "xvfb.log"))
                probe = subprocess.run(["xdpyinfo", "-display", display], capture_output=True,
                                       timeout=60)
                if probe.returncode == 0:
                    break
                stop_xvfb(xvfb)
                xvfb = None
            if xvfb is None:
                raise TestFailure("no Xvfb display answered")
            runtime = os.path.join(tmp, "runtime")
            os.mkdir(runtime, 0o700)
            env = dict(os.environ)
            for key in ("NO_COLOR", "WAYLAND_DISPLAY"):
                env.pop(key, None)
            env.update({
                # A session bus that cannot be reached: without one GLib would start a bus of
                # its own for the display, and WebKit an accessibility bus on it, both of
                # which would outlive the test.
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "no-bus"),
                "DISPLAY": display,
                "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
                "XDG_DATA_HOME": os.path.join(tmp, "data"),
                "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
                "XDG_RUNTIME_DIR": runtime,
                "NO_COLOR": "1",
                "NO_AT_BRIDGE": "1",
            })
            app_env = dict(env)
            # GTK and WebKitGTK keep allocations until exit by design.
            app_env["ASAN_OPTIONS"] = ":".join(
                filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
            log_path = os.path.join(tmp, "stdout.log")
            err_path = os.path.join(tmp, "stderr.log")
            with open(log_path, "wb") as log, open(err_path, "wb") as err:
                app = subprocess.Popen([executable], env=app_env, stdout=log, stderr=err,
                                       start_new_session=True)

            window = wait_for("the retitled window", WINDOW_TIMEOUT, lambda: find_window(env), app)

            width, height, _ = window_pixels(window, env)
            if (width, height) != (1200, 800):
                raise TestFailure(f"window is {width}x{height}, expected 1200x800")
            hints = run(["xprop", "-id", window, "WM_NORMAL_HINTS"], env).stdout
            if "program specified minimum size: 900 by 400" not in hints:
                raise TestFailure("minimum size 900x400 not set:\n" + hints)

            def page_state():
                _, _, rgb = window_pixels(window, env)
                if share_of(FAILED, rgb) > 0.02:
                    raise TestFailure("the page reports that the core did not answer as expected")
                return share_of(READY, rgb) > 0.05

            wait_for("the page's bridge round trips", PAGE_TIMEOUT, page_state, app)
            subprocess.run(["import", "-window", "root", screenshot], env=env, timeout=60)

            send_close_request(display, window)
            try:
                status = app.wait(timeout=EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise TestFailure("the process did not end after the window was closed")
            with open(err_path, encoding="utf-8", errors="replace") as err:
                stderr = err.read()
            if status != 0:
                raise TestFailure(f"exit status {status}, expected 0; stderr:\n{stderr}")

            with open(log_path, encoding="utf-8", errors="replace") as log:
                lines = log.read().splitlines()
            if not lines or not BANNER.match(lines[0]):
                raise TestFailure(f"first log line is not the banner: {lines[:3]!r}")
            print(f"ok: window {TITLE!r}, bridge round trips, exit 0; screenshot {screenshot}")
            return 0
        except TestFailure as failure:
            print("FAIL:", failure, file=sys.stderr)
            if xvfb is not None and xvfb.poll() is not None:
                print(f"Xvfb ended early, status {xvfb.returncode}", file=sys.stderr)
            for name in ("stdout.log", "stderr.log", "xvfb.log"):
                path = os.path.join(tmp, name)
                if os.path.exists(path):
                    with open(path, encoding="utf-8", errors="replace") as output:
                        print(f"--- {name}\n{output.read()[-4000:]}", file=sys.stderr)
            return 1
        finally:
            if app is not None and app.poll() is None:
                os.killpg(app.pid, signal.SIGKILL)
                app.wait()
            if xvfb is not None:
                stop_xvfb(xvfb)


if __name__ == "__main__":
    sys.exit(main())
