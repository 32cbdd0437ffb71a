// Media encryption. Log tag "crypto".
//
// The media password is the hash field of "openssl passwd -1" (MD5-crypt)
// of the IMEI with the salt UPLINKD_MEDIA_SALT, which the cloud shares: 22
// characters of [./0-9A-Za-z]. It is never logged, written to a file or put
// on a command line (openssl reads the IMEI and the password on stdin).
// Files are openssl "enc" AES-128-CBC with a salt and the key derivation
// pinned to SHA-256 (the camera side uses the same).
#pragma once

#include <cstddef>

inline constexpr std::size_t kMediaPasswordLength = 22;

// Derives the password and subscribes the media-password binding. 1 when
// the password was derived, 0 otherwise.
int crypto_init(const char* imei);
// The password; "" until derived.
const char* crypto_getPassword();
// Copies it for the media-password binding; false when none was derived.
bool crypto_copyPassword(char* out, std::size_t size);
// 1 derived, 0 failed (an IMEI that is not 15 digits, openssl missing or a
// hash that is not 22 crypt characters).
int crypto_derivePassword(const char* imei);

// 1 encoded in place, 0 failed (the file unchanged, no ".tmp" left).
int crypto_encodeFile(const char* path);
// 1 decoded: in place (only when the result starts like a JPEG, MP4 or gzip
// file, so a wrong password never replaces the original) or into
// `output`; 0 failed.
int crypto_decodeFile(const char* path, const char* output);
// 1 when the file starts with "Salted"; 0 not encoded or not readable.
int crypto_isEncoded(const char* path);

// Tests: forget the password.
void crypto_resetForTest();
