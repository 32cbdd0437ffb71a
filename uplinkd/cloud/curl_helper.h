// The REST client: a thin wrapper over a libcurl easy handle. Log tag
// "curl_helper".
//
// Every thread has a handle of its own (the server sync thread and the MQTT
// thread both transfer), so no thread ever destroys a handle another one is
// using. Every transfer is HTTPS only, also after a redirect (at most 5),
// with the peer and its host name verified against the CA bundle
// UPLINKD_API_CA_FILE (a device path), verbose output off (it would print
// the bearer token), and a reply body kept only up to 1 MiB.
#pragma once

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdint>
#include <cstdio>

inline constexpr std::size_t kCurlReplyLimit = 1 << 20;

// Called after a failed transfer that cannot reach the server at all
// (libcurl results 5..7), unless the error was a DNS lookup time-out.
using curlHelper_fatalCallback = void (*)();

// Destroys this thread's handle, then creates one with the defaults; the
// callback is remembered when one is given. 0, or 1 when no handle could be
// made.
int curlHelper_init(curlHelper_fatalCallback fatal);
// Destroys this thread's handle and forgets the callback.
void curlHelper_cleanup();
bool curlHelper_isReady();
void curlHelper_reset();

// GET of a JSON reply. 1 with the parsed reply in *reply (nullptr when the
// body is not JSON; the HTTP status is in curlHelper_getHttpCode), 0 the
// transfer failed, -1 no handle, -2 no memory.
int curlHelper_getJson(const char* url, json_object** reply);
// PUT of the body's one-line JSON text with "Authorization: Bearer <token>".
// 1 with the parsed reply when one is asked for, 0 the transfer failed
// (*reply nullptr), -1 no handle, -2 no memory, -3 the authorization header
// is longer than 2048 bytes or the token holds a control character.
int curl_http_put_JSON(const char* url, json_object** reply, json_object* body, const char* token);
// Server-given transfers: `verb` must be an HTTP token of at most 255
// characters, `headers` an array of {"name", "value"} without CR, LF or NUL.
// The upload sends `size` bytes of the open file; the download writes the
// reply body to it. 1 only for a 2xx reply, 0 the transfer failed or was
// refused by the server, -1 no handle, -2 a bad verb, header or line.
int curlHelper_uploadFile(const char* url, const char* verb, FILE* file, std::int64_t size, json_object* headers);
int curlHelper_downloadFile(const char* url, const char* verb, FILE* file, json_object* headers);

const char* curlHelper_lastErrorText();
int curlHelper_lastResult();
// HTTP status of this thread's last transfer (0 when no response came).
long curlHelper_getHttpCode();

// An HTTP token (RFC 9110 tchar) of 1..255 characters.
bool curlHelper_isHttpToken(const char* text);

// Tests: the low-speed window (device seconds, default 30) and a failure
// text to report in place of libcurl's ("lookup timed out").
void curlHelper_setLowSpeedTime(long seconds);
void curlHelper_injectErrorText(const char* text);
