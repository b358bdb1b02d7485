// CRC-16 (reflected polynomial 0x8005, "ARC") and CRC-32 (reflected
// 0x04C11DB7, as zlib's crc32). Both take the running value and return the
// updated one, so a checksum can be fed in pieces.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

// Bitwise CRC-16 without final xor; the start value is the caller's (0 gives
// the common CRC-16/ARC). Unchanged for len <= 0 or a null pointer.
uint16_t Crc16Update(uint16_t crc, const void* p, int32_t len);

// Table-driven CRC-32, inverted on entry and exit so that calls chain:
// Crc32Update(Crc32Update(0, A), B) == Crc32Update(0, A followed by B).
// Unchanged for len <= 0 or a null pointer.
uint32_t Crc32Update(uint32_t crc, const void* p, int32_t len);
// Over the bytes of an 8-bit string; unchanged for an empty string.
uint32_t Crc32UpdateStr(uint32_t crc, const AnsiString& s);
// Over the UTF-16 units as bytes, two per unit, low byte first.
uint32_t Crc32UpdateUStr(uint32_t crc, const UnicodeString& s);

}  // namespace nuv
