/*
 * Converts between hexadecimal text and bytes. HexToBin is the strict decoder beneath the string
 * and stream routines: HexToBinStr has it fill a temporary string, and HexToStream feeds it fixed
 * chunks and writes out each result. HexTextToStream first passes its input through
 * NormalizeHexDigits, so the blanks are gone before the digits are paired. Bad input raises an
 * exception, except in TryHexToUInt32, which reports it by its return value.
 */
#include "foundation/nuv_hex.h"

namespace nuv {

namespace {

// Value of a hex digit of either case, or -1.
inline int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Units from 0x80 up are refused before the cast; narrowing would otherwise turn U+0141 into 0x41,
// the digit 'A'.
inline int HexValue(char16_t c) { return c < 0x80 ? HexValue(static_cast<unsigned char>(c)) : -1; }

constexpr char kHexDigits[] = "0123456789ABCDEF";

void WriteAll(std::ostream& stream, const uint8_t* p, int32_t n) {
    if (n <= 0) return;
    stream.write(reinterpret_cast<const char*>(p), n);
    if (!stream) throw Exception("Stream write error");
}

}  // namespace

uint8_t* HexToBin(void* dst, const char* src, int32_t len) {
    auto* out = static_cast<uint8_t*>(dst);
    if (len <= 0) return out;
    if (len & 1) throw EInvalidHexLengthError(kInvalidHexLengthText);
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    for (int32_t i = 0; i < len; i += 2) {
        const int hi = HexValue(s[i]);
        const int lo = HexValue(s[i + 1]);
        // HexValue gives -1 for a non-digit, so both values are tested before the nibbles are
        // joined; "4F" gives 4 and 15, which make 0x4F.
        if (hi < 0 || lo < 0) throw EInvalidHexCharacterError(kInvalidHexCharacterText);
        *out++ = static_cast<uint8_t>((hi << 4) | lo);
    }
    return out;
}

void HexToBinStr(AnsiString& result, const char* src, int32_t len) {
    if (len <= 0) {
        result.clear();
        return;
    }
    if (len & 1) throw EInvalidHexLengthError(kInvalidHexLengthText);
    // Decoding into a temporary also lets src point into the text of result itself.
    AnsiString bytes(static_cast<size_t>(len / 2), '\0');
    HexToBin(bytes.data(), src, len);
    result = std::move(bytes);
}

void HexStrToBin(AnsiString& result, const AnsiString& hex) {
    HexToBinStr(result, hex.data(), static_cast<int32_t>(hex.size()));
}

void HexToStream(const char* src, int32_t len, std::ostream& stream) {
    constexpr int32_t kChunkDigits = 32768;
    uint8_t buf[kChunkDigits / 2];
    for (int32_t pos = 0; pos < len; pos += kChunkDigits) {
        const int32_t n = len - pos < kChunkDigits ? len - pos : kChunkDigits;
        // The chunk size is even, so no pair is split between two chunks.
        const uint8_t* end = HexToBin(buf, src + pos, n);
        WriteAll(stream, buf, static_cast<int32_t>(end - buf));
    }
}

char* StripHexBlanks(char* dst, const char* src, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(src[i]);
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20) continue;
        *dst++ = static_cast<char>(c);
    }
    return dst;
}

int32_t NormalizeHexDigits(char* dst, const char* src, int32_t len) {
    int32_t n = 0;
    for (int32_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(src[i]);
        if (c <= 32) continue;
        const int v = HexValue(c);
        if (v < 0) throw EInvalidHexCharacterError(kInvalidHexCharacterText);
        dst[n++] = kHexDigits[v];
    }
    return n;
}

void HexTextToStream(const char* src, int32_t len, std::ostream& stream) {
    constexpr int32_t kDigits = 8192;
    char digits[kDigits];
    uint8_t bytes[kDigits / 2];
    int32_t count = 0;
    int32_t pos = 0;
    while (pos < len) {
        // Blanks take no room among the digits, so a slice is limited by the free room and count
        // can reach kDigits but not pass it. Only a full block is decoded here, and its even size
        // keeps pairs whole even when blanks stand between the two digits.
        const int32_t room = kDigits - count;
        const int32_t slice = len - pos < room ? len - pos : room;
        count += NormalizeHexDigits(digits + count, src + pos, slice);
        pos += slice;
        if (count == kDigits) {
            HexToBin(bytes, digits, count);
            WriteAll(stream, bytes, count / 2);
            count = 0;
        }
    }
    if (count > 0) {
        HexToBin(bytes, digits, count);  // raises the length error when odd
        WriteAll(stream, bytes, count / 2);
    }
}

AnsiString ByteToHex(uint8_t b) {
    return AnsiString{kHexDigits[b >> 4], kHexDigits[b & 0x0F]};
}

bool TryHexToUInt32(const UnicodeString& text, uint32_t& value) {
    size_t i = 0;
    while (i < text.size() && text[i] <= 32) ++i;
    if (i == text.size()) return false;
    uint32_t v = 0;
    for (; i < text.size(); ++i) {
        const int d = HexValue(text[i]);
        if (d < 0) return false;
        // Four more bits fit only while v is below 2^28: 0x0FFFFFFF can take another digit,
        // 0x10000000 cannot. Leading zeros leave v at 0 and so do not count against the limit.
        if (v >= (1u << 28)) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    value = v;
    return true;
}

}  // namespace nuv
