"""One run of a road in its own world: the layout, the stand-ins, the wake,
then the timeline, the road's end checks and
the report."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

from . import checks, report, timeline
from .standins import Processes, StandInFailed, remove_ipc
from .world import LayoutFailed, World

POWER_OFF = "note power off"
OTHER_OFF = ("(watchdog reset)", "(every ISP program ended)")


def transcript_lines(w):
    return checks.lines(os.path.join(w.mcu, "transcript"))


def power_offs(w):
    """The transcript's power cuts other than a watchdog reset's or the one
    after every ISP program ended (the wake goes on after those)."""
    return [l for l in transcript_lines(w) if POWER_OFF in l and not any(x in l for x in OTHER_OFF)]


class Run:
    def __init__(self, o, root, build, world_dir):
        self.o = o
        self.root = root
        self.w = World(world_dir, build, root)
        self.prefix = "sim%d_" % os.getpid()
        self.env = dict(os.environ, SIM_SPEED=o.speed, IPC_PREFIX=self.prefix, SIM_CARD_DIR=self.w.card,
                        SIM_WORLD=self.w.dir)
        self.env.pop("DEVICE_ROOT", None)
        self.procs = Processes(self.w.dir, self.env)
        self.procs.on_end.append(lambda: remove_ipc(self.prefix))
        self.follower = timeline.Follower(os.path.join(self.w.isp, "tmp/app.log"))
        self.stamps = []  # (epoch, text) of the run's own events in the timeline
        self.mqtt_road = ""

    # ---- helpers
    def simctl(self, socket, *words, check=True, cwd=None):
        r = subprocess.run([self.w.bin("sim/common/simctl"), socket] + list(words), capture_output=True, text=True,
                           cwd=cwd, env=self.env)
        if check and r.returncode != 0:
            raise StandInFailed("simctl %s %s: %s" % (self.w.rel(socket) if cwd is None else socket, " ".join(words),
                                                       (r.stdout + r.stderr).strip().splitlines()[-1:] or "failed"))
        return r

    def wire(self, name, a, b, control, seed, faults, log):
        """The wire relay between two ttys, its control socket bound in
        WORLD/wire by a short relative name (a Unix socket path has 107
        bytes at most, whatever the world's path)."""
        p = self.procs.start(name, [self.w.bin("sim/wire/wire"), "--a", a, "--b", b, "--control", control,
                                    "--seed", str(seed)] + faults, log, cwd=self.w.wire)
        self.procs.await_ready(name, p, log, lambda: "ready" in checks.lines(log) and os.path.lexists(b)
                               and os.path.exists(os.path.join(self.w.wire, control)))

    # ---- the world
    def lay_out(self):
        o, w = self.o, self.w
        # The world's marker first: every program and simulator refuses a
        # folder without it.
        w.mark()
        for d in (w.mcu, w.cloud, w.logs, w.wire):
            os.makedirs(d, exist_ok=True)
        with open(w.p("ipc_prefix"), "w") as f:
            f.write(self.prefix + "\n")
        w.lay_out_isp(o, self.env)
        w.lay_out_modem(o)
        if o.road.name == "daily-sync":
            # The module's GPS has a fix for the daily synchronisation.
            with open(os.path.join(w.modem, "var/sim/modem.state"), "a") as f:
                f.write("gps.fix=%s,%s\n" % checks.DAILY_FIX)
        card_log = w.lay_out_card(o)
        p = self.procs.start("cardsim gadget-watch", [w.bin("sim/card/cardsim"), "gadget-watch", w.card], card_log,
                             append=True)
        w.fill_card(o, card_log)
        self.procs.expect_alive("cardsim gadget-watch", p, card_log)

    def faults(self):
        o = self.o
        if o.wire_faults is None:
            return []
        half = repr(float(o.wire_faults) / 2)
        return ["-c", "rate both drop " + half, "-c", "rate both corrupt " + half, "-c", "rate both burst " + o.wire_burst]

    def links(self):
        """The MCU on the ISP's /dev/ttyS1, directly or through the wire
        relay; the Modem's UART joined to the ISP's /dev/ttyS0 by the relay,
        with the same faults."""
        w = self.w
        if self.o.wire_faults is not None:
            self.wire("the wire relay of the MCU", os.path.join(w.isp, "dev/ttyS1"), os.path.join(w.wire, "mcu-tty"),
                      "control", 14, self.faults(), os.path.join(w.logs, "wire.log"))
            self.mcu_link = ["--dir", w.mcu, "--attach", os.path.join(w.wire, "mcu-tty"),
                             "--modem-i2c", os.path.join(w.modem, "dev/i2c-2")]
        else:
            self.mcu_link = ["--world", w.dir]
        self.wire("the wire relay of the Modem", os.path.join(w.isp, "dev/ttyS0"), os.path.join(w.modem, "dev/ttyHS0"),
                  "modem-control", 17, self.faults(), os.path.join(w.logs, "modem-wire.log"))

    def cloud(self):
        """cloudsim and its MQTT broker (or another's cloud, --cloud), the
        Modem's way to it, and what the cloud serves on this road."""
        o, w = self.o, self.w
        log = os.path.join(w.logs, "cloudsim.log")
        with open(log, "ab") as f:
            if o.cloud:
                # Another's cloud: its way in, and this camera's share of what it keeps.
                for name in ("port", "mqtt_port", "ca.crt", "update_key.pub", "control"):
                    self._link(os.path.join(o.cloud, name), os.path.join(w.cloud, name))
                for name in ("uploads", "documents", "requests.log"):
                    self._link(os.path.join(o.cloud, "cameras", o.imei, name), os.path.join(w.cloud, name))
                ok = subprocess.run([os.path.join(self.root, "sim/world/connect-cloud"), w.dir, "up", o.cloud],
                                    stdout=f, stderr=subprocess.STDOUT, env=self.env).returncode == 0
            else:
                self.procs.on_end.append(lambda: subprocess.run(
                    [os.path.join(self.root, "sim/world/start-cloud"), "--stop", w.cloud],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env))
                ok = subprocess.run([os.path.join(self.root, "sim/world/start-cloud"), w.cloud, w.build, w.logs],
                                    stdout=f, stderr=subprocess.STDOUT, env=self.env).returncode == 0 and \
                    subprocess.run([os.path.join(self.root, "sim/world/connect-cloud"), w.dir, "up"],
                                   stdout=f, stderr=subprocess.STDOUT, env=self.env).returncode == 0
        if not ok:
            raise StandInFailed("the cloud did not start (see %s): %s" % (w.rel(log), checks.lines(log)[-1:]))
        with open(os.path.join(w.cloud, "mqtt_port")) as f:
            self.env["SIM_MQTT_PORT"] = f.read().strip()
        control = os.path.join(w.cloud, "control")
        if o.road.name == "config-change" or o.cloud_config:
            self.simctl(control, "reply", w.cloud_config(o))
        if o.update_kind:
            name = w.update_file(o)
            sig = [o.signature] if o.signature else []
            if o.update_kind == "update":
                self.simctl(control, "update", o.update, name, *sig)
            else:
                self.simctl(control, "update-modem", name, *sig)

    @staticmethod
    def _link(target, link):
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)

    def setup(self):
        o, w = self.o, self.w
        if not o.setup:
            return
        log = os.path.join(w.logs, "setup.log")
        with open(log, "ab") as f:
            r = subprocess.run(["bash", "-c", o.setup], stdout=f, stderr=subprocess.STDOUT,
                               env=dict(self.env, WORLD=w.dir, BUILD=w.build))
        if r.returncode != 0:
            raise LayoutFailed("the setup command failed (see %s)" % w.rel(log))

    # ---- the wake
    def mcu_commands(self):
        now = int(time.time())
        s = self.o.road
        cmds = ["-c", "set camera_state %d" % s.camera_state, "-c", "set rtc_epoch %d" % now,
                "-c", "set install_epoch %d" % (now - 90 * 86400)]
        if s.name == "first-boot":
            # The battery is read (and the Modem switched on) once the card is
            # formatted; until then the MCU leaves the fuel-gauge requests
            # (answer member 71) unanswered and the ISP asks again.
            cmds += ["-c", "fault drop count=-1 on=71"]
        if s.name == "instant-mqtt":
            # When the ISP powers the Modem off, the MCU waits for the Modem's
            # low power and keeps it powered and asleep.
            cmds += ["-c", "modem sleep-wait 60000"]
        return cmds

    def start_mcu(self, extra, ready):
        log = os.path.join(self.w.logs, "mcu.log")
        p = self.procs.start("mcusim", [self.w.bin("sim/mcu/mcusim")] + self.mcu_link + self.mcu_commands() + extra, log)
        self.procs.await_ready("mcusim", p, log, ready)

    def freeze_when_capturing(self, stop):
        """frozen: camhub stops, by its pid in the world, once it captures."""
        w = self.w
        while not stop.is_set():
            if "to STATE_CAPTUREDETECTION" in checks.text(os.path.join(w.isp, "tmp/app.log")):
                pid = (checks.lines(os.path.join(w.isp, "var/sim/pids/camhub")) or [""])[0].strip()
                if pid.isdigit():
                    try:
                        os.kill(int(pid), signal.SIGSTOP)
                        self.stamps.append((time.time(), "camhub stopped (SIGSTOP, pid %s)" % pid))
                        with open(w.p("frozen"), "w") as f:
                            f.write("%d\n" % time.time_ns())
                    except OSError:
                        pass
                return
            stop.wait(0.01)

    def wake(self):
        o, w = self.o, self.w
        s = o.road
        if os.access(w.bin("sim/watchdog/wdogsim"), os.X_OK):
            log = os.path.join(w.logs, "wdogsim.log")
            p = self.procs.start("wdogsim", [w.bin("sim/watchdog/wdogsim"), "--world", w.dir], log)
            self.procs.expect_alive("wdogsim", p, log)
        modem_program = w.bin("uplinkd/uplinkd")
        if s.name in ("instant", "instant-mqtt"):
            w.instant_mode_on()
            if s.name == "instant":
                # The cloud asks for the command until it has its result.
                self.simctl(os.path.join(w.cloud, "control"), "command", o.command, *([o.imei] if o.cloud else []))
        if s.name == "instant-state":
            modem_program = w.bin("sim/modemscript/modemscript")
            with open(os.path.join(w.modem, "var/sim/instant_query"), "w") as f:
                f.write(o.query + "\n")
        if o.card or s.name == "card-lent":
            # The card's files before the wake, for the card roads' end checks.
            with open(w.p("card-before.txt"), "wb") as f:
                subprocess.run([os.path.join(self.root, "sim/world/card-roads"), "manifest", w.dir], stdout=f, check=True)
        stop = threading.Event()
        if s.name == "frozen":
            t = threading.Thread(target=self.freeze_when_capturing, args=(stop,), daemon=True)
            t.start()
        programs = ["--isp-program", w.bin("camhub/camhub")]
        if os.access(w.bin("wdmd/wdmd"), os.X_OK):
            programs += ["--isp-program", w.bin("wdmd/wdmd")]
        self.start_mcu(["--isp-root", w.isp, "--isp-logs", w.logs,
                        "--bootloader", w.bin("sim/bootloader/sim-bootloader")] + programs +
                       ["--modem-program", modem_program, "--modem-root", w.modem,
                        "--modem-monitor", w.bin("sim/monitor/monitoring")],
                       lambda: os.path.exists(os.path.join(w.mcu, "control")))
        control = os.path.join(w.mcu, "control")
        self.simctl(control, "wake", s.wake)
        print("waking the ISP for %s (at most %ds) ..." % (s.wake, o.seconds), flush=True)
        if s.name == "instant-mqtt":
            self.mqtt_wakes()
        self.ended = self.wait_end(1, first_boot=s.name == "first-boot")
        self.second_ended = ""
        reason = "6" if o.update_kind == "updateModem" else "5"
        record = checks.text(os.path.join(w.modem, "usrdata/ModHasRebooted.req"))
        if o.update_kind and not o.signature and "(ready to sleep)" in self.ended and \
                record.partition(",")[2].strip() == reason:
            # A signed update asked for the Modem's reboot: the next wake
            # (test button) brings uplinkd up again, and its camera document
            # reports the update done.
            print("waking the ISP again for test, after the Modem's update (at most %ds) ..." % o.seconds, flush=True)
            for _ in range(50):
                if self.simctl(control, "wake", "test", check=False).returncode == 0:
                    break
                time.sleep(0.1)
            self.second_ended = self.wait_end(2)
        stop.set()
        if o.wire_faults is not None:
            for sock, out in (("control", "wire-stats.txt"), ("modem-control", "modem-wire-stats.txt")):
                r = self.simctl(sock, "stats", check=False, cwd=w.wire)
                with open(os.path.join(w.logs, out), "w") as f:
                    f.write(r.stdout)

    def wait_end(self, n, first_boot=False):
        """The n-th power cut of the wake's end, or "" when the time ran out."""
        w = self.w
        held_fuel = first_boot
        end = time.monotonic() + self.o.seconds
        while time.monotonic() < end:
            if held_fuel and re.search(r"SD Format (Success|Failed)", checks.text(os.path.join(w.isp, "tmp/app.log"))):
                self.simctl(os.path.join(w.mcu, "control"), "fault", "clear", check=False)
                held_fuel = False
            offs = power_offs(w)
            if len(offs) >= n:
                return offs[n - 1]
            time.sleep(0.1)
        return ""

    def mqtt_wakes(self):
        """instant-mqtt: once the camera sleeps with its Modem in low power,
        the cloud publishes the command over MQTT to the camera's thing: the
        Modem wakes, the MCU wakes the ISP for the instant request, and the
        run ends at the power cut after that wake."""
        o, w = self.o, self.w
        try:
            with open(os.path.join(w.modem, "etc/uplinkd_conf.json")) as f:
                thing = json.load(f).get("thingName", "")
        except (OSError, ValueError):
            thing = ""
        end = time.monotonic() + o.seconds
        while time.monotonic() < end:
            t = checks.text(os.path.join(w.mcu, "transcript"))
            if not self.mqtt_road and "note power off (ready to sleep)" in t and "note modem low power on" in t:
                # A pause starts now and lasts an hour.
                extra = ["startTime=%d" % time.time(), "duration=3600"] if o.command == "pauseCamera" else []
                r = self.simctl(os.path.join(w.cloud, "control"), "instant", o.command, thing, *extra, check=False)
                with open(os.path.join(w.logs, "instant-request.log"), "a") as f:
                    f.write(r.stdout + r.stderr)
                if r.returncode == 0:
                    now = time.time()
                    line = "cloud: instant %s published over MQTT to %s" % (o.command, thing)
                    with open(os.path.join(w.cloud, "instant-request"), "w") as f:
                        f.write(timeline.utc(now) + " " + line + "\n")
                    self.stamps.append((now, line))
                    self.mqtt_road = "asked"
            if self.mqtt_road == "asked" and t.count("note power off (ready to sleep)") >= 2:
                self.mqtt_road = "done"
                self.modem_asleep(t.count("note modem low power on"))
                return
            time.sleep(0.1)

    def modem_asleep(self, times, limit_s=5.0):
        """Waits until the Modem's SDK has turned its autosleep on as often
        as the MCU saw its low power (uplinkd tells the MCU first)."""
        journal = os.path.join(self.w.modem, "var/sim/modem.journal")
        end = time.monotonic() + limit_s
        while checks.text(journal).count("Ql_Autosleep_Enable(1) = 0") < times and time.monotonic() < end:
            time.sleep(0.05)

    # ---- the whole run
    def run(self):
        o, w = self.o, self.w
        label = (o.road.name + ": " if o.road.name != o.name else "") + o.name + (" with sync" if o.sync else "")
        print("world: %s (%s, SIM_SPEED=%s%s)" % (w.dir, label, o.speed, report.faults_text(o)), flush=True)
        try:
            self.lay_out()
            self.links()
            self.cloud()
            self.setup()
            self.follower.start()
            self.wake()
        except (StandInFailed, LayoutFailed) as e:
            self.procs.end()
            self.follower.finish()
            print("run-sim: %s" % e, file=sys.stderr)
            return 1
        finally:
            self.procs.end()
            self.follower.finish()
        return report.wake(self)
