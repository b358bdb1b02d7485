// ASCII-only case changes and tests (keywords compare the same whatever the
// locale) and byte-wise narrowing and widening between 8-bit and UTF-16 text.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

// Only the 26 ASCII letters change; everything else is copied.
AnsiString AsciiUpperA(const AnsiString& s);
UnicodeString AsciiUpperU(const UnicodeString& s);
UnicodeString AsciiLowerU(const UnicodeString& s);

// True when no byte is 0x80 or above (an empty text: true).
bool IsAsciiA(const AnsiString& s);
bool IsAsciiRaw(const AnsiString& s);
bool IsAsciiBuf(const char* p, int32_t len);

// The low byte of each unit.
AnsiString NarrowU(const UnicodeString& s);
// The low bytes of n units into dst; returns dst + n (dst for n <= 0).
char* NarrowToBuf(char* dst, const char16_t* src, int32_t n);

// Each byte zero-extended to one unit.
UnicodeString WidenA(const AnsiString& s);
UnicodeString WidenRaw(const AnsiString& s);
UnicodeString WidenBuf(const char* p, int32_t n);
// n bytes as units into dst; returns dst + n (dst for n <= 0).
char16_t* WidenToBuf(char16_t* dst, const char* src, int32_t n);

}  // namespace nuv
