/*
 * Checks one request line and turns it into a TKAVChannelRequest. ParseChannelRequest tests the
 * fixed head, then chooses by the letter which Body reads follow. Each field read takes its bytes
 * from the front and leaves the cursor on the next field, so the order of the calls within a case
 * is the order of the fields on the wire. The reads are chained with ||, so the first mismatch
 * ends the parse.
 */
#include "engine/nuv_kav_cli_request.h"

#include <cstring>

#include "foundation/nuv_types.h"
#include "net/nuv_kav_tag_markup.h"

namespace nuv {

namespace {

// A cursor over the body of one request.
struct Body {
    // P and Left move together, so P + Left stays the end of the request. A read that advances one
    // without the other would let later reads run past the line.
    const char* P;
    int32_t Left;

    // A length-prefixed text field: trimmed, UTF-8 with at most 3 bytes per
    // character. `raw` gets the byte count before trimming.
    bool Text(UnicodeString& text, int32_t* raw = nullptr) {
        // The length is decoded on copies, so a bad prefix leaves P and Left as they were.
        HexLengthCursor c = P;
        int32_t left = Left;
        uint32_t n = 0;
        if (!DecodeHexLengthChecked(c, left, n)) return false;
        const char* q = c;
        int32_t len = static_cast<int32_t>(n);
        P = c + len;
        Left = left - len;
        if (raw) *raw = len;
        TrimBuf(q, len);
        text.clear();
        if (len <= 0) return true;
        Utf8BufToUnicode(text, q, len);
        // A 4-byte character decodes to a surrogate pair. Refuse it by the
        // pair itself: measured again it counts 6, which bytes cut off after
        // it (where the strict decode stopped) can make up for.
        for (char16_t c : text)
            if (c >= 0xD800 && c <= 0xDFFF) return false;
        // A strict decode that stopped early measures shorter.
        return Utf8LengthU(text) == len;
    }
    // The raw count matters here: a field holding only blanks trims to an empty text but is still
    // refused, because its byte count is not 0.
    bool Reserved() {
        UnicodeString t;
        int32_t raw = 0;
        return Text(t, &raw) && raw == 0;
    }
    // Text first checks the field and moves the cursor past it; the digits are then parsed from
    // the original bytes. An empty field, "00", gives 0.
    bool Decimal(uint32_t& value) {
        UnicodeString t;
        const char* start = P;
        if (!Text(t)) return false;
        // The field's bytes again, undecoded.
        HexLengthCursor c = start;
        // Text has already lowered Left by the bytes it consumed, so adding P - start restores the
        // count that held at the start of the field.
        int32_t left = Left + static_cast<int32_t>(P - start);
        uint32_t n = 0;
        DecodeHexLengthChecked(c, left, n);
        if (n == 0) {
            value = 0;
            return true;
        }
        int64_t v = 0;
        if (!TryBufToInt64(c, static_cast<int32_t>(n), v) || v < 0 || v > 4294967295LL) return false;
        value = static_cast<uint32_t>(v);
        return true;
    }
    bool Hex(uint32_t& value) {
        HexLengthCursor c = P;
        if (!DecodeHexLengthCounted(c, Left, value)) return false;
        P = c;
        return true;
    }
    bool Flag(char& f) {
        if (Left < 1) return false;
        f = *P++;
        --Left;
        return true;
    }
    // Compares the whole rest of the body and does not move the cursor.
    bool Exactly(const char* s) const {
        const auto n = static_cast<int32_t>(std::strlen(s));
        return Left == n && std::memcmp(P, s, static_cast<size_t>(n)) == 0;
    }
    bool BeginsWith00() const { return Left >= 2 && P[0] == '0' && P[1] == '0'; }
    bool End() const { return Left == 0; }
};

bool OneZero(char f, uint8_t& flag) {
    if (f != '0' && f != '1') return false;
    flag = f == '1' ? 1 : 0;
    return true;
}

}  // namespace

bool ParseChannelRequest(const char* p, int32_t len, TKAVChannelRequest& request) {
    // Four bytes of head and at least two of body: the shortest request looks like "00J:00".
    if (len < 6 || HasControlChars(p, len)) return false;
    if (p[0] != '0' || p[1] != '0' || p[3] != ':') return false;
    // Filled locally so that the caller's record stays untouched when the request is refused.
    TKAVChannelRequest r;
    r.Letter = p[2];
    Body b{p + 4, len - 4};
    char f = 0;
    switch (r.Letter) {
        case 'B':
        case 'C':
        case 'M':
        case 'R':
        case 'X':
            if (!b.BeginsWith00()) return false;
            break;
        case 'D':
        case 'E':
            if (!b.Reserved() || !b.Decimal(r.Number) || !b.Text(r.Text1) || !b.Flag(f) || !OneZero(f, r.Flag) ||
                !b.End())
                return false;
            break;
        case 'F':
        case 'G':
        case 'H':
            if (!b.Reserved() || !b.Text(r.Text1) || !b.Flag(f) || !OneZero(f, r.Flag) || !b.End()) return false;
            break;
        case 'I':
            if (!b.Reserved() || !b.Text(r.Text1) || !b.End()) return false;
            break;
        case 'J':
        case 'f':
        case 'g':
            if (!b.Exactly("00")) return false;
            break;
        case 'K':
        case 'L':
            if (!b.Reserved() || !b.Flag(f) || !b.End()) return false;
            // '?' asks for the status instead of setting a value. It becomes 255, which cannot be
            // mistaken for the 0 or 1 of OneZero.
            if (f == '?')
                r.Flag = 255;
            else if (!OneZero(f, r.Flag))
                return false;
            break;
        case 'S':
            if (!b.Text(r.Text1) || r.Text1.empty() || !b.Reserved() || !b.Text(r.Text2) || r.Text2.empty())
                return false;
            // The seconds are optional. With nothing left Number stays 0, while a single left-over
            // byte skips this read and fails at End.
            if (b.Left >= 2 && !b.Hex(r.Number)) return false;
            if (!b.End()) return false;
            break;
        case 'T':
            // Two empty fields, one after the other.
            if (!b.Exactly("0000")) return false;
            break;
        case 'U': {
            if (!b.Reserved() || !b.Text(r.Text1) || !b.Text(r.Text2)) return false;
            uint32_t ignored = 0;
            if (b.Left >= 2 && !b.Hex(ignored)) return false;
            break;
        }
        case 'W':
            if (!b.Text(r.Text1)) return false;
            break;
        case 'a':
            if (b.Exactly("00"))
                r.Flag = 0;
            else if (b.Exactly("01"))
                r.Flag = 1;
            else
                return false;
            break;
        case 'e': {
            static const char* const subs[] = {"01", "02", "03", "41", "42", "43", "81", "82", "83"};
            static const uint8_t values[] = {0x01, 0x02, 0x03, 0x41, 0x42, 0x43, 0x81, 0x82, 0x83};
            bool found = false;
            for (int i = 0; i < 9 && !found; ++i) {
                // The two tables run in parallel: the text at index 3, "41", yields 0x41.
                if (b.Exactly(subs[i])) {
                    r.Flag = values[i];
                    found = true;
                }
            }
            if (!found) return false;
            break;
        }
        default:
            return false;
    }
    request = std::move(r);
    return true;
}

}  // namespace nuv
