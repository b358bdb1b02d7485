/*
 * Converts text between UTF-16 and 8-bit charsets, and supplies the UTF-16 trim, search and
 * replace helpers. SetCharset normalises a name and leaves the converter in one of three states:
 * byte mode, an open pair of iconv handles, or neither, which means the default conversion. The
 * conversion methods choose their route from BinMode and IconvActive alone, and SetCharset never
 * leaves both set. CheckCharsetName runs that same path on a temporary object to test a name.
 */
#include "foundation/nuv_ansi_unicode_converter.h"

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_fileutils.h"

namespace nuv {

// ---- UTF-16 text -------------------------------------------------------------------

bool IsBlankChar(char16_t c) { return c <= 32 || c == 0x85 || c == 0xA0 || c == 0x3000; }

UnicodeString TrimU(const UnicodeString& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlankChar(s[b])) ++b;
    while (e > b && IsBlankChar(s[e - 1])) --e;
    if (b == 0 && e == s.size()) return s;
    // In an all-blank text b has reached e, so this is substr(size, 0), which is valid and empty.
    return s.substr(b, e - b);
}

UnicodeString TrimRightU(const UnicodeString& s) {
    size_t e = s.size();
    while (e > 0 && IsBlankChar(s[e - 1])) --e;
    if (e == s.size()) return s;
    return s.substr(0, e);
}

int32_t PosCharU(char16_t c, const UnicodeString& text) {
    const size_t i = text.find(c);
    // Shifting the 0-based index by one frees 0 to mean absent: a hit at index 0 gives 1.
    return i == UnicodeString::npos ? 0 : static_cast<int32_t>(i) + 1;
}

int32_t PosStrU(const UnicodeString& part, const UnicodeString& text) {
    // Needed because find reports an empty part at index 0, which would come out as position 1.
    if (part.empty() || text.empty()) return 0;
    const size_t i = text.find(part);
    return i == UnicodeString::npos ? 0 : static_cast<int32_t>(i) + 1;
}

void ReplaceStrU(UnicodeString& result, const UnicodeString& text, const UnicodeString& oldPart,
                 const UnicodeString& newPart, int32_t flags) {
    // An empty oldPart would match at every step without moving `from`, so the loop would never
    // end under kReplaceAll.
    if (oldPart.empty() || text.empty()) {
        result = text;
        return;
    }
    // Built apart from `result`, so the caller may pass the same string as text and as result.
    UnicodeString r;
    size_t from = 0;
    for (;;) {
        const size_t f = text.find(oldPart, from);
        if (f == UnicodeString::npos) break;
        r.append(text, from, f - from);
        r += newPart;
        from = f + oldPart.size();  // the inserted text is not searched again
        if ((flags & kReplaceAll) == 0) break;
    }
    // After a match at the very end, `from` equals text.size(); append accepts that and adds
    // nothing.
    r.append(text, from, UnicodeString::npos);
    result = std::move(r);
}

void SqueezeSpaces(UnicodeString& result, const UnicodeString& text) {
    UnicodeString r;
    r.reserve(text.size());
    // The test looks back in the input, not in r, so a space is kept only if it starts its run:
    // "a", three spaces, "b" gives "a b".
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != u' ' || i == 0 || text[i - 1] != u' ') r += text[i];
    result = std::move(r);
}

int32_t CountSignificantChars(const UnicodeString& text) {
    int32_t n = 0;
    for (char16_t c : text) {
        const bool asciiAlnum = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        // Counts UTF-16 units, so a character stored as a surrogate pair adds 2.
        if (asciiAlnum || (c >= 0x80 && !IsBlankChar(c))) ++n;
    }
    return n;
}

// ---- Charset converter --------------------------------------------------------------

namespace {
// Exception messages are 8-bit text in the system charset.
AnsiString MessageText(const UnicodeString& text) { return UnicodeToSystemCharset(text); }
}  // namespace

TConverterPlatformObject CreateConverterPlatformObject() { return nullptr; }

TAnsiUnicodeConverter::~TAnsiUnicodeConverter() { CloseHandles(); }

void TAnsiUnicodeConverter::CloseHandles() {
    // IconvActive is the sign that both handles are open, so a repeated call closes nothing twice.
    if (!IconvActive) return;
    iconv_backend::Close(ToCharsetHandle);
    iconv_backend::Close(FromCharsetHandle);
    ToCharsetHandle = kNoIconvHandle;
    FromCharsetHandle = kNoIconvHandle;
    IconvActive = false;
}

void TAnsiUnicodeConverter::SetCharset(const UnicodeString& name) {
    const UnicodeString wanted = AsciiUpperU(TrimU(name));
    // Compares the normalised form: " utf-8 " after "UTF-8" is no change and the handles stay
    // open.
    if (wanted == CharsetName) return;
    CharsetName = wanted;
    CharsetNameA = NarrowU(wanted);
    // From here until the end both modes are off, so a throw below leaves the converter on the
    // default conversion.
    CloseHandles();
    BinMode = false;
    if (CharsetName == u"BIN") {
        BinMode = true;
        return;
    }
    auto invalid = [&] {
        return EAnsiUnicodeConverterInvalidCharsetName(
            MessageText(u"Invalid or unknown charset name: " + name));
    };
    // The target comes first: this handle encodes into the charset, and the one below, with the
    // names swapped, decodes from it.
    TIconvHandle to = iconv_backend::Open(CharsetNameA.c_str(), iconv_backend::Utf16SideName());
    if (to == kNoIconvHandle) throw invalid();
    TIconvHandle from = iconv_backend::Open(iconv_backend::Utf16SideName(), CharsetNameA.c_str());
    if (from == kNoIconvHandle) {
        // The first handle is still only a local; CloseHandles would not find it, so it must be
        // released here.
        iconv_backend::Close(to);
        throw invalid();
    }
    // Stored only once both opens have succeeded, which keeps IconvActive equivalent to two usable
    // handles.
    ToCharsetHandle = to;
    FromCharsetHandle = from;
    IconvActive = true;
}

UnicodeString TAnsiUnicodeConverter::AnsiToUnicode(const AnsiString& text) const {
    return BufToUnicode(text.data(), static_cast<int32_t>(text.size()));
}

UnicodeString TAnsiUnicodeConverter::BufToUnicode(const char* p, int32_t len) const {
    if (len <= 0) return UnicodeString();
    if (BinMode) return WidenBuf(p, len);
    if (IconvActive) {
        UnicodeString r;
        IconvBufToUnicode(FromCharsetHandle, p, len, r);  // keeps the text before a bad sequence
        return r;
    }
    return DefaultBufToUnicode(p, len);
}

AnsiString TAnsiUnicodeConverter::UnicodeToAnsi(const UnicodeString& text) const {
    if (text.empty()) return AnsiString();
    if (IconvActive) {
        AnsiString r;
        // Unlike decoding, a nonzero result here discards the partial output.
        if (IconvUnicodeToAnsi(ToCharsetHandle, text, r) != 0) return AnsiString();
        return r;
    }
    return DefaultUnicodeToAnsi(text);  // also the byte mode
}

void CheckCharsetName(const UnicodeString& name, const UnicodeString& context,
                      TConverterPlatformObject platformObject) {
    TAnsiUnicodeConverter converter;
    converter.SetPlatformObject(platformObject);
    try {
        converter.SetCharset(name);
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        // Without a context the original exception goes on unchanged. With context "Printer" and
        // name "FOO" the message reads "Printer: Invalid or unknown charset name: FOO".
        if (context.empty()) throw;
        throw EAnsiUnicodeConverterInvalidCharsetName(MessageText(context) + ": " + e.Message());
    }
}

}  // namespace nuv
