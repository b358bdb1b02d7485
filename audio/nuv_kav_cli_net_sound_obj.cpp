/*
 * Loads and searches two line-based sound tables. A lookup first runs ReloadIfChanged, which
 * compares the file's stat data with the stored stamp and, on a difference, clears the table and
 * hands the file line by line to the derived ParseLine. The connect table is a vector searched in
 * file order, so an earlier line beats a later one; the roger table is a map searched by exact
 * key. The parsers fail differently: a malformed connect line is reported and skipped, while a
 * malformed roger line throws, which ends the reload and leaves the entries read before it.
 */
#include "audio/nuv_kav_cli_net_sound_obj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_buffer_types.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

// A table file is a few lines; anything larger is not one.
constexpr off_t kMaxTableFileSize = 4 * 1024 * 1024;

UnicodeString FromUtf8(const char* p, int32_t len) {
    UnicodeString s;
    Utf8BufToUnicode(s, p, len);
    return s;
}

// Changes only A to Z ('A' 65 becomes 'a' 97). Letters outside ASCII stay as they are, so names
// that differ in the case of such letters do not match.
UnicodeString LowerAscii(UnicodeString s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return s;
}

// Strips bytes 0 to 32 from both ends, which also removes the CR of a CRLF line. The cast to
// uint8_t matters: as a signed char, a UTF-8 byte of 0x80 or more would be negative and be trimmed
// too.
AnsiString TrimBytes(const char* p, int32_t len) {
    while (len > 0 && uint8_t(*p) <= 32) ++p, --len;
    while (len > 0 && uint8_t(p[len - 1]) <= 32) --len;
    return AnsiString(p, size_t(len));
}

bool HasControl(const AnsiString& s, bool tabAllowed) {
    for (unsigned char c : s)
        if (c < 32 && !(tabAllowed && c == 9)) return true;
    return false;
}

bool IsAscii(const AnsiString& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

TKAVSoundTableBase::TKAVSoundTableBase(const UnicodeString& fileName)
    : fileName_(fileName), fileName8_(UnicodeToSystemCharset(fileName)) {}

void TKAVSoundTableBase::Report(const UnicodeString& text) const {
    if (OnError) OnError(text);
}

// When stat fails, the stamp and the table stay as they were, so lookups go on with the old
// entries and the error is reported again at each lookup.
void TKAVSoundTableBase::ReloadIfChanged() {
    try {
        struct stat st;
        if (::stat(fileName8_.c_str(), &st) != 0) RaiseFileOpenError(errno ? errno : ENOENT, fileName8_);
        if (S_ISDIR(st.st_mode)) RaiseFileOpenError(ENOENT, fileName8_);
        TKAVFileStamp now{true, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec),
                          int64_t(st.st_size), st.st_ino, st.st_dev};
        if (now == stamp_) return;
        // Stored before the file is read: a file that cannot be opened or parsed is reported once
        // and not tried again until its stamp changes.
        stamp_ = now;
        Clear();
        if (st.st_size > kMaxTableFileSize) throw Exception("file too large");
        int fd = ::open(fileName8_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) RaiseFileOpenError(errno ? errno : ENOENT, fileName8_);
        AnsiString text;
        char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int e = errno;
                ::close(fd);
                RaiseFileReadError(e, fileName8_);
            }
            if (n == 0) break;
            text.append(buf, size_t(n));
            // The file can grow after the stat call, so the limit is checked here too; the text
            // passes it by at most one buffer.
            if (text.size() > size_t(kMaxTableFileSize)) break;
        }
        ::close(fd);
        size_t pos = 0;
        // TrimBytes keeps bytes of 0x80 and above, so a UTF-8 byte order mark left here would
        // become part of the first host or key.
        if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
        // Blank lines are counted too, so the number matches what an editor shows. For "a\n" (size
        // 2) the second turn starts at 2, finds an empty line and sets pos to 3, which ends the
        // loop.
        for (int32_t number = 1; pos <= text.size(); ++number) {
            size_t end = text.find('\n', pos);
            if (end == AnsiString::npos) end = text.size();
            AnsiString line = TrimBytes(text.data() + pos, int32_t(end - pos));
            pos = end + 1;
            if (line.empty()) continue;
            try {
                ParseLine(line, number);
            } catch (const Exception& e) {
                // Leaves the loop for the outer catch, so the lines after this one are not read.
                throw Exception(FormatA("line %d: %s", number, e.what()));
            }
        }
    } catch (const std::exception& e) {
        Report(SystemCharsetToUnicode(e.what()));
    }
}

void TKAVConnectSounds::ParseLine(const AnsiString& line, int32_t number) {
    if (line[0] == '#' || line[0] == ';') return;
    if (HasControl(line, true)) {
        // A control byte inside a line is no name or path anyone meant.
        Report(WidenA(FormatA("line %d: Invalid characters", number)));
        return;
    }
    // The order is host, port, network name, sound file. A host or port that is empty or starts
    // with '*' keeps its default and matches anything.
    TSplitBufferField fields[8];
    TSplitBufferRec rec{line.data(), fields, int32_t(line.size()), 8, '|'};
    int32_t n = SplitBufferFields(rec);
    TKAVConnectSoundRec r;
    bool ok = n >= 4;
    if (ok) {
        AnsiString host = TrimBytes(fields[0].Ptr, fields[0].Len);
        if (!host.empty() && host[0] != '*') {
            // ASCII hosts may be written in their "xn--" form.
            r.Host = LowerAscii(IsAscii(host) ? IdnToUnicode(host) : FromUtf8(host.data(), int32_t(host.size())));
        }
        AnsiString port = TrimBytes(fields[1].Ptr, fields[1].Len);
        if (!port.empty() && port[0] != '*') ok = TryBufToPort(port.data(), int32_t(port.size()), r.Port);
        // Taken untrimmed, unlike the other fields, so blanks beside the separators count when
        // names are compared.
        r.Name = FromUtf8(fields[2].Ptr, fields[2].Len);
        r.NormalizedName = LowerAscii(r.Name);
        AnsiString file = TrimBytes(fields[3].Ptr, fields[3].Len);
        r.SoundFile = FromUtf8(file.data(), int32_t(file.size()));
        ok = ok && !file.empty();
    }
    if (!ok) {
        // Reading goes on; the operator still learns which line was dropped.
        Report(WidenA(FormatA("line %d: Invalid format", number)));
        return;
    }
    table_.push_back(std::move(r));
}

// The first entry whose set fields all match wins, so an entry without host, port and name hides
// those after it. Without a match, file is left untouched.
bool TKAVConnectSounds::FindSound(const UnicodeString& host, int32_t port, const UnicodeString& networkName,
                                  UnicodeString& file) {
    ReloadIfChanged();
    UnicodeString h = LowerAscii(host), n = LowerAscii(networkName);
    for (const TKAVConnectSoundRec& r : table_) {
        if (!r.Host.empty() && r.Host != h) continue;
        if (r.Port != 0 && r.Port != port) continue;
        if (!r.Name.empty() && r.Name != networkName && r.NormalizedName != n) continue;
        file = r.SoundFile;
        return true;
    }
    return false;
}

// For "key1  a.wav ; note" the key is "key1", the value "a.wav", and the rest is ignored. The
// control check comes before the comment check, so a control byte in a comment line throws as
// well.
void TKAVRogerSounds::ParseLine(const AnsiString& line, int32_t) {
    if (HasControl(line, true)) throw Exception("Invalid characters");
    if (line[0] == '#' || line[0] == ';') return;
    auto stop = [](char c) { return c == '\t' || c == ' ' || c == '#' || c == ';'; };
    size_t i = 0;
    while (i < line.size() && !stop(line[i])) ++i;
    size_t keyEnd = i;
    // The key must be followed by a blank: "key1" alone and "key1#x" are both refused.
    if (i >= line.size() || line[i] == '#' || line[i] == ';') throw Exception("Invalid format");
    while (i < line.size() && (line[i] == '\t' || line[i] == ' ')) ++i;
    if (i >= line.size() || line[i] == '#' || line[i] == ';') throw Exception("Invalid format");
    size_t valueStart = i;
    while (i < line.size() && !stop(line[i])) ++i;
    TKAVRogerSoundRec r{FromUtf8(line.data(), int32_t(keyEnd)),
                        FromUtf8(line.data() + valueStart, int32_t(i - valueStart))};
    table_.emplace(r.Key, r);  // the first line with a key wins
}

bool TKAVRogerSounds::FindSound(const UnicodeString& key, UnicodeString& file) {
    ReloadIfChanged();
    auto it = table_.find(key);
    if (it == table_.end()) return false;
    file = it->second.SoundFile;
    return true;
}

}  // namespace nuv
