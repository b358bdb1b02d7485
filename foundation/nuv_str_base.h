// Byte and unit buffers (copy, reverse, compare, search, count), the
// environment lookup that ignores the case of the name, the decimal writers
// of the string builders, and the iconv routines under the charset converter.
#pragma once

#include <cstdint>

#include "foundation/nuv_iconv_backend.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// ---- Decimal writers into caller buffers (no size test) -------------------
// Right-aligned: on entry `size` is the capacity (bytes or units); a NUL goes
// into the last element, the text ends just before it. Returns the first
// character and sets `size` to the number of characters. The caller gives
// room enough (12 bytes / units for 32 bits, 21 units for 64 bits).
char* IntToDecimalBufA(int32_t value, char* buffer, int32_t& size);
char16_t* IntToDecimalBufU(int32_t value, char16_t* buffer, int32_t& size);
char16_t* Int64ToDecimalBufU(int64_t value, char16_t* buffer, int32_t& size);

// ---- Buffers (a count of 0 or less means empty) ---------------------------
// Copies n bytes between areas that do not overlap; returns dst + n.
char* MoveBytes(void* dst, const void* src, int32_t n);
// Writes the n bytes of src in reverse order; dst may be src. Returns dst.
void* ReverseBytes(void* dst, const void* src, int32_t n);
// 0 when equal, else (first unequal byte of a) - (that of b), unsigned bytes.
int32_t CompareBytes(const void* a, const void* b, int32_t n);
// First occurrence or nullptr.
const char* FindByte(char b, const char* p, int32_t n);
const char* FindLineFeed(const char* p, int32_t n);
const char16_t* FindWideChar(char16_t c, const char16_t* p, int32_t n);
const char16_t* FindWideCharRaw(char16_t c, const char16_t* p, int32_t n);
int32_t CountByte(const char* p, int32_t n, char b);
int32_t CountWideChar(const char16_t* p, int32_t n, char16_t c);
// The text becomes a copy of the n bytes (empty for n <= 0).
void SetStrFromBufA(AnsiString& text, const char* p, int32_t n);
void SetStrFromBufRaw(AnsiString& text, const char* p, int32_t n);

// ---- Environment ----------------------------------------------------------
int32_t GetEnvCount();
// Entry i (from 1) as NAME=value; empty when i is out of range.
AnsiString GetEnvEntry(int32_t i);
// Value of the first entry whose name equals `name` ignoring ASCII case;
// empty when there is none.
void GetEnvNoCase(AnsiString& value, const AnsiString& name);

// ---- Default byte conversion ----------------------------------------------
// Byte n becomes U+00nn; units up to U+00FF become the byte of the same
// value and every other unit '?'. Used wherever no iconv handle is in force.
UnicodeString DefaultAnsiToUnicode(const AnsiString& text);
UnicodeString DefaultBufToUnicode(const char* p, int32_t len);
AnsiString DefaultUnicodeToAnsi(const UnicodeString& text);

// ---- iconv routines -------------------------------------------------------
// A handle from iconv_backend::Open; kNoIconvHandle (also the value Open
// gives on failure) means that no iconv is in use.
using TIconvHandle = iconv_backend::Handle;
inline constexpr TIconvHandle kNoIconvHandle = nullptr;

// UTF-16 to bytes. Each unit the charset cannot take becomes '?'. Returns 0,
// or -1 on any other error (result untouched).
int32_t IconvUnicodeToAnsi(TIconvHandle h, const UnicodeString& text, AnsiString& result);
// Bytes to UTF-16. Stops at the first invalid or cut sequence, keeping the
// text before it, and returns that errno (EILSEQ, EINVAL); 0 on success.
int32_t IconvAnsiToUnicode(TIconvHandle h, const AnsiString& text, UnicodeString& result);
int32_t IconvBufToUnicode(TIconvHandle h, const char* p, int32_t len, UnicodeString& result);

// One-shot forms: open a handle for `charset`, convert, close. An empty
// input gives an empty result and 0 without opening anything. When the
// charset cannot be opened: default byte conversion and the open's errno.
int32_t UnicodeToCharset(const UnicodeString& text, AnsiString& result, const AnsiString& charset);
int32_t CharsetToUnicode(const AnsiString& text, UnicodeString& result, const AnsiString& charset);
int32_t CharsetBufToUnicode(const char* p, int32_t len, UnicodeString& result,
                            const AnsiString& charset);

}  // namespace nuv
