"""The end checks of the roads, read from what a world kept. Each prints
what it found and returns True when the road reached its end."""
import glob
import json
import os
import subprocess


def lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def text(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except OSError:
        return ""


def data(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


# The module's GPS fix on the daily-sync road, and how the camera document
# writes it.
DAILY_FIX = ("45.5", "-73.25")
DAILY_COORDINATES = ('"latitude":"N45 30.000000"', '"longitude":"W73 15.000000"',
                     '"position":{"type":"Point","coordinates":[-73.25,45.5]}')
SYNC_STATUS = "zel_Modem2ISP_send_server_sync_status_request_tag : "


def in_order(got, wanted):
    """Each wanted text in a line of got, after the line of the one before;
    returns the texts not found in that order."""
    i = 0
    for n, want in enumerate(wanted):
        while i < len(got) and want not in got[i]:
            i += 1
        if i == len(got):
            return wanted[n:]
        i += 1
    return []


def daily_sync(world, app_lines):
    """The daily wake's synchronisation: SYNCDAILY and its statuses in
    camhub's log, the GPS acquisition in uplinkd's, the position in a
    camera document."""
    camhub = in_order(app_lines, ["State changes from STATE_INIT to STATE_SYNCDAILY"] + [SYNC_STATUS + n for n in "012"])
    # uplinkd logs to the card while it holds it, to its flash otherwise.
    log = lines(os.path.join(world, "modem/usrdata/logs/kestlogs.txt")) + lines(os.path.join(world, "card/p1/log.txt"))
    gps = ["messageHandlerSyncType: Daily Server Sync", "camapi: Daily sync entering ManageGPSAcquisition()",
           "gpsManager: Wait until stable GPS position. Max 280 seconds.", "gpsManager: Position received",
           "camapi: Daily sync completed ManageGPSAcquisition()"]
    for l in log:
        if any(g in l for g in gps):
            print(l[:160])
    uplinkd = in_order(log, gps)
    docs = []
    for path in sorted(glob.glob(os.path.join(world, "cloud/documents/*.json"))):
        t = text(path)
        if all(c in t for c in DAILY_COORDINATES):
            docs.append(os.path.basename(path))
    checks = [("camhub: SYNCDAILY, then sync statuses 0, 1, 2", camhub),
              ("uplinkd: the daily sync's GPS acquisition", uplinkd),
              ("a camera document with the position", [] if docs else list(DAILY_COORDINATES))]
    for what, missing in checks:
        print("%-48s %s" % (what, "yes" if not missing else "NO (missing, in order: %s)" % json.dumps(missing)))
    for name in docs:
        print("cloud/documents/%s: %s" % (name, ", ".join(DAILY_COORDINATES)))
    return not any(missing for _, missing in checks)


def mqtt_reset(world):
    """After a factoryReset the Modem's configuration is back to its defaults."""
    try:
        conf = json.loads(text(os.path.join(world, "modem/etc/uplinkd_conf.json")))
    except ValueError:
        conf = {}
    keys = ("instantMode", "thingName", "endpoint", "s3token")
    print(" ".join("%s=%s" % (k, json.dumps(conf.get(k))) for k in keys))
    return conf.get("instantMode") is False and not conf.get("thingName") and not conf.get("s3token")


def command_result(world, name):
    """A successful result of the command in the cloud's camera documents."""
    found = False
    for path in sorted(glob.glob(os.path.join(world, "cloud/documents/*.json"))):
        try:
            with open(path) as f:
                doc = json.load(f)
        except (OSError, ValueError):
            continue
        result = (doc.get("requests") or {}).get(name, {}).get("result") if isinstance(doc, dict) else None
        if isinstance(result, dict):
            print("%s: %s %s" % (os.path.basename(path), name, json.dumps(result, sort_keys=True)))
            found = found or result.get("success") is True
    return found


def _pairs(path, sep, header=0):
    out = {}
    for line in text(path)[header:].splitlines():
        if sep in line:
            k, v = line.split(sep, 1)
            out[k.strip()] = v.strip()
    return out


def config_arrived(world, bootkeep):
    """The cloud's configuration where the camera keeps it."""
    with open(os.path.join(world, "cloud/config-change.json")) as f:
        config = json.load(f)
    try:
        modem = json.loads(text(os.path.join(world, "modem/etc/uplinkd_conf.json")))
    except ValueError:
        modem = {}
    cfg = _pairs(os.path.join(world, "isp/config/cam.cfg"), "=", 8)  # after its magic and CRC
    mcu = _pairs(os.path.join(world, "mcu/state"), " ")

    def tag(name):
        r = subprocess.run([bootkeep, "--get", "tovi", name], capture_output=True, text=True,
                           env=dict(os.environ, DEVICE_ROOT=os.path.join(world, "isp")))
        return r.stdout.strip().rsplit("Value=", 1)[-1] if "Value=" in r.stdout else None

    modes = {"photo": 0, "video": 1, "timelapse": 2, "hybrid": 3}
    checks = []
    for key, value in sorted(config.items()):
        if key == "captureMode" and value in modes:
            n = modes[value]
            checks += [("uplinkd_conf.json captureMode", modem.get("captureMode"), value),
                       ("cam.cfg capture_mode", cfg.get("capture_mode"), str(n)),
                       ("boot tag tovi cap_mode", tag("cap_mode"), "1" if n == 1 else "0"),
                       ("MCU capture_mode", mcu.get("capture_mode"), str(n))]
        elif key == "multiShot":
            checks += [("uplinkd_conf.json multiShot", modem.get("multiShot"), value),
                       ("cam.cfg multishot", cfg.get("multishot"), str(value)),
                       ("boot tag tovi multishot", tag("multishot"), str(value))]
        elif key == "timeLapse":
            checks += [("uplinkd_conf.json timelapseDelay", modem.get("timelapseDelay"), value),
                       ("cam.cfg timelapse_delay", cfg.get("timelapse_delay"), str(value)),
                       ("MCU timelapse_delay", mcu.get("timelapse_delay"), str(value))]
        elif key == "motionDelay":
            checks += [("uplinkd_conf.json motionDelay", modem.get("motionDelay"), value),
                       ("cam.cfg detection_delay", cfg.get("detection_delay"), str(value)),
                       ("MCU detection_delay", mcu.get("detection_delay"), str(value))]
        elif key == "smallPicWidth":
            checks += [("uplinkd_conf.json smallPicWidth", modem.get("smallPicWidth"), value),
                       ("cam.cfg preview_width", cfg.get("preview_width"), str(value))]
        else:
            print("%-40s sent, not checked" % key)
    sent = "rx 42 zel_ISP2MCU_set_camera_configuration_request_tag" in text(os.path.join(world, "mcu/transcript"))
    checks.append(("MCU transcript: camera configuration", "received" if sent else "none", "received"))
    ok_all = True
    for where, got, want in checks:
        ok = got == want
        ok_all = ok_all and ok
        print("%-40s %s%s" % (where, json.dumps(got), "" if ok else "   (wanted %s)" % json.dumps(want)))
    return ok_all


def update_reached(world, kind, version, signature):
    """The update road: downloaded, installed or refused, the reboot asked
    and reported, as uplinkd's log and the Modem's records show."""
    modem = os.path.join(world, "modem")
    # uplinkd logs to the card while the Modem holds it, to its flash otherwise.
    log = lines(os.path.join(world, "card/p1/log.txt")) + lines(os.path.join(modem, "usrdata/logs/kestlogs.txt"))
    for l in log:
        if any(w in l for w in ("camapi_update:", "signature:", "update: Update script", "rebootState: Entered",
                                "ModHasRebooted")):
            print(l[:160])
    tools = lines(os.path.join(modem, "var/sim/tools.journal"))
    monitor = lines(os.path.join(modem, "var/sim/monitor.journal"))
    # What uplinkd asked of it: its lines 'got "TEXT" (N bytes)'.
    asked = [l[len('got "'):l.rindex('" (')] for l in monitor if l.startswith('got "') and '" (' in l]
    state = lines(os.path.join(modem, "var/sim/tools.state"))
    requests = lines(os.path.join(world, "cloud/requests.log"))
    reset = []
    for path in sorted(glob.glob(os.path.join(world, "cloud/documents/*.json"))):
        try:
            with open(path) as f:
                doc = json.load(f)
            if doc.get("requests", {}).get(kind, {}).get("execute") is False:
                reset.append(os.path.basename(path))
        except (OSError, ValueError, AttributeError):
            pass
    installed = [l for l in tools if l.startswith("opkg install ")]
    rebooted = [l for l in lines(os.path.join(world, "isp/tmp/app.log")) if "Modem reboot triggered at " in l]
    for l in lines(os.path.join(world, "mcu/transcript")):
        if " note power on" in l or " note power off" in l:
            print("MCU:", l[:23], l.split(" note ", 1)[1])
    for l in installed:
        print("modem tools:", l)
    for l in monitor:
        print("monitoring process:", l)
    for l in rebooted:
        print("camhub:", l.split(" : ", 3)[-1])
    for name in reset:
        print("camera document %s: %s reported done" % (name, kind))
    if kind == "update":
        name, kept = "uplinkd_%s.run" % version, os.path.join(modem, "tmp/uplinkd_ota.run")
        ask, why, reason = "rebootAuto", "firmware update", "5"
    else:
        name, kept = "ipth_package.bin", os.path.join(modem, "usrdata/cache/fota/ipth_package.bin")
        ask, why, reason = "sysReboot recovery", "fota", "6"
    # A reboot of another reason (a sync that waited too long on a loaded
    # machine) may come too; only the update's counts.
    record = (data(os.path.join(modem, "usrdata/ModHasRebooted.req")) or b"").decode(errors="replace")
    ours = [l for l in rebooted if l.endswith("due to " + why)]
    if record.partition(",")[2].strip() == reason:
        ours.append("the Modem's reboot record")
    downloaded = any(l.startswith("GET /download/%s 2" % name) for l in requests)
    if signature:
        checks = [("downloaded", downloaded, True),
                  ("refused (signature)", any("Downloaded file refused" in l for l in log), True),
                  ("nothing installed", installed, []),
                  ("no file kept", os.path.exists(kept), False),
                  ("no reboot asked for it", ours + [m for m in asked if m.startswith("sysReboot")], []),
                  ("not reported done", reset, [])]
    elif kind == "update":
        checks = [("downloaded", downloaded, True),
                  ("installed", installed, ["opkg install /tmp/uplinkd_%s_armhf.ipk" % version]),
                  ("package version", "version.uplinkd=" + version in state, True)]
    else:
        checks = [("downloaded", downloaded, True),
                  ("package kept for the recovery", data(kept) == data(os.path.join(world, "cloud/files", name)), True)]
    if not signature:
        # The Modem rebooted: the monitoring process sent uplinkd its end
        # after the ask, in the same power-on.
        after = monitor[next((i for i, l in enumerate(monitor) if l.startswith('got "%s"' % ask)), len(monitor)):]
        after = after[:next((i for i, l in enumerate(after) if l.startswith("started pid=")), len(after))]
        checks += [("reboot asked (%s)" % ask, ask in asked, True),
                   ("uplinkd ended by the Modem's reboot", any(l.startswith("ending uplinkd pid=") for l in after), True),
                   ("the Modem's reboot reached camhub", any(l.endswith("due to " + why) for l in rebooted), True),
                   # A later reboot of another reason leaves its own record
                   # for the next sync; the update's must be gone.
                   ("its record read back", record.partition(",")[2].strip() == reason, False),
                   ("reported done", len(reset) >= 1, True)]
    ok_all = True
    for what, got, want in checks:
        ok = got == want
        ok_all = ok_all and ok
        print("%-36s %s" % (what, "yes" if ok else "NO (%s)" % json.dumps(got)))
    return ok_all


def card_road(root, world, road, build):
    """The card's and the watchdog's end checks (sim/world/card-roads)."""
    return subprocess.run([os.path.join(root, "sim/world/card-roads"), "check", world, road, build]).returncode == 0
