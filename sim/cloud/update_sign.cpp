/*
 * Makes an EC P-256 key pair as two PEM files and signs whole files with the private half.
 * sign_file() reads the key from disk on each call, so make_update_key() must have run for that
 * folder first. OpenSSL objects sit in unique_ptrs, which frees them on the early returns too.
 */
#include "sim/cloud/update_sign.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace simcloud {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool write_pem(const std::string& path, EVP_PKEY* key, bool priv, mode_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  fchmod(fileno(f), mode);
  bool ok = priv ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                 : PEM_write_PUBKEY(f, key) == 1;
  // fclose() comes first so the file is closed even after a failed write, and an error in flushing
  // the last bytes counts as well.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool make_update_key(const std::string& dir, std::string* why) {
  const std::string priv = dir + "/" + kUpdateKey, pub = dir + "/" + kUpdatePublicKey;
  // Both halves must be readable to be kept. If one is missing, both are made anew, and signatures
  // of the old key no longer match.
  if (access(priv.c_str(), R_OK) == 0 && access(pub.c_str(), R_OK) == 0) return true;
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key || !write_pem(priv, key.get(), true, 0600) || !write_pem(pub, key.get(), false, 0644)) {
    if (why != nullptr) *why = "cannot make the update signing key";
    return false;
  }
  return true;
}

std::string sign_file(const std::string& keyPath, const std::string& file) {
  std::FILE* kf = std::fopen(keyPath.c_str(), "r");
  if (kf == nullptr) return "";
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr));
  std::fclose(kf);
  std::ifstream in(file, std::ios::binary);
  if (!key || !in) return "";
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The call with a null buffer gives only the largest size. DER signatures vary in length, so the
  // second call sets len to the real one.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return "";
  std::vector<unsigned char> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return "";
  // Four characters for each three bytes begun, plus the NUL: 71 bytes need 4 * 24 + 1 = 97, and n
  // is then 96.
  std::vector<unsigned char> text(4 * ((len + 2) / 3) + 1);
  int n = EVP_EncodeBlock(text.data(), sig.data(), static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(text.data()), static_cast<std::size_t>(n));
}

}  // namespace simcloud
