#include "uplinkd/cloudupdate/cloud_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/devroot.h"
#include "platform/proc.h"
#include "platform/simtime.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/base/util.h"
#include "uplinkd/cloud/curl_helper.h"
#include "uplinkd/cloudupdate/signature.h"
#include "uplinkd/commands/camapi_requests.h"
#include "uplinkd/commands/camera_commands.h"
#include "uplinkd/config/config.h"
#include "uplinkd/config/identity.h"
#include "uplinkd/files/file_helper.h"
#include "uplinkd/mcu/led.h"
#include "uplinkd/mqtt/mqtt.h"
#include "uplinkd/power/power_management.h"
#include "uplinkd/sdcard/sdcard.h"
#include "uplinkd/sdcard/update.h"
#include "uplinkd/simcard/simcard.h"

namespace {

constexpr const char* kTag = "camapi_update";
// Tells a local file problem apart from the curl helper's results 0, -1 and -2. Callers stop on it
// without calling log_transfer_failure, since no transfer took place.
constexpr int kOpenFailed = -100;

json_object* member(json_object* o, const char* key) {
  json_object* v = nullptr;
  return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// A number or object is not converted to text but counts as missing. The characters belong to the
// JSON object, so they last only as long as the reply.
const char* text_of(json_object* o, const char* key) {
  json_object* v = member(o, key);
  return v != nullptr && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
}

// Needs the JSON value true, not the text "true" or 1. An absent request arrives as nullptr and
// gives false, so handlers need no null check of their own.
bool executed(json_object* request) {
  json_object* e = member(request, "execute");
  return e != nullptr && json_object_is_type(e, json_type_boolean) && json_object_get_boolean(e) != 0;
}

json_object* content_array(json_object* request) {
  json_object* c = member(request, "content");
  return c != nullptr && json_object_is_type(c, json_type_array) ? c : nullptr;
}

// Accepts a single path component of at most 255 characters. Without a slash and with "." and ".."
// excluded, a name appended to a folder stays in that folder.
bool plain_name(const char* n) {
  return n != nullptr && *n != '\0' && std::strlen(n) < 256 && std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0 &&
         std::strchr(n, '/') == nullptr;
}

void watchdog(int seconds) { cloudUpdate_testSeam().setWatchdogTimeout(seconds); }
void led(int state) { cloudUpdate_testSeam().statusLedUI_setState(state); }
void reboot(int reason, bool recovery) { cloudUpdate_testSeam().powerManagement_requestReboot(reason, recovery); }

// A version text "%d.%d.%d[-%d...]" begins with three numbers.
bool version_text(const char* v) {
  // What follows the three numbers is not looked at: "1.2.3-45" passes, "1.2" yields only two
  // numbers and fails. %d also reads a minus sign, hence the tests against 0.
  int a = 0, b = 0, c = 0;
  return v != nullptr && std::sscanf(v, "%d.%d.%d", &a, &b, &c) == 3 && a >= 0 && b >= 0 && c >= 0;
}

// The endpoint of an element: host followed by path, and its verb.
bool endpoint(json_object* e, std::string* url, const char** verb) {
  // Host and path are joined as they are, so the path has to bring its own leading slash. The verb
  // is not copied: it points into the element, which must outlive its use.
  const char* host = text_of(e, "host");
  const char* path = text_of(e, "path");
  *verb = text_of(e, "verb");
  if (host == nullptr || path == nullptr || *verb == nullptr) return false;
  *url = std::string(host) + path;
  return url->size() < kRequestUrlSize;
}

// Downloads the element into the device path, created afresh. 1 done, 0
// the transfer failed, negative a fatal failure (kOpenFailed: the file).
// The file is closed on every path and removed unless the download is whole.
int download_to(const char* devicePath, json_object* e) {
  std::string url;
  const char* verb = nullptr;
  if (!endpoint(e, &url, &verb)) return ERR_UNDEFINED;
  std::string host = platform::path(devicePath);
  // Any old file is removed so that O_EXCL below can insist on creating a new one; data is then
  // never written into a leftover file or through a link. A missing file is the normal case and no
  // error.
  if (::unlink(host.c_str()) != 0 && errno != ENOENT) return kOpenFailed;
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    // When fdopen fails the descriptor still belongs to this function and has to be closed by
    // hand. Once it succeeds, fclose closes both.
    if (fd >= 0) ::close(fd);
    log_write(kTag, LOG_ERROR, "Failed to open file: %s", devicePath);
    return kOpenFailed;
  }
  json_object* headers = member(e, "headers");
  int r = curlHelper_downloadFile(url.c_str(), verb, f, headers);
  // Buffered bytes may be written only at this point, so a full disk can show up here first. The
  // result of the close therefore counts as part of the download.
  bool closed = std::fclose(f) == 0;
  if (r != 1 || !closed) {
    ::unlink(host.c_str());
    // A transfer that succeeded but whose file did not close properly must not be reported as 1,
    // or the caller would go on to use a file that was just removed.
    return r == 1 ? ERR_UNDEFINED : r;
  }
  return 1;
}

// The download's outcome in the log, with the Part's texts.
void log_transfer_failure(const char* what, int r) {
  if (r == 0)
    log_write(kTag, LOG_WARNING, "%s transfer failed: %s", what, curlHelper_lastErrorText());
  else
    log_write(kTag, LOG_ERROR, "%s transfer failed: Curl fatal error: %d", what, r);
}

bool verified(const char* devicePath, json_object* e) {
  std::string host = platform::path(devicePath);
  // Only the result 1 accepts the file. Anything else deletes it, so no later step can pick up a
  // refused download.
  if (updateSignature_verify(host.c_str(), text_of(e, "signature")) == 1) return true;
  ::unlink(host.c_str());
  log_write(kTag, LOG_ERROR, "Downloaded file refused: its signature does not verify; deleted");
  return false;
}

// Raises the reset and asks for the reboot only after download and signature check have both
// succeeded; an earlier return leaves the request unmarked.
void update_modem(json_object* request) {
  json_object* content = content_array(request);
  if (!executed(request) || content == nullptr) return;
  watchdog(30);
  log_write(kTag, LOG_INFO, "Modem firmware request: %s", camapiRequests_redactedText(content).c_str());
  std::string folder = platform::path(kFotaFolder);
  ::mkdir(platform::path("/usrdata/cache").c_str(), 0755);
  ::mkdir(folder.c_str(), 0700);
  // Clears leftovers of an earlier attempt, so the folder holds nothing but the package fetched
  // next.
  cloudUpdate_removeContents(folder.c_str());
  // Every path through the body returns, so the first element alone is handled; an empty array
  // does nothing.
  for (std::size_t i = 0; i < json_object_array_length(content); ++i) {
    json_object* e = json_object_array_get_idx(content, i);
    int r = download_to(kFotaPackagePath, e);
    if (r == kOpenFailed) return;
    if (r != 1) {
      log_transfer_failure("FOTA file", r);
      return;
    }
    if (!verified(kFotaPackagePath, e)) return;
    log_write(kTag, LOG_INFO, "FOTA: Update modem");
    // Flushes that path to storage ahead of the reboot requested below. The quotes keep a path
    // with spaces in one piece.
    std::string cmd = "sync \"" + platform::path(kFotaRestartLevel) + "\"";
    platform::shell_run(cmd.c_str());
    // Saved before the reboot, so the reset reaches the cloud after it.
    config_raiseRequestUpdateReset(kResetUpdateModem);
    reboot(kRebootReasonFota, true);
    return;
  }
}

// The content is a plain number of minutes, not an array. The wait blocks the calling thread, so
// the log and APN requests of the same reply start only after it.
void update_sim(json_object* request) {
  json_object* c = member(request, "content");
  if (!executed(request) || c == nullptr || !json_object_is_type(c, json_type_int)) return;
  std::int64_t asked = json_object_get_int64(c);
  // Clamped while still 64 bits wide, so a huge number ends at the maximum instead of wrapping in
  // the cast. A negative one becomes 0: there is no wait, but the reset is still raised.
  int minutes = asked < 0 ? 0 : asked > kUpdateSimMaxMinutes ? kUpdateSimMaxMinutes : static_cast<int>(asked);
  log_write(kTag, LOG_INFO, "SIM update: waiting %d minutes (asked %lld)", minutes, static_cast<long long>(asked));
  for (int i = 0; i < minutes; ++i) platform::sleep_ms(60000);
  config_raiseRequestUpdateReset(kResetUpdateSim);
}

// The SD log file named by the element, opened without following links.
std::FILE* open_log(const char* name) {
  // Compares the first seven characters, so a name like "log.txt.1" is accepted and "mylog.txt" is
  // not.
  if (!plain_name(name) || std::strncmp(name, "log.txt", 7) != 0) return nullptr;
  std::string host = platform::path(std::string(kLogFolder) + name);
  int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  // The check is made on the open descriptor, so it describes the same file that will be sent.
  // Folders and devices are refused.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    log_write(kTag, LOG_WARNING, "Failed to open file: %s", name);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) ::close(fd);
  return f;
}

// A bad element or a failed transfer does not stop the remaining ones. One file sent is enough to
// raise the reset; if none went through, it is not raised.
void upload_log(json_object* request) {
  json_object* content = content_array(request);
  if (!executed(request) || content == nullptr) return;
  log_write(kTag, LOG_INFO, "Log file request");
  bool sent = false;
  for (std::size_t i = 0; i < json_object_array_length(content); ++i) {
    json_object* e = json_object_array_get_idx(content, i);
    const char* name = text_of(e, "name");
    std::string url;
    const char* verb = nullptr;
    if (!endpoint(e, &url, &verb)) continue;
    std::FILE* f = open_log(name);
    if (f == nullptr) continue;
    struct stat st{};
    // The size is fixed here and given as the upload length, so lines added to the log during the
    // transfer are not sent.
    fstat(fileno(f), &st);
    int r = curlHelper_uploadFile(url.c_str(), verb, f, static_cast<std::int64_t>(st.st_size), member(e, "headers"));
    std::fclose(f);
    if (r == 1) {
      sent = true;
    } else if (r == 0) {
      log_write(kTag, LOG_WARNING, "Log file transfer failed: %s", curlHelper_lastErrorText());
    } else {
      log_write(kTag, LOG_ERROR, "Log file transfer failed: Curl fatal error: %d", r);
    }
  }
  if (sent) config_raiseRequestUpdateReset(kResetLog);
}

// Success and failure are both reported as the command's status, with apn_resultText giving the
// reason.
void update_apn_list(json_object* request) {
  json_object* values = member(request, "values");
  if (!executed(request) || values == nullptr) return;
  int r = apn_validateAndSave(values);
  cameraCommands_setStatus(kCmdApnList, r == 0, apn_resultText(r));
}

int results_document(const char* url, const char* token, const char* name, json_object* document) {
  CloudUpdateTestSeam& s = cloudUpdate_testSeam();
  if (s.mqtt_isConnected()) {
    camapiContext context{false, 4, true, false};
    int r = s.mqtt_send(document, context);
    if (r != 0) {
      log_write(kTag, LOG_WARNING, "Send %s results failed: MQTT error %d", name, r);
      return ERR_COMM;
    }
    return ERR_NONE;
  }
  if (!curlHelper_isReady()) curlHelper_init(camapi_onCurlFatal);
  int r = curl_http_put_JSON(url, nullptr, document, token);
  long code = curlHelper_getHttpCode();
  if (r == 1 && code >= 200 && code <= 299) return ERR_NONE;
  if (r == 1) {
    log_write(kTag, LOG_WARNING, "Send %s results failed: HTTP %ld", name, code);
    return ERR_COMM;
  }
  if (r == 0) {
    log_write(kTag, LOG_WARNING, "Send %s results failed: %s", name, curlHelper_lastErrorText());
    return ERR_AGAIN;
  }
  log_write(kTag, LOG_WARNING, "Send %s results failed: Fatal CURL error", name);
  return ERR_COMM;
}

}  // namespace

CloudUpdateTestSeam::CloudUpdateTestSeam()
    : setWatchdogTimeout(::commands_watchdog),
      statusLedUI_setState(::statusLedUI_setState),
      powerManagement_requestReboot(::powerManagement_requestReboot),
      mqtt_isConnected(::mqtt_isConnected),
      mqtt_send(::mqtt_send) {}

CloudUpdateTestSeam& cloudUpdate_testSeam() {
  static CloudUpdateTestSeam seam;
  return seam;
}

// Takes a host path and empties the folder but keeps the folder itself. A missing folder counts as
// empty. An entry that cannot be removed does not end the run: the rest is still tried and
// ERR_PERM returned at the end.
int cloudUpdate_removeContents(const char* hostFolder) {
  if (hostFolder == nullptr || *hostFolder == '\0' || std::strcmp(hostFolder, "/") == 0) {
    log_write(kTag, LOG_ERROR, "Refused to empty the root folder");
    return ERR_PERM;
  }
  DIR* d = ::opendir(hostFolder);
  if (d == nullptr) return errno == ENOENT ? ERR_NONE : ERR_PERM;
  int result = ERR_NONE;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    // Looks at a link itself and not at its target. A link to a folder is thus unlinked like a
    // file; following it would empty the folder it points to.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::string sub = std::string(hostFolder) + "/" + e->d_name;
      // The subfolder has to be emptied first, because AT_REMOVEDIR fails on one that still has
      // entries.
      if (cloudUpdate_removeContents(sub.c_str()) != ERR_NONE) result = ERR_PERM;
      if (::unlinkat(dfd, e->d_name, AT_REMOVEDIR) != 0) result = ERR_PERM;
    } else if (::unlinkat(dfd, e->d_name, 0) != 0) {
      result = ERR_PERM;
    }
  }
  ::closedir(d);
  return result;
}

// Skips elements without a proper name, host or path and handles the first complete one; later
// ones are not looked at. ERR_NONE also covers "nothing requested" and "not newer", so it does not
// prove that a script was fetched.
int camapi_downloadOta(json_object* update, camapi_postAction* postAction) {
  json_object* content = content_array(update);
  if (!executed(update) || content == nullptr) return ERR_NONE;
  watchdog(30);
  log_write(kTag, LOG_DEBUG, "Content of update: %s", camapiRequests_redactedText(content).c_str());
  for (std::size_t i = 0; i < json_object_array_length(content); ++i) {
    json_object* e = json_object_array_get_idx(content, i);
    // The name is only checked: the file is always kOtaScriptPath.
    if (!plain_name(text_of(e, "name"))) continue;
    if (text_of(e, "host") == nullptr || text_of(e, "path") == nullptr) continue;
    // The version belongs to the whole request, not to the element. Without one the download goes
    // ahead unchecked; with one equal to the current version, the comparison is not 1 and the
    // request is marked as handled without a download.
    if (const char* value = text_of(update, "value")) {
      log_write(kTag, LOG_DEBUG, "Found version for OTA %s\n", value);
      const char* current = getFirmwareVersion();
      // An unreadable version is never newer.
      if (!version_text(value) || util_compareVersions(value, current) != 1) {
        log_write(kTag, LOG_INFO, "Skipping OTA process since new version %s, is not higher than current %s\n", value,
                  current);
        config_raiseRequestUpdateReset(kResetUpdate);
        return ERR_NONE;
      }
    }
    int r = download_to(kOtaScriptPath, e);
    if (r == kOpenFailed) return ERR_PERM;
    if (r != 1) {
      log_transfer_failure("File", r);
      return ERR_PERM;
    }
    if (!verified(kOtaScriptPath, e)) return ERR_PERM;
    // Set only once the signature has been verified, so the caller is never handed the script run
    // for a refused file.
    if (postAction != nullptr) *postAction = camapi_runUpdateScript;
    config_raiseRequestUpdateReset(kResetUpdate);
    return ERR_NONE;
  }
  return ERR_NONE;
}

void camapi_runUpdateScript() {
  if (util_mount_find(kMountsPath, kSdMountPoint, false) != 0 && sdcard_unmount(true, true) != 0)
    log_write("update", LOG_ERROR, "SD Card could not be unmounted before the update: kept by the Modem");
  led(1);
  int r = update_runScript(kOtaScriptPath);
  if (r != 0) log_write("update", LOG_ERROR, "Update script execution failed: %d", r);
  reboot(kRebootReasonUpdate, false);
  led(0);
}

// Processes the uploads under the given name and reports them as
// {"requests":{"pictures":{"result":[...]}}}, with the name in place of "pictures". ERR_INVALID
// means there was no content array; if processing yields no results, nothing is sent and ERR_NONE
// returned.
int camapi_sendUploadResults(const char* url, json_object* requests, const char* token, const char* name) {
  json_object* content = content_array(member(requests, name));
  if (content == nullptr) return ERR_INVALID;
  json_object* results = json_object_new_array();
  camapiRequests_process(content, results, std::strcmp(name, "hdVideos") == 0);
  if (json_object_array_length(results) == 0) {
    json_object_put(results);
    return ERR_NONE;
  }
  log_write(kTag, LOG_INFO, "Starting Upload files request: %s\r\n",
            json_object_to_json_string_ext(results, JSON_C_TO_STRING_PLAIN));
  json_object* result = json_object_new_object();
  // Each add passes ownership to the parent, from results up to document. The single put at the
  // end therefore frees everything, and the inner objects must not be released separately.
  json_object_object_add(result, "result", results);
  json_object* named = json_object_new_object();
  json_object_object_add(named, name, result);
  json_object* document = json_object_new_object();
  json_object_object_add(document, "requests", named);
  int r = results_document(url, token, name, document);
  json_object_put(document);
  return r;
}

// Each handler gets its own member, or nullptr when the reply lacks it. Results are ignored, so a
// failed step does not hold back the next; even after a modem update has asked for a reboot, the
// remaining requests are still worked through.
void camapi_processUpdate(const char* url, json_object* requests, const char* token, camapi_postAction* postAction) {
  if (requests == nullptr || !json_object_is_type(requests, json_type_object)) return;
  camapi_downloadOta(member(requests, "update"), postAction);
  update_modem(member(requests, "updateModem"));
  update_sim(member(requests, "updateSim"));
  upload_log(member(requests, "log"));
  update_apn_list(member(requests, "apnList"));
  struct stat st{};
  // Pictures and videos are handled only if the transmit folder exists and is a folder; otherwise
  // their requests are left without a result.
  if (::stat(platform::path(kTransmitFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    log_write(kTag, LOG_DEBUG, "Upload pictures request: %s", camapiRequests_redactedText(requests).c_str());
    camapi_sendUploadResults(url, requests, token, "pictures");
    camapi_sendUploadResults(url, requests, token, "hdVideos");
  }
}

