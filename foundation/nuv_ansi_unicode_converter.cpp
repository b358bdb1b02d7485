#include "foundation/nuv_ansi_unicode_converter.h"

namespace nuv {

bool IsBlankChar(char16_t c) { return c <= 32 || c == 0x85 || c == 0xA0 || c == 0x3000; }
UnicodeString TrimU(const UnicodeString& s) { return s; }
UnicodeString TrimRightU(const UnicodeString& s) { return s; }
int32_t PosCharU(char16_t, const UnicodeString&) { return 0; }
int32_t PosStrU(const UnicodeString&, const UnicodeString&) { return 0; }
void ReplaceStrU(UnicodeString& result, const UnicodeString& text, const UnicodeString&, const UnicodeString&, int32_t) { result = text; }
void SqueezeSpaces(UnicodeString& result, const UnicodeString& text) { result = text; }
int32_t CountSignificantChars(const UnicodeString&) { return 0; }

TConverterPlatformObject CreateConverterPlatformObject() { return nullptr; }

TAnsiUnicodeConverter::~TAnsiUnicodeConverter() { CloseHandles(); }
void TAnsiUnicodeConverter::CloseHandles() {}
void TAnsiUnicodeConverter::SetCharset(const UnicodeString&) {}
UnicodeString TAnsiUnicodeConverter::AnsiToUnicode(const AnsiString& text) const { return DefaultAnsiToUnicode(text); }
UnicodeString TAnsiUnicodeConverter::BufToUnicode(const char* p, int32_t len) const { return DefaultBufToUnicode(p, len); }
AnsiString TAnsiUnicodeConverter::UnicodeToAnsi(const UnicodeString& text) const { return DefaultUnicodeToAnsi(text); }

void CheckCharsetName(const UnicodeString&, const UnicodeString&, TConverterPlatformObject) {}

}  // namespace nuv
