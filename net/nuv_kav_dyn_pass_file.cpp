/*
 * Keeps the password list by handling the file as a whole: its lines are parsed into an array, the
 * array is searched or changed, and the array is written back. The save and the lookup resolve the
 * same path and load through LoadDynPassFile. The save then rewrites the file, while the lookup
 * does so only when the loader had to fill in a time. The writer tests each entry for values that
 * would shift the fields, and the save first puts its own entry through a separate test.
 */
#include "net/nuv_kav_dyn_pass_file.h"

#include <sys/stat.h>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_datetime.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_backup_file.h"

namespace nuv {

namespace {

constexpr mode_t kPrivateMode = 0600;

// Takes the half-open range begin to end; TrimBuf narrows p and len, so the line itself stays
// unchanged for the next field.
AnsiString TrimmedField(const AnsiString& line, size_t begin, size_t end) {
    const char* p = line.data() + begin;
    int32_t len = static_cast<int32_t>(end - begin);
    TrimBuf(p, len);
    return len > 0 ? AnsiString(p, static_cast<size_t>(len)) : AnsiString();
}

UnicodeString FromUtf8(const AnsiString& text) {
    UnicodeString r;
    Utf8StrToUnicode(r, text);
    return r;
}

AnsiString DynPassFilePath(const TKAVSystemParameters& system) {
    const UnicodeString& name = system.DynamicPasswordFileName;
    return UnicodeToSystemCharset(
        GetWorkFilePath(system, name.empty() ? UnicodeString(DefaultDynPassFileName) : name));
}

bool SameAscii(const UnicodeString& a, const UnicodeString& b) {
    return AsciiUpperU(a) == AsciiUpperU(b);
}

// check: the test of a value, ShiftsServerFileFields for what the writer
// refuses, BreaksServerFileLine for a new value.
void CheckDynPassEntry(const AnsiString& path, const TDynPassArrayRecord& e,
                       bool (*check)(const UnicodeString&)) {
    // The password is never put into the message.
    if (check(e.EMail) || check(e.Server) || check(e.Password))
        throw Exception(FormatA("Dynamic password file \"%s\": the entry %s holds '|' or a "
                                "control character; not saved",
                                path.c_str(),
                                UnicodeToSystemCharset(DynPassEntryLabel(e.EMail, e.Server)).c_str()));
}

void RewriteDynPassFile(const AnsiString& path, const TDynPassArray& entries) {
    // The replacement takes the mode of the file it replaces: an older
    // version that others could read is made private first.
    struct stat st;
    // lstat does not follow a symbolic link, so a link fails S_ISREG and its target's mode is left
    // alone. Mode 0644 gives 0644 & 077 = 044 and is tightened; 0600 gives 0 and is skipped.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), kPrivateMode);
    RewriteServerFile(path, [&](const AnsiString& temp) { WriteDynPassFile(temp, entries); });
}

}  // namespace

// False does not prove that the file was read: a missing file and a file with complete times both
// give it.
bool LoadDynPassFile(const AnsiString& path, TDynPassArray& entries) {
    entries.clear();
    bool rewrite = false;
    std::vector<AnsiString> lines;
    if (!ReadServerFileLines(path, lines)) return false;
    for (size_t i = 0; i < lines.size(); ++i) {
        AnsiString line = TrimA(lines[i]);
        // Only the first line can carry the mark. Left in place, it would become part of the first
        // e-mail and no lookup would match it.
        if (i == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line = TrimA(line.substr(3));
        // Lines skipped here or below never reach entries, so the next rewrite drops them from the
        // file.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const size_t bar1 = line.find('|');
        if (bar1 == AnsiString::npos) continue;
        const size_t bar2 = line.find('|', bar1 + 1);
        if (bar2 == AnsiString::npos) continue;
        // The third bar is optional. "a@b|host|pw" has bars at 3 and 8 and none after, so the
        // password runs to the end, the time stays empty and the entry is stamped below.
        size_t bar3 = line.find('|', bar2 + 1);
        const AnsiString email = TrimmedField(line, 0, bar1);
        const AnsiString server = TrimmedField(line, bar1 + 1, bar2);
        const AnsiString password =
            TrimmedField(line, bar2 + 1, bar3 == AnsiString::npos ? line.size() : bar3);
        // An empty server is accepted: such an entry still counts for the newest password of its
        // e-mail.
        if (email.empty() || password.empty()) continue;
        AnsiString stamp;
        if (bar3 != AnsiString::npos) {
            const size_t bar4 = line.find('|', bar3 + 1);
            stamp = TrimmedField(line, bar3 + 1, bar4 == AnsiString::npos ? line.size() : bar4);
        }
        TDynPassArrayRecord e{FromUtf8(email), FromUtf8(server), FromUtf8(password), AnsiString()};
        // A CR inside a field reads fine but the writer refuses it: kept, it
        // would block every later save of the file.
        if (ShiftsServerFileFields(e.EMail) || ShiftsServerFileFields(e.Server) ||
            ShiftsServerFileFields(e.Password))
            continue;
        // Only the length is tested. An entry stamped here takes the current time and so ranks
        // among the newest of its e-mail.
        if (stamp.size() != 14) {
            stamp = DateTimeToCompactStr(Now());
            rewrite = true;
        }
        e.TimeStamp = stamp;
        entries.push_back(std::move(e));
    }
    return rewrite;
}

void WriteDynPassFile(const AnsiString& path, const TDynPassArray& entries) {
    AnsiString content;
    for (const auto& e : entries) {
        CheckDynPassEntry(path, e, ShiftsServerFileFields);
        content += UnicodeToUtf8Iconv(e.EMail);
        content += '|';
        content += UnicodeToUtf8Iconv(e.Server);
        content += '|';
        content += UnicodeToUtf8Iconv(e.Password);
        content += '|';
        content += e.TimeStamp;
        content += '\n';
    }
    WriteServerFileContent(path, content, kPrivateMode, true);
}

void SaveDynamicPasswordEntry(const TKAVSystemParameters& system, const UnicodeString& email,
                              const UnicodeString& server, const UnicodeString& password) {
    const AnsiString path = DynPassFilePath(system);
    TDynPassArray entries;
    // The result can be ignored because the file is rewritten below in any case.
    LoadDynPassFile(path, entries);
    TDynPassArrayRecord* found = nullptr;
    for (auto& e : entries) {
        if (SameAscii(e.EMail, email) && SameAscii(e.Server, server)) {
            found = &e;
            break;
        }
    }
    if (found == nullptr) {
        entries.push_back({email, server, UnicodeString(), AnsiString()});
        // The pointer must be taken after push_back, which may move the elements; nothing is added
        // to entries from here on.
        found = &entries.back();
    }
    found->Password = password;
    found->TimeStamp = DateTimeToCompactStr(Now());
    // Must come before the rewrite, so that a refused value leaves the file as it was.
    CheckDynPassEntry(path, *found, BreaksServerFileLine);
    RewriteDynPassFile(path, entries);
}

void FindDynamicPasswordEntry(const TKAVSystemParameters& system, const UnicodeString& email,
                              const UnicodeString& server, UnicodeString& newest,
                              UnicodeString& exact) {
    newest.clear();
    exact.clear();
    const AnsiString path = DynPassFilePath(system);
    TDynPassArray entries;
    // Makes filled-in times permanent. Without it an entry lacking a time would be stamped afresh
    // on every lookup and keep outranking entries saved later.
    if (LoadDynPassFile(path, entries)) RewriteDynPassFile(path, entries);
    const UnicodeString mail = AsciiUpperU(email);
    const UnicodeString host = AsciiUpperU(server);
    const TDynPassArrayRecord* best = nullptr;
    bool haveExact = false;
    for (const auto& e : entries) {
        if (AsciiUpperU(e.EMail) != mail) continue;
        // The first match wins, which is also the entry that SaveDynamicPasswordEntry updates.
        if (!haveExact && AsciiUpperU(e.Server) == host) {
            exact = e.Password;
            haveExact = true;
        }
        // Times are fixed-width with the year first, so text order is time order: 0930 sorts
        // before 1015 on the same day. On equal times the earlier line stays.
        if (best == nullptr || e.TimeStamp > best->TimeStamp) best = &e;
    }
    if (best != nullptr) newest = best->Password;
}

UnicodeString DynPassEntryLabel(const UnicodeString& email, const UnicodeString& server) {
    return u"[" + email + u"/" + server + u"]";
}

}  // namespace nuv
