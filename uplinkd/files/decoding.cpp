/*
 * Decrypts the media in the card's DCIM folders on a detached thread and keeps a small JSON file
 * that says whether such work is owed. config_startDecoding decides if a run is due, saves that
 * fact and starts the thread, which requests the card, walks the folders and decodes their encoded
 * files. Two atomics link the parts: one marks a running thread, the other carries a stop request
 * that the folder loop consumes. The thread clears the saved flag only after a walk in which no
 * file was decoded, so a walk that did decode some leaves it up for a later start.
 */
#include "uplinkd/files/decoding.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <json-c/json.h>

#include "platform/devroot.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/config/config.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/files/file_helper.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/status/status.h"

namespace {

constexpr const char* kTag = "config";
constexpr const char* kHelperTag = "fileHelper";
constexpr std::uint32_t kMinBatteryLevel = 31;
constexpr std::size_t kNameLimit = 255;

// Makes testing and setting g_running one step, so that two simultaneous callers cannot both start
// a thread.
std::mutex g_decodingMutex;
std::atomic<bool> g_running{false};
std::atomic<bool> g_interrupt{false};

int run_decoding() {
  int r = sdcard_request(true);
  if (r != 0) return r;
  return fileHelper_decodeDcim();
}

// Any non-zero result, including 2 for a walk that decoded files, leaves the state file untouched.
// g_running drops last, so the state has been written by the time others see the run as ended.
void decoding_thread() {
  if (run_decoding() == 0) {
    config_writeEncryptionState(false);
    log_write(kTag, LOG_INFO, "Decryption ended successfully");
  }
  g_running.store(false);
}

}  // namespace

bool config_readEncryptionState() {
  json_object* o = json_object_from_file(platform::path(kEncryptionStatePath).c_str());
  json_object* state = nullptr;
  bool on = o != nullptr && json_object_object_get_ex(o, "state", &state) &&
            json_object_is_type(state, json_type_boolean) && json_object_get_boolean(state);
  // state is borrowed from o, so its value is read before this release. json_object_put accepts
  // the null left by an absent or unparsable file.
  json_object_put(o);
  if (on) log_write(kTag, LOG_INFO, "Decryption flag is up. Process will resume where it left previously");
  return on;
}

int config_writeEncryptionState(bool state) {
  return util_writeFileAtomic(state ? "{\"state\": true}\n" : "{\"state\": false}\n", kEncryptionStatePath);
}

int config_checkBatteryForDecoding() {
  if (status_getBatteryLevel() < kMinBatteryLevel) {
    log_write(kTag, LOG_WARNING, "Battery too low to continue decryption.");
    return 1;
  }
  return 0;
}

int config_startDecoding(bool oldValue, bool newValue) {
  bool pending = config_readEncryptionState();
  if (oldValue && !newValue) pending = true;
  if (!pending) {
    if (newValue) config_writeEncryptionState(false);
    return -1;
  }
  // Saved before the battery check and the thread start, so a refusal there or a restart still
  // leaves the run owed.
  config_writeEncryptionState(true);
  log_write(kTag, LOG_DEBUG, "Decryption starting. Saving in memory to ensure completion");
  g_interrupt.store(false);
  if (!config_isBatteryProtectionEnabled() && config_checkBatteryForDecoding() != 0) return -1;
  std::lock_guard<std::mutex> lock(g_decodingMutex);
  if (g_running.load()) return 0;
  // Set before the thread exists: set afterwards, it could overwrite the false stored by a very
  // short run and block all later ones.
  g_running.store(true);
  try {
    std::thread(decoding_thread).detach();
  } catch (...) {
    g_running.store(false);
    log_write(kTag, LOG_WARNING, "Failed to create decoding thread");
    return 1;
  }
  return 0;
}

bool config_isDecoding() { return g_running.load(); }

void fileHelper_setInterrupt(int flag) { g_interrupt.store(flag != 0); }

int fileHelper_decodeFolder(const char* folder) {
  if (folder == nullptr) return ERR_INVALID;
  const std::string host = platform::path(folder);
  DIR* d = opendir(host.c_str());
  if (d == nullptr) {
    log_write(kHelperTag, LOG_WARNING, "Can't open %s for decoding\n", folder);
    return 1;
  }
  int count = 0;
  int result = -1;
  while (dirent* e = readdir(d)) {
    // exchange reads and clears the request in one step, so one request stops one walk. It is
    // tested between entries, which lets a file already being decoded finish.
    if (g_interrupt.exchange(false)) {
      log_write(kHelperTag, LOG_WARNING, "Number of files decoded %d in %s before being interrupted", count, folder);
      result = ERR_ACCES;
      break;
    }
    const std::string path = host + e->d_name;
    struct stat st {};
    // lstat does not follow links, so symbolic links are skipped along with "." and "..".
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (crypto_isEncoded(path.c_str()) != 1) continue;
    if (crypto_decodeFile(path.c_str(), nullptr) == 1) {
      ++count;
    } else {
      log_write(kHelperTag, LOG_WARNING, "Failed to decode file %s", path.c_str());
    }
  }
  closedir(d);
  // An interruption outranks the count: three files decoded before the stop still give ERR_ACCES,
  // which ends the DCIM walk too.
  if (result == ERR_ACCES) return result;
  if (count == 0) {
    log_write(kHelperTag, LOG_DEBUG, "No files to decode in %s", folder);
    return 2;
  }
  log_write(kHelperTag, LOG_DEBUG, "Number of files decoded %d in %s", count, folder);
  return 0;
}

int fileHelper_decodeDcim() {
  const std::string host = platform::path(kDcimFolder);
  DIR* d = opendir(host.c_str());
  if (d == nullptr) {
    log_write(kHelperTag, LOG_WARNING, "Failed to removed encrption. No valid folder");
    return 1;
  }
  int folders = 0;
  int result = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (lstat((host + e->d_name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::strlen(e->d_name) + 1 > kNameLimit) {
      log_write(kHelperTag, LOG_WARNING, "Failed to concatenate folder name %s and terminason", e->d_name);
      continue;
    }
    const std::string folder = std::string(kDcimFolder) + e->d_name + "/";
    // The prefix takes 19 characters and the closing slash one, so a folder name of 235 just fits
    // (19 + 235 + 1 = 255).
    if (folder.size() > kNameLimit) {
      log_write(kHelperTag, LOG_WARNING, "Failed to concatenate folder path %s and folder name %s", kDcimFolder,
                e->d_name);
      continue;
    }
    std::fprintf(stderr, "Starting to decode files in: %s\r\n\n", folder.c_str());
    int r = fileHelper_decodeFolder(folder.c_str());
    if (r == 0) {
      ++folders;
    } else if (r == ERR_ACCES) {
      log_write(kHelperTag, LOG_WARNING, "Decoding process was interrupted");
      result = -1;
      break;
    }
  }
  closedir(d);
  log_write(kHelperTag, LOG_DEBUG, "Completely decoded files in %d folders", folders);
  if (result == -1) return -1;
  return folders > 0 ? 2 : 0;
}

bool config_waitDecodingForTest(int ms) {
  // Polls every 10 ms, so 95 gives at most nine sleeps and a value below 10 gives none.
  for (int i = 0; i < ms / 10 && g_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !g_running.load();
}
