// Built-in secrets kept as settings: a device file (mode 0600) that
// replaces the delivered value given at build time. Never logged.
#pragma once

#include <cstddef>

// The first line of devicePath, else builtIn, into out. False when neither
// gives a plain token of letters and digits that fits.
bool config_readSecret(const char* devicePath, const char* builtIn, char* out, std::size_t size);
