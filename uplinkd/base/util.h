// Small file, process, mount and version utilities of uplinkd.
//
// Paths are device paths ("/usrdata/logs/x"), mapped through the device
// root here, unless a function says otherwise. Commands run through the
// platform runner; util_system and util_popenRead take fixed command texts
// only, never a name that came from the cloud or the SD card.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct json_object;

bool util_isDirectory(const char* path);
bool util_isRegularFile(const char* path);
bool util_isFifo(const char* path);

// Writes the whole text, replacing the file. 2 cannot open, 61 short write.
int util_writeText(const char* text, const char* path);
// Writes "<path>.tmp", flushes, syncs and renames it over the path.
// 14 path above 256 characters, 2 cannot open, 61 short write, 1 rename failed.
int util_writeFileAtomic(const char* text, const char* path);
// rename(); a failure returns errnoToError(errno).
int util_rename(const char* oldPath, const char* newPath);
// Copies the source to "<destination>.tmp" (a leftover one is removed
// first), syncs, renames it to the destination and removes the source.
// On failure the temporary file goes and the destination is untouched.
// 14 path too long, 1 copy failed, else util_rename's result.
int util_moveFile(const char* source, const char* destination);
// Removes a regular file; 1 (and an ERROR line) when that fails.
int util_deleteFile(const char* path);

// Runs a fixed shell command, keeps at most `max` bytes of its output in
// `buffer` (NUL-terminated; buffer needs max+1 bytes) when one is given.
// Its exit status 0..255, or -1 when it cannot be started.
int util_popenRead(const char* command, char* buffer, std::size_t max);
// Runs a fixed shell command and waits: its exit status or -1.
int util_system(const char* command);
// Sleeps the whole (device) time, resuming after signals.
void util_sleep(unsigned seconds, long nanoseconds);

// First line of a file (newline kept when it fits). 61 cannot open,
// 1 empty (WARNING), 13 close failed, 902 missing argument.
int util_readFirstLine(const char* path, char* buffer, std::size_t size);
// True when a line of the file contains the text.
bool util_fileContains(const char* path, const char* text);
// Number of newline characters in the file. 902 missing argument, 1 the
// file cannot be read.
int util_countLines(const char* path, std::uint32_t* count);

std::int32_t util_clamp(std::int32_t low, std::int32_t value, std::int32_t high);
bool util_contains(const std::int32_t* array, std::size_t count, std::int32_t value);

// MD5 of the object's plain JSON text as 32 lowercase hex digits into a
// 33-byte buffer. 1 when the text is 2014 characters or longer, 902 missing
// argument.
int util_md5OfJson(json_object* object, char* output);
// A JSON time: an integer is epoch seconds (milliseconds above
// 999999999999), a string goes through date_parse; anything else is 0. With
// shiftZone the UTC offset (util_setUtcOffsetSource) is subtracted, unless
// the offset is not known yet (99).
std::int64_t util_jsonToTime(json_object* value, bool shiftZone);
// Where util_jsonToTime gets the UTC offset in hours; 99 means unknown.
void util_setUtcOffsetSource(int (*source)());

// Copies a field out of a reply text: the start is the startCount-th
// occurrence of startKey plus startOffset (text start without a key), the end
// the endCount-th occurrence of endKey after the start plus endOffset (the
// end of the text without a key). At most `max` characters are copied and
// terminated, so the destination holds max+1 bytes. The destination stays
// empty when a key is missing or lies beyond `length`.
void util_extractField(char* destination, const char* text, std::size_t length, const char* startKey,
                       int startCount, int startOffset, const char* endKey, int endCount, int endOffset,
                       std::size_t max);

// Looks `path` (as the device names it, "/media/sdcard") up in the mount
// table `file` (a device path, "/proc/mounts"): 0 not listed or no table,
// 1 listed read-write, 2 listed without "rw".
int util_mount_find(const char* file, const char* path, bool verbose);
// Logs every descriptor of the process whose target contains `text` (all
// with no text). 902 when the folder cannot be opened.
int util_mount_listOpenHandles(pid_t pid, const char* text);
int util_mount_listOwnHandles(const char* text);

// True when `link` (a device path) is a symbolic link whose target is
// exactly `target` (a host path, compared as it stands).
bool util_isLinkTo(const char* link, const char* target);

// Writes the own pid as "%d\n" after removing the file. 0, or 2 / 61.
int util_writePidFile(const char* path);
// The pid in the file when it is ours or that process exists (EPERM counts
// as existing), 0 when the file is missing, holds no pid above 0 or names a
// process that is gone.
pid_t util_checkPidFile(const char* path);
// The single-instance lock: takes the pid file (an exclusive lock held
// until util_releasePidFile or the process's end) and writes the own pid as
// "%d\n". 0 taken (*pid = the pid the file held before, 0 none); 16 another
// instance holds the lock or the file names a live other process (*pid =
// its pid, 0 when it wrote none yet); 2 the file cannot be opened; 61 the
// pid cannot be written; 14 the path is too long; 902 missing argument.
int util_takePidFile(const char* path, pid_t* pid);
// Removes the pid file taken by util_takePidFile and drops the lock.
void util_releasePidFile();
// Removes the pid file for an exit from a signal handler (the lock ends
// with the process). Async-signal-safe.
void util_releasePidFileFromSignal();

// Installed package versions: which 1 the ISP package, 2 the MCU package.
// buffer needs 257 bytes. 902 other which, 3 command failed, 1 no output.
int util_getPackageVersions(int which, char* buffer);
// First line of "/version.txt" when it is a regular file (see
// util_readFirstLine for the codes; 2 when it is not a regular file).
int util_readVersionFile(char* buffer, std::size_t size);

int util_fahrenheitToCelsius(int f);
// Compares "%d.%d.%d-%d" texts: 1 a newer, 2 b newer, 0 equal. Missing
// numbers count as 0.
int util_compareVersions(const char* a, const char* b);
