/*
 * Converts integers and Booleans from and to text, decodes UTF-8, trims and tests byte spans, and
 * points standard error elsewhere and back. The TryStr and TryBuf integer parsers share
 * ParseInteger and differ in the blanks they skip and in where the text ends; the fixed-width
 * writers share PutFixed and the string trims TrimBlanks. Both decoders fill a buffer of one unit
 * per input byte and cut it to the used length at the end. The text functions keep no state
 * between calls, but redirection changes descriptor 2 for the whole process, so nested
 * redirections must be restored last one first.
 */
#include "foundation/nuv_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_str_base.h"

namespace nuv {

// ---- Standard error redirection ----------------------------------------------

namespace {
// The old descriptor is duplicated before anything else is touched, so a failure in a later step
// can close the copy and leave standard error as it was. When descriptor 2 is not open the
// duplication itself fails and the result is -1.
int RedirectStderrTo(const char* path, int flags) {
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) return -1;
    const int fd = open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        close(saved);
        return -1;
    }
    if (fd != STDERR_FILENO) {
        // dup2 does not carry the close-on-exec flag over, so child programs still inherit the
        // redirected standard error although fd and the saved copy are closed on exec.
        const int r = dup2(fd, STDERR_FILENO);
        close(fd);
        if (r < 0) {
            close(saved);
            return -1;
        }
    }
    return saved;
}
}  // namespace

int RedirectStderrToNull() { return RedirectStderrTo("/dev/null", O_WRONLY); }

// O_APPEND moves each write to the file's current end, so output still lands correctly after
// another writer has extended or truncated the file.
int RedirectStderrToFile(const AnsiString& path) {
    return RedirectStderrTo(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
}

// A negative value is accepted so that the result of a failed redirection can be handed in
// unchecked.
void RestoreStderr(int saved) {
    if (saved < 0) return;
    dup2(saved, STDERR_FILENO);
    close(saved);
}

// ---- Integer parsing -----------------------------------------------------------

namespace {

// Parses [p, end) after the blanks (units minSkip..32) are skipped.
template <class Int, class Ch>
bool ParseInteger(const Ch* p, const Ch* end, unsigned minSkip, Int& value) {
    using U = std::make_unsigned_t<Int>;
    while (p < end && static_cast<unsigned>(p[0]) >= minSkip && static_cast<unsigned>(p[0]) <= 32) ++p;
    if (p == end) return false;
    bool negative = false;
    if (*p == Ch('+') || *p == Ch('-')) {
        negative = *p == Ch('-');
        if (++p == end) return false;
    }
    // The limits are tested before the multiplication, so v cannot overflow. For 32 bits limit is
    // 214748364 and the last digit may be 7, or 8 after a minus: "-2147483648" is accepted and
    // "2147483648" refused.
    constexpr U limit = static_cast<U>(std::numeric_limits<Int>::max()) / 10;
    constexpr unsigned lastPos = static_cast<unsigned>(std::numeric_limits<Int>::max() % 10);
    const unsigned lastDigit = negative ? lastPos + 1 : lastPos;
    U v = 0;
    for (; p < end; ++p) {
        // A negative char turns into a huge unsigned value here, so bytes from 0x80 up fail the
        // digit test.
        const unsigned c = static_cast<unsigned>(*p);
        if (c < '0' || c > '9') return false;
        const unsigned d = c - '0';
        if (v > limit || (v == limit && d > lastDigit)) return false;
        v = static_cast<U>(v * 10 + d);
    }
    // Negating in the unsigned type also works for the lowest value, whose magnitude has no
    // positive counterpart in Int.
    value = negative ? static_cast<Int>(U(0) - v) : static_cast<Int>(v);
    return true;
}

// Finds the first NUL inside the string, or its end. Text after an embedded NUL is therefore
// ignored: "12", NUL, "x" parses as 12, whereas the buffer forms fail on that NUL.
template <class Str>
const typename Str::value_type* StrEnd(const Str& s) {
    const auto* b = s.data();
    const auto* e = b + s.size();
    for (const auto* q = b; q < e; ++q)
        if (*q == 0) return q;
    return e;
}

}  // namespace

bool TryStrToIntA(const AnsiString& s, int32_t& value) { return ParseInteger(s.data(), StrEnd(s), 1, value); }
bool TryStrToIntRaw(const AnsiString& s, int32_t& value) { return ParseInteger(s.data(), StrEnd(s), 1, value); }
bool TryStrToIntU(const UnicodeString& s, int32_t& value) { return ParseInteger(s.data(), StrEnd(s), 1, value); }
bool TryStrToInt64U(const UnicodeString& s, int64_t& value) { return ParseInteger(s.data(), StrEnd(s), 1, value); }

bool TryBufToInt(const char* p, int32_t len, int32_t& value) {
    if (len <= 0) return false;
    return ParseInteger(p, p + len, 0, value);
}

bool TryBufToInt64(const char* p, int32_t len, int64_t& value) {
    if (len <= 0) return false;
    return ParseInteger(p, p + len, 0, value);
}

// The caller must provide count readable bytes, as no terminator is looked for. With "0042x" and a
// count of 4, value becomes 42 and the result points at the x. The sum is kept in a local so that
// an exception leaves value alone.
const char* ParseDigits(const char* p, int32_t count, int32_t& value) {
    if (count <= 0) return p;
    uint32_t v = 0;
    for (int32_t i = 0; i < count; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < '0' || c > '9') throw EConvertError("Not digit character");
        v = v * 10 + (c - '0');
    }
    value = static_cast<int32_t>(v);
    return p + count;
}

// ---- Decimal writers -------------------------------------------------------------

AnsiString IntToStrA(int32_t value) {
    // The longest text, "-2147483648", has 11 characters, so it fits together with a NUL.
    char buf[16];
    int32_t size = sizeof buf;
    const char* p = IntToDecimalBufA(value, buf, size);
    return AnsiString(p, static_cast<size_t>(size));
}

AnsiString IntToStrRaw(int32_t value) { return IntToStrA(value); }

AnsiString Int64ToStrA(int64_t value) { return std::to_string(value); }

UnicodeString IntToStrU(int32_t value) {
    char16_t buf[48];
    int32_t size = 48;
    const char16_t* p = IntToDecimalBufU(value, buf, size);
    return UnicodeString(p, static_cast<size_t>(size));
}

UnicodeString Int64ToStrU(int64_t value) { return WidenA(Int64ToStrA(value)); }

// Counts the space first and raises before a byte is written. For -45 needed starts at 2 (sign and
// NUL) and two digits make it 4, so a capacity of 4 passes and 3 raises. The loop body runs at
// least once, which gives zero its one digit.
char* IntToDecimalBufZ(char* buffer, int32_t value, int32_t& size) {
    const int32_t capacity = size;
    if (capacity < 2) throw Exception("Buffer too small");
    uint32_t m = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int32_t needed = (value < 0 ? 1 : 0) + 1;  // sign and NUL
    do {
        ++needed;
        m /= 10;
    } while (m != 0);
    if (needed > capacity) throw Exception("Buffer too small");
    return IntToDecimalBufA(value, buffer, size);
}

namespace {
// Fills from the right, so high digits that do not fit are dropped and short numbers get leading
// zeros: with width 3, 7 gives "007" and -1234 gives "234". Neither a sign nor a NUL is written;
// the buffer needs room for width characters.
template <class Ch>
Ch* PutFixed(Ch* buffer, int32_t value, int32_t width) {
    if (width <= 0) return buffer;
    uint32_t m = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    for (int32_t i = width - 1; i >= 0; --i) {
        buffer[i] = static_cast<Ch>('0' + m % 10);
        m /= 10;
    }
    return buffer + width;
}
}  // namespace

char* PutFixedDecimalA(char* buffer, int32_t value, int32_t width) { return PutFixed(buffer, value, width); }
char* PutFixedDecimalRaw(char* buffer, int32_t value, int32_t width) { return PutFixed(buffer, value, width); }
char16_t* PutFixedDecimalU(char16_t* buffer, int32_t value, int32_t width) { return PutFixed(buffer, value, width); }

void FixedDecimalU(UnicodeString& result, int32_t value, int32_t width) {
    if (width <= 0) {
        result.clear();
        return;
    }
    result.assign(static_cast<size_t>(width), u'0');
    PutFixed(result.data(), value, width);
}

// ---- Booleans ----------------------------------------------------------------------

bool TryStrToBoolU(const UnicodeString& text, bool& value) {
    // The integer parse comes first and skips leading blanks, but the words must match the whole
    // text: " 1" is true while " yes" is not recognised. A number outside the 64-bit range matches
    // no word either and fails.
    int64_t n = 0;
    if (TryStrToInt64U(text, n)) {
        value = n != 0;
        return true;
    }
    static const char16_t* const kTrue[] = {u"TRUE", u"YES", u"ON", u"T", u"Y"};
    static const char16_t* const kFalse[] = {u"FALSE", u"NO", u"OFF", u"F", u"N"};
    const UnicodeString upper = AsciiUpperU(text);
    for (const char16_t* w : kTrue)
        if (upper == w) {
            value = true;
            return true;
        }
    for (const char16_t* w : kFalse)
        if (upper == w) {
            value = false;
            return true;
        }
    return false;
}

// ---- UTF-8 ---------------------------------------------------------------------------

namespace {
inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// For the lead byte of a 2-, 3- or 4-byte sequence: the number of
// continuation bytes and the lead's payload bits. False for any other byte.
inline bool MultiByteLead(unsigned char c, size_t& extra, uint32_t& cp) {
    if ((c & 0xE0) == 0xC0)
        extra = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        extra = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        extra = 3, cp = c & 0x07;
    else
        return false;
    return true;
}

// Appends code point cp (<= 0x10FFFF) as one unit or a surrogate pair.
inline void PutCodePoint(char16_t*& out, uint32_t cp) {
    if (cp >= 0x10000) {
        // U+1F600 leaves 0xF600 here; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
        // 0x200, give 0xDE00.
        cp -= 0x10000;
        *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        *out++ = static_cast<char16_t>(cp);
    }
}
}  // namespace

UnicodeString Utf8DecodeRtl(const AnsiString& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    UnicodeString r(n, u'\0');  // never more units than bytes
    char16_t* out = r.data();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            *out++ = c;
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if (!MultiByteLead(c, extra, cp)) {
            *out++ = u'?';  // stray continuation byte or invalid lead
            ++i;
            continue;
        }
        // Indexed by extra, the smallest code point that needs a sequence of that length. The
        // bytes C0 80 decode to 0, below 0x80, and so count as overlong.
        static constexpr uint32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
        const uint32_t minimum = kShortest[extra];
        // k counts the bytes consumed, lead included, and exceeds extra only when the sequence is
        // complete. In E2 82 41 it stops at 2: the first two bytes become one '?' and decoding
        // resumes at the 41, so a cut sequence does not swallow the character after it.
        size_t k = 1;
        while (k <= extra && i + k < n && IsCont(p[i + k])) {
            cp = (cp << 6) | (p[i + k] & 0x3F);
            ++k;
        }
        if (k <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *out++ = u'?';  // cut, overlong, surrogate or out of range
        } else {
            PutCodePoint(out, cp);
        }
        i += k;
    }
    r.resize(static_cast<size_t>(out - r.data()));
    return r;
}

void Utf8BufToUnicode(UnicodeString& result, const char* text, int32_t len) {
    if (len <= 0) {
        result.clear();
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto n = static_cast<size_t>(len);
    UnicodeString r(n, u'\0');
    char16_t* out = r.data();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            *out++ = c;
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if (!MultiByteLead(c, extra, cp)) break;
        // The last continuation byte would sit at i + extra, so a sequence cut off by the end of
        // the buffer is dropped whole.
        if (i + extra >= n) break;
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            if (!IsCont(p[i + k])) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // No surrogate pair holds a value above U+10FFFF: it ends the text
        // like any other invalid sequence.
        if (!ok || cp > 0x10FFFF) break;
        // Two or three bytes carry at most 16 payload bits, which fit one unit; four bytes may
        // need a surrogate pair.
        if (extra == 3)
            PutCodePoint(out, cp);
        else
            *out++ = static_cast<char16_t>(cp);
        i += extra + 1;
    }
    r.resize(static_cast<size_t>(out - r.data()));
    result = std::move(r);
}

void Utf8StrToUnicode(UnicodeString& result, const AnsiString& text) {
    Utf8BufToUnicode(result, text.data(), static_cast<int32_t>(text.size()));
}

// Counts the bytes that are not continuation bytes, then takes in the continuation bytes after the
// n-th, so a character is never split. For 61 C3 A9 62 and n = 2 the result is 3.
int32_t Utf8PrefixByteLen(const char* text, int32_t len, int32_t n) {
    if (n <= 0 || len <= 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int32_t seen = 0;
    for (int32_t i = 0; i < len; ++i) {
        if (IsCont(p[i])) continue;
        if (++seen == n) {
            ++i;
            while (i < len && IsCont(p[i])) ++i;
            return i;
        }
    }
    return len;
}

int32_t Utf8LengthU(const UnicodeString& text) {
    int32_t n = 0;
    for (char16_t c : text) n += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    return n;
}

// ---- Others ------------------------------------------------------------------------------

bool HasControlChars(const char* p, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and pass for control
        // characters.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 32 && c != 9) return true;
    }
    return false;
}

UnicodeString EscapeControlCharsU(const UnicodeString& text) {
    size_t escaped = 0;
    // The backslash is escaped as well, so one in the result can only begin an escape. This test
    // must match the one in the writing loop, because the buffer is sized from the count.
    for (char16_t c : text)
        if (c < 0x20 || c == 0x5C) ++escaped;
    if (escaped == 0) return text;
    static const char16_t kHex[] = u"0123456789ABCDEF";
    // Each escaped unit grows from one to six: a TAB becomes \x0009.
    UnicodeString r(text.size() + 5 * escaped, u'\0');
    char16_t* out = r.data();
    for (char16_t c : text) {
        if (c < 0x20 || c == 0x5C) {
            *out++ = u'\\';
            *out++ = u'x';
            *out++ = kHex[(c >> 12) & 0xF];
            *out++ = kHex[(c >> 8) & 0xF];
            *out++ = kHex[(c >> 4) & 0xF];
            *out++ = kHex[c & 0xF];
        } else {
            *out++ = c;
        }
    }
    return r;
}

bool CommandChannelAvailable() { return true; }

// ---- 8-bit trims and the zero test -----------------------------------------------------

namespace {
// Text of blanks alone moves b up to e, which stops the right-hand loop and yields an empty
// string. The unsigned comparison keeps bytes from 0x80 up from counting as blanks.
template <class Str>
Str TrimBlanks(const Str& s, bool left, bool right) {
    size_t b = 0, e = s.size();
    auto blank = [](auto c) { return static_cast<std::make_unsigned_t<decltype(c)>>(c) <= 32; };
    if (left)
        while (b < e && blank(s[b])) ++b;
    if (right)
        while (e > b && blank(s[e - 1])) --e;
    if (b == 0 && e == s.size()) return s;
    return s.substr(b, e - b);
}
}  // namespace

AnsiString TrimA(const AnsiString& s) { return TrimBlanks(s, true, true); }
AnsiString TrimRaw(const AnsiString& s) { return TrimBlanks(s, true, true); }
UnicodeString TrimLeftU(const UnicodeString& s) { return TrimBlanks(s, true, false); }

int32_t TrimLeftBuf(const char*& p, int32_t& len) {
    if (len <= 0) {
        len = 0;
        return 0;
    }
    while (len > 0 && static_cast<unsigned char>(*p) <= 32) {
        ++p;
        --len;
    }
    return len;
}

// TrimLeftBuf also turns a negative len into 0, so the loop below starts from a valid length. The
// bytes stay unchanged; only the pointer and length move.
int32_t TrimBuf(const char*& p, int32_t& len) {
    TrimLeftBuf(p, len);
    while (len > 0 && static_cast<unsigned char>(p[len - 1]) <= 32) --len;
    return len;
}

// For n <= 0 no byte is read and the result is false.
bool IsMemNonZero(const void* p, int32_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (int32_t i = 0; i < n; ++i)
        if (b[i] != 0) return true;
    return false;
}

}  // namespace nuv
