"""--cuts N: N wakes, each cut at a moment of its finishing by
sim/world/cut-at (as the wake's --setup), each in a world of its own under
one folder; then the card's check of each and a table of moment, N and
result."""
import os
import shlex
import subprocess
import sys

from .standins import last_line

SECONDS = 240  # a wake, its cut, the boot again and the sleep


def plan(moments, count):
    """(moment, N) of each run: the moments in turn, N from 1 upwards."""
    return [(moments[k % len(moments)], k // len(moments) + 1) for k in range(count)]


def run_cuts(o, script, build, root, folder):
    cut_at = os.path.join(root, "sim", "world", "cut-at")
    os.makedirs(folder, exist_ok=True)
    got = subprocess.run([cut_at, "moments"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    moments = got.stdout.split()
    if got.returncode != 0 or not moments:
        print("run-sim: %s moments: %s" % (cut_at, got.stdout.strip() or "no moments"), file=sys.stderr)
        return 1
    seconds = str(o.seconds) if o.seconds_given else str(SECONDS)
    print("%d power cut%s, SIM_SPEED=%s: %s" % (o.cuts, "" if o.cuts == 1 else "s", o.speed, folder), flush=True)
    table, failed = [], []
    for k, (moment, n) in enumerate(plan(moments, o.cuts), 1):
        name = "cut-%d" % k
        w = os.path.join(folder, name)
        road = "video" if moment == "mux" else "detection"
        setup = '%s arm "$WORLD" "$BUILD" %s %d' % (shlex.quote(cut_at), moment, n)
        args = [road, "--world", w, "--build", build, "--speed", o.speed, "--seconds", seconds, "--setup", setup]
        sys.stdout.write("%-7s %-11s %-3d " % (name, moment, n))
        sys.stdout.flush()
        with open(os.path.join(folder, name + ".log"), "wb") as log:
            rc = subprocess.run([sys.executable, script] + args, stdout=log, stderr=subprocess.STDOUT).returncode
        with open(os.path.join(folder, name + ".check"), "wb") as log:
            check = subprocess.run([cut_at, "check", w], stdout=log, stderr=subprocess.STDOUT).returncode
        result = "passed" if rc == 0 and check == 0 else ("run failed" if rc != 0 else "check failed")
        print(result, flush=True)
        table.append("%-7s %-11s %-3d %s" % (name, moment, n, result))
        if result != "passed":
            failed.append((name, rc))
    print()
    print("%-7s %-11s %-3s %s" % ("world", "moment", "N", "result"))
    print("\n".join(table))
    for name, rc in failed:
        which = name + (".log" if rc != 0 else ".check")
        print("%s: %s" % (name, last_line(os.path.join(folder, which))))
    print("%d of %d cuts passed" % (o.cuts - len(failed), o.cuts))
    print()
    print("worlds: %s/cut-K, run-sim's output of each: %s/cut-K.log, the card's check: %s/cut-K.check"
          % (folder, folder, folder))
    return 1 if failed else 0
