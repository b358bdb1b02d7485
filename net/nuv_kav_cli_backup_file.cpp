#include "net/nuv_kav_cli_backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_buffer_types.h"
#include "foundation/nuv_datetime.h"
#include "foundation/nuv_file_protect_rewrite.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

const char* const BackupServerFileHeader =
    "# This file was created automatically.\r\n"
    "# DO NOT EDIT !!!!\r\n"
    "#\r\n"
    "\r\n";

namespace {

constexpr const char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr int32_t kMaxFields = 8;

int RetryEintr(const std::function<ssize_t()>& call, ssize_t& result) {
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

// A host of the file: ASCII names are shown in their Unicode form (the
// stored "xn--" form makes the file be rewritten), others are UTF-8.
UnicodeString ReadHost(const char* p, int32_t len, bool& rewrite) {
    UnicodeString host;
    if (IsAsciiBuf(p, len)) {
        const AnsiString ascii(p, static_cast<size_t>(len));
        try {
            host = IdnToUnicode(ascii);
            if (host.size() != ascii.size()) rewrite = true;
        } catch (const std::exception&) {
            host.assign(ascii.begin(), ascii.end());
        }
    } else {
        Utf8BufToUnicode(host, p, len);
    }
    for (char16_t& c : host)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return host;
}

// One line; false when it is bad.
bool ReadEntry(const char* p, int32_t len, TBackupServerArrayRecord& e, bool& rewrite) {
    TSplitBufferField fields[kMaxFields];
    TSplitBufferRec rec{p, fields, len, kMaxFields, '|'};
    const int32_t n = SplitBufferFields(rec);
    if (n < 4) return false;
    for (int32_t i = 0; i < n; ++i) TrimBuf(fields[i].Ptr, fields[i].Len);
    for (int32_t i = 0; i < 4; ++i)
        if (fields[i].Len <= 0) return false;
    int32_t mainPort = 0;
    int32_t backupPort = 0;
    if (!TryBufToPort(fields[1].Ptr, fields[1].Len, mainPort) ||
        !TryBufToPort(fields[3].Ptr, fields[3].Len, backupPort))
        return false;
    e.MainHost = ReadHost(fields[0].Ptr, fields[0].Len, rewrite);
    e.BackupHost = ReadHost(fields[2].Ptr, fields[2].Len, rewrite);
    // A host the writer would refuse (an overlong UTF-8 form decodes to a
    // line break or '|'): kept, it would block every later save.
    if (ShiftsServerFileFields(e.MainHost) || ShiftsServerFileFields(e.BackupHost)) return false;
    e.MainPort = mainPort;
    e.BackupPort = backupPort;
    TDateTime stamp = 0;
    if (n >= 5 && fields[4].Len == 14 && TryParseDateTimeDigits(fields[4].Ptr, 14, stamp)) {
        e.TimeStamp = DateTimeToCompactStr(stamp);
    } else {
        e.TimeStamp = DateTimeToCompactStr(Now());
        rewrite = true;
    }
    return true;
}

bool SameHostCI(const UnicodeString& a, const UnicodeString& b) {
    return AsciiUpperU(a) == AsciiUpperU(b);
}

AnsiString BackupFilePath(const TKAVSystemParameters& system) {
    return UnicodeToSystemCharset(GetWorkFilePath(system, system.BackupServersFileName));
}

void RewriteBackupFile(const AnsiString& path, const TBackupServerArray& entries) {
    RewriteServerFile(path, [&](const AnsiString& temp) { WriteBackupServerFile(temp, entries); });
}

}  // namespace

bool ShiftsServerFileFields(const UnicodeString& text) {
    return text.find_first_of(u"|\r\n") != UnicodeString::npos;
}

bool BreaksServerFileLine(const UnicodeString& text) {
    for (char16_t c : text)
        if (c == u'|' || c < u' ') return true;
    return false;
}

bool ReadServerFileLines(const AnsiString& path, std::vector<AnsiString>& lines) {
    lines.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return false;
        RaiseFileOpenError(code, path);
    }
    AnsiString all;
    char buf[8192];
    int code = 0;
    for (;;) {
        ssize_t n = 0;
        code = RetryEintr([&] { return ::read(fd, buf, sizeof buf); }, n);
        if (code != 0 || n == 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (code != 0) RaiseFileReadError(code, path);
    size_t start = 0;
    while (start < all.size()) {
        size_t lf = all.find('\n', start);
        if (lf == AnsiString::npos) lf = all.size();
        lines.emplace_back(all, start, lf - start);
        start = lf + 1;
    }
    return true;
}

void WriteServerFileContent(const AnsiString& path, const AnsiString& content, mode_t mode,
                            bool forceMode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) RaiseFileCreateError(errno, path);
    int code = 0;
    if (forceMode && ::fchmod(fd, mode) != 0) code = errno;
    size_t done = 0;
    while (code == 0 && done < content.size()) {
        ssize_t n = 0;
        code = RetryEintr([&] { return ::write(fd, content.data() + done, content.size() - done); }, n);
        if (code == 0 && n == 0) code = EIO;
        if (code == 0) done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
    if (code != 0) {
        ::unlink(path.c_str());
        RaiseFileWriteError(code, path);
    }
}

void RewriteServerFile(const AnsiString& path,
                       const std::function<void(const AnsiString& tempPath)>& write) {
    const AnsiString full = ExpandFileNameA(path);
    AnsiString folder = ExcludeTrailingSlashesA(ExtractFilePathA(full));
    if (folder.empty()) folder = "/";
    TFileRewriteProtector protector(full, folder);
    write(protector.TempFileName);
    protector.Commit();
}

void LoadBackupServerFile(const AnsiString& path, TBackupServerArray& entries, bool& rewrite) {
    entries.clear();
    rewrite = false;
    std::vector<AnsiString> lines;
    if (!ReadServerFileLines(path, lines)) return;
    for (size_t i = 0; i < lines.size(); ++i) {
        const AnsiString& line = lines[i];
        const char* p = line.data();
        int32_t len = static_cast<int32_t>(line.size());
        try {
            if (i == 0 && len > 2 && line.compare(0, 3, kUtf8Bom) == 0) {
                p += 3;
                len -= 3;
            }
            TrimBuf(p, len);
            if (len <= 0 || *p == '#' || *p == ';') continue;
            TBackupServerArrayRecord e;
            if (ReadEntry(p, len, e, rewrite))
                entries.push_back(std::move(e));
            else
                rewrite = true;
        } catch (const Exception& ex) {
            throw Exception(FormatA("line %d: %s", static_cast<int>(i + 1), ex.Message().c_str()));
        }
    }
}

void WriteBackupServerFile(const AnsiString& path, const TBackupServerArray& entries) {
    AnsiString content = BackupServerFileHeader;
    for (const auto& e : entries) {
        if (ShiftsServerFileFields(e.MainHost) || ShiftsServerFileFields(e.BackupHost))
            throw Exception(FormatA("Backup server file \"%s\": host \"%s\" or \"%s\" holds '|' or a "
                                    "line break",
                                    path.c_str(), UnicodeToUtf8Iconv(e.MainHost).c_str(),
                                    UnicodeToUtf8Iconv(e.BackupHost).c_str()));
        content += UnicodeToUtf8Iconv(e.MainHost);
        content += FormatA("|%d|", static_cast<int>(e.MainPort));
        content += UnicodeToUtf8Iconv(e.BackupHost);
        content += FormatA("|%d|", static_cast<int>(e.BackupPort));
        content += e.TimeStamp;
        content += '\n';
    }
    WriteServerFileContent(path, content, 0600, false);
}

void SaveBackupServerEntry(const TKAVSystemParameters& system, const UnicodeString& mainHost,
                           const UnicodeString& backupHost, int32_t mainPort,
                           int32_t backupPort) {
    const AnsiString path = BackupFilePath(system);
    TBackupServerArray entries;
    bool rewrite = false;
    LoadBackupServerFile(path, entries, rewrite);
    // Checked before the immediate rewrite too, so a refused host changes
    // nothing at all.
    if (BreaksServerFileLine(mainHost) || BreaksServerFileLine(backupHost))
        throw Exception(FormatA("Backup server file \"%s\": host \"%s\" or \"%s\" holds '|' or a "
                                "control character; not saved",
                                path.c_str(), UnicodeToUtf8Iconv(mainHost).c_str(),
                                UnicodeToUtf8Iconv(backupHost).c_str()));
    if (rewrite) RewriteBackupFile(path, entries);
    TBackupServerArrayRecord* found = nullptr;
    for (auto& e : entries) {
        if (e.MainPort == mainPort && SameHostCI(e.MainHost, mainHost)) {
            found = &e;
            break;
        }
    }
    if (found == nullptr) {
        entries.push_back({});
        found = &entries.back();
        found->MainHost = mainHost;
        found->MainPort = mainPort;
    }
    found->BackupHost = backupHost;
    found->BackupPort = backupPort;
    found->TimeStamp = DateTimeToCompactStr(Now());
    RewriteBackupFile(path, entries);
}

bool FindBackupServerEntry(const TKAVSystemParameters& system, const UnicodeString& mainHost,
                           int32_t mainPort, UnicodeString& backupHost, int32_t& backupPort) {
    if (system.BackupServersFileName.empty()) return false;
    const AnsiString path = BackupFilePath(system);
    TBackupServerArray entries;
    bool rewrite = false;
    LoadBackupServerFile(path, entries, rewrite);
    if (rewrite) RewriteBackupFile(path, entries);
    const UnicodeString key = AsciiUpperU(mainHost);
    const TBackupServerArrayRecord* best = nullptr;
    for (const auto& e : entries) {
        if (AsciiUpperU(e.MainHost) != key) continue;
        if (e.MainPort == mainPort) {
            best = &e;
            break;
        }
        if (best == nullptr || e.TimeStamp > best->TimeStamp) best = &e;
    }
    if (best == nullptr) return false;
    backupHost = best->BackupHost;
    backupPort = best->BackupPort;
    return true;
}

}  // namespace nuv
