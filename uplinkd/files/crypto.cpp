#include "uplinkd/files/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/atomic_file.h"
#include "platform/proc.h"
#include "uplinkd/base/log.h"
#include "uplinkd/link/bindings.h"

namespace {

constexpr const char* kTag = "crypto";
// Counts the terminator, so the longest target is 255 characters; in place, ".tmp" takes four of
// them and leaves 251 for the path.
constexpr std::size_t kNameLimit = 256;

std::mutex g_mutex;
// Empty means that no password is available; 32 bytes hold the 22 characters and the terminator.
char g_password[32] = {};

bool crypt_alphabet(const std::string& s) {
  if (s.size() != kMediaPasswordLength) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool fifteen_digits(const char* imei) {
  if (imei == nullptr || std::strlen(imei) != 15) return false;
  for (const char* p = imei; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The first bytes of a decoded medium: JPEG, MP4 ("ftyp" at 4) or gzip.
bool plausible_media(const std::string& path) {
  unsigned char b[8] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return true;
  if (n >= 2 && b[0] == 0x1F && b[1] == 0x8B) return true;
  // An MP4 file opens with a four-byte box size, so the type text starts at offset 4 and eight
  // bytes must have been read.
  return n >= 8 && std::memcmp(b + 4, "ftyp", 4) == 0;
}

int process_file(bool decode, const char* path, const char* output) {
  if (path == nullptr) return 0;
  std::string target = output != nullptr ? output : std::string(path) + ".tmp";
  if (target.size() >= kNameLimit) {
    log_write(kTag, LOG_ERROR, "Could not process file %s. Temporary filename too long: Size %d, max %ld", path,
              static_cast<int>(target.size()), static_cast<long>(kNameLimit - 1));
    return 0;
  }
  char buf[32];
  if (!crypto_copyPassword(buf, sizeof buf)) return 0;
  std::string password = buf;
  std::vector<std::string> argv = {"openssl", "enc", "-aes-128-cbc", "-md", "sha256", "-salt"};
  if (decode) argv.push_back("-d");
  argv.insert(argv.end(), {"-in", path, "-out", target, "-pass", "stdin"});
  platform::SpawnOptions opt;
  std::string line = password + "\n";
  opt.stdin_data = line.c_str();
  opt.discard_stderr = true;
  int status = platform::spawn_argv(argv, opt);
  if (status == -1 || !platform::exited_ok(status)) {
    if (status == -1) log_write(kTag, LOG_ERROR, "Could not process file: %d", status);
    unlink(target.c_str());
    return 0;
  }
  struct stat st{};
  if (stat(path, &st) != 0) {
    log_write(kTag, LOG_ERROR, "Could not get info for file %s", path);
    unlink(target.c_str());
    return 0;
  }
  timespec times[2] = {st.st_mtim, st.st_mtim};
  if (utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    log_write(kTag, LOG_ERROR, "Could not set timestamp for file %s", target.c_str());
    unlink(target.c_str());
    return 0;
  }
  if (output == nullptr) {
    if (decode && !plausible_media(target)) {
      log_write(kTag, LOG_ERROR, "Decoded %s is no picture, video or archive: original kept", path);
      unlink(target.c_str());
      return 0;
    }
    // On the card before it replaces the original: a cut keeps one whole.
    if (platform::sync_path(target.c_str()) != 0 || rename(target.c_str(), path) != 0) {
      log_write(kTag, LOG_ERROR, "Could not replace file %s with processed file %s", path, target.c_str());
      unlink(target.c_str());
      return 0;
    }
  }
  return 1;
}

}  // namespace

int crypto_derivePassword(const char* imei) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Cleared first, so a failed derivation leaves no earlier password in use. The lock is held
  // through the openssl run, and crypto_copyPassword waits for it.
  g_password[0] = '\0';
  if (!fifteen_digits(imei)) {
    log_write(kTag, LOG_ERROR, "Could not generate password: the IMEI is not 15 digits");
    return 0;
  }
  std::string out;
  platform::SpawnOptions opt;
  std::string line = std::string(imei) + "\n";
  opt.stdin_data = line.c_str();
  opt.out = &out;
  opt.out_limit = 256;
  opt.discard_stderr = true;
  int status = platform::spawn_argv({"openssl", "passwd", "-1", "-salt", UPLINKD_MEDIA_SALT, "-stdin"}, opt);
  if (status == -1 || !platform::exited_ok(status)) {
    log_write(kTag, LOG_ERROR, "Could not generate password: %d", status);
    return 0;
  }
  // "$1$<salt>$<hash>\n": the hash is the fourth field.
  std::string prefix = std::string("$1$") + UPLINKD_MEDIA_SALT + "$";
  std::size_t nl = out.find('\n');
  if (nl != std::string::npos) out.resize(nl);
  // With a salt "abcd" the prefix "$1$abcd$" has 8 characters and the rest of the line is the
  // hash. Any other start gives "", which the length check below refuses.
  std::string hash = out.compare(0, prefix.size(), prefix) == 0 ? out.substr(prefix.size()) : "";
  if (!crypt_alphabet(hash)) {
    log_write(kTag, LOG_ERROR, "Could not generate password: unexpected openssl output");
    return 0;
  }
  std::snprintf(g_password, sizeof g_password, "%s", hash.c_str());
  return 1;
}

int crypto_init(const char* imei) {
  int ok = crypto_derivePassword(imei);
  crypto_initBindings();
  return ok;
}

const char* crypto_getPassword() { return g_password; }

bool crypto_copyPassword(char* out, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Refuses a small buffer instead of cutting the password: 22 characters need a size of at least
  // 23.
  if (g_password[0] == '\0' || size <= std::strlen(g_password)) return false;
  std::snprintf(out, size, "%s", g_password);
  return true;
}

// Expects a file that is not encoded yet, since a second run would encrypt the encrypted data
// again; crypto_isEncoded tells the two apart.
int crypto_encodeFile(const char* path) {
  int r = process_file(false, path, nullptr);
  if (r == 0) log_write(kTag, LOG_ERROR, "Could not encode file %s", path != nullptr ? path : "");
  return r;
}

// A null output means in place; otherwise the original is left as it is.
int crypto_decodeFile(const char* path, const char* output) {
  int r = process_file(true, path, output);
  if (r == 0) log_write(kTag, LOG_ERROR, "Could not decode file %s", path != nullptr ? path : "");
  return r;
}

int crypto_isEncoded(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    log_write(kTag, LOG_ERROR, "Could not determine if file is encoded. Cannot open file %s", path);
    return 0;
  }
  char b[6];
  std::size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  if (n < sizeof b) {
    log_write(kTag, LOG_ERROR, "Could not determine if file is encoded. Invalid file %s", path);
    return 0;
  }
  // openssl enc starts salted output with "Salted__", and the first six bytes are enough to
  // recognise it.
  return std::memcmp(b, "Salted", 6) == 0 ? 1 : 0;
}

void crypto_resetForTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_password[0] = '\0';
}
