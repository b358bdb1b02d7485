/*
 * Computes MD5 digests over data that arrives in pieces, and turns bytes into hex or Base64 text.
 * Update gathers a partial block in buffer_ and passes full 64-byte blocks to Block, which mixes
 * them into state_. Final pads through Update itself, reads the digest out of state_ and resets
 * the object for the next message.
 */
#include "foundation/nuv_md5.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nuv {

namespace {

// K[i] = floor(|sin(i + 1)| * 2^32), made once.
struct Md5Table {
    uint32_t k[64];
    Md5Table() {
        for (int i = 0; i < 64; ++i)
            k[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};
const Md5Table kTable;

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// c must be 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

void TMd5::Init() {
    state_[0] = 0x67452301u;
    state_[1] = 0xefcdab89u;
    state_[2] = 0x98badcfeu;
    state_[3] = 0x10325476u;
    length_ = 0;
}

void TMd5::Block(const uint8_t* block) {
    uint32_t m[16];
    // Words are assembled byte by byte, low byte first, so the result does not depend on the
    // host's byte order.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t{block[i * 4]} | uint32_t{block[i * 4 + 1]} << 8 |
               uint32_t{block[i * 4 + 2]} << 16 | uint32_t{block[i * 4 + 3]} << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        const int round = i / 16;
        // g picks the message word and visits all 16 once in each round; i = 17 gives (5 * 17 + 1)
        // % 16 = 6.
        switch (round) {
            case 0: f = (b & c) | (~b & d); g = i; break;
            case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        // The new b still needs the old a, so a is overwritten last, from the saved d.
        const uint32_t tmp = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kTable.k[i] + m[g], kShift[round][i % 4]);
        a = tmp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void TMd5::Update(const void* p, int32_t len) {
    if (p == nullptr || len <= 0) return;
    const uint8_t* src = static_cast<const uint8_t*>(p);
    // Taken before length_ grows: it is the fill of buffer_ left by earlier calls.
    size_t used = static_cast<size_t>(length_ % 64);
    length_ += static_cast<uint64_t>(len);
    size_t n = static_cast<size_t>(len);
    if (used != 0) {
        const size_t take = std::min(n, 64 - used);
        std::memcpy(buffer_ + used, src, take);
        used += take;
        src += take;
        n -= take;
        if (used < 64) return;
        Block(buffer_);
    }
    while (n >= 64) {
        Block(src);
        src += 64;
        n -= 64;
    }
    if (n > 0) std::memcpy(buffer_, src, n);
}

TMd5Digest TMd5::Final() {
    // Taken before the padding, because the Update calls below also advance length_.
    const uint64_t bits = length_ * 8;
    const uint8_t one = 0x80;
    Update(&one, 1);
    // A 3-byte message is 4 long with the 0x80, and 52 zeros bring it to 56. A 60-byte one spills
    // into a second block: 59 zeros, up to 120.
    const uint8_t zero = 0;
    while (length_ % 64 != 56) Update(&zero, 1);
    uint8_t tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (8 * i));
    // Completes the 64-byte block, so the last Block call has run before state_ is read.
    Update(tail, 8);
    TMd5Digest out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
    Init();
    return out;
}

TMd5Digest Md5Buf(const void* p, int32_t len) {
    TMd5 md5;
    md5.Update(p, len);
    return md5.Final();
}

TMd5Digest Md5Str(const AnsiString& s) { return Md5Buf(s.data(), static_cast<int32_t>(s.size())); }

AnsiString Md5DigestToHex(const TMd5Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    AnsiString s;
    s.reserve(32);
    for (uint8_t b : digest) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

const char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

AnsiString Base64EncodeWith(const void* p, int32_t len, const char* alphabet, char pad) {
    AnsiString out;
    if (p == nullptr || len <= 0) return out;
    const uint8_t* s = static_cast<const uint8_t*>(p);
    const size_t n = static_cast<size_t>(len);
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // The bytes "Man" give 0x4D616E, split into 19, 22, 5 and 46: "TWFu" in the standard
        // alphabet.
        const uint32_t v = uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (n - i == 1) {
        // The byte's last 2 bits are filled up with zeros to a second character: "M" gives "TQ==".
        const uint32_t v = uint32_t{s[i]} << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += pad;
        out += pad;
    } else if (n - i == 2) {
        const uint32_t v = uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += pad;
    }
    return out;
}

AnsiString Base64Encode(const AnsiString& bytes) {
    return Base64EncodeWith(bytes.data(), static_cast<int32_t>(bytes.size()), kBase64Alphabet, '=');
}

}  // namespace nuv
