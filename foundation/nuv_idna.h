// Host names between the UTF-16 text the system keeps and the ASCII form
// that resolvers, proxies and the system manager need: every label that
// holds a non-ASCII unit travels as "xn--" and its Punycode encoding.
//
// The Punycode engine works on UTF-16 code units (a character outside the
// BMP is encoded as its two surrogates) and caps every quantity at 65535.
// No case folding or normalisation happens.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

// Status codes of the Punycode engine.
constexpr int32_t PUNYCODE_SUCCESS = 0;
constexpr int32_t PUNYCODE_BAD_INPUT = 1;
constexpr int32_t PUNYCODE_BIG_OUTPUT = 2;
constexpr int32_t PUNYCODE_OVERFLOW = 3;

// Encodes count units. outputSize holds the room of output on entry and the
// encoded length on return (also when output is null, which only counts).
// The length includes the "-" after the basic units when there are any.
// caseFlags is accepted for the interface and ignored: basic units are
// copied as they are and digits are written in lower case. A label whose
// encoding PunycodeDecode would refuse (its running value or digit weights
// pass 65535 there) is refused with PUNYCODE_OVERFLOW, so every label
// encoded decodes back to itself.
int32_t PunycodeEncode(const char16_t* input, int32_t count, int32_t& outputSize,
                       char* output, const uint8_t* caseFlags = nullptr);

// Decodes count bytes into UTF-16 units; outputSize as above. caseFlags,
// when given, receives 1 for each unit whose last digit was upper case.
int32_t PunycodeDecode(const char* input, int32_t count, int32_t& outputSize,
                       char16_t* output, uint8_t* caseFlags = nullptr);

// Bias adaptation after each delta.
uint32_t PunycodeAdapt(uint32_t delta, uint32_t numPoints, bool firstTime);

// ASCII form of a host name. A label that needs Punycode but cannot be
// encoded (its deltas outgrow 65535) makes the name unusable: TryIdnToAscii
// then returns false and leaves result alone, IdnToAscii raises
// EConvertError naming the host. Such a name is never handed on mangled.
bool TryIdnToAscii(const UnicodeString& host, AnsiString& result);
AnsiString IdnToAscii(const UnicodeString& host);

// Display form of an ASCII host name: each label "xn--..." (lower-case
// prefix, longer than the prefix) that decodes becomes its UTF-16 units;
// every other label is widened byte for byte.
UnicodeString IdnToUnicode(const AnsiString& host);

}  // namespace nuv
