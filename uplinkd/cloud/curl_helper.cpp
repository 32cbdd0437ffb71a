#include "uplinkd/cloud/curl_helper.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/devroot.h"
#include "platform/simtime.h"
#include "uplinkd/base/curlsafe.h"
#include "uplinkd/base/log.h"

namespace {

constexpr const char* kTag = "curl_helper";
// Device seconds; real_ms scales them before libcurl sees them.
constexpr long kJsonTimeoutS = 90;
constexpr long kUploadTimeoutS = 120;
constexpr long kDownloadTimeoutS = 540;
constexpr std::size_t kAuthLimit = 2048;
constexpr std::size_t kUploadLineLimit = 4096;
constexpr std::size_t kDownloadLineLimit = 2048;
constexpr std::size_t kVerbLimit = 255;

struct Handle {
  CURL* curl = nullptr;
  // libcurl keeps a pointer to this buffer, so it has to live as long as the handle that uses it.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURLcode lastResult = CURLE_OK;
  long httpCode = 0;
  // Runs at thread end, so a thread that never calls curlHelper_cleanup still frees its handle.
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// An easy handle must not be used by two threads at once. With one per thread, the transfers need
// no lock.
thread_local Handle t_handle;
std::atomic<curlHelper_fatalCallback> g_fatal{nullptr};
std::atomic<long> g_lowSpeedTime{30};
std::mutex g_injectMutex;
std::string g_injectText;

// A time-out in device seconds as real milliseconds (SIM_SPEED), never 0.
long real_ms(long device_s) {
  std::int64_t ms = platform::scaled_ms(device_s * 1000);
  // libcurl reads 0 as "no time-out" or "use the default", so a short time scaled down to 0
  // becomes 1 ms.
  return ms < 1 ? 1 : static_cast<long>(ms);
}

bool set_defaults(Handle& h) {
  CURL* c = h.curl;
  // libcurl may leave the buffer untouched on some errors; clearing it keeps an old message from
  // being reported for a new failure.
  h.errorBuffer[0] = '\0';
  const std::string ca = platform::path(UPLINKD_API_CA_FILE);  // libcurl keeps a copy
  bool ok = true;
  // Without this libcurl may use signals for name lookup time-outs, which does not work in a
  // program with several threads.
  ok &= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  // Redirects are followed, but only to https and at most five in a row; the option below keeps
  // credentials from going to another host.
  ok &= curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, real_ms(30)) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 500L) == CURLE_OK;
  // This option takes whole seconds and 0 would switch the check off. For example, 30 device
  // seconds scaled to 600 ms divide down to 0 and are set as 1. A transfer slower than 500 bytes
  // per second for that long is aborted.
  long lowSpeed = static_cast<long>(platform::scaled_ms(g_lowSpeedTime.load() * 1000) / 1000);
  ok &= curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, lowSpeed < 1 ? 1L : lowSpeed) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errorBuffer) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 3600L) == CURLE_OK;
  return ok;
}

// Option reset before a transfer: false when the defaults cannot be set.
bool fresh(Handle& h) {
  // The reset drops every option, including pointers to a previous call's stack objects and header
  // list, but keeps open connections and the DNS cache for reuse.
  curl_easy_reset(h.curl);
  h.httpCode = 0;
  return set_defaults(h);
}

struct Reply {
  std::string data;
  // Tells a reply cut off by the size limit from other failures, so that the caller can log the
  // reason.
  bool overflow = false;
};

size_t collect(char* ptr, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t n = size * count;
  // Checked before appending, so the stored body never exceeds the limit; a body of exactly
  // kCurlReplyLimit bytes is still accepted.
  if (r->data.size() + n > kCurlReplyLimit) {
    r->overflow = true;
    return 0;  // aborts the transfer
  }
  r->data.append(ptr, n);
  return n;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// A download target: only a 2xx body reaches the file, never an error page.
struct Download {
  FILE* file;
  CURL* curl;
};

size_t write_download(char* ptr, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  long code = 0;
  curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &code);
  // Claims the bytes as consumed without writing them. The transfer then ends normally and
  // file_transfer can report the HTTP code instead of a write error.
  if (code < 200 || code > 299) return size * count;
  // A short write, as on a full disk, returns fewer bytes than were offered, and libcurl aborts
  // the transfer.
  return std::fwrite(ptr, size, count, d->file) * size;
}

void report_failure(Handle& h) {
  std::string text = h.errorBuffer;
  {
    std::lock_guard<std::mutex> lock(g_injectMutex);
    // The injected text replaces the real one only after a transfer has failed; it cannot make one
    // fail.
    if (!g_injectText.empty()) text = g_injectText;
  }
  if (!text.empty()) log_write(kTag, LOG_ERROR, "Curl error: %s", text.c_str());
  // A lookup time-out is logged but does not reach the fatal callback, even when the result code
  // is in the range below.
  if (text.find("lookup timed out") != std::string::npos) return;
  curlHelper_fatalCallback fatal = g_fatal.load();
  // Only results that mean the server cannot be reached at all; a bad
  // server-given URL (1..4) is no reason to close the data call.
  if (fatal != nullptr && h.lastResult >= CURLE_COULDNT_RESOLVE_PROXY && h.lastResult <= CURLE_COULDNT_CONNECT) fatal();
}

bool perform(Handle& h) {
  h.lastResult = curl_easy_perform(h.curl);
  long code = 0;
  // Read even after a failure, since a transfer can break off after the status line arrived. The
  // code stays 0 when no response came.
  if (curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) h.httpCode = code;
  if (h.lastResult != CURLE_OK) {
    report_failure(h);
    return false;
  }
  return true;
}

json_object* parse(const Reply& r) {
  if (r.data.empty()) return nullptr;
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* obj = json_tokener_parse_ex(tok, r.data.c_str(), static_cast<int>(r.data.size()));
  bool complete = json_tokener_get_error(tok) == json_tokener_success &&
                  json_tokener_get_parse_end(tok) == r.data.size();
  json_tokener_free(tok);
  if (!complete) {
    log_write(kTag, LOG_WARNING, "Reply of %u bytes is not JSON: taken as a reply without keys",
              static_cast<unsigned>(r.data.size()));
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

bool no_control(const char* s, std::size_t len) {
  if (std::strlen(s) != len) return false;  // an embedded NUL
  // A line break in a value would end the header early and turn the rest into further header
  // lines.
  for (std::size_t i = 0; i < len; ++i)
    if (s[i] == '\r' || s[i] == '\n') return false;
  return true;
}

// The server's header array as a libcurl list. false for a bad entry or a
// line that does not fit.
bool build_headers(json_object* headers, std::size_t lineLimit, curl_slist** out) {
  *out = nullptr;
  // No headers is valid and gives an empty list. On each false return the list is already freed
  // and *out is null, so callers have nothing to release.
  if (headers == nullptr) return true;
  if (!json_object_is_type(headers, json_type_array)) return false;
  std::size_t n = json_object_array_length(headers);
  for (std::size_t i = 0; i < n; ++i) {
    json_object* e = json_object_array_get_idx(headers, i);
    json_object* name = nullptr;
    json_object* value = nullptr;
    if (!json_object_object_get_ex(e, "name", &name) || !json_object_object_get_ex(e, "value", &value) ||
        !json_object_is_type(name, json_type_string) || !json_object_is_type(value, json_type_string)) {
      log_write(kTag, LOG_ERROR, "Header %u is not a name and a value", static_cast<unsigned>(i));
      curl_slist_free_all(*out);
      *out = nullptr;
      return false;
    }
    const char* ns = json_object_get_string(name);
    const char* vs = json_object_get_string(value);
    std::size_t vlen = static_cast<std::size_t>(json_object_get_string_len(value));
    if (!curlHelper_isHttpToken(ns) || !no_control(vs, vlen)) {
      log_write(kTag, LOG_ERROR, "Header %u refused: bad name or control characters", static_cast<unsigned>(i));
      curl_slist_free_all(*out);
      *out = nullptr;
      return false;
    }
    std::string line = std::string(ns) + ": " + vs;
    // The limit leaves room for a terminator: with 4096, a line of 4095 bytes passes and one of
    // 4096 is refused.
    if (line.size() >= lineLimit) {
      log_write(kTag, LOG_ERROR, "Header %u longer than %u bytes", static_cast<unsigned>(i),
                static_cast<unsigned>(lineLimit - 1));
      curl_slist_free_all(*out);
      *out = nullptr;
      return false;
    }
    curl_slist* next = curl_slist_append(*out, line.c_str());
    // A failed append leaves the existing list allocated, so it is freed here.
    if (next == nullptr) {
      curl_slist_free_all(*out);
      *out = nullptr;
      return false;
    }
    *out = next;
  }
  return true;
}

bool is_2xx(long code) { return code >= 200 && code <= 299; }

}  // namespace

int curlHelper_init(curlHelper_fatalCallback fatal) {
  // Frees a handle left from an earlier call on this thread and clears the callback, so passing a
  // null callback leaves none set.
  curlHelper_cleanup();
  static std::once_flag once;
  std::call_once(once, [] { curl_startup(); });
  Handle& h = t_handle;
  h.curl = curl_newHandle();
  // A handle without its full defaults is not kept, because certificate checks are among them.
  if (h.curl == nullptr || !set_defaults(h)) {
    if (h.curl != nullptr) curl_easy_cleanup(h.curl);
    h.curl = nullptr;
    log_write(kTag, LOG_ERROR, "Unable to create a curl handle");
    return 1;
  }
  if (fatal != nullptr) g_fatal.store(fatal);
  return 0;
}

void curlHelper_cleanup() {
  Handle& h = t_handle;
  if (h.curl != nullptr) curl_easy_cleanup(h.curl);
  h.curl = nullptr;
  g_fatal.store(nullptr);
}

bool curlHelper_isReady() { return t_handle.curl != nullptr; }

void curlHelper_reset() {
  if (t_handle.curl != nullptr) fresh(t_handle);
}

int curlHelper_getJson(const char* url, json_object** reply) {
  *reply = nullptr;
  Handle& h = t_handle;
  if (h.curl == nullptr) return -1;
  if (!fresh(h)) return -2;
  Reply r;
  curl_easy_setopt(h.curl, CURLOPT_URL, url);
  curl_easy_setopt(h.curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, real_ms(kJsonTimeoutS));
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &r);
  // The write target is a local, and the handle still points to it after return; the option reset
  // before the next transfer removes that pointer.
  if (!perform(h)) {
    if (r.overflow) log_write(kTag, LOG_ERROR, "Reply longer than %u bytes refused", static_cast<unsigned>(kCurlReplyLimit));
    return 0;
  }
  *reply = parse(r);
  return 1;
}

int curl_http_put_JSON(const char* url, json_object** reply, json_object* body, const char* token) {
  if (reply != nullptr) *reply = nullptr;
  Handle& h = t_handle;
  if (h.curl == nullptr) {
    std::printf("oooups no curl available\n");
    return -1;
  }
  std::string auth = std::string("Authorization: Bearer ") + (token != nullptr ? token : "");
  // The limit covers the whole line. The fixed part takes 22 bytes, which leaves 2026 for the
  // token. A null token sends an empty one.
  if (auth.size() > kAuthLimit || !no_control(auth.c_str(), auth.size())) return -3;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_slist* more = headers != nullptr ? curl_slist_append(headers, "Content-Type: application/json") : nullptr;
  // When the second append fails, the first list is still owned here and must be freed;
  // curl_slist_free_all accepts null.
  if (more == nullptr) {
    curl_slist_free_all(headers);
    return -2;
  }
  headers = more;
  if (!fresh(h)) {
    curl_slist_free_all(headers);
    return -2;
  }
  // The text belongs to the JSON object and libcurl does not copy it, so the body must be neither
  // changed nor released until perform returns.
  const char* text = json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN);
  Reply r;
  curl_easy_setopt(h.curl, CURLOPT_URL, url);
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, headers);
  // POSTFIELDS alone would send a POST; this changes the method while the body still comes from
  // memory.
  curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, text);
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(text)));
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, real_ms(kJsonTimeoutS));
  if (reply != nullptr) {
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &r);
  } else {
    // Without a write function libcurl would print the reply to standard output.
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, discard);
  }
  bool ok = perform(h);
  // The list holds the token: no pointer to it survives the transfer.
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (!ok) {
    if (r.overflow) log_write(kTag, LOG_ERROR, "Reply longer than %u bytes refused", static_cast<unsigned>(kCurlReplyLimit));
    return 0;
  }
  if (reply != nullptr) *reply = parse(r);
  return 1;
}

namespace {

int file_transfer(bool upload, const char* url, const char* verb, FILE* file, std::int64_t size, json_object* headers) {
  Handle& h = t_handle;
  if (h.curl == nullptr) return -1;
  if (url == nullptr || !curlHelper_isHttpToken(verb)) {
    log_write(kTag, LOG_ERROR, "Transfer refused: bad verb");
    return -2;
  }
  curl_slist* list = nullptr;
  if (!build_headers(headers, upload ? kUploadLineLimit : kDownloadLineLimit, &list)) return -2;
  if (upload) {
    // The body goes at once: no round trip for "Expect: 100-continue".
    curl_slist* more = curl_slist_append(list, "Expect:");
    if (more == nullptr) {
      curl_slist_free_all(list);
      return -2;
    }
    list = more;
  }
  if (!fresh(h)) {
    curl_slist_free_all(list);
    return -2;
  }
  Download target{file, h.curl};
  curl_easy_setopt(h.curl, CURLOPT_URL, url);
  curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, verb);
  if (list != nullptr) curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, list);
  if (upload) {
    curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.curl, CURLOPT_READDATA, file);
    curl_easy_setopt(h.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, real_ms(kUploadTimeoutS));
  } else {
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, write_download);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, real_ms(kDownloadTimeoutS));
  }
  bool ok = perform(h);
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (!ok) return 0;
  if (!is_2xx(h.httpCode)) {
    log_write(kTag, LOG_ERROR, "%s refused by the server: HTTP %ld", upload ? "Upload" : "Download", h.httpCode);
    return 0;
  }
  return 1;
}

}  // namespace

int curlHelper_uploadFile(const char* url, const char* verb, FILE* file, std::int64_t size, json_object* headers) {
  return file_transfer(true, url, verb, file, size, headers);
}

int curlHelper_downloadFile(const char* url, const char* verb, FILE* file, json_object* headers) {
  return file_transfer(false, url, verb, file, 0, headers);
}

// The result is that of the last transfer performed on this thread; a call refused beforehand
// leaves it unchanged. The HTTP code, by contrast, returns to 0 at each option reset.
const char* curlHelper_lastErrorText() { return curl_easy_strerror(t_handle.lastResult); }
int curlHelper_lastResult() { return static_cast<int>(t_handle.lastResult); }
long curlHelper_getHttpCode() { return t_handle.httpCode; }

// Applied to verbs and header names: 1 to 255 letters, digits or the marks listed below. "X-Id"
// passes, while "X Id" and "X:Id" fail.
bool curlHelper_isHttpToken(const char* text) {
  if (text == nullptr) return false;
  std::size_t n = std::strlen(text);
  if (n == 0 || n > kVerbLimit) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) != 0) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == '\0') return false;
  }
  return true;
}

// Takes effect at the next option reset of each handle, not in a transfer already running.
void curlHelper_setLowSpeedTime(long seconds) { g_lowSpeedTime.store(seconds); }

void curlHelper_injectErrorText(const char* text) {
  std::lock_guard<std::mutex> lock(g_injectMutex);
  // The text stays in force for every later failure until null or an empty string clears it.
  g_injectText = text != nullptr ? text : "";
}
