"""--all: every road of the list, each by a run-sim of its own in its own
world under one folder (one road's failure does not stop the others), then
a table of road, result, device time and real time."""
import os
import subprocess
import sys
import time

from . import roads, timeline
from .standins import last_line


def device_time(transcript, real, speed):
    """The MCU's clock from the first power-on to the last power cut after
    ready-to-sleep; without both lines SIM_SPEED x real time, marked "~"."""
    on = off = None
    try:
        with open(transcript, errors="replace") as f:
            for l in f:
                if on is None and " note power on" in l:
                    on = timeline.device_seconds(l)
                elif on is not None and " note power off" in l and "(ready to sleep)" in l:
                    off = timeline.device_seconds(l)  # the last one: a road may wake the camera twice
    except OSError:
        pass
    if on is not None and off is not None:
        return "%.1f s" % (off - on)
    return "~%.1f s" % (real * speed)


def run_all(o, script, build, folder):
    os.makedirs(folder, exist_ok=True)
    print("every road (%d), SIM_SPEED=%s%s: %s" % (len(roads.ROADS), o.speed,
                                                   ", wire faults %s in runs of %s" % (o.wire_faults, o.wire_burst)
                                                   if o.wire_faults is not None else "", folder), flush=True)
    table, failed = [], []
    for road in roads.ROADS:
        name = roads.road_file_name(road)
        args = road.split() + ["--world", os.path.join(folder, name), "--build", build, "--speed", o.speed]
        if o.seconds_given:
            args += ["--seconds", str(o.seconds)]
        if o.wire_faults is not None:
            args += ["--wire-faults", o.wire_faults, "--wire-burst", o.wire_burst]
        sys.stdout.write("%-36s " % road)
        sys.stdout.flush()
        start = time.monotonic()
        with open(os.path.join(folder, name + ".log"), "wb") as log:
            rc = subprocess.run([sys.executable, script] + args, stdout=log, stderr=subprocess.STDOUT).returncode
        real = time.monotonic() - start
        result = "passed" if rc == 0 else "failed"
        if rc:
            failed.append(road)
        times = "%-10s %.1f s" % (device_time(os.path.join(folder, name, "mcu/transcript"), real, float(o.speed)), real)
        print(result, times, flush=True)
        table.append("%-36s %-10s %s" % (road, result, times))
    print()
    print("%-36s %-10s %-10s %s" % ("road", "result", "device", "real"))
    print("\n".join(table))
    for road in failed:
        print("%s: %s" % (road, last_line(os.path.join(folder, roads.road_file_name(road) + ".log"))))
    print("%d of %d roads passed" % (len(roads.ROADS) - len(failed), len(roads.ROADS)))
    print("device: the MCU's clock, SIM_SPEED x real time; the camera's own work (finishing) takes real time, so it "
          "counts SIM_SPEED times there: a camera is awake less than that")
    print()
    print("worlds: %s/ROAD, run-sim's output of each: %s/ROAD.log" % (folder, folder))
    return 1 if failed else 0
