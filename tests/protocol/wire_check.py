#!/usr/bin/env python3
"""Checks zel payloads against protoc's own code for zel.proto.

argv[1]: the folder holding the protoc-generated zel_pb2.py.
stdin: lines "<message> <tag> <hex>" encoded by our nanopb code. Each is
parsed (required fields checked), its member number compared with <tag>,
and re-encoded; the bytes must be identical. Prints "ok <message> <tag>" or
"FAIL ..." per line, then "py <message> <hex>" lines encoded here for the
reverse check.
"""
import sys

sys.path.insert(0, sys.argv[1])
import zel_pb2  # noqa: E402

MESSAGES = {"ISP2MCU": zel_pb2.ISP2MCU, "MCU2ISP": zel_pb2.MCU2ISP,
            "ISP2Modem": zel_pb2.ISP2Modem, "Modem2ISP": zel_pb2.Modem2ISP}


def check(name, tag, data):
    msg = MESSAGES[name]()
    msg.ParseFromString(data)
    if not msg.IsInitialized():
        return "missing required fields: %s" % msg.FindInitializationErrors()
    member = msg.WhichOneof("payload")
    number = msg.DESCRIPTOR.fields_by_name[member].number if member else 0
    if number != tag:
        return "member %d, expected %d" % (number, tag)
    again = msg.SerializeToString()
    if again != data:
        return "re-encoded as %s" % again.hex()
    return None


def ours():
    out = []
    m = zel_pb2.ISP2MCU()
    m.set_status_led_request.colour = zel_pb2.LED_GREEN
    m.set_status_led_request.blinkPeriodMs = 500
    out.append(("ISP2MCU", m))

    m = zel_pb2.MCU2ISP()
    f = m.get_fuel_gauge_value_response
    f.isValid = True
    f.activePowerSource = 1
    for i in range(3):
        f.batteries.add(location=i, type=zel_pb2.AA_LIT, percentage=80 - i, voltage=6000 + i)
    out.append(("MCU2ISP", m))

    m = zel_pb2.MCU2ISP()
    m.set_pir_configuration_response.result = 1
    out.append(("MCU2ISP", m))

    m = zel_pb2.ISP2Modem()
    m.get_device_version_response.ispVersion = "ISP 4.1.0"
    m.get_device_version_response.mcuVersion = ""
    out.append(("ISP2Modem", m))

    m = zel_pb2.Modem2ISP()
    c = m.get_camera_configuration_response
    for i, field in enumerate(["captureMode", "detectionDelay", "timelapseDelay", "multishot",
                               "pirSensitivity", "videoLength", "syncFrequency", "dateFormat",
                               "timeFormat", "photoResolution", "smallPicWidth",
                               "minFreeSpaceSDCard", "instantModeActive", "temperatureUnit",
                               "irGlow", "wdLEDStatus"]):
        setattr(c, field, i * 37)
    c.syncTime.hour = 22
    c.syncTime.minute = 5
    c.detectionSchedule.add(day=1, start=zel_pb2.TimeOfDay(hour=6, minute=0),
                            end=zel_pb2.TimeOfDay(hour=20, minute=30))
    c.powerSources.extend([0, 0])
    c.cellular = False
    c.cap_on_nxt_sync = True
    c.warningLEDConfig.active = True
    c.warningLEDConfig.durationController.duration = 10
    c.warningLEDConfig.durationController.maxTimeMultiplicator = 2
    c.warningLEDConfig.pattern = 1
    c.warningLEDConfig.closingMechanism = 2
    c.pauseCameraConfig.epoch = -5
    c.pauseCameraConfig.duration = 60
    c.batteryProtections.add(type=zel_pb2.SOLAR, enabled=True, low=10, high=90, unit=0)
    out.append(("Modem2ISP", m))

    m = zel_pb2.Modem2ISP()
    m.get_crypto_password_response.password = "p"
    out.append(("Modem2ISP", m))
    return out


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        name, tag, hexdata = line.split()
        if hexdata == "-":
            hexdata = ""
        try:
            problem = check(name, int(tag), bytes.fromhex(hexdata))
        except Exception as e:  # a parse error is a failure of the line
            problem = "parse error: %s" % e
        print(("FAIL %s %s: %s" % (name, tag, problem)) if problem else "ok %s %s" % (name, tag))
    for name, msg in ours():
        print("py %s %s" % (name, msg.SerializeToString().hex()))


if __name__ == "__main__":
    main()
