/*
 * Plain getters over the build-time constants; the texts are static, so callers free nothing.
 */
#include "uplinkd/config/identity.h"

const char* getFirmwareVersion() { return kFirmwareVersion; }
const char* getModelName() { return kModelName; }
int getDeviceModel() { return kDeviceModel; }
const char* getModuleName() { return kModuleName; }
