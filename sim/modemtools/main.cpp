// Stand-ins of the Modem's outside programs, chosen by argv[0]:
//
//   opkg status PACKAGE   "Package: P\nVersion: V\n" for an installed one
//   opkg install FILE     installs a package file (a device path) named
//                         NAME_VERSION_ARCH.ipk: exit 1 when it is missing;
//                         then "opkg status NAME" gives VERSION
//   ispburn -t 5 -V       flashes the ISP: needs the unpacked firmware in
//                         "/media/ram/FW" (exit 2 without it)
//   mcuload               flashes the MCU
//
// Every call is appended to "/var/sim/tools.journal" under DEVICE_ROOT
// ("<name> <args...>" and, for ispburn, "cwd=<folder>"). The file
// "/var/sim/tools.state" sets their behaviour, "key=value" lines:
//   version.isp=V, version.mcu=V   an installed package's version (default:
//                                  none installed, opkg prints nothing)
//   exit.<name>=<status>           every call exits with that status
//   fail.<name>=<count>            the next <count> calls exit 1 (the count
//                                  in the file goes down)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devroot.h"

namespace {

constexpr const char* kStatePath = "/var/sim/tools.state";
constexpr const char* kJournalPath = "/var/sim/tools.journal";

std::map<std::string, std::string> load(std::vector<std::string>* order) {
  std::map<std::string, std::string> m;
  std::ifstream in(platform::path(kStatePath));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    if (m.count(k) == 0) order->push_back(k);
    m[k] = line.substr(eq + 1);
  }
  return m;
}

void save(const std::map<std::string, std::string>& m, const std::vector<std::string>& order) {
  std::string path = platform::path(kStatePath);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    for (const auto& k : order) out << k << "=" << m.at(k) << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

void journal(const std::string& line) {
  std::string path = platform::path(kJournalPath);
  platform::make_parents(path);
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// The exit status the state gives this call; -1 when none is set.
int scripted_exit(const std::string& name) {
  std::vector<std::string> order;
  auto m = load(&order);
  auto f = m.find("fail." + name);
  if (f != m.end()) {
    int n = std::atoi(f->second.c_str());
    if (n > 0) {
      f->second = std::to_string(n - 1);
      save(m, order);
      return 1;
    }
  }
  auto e = m.find("exit." + name);
  return e == m.end() ? -1 : std::atoi(e->second.c_str());
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "opkg install FILE": the file must be there; its name gives the package
// and the version it installs.
int opkg_install(const std::string& file) {
  struct stat st {};
  if (file.empty() || file[0] != '/' || ::stat(platform::path(file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "opkg: cannot install %s: no such package file\n", file.c_str());
    return 1;
  }
  std::string base = file.substr(file.rfind('/') + 1);
  std::size_t first = base.find('_');
  std::size_t last = base.rfind('_');
  if (base.size() < 5 || base.compare(base.size() - 4, 4, ".ipk") != 0 || first == std::string::npos ||
      last == first || first == 0) {
    std::fprintf(stderr, "opkg: %s is not a package file (NAME_VERSION_ARCH.ipk)\n", base.c_str());
    return 1;
  }
  std::string package = base.substr(0, first);
  std::string version = base.substr(first + 1, last - first - 1);
  std::vector<std::string> order;
  auto m = load(&order);
  std::string key = "version." + package;
  if (m.count(key) == 0) order.push_back(key);
  m[key] = version;
  save(m, order);
  std::printf("Installing %s (%s) on root\nConfiguring %s.\n", package.c_str(), version.c_str(), package.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::require_device_root("modemtools") != 0) return 127;
  const char* base = std::strrchr(argv[0], '/');
  std::string name = base != nullptr ? base + 1 : argv[0];
  std::string line = name;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  if (name == "ispburn") {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) line += std::string(" cwd=") + cwd;
  }
  journal(line);
  int forced = scripted_exit(name);
  if (forced >= 0) return forced;
  if (name == "opkg" && argc == 3 && std::strcmp(argv[1], "install") == 0) return opkg_install(argv[2]);
  if (name == "opkg") {
    if (argc != 3 || std::strcmp(argv[1], "status") != 0) {
      std::fprintf(stderr, "opkg: only \"status PACKAGE\" and \"install FILE\"\n");
      return 1;
    }
    std::vector<std::string> order;
    auto m = load(&order);
    auto v = m.find(std::string("version.") + argv[2]);
    if (v == m.end()) return 0;
    std::printf("Package: %s\nVersion: %s\nStatus: install ok installed\n", argv[2], v->second.c_str());
    return 0;
  }
  if (name == "ispburn") {
    if (!is_dir(platform::path("/media/ram/FW"))) {
      std::fprintf(stderr, "ispburn: no firmware in /media/ram/FW\n");
      return 2;
    }
    return 0;
  }
  if (name == "mcuload") return 0;
  std::fprintf(stderr, "modemtools: unknown program %s\n", name.c_str());
  return 127;
}
