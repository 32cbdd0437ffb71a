// libcurl without signals.
//
// The daemon ends itself on SIGALRM (the shutdown alarm), so no library
// may raise one: libcurl's synchronous resolver does for its time-outs
// unless CURLOPT_NOSIGNAL is set. Every handle of uplinkd comes from
// curl_newHandle, which sets it.
#pragma once

#include <curl/curl.h>

// curl_global_init; called by main before any thread starts. 0, or 15
// when libcurl cannot be initialised.
int curl_startup();
void curl_shutdown();

// A new easy handle with CURLOPT_NOSIGNAL set; nullptr on failure.
CURL* curl_newHandle();
