/*
 * Changes the case of ASCII letters and copies text between 8-bit and UTF-16 strings one unit at a
 * time, without any locale or charset table. The string functions allocate the full result first,
 * then NarrowToBuf or WidenToBuf fills it in place.
 */
#include "foundation/nuv_ascii_str.h"

namespace nuv {

namespace {
template <class S>
S UpperCopy(const S& s) {
    S r(s);
    // Units outside a..z stay as they are, bytes from 0x80 up included, whether char is signed or
    // not.
    for (auto& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<typename S::value_type>(c - ('a' - 'A'));
    return r;
}
}  // namespace

AnsiString AsciiUpperA(const AnsiString& s) { return UpperCopy(s); }
UnicodeString AsciiUpperU(const UnicodeString& s) { return UpperCopy(s); }

UnicodeString AsciiLowerU(const UnicodeString& s) {
    UnicodeString r(s);
    for (auto& c : r)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    return r;
}

bool IsAsciiBuf(const char* p, int32_t len) {
    for (int32_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}
bool IsAsciiA(const AnsiString& s) { return IsAsciiBuf(s.data(), static_cast<int32_t>(s.size())); }
bool IsAsciiRaw(const AnsiString& s) { return IsAsciiBuf(s.data(), static_cast<int32_t>(s.size())); }

AnsiString NarrowU(const UnicodeString& s) {
    AnsiString r(s.size(), '\0');
    NarrowToBuf(r.data(), s.data(), static_cast<int32_t>(s.size()));
    return r;
}

char* NarrowToBuf(char* dst, const char16_t* src, int32_t n) {
    // Lossless only up to U+00FF: U+0141 becomes 0x41, the letter A.
    for (int32_t i = 0; i < n; ++i) *dst++ = static_cast<char>(src[i] & 0xFF);
    return dst;
}

UnicodeString WidenBuf(const char* p, int32_t n) {
    // A negative n would turn into a huge size_t in the allocation below.
    if (n <= 0) return UnicodeString();
    UnicodeString r(static_cast<size_t>(n), u'\0');
    WidenToBuf(r.data(), p, n);
    return r;
}
UnicodeString WidenA(const AnsiString& s) { return WidenBuf(s.data(), static_cast<int32_t>(s.size())); }
UnicodeString WidenRaw(const AnsiString& s) { return WidenBuf(s.data(), static_cast<int32_t>(s.size())); }

char16_t* WidenToBuf(char16_t* dst, const char* src, int32_t n) {
    // Without the cast a signed 0xE9 would sign-extend to U+FFE9 instead of U+00E9.
    for (int32_t i = 0; i < n; ++i) *dst++ = static_cast<unsigned char>(src[i]);
    return dst;
}

}  // namespace nuv
