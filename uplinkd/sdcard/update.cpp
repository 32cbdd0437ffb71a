#include "uplinkd/sdcard/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/config/secrets.h"

#ifndef UPLINKD_UPDATE_PASSPHRASE
#define UPLINKD_UPDATE_PASSPHRASE ""
#endif

namespace {

constexpr const char* kTag = "update";

void led(int state) { update_testSeam().statusLedUI_setState(state); }

// Turns a wait status into the number a shell would show: 256 gives 1 (normal exit), 9 gives 137
// (killed by signal 9). -1, a process that could not be started, passes through unchanged.
int exit_code(int status) { return status == -1 ? -1 : (status & 0x7f) != 0 ? 128 + (status & 0x7f) : (status >> 8) & 0xff; }

void sync_files() { platform::shell_run("sync"); }

// Decrypts archive into out; false (out removed) when it does not decrypt.
bool decrypt(const std::string& archive, const std::string& out, std::string* error) {
  char phrase[64];
  if (!config_readSecret(kUpdatePassPhrasePath, UPLINKD_UPDATE_PASSPHRASE, phrase, sizeof phrase)) {
    *error = "no usable update pass phrase";
    return false;
  }
  // With "-pass stdin" openssl takes the first line of its input as the pass phrase, hence the
  // newline.
  std::string input = std::string(phrase) + "\n";
  std::memset(phrase, 0, sizeof phrase);
  platform::SpawnOptions opt;
  // opt holds only a pointer into input, so input must stay alive and unchanged until spawn_argv
  // returns; it is overwritten after that.
  opt.stdin_data = input.c_str();
  opt.discard_stderr = true;
  int status = platform::spawn_argv(
      {"openssl", "enc", "-d", "-aes-256-cbc", "-md", "md5", "-pass", "stdin", "-in", archive, "-out", out}, opt);
  std::fill(input.begin(), input.end(), '\0');
  // openssl writes output while it decrypts and can notice a wrong key only at the final padding,
  // so a partial file may exist and is removed.
  if (!platform::exited_ok(status)) {
    ::unlink(out.c_str());
    *error = status == -1 ? "openssl could not be started" : "bad pass phrase or damaged archive";
    return false;
  }
  return true;
}

// A member name that would land outside the work folder.
bool unsafe_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return true;
  std::size_t start = 0;
  // Looks at one path component per round: "a/../b" is refused at its second component, while
  // "a..b" passes because the whole component has to be "..". The bound is <= so that a name
  // ending in '/' gets one last, empty component; a start beyond size() would make compare throw.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// Lists the archive: 0 when every member is a plain file or folder with a
// name inside the work folder; 1 an unsafe member (logged); -1 unreadable.
int check_members(const std::string& archive) {
  std::string names, long_list;
  platform::SpawnOptions opt;
  opt.discard_stderr = true;
  opt.out = &names;
  if (!platform::exited_ok(platform::spawn_argv({"tar", "-tf", archive}, opt))) return -1;
  // The plain listing gives bare names but no types, so a second, verbose listing is needed for
  // the member types.
  opt.out = &long_list;
  if (!platform::exited_ok(platform::spawn_argv({"tar", "-tvf", archive}, opt))) return -1;
  std::istringstream in(names);
  for (std::string line; std::getline(in, line);) {
    if (unsafe_name(line)) {
      log_write(kTag, LOG_ERROR, "Archive member refused: %.200s", line.c_str());
      return 1;
    }
  }
  std::istringstream types(long_list);
  for (std::string line; std::getline(types, line);) {
    // A verbose tar line starts with the mode string, whose first letter is the type: '-' is a
    // file, 'd' a folder. Links ('l', 'h'), devices and other types are refused.
    if (!line.empty() && line[0] != '-' && line[0] != 'd') {
      log_write(kTag, LOG_ERROR, "Archive member refused (not a file or folder): %.200s", line.c_str());
      return 1;
    }
  }
  return 0;
}

// The failure path after unpacking failed: the card's archive goes unless kept.
int untar_failed(const char* archive, bool keep) {
  // The result is 1 so that callers can return it directly as the result of the whole update.
  if (!keep) util_deleteFile(archive);
  sync_files();
  led(0);
  return 1;
}

}  // namespace

// Succeeds only when the script starts, prints something shorter than the limit and exits with 0;
// silence counts as failure even with exit status 0.
int update_runScript(const char* script) {
  if (script == nullptr || *script == '\0') {
    log_write(kTag, LOG_ERROR, "Update script: Invalid input parameter\n");
    return -1;
  }
  std::string host = platform::path(script);
  if (host.size() >= 1024) {
    log_write(kTag, LOG_ERROR, "Update script: File path is too long\n");
    return -1;
  }
  // The shell execs the file directly, so it needs the execute bit whatever mode the archive gave
  // it.
  if (::chmod(host.c_str(), 0755) != 0) return -1;
  std::string output;
  platform::SpawnOptions opt;
  opt.out = &output;
  opt.out_limit = kUpdateOutputMax;
  // The path is an argument of the shell, never part of its command text.
  int status = platform::spawn_argv({"sh", "-c", "exec \"$0\" 2>&1", host}, opt);
  if (status == -1) {
    log_write(kTag, LOG_ERROR, "Update script failed to run\n");
    return -1;
  }
  // The command line joins stderr to stdout, so empty here means the script wrote nothing to
  // either.
  if (output.empty()) {
    log_write(kTag, LOG_ERROR, "Update script returned empty stdout\n");
    return -1;
  }
  // Output that reaches the limit may have been cut there, so 8191 bytes is the longest accepted.
  if (output.size() >= kUpdateOutputMax) {
    log_write(kTag, LOG_ERROR, "Update script stdout is too long\n");
    return -1;
  }
  log_write(kTag, LOG_INFO, "Update script output:\n%s", output.c_str());
  if (!platform::exited_ok(status)) {
    log_write(kTag, LOG_ERROR, "Update script returned error: %d\n", exit_code(status));
    return -1;
  }
  util_deleteFile(kSimPrioPath);
  return 0;
}

int update_fromSdCard(const update_paths& p) {
  log_write(kTag, LOG_INFO, "Check for update file on SD card");
  if (!util_isRegularFile(p.archive)) return 0;
  led(1);
  bool keep = util_isRegularFile(p.keepMarker);
  int status = platform::spawn_argv({"mkdir", "-p", platform::path(p.workFolder)});
  if (!platform::exited_ok(status)) {
    log_write(kTag, LOG_ERROR, "mkdir failure: %d", exit_code(status));
    led(0);
    return 1;
  }
  std::string decrypted = platform::path(p.decrypted);
  std::string error;
  if (!decrypt(platform::path(p.archive), decrypted, &error)) {
    log_write(kTag, LOG_ERROR, "Decode archive failure: %s", error.c_str());
    led(0);
    return 1;
  }
  // A listing that fails is a wrong pass phrase whose padding happened to
  // check: the archive stays, as for any other decryption failure.
  int members = check_members(decrypted);
  if (members < 0) {
    ::unlink(decrypted.c_str());
    log_write(kTag, LOG_ERROR, "Decode archive failure: %s", "not an archive after decryption");
    led(0);
    return 1;
  }
  log_write(kTag, LOG_INFO, "Untaring archive (%s) to get %s", p.decrypted, p.script);
  if (members > 0) {
    ::unlink(decrypted.c_str());
    log_write(kTag, LOG_ERROR, "Error while untaring archive");
    return untar_failed(p.archive, keep);
  }
  status = platform::spawn_argv({"tar", "--no-same-owner", "-C", platform::path(p.workFolder), "-xf", decrypted});
  if (!platform::exited_ok(status)) {
    log_write(kTag, LOG_ERROR, "Error while untaring archive");
    return untar_failed(p.archive, keep);
  }
  log_write(kTag, LOG_INFO, "Untaring successful");
  if (!keep) {
    util_deleteFile(p.archive);
    sync_files();
  } else {
    log_write(kTag, LOG_INFO, "Keep update archive");
  }
  if (!util_isRegularFile(p.script)) {
    log_write(kTag, LOG_ERROR, "Missing update script");
    led(0);
    return 1;
  }
  UpdateTestSeam& s = update_testSeam();
  s.i2cMessages_resetWatchdogTimer(30);
  if (s.sdcard_unmount(true, true) != 0)
    log_write(kTag, LOG_ERROR, "SD Card could not be unmounted before the update: kept by the Modem");
  int rc = update_runScript(p.script);
  if (rc != 0) log_write(kTag, LOG_ERROR, "Update script execution failed: %d", rc);
  led(0);
  s.device_mcu_reset();
  s.powerManagement_requestReboot(9, false);
  return 0;
}

UpdateTestSeam& update_testSeam() {
  static UpdateTestSeam seam;
  return seam;
}
