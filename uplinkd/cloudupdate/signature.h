// Signatures of downloaded update files: a base64 DER signature (ECDSA or
// RSA over SHA-256) checked with libcrypto against the public key in
// UPLINKD_UPDATE_KEY_FILE (a device path; a build setting). Log tag
// "signature".
#pragma once

// The device path of the key.
const char* updateSignature_keyFile();

// 1 when the file at hostPath verifies; 0 for a missing or malformed
// signature, an unreadable file or key, or a signature that does not match.
int updateSignature_verify(const char* hostPath, const char* signatureBase64);
