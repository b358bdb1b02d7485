// The backup-server file: for each main server, the backup server it
// announced last, kept across runs so that the station can fall back to the
// backup before the main server has answered once in this run.
//
// File (8-bit text, "backupserver1.dat" in the working folder by default):
// an optional UTF-8 byte-order mark, a four-line comment header, then one
// entry per line: main host|main port|backup host|backup port|YYYYMMDDhhmmss
// (hosts in UTF-8, their Unicode form). Lines that do not read are dropped
// and the file is rewritten without them.
//
// Nothing is cached: every call reads the file anew, and every change
// replaces it whole through the safe rewrite, so a reader finds either the
// old or the new content. The calls take no lock and run in the caller's
// thread (main thread at start-up, protocol thread for saves, engine thread
// for look-ups).
//
// The two routines at the end are shared with the dynamic-password file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_setup.h"

namespace nuv {

struct TBackupServerArrayRecord {
    UnicodeString MainHost;
    UnicodeString BackupHost;
    AnsiString TimeStamp;  // 14 digits, local time of the last save
    int32_t MainPort = 0;
    int32_t BackupPort = 0;
};
using TBackupServerArray = std::vector<TBackupServerArrayRecord>;

// The header the writer puts first (65 bytes).
extern const char* const BackupServerFileHeader;

// Reads the file; a missing file gives no entries. rewrite is set when the
// file holds something the writer would write differently (a dropped line,
// a missing or malformed time, an "xn--" host). A line with a control
// character, an empty field, a bad port or a host the writer would refuse
// (an overlong UTF-8 form of a line break or '|') is dropped. Hosts come
// back in their Unicode form with A..Z lower-cased. Open and read errors raise the file
// errors; an error while a line is processed raises "line %d: <message>".
void LoadBackupServerFile(const AnsiString& path, TBackupServerArray& entries, bool& rewrite);

// Writes the header and one line per entry at path (created 0600 when new).
// A failed write deletes the file and raises. A host holding '|' or a line
// break would shift the fields: it raises before anything is written.
void WriteBackupServerFile(const AnsiString& path, const TBackupServerArray& entries);

// Records one announcement for (main host, main port): the entry is found
// without regard to ASCII case, else appended; its backup and time are set
// and the file is replaced. Raises on any failure (an empty file-name
// setting raises "no file name").
void SaveBackupServerEntry(const TKAVSystemParameters& system, const UnicodeString& mainHost,
                           const UnicodeString& backupHost, int32_t mainPort,
                           int32_t backupPort);

// The backup server of (main host, main port); without an entry for that
// port, the newest entry of the host on any port. False when the file knows
// none, and without touching any file when the file-name setting is empty.
// A file that needs a rewrite is rewritten first.
bool FindBackupServerEntry(const TKAVSystemParameters& system, const UnicodeString& mainHost,
                           int32_t mainPort, UnicodeString& backupHost, int32_t& backupPort);

// ---- Shared with the dynamic-password file ----------------------------------
// The lines of a file split at LF (a CR before it stays, for the caller's
// trim); false and no lines when the file does not exist. Raises the open
// and read errors of the file unit.
bool ReadServerFileLines(const AnsiString& path, std::vector<AnsiString>& lines);

// Writes content at path: created with `mode` when new; with forceMode an
// existing file gets exactly `mode` before anything is written. A failed
// write deletes the file and raises the write error.
void WriteServerFileContent(const AnsiString& path, const AnsiString& content, mode_t mode,
                            bool forceMode);

// Replaces the file at path through the safe rewrite: write(tempPath) fills
// the new content, then it is committed; any failure leaves the old file in
// place. The temporary folder lies in the target's own folder.
void RewriteServerFile(const AnsiString& path,
                       const std::function<void(const AnsiString& tempPath)>& write);

// True when text holds '|' or a line break: written into a '|'-separated
// line it would shift the fields or start a line of its own. The writers
// refuse such entries.
bool ShiftsServerFileFields(const UnicodeString& text);
// The check of a new value before it is saved: also any other character
// below U+0020, which no host, e-mail or password holds.
bool BreaksServerFileLine(const UnicodeString& text);

}  // namespace nuv
