// The data call over the modem SDK. Log tag "data".
//
// The connected word follows the SDK's events. A call that was started is
// always stopped on the profile it was started on, connected or not, so the
// SDK's reconnection never keeps an abandoned call alive.
#pragma once

#include <cstdint>

// Starts the call on a data profile: 0 (started, already connected, or its
// information could not be read: the connection wait decides), -1 failure.
int data_startCall(std::uint8_t profile);
// Stops a started call and clears the connected word.
void data_stopCall();
// QL_Data_Call_Set_Default_Profile; its result.
int data_setDefaultProfile(std::uint8_t profile);
// True while the data call is up: the connected word, or (stand-in only
// where no call of ours runs) a call the platform reports up by itself.
bool data_isConnected();
// The profile of the started call; 0 when none is started.
std::uint8_t data_startedProfile();
