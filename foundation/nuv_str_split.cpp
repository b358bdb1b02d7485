#include "foundation/nuv_str_split.h"

namespace nuv {

bool ExtractFieldA(const AnsiString&, char, int32_t, AnsiString& field) { field.clear(); return false; }
bool ExtractFieldU(const UnicodeString&, char16_t, int32_t, UnicodeString& field) { field.clear(); return false; }
int32_t CountFieldsA(const AnsiString&, char) { return 0; }
int32_t CountFieldsU(const UnicodeString&, char16_t) { return 0; }
int32_t CountFieldsRec(const TFieldSplitRecA&) { return 0; }
bool FindFieldA(TFieldSplitRecA&) { return false; }
bool FindFieldU(TFieldSplitRecU&) { return false; }
bool ExtractEscapedField(const UnicodeString&, char16_t, char16_t, int32_t, UnicodeString& field) { field.clear(); return false; }
int32_t CountEscapedFields(const UnicodeString&, char16_t, char16_t) { return 1; }
UnicodeString RemoveEscapes(const UnicodeString& text, char16_t) { return text; }
UnicodeString RightCharsU(const UnicodeString& text, int32_t) { return text; }
AnsiString RightCharsA(const AnsiString& text, int32_t) { return text; }
UnicodeString CopyFromU(const UnicodeString& text, int32_t p) { return p <= 1 ? text : (size_t(p) > text.size() ? UnicodeString() : text.substr(size_t(p) - 1)); }
AnsiString CopyFromA(const AnsiString& text, int32_t p) { return p <= 1 ? text : (size_t(p) > text.size() ? AnsiString() : text.substr(size_t(p) - 1)); }
AnsiString CopyFromRaw(const AnsiString& text, int32_t p) { return CopyFromA(text, p); }
AnsiString ReverseStrA(const AnsiString& text) { return AnsiString(text.rbegin(), text.rend()); }
bool IsSplitBlank(char) { return false; }
const char* SkipBlanks(const char* p, int32_t) { return p; }
const char* SkipToBlank(const char* p, int32_t) { return p; }
bool IsCharInSet(char, const AnsiString&) { return false; }
int32_t WrapLineFind(TSplitStringInfoA&) { return 0; }
void WrapLineA(AnsiString& line, const AnsiString&, const AnsiString&, const AnsiString&, int32_t, int32_t) { line.clear(); }

}  // namespace nuv
