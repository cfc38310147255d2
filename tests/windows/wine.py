"""Wine for the smoke suite: a prefix with a wineserver of our own, programs run in it
with every wait bounded, and a stop that ends every process of the prefix by its PID.
"""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


class Lines:
    """Collects a stream's lines on a thread; waits for a line matching a pattern."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._done = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._cond.notify_all()
        with self._cond:
            self._done = True
            self._cond.notify_all()

    def wait_for(self, pattern, timeout):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or self._done:
                    return None
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)


class Wine:
    """A Wine prefix with a wineserver of our own, so that it can be stopped by PID."""

    def __init__(self, prefix, env):
        self.prefix = os.path.abspath(prefix)
        self.env = dict(env, WINEPREFIX=self.prefix)
        self.server = None
        self.started = []  # every wine process started here, stopped at the end

    def start(self):
        os.makedirs(self.prefix, exist_ok=True)
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A new prefix is set up on first use (about 10-60 s); a present one in a second.
        t0 = time.monotonic()
        self.run(["wineboot"], timeout=300)
        return time.monotonic() - t0

    def run(self, argv, timeout=60, cwd=None, env=None):
        # Files, not pipes: Wine's service processes, started by whichever program comes
        # first, inherit the streams and would hold a pipe open long after it ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.Popen(["wine"] + argv, env=env or self.env, cwd=cwd, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err)
            self.started.append(p)
            try:
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                stop_process(p)
                raise Failure("%s did not end within %ds" % (argv[0], timeout))
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read(), err.read()

    def popen(self, argv, cwd=None, env=None):
        p = subprocess.Popen(["wine"] + argv, env=env or self.env, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started.append(p)
        return p

    def windows_path(self, path):
        """A C: path of the prefix as a Linux path."""
        check(path[1:3] == ":\\", "not a drive path: " + path)
        if path[0].upper() == "Z":
            return path[2:].replace("\\", "/")
        return os.path.join(self.prefix, "drive_c", *path[3:].split("\\"))

    def stop(self):
        """Stops every process of the prefix by PID; returns those that outlived SIGKILL."""
        for p in self.started:
            stop_process(p)
        if self.server is not None:
            # SIGTERM: the server writes the registry out and ends.
            stop_process(self.server, first=signal.SIGTERM, grace=15)
        # Wine's own service processes (services.exe, winedevice.exe, ...) do not end
        # with the server: they are found by our prefix in their environment.
        pids = prefix_processes(self.prefix)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while pids and time.monotonic() < deadline:
            pids = [pid for pid in pids if os.path.exists("/proc/%d" % pid) and not is_zombie(pid)]
            time.sleep(0.1)
        return pids


def is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def prefix_processes(prefix):
    """PIDs of processes running with WINEPREFIX=prefix (ours alone use that prefix)."""
    want = ("WINEPREFIX=" + prefix).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if want in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


def stop_process(p, first=signal.SIGTERM, grace=5):
    if p.poll() is not None:
        return
    try:
        p.send_signal(first)
        p.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(timeout=10)
    except ProcessLookupError:
        pass
