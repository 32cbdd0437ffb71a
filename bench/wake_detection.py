#!/usr/bin/env python3
"""Detection wake benchmark: repeated PIR wakes of the simulated camera at
SIM_SPEED 1, through scripts/run-sim. At speed 1 device time is real time:
the device's waits (sensor frames, the MCU's timers, the Modem's answers)
take their own length and the real work (finishing photos) the host's, with
nothing multiplied, so the awake time printed is the one a camera with this
host's processor would have.

For each wake it measures
  - first photo: from the ISP's power-on (the simulated MCU starts camhub)
    to the first raw photo written ("/tmp/snapN.yuv" of the first shot),
    beside the stand-in sensor's floor in the same run: the frames the photo
    waited for at 30 fps (settling frames, or one frame without settling);
  - the time awake for one detection without a synchronisation, split into
    capture (power-on to the last raw photo), finishing (to the last finished
    file on the card; 0 while the finishing is not built in) and power-down
    (to the ready-to-sleep request the MCU received).
It prints the medians and the overhead of our own over the sensor floor
(goal: under 25 ms).

  bench/wake_detection.py [--wakes N] [--build DIR]
"""
import argparse
import datetime
import glob
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import machine  # noqa: E402


def stamp_of(line):
    """Wall-clock seconds of a transcript line ("YYYY-MM-DD hh:mm:ss.mmm ...")."""
    t = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f")
    return t.timestamp()


def watch_raw(world, seen, stop):
    """Records the modification time of each raw photo while it exists."""
    tmp = os.path.join(world, "isp", "tmp")
    while not stop.is_set():
        for n in (1, 2, 3):
            p = os.path.join(tmp, "snap%d.yuv" % n)
            if n not in seen:
                try:
                    seen[n] = os.stat(p).st_mtime_ns / 1e9
                except OSError:
                    pass
        time.sleep(0.001)


def one_wake(build, index):
    world = tempfile.mkdtemp(prefix="wake%d-" % index)
    seen, stop = {}, threading.Event()
    w = threading.Thread(target=watch_raw, args=(world, seen, stop))
    w.start()
    try:
        r = subprocess.run([os.path.join(ROOT, "scripts", "run-sim"), "detection", "--speed", "1",
                            "--build", build, "--world", world], capture_output=True, text=True)
    finally:
        stop.set()
        w.join()
    if r.returncode != 0:
        sys.exit("wake %d did not reach its end (world %s):\n%s" % (index, world, r.stdout + r.stderr))
    transcript = open(os.path.join(world, "mcu", "transcript")).read().splitlines()
    applog = open(os.path.join(world, "isp", "tmp", "app.log"), errors="replace").read()
    on = next(stamp_of(l) for l in transcript if " note power on" in l)
    ready = next(stamp_of(l) for l in transcript if " rx 101 " in l)
    off = next(stamp_of(l) for l in transcript if " note power off" in l)
    shots = sorted(seen)
    if not shots:
        sys.exit("wake %d: no raw photo seen (world %s)" % (index, world))
    first_raw = seen[shots[-1]]  # shot N is taken first
    last_raw = seen[shots[0]]
    finished = [os.stat(p).st_mtime_ns / 1e9
                for p in glob.glob(os.path.join(world, "card", "p1", "DCIM", "*", "*.JPG"))]
    done = max(finished) if finished else last_raw
    m = re.search(r"Skipped (\d+) frames\.", applog)
    frames = int(m.group(1)) if m else 1
    floor = frames / 30.0
    subprocess.run(["rm", "-rf", world])
    return {
        "first": first_raw - on, "floor": floor, "capture": last_raw - on,
        "finishing": max(0.0, done - last_raw), "powerdown": ready - max(done, last_raw), "awake": off - on,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--wakes", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    a = ap.parse_args()
    print("machine: %s" % machine.describe())
    runs = [one_wake(a.build, i) for i in range(a.wakes)]
    med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    ms = lambda v: "%8.1f ms" % (v * 1000)
    print("detection wakes at SIM_SPEED 1: %d (medians; measured in real time, device waits and real work"
          " alike unscaled)" % len(runs))
    print("  power-on to first raw photo  %s" % ms(med["first"]))
    print("  sensor floor (same run)      %s" % ms(med["floor"]))
    print("  overhead of our own          %s   (goal < 25 ms; ratio to floor %.2f)"
          % (ms(med["first"] - med["floor"]), med["first"] / med["floor"]))
    print("  awake for one detection      %s   (power-on to power-off, at speed 1)" % ms(med["awake"]))
    print("    capture                    %s" % ms(med["capture"]))
    print("    finishing                  %s" % ms(med["finishing"]))
    print("    power-down                 %s" % ms(med["powerdown"]))
    print("machine at the end: %s" % machine.describe())


if __name__ == "__main__":
    main()
