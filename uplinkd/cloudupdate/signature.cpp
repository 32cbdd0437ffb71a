/*
 * Checks a file on disk against a base64 signature with the public key of this device. The
 * signature text is decoded first, then the key is loaded, and only then is the file streamed
 * through a SHA-256 verify context. A failure at any step ends the check with 0, so 1 is reached
 * only through the final comparison. Nothing is kept between calls: the key is read from disk each
 * time, and owning pointers release files and libcrypto objects on every return.
 */
#include "uplinkd/cloudupdate/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/devroot.h"
#include "uplinkd/base/log.h"

namespace {

constexpr const char* kTag = "signature";
constexpr std::size_t kSignatureTextMax = 1024;
constexpr const char* kUpdateKeyFile = UPLINKD_UPDATE_KEY_FILE;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EncodeFree {
  void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Base64 turns 4 characters into at most 3 bytes, so an output as long as the text cannot
// overflow: 96 characters give at most 72 bytes.
bool decode_base64(const char* text, std::vector<unsigned char>& out) {
  std::size_t n = std::strlen(text);
  if (n == 0 || n > kSignatureTextMax) return false;
  std::unique_ptr<EVP_ENCODE_CTX, EncodeFree> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return false;
  out.assign(n, 0);
  int len = 0, tail = 0;
  EVP_DecodeInit(ctx.get());
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(text),
                       static_cast<int>(n)) < 0)
    return false;
  // A group of four left unfinished fails here, as with a text of 5 characters.
  if (EVP_DecodeFinal(ctx.get(), out.data() + len, &tail) != 1) return false;
  out.resize(static_cast<std::size_t>(len + tail));
  return !out.empty();
}

std::unique_ptr<EVP_PKEY, KeyFree> load_key() {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(platform::path(kUpdateKeyFile).c_str(), "re"));
  if (!f) return nullptr;
  return std::unique_ptr<EVP_PKEY, KeyFree>(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
}

}  // namespace

const char* updateSignature_keyFile() { return kUpdateKeyFile; }

int updateSignature_verify(const char* hostPath, const char* signatureBase64) {
  if (hostPath == nullptr || signatureBase64 == nullptr) {
    log_write(kTag, LOG_ERROR, "No signature for the downloaded file");
    return 0;
  }
  std::vector<unsigned char> sig;
  if (!decode_base64(signatureBase64, sig)) {
    log_write(kTag, LOG_ERROR, "Signature is not base64");
    return 0;
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key = load_key();
  if (!key) {
    log_write(kTag, LOG_ERROR, "Cannot read the update key %s", kUpdateKeyFile);
    return 0;
  }
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(hostPath, "rbe"));
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!f || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    log_write(kTag, LOG_ERROR, "Cannot check the downloaded file");
    return 0;
  }
  unsigned char buf[16384];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (EVP_DigestVerifyUpdate(md.get(), buf, n) != 1) return 0;
  }
  // fread returns 0 both at the end and on a read error; without this test a partly read file
  // would be judged as if whole.
  if (std::ferror(f.get()) != 0) return 0;
  // A mismatch gives 0 and other errors may give a negative value, so only exactly 1 passes.
  if (EVP_DigestVerifyFinal(md.get(), sig.data(), sig.size()) != 1) {
    log_write(kTag, LOG_ERROR, "Signature of the downloaded file does not verify");
    return 0;
  }
  return 1;
}
