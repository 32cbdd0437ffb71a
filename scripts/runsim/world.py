"""A world's layout: the ISP's and the Modem's device roots (through the
build's layout tools: worldbin, sim-bootloader, cardsim), the card, the
configuration of the scenario, and the files the cloud serves."""
import json
import os
import subprocess
import time


class LayoutFailed(Exception):
    pass


def media_password(build, imei):
    """The media password the Modem derives from its IMEI: "openssl passwd
    -1" with the build's salt, as uplinkd does (its 22 characters)."""
    salt = ""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("UPLINKD_MEDIA_SALT:"):
                    salt = line.split("=", 1)[1].strip()
    except OSError:
        pass
    r = subprocess.run(["openssl", "passwd", "-1", "-salt", salt, "-stdin"], input=imei + "\n",
                       capture_output=True, text=True)
    password = r.stdout.strip().split("$")[-1] if r.returncode == 0 else ""
    if not salt or len(password) != 22:
        raise LayoutFailed("cannot derive the media password (no UPLINKD_MEDIA_SALT in %s/CMakeCache.txt?)" % build)
    return password


def decrypt_command(password, card_file):
    """The one command that decrypts a card file of a synced camera (the
    password in openssl's environment, not on its command line, which every
    user of the machine sees)."""
    stem, ext = os.path.splitext(os.path.basename(card_file))
    return "MEDIA_PASS='%s' openssl enc -d -aes-128-cbc -md sha256 -pass env:MEDIA_PASS -in %s -out %s" % (
        password, card_file, stem + "-decrypted" + ext)


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


class World:
    def __init__(self, path, build, root):
        self.dir = path
        self.build = build
        self.root = root
        self.isp = os.path.join(path, "isp")
        self.modem = os.path.join(path, "modem")
        self.card = os.path.join(path, "card")
        self.mcu = os.path.join(path, "mcu")
        self.cloud = os.path.join(path, "cloud")
        self.logs = os.path.join(path, "logs")
        self.wire = os.path.join(path, "wire")

    def p(self, *parts):
        return os.path.join(self.dir, *parts)

    def rel(self, path):
        """A path as the run prints it after its first line: in the world."""
        r = os.path.relpath(path, self.dir)
        return path if r.startswith("..") else r

    def bin(self, *parts):
        return os.path.join(self.build, *parts)

    def tool(self, argv, log, env=None):
        with open(log, "ab") as f:
            r = subprocess.run(argv, stdout=f, stderr=subprocess.STDOUT, env=env)
        if r.returncode != 0:
            raise LayoutFailed("%s failed (exit %d, see %s)" % (os.path.basename(argv[0]), r.returncode, self.rel(log)))

    def mark(self):
        """Makes the folder a world's (its marker), through worldbin."""
        os.makedirs(self.dir, exist_ok=True)
        r = subprocess.run([self.bin("sim/common/worldbin"), "--world", self.dir], capture_output=True, text=True)
        if r.returncode != 0:
            raise LayoutFailed((r.stderr or r.stdout).strip() or "worldbin --world failed (exit %d)" % r.returncode)

    def isp_env(self, env):
        return dict(env, DEVICE_ROOT=self.isp)

    def lay_out_isp(self, o, env):
        s = o.road
        boot_log = os.path.join(self.logs, "bootloader.log")
        # The ISP's programs: the card's and the flash stand-ins and harmless
        # host programs in /var/sim/bin, the only PATH the platform gives
        # camhub's children.
        self.tool([self.bin("sim/common/worldbin"), self.isp, self.bin("sim/card/bin"), self.bin("sim/bootloader/bin")],
                  boot_log)
        # Flash, boot tags and the kernel command line of the ISP.
        self.tool([self.bin("sim/bootloader/sim-bootloader"), "prepare"], boot_log, self.isp_env(env))
        for d in ("system/bin", "tmp", "config", "dev", "proc", "system/opt"):
            os.makedirs(os.path.join(self.isp, d), exist_ok=True)
        for name, target in (("system/bin/bootkeep", "tools/bootkeep/bootkeep"),
                             ("var/sim/bin/bootkeep", "tools/bootkeep/bootkeep"),  # also run without its path
                             ("system/bin/memtap", "tools/memtap/memtap"),
                             ("system/bin/imgfinish", "tools/imgfinish/imgfinish")):
            link = os.path.join(self.isp, name)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(self.bin(target), link)
        bootkeep = os.path.join(self.isp, "system/bin/bootkeep")
        self.tool([bootkeep, "--set", "tovi", "multishot", str(s.multishot)], boot_log, self.isp_env(env))
        # The capture mode of a detection boot is the one the camera kept in its tags.
        self.tool([bootkeep, "--set", "tovi", "cap_mode", str(s.capture_mode)], boot_log, self.isp_env(env))
        # The system image's data: overlay pictures and fonts of the information bar.
        self.tool([os.path.join(self.root, "sim/world/install-product-data"), self.isp, self.build], boot_log)
        # The sysfs GPIO lines, the thermistor's ADC channel (900 mV of 1800,
        # about 25 degrees C) and the memory figures.
        for n in range(128):
            os.makedirs(os.path.join(self.isp, "sys/class/gpio/gpio%d" % n), exist_ok=True)
        if s.name == "first-boot":
            # The owner holds the format button (GPIO 63 low) while the camera starts.
            write(os.path.join(self.isp, "sys/class/gpio/gpio63/value"), "0\n")
        write(os.path.join(self.isp, "dev/jz_adc_aux_0"), "sample=900\nread=4\n")
        write(os.path.join(self.isp, "proc/meminfo"), "MemTotal: 65536 kB\nMemFree: 40960 kB\n")
        # The hardware watchdog's device (watched by wdogsim) and the physical
        # memory memtap reads: a sparse image with the RISC-V core's text at
        # 0x3712000 (ended by a byte above 0x7E, where memtap stops).
        write(os.path.join(self.isp, "dev/watchdog"), "")
        with open(os.path.join(self.isp, "dev/mem"), "wb") as f:
            f.truncate(0x20000000)
            f.seek(0x3712000)
            f.write(b"riscv core: up\n\xff")
        write(os.path.join(self.isp, "system/opt/version.txt"), "2.3.1-sim\n")
        # The configuration partition with the camera configuration of the scenario.
        settings = []
        if o.sync:
            # A camera that synchronised before: it syncs after every capture
            # and keeps the media password the Modem derived from its IMEI.
            self.password = media_password(self.build, o.imei)
            settings = ["--set", "sync_frequency=0", "--set", "encrypt_password=" + self.password]
        self.tool([self.bin("sim/bootloader/sim-factory-config"), "--reset", "--set", "multishot=%d" % s.multishot,
                   "--set", "resolution=%d" % s.resolution, "--set", "cellular=1",
                   "--set", "capture_mode=%d" % s.capture_mode] + settings, boot_log, self.isp_env(env))

    def lay_out_card(self, o):
        log = os.path.join(self.logs, "card.log")
        cardsim = self.bin("sim/card/cardsim")
        extra = ["--partitions", "0", "--blank"] if o.road.name == "first-boot" else []
        self.tool([cardsim, "create", self.card, self.isp, self.modem] + extra, log)
        return log

    def fill_card(self, o, log):
        cardsim = self.bin("sim/card/cardsim")
        if o.card == "full":
            self.tool([cardsim, "fill", self.card, "1", "--items", "8", "--free", "0"], log)
        elif o.card == "read-only":
            self.tool([cardsim, "read-only", self.card, "on"], log)
        elif o.card == "removed":
            self.tool([cardsim, "remove", self.card], log)
        if o.road.name == "card-lent":
            self.tool([cardsim, "fill", self.card, "1", "--items", "2"], log)

    def lay_out_modem(self, o):
        # WORLD/modem as uplinkd needs it; the MCU starts uplinkd there when
        # the ISP powers the Modem on and ends it at power-off.
        self.tool([self.bin("sim/common/worldbin"), self.modem, self.bin("sim/modemtools/bin"),
                   self.bin("sim/monitor/bin")], os.path.join(self.logs, "modem.log"))
        for d in ("dev", "usrdata", "etc", "var/run", "proc", "var/sim", "usr/share"):
            os.makedirs(os.path.join(self.modem, d), exist_ok=True)
        write(os.path.join(self.modem, "proc/mounts"), "ubi0:usrdata /usrdata ubifs rw,relatime 0 0\n")
        write(os.path.join(self.modem, "version.txt"), "modem-rootfs-sim\n")
        # The firmware the Modem installed for the ISP and the MCU: the ISP's
        # version file and the simulated MCU's firmware id.
        write(os.path.join(self.modem, "var/sim/tools.state"), "version.isp=2.3.1-sim-r0\nversion.mcu=1.0.0-g00ab12f\n",
              "a")
        write(os.path.join(self.modem, "var/sim/modem.state"), "imei=%s\n" % o.imei, "a")

    def instant_mode_on(self):
        """Instant mode on in the Modem's configuration (the cloud's earlier one)."""
        path = os.path.join(self.modem, "etc/uplinkd_conf.json")
        with open(path) as f:
            conf = json.load(f)
        conf["instantMode"] = True
        write(path, json.dumps(conf, separators=(",", ":")) + "\n")

    def cloud_config(self, o):
        """The changed camera configuration of the cloud's reply (kept in
        WORLD/cloud/config-change.json for the checks after the wake)."""
        config = {"captureMode": "video", "multiShot": 2, "timeLapse": 1800, "motionDelay": 30} \
            if o.road.name == "config-change" else {}
        for kv in o.cloud_config:
            key, value = kv.split("=", 1)
            try:
                config[key] = json.loads(value)
            except ValueError:
                config[key] = value
        write(os.path.join(self.cloud, "config-change.json"), json.dumps(config, sort_keys=True))
        return json.dumps({"config": config}, separators=(",", ":"))

    def update_file(self, o):
        """The file the cloud publishes: uplinkd's script (which unpacks and
        installs its package with the world's opkg) or the modem firmware."""
        files = os.path.join(self.cloud, "files")
        os.makedirs(files, exist_ok=True)
        if o.update_kind == "updateModem":
            name = "ipth_package.bin"
            with open(os.path.join(files, name), "wb") as f:
                f.write(b"modem firmware package of the world\n" + os.urandom(4096))
            return name
        v = o.update
        name = "uplinkd_%s.run" % v
        write(os.path.join(files, name), "\n".join([
            "#!/bin/sh",
            "# uplinkd %s: unpacks its package and installs it." % v,
            "set -e",
            "package=/tmp/uplinkd_%s_armhf.ipk" % v,
            "printf 'uplinkd %s\\n' >\"${DEVICE_ROOT:-}$package\"" % v,
            "opkg install \"$package\"",
            "echo \"uplinkd %s installed\"" % v, ""]))
        return name


def new_world_path(root, label):
    return os.path.join(root, "worlds", "%s-%s" % (time.strftime("%Y%m%d-%H%M%S"), label))


def link_latest(root, path):
    """worlds/latest: the last world laid out under worlds/."""
    worlds = os.path.join(root, "worlds")
    if os.path.dirname(path) != worlds:
        return
    tmp = os.path.join(worlds, ".latest.%d" % os.getpid())
    try:
        os.symlink(os.path.basename(path), tmp)
        os.replace(tmp, os.path.join(worlds, "latest"))
    except OSError:
        pass
