/*
 * Turns values into wire text and back, with nothing remembered between calls: markup elements,
 * hex length prefixes, tagged fields, UTF-8 and the option bits. On the way out, text becomes
 * UTF-8 first and then gets its length prefix and tag byte, so the prefix counts bytes and not
 * characters. On the way in, the cursor decoders share DecodePrefix and differ in how they bound
 * it. Parsed elements point into the caller's buffer, and FindTagElement needs a table that
 * ParseTagElements has filled.
 */
#include "net/nuv_kav_tag_markup.h"

#include <cstdint>
#include <cstring>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_types.h"

namespace nuv {

namespace {

// "00".."FF", two upper-case digits per byte value.
struct HexPairs {
    char pairs[256][2];
    HexPairs() {
        static const char kDigits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            pairs[i][0] = kDigits[i >> 4];
            pairs[i][1] = kDigits[i & 15];
        }
    }
};
const HexPairs kHexPairs;

// The mask keeps the low byte, so callers can pass a shifted value without clearing its upper bits
// first.
void AppendPair(AnsiString& s, uint32_t b) { s.append(kHexPairs.pairs[b & 0xFF], 2); }

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One pair at p (two characters that the caller knows are there).
bool ReadPair(const char* p, uint32_t& b) {
    const int hi = HexDigitValue(p[0]);
    const int lo = HexDigitValue(p[1]);
    if (hi < 0 || lo < 0) return false;
    b = static_cast<uint32_t>(hi << 4 | lo);
    return true;
}

// Decodes one prefix from p with `avail` characters known to be present
// (SIZE_MAX when unknown); `used` gets the characters of the prefix.
bool DecodePrefix(const char* p, size_t avail, uint32_t& value, size_t& used) {
    // value and used are written on success alone, which lets the callers leave their cursor
    // untouched after a failure. SIZE_MAX passes both length tests.
    if (p == nullptr || avail < 2) return false;
    uint32_t first = 0;
    if (!ReadPair(p, first)) return false;
    // The pair 80 is taken as the plain value 128, although EncodeHexLength writes 128 as "8180";
    // both forms decode to the same number.
    if (first <= 0x80) {
        value = first;
        used = 2;
        return true;
    }
    const uint32_t pairs = first - 0x80;
    if (pairs > 4) return false;  // no 32-bit length needs more
    if (avail - 2 < pairs * 2) return false;
    uint32_t v = 0;
    for (uint32_t k = 0; k < pairs; ++k) {
        uint32_t b = 0;
        if (!ReadPair(p + 2 + k * 2, b)) return false;
        // Most significant pair first: "8201F4" gives 0x01, then 0x01F4 = 500, with used = 6.
        // Leading zero pairs are accepted.
        v = v << 8 | b;
    }
    value = v;
    used = 2 + pairs * 2;
    return true;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Trimmed, cut to n units, trimmed again (TrimCutText, kept here so that the
// codec needs nothing above the foundation).
UnicodeString TrimCut(const UnicodeString& text, size_t n) {
    UnicodeString t = TrimU(text);
    if (t.size() > n) t.resize(n);
    return TrimU(t);
}

}  // namespace

// ---- Tag markup -----------------------------------------------------------

AnsiString MakeTagElement(const AnsiString& tag, const AnsiString& value) {
    if (tag.empty()) return AnsiString();
    AnsiString s;
    // The 5 covers "<", ">", "</" and ">": tag "ON" with value "a" needs 2 * 2 + 1 + 5 = 10
    // characters, "<ON>a</ON>".
    s.reserve(tag.size() * 2 + value.size() + 5);
    s += '<';
    s += tag;
    s += '>';
    s += value;
    s += "</";
    s += tag;
    s += '>';
    return s;
}

AnsiString MakeTagElementChar(const AnsiString& tag, char value) {
    return MakeTagElement(tag, AnsiString(1, value));
}

int32_t ParseTagElements(TagElementTable& table, const char* p, int32_t len) {
    // The table is reset before the input is checked, so a -1 from a later step leaves no count
    // from an earlier parse behind.
    table.Buffer = p;
    table.Length = len < 0 ? 0 : len;
    table.Count = 0;
    if (p == nullptr || len <= 0) return 0;
    const size_t n = static_cast<size_t>(len);
    // Without storage the capacity is 0: the markup is still checked to the end, and a well-formed
    // buffer gives 0.
    const int32_t capacity = table.Elements == nullptr || table.Capacity < 0 ? 0 : table.Capacity;
    int32_t count = 0;
    size_t i = 0;
    while (i < n) {
        while (i < n && IsBlankOrTab(p[i])) ++i;
        if (i == n) break;
        // The shortest element, "<A></A>", has 7 characters.
        if (n - i < 7) return -1;
        if (p[i] != '<') return -1;
        ++i;
        if (i >= n || p[i] == '/') return -1;
        const size_t tagStart = i;
        while (i < n && p[i] != '>') {
            if (IsBlankOrTab(p[i])) return -1;
            ++i;
        }
        if (i >= n) return -1;
        const size_t tagLen = i - tagStart;
        if (tagLen == 0) return -1;
        ++i;
        if (i >= n) return -1;
        const size_t valueStart = i;
        size_t from = i;
        size_t closeAt = 0;
        // Looks for the first closing tag with the same bytes and steps over other '<' characters,
        // so a value may hold other elements. In "<A><B>x</B></A>" the '<' at 3 and 7 are passed,
        // the one at 11 closes, and the value is the 8 characters "<B>x</B>". Equal tags do not
        // nest: the inner closing tag ends the outer value.
        for (;;) {
            const void* lt = std::memchr(p + from, '<', n - from);
            if (lt == nullptr) return -1;
            const size_t k = static_cast<size_t>(static_cast<const char*>(lt) - p);
            // After '<' there must be room for '/', the tag and '>'.
            if (n - (k + 1) < tagLen + 2) return -1;
            // The room check above keeps the last index read, k + 2 + tagLen, at n - 1 or below.
            if (p[k + 1] == '/' && std::memcmp(p + k + 2, p + tagStart, tagLen) == 0 &&
                p[k + 2 + tagLen] == '>') {
                closeAt = k;
                break;
            }
            from = k + 1;
        }
        i = closeAt + tagLen + 3;
        if (count < capacity) {
            TagElement& e = table.Elements[count];
            e.Tag = p + tagStart;
            e.Value = p + valueStart;
            e.TagLen = static_cast<int32_t>(tagLen);
            e.ValueLen = static_cast<int32_t>(closeAt - valueStart);
            ++count;
        }
    }
    table.Count = count;
    return count;
}

const TagElement* FindTagElement(const TagElementTable& table, const char* tag, int32_t tagLen) {
    if (tag == nullptr || tagLen <= 0 || table.Elements == nullptr) return nullptr;
    const int32_t count = table.Count < table.Capacity ? table.Count : table.Capacity;
    for (int32_t i = 0; i < count; ++i) {
        const TagElement& e = table.Elements[i];
        // Compares bytes as they are, so case matters. tagLen is at least 1 here, so the length
        // passed to memcmp cannot be negative.
        if (e.TagLen == tagLen && e.Tag[0] == tag[0] &&
            std::memcmp(e.Tag + 1, tag + 1, static_cast<size_t>(tagLen - 1)) == 0)
            return &e;
    }
    return nullptr;
}

void UpperCaseAsciiBuf(char* p, int32_t len) {
    if (p == nullptr) return;
    for (int32_t i = 0; i < len; ++i)
        if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<char>(p[i] - 'a' + 'A');
}

// ---- Hex length prefix and fields -----------------------------------------

AnsiString EncodeHexLength(uint32_t value) {
    AnsiString s;
    if (value <= 127) {
        AppendPair(s, value);
        return s;
    }
    // As few pairs as the value needs: 300 is 0x012C, so 2 pairs and the result "82012C". 128..255
    // need a pair after the count because a first pair above 80 is read as a count.
    const uint32_t pairs = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFF ? 3 : 4;
    s.reserve(2 + pairs * 2);
    AppendPair(s, 0x80 + pairs);
    for (uint32_t k = pairs; k > 0; --k) AppendPair(s, value >> ((k - 1) * 8));
    return s;
}

AnsiString EncodeHexLengthNonNeg(int32_t value) {
    return EncodeHexLength(value < 0 ? 0u : static_cast<uint32_t>(value));
}

AnsiString EncodeLengthPrefixedField(const AnsiString& bytes) {
    return EncodeHexLength(static_cast<uint32_t>(bytes.size())) + bytes;
}

AnsiString EncodeTaggedField(char tag, const AnsiString& bytes) {
    // An empty field vanishes, so a reader cannot tell empty from absent. "abc" with tag '2' gives
    // "203abc".
    if (bytes.empty()) return AnsiString();
    return AnsiString(1, tag) + EncodeLengthPrefixedField(bytes);
}

AnsiString EncodeTaggedUtf8Field(char tag, const UnicodeString& text) {
    return EncodeTaggedField(tag, UnicodeToUtf8(text));
}

bool DecodeHexLengthAt(HexLengthCursor& cursor, uint32_t& value) {
    size_t used = 0;
    uint32_t v = 0;
    if (!DecodePrefix(cursor, SIZE_MAX, v, used)) return false;
    cursor += used;
    value = v;
    return true;
}

bool DecodeHexLengthCounted(HexLengthCursor& cursor, int32_t& remaining, uint32_t& value) {
    // Also stops a negative remaining before the cast, where it would turn into a huge size_t.
    if (remaining < 2) return false;
    size_t used = 0;
    uint32_t v = 0;
    if (!DecodePrefix(cursor, static_cast<size_t>(remaining), v, used)) return false;
    cursor += used;
    remaining -= static_cast<int32_t>(used);
    value = v;
    return true;
}

bool DecodeHexLengthChecked(HexLengthCursor& cursor, int32_t& remaining, uint32_t& value) {
    if (remaining < 2) return false;
    size_t used = 0;
    uint32_t v = 0;
    if (!DecodePrefix(cursor, static_cast<size_t>(remaining), v, used)) return false;
    const int32_t left = remaining - static_cast<int32_t>(used);
    // "03abc" with remaining 5 leaves 3 and passes, with the cursor at 'a'. With remaining 4, left
    // is 2 and the call fails before cursor or count change.
    if (v > static_cast<uint32_t>(left)) return false;
    cursor += used;
    remaining = left;
    value = v;
    return true;
}

bool TryHexBufToInt(const char* p, int32_t len, uint32_t& value) {
    uint32_t v = 0;
    int significant = 0;
    for (int32_t i = 0; i < len; ++i) {
        const int d = HexDigitValue(p[i]);
        if (d < 0) return false;
        // Eight digits fill 32 bits, so a ninth would push the top one out. The digit test comes
        // first: a non-hex character in that place gives false instead of the exception.
        if (significant == 8) throw EOverflow("Integer overflow");
        v = v << 4 | static_cast<uint32_t>(d);
        // Leading zeros keep v at 0 and are not counted, so "000000000012" is accepted as 0x12.
        if (v != 0) ++significant;
    }
    value = v;
    return true;
}

AnsiString UnicodeToUtf8(const UnicodeString& text) {
    AnsiString out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Ten bits come from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra ++i skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- Account block and protocol options -------------------------------------

AnsiString BuildUtf8AccountBlock(TKAVClientType clientType, const UnicodeString& email,
                                 const UnicodeString& callsignName, const UnicodeString& password,
                                 const UnicodeString& bandText, const UnicodeString& description,
                                 const UnicodeString& city, const UnicodeString& country,
                                 const UnicodeString& network) {
    // Fields follow the tag order, not the parameter order: password comes before the callsign and
    // country before city. E-mail and password go in untrimmed and uncut. The cut comes before the
    // UTF-8 conversion, so 50 units may still take up to 150 bytes.
    AnsiString block = IntToStrA(clientType);
    block += EncodeTaggedUtf8Field('0', email);
    block += EncodeTaggedUtf8Field('1', password);
    block += EncodeTaggedUtf8Field('2', TrimCut(callsignName, 50));
    block += EncodeTaggedUtf8Field('3', TrimCut(bandText, 36));
    block += EncodeTaggedUtf8Field('4', TrimCut(description, 70));
    block += EncodeTaggedUtf8Field('5', TrimCut(country, 64));
    block += EncodeTaggedUtf8Field('6', TrimCut(city, 64));
    block += EncodeTaggedUtf8Field('7', TrimCut(network, 32));
    return block;
}

// At most one of the four branches applies, as none changes the two format bits. Format 0 keeps
// just the bits in keep. Formats 1 and 2 do the same unless the UTF8 bit is set, and then stay as
// given: 0x45 becomes 0x05, 0x4D is unchanged. Format 3 gains UTF8 and loses SPEAKER_INFO and
// CACHE_LIST: 0x83 becomes 0x0B.
uint32_t NormalizeProtoOptions(uint32_t v) {
    const uint32_t keep = PROTO_OPT_SOUND_ACK | PROTO_OPT_SHORT_FRAMES | PROTO_OPT_TEMP_MUTE_BLOCK;
    if ((v & 3) == 0) v &= keep;
    if ((v & 0xB) == 1) v = (v & keep) | 1;
    if ((v & 0xB) == 2) v = (v & keep) | 2;
    if ((v & 3) == 3) v = (v & ~(PROTO_OPT_SPEAKER_INFO | PROTO_OPT_CACHE_LIST)) | PROTO_OPT_UTF8;
    return v;
}

UnicodeString ProtoOptionsText(uint32_t options) {
    static const struct {
        uint32_t bit;
        const char16_t* name;
    } kNames[] = {
        {PROTO_OPT_UTF8, u"UTF8"},
        {PROTO_OPT_SOUND_ACK, u"SoundAck"},
        {PROTO_OPT_SHORT_FRAMES, u"ShortFrames"},
        {PROTO_OPT_COMPRESS_LIST, u"CompressList"},
        {PROTO_OPT_SPEAKER_INFO, u"SpeakerInfo"},
        {PROTO_OPT_TEMP_MUTE_BLOCK, u"TempMuteBlock"},
        {PROTO_OPT_NET_CHANGE_INFO, u"NetChangeInfo"},
        {PROTO_OPT_MOVE_CLIENT, u"MoveClient"},
        {PROTO_OPT_CACHE_LIST, u"CacheList"},
        {PROTO_OPT_EXTENDER1, u"Extender1"},
    };
    // Format 0 has no word, so options 0 gives an empty text. Names follow the table order, not
    // the bit order: 0xC gives "UTF8, SoundAck". Bits without a table entry are passed over.
    static const char16_t* const kFormats[4] = {nullptr, u"NOLIST", u"COUNT", u"DIFF"};
    UnicodeString s;
    auto add = [&s](const char16_t* name) {
        if (!s.empty()) s += u", ";
        s += name;
    };
    if (kFormats[options & 3] != nullptr) add(kFormats[options & 3]);
    for (const auto& n : kNames)
        if (options & n.bit) add(n.name);
    return s;
}

}  // namespace nuv
