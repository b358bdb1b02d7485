// The file work of the command-line program besides the configuration
// loader: reading and editing one key of the configuration file, the
// write probes run before a directory is relied on, the PID file, and the
// resolvers of the log and PID file settings. Main thread only; nothing
// here keeps state.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "foundation/nuv_rtl.h"

namespace nuv {

// 0 with the trimmed value (empty for a missing section or key), or 2 with
// the error message in text.
int32_t GetConfigParameter(const UnicodeString& configFile, const UnicodeString& section,
                           const UnicodeString& key, UnicodeString& text);
// Edit a copy of the file and put it in place in one transaction, so that a
// failure leaves the file as it was. Comments and blank lines are kept. 0,
// or 2 with the message (a value the file cannot carry, such as one with a
// line break, is refused that way). A missing file or a failure to set up
// the copy raises. value nullptr writes an empty value.
int32_t SetConfigParameter(const UnicodeString& configFile, const UnicodeString& section,
                           const UnicodeString& key, const UnicodeString* value,
                           UnicodeString& errorText);
// A missing key or section is no error; the section header stays.
int32_t DeleteConfigParameter(const UnicodeString& configFile, const UnicodeString& section,
                              const UnicodeString& key, UnicodeString& errorText);

// Whether a file can be created beside path: a uniquely named file is
// created exclusively in path's folder (no link followed, nothing existing
// touched), one byte written, and deleted again. False with the system's
// error text.
bool ProbeFileWritable(const UnicodeString& path, UnicodeString& errorText);
// Whether a sub-directory can be created in dir (made and removed again).
bool ProbeDirWritable(const UnicodeString& dir, UnicodeString& errorText);

// Writes "<pid>\n" to a temporary file beside the PID file, syncs it and
// renames it over the PID file (the rename alone replaces an old one, so
// there is never a moment without a PID file). umaskValue >= 0 is the
// process umask during the call. Raises with errno and the system's text.
void WritePidFile(const UnicodeString& pidFile, int32_t pid, int32_t umaskValue);
// The pid of a PID file: false for content that is no positive 32-bit
// number. Raises when the file cannot be opened or read.
bool ReadPidFile(const UnicodeString& pidFile, int32_t& pid);

// The trimmed setting, or defaultName when empty, made absolute against baseDir.
UnicodeString ResolveFileSetting(const UnicodeString& setting, const UnicodeString& defaultName,
                                 const UnicodeString& baseDir);
// As above, but a name without any folder goes into bareDir; an absolute
// name is kept unchanged.
UnicodeString ResolvePidFileSetting(const UnicodeString& setting, const UnicodeString& defaultName,
                                    const UnicodeString& bareDir, const UnicodeString& baseDir);

// Whether a file (or anything else) exists at the path.
bool PathExists(const UnicodeString& path);
// The folder part of a path, without the final '/'.
UnicodeString ExtractFileDirU(const UnicodeString& path);

}  // namespace nuv
