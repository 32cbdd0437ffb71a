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

// Replaces DIR/server.crt and DIR/server.key with a certificate of DIR's CA
// (made first when missing) for `host` alone: a peer that names another
// host than the one dialled.
bool make_server_cert_for(const std::string& dir, const std::string& host, std::string* why);

// MQTT client certificates signed by the CA of make_certs (made first when
// missing): DIR/NAME.crt and DIR/NAME.key, an RSA key in its traditional
// PEM form ("BEGIN RSA PRIVATE KEY", the form uplinkd checks), mode 0600,
// with CN=NAME. Made unless they exist.
bool make_client_cert(const std::string& dir, const std::string& name, std::string* why);

// The broker's client certificates: the camera's and the cloud's own.
inline constexpr const char* kCameraClient = "camera-client";
inline constexpr const char* kCloudClient = "cloud-client";

// DIR/mosquitto.conf for a TLS listener on 127.0.0.1:PORT with the
// cloud's CA and server certificate, client certificates required (the CN
// is the user name), TLS 1.2, no persistence, everything logged to
// DIR/mosquitto.log; with `thing_acl` the broker's ACL (write_broker_acl)
// as well. true, or false with the reason.
bool write_broker_conf(const std::string& dir, int port, std::string* why, bool thing_acl = false);

// The broker's ACL, DIR/mosquitto.acl, by certificate name: the cloud's
// (kCloudClient) reads "up/#" and writes "down/#"; each camera's
// ("camera-<thing>", a certificate of DIR) writes only
// "up/production/<thing>" and reads only "down/production/<thing>"; nobody
// else anything. make_client_cert rewrites it for a new camera and has a
// running broker of DIR (DIR/mosquitto.pid) reread it before it returns.
inline constexpr const char* kBrokerAcl = "mosquitto.acl";
bool write_broker_acl(const std::string& dir, std::string* why);

}  // namespace simcloud
