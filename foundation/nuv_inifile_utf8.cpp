/*
 * Loads a UTF-8 INI file into sections and keys while keeping its lines, so that a save can put
 * untouched lines back. LoadFromFile splits the input with ReadTextLineEx and ties header and key
 * lines to the objects that Sections owns. Reads and writes work on those objects, and WriteString
 * and DeleteKey set Modified. UpdateFile has BuildContent merge objects and lines into new text,
 * replaces the file through a temporary one and has AdoptLines make the written lines the basis of
 * the next save. The destructor saves when Modified is still set.
 */
#include "foundation/nuv_inifile_utf8.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_iconv_backend.h"
#include "foundation/nuv_str_base.h"
#include "foundation/nuv_types.h"

namespace nuv {

// ===========================================================================
// Raw names and the string list
// ===========================================================================

AnsiString UnicodeToRawBytes(const UnicodeString& text) {
    // Each unit is stored low byte first whatever the byte order of the machine, and
    // RawBytesToUnicode reverses exactly that.
    AnsiString r;
    r.reserve(text.size() * 2);
    for (char16_t c : text) {
        r += static_cast<char>(c & 0xFF);
        r += static_cast<char>(c >> 8);
    }
    return r;
}

UnicodeString RawBytesToUnicode(const AnsiString& bytes) {
    UnicodeString r;
    r.reserve(bytes.size() / 2);
    // An odd last byte has no partner and is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        r += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                   (static_cast<uint8_t>(bytes[i + 1]) << 8));
    return r;
}

namespace {
// Folds a to z only, so letters such as 'é' and 'É' stay different even when case is ignored.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }
}  // namespace

// Orders by UTF-16 unit value, and a name that is the beginning of another comes first. The
// folding matches IndexKey, so Find and IndexOf agree on which names are equal.
int TUnicodeStringList::CompareNames(const UnicodeString& a, const UnicodeString& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = CaseSensitive ? a[i] : FoldAscii(a[i]);
        char16_t y = CaseSensitive ? b[i] : FoldAscii(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

UnicodeString TUnicodeStringList::IndexKey(const UnicodeString& name) const {
    if (CaseSensitive) return name;
    UnicodeString key = name;
    for (char16_t& c : key) c = FoldAscii(c);
    return key;
}

int32_t TUnicodeStringList::AddObject(const UnicodeString& name,
                                      std::unique_ptr<TListObject> object) {
    // A sorted list holds a name once: for a duplicate the index of the existing entry is
    // returned, and the object passed in is destroyed.
    if (Sorted) {
        int32_t at;
        if (Find(name, at)) return at;
        Items_.insert(Items_.begin() + at, Item{UnicodeToRawBytes(name), std::move(object)});
        indexed_ = false;  // the entries after it moved
        return at;
    }
    Items_.push_back(Item{UnicodeToRawBytes(name), std::move(object)});
    // An append moves no entry, so a current index can simply take the new one. emplace leaves a
    // key that is already there alone, which keeps IndexOf on the first of equal names.
    if (indexed_ && indexedCaseSensitive_ == CaseSensitive) index_.emplace(IndexKey(name), Count() - 1);
    return Count() - 1;
}

UnicodeString TUnicodeStringList::Get(int32_t index) const {
    return RawBytesToUnicode(Items_.at(static_cast<size_t>(index)).Raw);
}

TListObject* TUnicodeStringList::GetObject(int32_t index) const {
    return Items_.at(static_cast<size_t>(index)).Object.get();
}

int32_t TUnicodeStringList::IndexOf(const UnicodeString& name) const {
    // The index is built on the first lookup, and again after an insertion in the middle or a
    // deletion has shifted positions. A change of CaseSensitive also calls for a rebuild, as the
    // keys depend on the folding.
    if (!indexed_ || indexedCaseSensitive_ != CaseSensitive) {
        index_.clear();
        for (int32_t i = 0; i < Count(); ++i) index_.emplace(IndexKey(Get(i)), i);  // keeps the first
        indexed_ = true;
        indexedCaseSensitive_ = CaseSensitive;
    }
    const auto it = index_.find(IndexKey(name));
    return it == index_.end() ? -1 : it->second;
}

// Binary search that needs the entries in CompareNames order. On a miss, index is the place where
// the name belongs; on a hit it is the first equal entry, so looking for B in A, B, B, C gives 1.
bool TUnicodeStringList::Find(const UnicodeString& name, int32_t& index) const {
    int32_t lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        int32_t mid = (lo + hi) / 2;
        int c = CompareNames(Get(mid), name);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) found = true;  // keep going left: the first of equals
        }
    }
    index = lo;
    return found;
}

// The entry's object is destroyed with it, so raw pointers to that object must be cleared first,
// as DeleteKey does.
void TUnicodeStringList::Delete(int32_t index) {
    Items_.erase(Items_.begin() + index);
    indexed_ = false;
}

// ===========================================================================
// Line reader
// ===========================================================================

namespace {
// `atEot` tells that the line ended before a 0x04 byte.
int ReadTextLineEx(TTextFile& f, TStringBldA& line, bool& atEot) {
    atEot = false;
    // At the end of the file the result is 0 with an empty line, just as for a blank line. A
    // caller that must tell them apart has to look at the buffer first, as LoadFromFile does.
    if (f.BufPos >= f.BufEnd) {
        int rc = TryFillTextBuf(f);
        if (rc != 0) return rc;
    }
    if (line.Data == nullptr) line.Init(256);
    line.Length = 0;
    for (;;) {
        if (f.BufPos >= f.BufEnd) {
            int rc = TryFillTextBuf(f);
            if (rc != 0) return rc;
            if (f.BufPos >= f.BufEnd) break;  // end of the file
        }
        const char* start = f.Buffer + f.BufPos;
        const char* end = f.Buffer + f.BufEnd;
        const char* q = start;
        while (q < end && *q != '\n' && *q != '\x04') ++q;
        int32_t n = static_cast<int32_t>(q - start);
        // The extra byte is for the closing zero. The requested capacity is 1024, then 8192, then
        // an eighth more each time, repeated until the piece fits.
        while (line.Capacity < line.Length + n + 1) {
            int32_t cap = line.Capacity;
            line.Grow(cap <= 1023 ? 1024 : cap <= 8191 ? 8192 : cap + cap / 8);
        }
        std::memcpy(line.Data + line.Length, start, static_cast<size_t>(n));
        line.Length += n;
        f.BufPos += n;
        // The buffer ended before the line did; the next round refills it and appends the rest.
        if (q == end) continue;
        if (*q == '\n') {
            // The carriage returns right before the line feed are dropped, so CRLF text reads like
            // LF text; one elsewhere stays in the line.
            ++f.BufPos;
            while (line.Length > 0 && line.Data[line.Length - 1] == '\r') --line.Length;
        } else {
            atEot = true;  // left in the buffer
        }
        break;
    }
    line.Data[line.Length] = 0;
    return 0;
}
}  // namespace

int ReadTextLine(TTextFile& f, TStringBldA& line) {
    bool atEot;
    return ReadTextLineEx(f, line, atEot);
}

void ReadTextLineOrRaise(TTextFile& f, TStringBldA& line) {
    int rc = ReadTextLine(f, line);
    if (rc != 0) RaiseFileReadError(rc, f.Name);
}

UnicodeString BoolToText(bool b) { return b ? u"TRUE" : u"FALSE"; }
UnicodeString BoolToYesNo(bool b) { return b ? u"Yes" : u"No"; }

// ===========================================================================
// The INI file
// ===========================================================================

namespace {

constexpr int32_t kIniBufSize = 32768;
constexpr const char kUtf8Bom[] = "\xEF\xBB\xBF";

class TIniValue : public TListObject {
public:
    UnicodeString Value;
    bool Changed = false;   // written since the load or the last save
    int32_t LastLine = -1;  // the line that defines it (the last one); -1 when new
};

// The keys of one section, each with a TIniValue as its object. A section that has keys but no
// HasHeader is written at the end of the file under a new header.
class TIniKeys : public TUnicodeStringList {
public:
    bool HasHeader = false;  // a header line of it is in the file
};

// The cast is unchecked: it is right only while every object put into Sections is a TIniKeys.
// ValueAt relies in the same way on TIniValue objects in a section's list.
TIniKeys* KeysAt(const TUnicodeStringList& sections, int32_t i) {
    return static_cast<TIniKeys*>(sections.GetObject(i));
}
TIniValue* ValueAt(const TUnicodeStringList& keys, int32_t i) {
    return static_cast<TIniValue*>(keys.GetObject(i));
}

[[noreturn]] void RaiseLineError(bool invalidChars, int32_t lineNo) {
    if (invalidChars)
        throw EIniFileUTF8ExceptionInvalidCharacters(
            FormatA("Invalid characters on text line %d", lineNo));
    throw EIniFileUTF8ExceptionWrongFormat(FormatA("Wrong format on text line %d", lineNo));
}

// Control characters would break the line; a lone surrogate has no UTF-8
// form and would come back as something else.
bool HasForbiddenUnits(const UnicodeString& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c < 0x20 && c != u'\t') return true;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// The loader trims blanks and tabs from both ends of a name: a name with
// them would be written and never found again.
bool HasBlankEnds(const UnicodeString& s) {
    return !s.empty() && (s.front() <= u' ' || s.back() <= u' ');
}

}  // namespace

// One line of the file without its line end. Section and Value are borrowed pointers to objects
// held by unique_ptr in the lists, so they survive growth of the lists but not removal of the
// entry.
struct TIniFileUTF8::TLine {
    enum Kind : uint8_t { Other, Header, Key };
    AnsiString Text;
    Kind LineKind = Other;
    TIniKeys* Section = nullptr;  // Header: the section; Key: its section
    TIniValue* Value = nullptr;   // Key: the key (null once deleted)
    size_t ValuePos = 0;          // Key: where the value begins (after '=')
};

TIniFileUTF8::TIniFileUTF8(const AnsiString& fileName, bool mustExist)
    : FileName(fileName), MustExist(mustExist), UncaughtAtCreate_(std::uncaught_exceptions()) {
    Sections.CaseSensitive = false;
    LineBuffer.Init(256);
    // If the load raises, the constructor fails and the destructor does not run, so nothing is
    // saved over a file that could not be read.
    LoadFromFile();
}

TIniFileUTF8::~TIniFileUTF8() noexcept(false) {
    if (!Modified) return;
    // Compared with the count at construction, not with zero: an object created and destroyed
    // while an older exception unwinds can still report its own save error. When the count has
    // grown, an exception leaving this destructor would end the program, so the save is tried and
    // its error dropped.
    if (std::uncaught_exceptions() > UncaughtAtCreate_) {
        try {
            UpdateFile();
        } catch (...) {
        }
        return;
    }
    UpdateFile();
}

namespace {
// The keys, values and section names of one file, decoded through one iconv
// handle: opening one per text cost more than all the rest of the load. The
// results are those of Utf8BufToUnicodeIconv.
class TUtf8Decoder {
public:
    TUtf8Decoder() : h_(iconv_backend::Open(iconv_backend::Utf16SideName(), "UTF-8")) {}
    ~TUtf8Decoder() {
        if (Usable()) iconv_backend::Close(h_);
    }
    // A copy would close the same handle a second time.
    TUtf8Decoder(const TUtf8Decoder&) = delete;
    TUtf8Decoder& operator=(const TUtf8Decoder&) = delete;

    UnicodeString operator()(const char* p, int32_t len) {
        if (p == nullptr || len <= 0) return UnicodeString();
        if (!Usable()) return Utf8BufToUnicodeIconv(p, len);
        UnicodeString r;
        if (IconvBufToUnicode(h_, p, len, r) == 0) return r;
        iconv_backend::Convert(h_, nullptr, nullptr, nullptr, nullptr);  // forget the broken sequence
        // What r holds from the failed attempt is dropped; the text is decoded again from its
        // start.
        return DefaultBufToUnicode(p, len);
    }

private:
    bool Usable() const { return h_ != nullptr && h_ != reinterpret_cast<iconv_backend::Handle>(intptr_t(-1)); }
    iconv_backend::Handle h_;
};
}  // namespace

void TIniFileUTF8::LoadFromFile() {
    if (!MustExist) {
        uint32_t attr;
        // Only ENOENT counts as an empty file; after any other result the load goes on to open it.
        if (TryGetFileAttr(FileName, attr) == ENOENT) return;
    }
    std::unique_ptr<char[]> buf(new char[kIniBufSize]);
    TTextFile f;
    AssignResetTextBuf(f, FileName, buf.get(), kIniBufSize);
    Loaded = true;
    TIniKeys* cur = nullptr;
    int32_t lineNo = 0;
    TUtf8Decoder decode;
    for (;;) {
        // The end of the file is asked of the read itself: a read error must
        // raise, not pass for the end (a later save would drop the rest).
        int rc = TryFillTextBuf(f);
        if (rc != 0) RaiseFileReadError(rc, f.Name);
        if (f.BufPos >= f.BufEnd) break;
        bool atEot;
        rc = ReadTextLineEx(f, LineBuffer, atEot);
        if (rc != 0) RaiseFileReadError(rc, f.Name);
        ++lineNo;
        const char* p = LineBuffer.Data;
        int32_t len = LineBuffer.Length;
        // The line is taken from behind the mark, so the mark is not part of the kept Text and
        // ValuePos does not count it.
        if (lineNo == 1 && len >= 3 && std::memcmp(p, kUtf8Bom, 3) == 0) {
            p += 3;
            len -= 3;
        }
        // The reader stops before a 0x04 byte and leaves it; it is a
        // forbidden byte of this line like any other control character.
        if (HasControlChars(p, len) || atEot)
            RaiseLineError(true, lineNo);
        // Every line is recorded, also one that means nothing to the parser, because a save
        // rebuilds the file from Lines_.
        TLine line;
        line.Text.assign(p, static_cast<size_t>(len));
        const char* q = p;
        int32_t rest = len;
        TrimLeftBuf(q, rest);
        if (rest == 0 || *q == ';' || *q == '#') {
            // blank or comment
        } else if (*q == '[') {
            const char* close =
                static_cast<const char*>(std::memchr(q + 1, ']', static_cast<size_t>(rest - 1)));
            // A '[' line without a ']' is no error: it stays an Other line and the current section
            // goes on. Text after the first ']' has no meaning but is kept with the line.
            if (close != nullptr) {
                const char* n = q + 1;
                int32_t nlen = static_cast<int32_t>(close - n);
                TrimBuf(n, nlen);
                if (nlen == 0) RaiseLineError(false, lineNo);
                UnicodeString name = decode(n, nlen);
                // A header that comes again continues its section, so the keys of both parts share
                // one list.
                int32_t i = Sections.IndexOf(name);
                if (i < 0) i = Sections.AddObject(name, std::make_unique<TIniKeys>());
                cur = KeysAt(Sections, i);
                cur->HasHeader = true;
                line.LineKind = TLine::Header;
                line.Section = cur;
            }
        } else if (cur != nullptr) {
            // Key lines count only below a header. A line without '=', or with nothing before it,
            // stays Other and is written back as it was.
            const char* eq = static_cast<const char*>(std::memchr(q, '=', static_cast<size_t>(rest)));
            if (eq != nullptr) {
                int32_t klen = static_cast<int32_t>(eq - q);
                while (klen > 0 && (q[klen - 1] == ' ' || q[klen - 1] == '\t')) --klen;
                if (klen > 0) {
                    UnicodeString key = decode(q, klen);
                    const char* v = eq + 1;
                    UnicodeString value = decode(v, static_cast<int32_t>(p + len - v));
                    // A repeated key takes the later value, and LastLine moves to the later line,
                    // which is the one a save rewrites.
                    int32_t i = cur->IndexOf(key);
                    if (i < 0) i = cur->AddObject(key, std::make_unique<TIniValue>());
                    TIniValue* val = ValueAt(*cur, i);
                    val->Value = std::move(value);
                    val->LastLine = static_cast<int32_t>(Lines_.size());
                    line.LineKind = TLine::Key;
                    line.Section = cur;
                    line.Value = val;
                    // In the line " a = b" the '=' is at 3, so ValuePos is 4 and the value is " b"
                    // with its blank. A save can keep " a =" and replace only what follows.
                    line.ValuePos = static_cast<size_t>(v - p);
                }
            }
        }
        Lines_.push_back(std::move(line));
    }
    TryCloseText(f);
}

// Gives null for a missing section or key, so that callers can tell a missing value from an empty
// one. The pointer leads into the stored object and must not be used after the key is deleted.
const UnicodeString* TIniFileUTF8::FindValue(const UnicodeString& section,
                                             const UnicodeString& key) const {
    int32_t s = Sections.IndexOf(section);
    if (s < 0) return nullptr;
    const TIniKeys* keys = KeysAt(Sections, s);
    int32_t k = keys->IndexOf(key);
    if (k < 0) return nullptr;
    return &ValueAt(*keys, k)->Value;
}

void TIniFileUTF8::WriteString(const UnicodeString& section, const UnicodeString& key,
                               const UnicodeString& value) {
    // What the loader would refuse, or read back as something else, is
    // refused here: a line break in a value would start a new key or
    // section.
    auto where = [&] {
        return UnicodeToSystemCharset(u"[" + EscapeControlCharsU(section) + u"] " +
                                      EscapeControlCharsU(key));
    };
    if (HasForbiddenUnits(section) || HasForbiddenUnits(key) || HasForbiddenUnits(value))
        throw EIniFileUTF8ExceptionInvalidCharacters(
            FormatA("Invalid characters in the value of %s", where().c_str()));
    UnicodeString tk = TrimU(key);
    // A key starting with ';', '#' or '[' would be read back as a comment or header, a '=' in it
    // would move the split, and a ']' would cut the section name short. The checks come before the
    // lists change, so a refused write leaves no empty section behind.
    if (TrimU(section).empty() || section.find(u']') != UnicodeString::npos || tk.empty() ||
        key.find(u'=') != UnicodeString::npos || tk[0] == u';' || tk[0] == u'#' ||
        tk[0] == u'[' || HasBlankEnds(section) || HasBlankEnds(key))
        throw EIniFileUTF8ExceptionWrongFormat(
            FormatA("Wrong format of the section or key name %s", where().c_str()));

    int32_t s = Sections.IndexOf(section);
    if (s < 0) s = Sections.AddObject(section, std::make_unique<TIniKeys>());
    TIniKeys* keys = KeysAt(Sections, s);
    int32_t k = keys->IndexOf(key);
    if (k < 0) k = keys->AddObject(key, std::make_unique<TIniValue>());
    TIniValue* v = ValueAt(*keys, k);
    v->Value = value;
    // LastLine is left alone: at -1 it marks the key as new for the save, otherwise it names the
    // line to rewrite.
    v->Changed = true;
    Modified = true;
}

bool TIniFileUTF8::DeleteKey(const UnicodeString& section, const UnicodeString& key) {
    int32_t s = Sections.IndexOf(section);
    if (s < 0) return false;
    TIniKeys* keys = KeysAt(Sections, s);
    int32_t k = keys->IndexOf(key);
    if (k < 0) return false;
    TIniValue* v = ValueAt(*keys, k);
    // This has to come before Delete, which destroys the object these pointers lead to. The lines
    // themselves stay in Lines_ until the next save.
    for (auto& line : Lines_)
        if (line.Value == v) line.Value = nullptr;  // every line that set it goes
    keys->Delete(k);
    Modified = true;
    return true;
}

// ---- Readers ----------------------------------------------------------------

UnicodeString TIniFileUTF8::ReadRaw(const UnicodeString& section, const UnicodeString& key,
                                    const UnicodeString& def) const {
    const UnicodeString* v = FindValue(section, key);
    return v ? *v : def;
}

UnicodeString TIniFileUTF8::ReadString(const UnicodeString& section, const UnicodeString& key,
                                       const UnicodeString& def) const {
    const UnicodeString* v = FindValue(section, key);
    UnicodeString t = TrimU(v ? *v : def);
    // The default also replaces an empty or blank value, and it is returned untrimmed.
    return t.empty() ? def : t;
}

UnicodeString TIniFileUTF8::ReadStringTrimLeft(const UnicodeString& section,
                                               const UnicodeString& key,
                                               const UnicodeString& def) const {
    const UnicodeString* v = FindValue(section, key);
    // Only a missing key brings in the default, which is trimmed on the left as well; an empty
    // value stays empty.
    return TrimLeftU(v ? *v : def);
}

UnicodeString TIniFileUTF8::ReadStringDefaults(const UnicodeString& section,
                                               const UnicodeString& key,
                                               const UnicodeString& defMissing,
                                               const UnicodeString& defEmpty) const {
    const UnicodeString* v = FindValue(section, key);
    if (!v) return defMissing;
    UnicodeString t = TrimU(*v);
    return t.empty() ? defEmpty : t;
}

int32_t TIniFileUTF8::ReadInteger(const UnicodeString& section, const UnicodeString& key,
                                  int32_t def) const {
    const UnicodeString* v = FindValue(section, key);
    int32_t r;
    // A missing key and text that does not parse both end in def; ReadIntegerEx tells these cases
    // apart.
    if (v && TryStrToIntU(TrimU(*v), r)) return r;
    return def;
}

int32_t TIniFileUTF8::ReadIntegerEx(const UnicodeString& section, const UnicodeString& key,
                                    int32_t defMissing, int32_t defEmpty,
                                    int32_t defInvalid) const {
    const UnicodeString* v = FindValue(section, key);
    if (!v) return defMissing;
    UnicodeString t = TrimU(*v);
    if (t.empty()) return defEmpty;
    int32_t r;
    return TryStrToIntU(t, r) ? r : defInvalid;
}

int64_t TIniFileUTF8::ReadInt64(const UnicodeString& section, const UnicodeString& key,
                                int64_t def) const {
    const UnicodeString* v = FindValue(section, key);
    int64_t r;
    if (v && TryStrToInt64U(TrimU(*v), r)) return r;
    return def;
}

bool TIniFileUTF8::ReadBool(const UnicodeString& section, const UnicodeString& key,
                            bool def) const {
    bool r;
    // The default goes in as text, so ReadString can supply it for a missing or blank value; text
    // that is no boolean gives def as well.
    return TryStrToBoolU(ReadString(section, key, BoolToText(def)), r) ? r : def;
}

bool TIniFileUTF8::ReadBoolOrInteger(const UnicodeString& section, const UnicodeString& key,
                                     bool def) const {
    const UnicodeString* v = FindValue(section, key);
    if (!v) return def;
    int32_t n;
    // A number is tried first, so 0 is false and 2 is true; only other text is read as a boolean
    // word.
    if (TryStrToIntU(*v, n)) return n != 0;
    bool b;
    return TryStrToBoolU(*v, b) ? b : def;
}

float TIniFileUTF8::ReadFloat(const UnicodeString& section, const UnicodeString& key, float def,
                              const TFormatSettings& settings) const {
    const UnicodeString* v = FindValue(section, key);
    if (!v) return def;
    AnsiString s = DefaultUnicodeToAnsi(TrimU(*v));
    // With ',' as the separator "1,5" becomes "1.5" for from_chars, while text that already holds
    // a '.' gives def and is not taken for a decimal number.
    if (settings.DecimalSeparator != '.') {
        if (s.find('.') != AnsiString::npos) return def;
        for (char& c : s)
            if (c == settings.DecimalSeparator) c = '.';
    }
    for (char c : s)  // digits, sign, point and exponent only (no "inf", "nan", hex)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
            return def;
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars accepts a leading minus but no plus, so one plus is stepped over here.
    if (b < e && *b == '+') ++b;
    if (b < e && *b == '+') return def;
    float r;
    auto [ptr, ec] = std::from_chars(b, e, r, std::chars_format::general);
    // The number must reach to the end of the text: "1.5-" gives def, not 1.5.
    if (ec != std::errc() || ptr != e || b == e) return def;
    return r;
}

// ---- Saving -------------------------------------------------------------------

AnsiString TIniFileUTF8::BuildContent(std::vector<TLine>& out) const {
    AnsiString text;
    // Adds a line to the text and to out together, so that entry i of out is line i of the new
    // file; AdoptLines takes its line numbers from that.
    auto emit = [&](TLine line) {
        text += line.Text;
        text += '\n';
        out.push_back(std::move(line));
    };
    auto keyLine = [&](TIniKeys* sec, const UnicodeString& name, TIniValue* v) {
        TLine l;
        l.Text = UnicodeToUtf8Iconv(name) + "=";
        l.ValuePos = l.Text.size();
        l.Text += UnicodeToUtf8Iconv(v->Value);
        l.LineKind = TLine::Key;
        l.Section = sec;
        l.Value = v;
        return l;
    };
    auto newKeysOf = [&](TIniKeys* sec) {
        for (int32_t k = 0; k < sec->Count(); ++k) {
            TIniValue* v = ValueAt(*sec, k);
            // A LastLine below 0 means that no line defines the key yet; the other keys are
            // written where their lines stand.
            if (v->LastLine < 0) emit(keyLine(sec, sec->Get(k), v));
        }
    };

    // Where the keys new to a section go: after the last header or key line
    // of its last part in the file.
    std::vector<std::pair<TIniKeys*, size_t>> insertAfter;
    {
        TIniKeys* cur = nullptr;
        for (size_t i = 0; i < Lines_.size(); ++i) {
            const TLine& l = Lines_[i];
            if (l.LineKind == TLine::Header) cur = l.Section;
            // Other lines do not move the place, so new keys land before the blank lines or
            // comments that end a section. The line of a deleted key is still of kind Key and can
            // hold the place.
            if (cur == nullptr || l.LineKind == TLine::Other) continue;
            bool found = false;
            for (auto& [sec, at] : insertAfter)
                if (sec == cur) {
                    at = i;
                    found = true;
                }
            if (!found) insertAfter.emplace_back(cur, i);
        }
    }

    for (size_t i = 0; i < Lines_.size(); ++i) {
        const TLine& l = Lines_[i];
        switch (l.LineKind) {
            case TLine::Other:
                emit(l);
                break;
            case TLine::Header:
                // The header of a section without keys is dropped unless KeepEmptySections is set,
                // but the comments below it stay.
                if (l.Section->Count() > 0 || KeepEmptySections) emit(l);
                break;
            case TLine::Key:
                if (l.Value == nullptr) break;  // deleted
                // When a key is set on several lines only the last one takes the new value. That
                // is enough, because the loader lets the last one win.
                if (l.Value->Changed && l.Value->LastLine == static_cast<int32_t>(i)) {
                    TLine c = l;
                    c.Text = l.Text.substr(0, l.ValuePos) + UnicodeToUtf8Iconv(l.Value->Value);
                    emit(std::move(c));
                } else {
                    emit(l);
                }
                break;
        }
        // This runs for dropped lines too, since the place for new keys may be the line of a
        // deleted key. Leaving the loop body early in that case would lose them.
        for (const auto& [sec, at] : insertAfter)
            if (at == i && sec->Count() > 0) newKeysOf(sec);
    }

    // Sections the file did not have yet.
    for (int32_t s = 0; s < Sections.Count(); ++s) {
        TIniKeys* sec = KeysAt(Sections, s);
        // Sections with a header were dealt with in the loop above, and one left without keys gets
        // no new header.
        if (sec->HasHeader || sec->Count() == 0) continue;
        if (!text.empty()) emit(TLine{});
        TLine h;
        h.Text = "[" + UnicodeToUtf8Iconv(Sections.Get(s)) + "]";
        h.LineKind = TLine::Header;
        h.Section = sec;
        emit(std::move(h));
        newKeysOf(sec);
    }
    // The loader skips a byte order mark at the start of line 1 only. A line
    // that begins with those bytes and now comes first (a key-less header
    // before it was dropped, or a second mark behind a skipped one) would
    // lose them on reload and might then read as a header: one mark in
    // front keeps it as it is.
    if (text.compare(0, 3, kUtf8Bom) == 0) text.insert(0, kUtf8Bom);
    return text;
}

// The written lines become the file's lines for the next save.
void TIniFileUTF8::AdoptLines(std::vector<TLine>& lines) {
    Lines_ = std::move(lines);
    // BuildContent may have dropped a header, so the flags are set anew from the written lines. A
    // flag left standing would make the next save pass over the section, and keys added to it
    // later would not be written.
    for (int32_t s = 0; s < Sections.Count(); ++s) KeysAt(Sections, s)->HasHeader = false;
    for (size_t i = 0; i < Lines_.size(); ++i) {
        TLine& l = Lines_[i];
        if (l.LineKind == TLine::Header) l.Section->HasHeader = true;
        if (l.LineKind == TLine::Key && l.Value != nullptr) {
            // The lines are visited in order, so a key with several lines ends up with the last. A
            // new key loses its -1 here and is not added a second time by the next save.
            l.Value->LastLine = static_cast<int32_t>(i);
            l.Value->Changed = false;
        }
    }
}

void TIniFileUTF8::UpdateFile() {
    AnsiString folder = ExtractFilePathA(FileName);
    // The temporary file lies in the folder of the target, so the rename stays within one
    // directory; for "a.ini" it is ".a.ini.$new".
    AnsiString newName = folder + "." + ExtractFileNameA(FileName) + ".$new";
    std::vector<TLine> lines;
    AnsiString content = BuildContent(lines);
    // The replacement is written beside the file, forced to disk, and
    // renamed over the file in one step: there is never a moment without a
    // complete file. It keeps the file's permission bits; a new file is
    // private, as it may hold passwords.
    mode_t mode = ReplacementFileMode(FileName, 0600);
    TryDeleteFile(newName);  // left over from an interrupted save
    std::unique_ptr<char[]> buf(new char[kIniBufSize]);
    TTextFile f;
    RaiseFileCreateError(TryAssignCreateNewTextBuf(f, newName, mode, buf.get(), kIniBufSize),
                         newName);
    try {
        WriteTextBytes(f, content.data(), static_cast<int32_t>(content.size()));
        // Syncing before the rename keeps the final name from pointing to data that has not
        // reached the disk.
        RaiseFileWriteError(TrySyncText(f), newName);
        RaiseFileWriteError(TryCloseText(f), newName);
        RenameFileOrDir(newName, FileName);
    } catch (...) {
        // The file is already closed when it is the rename that failed. Lines_ and Modified have
        // not been touched yet, so a later save can try again.
        if (f.Mode != TTextMode::Closed) TryCloseText(f);
        TryDeleteFile(newName);
        throw;
    }
    // Syncing the folder makes the rename itself last through a crash. An empty folder part means
    // the current directory, and "/" is passed whole because stripping its slash would leave
    // nothing.
    TrySyncDir(folder.empty() ? AnsiString(".") : folder == "/" ? folder : ExcludeTrailingSlashesA(folder));
    // Done only once the new file is in place, since from here on Lines_ describes that file and
    // the Changed marks are gone.
    AdoptLines(lines);
    Modified = false;
}

}  // namespace nuv
