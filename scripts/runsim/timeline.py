"""The timeline of a wake on one clock: the MCU's transcript and camhub's
log, each line stamped in UTC to the millisecond when it was written (a
follower reads the log as the wake runs: camhub's own stamps are whole
seconds in the camera's local time), in order; camhub's own clock is shown
beside its lines where it differs from UTC."""
import calendar
import os
import threading
import time

from . import frames


def utc(epoch):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch)) + ".%03dZ" % int(epoch * 1000 % 1000)


def transcript_epoch(line):
    """The host time of a transcript line ("YYYY-MM-DD HH:MM:SS.mmm +S ..."
    in the host's local time)."""
    try:
        t = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
        return t + int(line[20:23]) / 1000.0
    except (ValueError, IndexError):
        return None


def device_seconds(line):
    try:
        return float(line.split()[2].lstrip("+"))
    except (IndexError, ValueError):
        return None


class Follower(threading.Thread):
    """Reads a growing log every 20 ms and stamps each new line with the
    time it was seen. A log that shrinks (a new boot) is read again from
    its start; the lines seen before are kept."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.lines = []  # (epoch, text)
        self._done = threading.Event()
        self._pos = 0
        self._rest = b""

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < self._pos:
                    self._pos, self._rest = 0, b""
                f.seek(self._pos)
                data = f.read()
        except OSError:
            return
        now = time.time()
        self._pos += len(data)
        data = self._rest + data
        *whole, self._rest = data.split(b"\n")
        for l in whole:
            self.lines.append((now, l.decode(errors="replace")))

    def run(self):
        while not self._done.wait(0.02):
            self.poll()

    def finish(self):
        self._done.set()
        if self.is_alive():
            self.join()
        self.poll()
        if self._rest:
            self.lines.append((time.time(), self._rest.decode(errors="replace")))
            self._rest = b""


def _camera_epoch(when):
    """camhub's stamp read as if it were UTC (its offset from the follower's
    stamp is the camera's zone)."""
    try:
        return calendar.timegm(time.strptime(when, "%Y-%m-%d %H:%M:%S"))
    except ValueError:
        return None


def _transcript_note(l):
    """The decoded MCU events the timeline shows."""
    if " note power on" in l:
        return "wake: " + l.split(" note ", 1)[1]
    if " note power off" in l:
        return "power cut: " + l.split(" note power off ", 1)[1]
    return None


def applog_event(module, level, text, count):
    """What a line of camhub's log means in the timeline, or None."""
    if module == "PHOTO_AV" and text.startswith("EV : "):
        count["photo"] += 1
        return "photo %d taken" % count["photo"]
    if text in ("Starting photo imgfinish", "Starting video imgfinish"):
        count["failed"] = 0
    if level == "ERR" and ("imgfinish" in text and "run fail" in text or text.endswith("imgfinish failed")):
        count["failed"] = 1
    if text.startswith("Video file is "):
        count["video"] = text[len("Video file is "):]
    if "Time taken for photo imgfinish" in text:
        count["file"] += 1
        return "file %d %s" % (count["file"], "finishing failed" if count["failed"] else "finished")
    if "Time taken for video imgfinish" in text:
        return "MP4 %s %s (its previews in TRANSMIT)" % (
            count.get("video", "?"), "finishing failed" if count["failed"] else "finished")
    if module == "PHOTO_AV" and text == "Video: imgfinish failed":
        return "MP4 finishing failed"
    if module == "PHOTO_AV" and text.startswith("Sending EVENT_CAP_ERROR"):
        return "capture error posted"
    if module.startswith("CAP_") and text in ("EVENT_CAP_DONE", "EVENT_CAP_ERROR"):
        return "capture ended: " + text
    if text.endswith("to STATE_POWERDOWN") and text.startswith("State changes"):
        return "power-down"
    if text.startswith("State changes from"):
        return text.replace("State changes from ", "state ")
    if "ISP to MCU - MCU_REQ_SET_ISP_READY_TO_SLEEP" in text and not count["ready"]:
        count["ready"] = 1
        return "ready-to-sleep asked"
    if text in ("Format button pressed", "SD Format Success", "SD Format Failed", "SD-card mounted correctly",
                "USB MOUNTED TO MODEM", "USB UNMOUNTED FROM MODEM", "SYNCTYPE : FIRSTBOOT"):
        return text
    if text.startswith("Instant_req: EVENT_MODEM_SET_SERVER_INSTANT_QUERY_REQ query : "):
        return "instant query " + text.rsplit(" ", 1)[1]
    if text.startswith("queryType : ") and " queryProcessed : " in text:
        w = text.split()
        if len(w) > 8:
            return "instant query %s answered (processed %s, result %s)" % (w[2], w[5], w[8])
    if module == "INST_REQ" and text.startswith("QueryType : "):
        return "instant query from the Modem: " + text.split(" : ", 1)[1]
    if text.startswith("Instant_req: ISP to Modem - MODEM_ASYNC_RESP_SET_SERVER_INSTANT_QUERY"):
        return "instant query answered"
    if text.startswith("zel_Modem2ISP_send_server_sync_status_request_tag : "):
        return "sync status " + text.rsplit(" ", 1)[1] + " from the Modem"
    if text == "Modem to ISP - MODEM_RESP_GET_CAMERA_CONFIGURATION":
        return "camera configuration from the Modem"
    if text == "Config: Successfully created config files with new value":
        return "camera configuration saved (cam.cfg, boot tags)"
    if text == "ISP to MCU - MCU_REQ_SET_CAMERA_CONFIG":
        return "camera configuration sent to the MCU"
    if text.startswith("Modem reboot triggered at "):
        return "the Modem rebooted: " + text.split(" due to ", 1)[-1]
    if level == "ERR":
        return "ERR " + module + ": " + text
    return None


def events(transcript_lines, applog_lines):
    """(epoch, text) of the timeline, in order. transcript_lines are the
    transcript's own; applog_lines (epoch seen, text) from the follower."""
    out = []
    wakes = 0
    for l in transcript_lines:
        what = _transcript_note(l) or frames.decode(l)
        t = transcript_epoch(l)
        if what is None or t is None:
            continue
        if what.startswith("wake: "):
            wakes += 1
            if wakes > 1:
                out.append((t, "---- wake %d" % wakes))
        out.append((t, what))
    count = {"photo": 0, "file": 0, "ready": 0, "failed": 0}
    zone = 0
    for seen, l in applog_lines:
        parts = l.split(" : ", 3)
        if len(parts) < 4:
            continue
        when, module, level, text = parts
        if text.endswith("to STATE_POWERUP") or text.startswith("State changes from STATE_INIT"):
            count["ready"] = 0
        what = applog_event(module, level, text, count)
        if what is None:
            continue
        # The camera's own clock where it leaves UTC (the zone a sync gave it).
        cam = _camera_epoch(when)
        offset = round((cam - seen) / 900) * 900 if cam is not None else zone
        if offset != zone:
            zone = offset
            what += "   (camera's local time %s, UTC%+.2g h)" % (when[11:], offset / 3600)
        out.append((seen, what))
    out.sort(key=lambda e: e[0])
    return out


def print_timeline(transcript, applog_lines, extra=()):
    try:
        with open(transcript, errors="replace") as f:
            tl = f.read().splitlines()
    except OSError:
        tl = []
    evs = events(tl, applog_lines) + list(extra)
    evs.sort(key=lambda e: e[0])
    for t, what in evs:
        print(utc(t), " " + what)


def unexpected_errors(applog_lines, expected=()):
    """camhub's ERR lines less those a real camera logs at every boot (the
    umount of a card not yet mounted) and those the road expects."""
    n = 0
    for _, l in applog_lines:
        parts = l.split(" : ", 3)
        if len(parts) < 4 or parts[2] != "ERR":
            continue
        text = parts[3]
        if parts[1] == "MAIN" and text.startswith("umount ") and "exit code [ 32 ]" in text:
            continue
        if any(e in l for e in expected):
            continue
        n += 1
    return n
