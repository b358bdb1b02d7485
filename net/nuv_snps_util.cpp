/*
 * Parses and formats IP address texts, splits texts at delimiters and line ends, packs 32-bit
 * numbers into bytes and sleeps. The functions share no state. The two address parsers fill a
 * local buffer and copy it out only on success, and the yes-or-no tests run the same parsers and
 * drop the bytes, so test and conversion can't disagree.
 */
#include "net/nuv_snps_util.h"

#include <arpa/inet.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace nuv {

void SnpsSleep(int32_t ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal doesn't shorten or restart the
    // sleep. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool IPv4TextToBytes(const AnsiString& text, uint8_t (&bytes)[4]) {
    uint8_t tmp[4];
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        size_t digits = 0;
        uint32_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // The digit limit also keeps v at 999 or less. Leading zeros stay decimal: "010" is
            // 10.
            if (++digits > 3) return false;
            v = v * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
        }
        if (digits == 0 || v > 255) return false;
        tmp[part] = static_cast<uint8_t>(v);
    }
    if (i != text.size()) return false;
    std::memcpy(bytes, tmp, 4);
    return true;
}

bool IsIPv4Text(const AnsiString& text) {
    uint8_t b[4];
    return IPv4TextToBytes(text, b);
}

bool IPv6TextToBytes(const AnsiString& text, uint8_t (&bytes)[16]) {
    if (text.empty() || text.find('\0') != AnsiString::npos) return false;
    in6_addr a;
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
    std::memcpy(bytes, &a, 16);
    return true;
}

bool IsIPv6Text(const AnsiString& text) {
    uint8_t b[16];
    return IPv6TextToBytes(text, b);
}

AnsiString IPv6BytesToText(const uint8_t* bytes16) {
    char buf[INET6_ADDRSTRLEN];
    in6_addr a;
    std::memcpy(&a, bytes16, 16);
    if (!inet_ntop(AF_INET6, &a, buf, sizeof(buf))) return {};
    return buf;
}

namespace {
AnsiString TrimSpaces(const AnsiString& s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return s.substr(b, e - b);
}
}  // namespace

AnsiString FetchField(AnsiString& value, const AnsiString& delimiter) {
    // An empty delimiter would be found at position 0 and value would never get shorter, so it
    // counts as absent. With ";" the text " a ; b ; c" returns "a" and leaves "b ; c".
    size_t p = delimiter.empty() ? AnsiString::npos : value.find(delimiter);
    AnsiString head;
    if (p == AnsiString::npos) {
        head = TrimSpaces(value);
        value.clear();
    } else {
        head = TrimSpaces(value.substr(0, p));
        value = TrimSpaces(value.substr(p + delimiter.size()));
    }
    return head;
}

int32_t FindLineEnd(const char* p, int32_t len, int32_t& endLen) {
    endLen = 0;
    for (int32_t i = 0; i < len; ++i) {
        char c = p[i];
        if (c == '\r' || c == '\n') {
            endLen = 1;
            // A CR as the last byte counts as a complete end of length 1, even if its LF would
            // come with later data.
            if (i + 1 < len) {
                char d = p[i + 1];
                if ((c == '\r' && d == '\n') || (c == '\n' && d == '\r')) endLen = 2;
            }
            return i;
        }
    }
    return -1;
}

AnsiString CodeInt32BE(uint32_t value) {
    AnsiString r(4, '\0');
    r[0] = static_cast<char>(value >> 24);
    r[1] = static_cast<char>(value >> 16);
    r[2] = static_cast<char>(value >> 8);
    r[3] = static_cast<char>(value);
    return r;
}

AnsiString CodeInt32LE(uint32_t value) {
    AnsiString r(4, '\0');
    r[0] = static_cast<char>(value);
    r[1] = static_cast<char>(value >> 8);
    r[2] = static_cast<char>(value >> 16);
    r[3] = static_cast<char>(value >> 24);
    return r;
}

uint32_t DecodeInt32BE(const char* p) {
    // Through a signed char, a byte such as 0xFF would be sign-extended and spoil the higher bits.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

uint32_t SwapBytes32(uint32_t v) {
    // 0x11223344 becomes 0x44332211.
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace nuv
