"""Runs the real quistral-gui executable on a private Xvfb display, for the end-to-end tests.

GuiSession owns everything such a run starts: a temporary folder (XDG folders, logs), Xvfb, a
private D-Bus session bus with the services it starts, and the application with its web
processes. Leaving the `with` block ends whatever still runs, so no test leaves a process behind.
Every wait is generous: a loaded two-core machine may take long to start the web processes, more
so under AddressSanitizer.
"""

import asyncio
import ctypes
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

TITLE = "sorrendal Monitor v0.9.9 (56efa0b3)"
WINDOW_TIMEOUT = 120
EXIT_TIMEOUT = 60
LOG_TAIL = 8000
# A test runner's time-out kills the script outright, with no chance to clean up; the children
# that would outlive it get SIGKILL when it dies. The signal follows the thread that started the
# child, so start such children from the main thread.
DIE_WITH_TEST = ["setpriv", "--pdeathsig", "KILL", "--"]


class TestFailure(Exception):
    pass


# A warning or error that GLib, GTK or WebKit logs is a fault of ours until shown otherwise: a
# signal disconnected from a widget already freed, say, shows only as such a line, because the
# read happens inside GLib, where AddressSanitizer does not look. The application writes these
# records as its own log lines with the library's domain as target; the web processes write them
# to standard error in GLib's own form. Known harmless lines would be listed here, each as a
# (pattern, why) pair; there are none.
HARMLESS_TOOLKIT_LINES = []
OUR_TARGETS = ("quistral_gui", "quistral_core::")
LOG_LINE = re.compile(r"^\S+ +(?P<level>WARN|ERROR) (?P<target>\S+?): ")
GLIB_STDERR_LINE = re.compile(r"(WARNING|CRITICAL|ERROR) \*\*")


def toolkit_faults(stdout_text, stderr_text):
    """The toolkit's warnings and errors in an application's output, harmless ones left out."""
    found = []
    for line in stdout_text.splitlines():
        match = LOG_LINE.match(line)
        if match and not match.group("target").startswith(OUR_TARGETS):
            found.append(line)
    found += [line for line in stderr_text.splitlines() if GLIB_STDERR_LINE.search(line)]
    return [line for line in found
            if not any(re.search(pattern, line) for pattern, _ in HARMLESS_TOOLKIT_LINES)]


def _libx11():
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def display_opens(display):
    x11 = _libx11()
    dpy = x11.XOpenDisplay(display.encode())
    if dpy:
        x11.XCloseDisplay(dpy)
    return bool(dpy)


def _read_line(read_fd, timeout=30):
    """Reads the one line a starting server reports on a pipe, then closes the pipe."""
    # Xvfb writes the number and the line end separately; closing the pipe before the line end
    # has arrived would make its second write fail, which is fatal to it.
    received = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in received and time.monotonic() < deadline:
        ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_fd, 256) if ready else b""
        if not chunk:
            break
        received += chunk
    os.close(read_fd)
    return received.decode(errors="replace").strip()


def start_xvfb(log_path):
    """Starts Xvfb on a display number it picks itself; returns (process, ':N')."""
    read_fd, write_fd = os.pipe()
    with open(log_path, "ab") as log:
        xvfb = subprocess.Popen(
            # -noreset: by default the server resets when its last client leaves, and a client
            # connecting meanwhile is refused. On a loaded machine the application's first
            # connection often fell into the reset that a short-lived client (such as the check
            # below) had caused.
            DIE_WITH_TEST + ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-noreset",
                             "-screen", "0", "1600x1000x24"],
            pass_fds=(write_fd,), stdout=log, stderr=log)
    os.close(write_fd)
    number = _read_line(read_fd)
    if not number.isdigit():
        stop_process(xvfb)
        raise TestFailure("Xvfb did not report a display")
    display = ":" + number
    if not display_opens(display):
        stop_process(xvfb)
        raise TestFailure(f"Xvfb reported display {display}, which takes no client")
    return xvfb, display


def start_session_bus(socket_path, log_path, env):
    """Starts a private D-Bus session bus; returns (process, address). The services it starts
    (keyring, accessibility bus) stay in its process group."""
    read_fd, write_fd = os.pipe()
    with open(log_path, "ab") as log:
        bus = subprocess.Popen(
            DIE_WITH_TEST + ["dbus-daemon", "--session", "--nofork", "--nosyslog",
                             "--address=unix:path=" + socket_path,
                             f"--print-address={write_fd}"],
            pass_fds=(write_fd,), stdout=log, stderr=log, env=env, start_new_session=True)
    os.close(write_fd)
    address = _read_line(read_fd)
    if not address.startswith("unix:"):
        stop_group(bus)
        raise TestFailure("dbus-daemon did not report its address")
    return bus, address


def stop_process(process, timeout=10):
    """Asks a child to end, then kills it when it does not."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def stop_group(process, timeout=10):
    """Ends a child that leads its own process group, and everything in that group."""
    if process is None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            break
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            continue
        if _group_gone(process.pid, timeout):
            break
    process.poll()


def adopt_orphans():
    """Makes this process the parent of its descendants' orphans (web processes, bus services),
    so that it reaps them itself: some init processes reap late, some never."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _group_gone(pgid, timeout):
    """Waits until no process of the group is left, reaping the orphans adopted from it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            while os.waitpid(-pgid, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def run(cmd, env):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=30)


def send_close_request(display, window):
    """Sends WM_DELETE_WINDOW to the window, as a window manager's close button does."""
    x11 = _libx11()
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]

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


def read_text(path, tail=None):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as file:
        text = file.read()
    return text[-tail:] if tail else text


def free_port():
    """A loopback TCP port that no process listens on at the moment; listens_on tells whether
    the process it was handed to holds it afterwards."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listens_on(pid, port):
    """Whether process pid holds a listening TCP socket on 127.0.0.1:port (Linux /proc)."""
    wanted = f"0100007F:{port:04X}"
    inodes = set()
    with open("/proc/net/tcp", encoding="ascii") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == wanted and fields[3] == "0A":  # 0A: LISTEN
                inodes.add(f"socket:[{fields[9]}]")
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(fd_dir, name)) in inodes:
                return True
        except OSError:
            pass
    return False


class GuiSession:
    """A temporary folder, a private Xvfb display and at most one run of the application."""

    def __init__(self, prefix):
        # A leftover file must not turn a passed run into a failure.
        self._tmp = tempfile.TemporaryDirectory(prefix=prefix, ignore_cleanup_errors=True)
        self.tmp = self._tmp.name
        self.xvfb = None
        self.bus = None
        self.display = None
        self.app = None
        self.env = None
        self.stdout_path = os.path.join(self.tmp, "stdout.log")
        self.stderr_path = os.path.join(self.tmp, "stderr.log")
        self.xvfb_log_path = os.path.join(self.tmp, "xvfb.log")
        self.bus_log_path = os.path.join(self.tmp, "dbus.log")

    def __enter__(self):
        try:
            adopt_orphans()
            self.xvfb, self.display = start_xvfb(self.xvfb_log_path)
            runtime = os.path.join(self.tmp, "runtime")
            os.mkdir(runtime, 0o700)
            env = dict(os.environ)
            for key in ("DBUS_SESSION_BUS_ADDRESS", "NO_COLOR", "WAYLAND_DISPLAY"):
                env.pop(key, None)
            env.update({
                "DISPLAY": self.display,
                "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
                "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
                "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
                "XDG_RUNTIME_DIR": runtime,
                "NO_COLOR": "1",
                "NO_AT_BRIDGE": "1",
            })
            # A private session bus. Without one, GLib autolaunches a bus through X11 whose
            # daemons (bus, keyring, accessibility bus) outlive the test. The keyring it starts
            # lives in the temporary folders and is empty, so no API key is configured.
            self.bus, env["DBUS_SESSION_BUS_ADDRESS"] = start_session_bus(
                os.path.join(runtime, "bus"), self.bus_log_path, env)
            self.env = env
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        try:
            self.kill_app()
            stop_group(self.bus)
            stop_process(self.xvfb)
        finally:
            self._tmp.cleanup()
        return False

    def kill_app(self):
        """Ends the application, if it still runs, and its web processes: they share its process
        group and may outlive a clean exit for a moment, still writing into the cache folder."""
        if self.app is None:
            return
        try:
            os.killpg(self.app.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.app.wait()
        _group_gone(self.app.pid, 10)

    @property
    def config_dir(self):
        """The folder the application reads settings.json from."""
        return os.path.join(self.env["XDG_CONFIG_HOME"], "sorrendal", "quistral-gui", "config")

    def start_app(self, executable, extra_env=None, wrapper=()):
        """Starts the application; `wrapper` is a command that execs it (such as nohup), so the
        process keeps the application's id."""
        app_env = dict(self.env)
        app_env.update(extra_env or {})
        # GTK and WebKitGTK keep allocations until exit by design.
        app_env["ASAN_OPTIONS"] = ":".join(
            filter(None, [app_env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.app = subprocess.Popen(DIE_WITH_TEST + list(wrapper) + [executable], env=app_env,
                                        stdout=out, stderr=err, start_new_session=True)

    def wait_for(self, what, timeout, probe):
        """Polls probe until it returns something true; fails early when the application ends."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = probe()
            if value:
                return value
            if self.app is not None and self.app.poll() is not None:
                raise TestFailure(
                    f"quistral-gui ended (status {self.app.returncode}) before {what}")
            time.sleep(0.25)
        raise TestFailure(f"timed out after {timeout} s waiting for {what}")

    def find_window(self, title=TITLE):
        pattern = "^" + re.escape(title) + "$"
        found = run(["xdotool", "search", "--onlyvisible", "--name", pattern], self.env)
        ids = found.stdout.split()
        return ids[0] if ids else None

    def wait_for_window(self, title=TITLE, timeout=WINDOW_TIMEOUT):
        return self.wait_for(f"the window {title!r}", timeout, lambda: self.find_window(title))

    def app_log(self):
        return read_text(self.stdout_path)

    def screenshot(self, path, timeout=30):
        """Saves the screen. The web view paints its first frame a while after the page is
        ready, so this waits (up to timeout) for more than the bare window's two colours."""
        deadline = time.monotonic() + timeout
        while True:
            subprocess.run(["import", "-window", "root", path], env=self.env, timeout=60)
            colours = run(["convert", path, "-format", "%k", "info:"], self.env).stdout.strip()
            if not colours.isdigit() or int(colours) > 2 or time.monotonic() > deadline:
                return
            time.sleep(0.5)

    def close_and_wait(self, window, timeout=EXIT_TIMEOUT):
        """Closes the window as a title-bar close button does; returns the exit status."""
        send_close_request(self.display, window)
        return self.wait_for_exit("the window was closed", timeout)

    def wait_for_exit(self, after, timeout=EXIT_TIMEOUT):
        """Waits for the application to end (`after` says what should end it) and returns its
        exit status; fails when it does not end in time or when the toolkit logged a warning or
        an error during the run."""
        try:
            status = self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"the process did not end after {after}")
        faults = toolkit_faults(self.app_log(), read_text(self.stderr_path))
        if faults:
            raise TestFailure("the toolkit logged warnings or errors:\n  " + "\n  ".join(faults))
        return status

    def report_failure(self, failure, extra_logs=()):
        """Prints the failure with the tails of the application's and Xvfb's output."""
        print("FAIL:", failure, file=sys.stderr)
        if self.xvfb is not None and self.xvfb.poll() is not None:
            print(f"Xvfb ended early, status {self.xvfb.returncode}", file=sys.stderr)
        logs = [("quistral-gui stdout", self.stdout_path),
                ("quistral-gui stderr", self.stderr_path),
                ("Xvfb", self.xvfb_log_path), ("dbus-daemon", self.bus_log_path)] + list(extra_logs)
        for name, path in logs:
            text = read_text(path, LOG_TAIL)
            if text:
                print(f"--- {name}\n{text}", file=sys.stderr)


def run_in_session(prefix, test):
    """Runs the coroutine `test(session)` in a fresh GuiSession. True when it passed; otherwise
    False, once the failure has been printed with the session's logs (and the traceback of any
    failure that is not a TestFailure)."""
    with GuiSession(prefix) as session:
        try:
            asyncio.run(test(session))
        except Exception as failure:  # noqa: BLE001 - any failure gets the logs
            if not isinstance(failure, TestFailure):
                traceback.print_exc()
            session.report_failure(failure)
            return False
    return True
