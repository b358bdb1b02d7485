/*
 * Finds pieces of text by number or position and hands them back as spans or copies. The plain
 * field search is one template that fills a record with a pointer into the caller's text; the
 * extract functions load that record from a string and copy the span out. Escaped fields use a
 * separate walk that copies as it goes, because an escaped delimiter must not end a field.
 * Wrapping follows the plain pattern, with a record that carries the input and receives a span.
 * Each search starts again at the beginning of the text.
 */
#include "foundation/nuv_str_split.h"

#include <algorithm>

#include "foundation/nuv_str_base.h"

namespace nuv {

// ---- Delimited fields -----------------------------------------------------------

namespace {

// In "a;b;" field 3 is found with length 0, because the last delimiter moves start to end; field 4
// is refused. On false, Field and FieldLength keep their old values. Field points into Text, so it
// is valid only as long as that text.
template <class Rec>
bool FindFieldT(Rec& rec) {
    if (rec.FieldNo < 1 || rec.TextLength <= 0 || rec.Text == nullptr) return false;
    const auto* start = rec.Text;
    const auto* const end = rec.Text + rec.TextLength;
    for (int32_t no = 1;; ++no) {
        const auto* q = start;
        while (q < end && *q != rec.Delimiter) ++q;
        if (no == rec.FieldNo) {
            rec.Field = start;
            rec.FieldLength = static_cast<int32_t>(q - start);
            return true;
        }
        if (q == end) return false;
        start = q + 1;  // a trailing delimiter leaves an empty last field
    }
}

template <class Str>
int32_t CountFieldsT(const Str& text, typename Str::value_type delimiter) {
    // Singled out because the sum below would give 1, while FindFieldT finds no field in an empty
    // text.
    if (text.empty()) return 0;
    return static_cast<int32_t>(std::count(text.begin(), text.end(), delimiter)) + 1;
}

}  // namespace

bool FindFieldA(TFieldSplitRecA& rec) { return FindFieldT(rec); }
bool FindFieldU(TFieldSplitRecU& rec) { return FindFieldT(rec); }

bool ExtractFieldA(const AnsiString& text, char delimiter, int32_t n, AnsiString& field) {
    TFieldSplitRecA rec;
    rec.FieldNo = n;
    rec.Text = text.data();
    rec.TextLength = static_cast<int32_t>(text.size());
    rec.Delimiter = delimiter;
    if (!FindFieldA(rec)) {
        field.clear();
        return false;
    }
    field.assign(rec.Field, static_cast<size_t>(rec.FieldLength));
    return true;
}

bool ExtractFieldU(const UnicodeString& text, char16_t delimiter, int32_t n, UnicodeString& field) {
    TFieldSplitRecU rec;
    rec.FieldNo = n;
    rec.Text = text.data();
    rec.TextLength = static_cast<int32_t>(text.size());
    rec.Delimiter = delimiter;
    if (!FindFieldU(rec)) {
        field.clear();
        return false;
    }
    field.assign(rec.Field, static_cast<size_t>(rec.FieldLength));
    return true;
}

int32_t CountFieldsA(const AnsiString& text, char delimiter) { return CountFieldsT(text, delimiter); }
int32_t CountFieldsU(const UnicodeString& text, char16_t delimiter) { return CountFieldsT(text, delimiter); }

int32_t CountFieldsRec(const TFieldSplitRecA& rec) {
    if (rec.TextLength <= 0 || rec.Text == nullptr) return 0;
    return CountByte(rec.Text, rec.TextLength, rec.Delimiter) + 1;
}

// ---- Escaped fields ------------------------------------------------------------

bool ExtractEscapedField(const UnicodeString& text, char16_t delimiter, char16_t escape, int32_t n,
                         UnicodeString& field) {
    bool found = false;
    // Cleared before text is read, so field must not be the same object as text.
    field.clear();
    const size_t len = text.size();
    size_t i = 0;
    // A field needs at least one character left to start on: in "a;" field 2 is not found,
    // although FindFieldT would report an empty one and CountEscapedFields gives 2.
    for (int32_t count = 1; i < len && count <= n; ++count) {
        const bool wanted = count == n;
        if (wanted) found = true;
        while (i < len) {
            const char16_t c = text[i];
            // Tested before the delimiter, so the pair is taken whole: with ';' and '\', field 1
            // of "a\;b;c" is "a\;b", which RemoveEscapes turns into "a;b".
            if (c == escape) {
                if (i + 1 >= len) return found;  // a final escape ends the walk, not copied
                if (wanted) {
                    field += c;
                    field += text[i + 1];
                }
                i += 2;
                continue;
            }
            ++i;
            if (c == delimiter) break;
            if (wanted) field += c;
        }
    }
    return found;
}

int32_t CountEscapedFields(const UnicodeString& text, char16_t delimiter, char16_t escape) {
    int32_t delimiters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == escape) {
            if (i + 1 >= text.size()) break;
            // Steps over the escaped character so that it is not counted: "a\;b;c" gives 2.
            ++i;
        } else if (text[i] == delimiter) {
            ++delimiters;
        }
    }
    return delimiters + 1;
}

UnicodeString RemoveEscapes(const UnicodeString& text, char16_t escape) {
    UnicodeString r;
    r.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == escape) {
            // The character after an escape is copied untested, so a doubled escape leaves one; a
            // lone escape at the end vanishes.
            if (++i >= text.size()) break;
        }
        r += text[i];
    }
    return r;
}

// ---- Substrings ------------------------------------------------------------------

namespace {
template <class Str>
Str RightCharsT(const Str& text, int32_t n) {
    // Must come before the cast, which would turn a negative n into a huge size and return the
    // whole text.
    if (n <= 0) return Str();
    if (static_cast<size_t>(n) >= text.size()) return text;
    return text.substr(text.size() - static_cast<size_t>(n));
}

template <class Str>
Str CopyFromT(const Str& text, int32_t p) {
    if (p <= 1) return text;
    if (static_cast<size_t>(p) > text.size()) return Str();
    return text.substr(static_cast<size_t>(p) - 1);
}
}  // namespace

UnicodeString RightCharsU(const UnicodeString& text, int32_t n) { return RightCharsT(text, n); }
AnsiString RightCharsA(const AnsiString& text, int32_t n) { return RightCharsT(text, n); }
UnicodeString CopyFromU(const UnicodeString& text, int32_t p) { return CopyFromT(text, p); }
AnsiString CopyFromA(const AnsiString& text, int32_t p) { return CopyFromT(text, p); }
AnsiString CopyFromRaw(const AnsiString& text, int32_t p) { return CopyFromT(text, p); }

AnsiString ReverseStrA(const AnsiString& text) {
    AnsiString r(text.size(), '\0');
    ReverseBytes(r.data(), text.data(), static_cast<int32_t>(text.size()));
    return r;
}

// ---- Tokens and wrapping ---------------------------------------------------------

bool IsSplitBlank(char c) {
    return c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == ' ' || c == '\0';
}

const char* SkipBlanks(const char* p, int32_t len) {
    if (len < 1) return p;
    const char* const end = p + len;
    while (p < end && IsSplitBlank(*p)) ++p;
    return p;
}

const char* SkipToBlank(const char* p, int32_t len) {
    if (len < 1) return p;
    const char* const end = p + len;
    while (p < end && !IsSplitBlank(*p)) ++p;
    return p;
}

bool IsCharInSet(char c, const AnsiString& set) { return !set.empty() && set.find(c) != AnsiString::npos; }

// Lays out line after line until LineNo is reached. With width 4, blank ' ' and break character
// '-', "ab cd-ef" gives "ab", "cd-" and "ef". A width below 1 counts as 1.
int32_t WrapLineFind(TSplitStringInfoA& info) {
    info.LineStart = nullptr;
    info.LineLength = 0;
    if (info.LineNo < 1 || info.Text == nullptr || info.TextLength <= 0) return 0;
    const int32_t width = std::max<int32_t>(info.Width, 1);
    auto blank = [&](char c) { return IsCharInSet(c, info.Blanks); };
    const char* p = info.Text;
    const char* const end = info.Text + info.TextLength;
    for (int32_t line = 1;; ++line) {
        while (p < end && blank(*p)) ++p;
        if (p == end) return 0;
        const int32_t rest = static_cast<int32_t>(end - p);
        int32_t len;
        if (rest <= width) {
            len = rest;
        } else if (blank(p[width])) {
            // Since rest > width, p[width] is still inside the text; a blank there means that the
            // line may use the full width.
            len = width;
        } else {
            len = width;  // hard cut unless a break point is found
            // Looks backwards for the last break that fits. Starting at width - 1 keeps a break
            // character, which stays on the line, within the width.
            for (int32_t j = width - 1; j >= 0; --j) {
                if (IsCharInSet(p[j], info.BreakAfter)) {
                    len = j + 1;
                    break;
                }
                if (blank(p[j])) {
                    int32_t k = j;
                    while (k > 0 && blank(p[k - 1])) --k;
                    // p[0] is not a blank, so k stops at 1 or more and the line cannot become
                    // empty.
                    len = k;
                    break;
                }
            }
        }
        while (len > 0 && blank(p[len - 1])) --len;
        if (line == info.LineNo) {
            info.LineStart = p;
            info.LineLength = len;
            return len;
        }
        // len is at least 1 here, so each pass advances; blanks left at the cut are skipped by the
        // next pass.
        p += len;
    }
}

void WrapLineA(AnsiString& line, const AnsiString& text, const AnsiString& breakAfter,
               const AnsiString& blanks, int32_t width, int32_t n) {
    TSplitStringInfoA info;
    info.Text = text.data();
    info.TextLength = static_cast<int32_t>(text.size());
    info.BreakAfter = breakAfter;
    info.Blanks = blanks;
    info.Width = width;
    info.LineNo = n;
    if (WrapLineFind(info) > 0)
        line.assign(info.LineStart, static_cast<size_t>(info.LineLength));
    else
        line.clear();
}

}  // namespace nuv
