// The configuration file: UTF-8 text of "[section]" headers and
// "key=value" lines. The whole file is loaded at creation, reads are
// answered from memory, writes and deletions are recorded, and a modified
// file is saved when the object is destroyed (or by UpdateFile). A save
// keeps every line it did not change (comments, blank lines, spacing),
// and replaces the file in one rename after the new content is on disk, so
// the file is always either the old or the new version.
//
// Also here: TUnicodeStringList, the list of UTF-16 names with an owned
// object per entry, and ReadTextLine, the line reader over a text handle.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_str_bld.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EIniFileUTF8Exception, Exception);
// "Invalid characters on text line %d"
NUV_DECLARE_EXCEPTION(EIniFileUTF8ExceptionInvalidCharacters, EIniFileUTF8Exception);
// "Wrong format on text line %d"
NUV_DECLARE_EXCEPTION(EIniFileUTF8ExceptionWrongFormat, EIniFileUTF8Exception);

// Two bytes per unit, low byte first; back again with an odd last byte
// dropped.
AnsiString UnicodeToRawBytes(const UnicodeString& text);
UnicodeString RawBytesToUnicode(const AnsiString& bytes);

// What a list entry can own.
class TListObject {
public:
    virtual ~TListObject() = default;
};

// Names in insertion order (or sorted, when Sorted is set before the first
// add), each with an owned object. Not case-sensitive by default: names
// match ignoring the case of ASCII letters.
class TUnicodeStringList : public TListObject {
public:
    bool CaseSensitive = false;
    bool Sorted = false;  // a sorted list keeps one entry per name

    int32_t Count() const { return static_cast<int32_t>(Items_.size()); }
    // Looking a name up costs the same however long the list is (an index
    // by name, kept as names are added and rebuilt after other changes), so
    // a file of n keys loads in time proportional to n. One thread at a time.
    int32_t Add(const UnicodeString& name) { return AddObject(name, nullptr); }
    int32_t AddObject(const UnicodeString& name, std::unique_ptr<TListObject> object);
    UnicodeString Get(int32_t index) const;
    TListObject* GetObject(int32_t index) const;
    // First match, or -1.
    int32_t IndexOf(const UnicodeString& name) const;
    // Search by halving; meaningful on a sorted list only. The index of the
    // match, or where the name would go.
    bool Find(const UnicodeString& name, int32_t& index) const;
    void Delete(int32_t index);
    void Clear() {
        Items_.clear();
        indexed_ = false;
    }
    // <0, 0, >0 under the list's case rule.
    int CompareNames(const UnicodeString& a, const UnicodeString& b) const;

private:
    struct Item {
        AnsiString Raw;  // UnicodeToRawBytes of the name
        std::unique_ptr<TListObject> Object;
    };
    std::vector<Item> Items_;
    // The name under the list's case rule -> the first index with it.
    UnicodeString IndexKey(const UnicodeString& name) const;
    mutable std::unordered_map<UnicodeString, int32_t> index_;
    mutable bool indexed_ = false;
    mutable bool indexedCaseSensitive_ = false;
};

// Reads one line up to LF (consumed; CRs before it cut) or up to a 0x04
// byte (left unread) or the end of the file, into the builder (NUL after
// the bytes). 0 or the read's code.
int ReadTextLine(TTextFile& f, TStringBldA& line);
// Raises the reading-file error of the handle's name.
void ReadTextLineOrRaise(TTextFile& f, TStringBldA& line);

UnicodeString BoolToText(bool b);   // "TRUE" / "FALSE"
UnicodeString BoolToYesNo(bool b);  // "Yes" / "No"

struct TFormatSettings {
    char DecimalSeparator = '.';
};

class TIniFileUTF8 {
public:
    // Loads the file. A missing file gives an empty object unless mustExist.
    TIniFileUTF8(const AnsiString& fileName, bool mustExist);
    // Saves when Modified. Raises a save failure, except while another
    // exception unwinds (the save is then attempted and its failure
    // dropped). Hold the object on the stack, or call UpdateFile first.
    ~TIniFileUTF8() noexcept(false);
    TIniFileUTF8(const TIniFileUTF8&) = delete;
    TIniFileUTF8& operator=(const TIniFileUTF8&) = delete;

    // Creates section and key (appended) when missing. A name or value that
    // the file could not carry back (line breaks and other control
    // characters, a lone surrogate; '=' in a key; ']' in a section name;
    // blanks or tabs at either end of a name) raises
    // EIniFileUTF8ExceptionInvalidCharacters or ...WrongFormat.
    void WriteString(const UnicodeString& section, const UnicodeString& key,
                     const UnicodeString& value);
    bool DeleteKey(const UnicodeString& section, const UnicodeString& key);

    UnicodeString ReadRaw(const UnicodeString& section, const UnicodeString& key,
                          const UnicodeString& def) const;
    UnicodeString ReadString(const UnicodeString& section, const UnicodeString& key,
                             const UnicodeString& def) const;
    UnicodeString ReadStringTrimLeft(const UnicodeString& section, const UnicodeString& key,
                                     const UnicodeString& def) const;
    UnicodeString ReadStringDefaults(const UnicodeString& section, const UnicodeString& key,
                                     const UnicodeString& defMissing,
                                     const UnicodeString& defEmpty) const;
    int32_t ReadInteger(const UnicodeString& section, const UnicodeString& key, int32_t def) const;
    int32_t ReadIntegerEx(const UnicodeString& section, const UnicodeString& key,
                          int32_t defMissing, int32_t defEmpty, int32_t defInvalid) const;
    int64_t ReadInt64(const UnicodeString& section, const UnicodeString& key, int64_t def) const;
    bool ReadBool(const UnicodeString& section, const UnicodeString& key, bool def) const;
    bool ReadBoolOrInteger(const UnicodeString& section, const UnicodeString& key,
                           bool def) const;
    float ReadFloat(const UnicodeString& section, const UnicodeString& key, float def,
                    const TFormatSettings& settings) const;

    // Writes the file now (what the destructor does when Modified).
    void UpdateFile();

    bool Modified = false;
    bool Loaded = false;
    AnsiString FileName;
    TUnicodeStringList Sections;  // objects: the key lists (TUnicodeStringList)
    bool MustExist = false;
    // A save writes the header of a section without keys too (otherwise it
    // is dropped); deleting a section's last key then leaves its header.
    bool KeepEmptySections = false;
    TStringBldA LineBuffer;

    // One physical line of the loaded (or last saved) file.
    struct TLine;

private:
    void LoadFromFile();
    const UnicodeString* FindValue(const UnicodeString& section, const UnicodeString& key) const;
    AnsiString BuildContent(std::vector<TLine>& lines) const;
    void AdoptLines(std::vector<TLine>& lines);

    std::vector<TLine> Lines_;
    int UncaughtAtCreate_ = 0;
};

}  // namespace nuv
