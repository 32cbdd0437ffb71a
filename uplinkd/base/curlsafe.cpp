/*
 * Wraps libcurl's global setup and cleanup, and frees a new handle again when the no-signal option
 * cannot be set on it.
 */
#include "uplinkd/base/curlsafe.h"

#include "uplinkd/base/errors.h"

int curl_startup() {
  return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? ERR_NONE : ERR_INIT;
}

void curl_shutdown() { curl_global_cleanup(); }

CURL* curl_newHandle() {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  if (curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) != CURLE_OK) {
    curl_easy_cleanup(h);
    return nullptr;
  }
  return h;
}
