// The cloud's update signing key, made when the world is laid out: an EC
// P-256 key in DIR/update_key.pem (mode 0600) and its public half in
// DIR/update_key.pub (the key the camera checks update files with).
// Signatures are base64 DER ECDSA over SHA-256 of the whole file.
#pragma once

#include <string>

namespace simcloud {

inline constexpr const char* kUpdateKey = "update_key.pem";
inline constexpr const char* kUpdatePublicKey = "update_key.pub";

// Makes the pair unless it exists. true, or false with the reason.
bool make_update_key(const std::string& dir, std::string* why);
// The signature of a file with the private key at keyPath; "" on failure.
std::string sign_file(const std::string& keyPath, const std::string& file);

}  // namespace simcloud
