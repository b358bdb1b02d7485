// Small helpers of the socket layer: IP text tests, the field fetch, the
// line-end finder, byte-order codes, and the IPv6 address text (Base64 is
// Base64Encode of foundation/nuv_md5.h).
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

// Sleeps the calling thread for ms milliseconds (nothing for ms <= 0).
void SnpsSleep(int32_t ms);

// Dotted IPv4 text: four decimal parts of 1 to 3 digits, each 0..255,
// nothing else (no blanks, no signs).
bool IsIPv4Text(const AnsiString& text);
// Its four address bytes in network order; false (bytes unchanged) when
// IsIPv4Text is false.
bool IPv4TextToBytes(const AnsiString& text, uint8_t (&bytes)[4]);

// IPv6 text as the system's address parser accepts it (no brackets, no
// zone suffix).
bool IsIPv6Text(const AnsiString& text);
bool IPv6TextToBytes(const AnsiString& text, uint8_t (&bytes)[16]);

// Text form of a 16-byte IPv6 address: lower-case groups, the longest run
// of zero groups as "::", an IPv4-mapped address as ::ffff:a.b.c.d.
AnsiString IPv6BytesToText(const uint8_t* bytes16);

// The text before the first delimiter; value keeps the rest after it. Both
// lose their leading and trailing spaces. Without a delimiter the whole
// (trimmed) text is returned and value becomes empty.
AnsiString FetchField(AnsiString& value, const AnsiString& delimiter);

// Index of the first CR or LF in p[0..len), or -1. endLen is the length of
// the end sequence there: 2 for CR LF or LF CR, else 1 (0 when none).
int32_t FindLineEnd(const char* p, int32_t len, int32_t& endLen);

// The 4 bytes of value, most significant first.
AnsiString CodeInt32BE(uint32_t value);
// The 4 bytes of value, least significant first.
AnsiString CodeInt32LE(uint32_t value);
// A 32-bit number from 4 bytes at p, most significant first.
uint32_t DecodeInt32BE(const char* p);
uint32_t SwapBytes32(uint32_t value);


}  // namespace nuv
