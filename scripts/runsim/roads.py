"""The roads: every scenario run-sim takes, what each wakes, and the list
that --all runs (also --list, the help's SCENARIO list and docs/world.md)."""
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Scenario:
    name: str
    about: str
    base: str = ""          # the wake it is (default: its own name)
    wake: str = ""          # the MCU's trigger
    camera_state: int = 4
    multishot: int = 1
    resolution: int = 0
    capture_mode: int = 0
    sync: bool = False
    card: str = ""          # the card before the wake (full, read-only, removed)
    end_check: str = ""     # the card's and the watchdog's end checks (sim/world/card-roads)


_DETECTION = dict(wake="pir", camera_state=4, multishot=3, resolution=1)

SCENARIOS = [
    Scenario("detection", "PIR wake, multishot 3, cellular on, HD on, installed long ago (no synchronisation)",
             **_DETECTION),
    Scenario("detection-sync", "detection with --sync: the photos go to the world's cloud", base="detection",
             sync=True, **_DETECTION),
    Scenario("video", "PIR wake, capture mode video (15 s with sound), cellular on (preview set), "
             "no synchronisation", wake="pir", camera_state=4, capture_mode=1),
    Scenario("timelapse", "timelapse wake, one photo", wake="timelapse", camera_state=5),
    Scenario("test-button", "test-button wake, one photo; its capture asks for a synchronisation (sync type 3): "
             "the Modem syncs with the world's cloud, then the camera powers down", wake="test", camera_state=6),
    Scenario("daily-sync", "the MCU's daily wake (camera state 3, SYNCDAILY) with the cloud connected: the Modem's "
             "daily synchronisation (sync type 2) acquires the module's GPS fix, and the camera document carries "
             "its coordinates; nothing is captured", wake="daily", camera_state=3, sync=True),
    Scenario("first-boot", "the first boot of a new camera with a blank card whose format button is held: the "
             "card is partitioned, formatted and its folders made, the Modem is switched on for the first sync, "
             "and the cloud's configuration goes to the MCU", wake="first", camera_state=1),
    Scenario("instant", "a cloud command through the real Modem: the test-button wake with instant mode on; the "
             "cloud's reply asks for a command (--command, default takePhoto), uplinkd passes it to camhub as an "
             "instant query during the sync, and the command's result reaches the cloud in the next camera "
             "document", wake="test", camera_state=6, sync=True),
    Scenario("instant-state", "an instant-schedule wake (camhub in its instant state, the Modem powered with the "
             "ISP) with a scripted Modem (sim/modemscript) passing one instant query (--query); camhub answers "
             "it and synchronises", wake="instant", camera_state=7),
    Scenario("instant-mqtt", "a cloud command over MQTT while the Modem sleeps: the test-button wake syncs with "
             "instant mode on, the Modem enters low power and the MCU keeps it powered when the ISP powers down; "
             "the cloud then publishes the command (--command: takePhoto, formatSD, factoryReset or pauseCamera) "
             "to the camera's thing: the Modem wakes, the MCU wakes the ISP for an instant request (camera state "
             "7), camhub runs the query, the result reaches the cloud (after a factoryReset the Modem's "
             "configuration is back to its defaults instead), the Modem sleeps again and the power is cut",
             wake="test", camera_state=6, sync=True),
    Scenario("config-change", "detection with --sync whose cloud reply carries a changed camera configuration "
             "(captureMode video, multiShot 2, timeLapse 1800, motionDelay 30; --cloud-config changes or adds "
             "keys): uplinkd applies it, camhub saves it in cam.cfg and the boot tags, and the MCU gets it; the "
             "run checks each and fails when one did not arrive", sync=True, **_DETECTION),
    Scenario("card-lent", "detection with --sync, two photos of an earlier wake on the card: partition 1 is lent "
             "to the Modem (uplinkd uploads the transmit copies) and taken back, and nothing on the card is lost",
             base="detection", sync=True, end_check="card-lent", **_DETECTION),
    Scenario("card-full", "detection with --card full", base="detection", card="full", end_check="card-full",
             **_DETECTION),
    Scenario("card-read-only", "detection with --card read-only", base="detection", card="read-only",
             end_check="card-read-only", **_DETECTION),
    Scenario("card-removed", "detection with --card removed", base="detection", card="removed",
             end_check="card-removed", **_DETECTION),
    Scenario("frozen", "camhub is stopped (SIGSTOP) once it captures: wdmd misses its keep-alives, saves the logs "
             "to the card, marks the reboot and tells the MCU; the watchdog resets the ISP, and the next boot "
             "reports the watchdog reboot and ends asleep", base="detection", end_check="frozen", **_DETECTION),
]
BY_NAME = {s.name: s for s in SCENARIOS}
DEFAULT = "detection"

# Commands the cloud can publish over MQTT to a sleeping camera.
MQTT_COMMANDS = ("takePhoto", "formatSD", "factoryReset", "pauseCamera")

# The roads of --all, in the order they run: a scenario and its arguments.
ROADS = [
    "first-boot",
    "detection",
    "detection-sync",
    "video",
    "timelapse",
    "test-button",
    "daily-sync",
    "instant",
    "instant-state",
    "instant-mqtt --command takePhoto",
    "instant-mqtt --command formatSD",
    "instant-mqtt --command factoryReset",
    "instant-mqtt --command pauseCamera",
    "config-change",
    "detection --update 1.7.0-1",
    "detection --update 1.7.0-1 bad",
    "detection --update-modem",
    "card-lent",
    "card-full",
    "card-read-only",
    "card-removed",
    "frozen",
]


def road_file_name(road):
    """A road's name as a file name: its words joined by '_'."""
    return "".join(c if c.isalnum() or c in "_.-" else "_" for c in road)


def scenario_help():
    """The help's SCENARIO list: each scenario and what it wakes."""
    import textwrap
    out = []
    for s in SCENARIOS:
        out += textwrap.wrap(s.about, 66, initial_indent="  %-15s " % s.name, subsequent_indent=" " * 18)
    return "\n".join(out)
