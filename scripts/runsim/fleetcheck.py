"""The checks of scripts/run-fleet (scripts/fleet-check).

  fleet-check watch FLEET CLOUD          until ended: every world's processes
                                         keep to their world (one line per
                                         finding on standard output)
  fleet-check cross FLEET CLOUD BUILD    while the fleet runs: the first
                                         camera's certificate tries the
                                         second's topics and wildcards
                                         (CROSSINGS) on the cloud's broker,
                                         into FLEET/crossings.log
  fleet-check report FLEET CLOUD ROAD    after the run: the table and the
                                         end checks; exit 1 on any failure

FLEET holds "cameras" and "imeis" (one a line, in the same order), the worlds
FLEET/<camera> (each with its "ipc_prefix" and, after the run, "real-time"),
"statuses" (run-sim's exit status of each camera), "watched" (written by
the watch: each camera and how many of its world's processes it saw),
"crossings.log" (written by cross) and "cloud-memory" (the cloud's
"memory" control word before it stopped).
"""
import ctypes
import os
import signal
import stat
import subprocess
import sys
import time

from .checks import lines

QUEUES = ("camhub_queue", "mcu_manager_queue", "modem_mngr_queue", "wdm_mngr_queue")
# What a world reads of the cloud's own folder (its share is checked apart).
CLOUD_FILES = ("port", "ca.crt", "update_key.pub", "control")
SCAN_LIMIT = 4 << 20  # bytes of a file the name scan reads
# The deliberate crossings of camera A's certificate ({a}) on camera B's
# topics ({b}) and on wildcards, as cloudsim's probe names them: each must
# be refused by the broker (a publish denied; nothing of another camera
# delivered on a subscription).
CROSSINGS = (
    "camera-{a} publishes to up/production/{b}",
    "camera-{a} publishes to down/production/{b}",
    "camera-{a} subscribes to down/production/{b}",
    "camera-{a} subscribes to down/production/#",
    "camera-{a} subscribes to up/production/+",
    "camera-{a} subscribes to #",
)
OUTSIDER = "352099001761481"  # camera B of a fleet of one: an IMEI outside it


class Fleet:
    def __init__(self, fleet, cloud):
        self.dir = os.path.realpath(fleet)
        self.cloud = os.path.realpath(cloud)
        self.names = lines(os.path.join(self.dir, "cameras"))
        self.imeis = lines(os.path.join(self.dir, "imeis"))
        self.worlds = [os.path.join(self.dir, n) for n in self.names]
        self.imei_of = dict(zip(self.worlds, self.imeis))

    def prefix(self, world):
        p = lines(os.path.join(world, "ipc_prefix"))
        return p[0] if p else None

    def owner(self, path):
        """The world (or the cloud) a path lies in, or None."""
        if not path:
            return None
        path = os.path.realpath(path)
        for w in self.worlds + [self.cloud]:
            if path == w or path.startswith(w + "/"):
                return w
        return None

    def allowed(self, world, path):
        """Whether a process of `world` may have `path` open."""
        if not (path == self.dir or path.startswith(self.dir + "/") or path.startswith(self.cloud + "/")):
            return True  # outside the fleet: programs, libraries, terminals
        if path == world or path.startswith(world + "/"):
            return True
        if world == self.cloud:
            return False
        if path in (os.path.join(self.cloud, f) for f in CLOUD_FILES):
            return True
        share = os.path.join(self.cloud, "cameras", self.imei_of[world])
        return path == share or path.startswith(share + "/")


def environ(pid):
    try:
        with open("/proc/%s/environ" % pid, "rb") as f:
            raw = f.read()
    except OSError:
        return None
    env = {}
    for item in raw.split(b"\0"):
        k, sep, v = item.partition(b"=")
        if sep:
            env[k.decode(errors="replace")] = v.decode(errors="replace")
    return env


def fleet_processes(fleet):
    """(pid, world, env) of every process that belongs to a world or the cloud."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        env = environ(pid)
        if env is None:
            continue
        homes = {fleet.owner(env.get(k)) for k in ("SIM_WORLD", "DEVICE_ROOT")} - {None}
        if homes:
            out.append((int(pid), homes, env))
    return out


def command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def watch(fleet):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    seen = set()
    watched = {w: set() for w in fleet.worlds}

    def say(text):
        if text not in seen:
            seen.add(text)
            print(text, flush=True)

    while not stop:
        for pid, homes, env in fleet_processes(fleet):
            what = "%d (%s)" % (pid, command(pid)[:120])
            if len(homes) > 1:
                say("process %s belongs to more than one world: %s" % (what, " ".join(sorted(homes))))
                continue
            world = next(iter(homes))
            if world != fleet.cloud:
                watched[world].add(pid)
                want = fleet.prefix(world)
                if want is not None and "IPC_PREFIX" in env and env["IPC_PREFIX"] != want:
                    say("process %s of %s has the queue prefix %s, not %s" % (what, world, env["IPC_PREFIX"], want))
            paths = []
            try:
                paths.append(os.readlink("/proc/%d/cwd" % pid))
                fds = os.listdir("/proc/%d/fd" % pid)
            except OSError:
                continue
            for fd in fds:
                try:
                    paths.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
                except OSError:
                    pass
            for p in paths:
                if p.startswith("/") and not fleet.allowed(world, p):
                    say("process %s of %s has %s open" % (what, world, p))
        time.sleep(0.2)
    with open(os.path.join(fleet.dir, "watched"), "w") as f:
        for w in fleet.worlds:
            f.write("%s %d\n" % (os.path.basename(w), len(watched[w])))


def left_queues(prefix):
    """The queues and semaphores of a world's prefix that still exist."""
    rt = ctypes.CDLL("librt.so.1", use_errno=True)
    rt.mq_open.restype = ctypes.c_int
    out = []
    for q in QUEUES:
        name = ("/" + prefix + q).encode()
        fd = rt.mq_open(name, os.O_RDONLY | os.O_NONBLOCK)
        if fd >= 0:
            rt.mq_close(fd)
            out.append(name.decode())
    try:
        out += ["/dev/shm/" + f for f in os.listdir("/dev/shm") if f.startswith("sem." + prefix)]
    except OSError:
        pass
    return out


def scan_names(fleet, world):
    """Files of `world` that name another world's folder or another camera's IMEI."""
    others = [(w.encode(), os.path.basename(w)) for w in fleet.worlds if w != world]
    others += [(i.encode(), "IMEI " + i) for w, i in fleet.imei_of.items() if w != world]
    found = []
    for top, _, files in os.walk(world):
        for f in files:
            path = os.path.join(top, f)
            try:
                st = os.lstat(path)
                # Regular files only: a world's FIFOs would block the read.
                if not stat.S_ISREG(st.st_mode) or st.st_size > SCAN_LIMIT:
                    continue
                with open(path, "rb") as fh:
                    data = fh.read()
            except OSError:
                continue
            for needle, label in others:
                if needle in data:
                    found.append("%s names %s" % (path, label))
    return found


def photo_of_card(world, name):
    """Whether an upload is a file the camera sent: its original (a video's
    for a preview frame VInnnn_k.JPG) in DCIM and its transmit copy gone."""
    card = os.path.join(world, "card")
    original = name
    if name.startswith("VI") and "_" in name:
        original = "VID" + name[2:name.index("_")] + ".MP4"
    in_dcim = any(original in files for top, _, files in os.walk(os.path.join(card, "p1", "DCIM")))
    still_sent = os.path.exists(os.path.join(card, "p1", "TRANSMIT", name))
    return in_dcim and not still_sent


def cross(fleet, build):
    """Probes the crossings once camera A's (and B's) certificate is made,
    that is while their worlds are joined to the cloud."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    a = fleet.imeis[0]
    b = fleet.imeis[1] if len(fleet.imeis) > 1 else OUTSIDER
    certs = [os.path.join(fleet.cloud, "camera-%s.crt" % i) for i in (a, b) if i in fleet.imeis]
    log = os.path.join(fleet.dir, "crossings.log")
    with open(log, "w") as f:
        f.write("camera %s into camera %s\n" % (a, b))
    while not stop and not all(os.path.exists(c) for c in certs):
        time.sleep(0.2)
    if stop:
        return 1
    cloudsim = os.path.join(os.path.realpath(build), "sim/cloud/cloudsim")
    with open(log, "ab") as f:
        try:
            rc = subprocess.run([cloudsim, "cross", fleet.cloud, a, b], stdout=f, stderr=subprocess.STDOUT).returncode
        except OSError as e:
            f.write(("fleet-check: cannot run %s: %s\n" % (cloudsim, e.strerror)).encode())
            rc = 2
    with open(log, "a") as f:
        f.write("status %d\n" % rc)
    return rc


def crossings(fleet):
    """(refused, findings) of FLEET/crossings.log against CROSSINGS."""
    path = os.path.join(fleet.dir, "crossings.log")
    log = lines(path)
    head = log[0].split() if log else []
    if len(head) != 5 or not any(l.startswith("status ") for l in log):
        return 0, ["the deliberate crossings were not probed (%s)" % path]
    a, b = head[1], head[4]
    rows = [r.format(a=a, b=b) for r in CROSSINGS]
    refused = [r for r in rows if "refused: " + r in log]
    found = ["crossing not refused: %s" % r for r in rows if r not in refused]
    found += ["crossing: " + l for l in log if l.startswith("CROSSED") and l[len("CROSSED: "):] not in rows]
    if "status 0" not in log:
        found.append("the crossings' probe ended with %s" % [l for l in log if l.startswith("status ")][-1][7:])
    return len(refused), found


def report(fleet, road):
    statuses = lines(os.path.join(fleet.dir, "statuses"))
    problems = {n: [] for n in fleet.names}
    general = []
    uploads = {}

    def finding(text):
        """A finding about a world's process counts for that world."""
        for n, w in zip(fleet.names, fleet.worlds):
            if " of %s " % w in text:
                problems[n].append(text)
                return
        general.append(text)

    for l in lines(os.path.join(fleet.dir, "isolation.log")):
        if l.strip():
            finding(l)
    watched = dict(l.split(" ", 1) for l in lines(os.path.join(fleet.dir, "watched")) if " " in l)
    cameras_dir = os.path.join(fleet.cloud, "cameras")
    for i, (n, w, imei) in enumerate(zip(fleet.names, fleet.worlds, fleet.imeis)):
        st = statuses[i] if i < len(statuses) else "?"
        if st != "0":
            problems[n].append("run-sim ended with %s (see %s/run-sim.log)" % (st, w))
        share = os.path.join(cameras_dir, imei, "uploads")
        names = sorted(os.listdir(share)) if os.path.isdir(share) else []
        uploads[n] = len(names)
        for u in names:
            if not photo_of_card(w, u):
                problems[n].append("upload %s is not a sent photo of its card" % u)
            if u.upper().endswith(".JPG"):
                with open(os.path.join(share, u), "rb") as f:
                    data = f.read()
                if not data.startswith(b"\xff\xd8\xff") or b"\xff\xd9" not in data[-64:]:
                    problems[n].append("upload %s is not a whole JPEG" % u)
        synced = any(l.startswith("== in the cloud") for l in lines(os.path.join(w, "run-sim.log")))
        if synced and not names:
            problems[n].append("no upload under its camera")
        if watched.get(n, "0").strip() == "0":
            problems[n].append("the watch never saw a process of this world")
        problems[n] += scan_names(fleet, w)
        prefix = fleet.prefix(w)
        if prefix is None:
            problems[n].append("no queue prefix kept (run-sim did not lay out the world)")
        else:
            if prefix in (fleet.prefix(o) for o in fleet.worlds if o != w):
                problems[n].append("queue prefix %s shared with another world" % prefix)
            problems[n] += ["%s left behind" % q for q in left_queues(prefix)]
    # The cloud: cameras of the fleet only, every upload under its camera.
    if os.path.isdir(cameras_dir):
        for c in sorted(os.listdir(cameras_dir)):
            if c not in fleet.imeis:
                general.append("the cloud keeps a camera %s outside the fleet" % c)
    flat = [l for l in lines(os.path.join(fleet.cloud, "requests.log")) if " /upload/" in l]
    own = sum(len([l for l in lines(os.path.join(cameras_dir, i, "requests.log")) if " /upload/" in l])
              for i in fleet.imeis)
    if len(flat) != own:
        general.append("%d uploads reached the cloud, %d of them under a camera of the fleet" % (len(flat), own))
    refused, crossed = crossings(fleet)
    general += crossed
    for pid, homes, _ in fleet_processes(fleet):
        finding("process %d (%s) of %s still runs" % (pid, command(pid)[:120], " ".join(sorted(homes))))

    print()
    print("%-7s %-16s %-7s %-8s %s" % ("camera", "IMEI", "result", "uploads", "real"))
    for i, (n, imei) in enumerate(zip(fleet.names, fleet.imeis)):
        real = lines(os.path.join(fleet.dir, n, "real-time"))
        print("%-7s %-16s %-7s %-8d %s" % (n, imei, "failed" if problems[n] else "passed", uploads[n],
                                           real[0] if real else "?"))
    failed = [n for n in fleet.names if problems[n]]
    for n in failed:
        print("%s:" % n)
        for p in problems[n][:10]:
            print("  " + p)
    findings = [l for l in lines(os.path.join(fleet.dir, "isolation.log")) if l.strip()]
    print("isolation watch: %d finding%s (%s)" % (len(findings), "" if len(findings) == 1 else "s",
                                                  os.path.join(fleet.dir, "isolation.log")))
    print("crossings: %d of %d refused (%s)" % (refused, len(CROSSINGS), os.path.join(fleet.dir, "crossings.log")))
    memory = dict(l.split(" ", 1) for l in lines(os.path.join(fleet.dir, "cloud-memory")) if " " in l)
    print("cloud memory: peak %s kB, at the end %s kB" % (memory.get("peak_kb", "?"), memory.get("rss_kb", "?")))
    for g in general:
        print("fleet: " + g)
    bad = bool(failed or general)
    print("fleet: %d of %d cameras passed%s" % (len(fleet.names) - len(failed), len(fleet.names),
                                               "" if not bad else ", checks failed"))
    return 1 if bad else 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "watch":
        watch(Fleet(argv[1], argv[2]))
        return 0
    if len(argv) == 4 and argv[0] == "cross":
        return cross(Fleet(argv[1], argv[2]), argv[3])
    if len(argv) == 4 and argv[0] == "report":
        return report(Fleet(argv[1], argv[2]), argv[3])
    print(__doc__, file=sys.stderr)
    return 2
