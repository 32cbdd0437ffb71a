"""The MCU transcript's frames, decoded. A transcript line is
"DATE TIME +S DIR N TAG [HEX]": the host's local time of the line, S the
device seconds since the simulated MCU started, DIR rx (a frame the MCU
received from the ISP) or tx (one it sent), N the message's member number
(the field of the ISP2MCU or MCU2ISP message in protocol/zel.proto), TAG
its name, and HEX the whole frame sent: DE 01 00 00, the payload's length
(two bytes, low first), the payload (the protobuf message), two check
bytes and AD."""
import time

CAMERA_STATES = {1: "first boot", 2: "sync", 3: "daily sync", 4: "detection", 5: "timelapse", 6: "test button",
                 7: "instant request"}
BATTERY_PLACES = {0: "tray 1", 1: "tray 2", 2: "external", 3: "internal"}


def _varint(b, i):
    v = shift = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return v, i


def fields(b):
    """A protobuf message as {number: [values]} (nested messages as bytes)."""
    out = {}
    i = 0
    while i < len(b):
        key, i = _varint(b, i)
        kind = key & 7
        if kind == 0:
            v, i = _varint(b, i)
        elif kind == 2:
            n, i = _varint(b, i)
            v, i = b[i:i + n], i + n
        elif kind == 5:
            v, i = int.from_bytes(b[i:i + 4], "little"), i + 4
        elif kind == 1:
            v, i = int.from_bytes(b[i:i + 8], "little"), i + 8
        else:
            raise ValueError("wire type %d" % kind)
        out.setdefault(key >> 3, []).append(v)
    return out


def payload(line):
    """The payload of a transcript line's frame, or None."""
    if "[" not in line or not line.rstrip().endswith("]"):
        return None
    try:
        raw = bytes(int(x, 16) for x in line[line.rindex("[") + 1:-1].split())
    except ValueError:
        return None
    if len(raw) < 9 or raw[0] != 0xDE or raw[-1] != 0xAD:
        return None
    n = raw[4] | raw[5] << 8
    return raw[6:6 + n] if 6 + n + 3 == len(raw) else None


def _first(f, n, default=None):
    return f.get(n, [default])[0]


def decode(line):
    """The main fields of an answer the MCU sent, in words, or None."""
    words = line.split()
    if len(words) < 6 or words[3] != "tx":
        return None
    member = words[4]
    body = payload(line)
    if body is None:
        return None
    try:
        outer = fields(body)
        inner = fields(_first(outer, int(member), b""))
        if member == "51":
            s = _first(inner, 1)
            return "MCU: camera state %s (%s)" % (s, CAMERA_STATES.get(s, "?"))
        if member in ("132", "133"):
            what = "clock" if member == "132" else "install date"
            if not _first(inner, 1):
                return "MCU: %s not valid" % what
            epoch = _first(inner, 2, 0)
            return "MCU: its %s reads %s" % (what, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch)))
        if member == "71":
            active = _first(inner, 2, 0)
            batteries = [fields(b) for b in inner.get(3, [])]
            if not _first(inner, 1) or active >= len(batteries):
                return "MCU: battery not valid"
            b = batteries[active]
            return "MCU: battery %s %% %s mV (%s)" % (_first(b, 3), _first(b, 4),
                                                      BATTERY_PLACES.get(_first(b, 1), "?"))
        if member == "114":
            return "MCU: watchdog reboot %s" % ("reported" if _first(inner, 1) else "none")
        if member == "11":
            return "MCU: firmware %s" % _first(inner, 1, b"").decode(errors="replace")
    except (ValueError, IndexError):
        return None
    return None
