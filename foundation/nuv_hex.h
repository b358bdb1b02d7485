// Hexadecimal text and bytes: strict decoders, whitespace-tolerant decoding
// into a stream, one byte to two digits, hex text to a 32-bit number.
// Input digits may be upper or lower case; output is always upper case.
#pragma once

#include <cstdint>
#include <ostream>

#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EInvalidHexError, EConvertError);  // base only
NUV_DECLARE_EXCEPTION(EInvalidHexCharacterError, EInvalidHexError);
NUV_DECLARE_EXCEPTION(EInvalidHexLengthError, EInvalidHexError);

inline constexpr const char* kInvalidHexCharacterText = "Invalid HEX character";
inline constexpr const char* kInvalidHexLengthText = "Invalid HEX length";

// Decodes `len` digits (pairs, high nibble first) into dst; returns the
// position after the last byte written. len <= 0 writes nothing. An odd
// length raises EInvalidHexLengthError before anything is written; a
// non-hex character raises EInvalidHexCharacterError, with the bytes of the
// pairs before it already written.
uint8_t* HexToBin(void* dst, const char* src, int32_t len);
// result := the len / 2 decoded bytes; empty for len <= 0. On an exception
// the result keeps its old value.
void HexToBinStr(AnsiString& result, const char* src, int32_t len);
// HexToBinStr over the whole text.
void HexStrToBin(AnsiString& result, const AnsiString& hex);

// Decodes in chunks of at most 32768 digits and writes each chunk's bytes
// to the stream whole. Only the last chunk can be odd: the length error is
// raised after the earlier chunks were written. A stream that fails to take
// the bytes raises (its own exception when it has exceptions enabled, else
// Exception "Stream write error").
void HexToStream(const char* src, int32_t len, std::ostream& stream);

// Copies every byte except 0x09..0x0D and 0x20, validating nothing; returns
// the position after the copied bytes. dst may equal src.
char* StripHexBlanks(char* dst, const char* src, int32_t len);
// Skips bytes 0..32, copies hex digits upper-cased; any other byte raises
// EInvalidHexCharacterError. Returns the number of digits written (dst may
// equal src).
int32_t NormalizeHexDigits(char* dst, const char* src, int32_t len);
// Hex text with blanks and line ends anywhere: decodes and writes to the
// stream in blocks of 4096 bytes. An odd number of digits in all raises
// EInvalidHexLengthError at the end (earlier blocks stay written).
void HexTextToStream(const char* src, int32_t len, std::ostream& stream);

// Two upper-case digits, high nibble first.
AnsiString ByteToHex(uint8_t b);

// Leading units 0..32 skipped, then hex digits only (either case) up to the
// end, value below 2^32. Writes `value` only on success.
bool TryHexToUInt32(const UnicodeString& text, uint32_t& value);

}  // namespace nuv
