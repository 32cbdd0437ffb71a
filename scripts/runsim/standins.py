"""The world's processes: each started with its log, checked to have
started, and ended last started first; the world's queues and semaphores
removed at the end."""
import ctypes
import glob
import os
import signal
import subprocess
import time

QUEUES = ("camhub_queue", "mcu_manager_queue", "modem_mngr_queue", "wdm_mngr_queue")


class StandInFailed(Exception):
    """A stand-in that did not start: its name and its own last line."""


def last_line(path):
    try:
        with open(path, errors="replace") as f:
            lines = [l.rstrip("\n") for l in f if l.strip()]
        return lines[-1] if lines else "(its log is empty)"
    except OSError:
        return "(no log)"


def remove_ipc(prefix):
    try:
        rt = ctypes.CDLL("librt.so.1")
        for q in QUEUES:
            rt.mq_unlink(("/" + prefix + q).encode())
    except OSError:
        pass
    for f in glob.glob("/dev/shm/sem." + prefix + "*"):
        try:
            os.unlink(f)
        except OSError:
            pass


class Processes:
    def __init__(self, world, env):
        self.world = world
        self.env = env
        self.started = []  # (name, Popen, log)
        self.on_end = []   # clean-ups after the processes

    def start(self, name, argv, log, cwd=None, env=None, append=False):
        f = open(log, "ab" if append else "wb")
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=cwd,
                             env=env or self.env)
        f.close()
        self.started.append((name, p, log))
        return p

    def await_ready(self, name, p, log, ready, limit_s=10.0):
        """Waits until ready() holds; a stand-in that ended or never got
        there ends the run with its own last line."""
        end = time.monotonic() + limit_s
        while not ready():
            if p.poll() is not None:
                raise StandInFailed("%s did not start (exit %s): %s" % (name, p.returncode, last_line(log)))
            if time.monotonic() > end:
                raise StandInFailed("%s did not start within %.0f s: %s" % (name, limit_s, last_line(log)))
            time.sleep(0.05)

    def expect_alive(self, name, p, log, settle_s=0.2):
        """A stand-in without a ready signal: still running a moment on."""
        time.sleep(settle_s)
        if p.poll() is not None:
            raise StandInFailed("%s did not start (exit %s): %s" % (name, p.returncode, last_line(log)))

    def end(self):
        # Last started first: the simulated MCU ends the processors'
        # programs before the wires behind their ttys go (a pty number freed
        # while a program could still open its link would reach another
        # world's pty).
        while self.started:
            _, p, _ = self.started.pop()
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGTERM)
                except OSError:
                    pass
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        while self.on_end:
            try:
                self.on_end.pop()()
            except Exception:  # a clean-up's failure leaves the others to run
                pass
