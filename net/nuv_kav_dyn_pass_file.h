// The dynamic-password file: the last password the system manager gave
// each account (e-mail) for each server, so that a later run can log in
// without asking again.
//
// File (8-bit text, "dynpass1.dat" in the working folder by default): one
// entry per line, e-mail|server host|password|YYYYMMDDhhmmss, in UTF-8.
// It holds passwords in the clear, so it is private to its owner (0600) on
// every write, its temporary copy included, whatever mode an older version
// had. A value holding '|' or a control character is refused, never written
// where it would shift the fields.
//
// Nothing is cached: every call reads the file anew and every change
// replaces it whole through the safe rewrite. The calls take no lock and run
// in the caller's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_setup.h"

namespace nuv {

struct TDynPassArrayRecord {
    UnicodeString EMail;
    UnicodeString Server;
    UnicodeString Password;
    AnsiString TimeStamp;  // 14 characters, local time of the last save
};
using TDynPassArray = std::vector<TDynPassArrayRecord>;

// The file name used when the setting is empty.
inline constexpr const char16_t* DefaultDynPassFileName = u"dynpass1.dat";

// Reads the file; a missing file gives no entries and false. True when an
// entry lacked a 14-character time (it gets the current time and the file
// should be rewritten). Lines without an e-mail, without two '|' or without
// a password, and lines with a field the writer would refuse (a CR inside
// it), are skipped. A UTF-8 byte-order mark at the start is skipped.
bool LoadDynPassFile(const AnsiString& path, TDynPassArray& entries);

// Writes one line per entry at path, mode 0600. A failed write deletes the
// file and raises; a value that would shift the fields raises before
// anything is written.
void WriteDynPassFile(const AnsiString& path, const TDynPassArray& entries);

// Stores the password of (e-mail, server): the first entry matching both
// (ASCII case ignored) gets the password and the current time, else a new
// entry is appended. Raises on any failure; the old file then stays.
void SaveDynamicPasswordEntry(const TKAVSystemParameters& system, const UnicodeString& email,
                              const UnicodeString& server, const UnicodeString& password);

// newest: the password of the e-mail's newest entry on any server; exact:
// that of the first entry for exactly this e-mail and server. Each is empty
// when there is none. A file that needs a rewrite is rewritten first.
void FindDynamicPasswordEntry(const TKAVSystemParameters& system, const UnicodeString& email,
                              const UnicodeString& server, UnicodeString& newest,
                              UnicodeString& exact);

// "[" e-mail "/" server "]", the name of an entry in log lines.
UnicodeString DynPassEntryLabel(const UnicodeString& email, const UnicodeString& server);

}  // namespace nuv
