// The cloud's test certificates: a CA and a server certificate for
// "localhost" and 127.0.0.1 signed by it, made with the host's openssl.
#pragma once

#include <string>

namespace simcloud {

// Names in the cloud folder.
inline constexpr const char* kCaFile = "ca.crt";
inline constexpr const char* kServerCert = "server.crt";
inline constexpr const char* kServerKey = "server.key";

// Makes DIR/ca.crt, DIR/ca.key, DIR/server.crt and DIR/server.key (keys
// mode 0600) unless they exist. true, or false with the reason in *why.
bool make_certs(const std::string& dir, std::string* why);

}  // namespace simcloud
