"""The machine a benchmark ran on, for its output: cores, CPU model, load."""
import os


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def describe():
    """One line: "15 cores (nproc), AMD EPYC, load 3.1 2.8 2.5"."""
    one, five, fifteen = os.getloadavg()
    return "%d cores (nproc), %s, load average %.1f %.1f %.1f" % (
        len(os.sched_getaffinity(0)), cpu_model(), one, five, fifteen)
