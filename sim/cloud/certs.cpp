#include "sim/cloud/certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <fstream>
#include <vector>

extern char** environ;

namespace simcloud {
namespace {

bool run(const std::vector<std::string>& args, std::string* why) {
  std::vector<char*> argv;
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

bool exists(const std::string& p) { return access(p.c_str(), R_OK) == 0; }

}  // namespace

namespace {

// DIR/server.crt and DIR/server.key for `san`, signed by DIR's CA.
bool sign_server(const std::string& dir, const std::string& san, const std::string& cn, std::string* why) {
  const std::string ca = dir + "/" + kCaFile, caKey = dir + "/ca.key";
  const std::string crt = dir + "/" + kServerCert, key = dir + "/" + kServerKey;
  const std::string ext = dir + "/server.ext", csr = dir + "/server.csr";
  {
    std::ofstream f(ext);
    f << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
         "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    if (!f) {
      if (why != nullptr) *why = "cannot write " + ext;
      return false;
    }
  }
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
  if (exists(ca) && exists(crt) && exists(key)) return true;
  mkdir(dir.c_str(), 0755);
  bool ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", caKey, "-out", ca, "-days", "30", "-subj", "/CN=cloudsim test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                why) &&
            sign_server(dir, "DNS:localhost,IP:127.0.0.1", "localhost", why);
  chmod(caKey.c_str(), 0600);
  return ok;
}

bool make_server_cert_for(const std::string& dir, const std::string& host, std::string* why) {
  bool haveCa = exists(dir + "/" + kCaFile) && exists(dir + "/ca.key");
  return (haveCa || make_certs(dir, why)) && sign_server(dir, "DNS:" + host, host, why);
}

bool make_client_cert(const std::string& dir, const std::string& name, std::string* why) {
  const std::string crt = dir + "/" + name + ".crt", key = dir + "/" + name + ".key";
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
  bool ok = run({"openssl", "genrsa", "-traditional", "-out", key, "2048"}, why) &&
            run({"openssl", "req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + name}, why) &&
            run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", crt,
                 "-days", "30", "-extfile", ext},
                why);
  unlink(csr.c_str());
  unlink(ext.c_str());
  chmod(key.c_str(), 0600);
  return ok;
}

bool write_broker_conf(const std::string& dir, int port, std::string* why) {
  if (!make_certs(dir, why)) return false;
  const std::string conf = dir + "/mosquitto.conf";
  // Run as root, the broker would change to its own user, which cannot
  // read the keys or write the log: it stays the user who starts it.
  const passwd* pw = getpwuid(geteuid());
  std::ofstream f(conf);
  if (pw != nullptr) f << "user " << pw->pw_name << "\n";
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
  if (!f) {
    if (why != nullptr) *why = "cannot write " + conf;
    return false;
  }
  return true;
}

}  // namespace simcloud
