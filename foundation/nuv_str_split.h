// Cutting text into fields and tokens: the N-th field of a delimited line
// (plain or with an escape character), field counts, substrings by position,
// split blanks and the line-wrapping search. Fields are numbered from 1, may
// be empty, and are never trimmed here.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

// Field search over an 8-bit span: set Text, TextLength, Delimiter and
// FieldNo; a successful FindFieldA sets Field and FieldLength.
struct TFieldSplitRecA {
    int32_t FieldNo = 0;
    const char* Field = nullptr;
    int32_t FieldLength = 0;
    const char* Text = nullptr;
    int32_t TextLength = 0;
    char Delimiter = 0;
};

// The same over UTF-16 units.
struct TFieldSplitRecU {
    int32_t FieldNo = 0;
    const char16_t* Field = nullptr;
    int32_t FieldLength = 0;
    const char16_t* Text = nullptr;
    int32_t TextLength = 0;
    char16_t Delimiter = 0;
};

// Line-wrapping search (WrapLineFind).
struct TSplitStringInfoA {
    const char* Text = nullptr;
    int32_t TextLength = 0;
    AnsiString BreakAfter;  // a line may end after these (they stay on it)
    AnsiString Blanks;      // a line may end at these; dropped at both ends
    int32_t Width = 0;
    int32_t LineNo = 0;     // wanted line, from 1
    const char* LineStart = nullptr;  // result
    int32_t LineLength = 0;           // result
};

// ---- Delimited fields -----------------------------------------------------
// True when field n exists; `field` is its text (empty when missing).
bool ExtractFieldA(const AnsiString& text, char delimiter, int32_t n, AnsiString& field);
bool ExtractFieldU(const UnicodeString& text, char16_t delimiter, int32_t n, UnicodeString& field);
// 0 for an empty text, else delimiters + 1.
int32_t CountFieldsA(const AnsiString& text, char delimiter);
int32_t CountFieldsU(const UnicodeString& text, char16_t delimiter);
int32_t CountFieldsRec(const TFieldSplitRecA& rec);
bool FindFieldA(TFieldSplitRecA& rec);
bool FindFieldU(TFieldSplitRecU& rec);

// ---- Escaped fields -------------------------------------------------------
// True when field n starts inside the text; the field keeps its escapes.
bool ExtractEscapedField(const UnicodeString& text, char16_t delimiter, char16_t escape, int32_t n,
                         UnicodeString& field);
// Unescaped delimiters + 1 (1 for an empty text).
int32_t CountEscapedFields(const UnicodeString& text, char16_t delimiter, char16_t escape);
// Each escape character dropped and the character after it kept.
UnicodeString RemoveEscapes(const UnicodeString& text, char16_t escape);

// ---- Substrings -----------------------------------------------------------
// The last n characters; the whole text when shorter; empty for n <= 0.
UnicodeString RightCharsU(const UnicodeString& text, int32_t n);
AnsiString RightCharsA(const AnsiString& text, int32_t n);
// From the 1-based position p to the end; whole text for p <= 0; empty when
// the text is shorter than p.
UnicodeString CopyFromU(const UnicodeString& text, int32_t p);
AnsiString CopyFromA(const AnsiString& text, int32_t p);
AnsiString CopyFromRaw(const AnsiString& text, int32_t p);
AnsiString ReverseStrA(const AnsiString& text);

// ---- Tokens and wrapping --------------------------------------------------
// Split blanks: CR, LF, TAB, FF, blank and NUL.
bool IsSplitBlank(char c);
// First byte that is (not) a split blank; p + len when none (p for len < 1).
const char* SkipBlanks(const char* p, int32_t len);
const char* SkipToBlank(const char* p, int32_t len);
// True when the set is not empty and holds c.
bool IsCharInSet(char c, const AnsiString& set);
// Length of line info.LineNo, with LineStart and LineLength set; 0 (no line)
// when it does not exist.
int32_t WrapLineFind(TSplitStringInfoA& info);
// Line n as a new string; empty when it does not exist.
void WrapLineA(AnsiString& line, const AnsiString& text, const AnsiString& breakAfter,
               const AnsiString& blanks, int32_t width, int32_t n);

}  // namespace nuv
