"""What a run prints after its wake: the timeline, where the photos, logs
and uploads are (relative to the world), each road's end checks, and its
verdict (the exit status)."""
import os
import sys

from . import checks, timeline
from .world import decrypt_command

# ERR lines the card's and the watchdog's roads bring about on purpose:
# every ERR line of camhub's modules that handle the card, the capture's
# error and the watchdog's reboot.
EXPECTED_ERRORS = {
    "card-full": (" : SD_CONF : ERR : ", " : IMGFINISH : ERR : ", " : PHOTO_AV : ERR : ", " : CAP_", " : MAIN : ERR : "),
    "card-read-only": (" : SD_CONF : ERR : ", " : PHOTO_AV : ERR : ", " : CAP_", " : MAIN : ERR : "),
    "card-removed": (" : SD_CONF : ERR : ", " : PHOTO_AV : ERR : ", " : CAP_", " : MAIN : ERR : "),
    "frozen": (" : WDM", " : MAIN : ERR : "),
    # A blank card: not formatted, not mountable until the format.
    "first-boot": (" : SD_CONF : ERR : ", " : MAIN : ERR : mount "),
}


def faults_text(o):
    return ", wire faults %s in runs of %s" % (o.wire_faults, o.wire_burst) if o.wire_faults is not None else ""


def fail(text):
    return 1, text


def media_files(w):
    out = []
    for top, _, files in os.walk(w.card):
        for f in files:
            if f.lower().endswith((".jpg", ".mp4")):
                out.append(os.path.join(top, f))
    return sorted(out)


def wake(run):
    o, w = run.o, run.w
    s = o.road
    print()
    print("== timeline (UTC)")
    timeline.print_timeline(os.path.join(w.mcu, "transcript"), run.follower.lines, run.stamps)
    print()
    print("== finished photos: card/p1/DCIM (sent copies wait in card/p1/TRANSMIT: photos, and a video's previews)")
    found = media_files(w)
    print("\n".join(w.rel(f) for f in found) if found else "(none)")
    if o.sync and s.name != "daily-sync":  # a daily wake captures nothing
        dcim = [f for f in found if "/DCIM/" in f]
        print("the DCIM files are encrypted with the media password of this camera (a camera that synced); "
              "to decrypt one:")
        print("  " + decrypt_command(run.w.password, w.rel(dcim[0]) if dcim else "card/p1/DCIM/100DSCIM/PICT0001.JPG"))
    print()
    print("logs of every process: logs/ (camhub: isp/tmp/app.log, MCU: mcu/transcript, uplinkd: card/p1/log.txt "
          "during a sync, modem/usrdata/logs/kestlogs.txt its short tail)")
    if os.path.isfile(os.path.join(w.modem, "var/sim/monitor.journal")):
        print("what uplinkd asked of the Modem's monitoring process: modem/var/sim/monitor.journal")
    rc, last = verdict(run)
    expected = EXPECTED_ERRORS.get(s.end_check or ("card-" + o.card if o.card else "") or s.name, ())
    if o.wire_faults is not None:
        # A damaged frame: the UART readers' errors.
        expected = tuple(expected) + (" : MCU_UART : ERR : ", " : MODEM_UART : ERR : ")
    if o.setup:
        expected = ("ERR",)  # a fault injected by hand: its errors are its own
    print("unexpected ERR lines: %d (camhub's ERR lines less the umount a real camera logs at boot%s)"
          % (timeline.unexpected_errors(run.follower.lines, expected),
             " and those this road expects" if expected else ""))
    sys.stdout.flush()
    print(last, file=sys.stderr if rc else sys.stdout, flush=True)
    return rc


def verdict(run):
    o, w = run.o, run.w
    s = o.road
    if o.sync:
        print()
        print("== in the cloud: cloud/uploads (documents in cloud/documents; compare them with card/p1/DCIM, "
              "decrypted: a TRANSMIT copy is deleted once uploaded)")
        up = os.path.join(w.cloud, "uploads")
        uploaded = sorted(os.path.join(top, f) for top, _, files in os.walk(up, followlinks=True) for f in files)
        print("\n".join(os.path.join("cloud/uploads", os.path.relpath(f, up)) for f in uploaded) or "(none)")
        if not uploaded and s.name != "daily-sync":  # a daily wake captures nothing
            return fail("scenario %s --sync: no photo reached the cloud" % o.name)
    if s.name == "instant-mqtt":
        print()
        print("== the Modem's low power and the request over MQTT (mcu/transcript, cloud/instant-request)")
        picked = [l for l in checks.lines(os.path.join(w.mcu, "transcript"))
                  if " note power o" in l or " note modem " in l]
        picked += checks.lines(os.path.join(w.cloud, "instant-request"))
        for l in sorted(picked):
            print(l[:160])
        if run.mqtt_road != "done":
            return fail("scenario instant-mqtt: the camera did not sleep, wake for the request over MQTT and sleep again")
    if s.name == "instant-mqtt" and o.command == "factoryReset":
        # The reset camera's cloud is the product's own: the result cannot
        # reach this world's cloud. The Modem's configuration is back to its
        # defaults instead.
        print()
        print("== the Modem's configuration after the factory reset (modem/etc/uplinkd_conf.json)")
        if not checks.mqtt_reset(w.dir):
            return fail("scenario instant-mqtt: the Modem's configuration was not reset")
    elif s.name in ("instant", "instant-mqtt"):
        print()
        print("== the command's result in the cloud's documents")
        if not checks.command_result(w.dir, o.command):
            return fail("scenario %s: no successful result of %s reached the cloud" % (s.name, o.command))
    if s.name == "daily-sync":
        print()
        print("== the daily synchronisation: camhub's log, uplinkd's log (modem/usrdata/logs/kestlogs.txt, "
              "card/p1/log.txt), the camera documents")
        if not checks.daily_sync(w.dir, [t for _, t in run.follower.lines]):
            return fail("scenario daily-sync: the daily synchronisation did not reach its end")
    road = s.end_check or ("card-" + o.card if o.card else "")
    if road:
        print()
        sys.stdout.flush()
        if not checks.card_road(run.root, w.dir, road, w.build):
            return fail("road %s: did not reach its end" % road)
    if s.name == "config-change" or o.cloud_config:
        print()
        print("== the cloud's configuration (cloud/config-change.json) where the camera keeps it")
        if not checks.config_arrived(w.dir, w.bin("tools/bootkeep/bootkeep")):
            return fail("scenario %s: the cloud's configuration did not arrive" % o.name)
    if o.update_kind:
        road = ("--update " + o.update) if o.update_kind == "update" else "--update-modem"
        road += (" " + o.signature) if o.signature else ""
        print()
        print("== %s: uplinkd's log, the modem tools' and the monitoring process's records, the cloud" % road)
        if not checks.update_reached(w.dir, o.update_kind, o.update, o.signature):
            return fail("scenario %s %s: did not reach its end" % (o.name, road))
        if not o.signature:
            if "(ready to sleep)" in run.second_ended:
                return 0, ("scenario %s %s: updated, rebooted, reported; the next wake ended with ready-to-sleep "
                           "and the power cut" % (o.name, road))
            return fail("scenario %s %s: the wake after the update did not reach its end%s"
                        % (o.name, road, " (%s)" % run.second_ended if run.second_ended else ""))
    if "(ready to sleep)" in run.ended:
        return 0, "scenario %s%s: ended with ready-to-sleep and the power cut" % (o.name, " --sync" if o.sync else "")
    return fail("scenario %s: did not reach its end%s" % (o.name, " (%s)" % run.ended if run.ended else ""))
