// Test and simulation hooks of the modem SDK stand-in (modem_sdk.h).
//
// The stand-in keeps a scriptable modem state, a journal of every call and
// failures to inject, per process, and shares them with the world through
// two files under the device root:
//
//   "/var/sim/modem.state"    "key=value" lines that set the state; re-read
//                             by the next call whenever the file changed
//   "/var/sim/modem.journal"  one line per call, appended
//
// State keys (the same in the file and in set_value):
//   imei=<text>          what QL_MCM_DM_GetSerialNumbers reports
//   firmware=<text>      what QL_MCM_DM_GetFirmware reports
//   datacall=up|down     the state of the data call (QL_MCM_DATA_GetCallState;
//                        default down)
//   adc.<channel>=<mV>   the reading of an ADC channel; a channel without a
//                        value cannot be read
//   gps.fix=<lat>,<lon>  the position the GPS receiver reports while
//                        navigating (an indication every 100 ms, device
//                        time); empty: no fix, no indication
//   umount.busy=<count>  the next <count> plain unmounts fail with EBUSY (a
//                        lazy or forced one always succeeds)
//   fail.<call>=<count>[:<code>]
//                        the next <count> calls of <call> fail (-1: every
//                        later call) with <code> (default -1; ql_adc_show
//                        returns it as its reading, so give it a negative
//                        one)
// SIM holders, APN profiles and GPIO lines (state keys; <n> is the holder,
// 0 or 1, chosen by GPIO 13 and taken over when the radio goes from CFUN 0
// to 1; at power-on CFUN is 1 with holder 0):
//   sim<n>.present=0|1   a card in the holder (default: holder 0 only)
//   sim<n>.iccid=<text>  its ICCID (at most 22 characters; reported padded
//                        with 'F' to 20)
//   sim<n>.imsi=<digits> its IMSI (at most 16 digits)
//   sim<n>.pin=<digits>  its PIN, 4 to 8 digits; empty: PIN disabled
//   sim<n>.tries=<n>     PIN tries left (default 3; 0 blocked: PUK needed)
//   sim<n>.apn=<text>    the APN its network accepts for a data call;
//                        empty: any
//   sim<n>.fplmn=<hex>   its forbidden-network file (24 hex digits)
//   gpio.<pin>=0|1       a GPIO line's level
// Read only: "cfun" (0 or 1), "holder" (the holder behind the interface),
// "apn.<profile>" (the APN text of a module data profile, "" none),
// "sim<n>.verified" (1 once its PIN was accepted since it was powered up).
// Setting a card's pin or tries clears its verified state. A card's tries
// left live with the card: the state file's line sets them again only
// when the file changes.
// Lines starting with '#' and unknown keys are ignored.
//
// Journal lines are the call, its arguments and its result:
// "QL_MCM_DM_Client_Init() = 0", "QL_MCM_DM_GetFirmware(1) = 0",
// "ql_adc_show(1) = 1000", "Ql_UART_Open(/dev/ttyHS0,115200,0) = 5". Failed
// calls change no state.
//
// The UART opens the device path through the device root (in the
// simulation a link to a pseudo-terminal) and sets it raw with termios;
// the descriptor it returns is never 0.
//
// The I2C calls open the device path through the host's I2C seam
// (platform/i2c.h), where the simulated MCU serves its register map; a
// transfer not acknowledged gives QL_I2C_ENACK, a time-out QL_I2C_EBUS.
// GPIO lines 2, 6, 24 and 27 tell that socket each new level they are
// driven to (the MCU's and the ISP's reset and boot lines).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace modemsim {

inline constexpr const char* kStatePath = "/var/sim/modem.state";
inline constexpr const char* kJournalPath = "/var/sim/modem.journal";

// Defaults: IMEI "352099001761481", firmware "EG91NAXGAR07A07M4G", ADC
// channel 1 at 1000 mV.
inline constexpr const char* kDefaultImei = "352099001761481";
inline constexpr const char* kDefaultFirmware = "EG91NAXGAR07A07M4G";

// Back to power-on: defaults, no clients, no failures, empty journal (the
// journal file is left alone). The state file is read again by the next
// call.
void reset();

// Sets or reads one state key (see above); set_value returns false for a
// key it does not know or a value it cannot use.
bool set_value(const std::string& key, const std::string& value);
std::string value(const std::string& key);

// The call journal of this process, oldest first.
std::vector<std::string> journal();
void clear_journal();

// Makes calls of `call` fail with `code`: after `skip` more calls that
// succeed, the next `count` calls fail (count < 0: every later call; 0
// clears the call's failures). A code of 0 counts as -1.
void fail_call(const std::string& call, int count = 1, int code = -1, int skip = 0);
void clear_failures();

// ---- SIM holders: what the AT port and the data call of the stand-in ask --

// Handles the SIM-side AT commands of uplinkd ("AT+CFUN=<n>",
// "AT+QMBNCFG=\"deactivate\"", "AT+CRSM=214,28539,0,0,12,\"<hex>\"", with or
// without the trailing "\r"): true with the reply ("OK\r\n" or
// "ERROR\r\n") in *reply, false for any other command.
bool sim_card_at_command(const std::string& command, std::string* reply);
// The holder behind the SIM interface while the radio is on and a usable
// card sits there (present, PIN disabled or verified, not blocked); -1
// otherwise.
int sim_card_ready_holder();
// Whether a data call on the module's data profile `profile` can come up:
// a ready card and a profile whose APN the card's network accepts. When it
// cannot, *why (if given) says why.
bool sim_card_data_ok(int profile, std::string* why = nullptr);

// ---- radio scenario and AT port ------------------------------------------
//
// The radio of each card holder follows "/var/sim/radio.slot0" and
// "/var/sim/radio.slot1" ("key=value" lines, re-read whenever the file
// changes; a series is comma-separated and advances by one per reading, the
// last value staying; "x" in a series makes that call fail):
//   signal.rat=none|gsm|wcdma|tdscdma|lte|cdma|hdr   (default lte)
//   signal.rssi=<series>   (default -60)     signal.rsrp=<series> (default -80)
//   signal.rsrq=<n>  signal.snr=<n>
//   reg=3gpp|data|none     which registration details are valid (3gpp)
//   reg.mcc, reg.mnc, reg.tech, reg.cellid, reg.lac, reg.tac (302, 720, 4, ...)
//   nitz=<series>          network time zone in quarter hours (default -20)
//   call=up|never|fail     what a started data call does (up); without a
//                          file it follows "datacall=up|down"
//   call.delay_ms=<n>      device ms from the start to the connection (0)
//   call.drop_ms=<n>       device ms from the connection to a disconnection
//                          event from the stand-in's thread (never)
//   call.drop_reason=<n>   the reason the disconnection event carries
// The radio serves the SIM holders' ready card (sim_card_ready_holder; none:
// no signal, no registration, no connection), and a data call comes up only
// when sim_card_data_ok allows its profile. The key "nw.slot=0|1" forces a
// holder whatever the cards ("auto" undoes it). Another holder drops the
// connected calls. Injected failures (fail.<call>) apply to the network and
// data-call calls too.
//
// The AT port: a pseudo-terminal linked at a device path (default
// "/dev/smd9"; Ql_UART_Open starts it by itself for that path when nothing
// is there). Each command (up to "\r") is answered from
// "/var/sim/at.script", re-read when it changes, lines
//   <command prefix> => [split=<bytes>,gap=<device ms>] <reply>
//   <command prefix> => silent
// (first matching prefix wins, case-insensitive; the reply takes \r, \n,
// \\ and {fill:<n>} for n filler bytes), then by the SIM holders
// (sim_card_at_command: +CFUN, +QMBNCFG, +CRSM), then from handlers added by
// other parts of the stand-in, then from built-in replies: +QNVFR (value
// 01), +QNVFW, "at+qeng=\"servingcell\"" (from the radio above) and plain
// "AT" answer OK, anything else ERROR. Every command received is
// appended to "/var/sim/at.journal".
inline constexpr const char* kAtPortPath = "/dev/smd9";
inline constexpr const char* kAtScriptPath = "/var/sim/at.script";
inline constexpr const char* kAtJournalPath = "/var/sim/at.journal";

// Starts the responder on a pty linked at `devicePath` (mapped through the
// device root). Restarting moves it. false when the pty cannot be made.
bool at_start(const std::string& devicePath = kAtPortPath);
void at_stop();
// Commands received (without "\r"), oldest first.
std::vector<std::string> at_commands();
void at_clear_commands();
// A reply for commands starting with `prefix`, asked before the built-in
// ones; an empty reply stays silent.
void at_add_handler(const std::string& prefix, std::function<std::string(const std::string& command)> handler);

// ---- low power: what the MCU does to the module ---------------------------------

// Read-only state keys: "lpm.autosleep" (0 or 1), "lpm.wakelock" (1 while
// the wakelock is held) and "lpm.asleep" (1 while autosleep is on and no
// wakelock is held: the module would suspend). Ql_Powerdown never powers
// anything off; "powerdown" counts its calls.
// The MCU's wake-up line: calls the callback given to QL_Lpm_Init with
// `wakeupIn` on a thread of its own and waits for it. false without one.
bool lpm_wake(int wakeupIn = 0);
// In a world the line comes from the simulated MCU: once QL_Lpm_Init has
// a callback, each one-byte datagram (the line's level) on the Unix socket
// at kLpmWakeSocket of the device root is passed to lpm_wake.
inline constexpr const char* kLpmWakeSocket = "/var/sim/lpm-wake.sock";

}  // namespace modemsim

