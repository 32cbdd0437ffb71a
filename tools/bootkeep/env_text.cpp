/*
 * Looks up and edits "param=value;" entries in a bracketed-section text held in memory, and moves
 * that text to and from a fixed block of a device. The edit side finds the section first and then
 * the entry inside it, and both public edit routines hold one mutex while they work. The block
 * side checks the magic before it hands out text, and compares what it wrote with what it reads
 * back. The two sides share no data, so a caller reads a block, edits the text and writes it back
 * itself, and must keep other processes out meanwhile.
 */
#include "tools/bootkeep/env_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace bootkeep {

namespace {

std::mutex g_text_mutex;  // guards the two text edit routines

// Half-open range of offsets into the searched text. In "[tovi];a=1;[x];" the section tovi has
// begin 0 and end 11.
struct Section {
  std::size_t begin;  // at the "["
  std::size_t end;    // at the next "[" or the end of the text
};

// Finds the section "[token]" of `text`.
bool find_section(std::string_view text, std::string_view token, Section* out) {
  // The brackets are part of the search, so token "tovi" does not match "[tovi2]". With duplicate
  // sections the first one wins.
  std::string header = "[";
  header.append(token);
  header += ']';
  std::size_t at = text.find(header);
  if (at == std::string_view::npos) return false;
  std::size_t next = text.find('[', at + header.size());
  out->begin = at;
  out->end = next == std::string_view::npos ? text.size() : next;
  return true;
}

// Position of "param=" at the start of an entry within [sec.begin, sec.end).
std::size_t find_param(std::string_view text, const Section& sec, std::string_view param) {
  std::string key(param);
  key += '=';
  // A hit inside a longer name is skipped: looking for "a=" in "[t];ba=1;a=2;" first hits offset
  // 5, after a "b", then resumes at 6 and accepts offset 9.
  std::size_t from = sec.begin;
  while (true) {
    std::size_t at = text.find(key, from);
    // The search runs over the whole text, so a hit in a later section has to be turned down here.
    if (at == std::string_view::npos || at + key.size() > sec.end) return std::string_view::npos;
    if (at > sec.begin && text[at - 1] == ';') return at;
    from = at + 1;
  }
}

}  // namespace

int read_env(const char* text, const char* token, const char* param, char* value, std::size_t value_size) {
  std::lock_guard<std::mutex> lock(g_text_mutex);
  std::string_view t(text);
  Section sec{};
  if (!find_section(t, token, &sec)) {
    std::printf("ERROR: serch the %s token failed\n", token);
    return -1;
  }
  std::size_t at = find_param(t, sec, param);
  if (at == std::string_view::npos) return -1;
  std::size_t v = at + std::strlen(param) + 1;
  std::size_t e = t.find(';', v);
  // An unclosed last value must not run on into the next section.
  if (e == std::string_view::npos || e > sec.end) e = sec.end;
  std::size_t len = e - v;
  // The NUL needs room too, so a value of exactly value_size characters is refused, not cut.
  if (len + 1 > value_size) return -1;
  std::memcpy(value, text + v, len);
  value[len] = '\0';
  return static_cast<int>(len);
}

int write_env(char* body, std::size_t size, const char* token, const char* param, const char* value) {
  std::lock_guard<std::mutex> lock(g_text_mutex);
  std::string_view b(body);
  std::string out;
  Section sec{};
  // The new text is built completely in `out`, because `b` still views `body` and a refused edit
  // must leave it unchanged. Deleting from a missing section succeeds with the text as it was.
  if (!find_section(b, token, &sec)) {
    out.assign(b);
    if (value != nullptr) {
      char entry[kEntrySize];
      int n = std::snprintf(entry, sizeof entry, "[%s];%s=%s;", token, param, value);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof entry) return -1;
      out.append(entry);
    }
  } else {
    char entry[kEntrySize];
    // A null value leaves the entry empty, so the code below joins the text around the old entry
    // and thereby deletes it.
    int n = value != nullptr ? std::snprintf(entry, sizeof entry, "%s=%s;", param, value) : 0;
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof entry) return -1;
    entry[n] = '\0';
    std::size_t at = find_param(b, sec, param);
    if (at == std::string_view::npos) {
      // New entry at the end of the section, after a closing ";".
      out.assign(b.substr(0, sec.end));
      // find_param accepts an entry only after ";", so "[tovi]" must become "[tovi];a=1;" for the
      // entry to be found again.
      if (value != nullptr && out.back() != ';') out += ';';
      out.append(entry);
      out.append(b.substr(sec.end));
    } else {
      out.assign(b.substr(0, at));
      out.append(entry);
      std::size_t v = at + std::strlen(param) + 1;
      std::size_t e = b.find(';', v);
      if (e == std::string_view::npos || e >= sec.end) {
        // The old value was not closed: it runs to the end of the section.
        std::printf("parameter_end_p is NULL\n");
        out.append(b.substr(sec.end));
      } else {
        // Continues after the old ";", since the new entry brings its own. Setting a to 22 in
        // "[tovi];a=1;[x];" joins "[tovi];", "a=22;" and "[x];".
        out.append(b.substr(e + 1));
      }
    }
  }
  if (out.size() + 1 > size) return -1;
  std::memcpy(body, out.c_str(), out.size() + 1);
  return 0;
}

bool env_word_ok(const char* s, bool may_be_empty) {
  if (s == nullptr) return false;
  if (s[0] == '\0') return may_be_empty;
  // Read as unsigned so that bytes from 0x80 up fail the upper bound whatever the sign of char.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
    if (*p <= 0x20 || *p >= 0x7F) return false;
    if (*p == ';' || *p == '=' || *p == '[' || *p == ']') return false;
  }
  return true;
}

int env_block_read(const char* device, char* text, std::size_t size) {
  std::vector<unsigned char> buf(kEnvBlockSize, 0xFF);
  platform::UniqueFd fd(::open(device, O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    std::printf("%s can't be read: %s\n", device, std::strerror(errno));
    return -1;
  }
  ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), kEnvOffset);
  if (n < 0) {
    std::printf("read tag file failed:%s\n", std::strerror(errno));
    return -1;
  }
  if (n == 0) {
    std::printf("empty tag file\n");
    return -1;
  }
  // env_block_decode takes no block length and may look at all 4096 bytes, so a short read cannot
  // be passed on.
  if (static_cast<std::size_t>(n) != kEnvBlockSize) {
    std::printf("invalid tag size:%d\n", static_cast<int>(n));
    return -1;
  }
  if (env_block_decode(buf.data(), text, size) != 0) {
    std::printf("Invalid fw env\n");
    return -1;
  }
  return 0;
}

int env_block_decode(const unsigned char* block, char* text, std::size_t size) {
  std::uint32_t magic = static_cast<std::uint32_t>(block[0]) | static_cast<std::uint32_t>(block[1]) << 8 |
                        static_cast<std::uint32_t>(block[2]) << 16 | static_cast<std::uint32_t>(block[3]) << 24;
  if (magic != kEnvMagic || size == 0) return -1;
  // Stops at a NUL, at 0xFF, at the block's end or when `text` is full. Longer text is cut without
  // an error: a size of 2048 gives at most 2047 characters.
  std::size_t len = 0;
  while (4 + len < kEnvBlockSize && len + 1 < size && block[4 + len] != 0 && block[4 + len] != 0xFF) ++len;
  std::memcpy(text, block + 4, len);
  text[len] = '\0';
  return 0;
}

int env_block_write(const char* device, const char* text, std::size_t length) {
  if (length > kEnvBlockSize - 4) {
    std::printf("write tag failed\n");
    return -1;
  }
  std::vector<unsigned char> buf(kEnvBlockSize, 0xFF);
  platform::UniqueFd fd(::open(device, O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    std::printf("%s can't be read: %s\n", device, std::strerror(errno));
    return -1;
  }
  buf[0] = 'E';
  buf[1] = 'N';
  buf[2] = 'V';
  buf[3] = 'I';
  std::memcpy(buf.data() + 4, text, length);
  // Only the magic and the text are written: "senv;eenv;" with its NUL is 11 bytes, so 15 go out.
  // Older bytes behind them stay in the block, and the NUL keeps the decoder from reaching them.
  std::size_t total = length + 4;
  ssize_t n = ::pwrite(fd.get(), buf.data(), total, kEnvOffset);
  if (n < 0 || static_cast<std::size_t>(n) != total || ::fsync(fd.get()) != 0) {
    std::printf("write tag failed\n");
    return -1;
  }
  // Read back what the flash now holds.
  std::vector<unsigned char> back(total);
  n = ::pread(fd.get(), back.data(), total, kEnvOffset);
  if (n < 0 || static_cast<std::size_t>(n) != total || std::memcmp(back.data(), buf.data(), total) != 0) {
    std::printf("write tag failed\n");
    return -1;
  }
  return 0;
}

std::string env_block_image(const std::string& text) {
  std::string img(kEnvBlockSize, '\xFF');
  img.replace(0, 4, "ENVI");
  // Four bytes go to the magic and one to the NUL, so text beyond 4091 characters is cut.
  std::size_t len = std::min(text.size(), kEnvBlockSize - 5);
  img.replace(4, len, text.substr(0, len));
  img[4 + len] = '\0';
  return img;
}

}  // namespace bootkeep
