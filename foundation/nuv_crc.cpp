#include "foundation/nuv_crc.h"

#include <array>

namespace nuv {

namespace {

// Entry i: i shifted right 8 times, xored with the reflected polynomial
// whenever the bit shifted out was 1. Built at compile time, so it is ready
// before any thread exists and only ever read.
constexpr std::array<uint32_t, 256> BuildCrc32Table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrc32Table = BuildCrc32Table();

}  // namespace

uint16_t Crc16Update(uint16_t crc, const void* p, int32_t len) {
    if (p == nullptr || len <= 0) return crc;
    const auto* b = static_cast<const uint8_t*>(p);
    for (int32_t i = 0; i < len; ++i) {
        uint8_t byte = b[i];
        for (int k = 0; k < 8; ++k) {
            if ((crc ^ byte) & 1u)
                crc = static_cast<uint16_t>((crc >> 1) ^ 0xA001u);
            else
                crc = static_cast<uint16_t>(crc >> 1);
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return crc;
}

uint32_t Crc32Update(uint32_t crc, const void* p, int32_t len) {
    if (p == nullptr || len <= 0) return crc;
    const auto* b = static_cast<const uint8_t*>(p);
    uint32_t c = ~crc;
    for (int32_t i = 0; i < len; ++i) c = kCrc32Table[(c ^ b[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

uint32_t Crc32UpdateStr(uint32_t crc, const AnsiString& s) {
    return Crc32Update(crc, s.data(), static_cast<int32_t>(s.size()));
}

uint32_t Crc32UpdateUStr(uint32_t crc, const UnicodeString& s) {
    // Byte order fixed to low byte first whatever the host's order.
    uint8_t pair[2];
    for (char16_t u : s) {
        pair[0] = static_cast<uint8_t>(u & 0xFF);
        pair[1] = static_cast<uint8_t>(u >> 8);
        crc = Crc32Update(crc, pair, 2);
    }
    return crc;
}

}  // namespace nuv
