"""scripts/run-fleet: a fleet of simulated cameras against one cloud.

Starts the cloud (cloudsim and its MQTT broker in FLEET/cloud,
sim/world/start-cloud), then N worlds at once, each a scripts/run-sim of the
road joined to that cloud (--cloud) with an IMEI of its own (and, as every
run-sim, its own queue and semaphore prefix), and checks that nothing of
one world reached another and that every upload landed under its own
camera. Prints a table (camera, IMEI, result, uploads, real time) and where
the fleet is.

While the worlds run, every process of a world (found by its SIM_WORLD or
DEVICE_ROOT) is watched: its IPC_PREFIX must be its world's, and its open
files and working folder must lie in its own world (or, read from the
cloud, the cloud's port, CA and update key and its own camera's share). At
the end: each world's run-sim passed; each camera's uploads in
FLEET/cloud/cameras/IMEI are photos of its own card (the original in its
DCIM, the transmit copy gone) and whole JPEG files; the cloud saw no camera
outside the fleet and no upload without its camera; the first camera's
certificate, tried on the second camera's topics and on wildcards while the
fleet runs (fleet-check cross), was refused every time; no world's file names
another world or another camera's IMEI; no queue, semaphore or process of
any world is left. The summary also gives the crossings refused and the
cloud's peak and final memory.

Exit status: 0 when every camera passed and the checks found nothing, 1
otherwise, 2 for bad arguments."""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

from . import build, roads, world
from .fleetcheck import main as fleet_check


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("usage: run-fleet [--cameras N] [--road SCENARIO] [options]   (run-fleet --help)\n"
                         "run-fleet: %s\n" % message)
        sys.exit(2)


def parse(argv):
    p = Parser(prog="run-fleet", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cameras", default="20", metavar="N", help="cameras at once (default 20)")
    p.add_argument("--road", default="detection-sync", metavar="SCENARIO",
                   help="the road every camera runs (a road of run-sim --list; default detection-sync)")
    p.add_argument("--speed", default="10", metavar="N", help="SIM_SPEED of every world (default 10)")
    p.add_argument("--seconds", metavar="N", help="run-sim's --seconds for each world (default 300, with "
                   "--wire-faults 1800)")
    p.add_argument("--wire-faults", metavar="RATE", help="run-sim's --wire-faults for each world")
    p.add_argument("--dir", metavar="DIR", help="the fleet's folder (default worlds/<time>-fleet): DIR/cloud the "
                   "cloud, DIR/camNN the worlds (their run-sim output in DIR/camNN/run-sim.log), DIR/isolation.log "
                   "what the watch found")
    p.add_argument("--cloud", metavar="DIR", help="use the cloud already running in DIR (sim/world/start-cloud DIR) "
                   "instead of starting one")
    p.add_argument("--build", metavar="DIR", help="use the programs already built in DIR; default: build "
                   "build/host as run-sim does")
    o = p.parse_args(argv)
    if not re.fullmatch(r"[1-9][0-9]?", o.cameras):
        p.error("--cameras takes 1 to 99")
    o.cameras = int(o.cameras)
    # A faulty wire makes the wakes many times longer (see run-sim --wire-faults).
    o.seconds = o.seconds if o.seconds is not None else ("1800" if o.wire_faults else "300")
    if not re.fullmatch(r"[0-9]+", o.seconds):
        p.error("--seconds takes a whole number")
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", o.speed) or float(o.speed) <= 0:
        p.error("--speed takes a positive number")
    if o.wire_faults is not None and not re.fullmatch(r"0(\.[0-9]+)?|1(\.0+)?", o.wire_faults):
        p.error("--wire-faults takes a rate from 0 to 1")
    if o.road not in {r.split()[0] for r in roads.ROADS}:
        p.error("'%s' is not a road of run-sim (scripts/run-sim --list)" % o.road)
    for opt in ("build", "cloud"):
        v = getattr(o, opt)
        if v is not None:
            if not os.path.isdir(v):
                p.error("--%s: no folder %s" % (opt, v))
            setattr(o, opt, os.path.realpath(v))
    return o


def imei(body):
    """An IMEI: its 14 digits and their Luhn check digit."""
    d = [int(c) for c in body]
    s = sum(x if i % 2 == 0 else (2 * x) // 10 + (2 * x) % 10 for i, x in enumerate(d))
    return body + str((10 - s % 10) % 10)


def main(argv, script):
    o = parse(argv)
    root = os.path.dirname(os.path.dirname(os.path.realpath(script)))
    run_sim = os.path.join(root, "scripts", "run-sim")
    if o.build is None:
        try:
            o.build = build.build(root, jobs=os.environ.get("CAM_JOBS") or 4)
        except build.BuildFailed as e:
            print("run-fleet: %s" % e, file=sys.stderr)
            return 1
    folder = os.path.realpath(o.dir or world.new_world_path(root, "fleet"))
    os.makedirs(folder, exist_ok=True)
    try:
        world.World(folder, o.build, root).mark()
    except world.LayoutFailed as e:
        print("run-fleet: %s" % e, file=sys.stderr)
        return 1
    world.link_latest(root, folder)
    isolation = os.path.join(folder, "isolation.log")
    open(isolation, "w").close()
    start_cloud = os.path.join(root, "sim/world/start-cloud")
    cloud_started = False
    children, watch, probe = [], None, None

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        if o.cloud is None:
            # cloudsim and its MQTT broker write only inside the fleet's folder.
            cloud = os.path.join(folder, "cloud")
            os.makedirs(cloud, exist_ok=True)
            cloud_started = True
            with open(os.path.join(cloud, "start.log"), "wb") as f:
                rc = subprocess.run([start_cloud, cloud, o.build], stdout=f, stderr=subprocess.STDOUT,
                                    env=dict(os.environ, SIM_WORLD=folder)).returncode
            if rc != 0:
                print("run-fleet: the cloud did not start (see %s/):" % cloud, file=sys.stderr)
                with open(os.path.join(cloud, "start.log"), errors="replace") as f:
                    sys.stderr.write("".join(f.readlines()[-5:]))
                return 1
        else:
            cloud = o.cloud
        # The cameras: IMEIs of one type allocation code, each with its check digit.
        names = ["cam%02d" % i for i in range(1, o.cameras + 1)]
        imeis = [imei("35209900%06d" % (200000 + i)) for i in range(1, o.cameras + 1)]
        for name, items in (("cameras", names), ("imeis", imeis)):
            with open(os.path.join(folder, name), "w") as f:
                f.write("".join(x + "\n" for x in items))
        # The watch of the worlds' processes, until it is ended.
        with open(isolation, "ab") as f:
            watch = subprocess.Popen([sys.executable, os.path.join(root, "scripts", "fleet-check"), "watch", folder,
                                      cloud], stdout=f, stderr=subprocess.STDOUT)
        print("fleet of %d (%s, SIM_SPEED=%s%s): %s" % (o.cameras, o.road, o.speed, ", wire faults %s" % o.wire_faults
                                                       if o.wire_faults else "", folder), flush=True)
        for name, number in zip(names, imeis):
            w = os.path.join(folder, name)
            try:
                world.World(w, o.build, root).mark()  # before its run-sim.log
            except world.LayoutFailed as e:
                print("run-fleet: %s" % e, file=sys.stderr)
                return 1
            args = [o.road, "--world", w, "--cloud", cloud, "--imei", number, "--build", o.build, "--speed", o.speed,
                    "--seconds", o.seconds] + (["--wire-faults", o.wire_faults] if o.wire_faults else [])
            with open(os.path.join(w, "run-sim.log"), "wb") as f:
                children.append((w, time.monotonic(), subprocess.Popen([sys.executable, run_sim] + args, stdout=f,
                                                                       stderr=subprocess.STDOUT)))
        # The deliberate crossings, while the first cameras are joined.
        probe = subprocess.Popen([sys.executable, os.path.join(root, "scripts", "fleet-check"), "cross", folder, cloud,
                                  o.build], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        statuses = []
        for w, started, p in children:
            statuses.append(p.wait())
            with open(os.path.join(w, "real-time"), "w") as f:
                f.write("%.1f s\n" % (time.monotonic() - started))
        children = []
        with open(os.path.join(folder, "statuses"), "w") as f:
            f.write("".join("%d\n" % s for s in statuses))
    finally:
        for _, _, p in children:
            if p.poll() is None:
                p.terminate()
        for _, _, p in children:
            p.wait()
        for helper in (watch, probe):
            if helper is not None:
                helper.terminate()
                helper.wait()
        # The cloud's memory after the whole fleet, before it stops.
        with open(os.path.join(folder, "cloud-memory"), "wb") as f:
            try:
                subprocess.run([os.path.join(o.build, "sim/common/simctl"), os.path.join(cloud, "control"), "memory"],
                               stdout=f, stderr=subprocess.DEVNULL, timeout=30)
            except subprocess.TimeoutExpired:
                pass
        # The cloud started here ends before the last check (no process left).
        if cloud_started:
            subprocess.run([start_cloud, "--stop", os.path.join(folder, "cloud")], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    sys.stdout.flush()
    rc = fleet_check(["report", folder, cloud, o.road])
    print()
    print("worlds: %s/camNN (run-sim's output: %s/camNN/run-sim.log), cloud: %s (each camera's share: "
          "%s/cameras/IMEI)" % (folder, folder, cloud, cloud))
    return rc
