// The saved SIM data "/usr/share/simData.cfg": one JSON object kept in
// memory from first use, written whole and atomically; keys of other
// modules stay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/devroot.h"
#include "platform/fd.h"
#include "uplinkd/base/errors.h"
#include "uplinkd/base/fileio.h"
#include "uplinkd/base/util.h"
#include "uplinkd/simcard/simcard.h"

namespace {

std::mutex g_mu;
// Guarded by g_mu; null until first use and after simData_release.
json_object* g_data = nullptr;

// Returns null for a missing, empty, oversized or malformed file; the caller then starts with an
// empty object. The checks use fstat on the open descriptor, so they apply to the very file that
// is read, and O_NOFOLLOW refuses a symbolic link.
json_object* read_file() {
  platform::UniqueFd fd(::open(platform::path(kSimDataPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::size_t>(st.st_size) > kSimDataFileMax) {
    return nullptr;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t n = fileio_read(fd.get(), text.data(), text.size());
  if (n <= 0) return nullptr;
  // Drops the unread tail if the read came back short.
  text.resize(static_cast<std::size_t>(n));
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
  // Only white space may follow the object: {"a":1} with a trailing x is refused as a whole.
  bool whole = json_tokener_get_error(tok) == json_tokener_success &&
               text.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tok)) == std::string::npos;
  json_tokener_free(tok);
  if (!whole || !json_object_is_type(obj, json_type_object)) {
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

json_object* loaded_locked() {
  if (g_data == nullptr) g_data = read_file();
  if (g_data == nullptr) g_data = json_object_new_object();
  return g_data;
}

}  // namespace

// Returns a new reference to the shared object, not a copy; the caller must release it with
// json_object_put.
json_object* simData_get() {
  std::lock_guard<std::mutex> lock(g_mu);
  return json_object_get(loaded_locked());
}

// Replaces whole top-level values and leaves keys not named in `object` alone. Values are copied,
// so the caller still owns `object`.
int simData_merge(json_object* object, bool write) {
  if (!json_object_is_type(object, json_type_object)) return ERR_INVALID;
  std::lock_guard<std::mutex> lock(g_mu);
  json_object* data = loaded_locked();
  json_object_object_foreach(object, key, value) {
    json_object* copy = nullptr;
    if (value != nullptr && json_object_deep_copy(value, &copy, nullptr) != 0) return ERR_UNDEFINED;
    json_object_object_add(data, key, copy);
  }
  if (!write) return ERR_NONE;
  const char* text = json_object_to_json_string_ext(data, JSON_C_TO_STRING_PLAIN);
  if (text == nullptr) return ERR_UNDEFINED;
  return util_writeFileAtomic(text, kSimDataPath);
}

void simData_release() {
  std::lock_guard<std::mutex> lock(g_mu);
  json_object_put(g_data);
  g_data = nullptr;
}

// The caller owns the copy. Null can mean a missing key, a JSON null or a failed copy.
json_object* simData_copyKey(const char* key) {
  std::lock_guard<std::mutex> lock(g_mu);
  json_object* value = nullptr;
  json_object* copy = nullptr;
  if (json_object_object_get_ex(loaded_locked(), key, &value) && value != nullptr &&
      json_object_deep_copy(value, &copy, nullptr) != 0) {
    return nullptr;
  }
  return copy;
}
