/*
 * Turns a country code or the network's quarter hours into an offset text with TZ's inverted sign,
 * and that text into seconds for the date module. tz_setFromNetwork drives it: a listed country
 * gets an NTP run and then its table offset, otherwise the network's time is polled. Both ways end
 * in tz_apply, which stores the text under g_mu and passes the seconds on. The query functions
 * read the stored text.
 */
#include "uplinkd/cell/timezone.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/devroot.h"
#include "platform/modem/modem_sdk.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "uplinkd/base/date.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/cell/cell.h"

namespace {

constexpr const char* kTag = "Datetime";
constexpr const char* kNtpServerPath = "/etc/ntp_server";
constexpr const char* kDefaultNtpServer = "pool.ntp.org";
constexpr int kNitzTries = 12;
constexpr std::int64_t kNitzWaitMs = 5000;
constexpr std::int64_t kNtpTimeoutMs = 30000;

struct MccZone {
  int mcc;
  int hours;
};

// Country code and standard-time hours east of UTC. A code may occur more than once: 234 does,
// each time with 0, so the first match in tz_hoursForMcc is as good as a later one.
constexpr MccZone kZones[] = {
    {276, 1}, {232, 1}, {206, 1}, {284, 2}, {219, 1}, {280, 2}, {230, 1}, {238, 1}, {248, 2}, {244, 2}, {208, 1},
    {262, 1}, {266, 1}, {202, 1}, {234, 0}, {216, 1}, {274, 0}, {272, 0}, {234, 0}, {222, 1}, {234, 0}, {247, 2},
    {295, 1}, {246, 2}, {270, 1}, {294, 1}, {278, 1}, {212, 1}, {204, 1}, {242, 1}, {260, 1}, {268, 0}, {226, 2},
    {292, 1}, {220, 1}, {231, 1}, {293, 1}, {214, 1}, {240, 1}, {228, 1}, {286, 3}, {255, 2}, {234, 0}, {225, 1},
};
static_assert(sizeof kZones / sizeof kZones[0] == 44);

// Countries of the table that keep no daylight saving time: Iceland and
// Turkey.
bool keeps_dst(int mcc) { return mcc != 274 && mcc != 286; }

std::mutex g_mu;
char g_tz[kTzTextSize] = "";
bool g_set = false;

bool parse_mcc(const char* mcc, int* out) {
  if (mcc == nullptr || mcc[0] != '2') return false;
  // The checks run left to right and stop at the first mismatch, so a text shorter than three
  // characters is not read past its terminator.
  if (!std::isdigit(static_cast<unsigned char>(mcc[1])) || !std::isdigit(static_cast<unsigned char>(mcc[2])) ||
      mcc[3] != '\0') {
    return false;
  }
  *out = std::atoi(mcc);
  return true;
}

// Seconds east of UTC of an offset text in TZ's sign ("-01:00" is +3600).
bool offset_seconds(const char* offset, int* seconds) {
  if (offset[0] != '+' && offset[0] != '-') return false;
  int h = 0, m = 0;
  char tail = 0;
  // `tail` catches trailing text: "-01:00x" yields three conversions instead of two and is
  // refused.
  if (std::sscanf(offset + 1, "%2d:%2d%c", &h, &m, &tail) != 2 || h > 14 || m > 59) return false;
  // "-05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds east; "+05:30" gives -19800.
  int east = h * 3600 + m * 60;
  *seconds = offset[0] == '-' ? east : -east;
  return true;
}

}  // namespace

bool tz_hoursForMcc(const char* mcc, int* hours) {
  int code = 0;
  if (!parse_mcc(mcc, &code)) return false;
  for (const MccZone& z : kZones) {
    if (z.mcc == code) {
      *hours = z.hours;
      return true;
    }
  }
  return false;
}

bool tz_offsetForMcc(const char* mcc, std::int64_t epoch, char* out, std::size_t size) {
  int hours = 0;
  if (!tz_hoursForMcc(mcc, &hours)) return false;
  // Daylight saving time is judged at `epoch`: code 276 gives "-01:00" in winter and "-02:00" in
  // summer, while 274 stays at "-00:00".
  if (keeps_dst(std::atoi(mcc)) && date_isDst(epoch) == 1) {
    log_write(kTag, LOG_INFO, "Datetime is affected by day light saving (DST)");
    ++hours;
  }
  // One digit is enough: the highest table value is 3 without daylight saving time, and the others
  // reach at most 2 + 1.
  std::snprintf(out, size, "-0%d:00", hours);
  return true;
}

void tz_offsetForQuarters(std::int32_t quarters, char* out, std::size_t size) {
  std::int32_t q = quarters < 0 ? -quarters : quarters;
  // Capped at 14 hours, the most offset_seconds accepts. For example, 22 quarters give 5 hours and
  // 2 quarters left, so "-05:30"; -22 gives "+05:30".
  if (q > 14 * 4) q = 14 * 4;
  std::snprintf(out, size, "%c%02d:%02d", quarters < 0 ? '+' : '-', static_cast<int>(q / 4),
                static_cast<int>((q % 4) * 15));
}

int tz_apply(const char* offset) {
  char text[kTzTextSize];
  int n = std::snprintf(text, sizeof text, "UTC%s", offset != nullptr ? offset : "");
  int seconds = 0;
  // "UTC", a six-character offset and the terminator fill the 10 bytes exactly. A refused text
  // returns before anything is stored, so the earlier zone stays in force.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text || !offset_seconds(offset, &seconds)) {
    log_write(kTag, LOG_ERROR, "Invalid time zone UTC%s", offset != nullptr ? offset : "");
    return ERR_RANGE;
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    std::memcpy(g_tz, text, sizeof text);
    g_set = true;
  }
  // Called after g_mu is released, so the date module is not entered with this lock held.
  date_setUtcOffset(seconds);
  log_write(kTag, LOG_INFO, "Time zone set to %s", text);
  return ERR_NONE;
}

void tz_currentText(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  std::snprintf(out, size, "%s", g_set ? g_tz : "");
}

void tz_reset() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_tz[0] = '\0';
    g_set = false;
  }
  date_clearUtcOffset();
}

int getUtcOffsetHours() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_set) return kUtcOffsetUnset;
  // Skips "UTC" and then the sign. Minutes are dropped: "UTC-05:30" gives -5.
  const char* p = g_tz + 3;
  while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  int hours = std::atoi(p);
  return std::strchr(g_tz, '-') != nullptr ? -hours : hours;
}

bool tz_isValidHostName(const char* host) {
  if (host == nullptr) return false;
  std::size_t len = std::strlen(host);
  if (len == 0 || len > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < len; ++i) {
    char c = host[i];
    if (c == '.') {
      // `label` counts the characters since the last dot. Zero here means a leading or doubled
      // dot, as in "a..b"; a hyphen may not end a label.
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && label > 0);
    if (!ok || ++label > 63) return false;
  }
  // A trailing dot leaves `label` at 0 and is refused as well.
  return label > 0 && host[len - 1] != '-';
}

bool tz_ntpServer(char* out, std::size_t size) {
  char line[256] = "";
  if (FILE* f = std::fopen(platform::path(kNtpServerPath).c_str(), "r")) {
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    std::fclose(f);
  }
  line[std::strcspn(line, "\r\n")] = '\0';
  // A missing file, a failed read and an empty first line all lead to the default server.
  const char* host = line[0] != '\0' ? line : kDefaultNtpServer;
  if (!tz_isValidHostName(host) || std::strlen(host) >= size) {
    out[0] = '\0';
    return false;
  }
  std::snprintf(out, size, "%s", host);
  return true;
}

int tz_runNtp(const char* host) {
  pid_t pid = platform::spawn_background({"ntpd", "-nNqp", host});
  if (pid <= 0) return -1;
  std::int64_t deadline = platform::mono_ms() + kNtpTimeoutMs;
  for (;;) {
    int status = 0;
    // Polled without blocking, so that the deadline and the end of the cellular thread are noticed
    // within about 100 ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // This is the raw wait status, not the exit code; tz_setFromNetwork evaluates it with
    // platform::exited_ok.
    if (done == pid) return status;
    if (done < 0) return -1;
    if (platform::mono_ms() >= deadline || !cell_shouldRun()) {
      log_write(kTag, LOG_ERROR, "NTP Command timed out");
      platform::stop_background(pid);
      return -1;
    }
    cell_sleepMs(100);
  }
}

void tz_setFromNetwork(const char* mcc, std::uint32_t nwClient) {
  char offset[16] = "";
  bool have = false;
  int hours = 0;
  if (tz_hoursForMcc(mcc, &hours)) {
    char host[256];
    if (!tz_ntpServer(host, sizeof host)) {
      log_write(kTag, LOG_ERROR, "NTP server is not a host name");
    } else {
      int status = tz_runNtp(host);
      if (!platform::exited_ok(status)) log_write(kTag, LOG_ERROR, "NTP Command failed %d", status);
    }
    // Comes after the NTP run because the wall clock decides about daylight saving time. A failed
    // NTP run is only logged, and the offset is still computed.
    have = tz_offsetForMcc(mcc, platform::wall_time(), offset, sizeof offset);
  }
  if (!have) {
    for (int i = 0; i < kNitzTries && cell_shouldRun(); ++i) {
      if (i > 0 && !cell_sleepMs(kNitzWaitMs)) break;
      ModemNwNitz nitz{};
      int rc = QL_MCM_NW_GetNitzTimeInfo(nwClient, &nitz);
      if (rc != 0) {
        log_write(kTag, LOG_ERROR, "Failed to get nitz: %d", rc);
        continue;
      }
      tz_offsetForQuarters(nitz.timeZoneQuarters, offset, sizeof offset);
      have = true;
      // A reading of zero is kept but polling goes on, since a later try may bring a real offset.
      // If none does, "-00:00" is applied.
      if (nitz.timeZoneQuarters != 0) break;
    }
  }
  // Without any reading the zone stays unset (getUtcOffsetHours 99).
  if (have) tz_apply(offset);
}
