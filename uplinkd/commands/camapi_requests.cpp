#include "uplinkd/commands/camapi_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/devroot.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/log.h"
#include "uplinkd/cloud/curl_helper.h"
#include "uplinkd/files/crypto.h"
#include "uplinkd/files/file_helper.h"

namespace {

constexpr const char* kTag = "camapi_requests";

// A missing key and a JSON null both give nullptr. The value found still belongs to o and must not
// be released.
json_object* member(json_object* o, const char* key) {
  json_object* v = nullptr;
  return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// The request's "name" for log lines; never its endpoint or headers.
const char* name_for_log(json_object* o) {
  json_object* n = member(o, "name");
  if (n == nullptr || !json_object_is_type(n, json_type_string) || json_object_get_string_len(n) >= 256)
    return "(no name)";
  return json_object_get_string(n);
}

// Refusing "/", "." and ".." keeps the name a single path component, so appending it to a folder
// cannot lead out of that folder by itself.
bool bare_name(const char* n) {
  if (n == nullptr || *n == '\0' || std::strlen(n) >= kRequestNameSize) return false;
  if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) return false;
  return std::strchr(n, '/') == nullptr;
}

// Upload of one open file: 1 sent, 0 failed, negative fatal.
int send_file(const char* path, const camapiRequest_t* r) {
  // Opened afresh on each attempt, so a retry sends the file from its first byte.
  FILE* f = std::fopen(path, "rb");
  // -100 marks a file that did not open. The caller tests for it before its general negative case,
  // which would report it as a curl error.
  if (f == nullptr) return -100;
  struct stat st{};
  std::int64_t size = fstat(fileno(f), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  log_write(kTag, LOG_DEBUG, "Curl query (%s), VERB:%s, SIZE:%lld", r->name, r->verb, static_cast<long long>(size));
  int result = curlHelper_uploadFile(r->url, r->verb, f, size, r->headers);
  std::fclose(f);
  return result;
}

}  // namespace

int camapiRequests_getString(json_object* object, const char* key, char* buffer, std::size_t size) {
  if (object == nullptr || key == nullptr || buffer == nullptr || size == 0) return ERR_INVALID;
  json_object* v = member(object, key);
  if (v == nullptr || !json_object_is_type(v, json_type_string)) {
    log_write(kTag, LOG_ERROR, "Missing \"%s\" field in request %s", key, name_for_log(object));
    return ERR_INVALID;
  }
  std::size_t n = static_cast<std::size_t>(json_object_get_string_len(v));
  const char* text = json_object_get_string(v);
  // A text containing a NUL has a strlen below its JSON length and is refused too, since the copy
  // would be cut silently. With the 30-byte date buffer, 29 characters fit and 30 are refused.
  if (n >= size || std::strlen(text) != n) {
    log_write(kTag, LOG_ERROR, "Size of \"%s\" field in request %s too long", key, name_for_log(object));
    return ERR_INVALID;
  }
  std::memcpy(buffer, text, n + 1);
  return ERR_NONE;
}

// The record is cleared first, so a failure leaves nothing of an earlier element in it. The date
// stays empty here: only HD requests need one, and camapiRequests_process reads it itself.
int camapiRequests_getName(json_object* object, camapiRequest_t* request) {
  if (request == nullptr) return ERR_INVALID;
  *request = camapiRequest_t{};
  char host[kRequestUrlSize];
  char path[kRequestUrlSize];
  if (camapiRequests_getString(object, "name", request->name, sizeof request->name) != ERR_NONE ||
      camapiRequests_getString(object, "host", host, sizeof host) != ERR_NONE ||
      camapiRequests_getString(object, "path", path, sizeof path) != ERR_NONE)
    return ERR_INVALID;
  // Host and path may each fit their buffer and still be too long together: 1500 and 600
  // characters make 2100, over the 2048 of url. snprintf returns the length it wanted, which
  // exposes the cut.
  int n = std::snprintf(request->url, sizeof request->url, "%s%s", host, path);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof request->url) {
    log_write(kTag, LOG_ERROR, "Size of the URL of %s too long", request->name);
    return ERR_INVALID;
  }
  if (camapiRequests_getString(object, "verb", request->verb, sizeof request->verb) != ERR_NONE) return ERR_INVALID;
  json_object* headers = member(object, "headers");
  // Headers are optional: a value that is not an array counts as none and does not fail the
  // request.
  request->headers = headers != nullptr && json_object_is_type(headers, json_type_array) ? headers : nullptr;
  return ERR_NONE;
}

int camapiRequests_upload(const char* path, const camapiRequest_t* request) {
  if (path == nullptr || request == nullptr) return ERR_INVALID;
  std::string copy;
  const char* body = path;
  if (crypto_isEncoded(path) == 1) {
    // The suffix adds 4 characters and the whole must stay below 256, so a path of 251 passes and
    // one of 252 is refused.
    if (std::strlen(path) + 4 >= 256) {
      log_write(kTag, LOG_ERROR, "Size of %s.tmp too long", path);
      return ERR_INVALID;
    }
    copy = std::string(path) + ".tmp";
    if (crypto_decodeFile(path, copy.c_str()) != 1) {
      log_write(kTag, LOG_ERROR, "Failed to decode file %s", path);
      // A failed decode may leave part of the plain file behind, so it is removed here as well.
      unlink(copy.c_str());
      return ERR_PERM;
    }
    // body now points into copy, which must stay unchanged until the last attempt is over.
    body = copy.c_str();
  }
  log_write(kTag, LOG_DEBUG, "Ready to upload: %s", request->name);
  // Stands only when every attempt returns 0; the other outcomes overwrite it and leave the loop
  // without a retry.
  int result = ERR_COMM;
  for (int attempt = 1; attempt <= kRequestUploadAttempts; ++attempt) {
    int r = send_file(body, request);
    if (r == -100) {
      log_write(kTag, LOG_ERROR, "Failed to open file: %s", body);
      result = ERR_PERM;
      break;
    }
    if (r == 1) {
      log_write(kTag, LOG_DEBUG, "Curl success (%s)", request->name);
      result = ERR_NONE;
      break;
    }
    if (r < 0) {
      log_write(kTag, LOG_ERROR, "Request upload failed (%s): Curl fatal error", request->name);
      result = ERR_PERM;
      break;
    }
    log_write(kTag, LOG_ERROR, "Request upload failed (%s): %s", request->name, curlHelper_lastErrorText());
  }
  // The decoded copy goes whatever the outcome. copy is empty for a file that was not encrypted,
  // so the original is never deleted here.
  if (!copy.empty()) unlink(copy.c_str());
  return result;
}

int camapiRequests_addResult(json_object* results, const camapiRequest_t* request, bool success, const char* message) {
  if (results == nullptr || request == nullptr || !json_object_is_type(results, json_type_array)) return ERR_INVALID;
  json_object* r = json_object_new_object();
  json_object_object_add(r, "name", json_object_new_string(request->name));
  json_object_object_add(r, "date", json_object_new_string(request->date));
  json_object_object_add(r, "success", json_object_new_boolean(success ? 1 : 0));
  json_object_object_add(r, "message", json_object_new_string(message != nullptr ? message : ""));
  // The array takes over the reference to r, so r is not released here.
  json_object_array_add(results, r);
  return ERR_NONE;
}

// Stopping early on a communication failure still returns ERR_NONE; the elements after the stop
// simply have no entry in results.
int camapiRequests_process(json_object* uploads, json_object* results, bool video) {
  if (uploads == nullptr || !json_object_is_type(uploads, json_type_array)) return ERR_INVALID;
  std::size_t n = json_object_array_length(uploads);
  for (std::size_t i = 0; i < n; ++i) {
    json_object* element = json_object_array_get_idx(uploads, i);
    log_write(kTag, LOG_DEBUG, "Processing request: %s", name_for_log(element));
    camapiRequest_t request;
    // Without a name, endpoint or date there is nothing to send, so the element is passed over and
    // adds no result.
    if (camapiRequests_getName(element, &request) != ERR_NONE ||
        camapiRequests_getString(element, "date", request.date, sizeof request.date) != ERR_NONE)
      continue;
    if (!bare_name(request.name)) {
      log_write(kTag, LOG_ERROR, "Refused request name %s", request.name);
      continue;
    }
    std::string path;
    int r = image_helper_getHdFile(kDcimFolder, request.name, request.date, video ? "MP4" : "JPG", &path);
    // ERR_NODATA is the one lookup failure that is answered to the server; on others the loop
    // moves on without a result.
    if (r == ERR_NODATA) {
      camapiRequests_addResult(results, &request, false, "unavailable");
      continue;
    }
    if (r != ERR_NONE) continue;
    r = camapiRequests_upload(path.c_str(), &request);
    if (r == ERR_NONE) {
      camapiRequests_addResult(results, &request, true, "");
    } else if (r == ERR_COMM) {
      log_write(kTag, LOG_ERROR, "Request list stopped at %s: communication failure", request.name);
      break;
    }
  }
  return ERR_NONE;
}

// The checks run from cheap to costly: the form of the name, then its kind, then the file itself.
// Each refusal gives the same empty string, so the caller cannot tell which check failed.
std::string camapiRequests_transmitPath(const char* name) {
  if (!bare_name(name)) return "";
  std::string n = name;
  if (!fileHelper_parsePictName(n) && !fileHelper_isPreviewSet(n) && !fileHelper_parseTgzName(n)) return "";
  char dir[PATH_MAX];
  // The folder is resolved first, so a symbolic link in its own path does not make the comparison
  // below fail.
  if (realpath(platform::path(kTransmitFolder).c_str(), dir) == nullptr) return "";
  std::string want = std::string(dir) + "/" + n;
  char real[PATH_MAX];
  // When the entry is a symbolic link, realpath gives its target, which differs from the wanted
  // path, and the name is refused.
  if (realpath(want.c_str(), real) == nullptr || want != real) return "";
  struct stat st{};
  if (lstat(real, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return want;
}

// A bad element or failed file is logged and leaves the count behind the list length; the loop
// goes on unless the transfer failed with ERR_COMM.
int camapiRequests_processPreviews(json_object* uploads, int* sent) {
  int count = 0;
  if (sent != nullptr) *sent = 0;
  if (uploads == nullptr || !json_object_is_type(uploads, json_type_array)) return ERR_INVALID;
  std::size_t n = json_object_array_length(uploads);
  for (std::size_t i = 0; i < n; ++i) {
    json_object* element = json_object_array_get_idx(uploads, i);
    log_write(kTag, LOG_DEBUG, "Processing preview: %s", name_for_log(element));
    camapiRequest_t request;
    int r = camapiRequests_getName(element, &request);
    std::string path;
    if (r == ERR_NONE) {
      path = camapiRequests_transmitPath(request.name);
      if (path.empty()) {
        log_write(kTag, LOG_ERROR, "Refused upload name %s: not a transmit file", request.name);
        r = ERR_NOENT;
      }
    }
    if (r == ERR_NONE) r = camapiRequests_upload(path.c_str(), &request);
    if (r == ERR_NONE) {
      std::fprintf(stderr, "[CAMAPI] File transfer succeeded: %s\n", request.name);
      log_write(kTag, LOG_INFO, "[CAMAPI] File transfer succeeded: %s", request.name);
      ++count;
      // Stored after each file, so the caller has the right count even when a later communication
      // failure returns early.
      if (sent != nullptr) *sent = count;
      // The file has already been sent, so a failed removal is only logged and the file still
      // counts.
      if (unlink(path.c_str()) != 0) log_write(kTag, LOG_WARNING, "Cannot remove %s", request.name);
      continue;
    }
    if (r == ERR_COMM) {
      log_write(kTag, LOG_ERROR, "[CAMAPI] File transfer failed (communication): %s", request.name);
      return ERR_COMM;
    }
    log_write(kTag, LOG_ERROR, "[CAMAPI] File transfer failed (%d): %s", r, name_for_log(element));
  }
  // 2 sent of 3 asked gives ERR_PERM; an empty list gives ERR_NONE, as 0 is not below 0.
  return static_cast<std::size_t>(count) < n ? ERR_PERM : ERR_NONE;
}

void camapiRequests_getRequests(json_object* reply) {
  json_object* requests = member(reply, "requests");
  if (requests == nullptr || !json_object_is_type(requests, json_type_object)) {
    log_write(kTag, LOG_INFO, "No request from Server\r\n");
    return;
  }
  // A request's "content" carries its endpoints and headers.
  json_object* copy = camapiRequests_redact(requests, {"content"});
  log_write(kTag, LOG_INFO, "ObjRequest from Server: %s\r\n", json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN));
  // The text logged above belongs to the copy, so the copy is released only after the line is
  // written.
  json_object_put(copy);
}

void camapiRequests_getUploads(json_object* reply) {
  json_object* uploads = member(reply, "uploads");
  if (uploads == nullptr || !json_object_is_type(uploads, json_type_array)) return;
  // The path of a signed URL is as secret as its headers.
  json_object* copy = camapiRequests_redact(uploads, {"headers", "host", "path"});
  log_write(kTag, LOG_INFO, "objUpload from Server: %s\r\n", json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN));
  json_object_put(copy);
}

namespace {

// Edits the object in place, so it must be given a private copy. A JSON null is neither array nor
// object and ends the recursion.
void strip(json_object* o, std::initializer_list<const char*> drop) {
  if (json_object_is_type(o, json_type_array)) {
    for (std::size_t i = 0; i < json_object_array_length(o); ++i) strip(json_object_array_get_idx(o, i), drop);
  } else if (json_object_is_type(o, json_type_object)) {
    // Members are deleted before the walk starts, since deleting during it could upset the
    // iteration; dropped subtrees are then not visited either.
    for (const char* key : drop) json_object_object_del(o, key);
    json_object_object_foreach(o, key, value) {
      (void)key;
      strip(value, drop);
    }
  }
}

}  // namespace

// The copy is deep because strip reaches nested objects, and the original must keep the endpoints
// the uploads are read from. nullptr comes back for a null input or a failed copy.
json_object* camapiRequests_redact(json_object* from, std::initializer_list<const char*> drop) {
  json_object* copy = nullptr;
  if (from == nullptr || json_object_deep_copy(from, &copy, nullptr) != 0) return nullptr;
  strip(copy, drop);
  return copy;
}

std::string camapiRequests_redactedText(json_object* from) {
  json_object* copy = camapiRequests_redact(from, {"headers", "host", "path", "password", "ssl", "s3token"});
  std::string text = copy != nullptr ? json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN) : "null";
  json_object_put(copy);
  return text;
}
