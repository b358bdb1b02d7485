// The server's lists as the protocol thread reads them: the client list in
// its tag, compact, count-only and change-line forms, the block, mute,
// administrator and access lists, the access modes, the speaker and cache
// lines, and received text messages. Readers take their lines from a line
// source, so the same code serves the live connection and the tests; every
// count and length from the server is bounded before anything is allocated.
// Stateless functions: they run on the caller's thread (the protocol's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_message.h"
#include "net/nuv_kav_types.h"

namespace nuv {

class TKAVCLILoopLocker;

// More entries than any server holds: a list that claims more is a
// protocol error, raised before anything is allocated.
constexpr int32_t kKAVMaxListEntries = 100000;
// What a received text message keeps of its text lines: the first lines
// up to these limits, then one line "... <n> lines cut" for the rest, which
// are read and dropped. A message goes to the log line by line.
constexpr int32_t kKAVMaxMessageLines = 32;
constexpr int32_t kKAVMaxMessageBytes = 4096;

// ---- Records ----------------------------------------------------------------
// An entry of the blocked and the muted clients.
struct TKAVBlockMuteRec {
    int64_t NumberC = 0;
    int64_t NumberRT = 0;
    UnicodeString InfoAI;
    UnicodeString Country;
    UnicodeString City;
    UnicodeString BandChannel;
    UnicodeString Name;
    AnsiString Id;  // the identifier's bytes as received
    uint8_t ClientType = clt_PC;
    bool operator==(const TKAVBlockMuteRec&) const = default;
};
using TKAVBlockMuteArray = std::vector<TKAVBlockMuteRec>;

struct TKAVAdminRec {
    int64_t NumberC = 0;
    UnicodeString Country;
    UnicodeString City;
    UnicodeString BandChannel;
    UnicodeString Name;
    UnicodeString Id;
    uint8_t ClientType = clt_PC;
    bool operator==(const TKAVAdminRec&) const = default;
};
using TKAVAdminsArray = std::vector<TKAVAdminRec>;

// An entry of the access list.
struct TKAVRightRec {
    int64_t NumberC = 0;
    UnicodeString Country;
    UnicodeString City;
    UnicodeString BandChannel;
    UnicodeString Name;
    AnsiString Id;
    uint8_t ClientType = 0;  // set by the tag form only
    bool FlagAI = false;
    bool operator==(const TKAVRightRec&) const = default;
};
using TKAVRightsArray = std::vector<TKAVRightRec>;

// One entry of the client cache, by which the server names a speaker or a
// sender with a short index.
struct TKAVCLIClientCacheRec {
    bool Set = false;
    TKAVClientRec Client;
};
using TKAVCLIClientsCache = std::vector<TKAVCLIClientCacheRec>;

// ---- One client line ------------------------------------------------------
// Two hex digits at p: bits 0-1 Status, 2 LoFlag, 3 Muted, 4-5 ClientType,
// 7 Utf8Texts. False (record untouched) for a non-hex digit or when bits 0-1
// or bits 4-5 are both set.
bool ParseClientStatusHex(const char* p, TKAVClientRec& rec);
// The compact form: status pair, then items (tag byte, hex length prefix,
// value) that must end exactly at the end of the line. Tags '8' Id, '2'
// Name, '5' Country, '6' City, '3' BandChannel, '4' Description; others are
// skipped; fields no item names keep their values. Values are UTF-8 when the
// status says so, else from the converter's charset, else (no converter)
// widened byte for byte. Raises Exception "Data is too short", "Invalid
// status", "Invalid TLV" (a prefix that is not hex or announces more than
// four pairs) or "Invalid format client line" (a prefix or value past the
// end); nothing outside [p, p + len) is read.
void ParseClientLineTLV(const char* p, int32_t len, TKAVClientRec& rec, const TAnsiUnicodeConverter* converter);
// The tag form "<S>..</S><ON>..</ON>..." (at most 30 elements).
void ParseClientLineTags(const char* p, int32_t len, TKAVClientRec& rec, const TAnsiUnicodeConverter& converter);
// Exception "Unknown client list format: " + reason + ": " + the line.
[[noreturn]] void RaiseClientListFormatError(const char* reason, const char* p, int32_t len);
// One change line ("iiii" hex index, command '*', '+', '-' or '=', data)
// applied to the list. An index outside the list is "Wrong index" for every
// command; nothing is ever written outside the array.
void ApplyClientChangeLine(TKAVClientsArray& list, const char* p, int32_t len, const TAnsiUnicodeConverter& converter);

// The index of a cache line (hex length-prefix form) at the start of the
// line; `used` is set to its characters. Raises Exception "Cache index is
// out of cache range" for a bad prefix or an index outside 0..cacheSize-1.
int32_t ParseCacheIndex(const char* p, int32_t len, int32_t cacheSize, int32_t& used);

// ---- Line source ------------------------------------------------------------
class TKAVListLineSource {
public:
    virtual ~TKAVListLineSource() = default;
    // One line up to LF, CR before it removed, at most 4096 bytes kept. A
    // read that timed out or met the end gives what arrived (maybe nothing).
    virtual void ReadLine(AnsiString& line) = 0;
    // Raises EKAVErrorReadTimedout when the last read ran out of time.
    virtual void CheckTimedOut() = 0;
};

// A count line: a decimal number 0..kKAVMaxListEntries. Raises Exception
// "invalid number of lines at " + what for a line that is no number or
// negative, "too many lines at " + what + ": " + the number above the bound.
// With checkTimeout a count line that timed out raises EKAVErrorReadTimedout.
int32_t ReadListCount(TKAVListLineSource& src, const char* what, bool checkTimeout = false);

// ---- Lists --------------------------------------------------------------------
// Each returns the new list; a failure raises before the caller's list is
// touched. The 2-byte prefix of the client lists is the caller's.
TKAVClientsArray ReadClientListTags(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter);
TKAVClientsArray ReadClientListCompact(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter);
// Applies a count line and its change lines to the list in order; lines
// applied before a failing one stay applied.
void ReadClientListChanges(TKAVListLineSource& src, TKAVClientsArray& list, const TAnsiUnicodeConverter& converter);
TKAVBlockMuteArray ReadBlockMuteTags(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter);
TKAVBlockMuteArray ReadBlockMuteCompact(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter);
TKAVAdminsArray ReadAdminsTags(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter);
TKAVAdminsArray ReadAdminsCompact(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter);
TKAVRightsArray ReadAccessTags(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter);
TKAVRightsArray ReadAccessCompact(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter);
// The lines of one compact entry (exposed for the fuzz target).
void ParseBlockMuteLineCompact(const char* p, int32_t len, TKAVBlockMuteRec& rec, const TAnsiUnicodeConverter& converter);
void ParseAdminLineCompact(const char* p, int32_t len, TKAVAdminRec& rec, const TAnsiUnicodeConverter& converter);
void ParseAccessLineCompact(const char* p, int32_t len, TKAVRightRec& rec, const TAnsiUnicodeConverter& converter);

// ---- Text messages --------------------------------------------------------------
struct TKAVMessageReadContext {
    const TAnsiUnicodeConverter* Converter = nullptr;
    bool Utf8Sender = false;  // the server's features have the UTF-8 bit
    bool Utf8Text = false;    // the UTF-8 message marker
    // The sender's record, if known; false when not found.
    std::function<bool(const UnicodeString& id, TKAVClientRec& rec)> FindSender;
    TKAVCLILoopLocker* Locker = nullptr;  // null: loop protection off
    uint32_t Now = 0;
};
// A count line N, the sender line, N - 2 text lines and the flag line "A"
// or "P". N not a number or below 2: nothing more is read, null. A failure
// after the count line drops the message (null) without raising; a failing
// count line raises. The text is cut to kKAVMaxMessageLines and
// kKAVMaxMessageBytes (raw bytes), the cut shown in a last line.
std::unique_ptr<TKAVMessage> ReadTextMessage(TKAVListLineSource& src, const TKAVMessageReadContext& context);

}  // namespace nuv
