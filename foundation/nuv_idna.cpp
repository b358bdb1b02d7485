/*
 * Converts host names label by label between UTF-16 and their ASCII "xn--" form, with a Punycode
 * coder whose quantities are capped at 65535. PunycodeEncode builds the text with EncodeLabelText,
 * decodes it again as a check and only then fills the caller's buffer. The host functions call the
 * coder twice for a label, once without a buffer to learn the size and once to write. Encoder and
 * decoder share Threshold and PunycodeAdapt and must update their state in the same order, or they
 * stop being inverses.
 */
#include "foundation/nuv_idna.h"

#include <string>

namespace nuv {

namespace {

constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr uint32_t kMaxInt = 65535;
constexpr char kDelimiter = '-';

char EncodeDigit(uint32_t d) {
    // 0..25 -> 'a'..'z', 26..35 -> '0'..'9'
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Digit value of a byte, or kBase when it is no digit.
uint32_t DecodeDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return kBase;
}

// Threshold for the digit at position k, kept between kTMin and kTMax; a digit below it ends the
// number. With bias 72, positions 36 and 72 give 1 and position 108 gives 26.
uint32_t Threshold(uint32_t k, uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

// Writes to the caller's buffer while there is room; counts always.
struct ByteSink {
    char* out;
    int32_t room;
    int32_t len = 0;
    bool full = false;
    void Put(char c) {
        if (out) {
            // Without a buffer len just counts. With one, a byte that does not fit sets full and
            // leaves len at the room used.
            if (len >= room) {
                full = true;
                return;
            }
            out[len] = c;
        }
        ++len;
    }
};

const char kAcePrefix[] = "xn--";

// Low byte of each unit (only used for labels that are all ASCII).
void AppendNarrow(AnsiString& dst, const char16_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) dst.push_back(static_cast<char>(p[i] & 0xFF));
}

bool AllBelow128(const char16_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] >= 0x80) return false;
    return true;
}

// Host name as UTF-8 for an error message (unpaired surrogates as '?').
AnsiString HostForMessage(const UnicodeString& s) {
    AnsiString r;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            // The high surrogate supplies the upper ten bits: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        if (c < 0x80) {
            r.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            r.push_back(static_cast<char>(0xC0 | (c >> 6)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            r.push_back(static_cast<char>(0xE0 | (c >> 12)));
            r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            r.push_back(static_cast<char>(0xF0 | (c >> 18)));
            r.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return r;
}

}  // namespace

// Sets the bias from the size of the last delta, so that the thresholds suit a next delta of
// similar size. The first delta is damped far more strongly than later ones. numPoints includes
// the unit just handled and must not be zero, as it is a divisor.
uint32_t PunycodeAdapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    // The limit is 455. A later delta of 2000 with 10 points becomes 1000, then 1100; one division
    // by 35 gives 31 and k = 36, so the result is 36 + 36 * 31 / 69 = 52.
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

namespace {

// RFC 3492 section 6.3 into a string; the caller checks the result.
int32_t EncodeLabelText(const char16_t* input, int32_t count, std::string& out) {
    uint32_t b = 0;
    for (int32_t j = 0; j < count; ++j) {
        if (input[j] < 0x80) {
            out.push_back(static_cast<char>(input[j]));
            ++b;
        }
    }
    // The decoder looks for the last '-', so hyphens among the basic units do not confuse it.
    if (b > 0) out.push_back(kDelimiter);

    uint32_t n = kInitialN;
    uint32_t delta = 0;
    uint32_t bias = kInitialBias;
    uint32_t h = b;
    while (h < static_cast<uint32_t>(count)) {
        // The smallest unit not yet handled.
        uint32_t m = kMaxInt + 1;
        for (int32_t j = 0; j < count; ++j)
            if (input[j] >= n && input[j] < m) m = input[j];
        // The test divides before the product is formed, so the sum below cannot pass the cap.
        if ((m - n) > (kMaxInt - delta) / (h + 1)) return PUNYCODE_OVERFLOW;
        // Each value that n skips stands for h + 1 insertion places. For "bücher" h is 5 and n
        // goes from 128 to 252, so delta becomes 124 * 6 = 744.
        delta += (m - n) * (h + 1);
        n = m;
        for (int32_t j = 0; j < count; ++j) {
            uint32_t c = input[j];
            // Units below n are already placed, so each one passed on the way adds one place; the
            // 'b' of "bücher" makes the delta 745.
            if (c < n) {
                if (++delta > kMaxInt) return PUNYCODE_OVERFLOW;
            }
            if (c == n) {
                uint32_t q = delta;
                for (uint32_t k = kBase;; k += kBase) {
                    uint32_t t = Threshold(k, bias);
                    if (q < t) break;
                    // Digits go out least significant first. For 745 with bias 72, t is 1 and the
                    // digit 10 is 'k', leaving 21; then 21 is 'v', leaving 0, and the closing 0 is
                    // 'a'. The whole text is "bcher-kva".
                    out.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                out.push_back(EncodeDigit(q));
                bias = PunycodeAdapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
        // Only a delta still to be written can overflow.
        if (h < static_cast<uint32_t>(count) && delta > kMaxInt) return PUNYCODE_OVERFLOW;
    }
    return PUNYCODE_SUCCESS;
}

}  // namespace

int32_t PunycodeEncode(const char16_t* input, int32_t count, int32_t& outputSize,
                       char* output, const uint8_t* /*caseFlags*/) {
    if (count < 0 || (count > 0 && !input)) return PUNYCODE_BAD_INPUT;
    std::string text;
    const int32_t st = EncodeLabelText(input, count, text);
    if (st != PUNYCODE_SUCCESS) return st;
    // The decoder caps its running value and its digit weights at 65535
    // too, at other points of the sum than the encoder can see: a label is
    // only encoded when the decoder gives it back, so a name never goes out
    // in a form that comes back as "xn--...".
    std::u16string back(static_cast<size_t>(count), u'\0');
    int32_t backSize = count;
    if (PunycodeDecode(text.data(), static_cast<int32_t>(text.size()), backSize, back.data()) !=
            PUNYCODE_SUCCESS ||
        backSize != count || back.compare(0, static_cast<size_t>(count), input, static_cast<size_t>(count)) != 0)
        return PUNYCODE_OVERFLOW;
    // The caller's buffer is touched only after the round trip has succeeded. With too little room
    // it holds the part that fitted, and outputSize is the length of that part.
    ByteSink sink{output, outputSize};
    for (char c : text) sink.Put(c);
    outputSize = sink.len;
    return sink.full ? PUNYCODE_BIG_OUTPUT : PUNYCODE_SUCCESS;
}

int32_t PunycodeDecode(const char* input, int32_t count, int32_t& outputSize,
                       char16_t* output, uint8_t* caseFlags) {
    if (count < 0 || (count > 0 && !input)) return PUNYCODE_BAD_INPUT;
    // Without a buffer the room is unlimited, so such a call only measures the result.
    const uint32_t room = output ? static_cast<uint32_t>(outputSize < 0 ? 0 : outputSize) : UINT32_MAX;

    // The basic part ends at the last delimiter.
    int32_t delim = -1;
    for (int32_t j = 0; j < count; ++j)
        if (input[j] == kDelimiter) delim = j;
    uint32_t out = 0;
    if (delim > 0) {
        for (int32_t j = 0; j < delim; ++j) {
            unsigned char c = static_cast<unsigned char>(input[j]);
            if (c >= 0x80) return PUNYCODE_BAD_INPUT;
            if (out >= room) return PUNYCODE_BIG_OUTPUT;
            if (output) output[out] = c;
            if (caseFlags) caseFlags[out] = (c >= 'A' && c <= 'Z') ? 1 : 0;
            ++out;
        }
    }

    uint32_t n = kInitialN;
    uint32_t i = 0;
    uint32_t bias = kInitialBias;
    int32_t in = delim >= 0 ? delim + 1 : 0;
    while (in < count) {
        uint32_t oldi = i;
        uint32_t w = 1;
        unsigned char last = 0;
        for (uint32_t k = kBase;; k += kBase) {
            // The digits ran out before one fell below its threshold, so the last number is cut
            // short.
            if (in >= count) return PUNYCODE_BAD_INPUT;
            last = static_cast<unsigned char>(input[in++]);
            uint32_t digit = DecodeDigit(last);
            if (digit >= kBase) return PUNYCODE_BAD_INPUT;
            // This test and the one on w divide first, so neither i nor w can pass 65535 in the
            // steps that follow them.
            if (digit > (kMaxInt - i) / w) return PUNYCODE_OVERFLOW;
            i += digit * w;
            uint32_t t = Threshold(k, bias);
            if (digit < t) break;
            if (w > kMaxInt / (kBase - t)) return PUNYCODE_OVERFLOW;
            w *= kBase - t;
        }
        // out + 1 counts the unit about to be inserted, as h + 1 does in the encoder. oldi is 0
        // only for the first delta, because i is at least 1 after an insertion.
        bias = PunycodeAdapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > kMaxInt - n) return PUNYCODE_OVERFLOW;
        // i holds both the value and the place. For "bcher-kva" it is 745 with five units out: 745
        // / 6 = 124 raises n to 252, and 745 % 6 = 1 puts the 'ü' right after the 'b'.
        n += i / (out + 1);
        i %= out + 1;
        if (out >= room) return PUNYCODE_BIG_OUTPUT;
        if (output) {
            for (uint32_t j = out; j > i; --j) output[j] = output[j - 1];
            output[i] = static_cast<char16_t>(n);
        }
        if (caseFlags) {
            for (uint32_t j = out; j > i; --j) caseFlags[j] = caseFlags[j - 1];
            caseFlags[i] = (last >= 'A' && last <= 'Z') ? 1 : 0;
        }
        ++i;
        ++out;
    }
    outputSize = static_cast<int32_t>(out);
    return PUNYCODE_SUCCESS;
}

bool TryIdnToAscii(const UnicodeString& host, AnsiString& result) {
    AnsiString r;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find(u'.', start);
        bool hasDot = dot != UnicodeString::npos;
        size_t end = hasDot ? dot : host.size();
        const char16_t* p = host.data() + start;
        size_t n = end - start;
        if (!hasDot && n == 0) break;  // nothing after a trailing dot
        if (AllBelow128(p, n)) {
            AppendNarrow(r, p, n);
        } else {
            if (n > static_cast<size_t>(INT32_MAX / 8)) return false;
            int32_t size = 0;
            if (PunycodeEncode(p, static_cast<int32_t>(n), size, nullptr) != PUNYCODE_SUCCESS)
                return false;
            AnsiString label(static_cast<size_t>(size), '\0');
            if (PunycodeEncode(p, static_cast<int32_t>(n), size, label.data()) != PUNYCODE_SUCCESS)
                return false;
            r += kAcePrefix;
            r += label;
        }
        if (!hasDot) break;
        r.push_back('.');
        start = dot + 1;
    }
    result = std::move(r);
    return true;
}

AnsiString IdnToAscii(const UnicodeString& host) {
    AnsiString r;
    if (!TryIdnToAscii(host, r))
        throw EConvertError("Host name cannot be converted to ASCII: \"" + HostForMessage(host) +
                            "\"");
    return r;
}

UnicodeString IdnToUnicode(const AnsiString& host) {
    UnicodeString r;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        bool hasDot = dot != AnsiString::npos;
        size_t end = hasDot ? dot : host.size();
        const char* p = host.data() + start;
        size_t n = end - start;
        if (!hasDot && n == 0) break;
        // Stays false for a plain label and for an "xn--" label that does not decode; both are
        // then copied as they are, so this direction has no error to report.
        bool decoded = false;
        if (n > 4 && host.compare(start, 4, kAcePrefix) == 0 && n - 4 <= static_cast<size_t>(INT32_MAX)) {
            int32_t size = 0;
            if (PunycodeDecode(p + 4, static_cast<int32_t>(n - 4), size, nullptr) == PUNYCODE_SUCCESS) {
                UnicodeString label(static_cast<size_t>(size), u'\0');
                if (PunycodeDecode(p + 4, static_cast<int32_t>(n - 4), size, label.data()) ==
                    PUNYCODE_SUCCESS) {
                    r += label;
                    decoded = true;
                }
            }
        }
        if (!decoded)
            for (size_t i = 0; i < n; ++i) r.push_back(static_cast<unsigned char>(p[i]));
        if (!hasDot) break;
        r.push_back(u'.');
        start = dot + 1;
    }
    return r;
}

}  // namespace nuv
