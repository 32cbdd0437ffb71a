// The link's zel codec: encodes a record's zel_Modem2ISP (filled by its
// builder) and decodes a received zel_ISP2Modem into one static record,
// and maps a received message to its subscription index.
#pragma once

#include <cstdint>

#include "uplinkd/tarnlib/tarnlib.h"

// Subscription indexes of the received members.
enum : std::uint8_t {
  kIdxDeviceVersion = 0,
  kIdxDeviceModel = 1,
  kIdxCameraConfiguration = 2,
  kIdxCameraStatus = 4,
  kIdxSdCardControl = 5,
  kIdxSdCardFormat = 6,
  kIdxReturnSdCardControl = 7,
  kIdxServerSyncType = 8,
  kIdxServerSyncStatus = 9,
  kIdxInstantQuery = 10,
  kIdxServerNextAction = 11,
  kIdxRtcDateTime = 12,
  kIdxFuelGauge = 13,
  kIdxCryptoPassword = 14,
  kIdxModemRebootDone = 15,
};

const zelCodec* getZelCodec();
