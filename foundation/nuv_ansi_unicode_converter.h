// The charset converter every connection and protocol object owns (UTF-16
// inside, 8-bit text in a named charset outside, or the byte mode "BIN"),
// the validation of configured charset names, and the UTF-16 text
// operations: blank test, trims, search, replace, space squeezing.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_str_base.h"

namespace nuv {

// ---- UTF-16 text ----------------------------------------------------------
// Blank units: 0..32, U+0085, U+00A0, U+3000.
bool IsBlankChar(char16_t c);
UnicodeString TrimU(const UnicodeString& s);
UnicodeString TrimRightU(const UnicodeString& s);
// 1-based position of the first occurrence, 0 if absent.
int32_t PosCharU(char16_t c, const UnicodeString& text);
// 0 also when either text is empty.
int32_t PosStrU(const UnicodeString& part, const UnicodeString& text);
// Bit 0 of flags: replace all occurrences (else the first only).
inline constexpr int32_t kReplaceAll = 1;
void ReplaceStrU(UnicodeString& result, const UnicodeString& text, const UnicodeString& oldPart,
                 const UnicodeString& newPart, int32_t flags);
// Every run of U+0020 becomes one U+0020.
void SqueezeSpaces(UnicodeString& result, const UnicodeString& text);
// Units that are ASCII letters or digits, or U+0080 and above except the
// blank units U+0085, U+00A0 and U+3000.
int32_t CountSignificantChars(const UnicodeString& text);

// ---- Charset converter ----------------------------------------------------
NUV_DECLARE_EXCEPTION(EAnsiUnicodeConverterError, Exception);
// "Invalid or unknown charset name: %s"
NUV_DECLARE_EXCEPTION(EAnsiUnicodeConverterInvalidCharsetName, EAnsiUnicodeConverterError);

// The opaque platform object owners pass to SetPlatformObject; none here.
using TConverterPlatformObject = void*;
TConverterPlatformObject CreateConverterPlatformObject();

class TAnsiUnicodeConverter {
public:
    TAnsiUnicodeConverter() = default;
    ~TAnsiUnicodeConverter();
    TAnsiUnicodeConverter(const TAnsiUnicodeConverter&) = delete;
    TAnsiUnicodeConverter& operator=(const TAnsiUnicodeConverter&) = delete;

    // Trims and ASCII upper-cases the name; the same name again keeps the
    // handles. "BIN" selects the byte mode. Raises
    // EAnsiUnicodeConverterInvalidCharsetName for a name iconv cannot open
    // (the converter then keeps the name and uses the default conversion).
    void SetCharset(const UnicodeString& name);
    void SetPlatformObject(TConverterPlatformObject) {}

    // Never raise on bad data: towards bytes each unconvertible unit is '?';
    // towards text the first invalid sequence ends the text.
    UnicodeString AnsiToUnicode(const AnsiString& text) const;
    UnicodeString BufToUnicode(const char* p, int32_t len) const;
    AnsiString UnicodeToAnsi(const UnicodeString& text) const;

    TIconvHandle ToCharsetHandle = kNoIconvHandle;    // UTF-16 -> charset
    TIconvHandle FromCharsetHandle = kNoIconvHandle;  // charset -> UTF-16
    bool IconvActive = false;
    bool BinMode = false;
    AnsiString CharsetNameA;     // low bytes of CharsetName, handed to iconv
    UnicodeString CharsetName;   // as last set, trimmed and upper-cased

private:
    void CloseHandles();
};

// Tries `name` on a temporary converter. On failure with a non-empty
// context the message becomes "<context>: <message>" and it is raised again.
void CheckCharsetName(const UnicodeString& name, const UnicodeString& context,
                      TConverterPlatformObject platformObject);

}  // namespace nuv
