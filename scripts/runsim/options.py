"""run-sim's arguments: argparse for the words, then one check a value, each
failing with exit 2, a usage line and one line saying what is wrong."""
import argparse
import os
import re
import sys

from . import roads

USAGE = "run-sim [SCENARIO] [options]   (run-sim --help: every road and option)"

HELP_HEAD = """\
Runs the simulated camera: builds the tree, lays out a fresh world, and lets
the simulated MCU wake the ISP; prints a timeline of the wake and where the
finished photos are.

  run-sim [SCENARIO] [--sync] [--seconds N] [--speed N] [--world DIR]
          [--wire-faults RATE [--wire-burst N]] [--setup COMMAND] [--build DIR]
          [--card full|read-only|removed] [--imei IMEI] [--cloud DIR]
  run-sim config-change [--cloud-config KEY=VALUE]... [options]
  run-sim [detection|video|timelapse|test-button] --update VERSION [bad|nosig] [options]
  run-sim [detection|video|timelapse|test-button] --update-modem [bad|nosig] [options]
  run-sim --all [--wire-faults RATE [--wire-burst N]] [--speed N] [--seconds N] [--world DIR] [--build DIR]
  run-sim --cuts N [--speed N] [--seconds N] [--world DIR] [--build DIR]
  run-sim --list

SCENARIO (default detection):
{scenarios}

The MCU wakes the ISP (boot values through the boot loader, then camhub and
wdmd), the camera captures, finishes, powers down and asks for
ready-to-sleep, and the MCU cuts the power: the run ends there. Every world
has its cloud: cloudsim (HTTPS on a loopback port, WORLD/cloud/port) and its
MQTT broker (mosquitto, mutual TLS, WORLD/cloud/mqtt_port); the Modem's
thing name is its IMEI. While the Modem is powered its monitoring process
(sim/monitor) holds uplinkd's FIFOs; what uplinkd asked of it is in
WORLD/modem/var/sim/monitor.journal. The newest world is also worlds/latest.
"""

HELP_TAIL = """\
Exit status: 0 when the scenario reached its end (power cut after
ready-to-sleep), 1 when it did not (or a stand-in did not start), 2 for bad
arguments. config-change, --cloud-config, --update and the card's roads: 1
also when their checks fail.
"""

OPTIONS = [
    (("--sync",), dict(action="store_true", help="""\
the camera synchronises after its capture (sync frequency 0, the media
password of a camera that synced before): the photos reach the cloud
(WORLD/cloud/uploads), whose names the run prints; a wake that ends with no
photo there counts as failed. The card's DCIM files are then encrypted with
that password: the run prints the command that decrypts one""")),
    (("--seconds",), dict(metavar="N", help="""\
real seconds the wake may take before the run counts as failed (default
120, with --wire-faults 900)""")),
    (("--speed",), dict(metavar="N", default="10", help="""\
SIM_SPEED, device time runs N times faster (default 10; the camera's own
work, e.g. finishing a photo, takes real time: much above 10 a Modem waiting
60 s of device time for the sync type may give up before the capture ends)""")),
    (("--world",), dict(metavar="DIR", help="where to lay the world (default worlds/<time>-<scenario>)")),
    (("--wire-faults",), dict(metavar="RATE", help="""\
put the wire relay between camhub and the simulated MCU, dropping RATE/2 and
corrupting RATE/2 of the bytes in both directions (RATE 0-1, e.g. 0.05); the
same faults on the wire between the ISP's and the Modem's UARTs (that wire
is always there)""")),
    (("--wire-burst",), dict(metavar="N", default="10", help="""\
with --wire-faults: the damaged bytes come in runs of N bytes on average
(default 10, about a millisecond of line noise at 115200 baud), RATE staying
their share; 1 damages bytes one by one""")),
    (("--setup",), dict(metavar="COMMAND", help="""\
run COMMAND (through bash, with WORLD and BUILD set) once the world is laid
out and before the wake, e.g. "$BUILD/sim/card/cardsim remove $WORLD/card",
or "echo IMP_ISP_Open > $WORLD/isp/var/sim/media.fail\"""")),
    (("--command",), dict(metavar="NAME", default="takePhoto", help="""\
instant: the cloud's camera command (takePhoto, takeVideo, formatSD,
pauseCamera, updateStatus, ...); instant-mqtt: takePhoto, formatSD,
factoryReset or pauseCamera (default takePhoto)""")),
    (("--query",), dict(metavar="TYPE", default="4", help="""\
instant-state: the query type (0 photo, 1 video, 2 format, 3 factory reset,
4 sync, 5 ignore, 6 pause; default 4)""")),
    (("--cloud-config",), dict(metavar="KEY=VALUE", action="append", default=[], help="""\
a key of the cloud's "config" object in its reply (VALUE as JSON, or else as
text; implies --sync); repeatable. The run checks captureMode, multiShot,
timeLapse, motionDelay and smallPicWidth where the camera keeps them (values
the camera bounds count as not arrived)""")),
    (("--update",), dict(metavar="VERSION", help="""\
[bad|nosig] the cloud publishes an update of uplinkd to VERSION (N.N.N[-N],
newer than uplinkd's own; implies --sync): a script
WORLD/cloud/files/uplinkd_VERSION.run signed with the world's update key, or
with a wrong (bad) or no (nosig) signature. Signed: uplinkd downloads,
verifies and runs it ("opkg install" in WORLD/modem/var/sim/tools.journal),
asks the monitoring process for its reboot ("rebootAuto"), the MCU wakes the
ISP once more (test button) and the next camera document reports the update
done. bad or nosig: the download is refused and deleted, nothing is
installed and the wake ends normally. The run fails when the road did not
end so""")),
    (("--update-modem",), dict(action="store_true", help="""\
[bad|nosig] the same road for the modem firmware: a package
WORLD/cloud/files/ipth_package.bin kept in
WORLD/modem/usrdata/cache/fota/ for the recovery, then a reboot into
recovery ("sysReboot recovery"). One of --update and --update-modem""")),
    (("--build",), dict(metavar="DIR", help="""\
use the programs already built in DIR (no install, no build); default:
install what is missing and build build/host, showing ninja's progress""")),
    (("--card",), dict(metavar="STATE", help="""\
full, read-only or removed: the card before a detection or timelapse wake,
and the end the wake must reach (full: the first photo's finishing fails,
the capture ends in one error, the power-down frees 100 MiB; read-only and
removed: the capture ends in one error and the camera sleeps)""")),
    (("--imei",), dict(metavar="IMEI", default="352099001761481", help="""\
the IMEI of the Modem (WORLD/modem/var/sim/modem.state; default
352099001761481); the media password of --sync is derived from it""")),
    (("--cloud",), dict(metavar="DIR", help="""\
join the cloud already running in DIR (e.g. scripts/run-fleet's) instead of
starting one""")),
    (("--all",), dict(action="store_true", help="""\
run every road of --list one after another, each by a run-sim of its own in
its own world under one folder (--world DIR, default worlds/<time>-all; a
road's output is DIR/ROAD.log), with --speed, --seconds and --wire-faults
passed on; then print a table of road, result, device time and real time.
Device time is the MCU's clock from the power-on to the last power cut
after ready-to-sleep: device waits run SIM_SPEED times faster, but the
camera's own work (finishing) takes real time, so it counts SIM_SPEED times
there; "~" marks SIM_SPEED x real time. Exit status 1 when any road failed""")),
    (("--cuts",), dict(metavar="N", help="""\
N wakes, each with a power cut during its finishing (sim/world/cut-at arm
as its --setup): the moments of "sim/world/cut-at moments" in turn, cut at
the first run of the moment's program, then at the second when the moments
come round again, and so on (mux on a video wake, the others on a
detection wake); each in its own world DIR/cut-K (--world DIR, default
worlds/<time>-cuts; its output DIR/cut-K.log), then "sim/world/cut-at
check" of it (DIR/cut-K.check): the cut happened, the camera slept, every
JPEG and MP4 of the card is whole and nothing stored before the cut is
lost. Prints a table of moment, N and result (--seconds default 240).
Exit status 1 when any run or check failed""")),
    (("--list",), dict(action="store_true", help="print the roads of --all, one a line")),
]


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("usage: %s\n%s: %s\n" % (USAGE, self.prog, message))
        sys.exit(2)


class Formatter(argparse.RawDescriptionHelpFormatter):
    def _split_lines(self, text, width):
        return text.splitlines()


def parser():
    p = Parser(prog="run-sim", usage=USAGE, formatter_class=Formatter,
               description=HELP_HEAD.format(scenarios=roads.scenario_help()), epilog=HELP_TAIL)
    p.add_argument("scenario", nargs="?", metavar="SCENARIO", help="one of the scenarios above")
    for names, kw in OPTIONS:
        p.add_argument(*names, **kw)
    p.add_argument("--signature", choices=("bad", "nosig"), help=argparse.SUPPRESS)
    return p


def _signature_words(argv):
    """The word after --update VERSION or --update-modem, when it is bad or
    nosig, as --signature WORD."""
    out = []
    i = 0
    while i < len(argv):
        out.append(argv[i])
        if argv[i] in ("--update", "--update-modem"):
            if argv[i] == "--update" and i + 1 < len(argv):
                i += 1
                out.append(argv[i])
            if i + 1 < len(argv) and argv[i + 1] in ("bad", "nosig"):
                out += ["--signature", argv[i + 1]]
                i += 1
        i += 1
    return out


def parse(argv, p=None):
    """The options of a run, checked; exits 2 on a bad argument."""
    p = p or parser()
    o = p.parse_args(_signature_words(argv))
    bad = p.error

    def whole(name, text):
        if not re.fullmatch(r"[0-9]+", text):
            bad("%s takes a whole number (not %r)" % (name, text))
        return int(text)

    if o.all and (o.scenario or o.sync or o.setup or o.cloud):
        bad("--all runs every road; give it no scenario, --sync, --setup or --cloud")
    if o.cuts is not None:
        if not re.fullmatch(r"[1-9][0-9]*", o.cuts):
            bad("--cuts takes a number of runs from 1 (not %r)" % o.cuts)
        o.cuts = int(o.cuts)
        if o.all or o.scenario or o.sync or o.setup or o.cloud:
            bad("--cuts chooses its own wakes; give it no scenario, --all, --sync, --setup or --cloud")
    name = o.scenario or roads.DEFAULT
    if name not in roads.BY_NAME:
        bad("unknown road %r (scripts/run-sim --list)" % name)
    s = roads.BY_NAME[name]
    o.seconds_given = o.seconds is not None
    o.seconds = whole("--seconds", o.seconds) if o.seconds is not None else (900 if o.wire_faults else 120)
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", o.wire_burst) or float(o.wire_burst) < 1:
        bad("--wire-burst takes a mean length of at least 1")
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", o.speed) or float(o.speed) <= 0:
        bad("--speed takes a positive number (not %r)" % o.speed)
    if not re.fullmatch(r"[A-Za-z]+", o.command):
        bad("--command takes a command name")
    if not re.fullmatch(r"[0-9]+", o.query):
        bad("--query takes a query type number")
    if name == "instant-mqtt" and o.command not in roads.MQTT_COMMANDS:
        bad("instant-mqtt --command takes %s" % ", ".join(roads.MQTT_COMMANDS))
    if o.card is not None:
        if o.card not in ("full", "read-only", "removed"):
            bad("--card takes full, read-only or removed")
        if s.name not in ("detection", "timelapse"):
            bad("--card goes with a detection or timelapse wake, not %s" % s.name)
    for kv in o.cloud_config:
        if not re.fullmatch(r"[A-Za-z][A-Za-z0-9]*=.+", kv):
            bad("--cloud-config takes KEY=VALUE")
    if o.update is not None and o.update_modem:
        bad("one of --update and --update-modem")
    if o.update is not None and not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+(-[0-9]+)?", o.update):
        bad("--update takes a version N.N.N-N")
    if o.signature and o.update is None and not o.update_modem:
        bad("bad and nosig follow --update VERSION or --update-modem")
    if o.wire_faults is not None and not re.fullmatch(r"0(\.[0-9]+)?|1(\.0+)?", o.wire_faults):
        bad("--wire-faults takes a rate from 0 to 1")
    if not re.fullmatch(r"[0-9]{15}", o.imei):
        bad("--imei takes 15 digits")
    if o.cloud is not None:
        c = o.cloud
        if not (os.path.isfile(os.path.join(c, "port")) and os.path.isfile(os.path.join(c, "ca.crt"))
                and os.path.exists(os.path.join(c, "control"))):
            bad("no cloud running in %s" % c)
        o.cloud = os.path.realpath(c)
    if o.build is not None:
        b = o.build
        if not os.path.isdir(b):
            bad("--build: no folder %s" % b)
        if not os.access(os.path.join(b, "camhub", "camhub"), os.X_OK):
            bad("--build: %s holds no build of this tree (no camhub/camhub)" % b)
        o.build = os.path.realpath(b)
    o.road = s
    o.name = s.base or s.name
    o.card = o.card or s.card
    o.update_kind = "update" if o.update is not None else ("updateModem" if o.update_modem else "")
    o.sync = bool(o.sync or s.sync or o.cloud_config or o.update_kind)
    return o
