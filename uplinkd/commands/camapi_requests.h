// The cloud's upload requests: HD pictures and videos from DCIM and the
// transmit files of TRANSMIT, each sent to its server-given endpoint
// (host, path, verb, headers). Log tag "camapi_requests".
//
// A server "name" is used only as a bare name: for a transmit file it must
// be a transmit kind that resolves (realpath) to a regular file directly in
// TRANSMIT, so no name can upload or delete a file elsewhere. Hosts, paths
// (signed URLs) and headers never reach the log: lines name the file and
// the verb only.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <initializer_list>
#include <string>

inline constexpr std::size_t kRequestNameSize = 256;
inline constexpr std::size_t kRequestDateSize = 30;
inline constexpr std::size_t kRequestUrlSize = 2048;
inline constexpr std::size_t kRequestVerbSize = 256;
inline constexpr int kRequestUploadAttempts = 3;

struct camapiRequest_t {
  char name[kRequestNameSize];
  char date[kRequestDateSize];
  char url[kRequestUrlSize];
  char verb[kRequestVerbSize];
  json_object* headers;  // borrowed from the request object, or nullptr
};

// The key's string value into buffer. 0; 902 missing, not a string or too
// long (logged with the request's name only).
int camapiRequests_getString(json_object* object, const char* key, char* buffer, std::size_t size);
// Name, URL (host followed by path), verb and headers. 0 or 902.
int camapiRequests_getName(json_object* object, camapiRequest_t* request);
// Uploads the file (decrypted into "<path>.tmp" first when encrypted),
// up to three attempts. 0 sent; 1 a fatal or local failure; 70 three
// failed transfers; 902 a path too long.
int camapiRequests_upload(const char* path, const camapiRequest_t* request);
// Adds {"name", "date", "success", "message"} to results.
int camapiRequests_addResult(json_object* results, const camapiRequest_t* request, bool success, const char* message);
// HD media ("MP4" with `video`, else "JPG") of DCIM for each element; the
// results of found and missing files go to results, a communication
// failure stops the list. 0, or 902 for a missing or non-array list.
int camapiRequests_process(json_object* uploads, json_object* results, bool video);
// The transmit files named by the elements; each sent file is removed.
// 0 all sent, 1 fewer sent than asked, 70 a communication failure (the
// list stops); *sent counts the files sent.
int camapiRequests_processPreviews(json_object* uploads, int* sent);
// INFO lines of the reply's "requests" and "uploads" without secrets.
void camapiRequests_getRequests(json_object* reply);
void camapiRequests_getUploads(json_object* reply);

// The host path of TRANSMIT/<name> when name is a bare transmit name of a
// regular file in TRANSMIT (realpath); "" otherwise.
std::string camapiRequests_transmitPath(const char* name);

// A copy of the object with the members named in `drop` removed at every
// depth (the caller releases it).
json_object* camapiRequests_redact(json_object* from, std::initializer_list<const char*> drop);
// Its JSON text without hosts, paths, headers and secrets (passwords, the
// TLS files, the API token).
std::string camapiRequests_redactedText(json_object* from);
