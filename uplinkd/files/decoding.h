// The media decryption run (log tag "config"): once the cloud turns media
// encryption off, every encrypted file of the card's DCIM folders is
// decrypted in place, on a thread of its own, at most one run at a time.
// The run is owed ("/etc/encryption_state.json", {"state": true}) until a
// whole walk finds nothing left to decrypt; the server sync thread stops it
// after `decryptionMaxTime` seconds (fileHelper_setInterrupt). A decrypted
// file replaces its original only when it starts like a JPEG, MP4 or gzip
// file (crypto_decodeFile).
#pragma once

inline constexpr const char* kEncryptionStatePath = "/etc/encryption_state.json";

// Called whenever a configuration carries "encryption": 0 a run was started
// or is running, 1 the thread could not be created, -1 no run is owed or the
// battery is too low (it stays owed).
int config_startDecoding(bool oldValue, bool newValue);
bool config_isDecoding();
// The state file: true when it says {"state": true} (INFO logged).
bool config_readEncryptionState();
// 0 written, otherwise an error code.
int config_writeEncryptionState(bool state);
// 1 (WARNING logged) when the active battery is below 31 %, else 0.
int config_checkBatteryForDecoding();

// Walks "/media/sdcard/DCIM/<folder>/": 0 nothing was left to decrypt, 2
// files were decrypted in this walk, 1 no DCIM folder, -1 interrupted.
int fileHelper_decodeDcim();
// 0 files decrypted, 2 none to decrypt, 1 folder not readable, 13
// interrupted (the request is cleared).
int fileHelper_decodeFolder(const char* folder);
void fileHelper_setInterrupt(int flag);

// Tests: waits (real ms) for a running run to end; true when none runs.
bool config_waitDecodingForTest(int ms);
