// The byte-level codecs of the wire formats: the tag markup
// "<TAG>value</TAG>" of the login line, the system-manager requests and the
// server's answers; the hex length prefix and the length-prefixed and
// tagged fields of the command channel and the account block; and the
// protocol option set. Pure functions on caller buffers: no state, no lock.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_types.h"

namespace nuv {

// ---- Tag markup -----------------------------------------------------------

// One parsed element; both pointers point into the parsed buffer.
struct TagElement {
    const char* Tag = nullptr;
    const char* Value = nullptr;
    int32_t TagLen = 0;
    int32_t ValueLen = 0;
};

// The caller's table for one parse: the caller sets Elements and Capacity,
// the parse sets Buffer, Length and Count. The buffer must outlive the use
// of the elements.
struct TagElementTable {
    TagElement* Elements = nullptr;
    const char* Buffer = nullptr;
    int32_t Length = 0;
    int32_t Capacity = 0;
    int32_t Count = 0;
};

// "<" tag ">" value "</" tag ">"; an empty tag gives an empty result. The
// value is copied unchanged.
AnsiString MakeTagElement(const AnsiString& tag, const AnsiString& value);
AnsiString MakeTagElementChar(const AnsiString& tag, char value);

// Splits the buffer into consecutive elements, blanks and tabs allowed
// between them. Stores at most Capacity elements (further ones must still
// be well formed) and returns the number stored; -1 when the buffer is
// malformed (Count is then 0 and the elements are not to be used). An empty or
// all-blank buffer gives 0. Never reads outside [p, p + len).
int32_t ParseTagElements(TagElementTable& table, const char* p, int32_t len);

// The first stored element whose tag is exactly those tagLen bytes, or null.
const TagElement* FindTagElement(const TagElementTable& table, const char* tag, int32_t tagLen);

// 'a'..'z' become 'A'..'Z' in place.
void UpperCaseAsciiBuf(char* p, int32_t len);

// ---- Hex length prefix and fields -----------------------------------------

// 0..127 as two hex digits; then "81".."84" and 1..4 digit pairs, most
// significant first (upper-case digits).
AnsiString EncodeHexLength(uint32_t value);
AnsiString EncodeHexLengthNonNeg(int32_t value);  // max(value, 0)
// Prefix of the byte count, then the bytes ("00" alone for none).
AnsiString EncodeLengthPrefixedField(const AnsiString& bytes);
// Tag byte, prefix, bytes; empty bytes give an empty result.
AnsiString EncodeTaggedField(char tag, const AnsiString& bytes);
// EncodeTaggedField of the UTF-8 form of the text.
AnsiString EncodeTaggedUtf8Field(char tag, const UnicodeString& text);

// The decoders read one prefix at the cursor and advance it past the
// prefix; on failure the cursor (and count) stay as they were. A first pair
// above hex 80 announces (pair - 128) further pairs; announcements of more
// than four pairs (85..FF) are errors. Digits of either case.
//
// DecodeHexLengthAt knows no end: the caller guarantees that the whole
// prefix is there (up to 10 characters).
using HexLengthCursor = const char*;
bool DecodeHexLengthAt(HexLengthCursor& cursor, uint32_t& value);
// Bounded by `remaining`, the characters left from the cursor; reduces it
// by the characters of the prefix.
bool DecodeHexLengthCounted(HexLengthCursor& cursor, int32_t& remaining, uint32_t& value);
// As Counted, and also false when the value exceeds what remains after the
// prefix (the field's bytes must all be present).
bool DecodeHexLengthChecked(HexLengthCursor& cursor, int32_t& remaining, uint32_t& value);

// The whole span as hex digits (either case); false at a non-hex byte (value
// unchanged); raises EOverflow "Integer overflow" for a ninth significant
// digit. An empty span gives true and 0.
bool TryHexBufToInt(const char* p, int32_t len, uint32_t& value);

// UTF-16 to UTF-8 (a surrogate pair as one 4-byte sequence; a lone
// surrogate as U+FFFD).
AnsiString UnicodeToUtf8(const UnicodeString& text);

// ---- Account block and protocol options -------------------------------------

// The client type digit, then the tagged UTF-8 fields '0' e-mail,
// '1' password, '2' callsign and name (50), '3' band (36), '4' description
// (70), '5' country (64), '6' city (64), '7' network (32); the counted ones
// are trimmed and cut to that many characters first; empty ones left out.
AnsiString BuildUtf8AccountBlock(TKAVClientType clientType, const UnicodeString& email,
                                 const UnicodeString& callsignName, const UnicodeString& password,
                                 const UnicodeString& bandText, const UnicodeString& description,
                                 const UnicodeString& city, const UnicodeString& country,
                                 const UnicodeString& network);

// Capability bits of the protocol option set.
using ProtoOptionFlags = uint32_t;
enum : uint32_t {
    PROTO_OPT_LIST_FORMAT_MASK = 0x3,  // 0 KAV, 1 NOLIST, 2 COUNT, 3 DIFF
    PROTO_OPT_SOUND_ACK = 0x4,
    PROTO_OPT_UTF8 = 0x8,
    PROTO_OPT_SHORT_FRAMES = 0x10,
    PROTO_OPT_COMPRESS_LIST = 0x40,
    PROTO_OPT_SPEAKER_INFO = 0x80,
    PROTO_OPT_TEMP_MUTE_BLOCK = 0x100,
    PROTO_OPT_NET_CHANGE_INFO = 0x200,
    PROTO_OPT_MOVE_CLIENT = 0x400,
    PROTO_OPT_CACHE_LIST = 0x800,
    PROTO_OPT_EXTENDER1 = 0x1000,
};

// Makes an option set consistent with its list format.
uint32_t NormalizeProtoOptions(uint32_t options);
// "NOLIST"/"COUNT"/"DIFF" then the names of the set bits, joined by ", ".
UnicodeString ProtoOptionsText(uint32_t options);

}  // namespace nuv
