#include "uplinkd/cell/data_call.h"

#include "platform/modem/modem_sdk.h"

bool data_isConnected() {
  int up = 0;
  return QL_MCM_DATA_GetCallState(&up) == 0 && up == 1;
}
