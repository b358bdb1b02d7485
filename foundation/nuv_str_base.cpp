/*
 * Supplies low-level buffer, environment, decimal and charset routines for string code. The
 * charset side has three layers: the one-shot functions open a handle, the Iconv functions run the
 * conversion on a handle, and the Default functions map bytes and units one to one when no handle
 * is usable. The Iconv functions fill a local buffer, grow it when the backend reports that it is
 * full, and move it into the result at the end. Errors come back as return codes, and errno is
 * cleared before each backend call that is judged by it.
 */
#include "foundation/nuv_str_base.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_str_split.h"

extern char** environ;

namespace nuv {

// The UTF-16 side of every conversion is little-endian and lands directly in
// char16_t storage.
static_assert(std::endian::native == std::endian::little, "UTF-16LE buffers assume a little-endian host");

namespace {

// Fills the buffer from the right, since the digits come out lowest first. With -120 and a size of
// 12, the NUL goes to index 11, the digits to 10, 9 and 8 and the sign to 7; the result points at
// index 7 and size becomes 4.
template <class Ch, class Int>
Ch* WriteDecimalRight(Int value, Ch* buffer, int32_t& size) {
    using U = std::make_unsigned_t<Int>;
    Ch* end = buffer + size - 1;
    *end = 0;
    Ch* p = end;
    // Unsigned negation keeps the most negative value exact.
    U m = value < 0 ? static_cast<U>(U(0) - static_cast<U>(value)) : static_cast<U>(value);
    // The test comes after the first digit, so 0 is written as one '0' and not as empty text.
    do {
        *--p = static_cast<Ch>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    if (value < 0) *--p = static_cast<Ch>('-');
    size = static_cast<int32_t>(end - p);
    return p;
}

// iconv_open reports failure as -1 cast to the handle type, while kNoIconvHandle is null; both
// count as no handle.
bool IsNoHandle(TIconvHandle h) {
    return h == kNoIconvHandle || h == reinterpret_cast<TIconvHandle>(static_cast<intptr_t>(-1));
}

constexpr size_t kIconvError = static_cast<size_t>(-1);

// Gives a failed open a non-zero code even when errno was left at 0, so that the failure cannot
// read as success.
int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Closes a one-shot handle on every way out.
class HandleGuard {
public:
    explicit HandleGuard(TIconvHandle h) : h_(h) {}
    ~HandleGuard() { iconv_backend::Close(h_); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

private:
    TIconvHandle h_;
};

}  // namespace

char* IntToDecimalBufA(int32_t value, char* buffer, int32_t& size) {
    return WriteDecimalRight(value, buffer, size);
}
char16_t* IntToDecimalBufU(int32_t value, char16_t* buffer, int32_t& size) {
    return WriteDecimalRight(value, buffer, size);
}
char16_t* Int64ToDecimalBufU(int64_t value, char16_t* buffer, int32_t& size) {
    return WriteDecimalRight(value, buffer, size);
}

// ---- Buffers ---------------------------------------------------------------

char* MoveBytes(void* dst, const void* src, int32_t n) {
    char* d = static_cast<char*>(dst);
    if (n <= 0) return d;
    std::memcpy(d, src, static_cast<size_t>(n));
    return d + n;
}

void* ReverseBytes(void* dst, const void* src, int32_t n) {
    if (n <= 0) return dst;
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    // In place, the two ends are swapped up to the middle, because the plain loop below would read
    // bytes it has already overwritten. Areas that overlap only in part are not covered by either
    // branch.
    if (d == s) {
        for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
            unsigned char t = d[i];
            d[i] = d[j];
            d[j] = t;
        }
    } else {
        for (int32_t i = 0; i < n; ++i) d[i] = s[n - 1 - i];
    }
    return dst;
}

int32_t CompareBytes(const void* a, const void* b, int32_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (int32_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return static_cast<int32_t>(x[i]) - static_cast<int32_t>(y[i]);
    return 0;
}

const char* FindByte(char b, const char* p, int32_t n) {
    if (n <= 0) return nullptr;
    return static_cast<const char*>(std::memchr(p, static_cast<unsigned char>(b), static_cast<size_t>(n)));
}

const char* FindLineFeed(const char* p, int32_t n) { return FindByte('\n', p, n); }

const char16_t* FindWideChar(char16_t c, const char16_t* p, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (p[i] == c) return p + i;
    return nullptr;
}
const char16_t* FindWideCharRaw(char16_t c, const char16_t* p, int32_t n) { return FindWideChar(c, p, n); }

int32_t CountByte(const char* p, int32_t n, char b) {
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i)
        if (p[i] == b) ++count;
    return count;
}

int32_t CountWideChar(const char16_t* p, int32_t n, char16_t c) {
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i)
        if (p[i] == c) ++count;
    return count;
}

void SetStrFromBufA(AnsiString& text, const char* p, int32_t n) {
    if (n <= 0)
        text.clear();
    else
        text.assign(p, static_cast<size_t>(n));
}
void SetStrFromBufRaw(AnsiString& text, const char* p, int32_t n) { SetStrFromBufA(text, p, n); }

// ---- Environment -------------------------------------------------------------

int32_t GetEnvCount() {
    int32_t n = 0;
    // The table ends with a null pointer, and environ itself can be null, for instance after
    // clearenv.
    if (environ)
        while (environ[n]) ++n;
    return n;
}

AnsiString GetEnvEntry(int32_t i) {
    if (i < 1 || i > GetEnvCount()) return AnsiString();
    return AnsiString(environ[i - 1]);
}

void GetEnvNoCase(AnsiString& value, const AnsiString& name) {
    const AnsiString wanted = AsciiUpperA(name);
    const int32_t count = GetEnvCount();
    for (int32_t i = 1; i <= count; ++i) {
        const AnsiString entry = GetEnvEntry(i);
        const size_t eq = entry.find('=');
        if (eq == AnsiString::npos) continue;
        if (AsciiUpperA(entry.substr(0, eq)) == wanted) {
            // eq counts from 0 and the position passed on from 1: for PATH=/bin, eq is 4 and the
            // value starts at 6.
            value = CopyFromA(entry, static_cast<int32_t>(eq) + 2);
            return;
        }
    }
    value.clear();
}

// ---- Default byte conversion -------------------------------------------------

UnicodeString DefaultBufToUnicode(const char* p, int32_t len) { return WidenBuf(p, len); }
UnicodeString DefaultAnsiToUnicode(const AnsiString& text) { return WidenA(text); }

AnsiString DefaultUnicodeToAnsi(const UnicodeString& text) {
    AnsiString r(text.size(), '\0');
    // The test is per unit, so a character outside the BMP, stored as a surrogate pair, gives two
    // '?'.
    for (size_t i = 0; i < text.size(); ++i) r[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    return r;
}

// ---- iconv -------------------------------------------------------------------

int32_t IconvUnicodeToAnsi(TIconvHandle h, const UnicodeString& text, AnsiString& result) {
    if (IsNoHandle(h)) {
        result = DefaultUnicodeToAnsi(text);
        return 0;
    }
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    size_t inLeft = text.size() * 2;
    // Room for 6 output bytes per input byte plus 6: two units are 4 bytes and get 30.
    AnsiString buf(6 * inLeft + 6, '\0');
    size_t written = 0;
    // The added 6 makes the buffer larger even when no input is left, which the flush loop below
    // depends on.
    auto grow = [&] { buf.resize(6 * inLeft + buf.size() + 6); };
    while (inLeft > 0) {
        char* out = buf.data() + written;
        size_t outLeft = buf.size() - written;
        errno = 0;
        size_t r = iconv_backend::Convert(h, &in, &inLeft, &out, &outLeft);
        // Kept as an offset, because growing can move the buffer and leave out dangling.
        written = static_cast<size_t>(out - buf.data());
        if (r != kIconvError) break;
        const int e = errno;
        if (e == EILSEQ || e == EINVAL) {
            // A unit the charset cannot take, or a lone high surrogate cut
            // by the end of the text: one '?' per unit, never lose the rest.
            if (written >= buf.size()) grow();
            buf[written++] = '?';
            const size_t skip = inLeft < 2 ? inLeft : 2;
            in += skip;
            inLeft -= skip;
        } else if (e == E2BIG) {
            grow();
        } else {
            return -1;
        }
    }
    // A call without input writes the sequence that returns a stateful charset, such as
    // ISO-2022-JP, to its initial state, and resets the handle for its next use. The second
    // attempt is for the case where that sequence did not fit.
    for (int attempt = 0; attempt < 2; ++attempt) {
        char* out = buf.data() + written;
        size_t outLeft = buf.size() - written;
        errno = 0;
        size_t r = iconv_backend::Convert(h, nullptr, nullptr, &out, &outLeft);
        written = static_cast<size_t>(out - buf.data());
        if (r != kIconvError || errno != E2BIG) break;
        grow();
    }
    buf.resize(written);
    result = std::move(buf);
    return 0;
}

int32_t IconvBufToUnicode(TIconvHandle h, const char* p, int32_t len, UnicodeString& result) {
    if (IsNoHandle(h)) {
        result = DefaultBufToUnicode(p, len);
        return 0;
    }
    char* in = const_cast<char*>(p);
    size_t inLeft = len > 0 ? static_cast<size_t>(len) : 0;
    // Sized in units, while iconv counts bytes: 4 input bytes get 17 units, passed to iconv as 34
    // bytes. The factor of 2 on sizes and the halving of writtenBytes come from this.
    UnicodeString buf(3 * inLeft + 5, u'\0');
    size_t writtenBytes = 0;
    auto grow = [&] { buf.resize(3 * inLeft + buf.size() + 5); };
    while (inLeft > 0) {
        char* base = reinterpret_cast<char*>(buf.data());
        char* out = base + writtenBytes;
        size_t outLeft = buf.size() * 2 - writtenBytes;
        errno = 0;
        size_t r = iconv_backend::Convert(h, &in, &inLeft, &out, &outLeft);
        writtenBytes = static_cast<size_t>(out - base);
        if (r != kIconvError) break;
        const int e = errno;
        if (e == E2BIG) {
            grow();
            continue;
        }
        buf.resize(writtenBytes / 2);
        result = std::move(buf);
        // A failure that set no errno is reported as EILSEQ, because 0 would mean success.
        return e != 0 ? e : EILSEQ;
    }
    // The flush also brings out a character the decoder still holds back, which can happen with
    // some charsets.
    for (int attempt = 0; attempt < 2; ++attempt) {
        char* base = reinterpret_cast<char*>(buf.data());
        char* out = base + writtenBytes;
        size_t outLeft = buf.size() * 2 - writtenBytes;
        errno = 0;
        size_t r = iconv_backend::Convert(h, nullptr, nullptr, &out, &outLeft);
        writtenBytes = static_cast<size_t>(out - base);
        if (r != kIconvError || errno != E2BIG) break;
        grow();
    }
    buf.resize(writtenBytes / 2);
    result = std::move(buf);
    return 0;
}

int32_t IconvAnsiToUnicode(TIconvHandle h, const AnsiString& text, UnicodeString& result) {
    return IconvBufToUnicode(h, text.data(), static_cast<int32_t>(text.size()), result);
}

int32_t UnicodeToCharset(const UnicodeString& text, AnsiString& result, const AnsiString& charset) {
    if (text.empty()) {
        result.clear();
        return 0;
    }
    errno = 0;
    // As with iconv_open, the target charset comes first and the source second;
    // CharsetBufToUnicode therefore passes the two names in reverse.
    TIconvHandle h = iconv_backend::Open(charset.c_str(), iconv_backend::Utf16SideName());
    if (IsNoHandle(h)) {
        // Taken before the fallback conversion, which allocates and may change errno.
        const int e = ErrnoOr(EINVAL);
        result = DefaultUnicodeToAnsi(text);
        return e;
    }
    HandleGuard guard(h);
    return IconvUnicodeToAnsi(h, text, result);
}

int32_t CharsetBufToUnicode(const char* p, int32_t len, UnicodeString& result, const AnsiString& charset) {
    if (len <= 0) {
        result.clear();
        return 0;
    }
    errno = 0;
    TIconvHandle h = iconv_backend::Open(iconv_backend::Utf16SideName(), charset.c_str());
    if (IsNoHandle(h)) {
        const int e = ErrnoOr(EINVAL);
        result = DefaultBufToUnicode(p, len);
        return e;
    }
    HandleGuard guard(h);
    return IconvBufToUnicode(h, p, len, result);
}

int32_t CharsetToUnicode(const AnsiString& text, UnicodeString& result, const AnsiString& charset) {
    return CharsetBufToUnicode(text.data(), static_cast<int32_t>(text.size()), result, charset);
}

}  // namespace nuv
