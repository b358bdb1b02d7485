// Bottom of the general library: integer and Boolean text, UTF-8, control
// character escapes, standard-error redirection, 8-bit trims, and the
// event waiter's result type and exceptions.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

using TDateTime = double;  // days since 1899-12-30, local time

// Result of a wait on an event waiter.
enum TWaiterResult : uint8_t { wr_Timeout = 0, wr_Descriptor = 1, wr_Interrupt = 2, wr_Error = 3 };

NUV_DECLARE_EXCEPTION(EWaiterException, Exception);
NUV_DECLARE_EXCEPTION(EWaiterTooLargeTime, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterNoFreeResources, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterTooManyResources, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterRegisterNotAllowed, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterErrorCreatePipe, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterErrorKQueue, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterErrorWritePipe, EWaiterException);

// ---- Standard error redirection -------------------------------------------
// Each returns a duplicate of the old descriptor 2 (hand it to RestoreStderr),
// or -1 with standard error unchanged.
int RedirectStderrToNull();
int RedirectStderrToFile(const AnsiString& path);  // created, truncated, append mode
// Makes `saved` descriptor 2 again and closes it; nothing for saved < 0.
void RestoreStderr(int saved);

// ---- Integer parsing ------------------------------------------------------
// Leading blanks skipped, optional sign, then digits up to the end and nothing
// else; exact 32-/64-bit range. The output is written only on success.
// String forms skip 1..32 and end at the string's end or a NUL; buffer forms
// skip 0..32 and end at the buffer's end.
bool TryStrToIntA(const AnsiString& s, int32_t& value);
bool TryStrToIntRaw(const AnsiString& s, int32_t& value);
bool TryStrToIntU(const UnicodeString& s, int32_t& value);
bool TryBufToInt(const char* p, int32_t len, int32_t& value);
bool TryStrToInt64U(const UnicodeString& s, int64_t& value);
bool TryBufToInt64(const char* p, int32_t len, int64_t& value);

// Decimal value of exactly `count` digit bytes (modulo 2^32); returns the
// position after them. Raises EConvertError "Not digit character" on any
// non-digit (value untouched). count <= 0: returns p, value untouched.
const char* ParseDigits(const char* p, int32_t count, int32_t& value);

// ---- Decimal writers ------------------------------------------------------
AnsiString IntToStrA(int32_t value);
AnsiString IntToStrRaw(int32_t value);
AnsiString Int64ToStrA(int64_t value);
UnicodeString IntToStrU(int32_t value);
UnicodeString Int64ToStrU(int64_t value);

// Right-aligned decimal text at the end of `buffer` (capacity `size` on
// entry, NUL in the last byte); returns the first character and sets `size`
// to the number of characters. Raises Exception "Buffer too small" when the
// text and its NUL do not fit (or the capacity is below 2).
char* IntToDecimalBufZ(char* buffer, int32_t value, int32_t& size);

// The last `width` digits of |value| with leading zeros; width <= 0 writes
// nothing. Return buffer + max(width, 0).
char* PutFixedDecimalA(char* buffer, int32_t value, int32_t width);
char* PutFixedDecimalRaw(char* buffer, int32_t value, int32_t width);
char16_t* PutFixedDecimalU(char16_t* buffer, int32_t value, int32_t width);
// The same as a new string; empty for width <= 0.
void FixedDecimalU(UnicodeString& result, int32_t value, int32_t width);

// ---- Booleans -------------------------------------------------------------
// Any 64-bit integer (non-zero is true) or one of TRUE YES ON T Y / FALSE NO
// OFF F N in any ASCII case. On failure returns false and leaves `value`.
bool TryStrToBoolU(const UnicodeString& text, bool& value);

// ---- UTF-8 ----------------------------------------------------------------
// Lenient decoder: each invalid or overlong sequence becomes '?'.
UnicodeString Utf8DecodeRtl(const AnsiString& text);
// Strict decoder: stops at the first invalid or incomplete sequence and keeps
// the units decoded before it.
void Utf8BufToUnicode(UnicodeString& result, const char* p, int32_t len);
void Utf8StrToUnicode(UnicodeString& result, const AnsiString& text);
// Bytes taken by the first n characters (the whole length if fewer).
int32_t Utf8PrefixByteLen(const char* p, int32_t len, int32_t n);
// UTF-8 length counted unit by unit (a surrogate pair counts 6).
int32_t Utf8LengthU(const UnicodeString& text);

// ---- Others ---------------------------------------------------------------
// True when a byte is 0..8 or 10..31 (TAB allowed).
bool HasControlChars(const char* p, int32_t len);
// Units below 0x20 and the backslash become "\xHHHH".
UnicodeString EscapeControlCharsU(const UnicodeString& text);
// The local command channel exists on this platform.
bool CommandChannelAvailable();

// ---- 8-bit trims and the zero test ----------------------------------------
// Remove bytes 0..32 (units 0..32 for TrimLeftU).
AnsiString TrimA(const AnsiString& s);
AnsiString TrimRaw(const AnsiString& s);
UnicodeString TrimLeftU(const UnicodeString& s);
// Trim a span in place; return the new length (0 for blanks or len <= 0).
int32_t TrimBuf(const char*& p, int32_t& len);
int32_t TrimLeftBuf(const char*& p, int32_t& len);
inline int32_t TrimBuf(char*& p, int32_t& len) {
    const char* q = p;
    int32_t r = TrimBuf(q, len);
    p += q - p;
    return r;
}
inline int32_t TrimLeftBuf(char*& p, int32_t& len) {
    const char* q = p;
    int32_t r = TrimLeftBuf(q, len);
    p += q - p;
    return r;
}
// True when any of the n bytes is not 0.
bool IsMemNonZero(const void* p, int32_t n);

}  // namespace nuv
