/*
 * Makes the cloud folder's TLS files with the openssl command and writes the broker's
 * configuration and ACL beside them. The CA comes first, because its key signs the server and
 * client certificates, so the makers of both go through make_certs when it is missing. The folder
 * itself is the state: make_certs and make_client_cert reuse what they find there, and the ACL is
 * derived from the camera certificates it lists. A new client certificate leads to a rewritten ACL
 * and a SIGHUP to the running broker, whose log tells when it was read.
 */
#include "sim/cloud/certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include <fstream>
#include <vector>

extern char** environ;

namespace simcloud {
namespace {

// Runs args[0], looked up in PATH, without a shell, so paths and names need no quoting, and waits
// for it to end. Only exit status 0 is success; a failed start or a death by signal is not. `args`
// needs at least two entries, since the reason is built from args[1]; `why` may be null.
bool run(const std::vector<std::string>& args, std::string* why) {
  std::vector<char*> argv;
  // The pointers reach into `args`, which must stay unchanged until the child is started; a null
  // pointer ends the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (why != nullptr) *why = "openssl " + args[1] + " failed";
    return false;
  }
  return true;
}

// A file that is there but not readable counts as missing.
bool exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

// Makes `path` an empty owner-only file, so the key openssl writes into it
// is never readable by others, not even for a moment.
void private_file(const std::string& path) {
  // O_TRUNC empties an older key, and O_NOFOLLOW refuses a symbolic link as the last part of the
  // path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The mode given to open counts only for a file it creates, so an existing one is narrowed
    // here.
    fchmod(fd, 0600);
    ::close(fd);
  }
}

// The thing a camera's certificate NAME ("camera-<thing>") speaks for, or ""
// (not a camera's, or not a plain name).
std::string thing_of(const std::string& name) {
  static const std::string kPrefix = "camera-";
  // "camera-352" gives "352"; "camera-" alone, "cloud-client" and "camera-a+b" give "". The
  // allowed characters leave out '/', '+', '#' and white space, which would change the meaning of
  // a topic or of a line in the ACL.
  if (name.rfind(kPrefix, 0) != 0 || name.size() == kPrefix.size()) return "";
  const std::string thing = name.substr(kPrefix.size());
  return thing.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                 std::string::npos
             ? thing
             : "";
}

// Lines of DIR/mosquitto.log holding `text`.
int log_lines(const std::string& dir, const std::string& text) {
  std::ifstream f(dir + "/mosquitto.log");
  int n = 0;
  for (std::string line; std::getline(f, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The broker of DIR (DIR/mosquitto.pid, running with DIR/mosquitto.conf)
// rereads its configuration and ACL; returns once it has (its log says so)
// or after 10 s. Nothing when no such broker runs.
void reload_broker(const std::string& dir) {
  std::ifstream pf(dir + "/mosquitto.pid");
  long pid = 0;
  if (!(pf >> pid) || pid <= 0) return;
  std::ifstream cf("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
  // A pid file can outlive its broker and its number may now belong to another process, which
  // SIGHUP would end by default. The command line must therefore name this folder's configuration,
  // spelled the way `dir` spells it.
  if (cmdline.find(dir + "/mosquitto.conf") == std::string::npos) return;
  // Counted before the signal, so that a reload logged at once still shows as one more line, say 2
  // before and 3 after.
  const int before = log_lines(dir, "Reloading config.");
  if (::kill(static_cast<pid_t>(pid), SIGHUP) != 0) return;
  for (int i = 0; i < 1000 && log_lines(dir, "Reloading config.") <= before; ++i) ::usleep(10 * 1000);
}

// DIR/server.crt and DIR/server.key for `san`, signed by DIR's CA.
bool sign_server(const std::string& dir, const std::string& san, const std::string& cn, std::string* why) {
  const std::string ca = dir + "/" + kCaFile, caKey = dir + "/ca.key";
  const std::string crt = dir + "/" + kServerCert, key = dir + "/" + kServerKey;
  const std::string ext = dir + "/server.ext", csr = dir + "/server.csr";
  {
    // The inner block closes the file, so its text is complete when openssl reads it below.
    std::ofstream f(ext);
    f << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
         "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    if (!f) {
      if (why != nullptr) *why = "cannot write " + ext;
      return false;
    }
  }
  private_file(key);
  // -nodes leaves the key without a passphrase, so a server can load it unattended. The second
  // command signs the request of the first and is skipped when that failed; -CAcreateserial makes
  // the CA's serial number file when there is none.
  bool ok = run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 key, "-out", csr, "-subj", "/CN=" + cn},
                why) &&
            run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", crt,
                 "-days", "30", "-extfile", ext},
                why);
  unlink(csr.c_str());
  unlink(ext.c_str());
  chmod(key.c_str(), 0600);
  return ok;
}

}  // namespace

bool make_certs(const std::string& dir, std::string* why) {
  const std::string ca = dir + "/" + kCaFile, caKey = dir + "/ca.key";
  const std::string crt = dir + "/" + kServerCert, key = dir + "/" + kServerKey;
  // If one of the three is missing, all are made again under a new CA, and client certificates
  // signed by the old one no longer verify against ca.crt.
  if (exists(ca) && exists(crt) && exists(key)) return true;
  mkdir(dir.c_str(), 0755);
  private_file(caKey);
  // A new CA makes the old server certificate useless, so both are made in one chain. The names
  // cover clients that dial localhost as well as 127.0.0.1.
  bool ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", caKey, "-out", ca, "-days", "30", "-subj", "/CN=cloudsim test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                why) &&
            sign_server(dir, "DNS:localhost,IP:127.0.0.1", "localhost", why);
  chmod(caKey.c_str(), 0600);
  return ok;
}

bool make_server_cert_for(const std::string& dir, const std::string& host, std::string* why) {
  // A CA in place is kept, so a peer that trusts ca.crt still accepts the signature and stumbles
  // only over the host name.
  bool haveCa = exists(dir + "/" + kCaFile) && exists(dir + "/ca.key");
  return (haveCa || make_certs(dir, why)) && sign_server(dir, "DNS:" + host, host, why);
}

bool make_client_cert(const std::string& dir, const std::string& name, std::string* why) {
  const std::string crt = dir + "/" + name + ".crt", key = dir + "/" + name + ".key";
  // An existing pair returns before the ACL is touched: a repeated call neither rewrites it nor
  // signals the broker.
  if (exists(crt) && exists(key)) return true;
  if (!make_certs(dir, why)) return false;
  const std::string ca = dir + "/" + kCaFile, caKey = dir + "/ca.key";
  const std::string ext = dir + "/" + name + ".ext", csr = dir + "/" + name + ".csr";
  {
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n";
    if (!f) {
      if (why != nullptr) *why = "cannot write " + ext;
      return false;
    }
  }
  private_file(key);
  // The key gets a command of its own because req -newkey would write it as PKCS#8 ("BEGIN PRIVATE
  // KEY").
  bool ok = run({"openssl", "genrsa", "-traditional", "-out", key, "2048"}, why) &&
            run({"openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + name}, why) &&
            run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", crt,
                 "-days", "30", "-extfile", ext},
                why);
  unlink(csr.c_str());
  unlink(ext.c_str());
  chmod(key.c_str(), 0600);
  // A new camera gets its topics in the broker's ACL, when there is one.
  if (ok && exists(dir + "/" + kBrokerAcl)) {
    static std::mutex acl_mutex;  // one listing and rewrite at a time
    // Held over listing, rename and reload: calls share one temporary file, and an older listing
    // renamed last would drop the newer camera. The new certificate is already in the folder, so
    // the listing finds it.
    std::lock_guard<std::mutex> lock(acl_mutex);
    ok = write_broker_acl(dir, why);
    if (ok) reload_broker(dir);
  }
  return ok;
}

bool write_broker_acl(const std::string& dir, std::string* why) {
  std::string text =
      "# Who may publish and subscribe where: by the client certificate's name.\n"
      "# The cloud takes every camera's up topic and answers on their down topics.\n"
      "user " + std::string(kCloudClient) + "\ntopic read up/#\ntopic write down/#\n";
  if (DIR* d = opendir(dir.c_str())) {
    std::vector<std::string> things;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".crt") == 0) {
        // "camera-352.crt" is cut to "camera-352" and yields 352; "ca.crt" and "server.crt" yield
        // nothing and get no entry.
        const std::string thing = thing_of(n.substr(0, n.size() - 4));
        if (!thing.empty()) things.push_back(thing);
      }
    }
    closedir(d);
    // readdir promises no order; sorting gives the same text for the same set of cameras.
    std::sort(things.begin(), things.end());
    // Each camera publishes only to its own up topic and takes only its own
    // down topic.
    for (const auto& t : things) {
      text += "user camera-" + t + "\ntopic write up/production/" + t + "\ntopic read down/production/" + t + "\n";
    }
  }
  const std::string acl = dir + "/" + kBrokerAcl, tmp = acl + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
    if (!f.flush()) {
      if (why != nullptr) *why = "cannot write " + tmp;
      return false;
    }
  }
  // A rename within one folder replaces the file in one step, so a broker rereading it finds the
  // old rules or the new ones, never half of them.
  if (::rename(tmp.c_str(), acl.c_str()) != 0) {
    if (why != nullptr) *why = "cannot write " + acl;
    return false;
  }
  return true;
}

bool write_broker_conf(const std::string& dir, int port, std::string* why, bool thing_acl) {
  if (thing_acl && !write_broker_acl(dir, why)) return false;
  if (!make_certs(dir, why)) return false;
  const std::string conf = dir + "/mosquitto.conf";
  // Run as root, the broker would change to its own user, which cannot
  // read the keys or write the log: it stays the user who starts it.
  const passwd* pw = getpwuid(geteuid());
  std::ofstream f(conf);
  // A user id without a passwd entry has no name to write, and the line is left out.
  if (pw != nullptr) f << "user " << pw->pw_name << "\n";
  // use_identity_as_username turns the certificate's CN into the user name that the ACL's "user"
  // lines match. log_type all matters beyond debugging: reload_broker and the crossing probe
  // search this log for their answers.
  f << "per_listener_settings false\n"
    << "persistence false\n"
    << "log_dest file " << dir << "/mosquitto.log\n"
    << "log_type all\n"
    << "connection_messages true\n"
    << "log_timestamp true\n"
    << "listener " << port << " 127.0.0.1\n"
    << "cafile " << dir << "/" << kCaFile << "\n"
    << "certfile " << dir << "/" << kServerCert << "\n"
    << "keyfile " << dir << "/" << kServerKey << "\n"
    << "require_certificate true\n"
    << "use_identity_as_username true\n"
    << "tls_version tlsv1.2\n";
  if (thing_acl) f << "acl_file " << dir << "/" << kBrokerAcl << "\n";
  if (!f) {
    if (why != nullptr) *why = "cannot write " + conf;
    return false;
  }
  return true;
}

}  // namespace simcloud
