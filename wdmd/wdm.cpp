#include "wdmd/wdm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/devroot.h"
#include "platform/ipc.h"
#include "platform/proc.h"
#include "platform/serial.h"
#include "platform/simtime.h"
#include "platform/watchdog.h"
#include "protocol/link_frame.h"
#include "protocol/wdm_message.h"

namespace {

// wdmd's messages go to standard output, flushed at once: the reset can
// come at any moment.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
}

// What sp() gives for a device path the shell must not see: no mapped path
// holds it, and run() refuses every command that does.
constexpr char kRefusedPath[] = "\x01";

// A device path for a shell text, through the platform's shell-path check;
// a refused path is logged and poisons its command.
std::string sp(const char* abs) {
  std::string p;
  if (platform::shell_path(abs, &p)) return p;
  say("\nWDM: device path %s not usable in a command\n", abs);
  return kRefusedPath;
}

bool refused(const std::string& cmd) { return cmd.find(kRefusedPath) != std::string::npos; }

// Device command buffers hold `device_cap` bytes; on a host build every
// mapped path of the command adds the device root's length.
std::size_t cmd_cap(std::size_t device_cap, int mapped_paths) {
  // With a 10-character device root, a 128-byte buffer for a command with two mapped paths becomes
  // 148, so the device's own limit still applies to the rest of the text.
  return device_cap + static_cast<std::size_t>(mapped_paths) * platform::device_root().size();
}

// Feeds the watchdog between the steps of the trigger sequence.
struct SequenceFeed {
  int fd = -1;
  std::int64_t until_ms = 0;
  void operator()() const {
    // Past until_ms feeding ends for good, so a step that hangs or drags on cannot put off the
    // hardware reset without limit.
    if (fd >= 0 && platform::mono_ms() < until_ms) platform::watchdog_feed(fd);
  }
};

// While the trigger sequence runs: fed before each of its commands, so that
// no two slow commands in a row (bootkeep's two flash writes) outlast the
// watchdog's time-out.
const SequenceFeed* g_sequence_feed = nullptr;

// Builds a command of at most `cap` - 1 characters and runs it through the
// shell; a command that does not fit is refused (never cut). Returns the
// wait status, or -1.
int run(std::size_t cap, const char* format, ...) __attribute__((format(printf, 2, 3)));
int run(std::size_t cap, const char* format, ...) {
  if (g_sequence_feed != nullptr) (*g_sequence_feed)();
  std::string cmd(cap, '\0');
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(cmd.data(), cap, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<std::size_t>(n) >= cap) {
    say("\nWDM: command too long, not run: %.48s...\n", format);
    return -1;
  }
  cmd.resize(static_cast<std::size_t>(n));
  if (refused(cmd)) {
    say("\nWDM: command refused, not run: %.48s...\n", format);
    return -1;
  }
  return platform::shell_run(cmd.c_str());
}

}  // namespace

mqd_t wdm_queue_open() {
  mq_attr have{};
  std::string why;
  mqd_t q = platform::queue_open_owned(kWdmQueueName, kWdmQueueMaxMsg, kWdmQueueMsgSize, &have, &why);
  if (q == static_cast<mqd_t>(-1)) say("\nWDM: %s\n", why.c_str());
  return q;
}

// Failures count as silence too: if the queue's attributes cannot be read or the receive fails,
// the result is 0 and the countdown in wdm_pass goes on.
int wdm_receive_keepalive(WdmLoop& loop) {
  mq_attr attr{};
  if (mq_getattr(loop.queue, &attr) != 0) return 0;
  // mq_receive fails with EMSGSIZE when the buffer is smaller than the queue's message size, so
  // the size comes from the queue and not from WdmMessage.
  std::size_t size = attr.mq_msgsize > 0 ? static_cast<std::size_t>(attr.mq_msgsize) : sizeof(WdmMessage);
  if (loop.buf.size() < size) loop.buf.resize(size);
  ssize_t n = mq_receive(loop.queue, loop.buf.data(), loop.buf.size(), nullptr);
  if (n != static_cast<ssize_t>(sizeof(WdmMessage))) return 0;
  WdmMessage m{};
  std::memcpy(&m, loop.buf.data(), sizeof m);
  return m.type == kWdmKeepAlive ? 1 : 0;
}

bool wdm_pass(WdmLoop& loop) {
  if (wdm_receive_keepalive(loop) == 1) {
    // From 10, ten silent passes bring the counter to 0 and each still feeds; the eleventh
    // triggers. One keep-alive in between restores the full count.
    loop.counter = kWdmCounterStart;
  } else if (loop.counter > 0) {
    --loop.counter;
  } else {
    return true;
  }
  platform::watchdog_feed(loop.watchdog);
  return false;
}

int wdm_watchdog_loop() {
  WdmLoop loop;
  loop.queue = wdm_queue_open();
  if (loop.queue == static_cast<mqd_t>(-1)) {
    say("\n\nMessage Queue For WDM FAILED!\n");
    return -1;
  }
  loop.watchdog = platform::watchdog_open("/dev/watchdog");
  if (loop.watchdog < 0) {
    say("\nUnable to open watchdog bus driver");
    mq_close(loop.queue);
    return -1;
  }
  platform::watchdog_set_timeout(loop.watchdog, kWdmWatchdogTimeoutS);
  int timeout = 0;
  platform::watchdog_get_timeout(loop.watchdog, &timeout);
  while (!wdm_pass(loop)) platform::sleep_ms(kWdmPassMs);
  wdm_reboot_sequence(loop.watchdog);
  say("\n\n\nWATCHDOG END\n\n");
  // Closed without the magic character: the watchdog stays armed.
  ::close(loop.watchdog);
  mq_close(loop.queue);
  return -1;
}

int sd_remount_primary() {
  std::string enable = sp("/sys/class/android_usb/android0/enable");
  std::string lun = sp("/sys/devices/platform/jz-dwc2/dwc2/gadget/lun0/file");
  std::string primary = sp("/sdcard/primary");
  std::string p1 = sp("/dev/mmcblk0p1");
  // The USB gadget is switched off and its backing file emptied before the card is mounted here,
  // so that a USB host and this system do not use the same file system at once.
  run(cmd_cap(128, 1), "echo 0 > %s", enable.c_str());
  run(cmd_cap(128, 1), "echo  > %s", lun.c_str());
  run(cmd_cap(128, 1), "umount %s", primary.c_str());
  int st = run(cmd_cap(128, 2), "mount -o noatime -o usefree %s %s", p1.c_str(), primary.c_str());
  // Only the mount's status decides. A first failure gets one more try after 250 ms, with another
  // umount in case something still held the folder.
  if (!platform::exited_ok(st)) {
    platform::sleep_ms(250);
    run(cmd_cap(128, 1), "umount %s", primary.c_str());
    st = run(cmd_cap(128, 2), "mount -o noatime -o usefree %s %s", p1.c_str(), primary.c_str());
  }
  return platform::exited_ok(st) ? 0 : -1;
}

void wdm_mark_reboot() {
  std::time_t e = platform::local_epoch();
  // Read once and narrowed to 32 bits, so the boot tag and the file carry the same number and it
  // matches %u.
  auto epoch = static_cast<unsigned>(static_cast<std::uint32_t>(e));
  std::string file = sp("/config/wdm_file");
  run(128, "bootkeep --set tovi wdm_reboot 1");
  run(128, "bootkeep --set tovi wdm_rebootEpoch %u", epoch);
  run(cmd_cap(128, 1), "echo %u > %s", epoch, file.c_str());
}

void log_save() {
  std::string logs = sp("/sdcard/primary/logs");
  std::string head = sp("/system/head");
  std::string app = sp("/tmp/app.log");
  std::string dmesg = sp("/tmp/dmesg.log");
  // The listing runs in the folder, so only the copies' own names reach
  // the digit filter (a mapped device root may hold digits too).
  std::string listing(cmd_cap(256, 2), '\0');
  int n = std::snprintf(listing.data(), listing.size(), "cd %s && ls -vr app*.log  | %s -n 1 | grep -o '[[:digit:]]*'",
                        logs.c_str(), head.c_str());
  char line[64] = "";
  if (n < 0 || static_cast<std::size_t>(n) >= listing.size() || refused(listing) ||
      platform::shell_read(listing.c_str(), line, sizeof line) == -1) {
    say("popen for log_save FAILED!");
    return;
  }
  // The first line: the number of the highest copy, 0 without one.
  unsigned long last = std::strtoul(line, nullptr, 10);
  int next = static_cast<int>(last % 10000) + 1;
  run(cmd_cap(256, 1), "val=$(ls -vr %s);echo >> $val;date >> $val;echo \"WATCHDOG TRIGGERED\" >> $val", app.c_str());
  run(cmd_cap(128, 2), "cp %s %s/app_%04d.log\n", app.c_str(), logs.c_str(), next);
  run(cmd_cap(128, 1), "dmesg -c >> %s", dmesg.c_str());
  run(cmd_cap(128, 2), "cp %s %s/dmesg_%04d.log\n", dmesg.c_str(), logs.c_str(), next);
}

void log_save_to_sd() {
  std::string primary = sp("/sdcard/primary");
  std::string logs = sp("/sdcard/primary/logs");
  // The pipeline's status is grep's, so it succeeds only if df lists the mount. Without the card,
  // mkdir and the copies would land in the file system beneath the mount point.
  int st = run(cmd_cap(128, 1), "df | grep \"%s\" > /dev/null 2>&1", primary.c_str());
  if (!platform::exited_ok(st)) return;
  run(cmd_cap(128, 1), "mkdir -p %s", logs.c_str());
  log_save();
}

int uart_configure(int fd, speed_t speed) {
  termios t{};
  // Only probes that fd answers as a terminal; the values applied below come from
  // mcu_link_settings.
  if (tcgetattr(fd, &t) != 0) {
    say("\nWDM: MCU_UART: Error from tcgetattr: %s\n", std::strerror(errno));
    return -1;
  }
  if (platform::serial_configure(fd, platform::mcu_link_settings(speed)) != 0) {
    say("\nWDM: MCU_UART: ERR: Error from tcsetattr: %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

int mcu_notify_wdm_triggered() {
  const char* dev = "/dev/ttyS1";
  int fd = platform::serial_open(dev, O_RDWR | O_NOCTTY | O_SYNC);
  if (fd < 0) {
    say("\nWDM: MCU_UART: ERR: Error opening %s: %s\n", dev, std::strerror(errno));
    return -1;
  }
  uart_configure(fd, B115200);
  zel_ISP2MCU msg = zel_ISP2MCU_init_zero;
  msg.which_payload = zel_ISP2MCU_watchdog_notification_request_tag;
  zel_wdmd_tx tx;
  const char* err = nullptr;
  int rc = -1;
  if (zel_isp_build(msg, tx, &err) != 0) {
    say("\nWDM: MCU_UART: ERR: Encoding failed: %s", err != nullptr ? err : "(none)");
  } else if (zel_write_frame(fd, tx.frame.data(), tx.frame_len, true) == static_cast<ssize_t>(tx.frame_len)) {
    rc = 0;
  }
  ::close(fd);
  return rc;
}

void wdm_reboot_sequence(int watchdog) {
  SequenceFeed feed{watchdog, platform::mono_ms() + kWdmSequenceFeedCapMs};
  g_sequence_feed = &feed;
  say("Reboot Initiated...\n");
  platform::stop_program("camhub");
  feed();
  sd_remount_primary();
  feed();
  wdm_mark_reboot();
  feed();
  log_save_to_sd();
  feed();
  run(16, "sync");
  run(cmd_cap(128, 2), "umount %s; umount %s", sp("/dev/mmcblk0p1").c_str(), sp("/dev/mmcblk0p2").c_str());
  feed();
  g_sequence_feed = nullptr;
  mcu_notify_wdm_triggered();
}
