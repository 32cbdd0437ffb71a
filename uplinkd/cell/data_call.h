// The data call, as the modem SDK reports it. Log tag "cell".
#pragma once

// True while the data call is up.
bool data_isConnected();
