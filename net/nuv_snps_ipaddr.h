// The system's own IP address text routines: a strict dotted-IPv4 parser,
// the normalisation of a configured or announced server address, and
// host-and-port texts that put an IPv6 address in brackets.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_str_bld.h"

namespace nuv {

// Four dot-separated parts, each trimmed of spaces, decimal digits only,
// 0..255 (leading zeros allowed). Bytes of valid parts are stored as the
// parts are read, so a failed parse may leave the first bytes written.
bool ParseIPv4Bytes(const AnsiString& text, uint8_t (&bytes)[4]);
bool ParseIPv4BytesU(const UnicodeString& text, uint8_t (&bytes)[4]);

bool IsIPv6TextU(const UnicodeString& text);
UnicodeString IPv6RecordText(const uint8_t* bytes16);

// Family out: 4 for an IPv4 result, 6 for IPv6, 0 when the text is no
// address (then it is returned unchanged). An IPv4-mapped IPv6 address
// becomes its IPv4 text unless keepMapped is set.
UnicodeString NormalizeIpAddress(const UnicodeString& text, bool keepMapped, int32_t& family);

// "::0" -> "::", "[::0]" -> "[::]", anything else unchanged.
UnicodeString AnyAddressText(const UnicodeString& text);

// host:port, with an IPv6 host in brackets (added when missing).
UnicodeString JoinHostPortText(const UnicodeString& host, const UnicodeString& port);
void AppendHostPortText(TStringBldU& builder, const UnicodeString& host, const UnicodeString& port);

}  // namespace nuv
