"""The build run-sim needs: the Debian packages (scripts/bootstrap), then
the programs of the world, showing ninja's progress and, on failure, the
compiler's error."""
import os
import re
import shutil
import subprocess
import sys
import time

TARGETS = ("camhub wdmd uplinkd memtap mcusim cardsim sim-bootloader sim-factory-config bootkeep simctl wire wdogsim "
           "worldbin imgfinish overlay_assets cloudsim modemtools modemscript monitoring pidof_standin").split()
STATUS = re.compile(r"^\[(\d+)/(\d+)\] ")


class BuildFailed(Exception):
    pass


def _progress(proc, out):
    """Ninja's status line: rewritten in place on a terminal, a line every
    few seconds otherwise. Returns every line of the build's output."""
    tty = out.isatty()
    width = shutil.get_terminal_size((100, 20)).columns - 1
    kept, last = [], 0.0
    for line in proc.stdout:
        line = line.rstrip("\n")
        kept.append(line)
        m = STATUS.match(line)
        if not m:
            continue
        now = time.monotonic()
        if tty:
            out.write("\r\033[K" + ("build " + line)[:width])
            out.flush()
        elif now - last >= 5 or m.group(1) == m.group(2):
            last = now
            out.write("build %s\n" % line[:120])
            out.flush()
    if tty:
        out.write("\r\033[K")
        out.flush()
    return kept


def _error_lines(lines):
    """The compiler's error: from the first FAILED line, at most 60 lines."""
    start = next((i for i, l in enumerate(lines) if l.startswith("FAILED:")), max(0, len(lines) - 30))
    return [l for l in lines[start:] if not STATUS.match(l)][:60]


def build(root, jobs=None, out=sys.stderr):
    """Installs what is missing and builds build/host; returns the build folder."""
    if subprocess.run([os.path.join(root, "scripts", "bootstrap")]).returncode != 0:
        raise BuildFailed("scripts/bootstrap failed")
    build_dir = os.path.join(root, "build", "host")
    steps = [(["cmake", "-S", root, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], "configure"),
             (["cmake", "--build", build_dir, "-j", str(jobs or os.environ.get("CAM_JOBS") or os.cpu_count() or 4),
               "--target"] + list(TARGETS), "build")]
    for argv, what in steps:
        started = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        lines = _progress(proc, out)
        if proc.wait() != 0:
            for l in _error_lines(lines):
                out.write(l + "\n")
            raise BuildFailed("the %s of %s failed (cmake's output above)" % (what, build_dir))
        if what == "build":
            out.write("build: %s built (%.0f s)\n" % (os.path.relpath(build_dir, root), time.monotonic() - started))
    return build_dir
