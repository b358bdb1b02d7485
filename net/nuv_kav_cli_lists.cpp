/*
 * Reads the client, ban, admin and access lists and the text messages that a TKAVListLineSource
 * delivers line by line. A list comes either as tag lines, looked up through TagLine, or as
 * compact lines, whose items of tag, hex length and value are cut out by NextItem. The list
 * readers take a count line through ReadListCount and then one line per entry;
 * ReadClientListChanges instead applies that many edit lines to an existing list. Bad counts and
 * malformed compact lines raise, while a tag line without elements just gives an entry without
 * texts.
 */
#include "net/nuv_kav_cli_lists.h"

#include <cstring>

#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_loop_locker.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_kav_tag_markup.h"

namespace nuv {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

enum TlvLength { tlv_Ok, tlv_NotHex, tlv_Short };

// One hex length prefix at p with `left` characters available. A first pair
// above 0x80 announces that many further pairs; more than four (a pair
// above "84") is no length this protocol knows.
TlvLength DecodeTlvLength(const char* p, int32_t left, uint32_t& value, int32_t& used) {
    if (left < 2) return tlv_Short;
    const int h = HexValue(p[0]);
    const int l = HexValue(p[1]);
    if (h < 0 || l < 0) return tlv_NotHex;
    const uint32_t b = uint32_t(h * 16 + l);
    // Up to 0x80 the pair is the length itself: "1F" gives 31 and uses 2 characters.
    if (b <= 0x80) {
        value = b;
        used = 2;
        return tlv_Ok;
    }
    const int32_t pairs = int32_t(b - 0x80);
    if (pairs > 4) return tlv_NotHex;
    if (left < 2 + 2 * pairs) return tlv_Short;
    // Pairs are joined high byte first: "82012C" announces two pairs, 01 and 2C, giving 300 with 6
    // characters used. Four pairs fill the 32 bits exactly, so the shift loses nothing.
    uint32_t v = 0;
    for (int32_t i = 0; i < pairs; ++i) {
        const int a = HexValue(p[2 + 2 * i]);
        const int c = HexValue(p[3 + 2 * i]);
        if (a < 0 || c < 0) return tlv_NotHex;
        v = (v << 8) | uint32_t(a * 16 + c);
    }
    value = v;
    used = 2 + 2 * pairs;
    return tlv_Ok;
}

// One item of a compact line: tag, prefix, value. `p` advances past it.
struct TlvItem {
    char Tag = 0;
    const char* Value = nullptr;
    int32_t Len = 0;
};

// tlv_Ok with the item; tlv_NotHex for a bad prefix; tlv_Short when the
// prefix or the value would run past `end`.
TlvLength NextItem(const char*& p, const char* end, TlvItem& item) {
    // The caller guarantees p < end. When only the tag is left, the prefix decoder gets 0
    // characters and answers tlv_Short.
    item.Tag = *p;
    uint32_t n = 0;
    int32_t used = 0;
    const TlvLength r = DecodeTlvLength(p + 1, int32_t(end - p - 1), n, used);
    if (r != tlv_Ok) return r;
    const char* value = p + 1 + used;
    // Compared unsigned, so a length such as FFFFFFFF stays huge and is refused instead of turning
    // negative. p moves only after this check, so a failed call leaves it on the bad item.
    if (n > uint32_t(end - value)) return tlv_Short;
    item.Value = value;
    item.Len = int32_t(n);
    p = value + n;
    return tlv_Ok;
}

// Bytes are compared unsigned; with a signed char, letters above 0x7F would be negative and be
// trimmed as blanks. Control characters count as blanks too.
void TrimBytes(const char*& p, int32_t& len) {
    while (len > 0 && uint8_t(p[0]) <= 32) {
        ++p;
        --len;
    }
    while (len > 0 && uint8_t(p[len - 1]) <= 32) --len;
}

UnicodeString Utf8Text(const char* p, int32_t len) {
    UnicodeString s;
    Utf8BufToUnicode(s, p, len);
    return s;
}

// Each byte becomes the character of the same number, so E9 gives U+00E9. Used when there is
// neither a UTF-8 flag nor a converter.
UnicodeString Widen(const char* p, int32_t len) {
    UnicodeString s(size_t(len > 0 ? len : 0), u'\0');
    for (int32_t i = 0; i < len; ++i) s[size_t(i)] = char16_t(uint8_t(p[i]));
    return s;
}

// A list entry's decoding by its charset flag.
UnicodeString DecodeValue(bool utf8, const char* p, int32_t len, const TAnsiUnicodeConverter& conv) {
    return utf8 ? Utf8Text(p, len) : conv.BufToUnicode(p, len);
}

int64_t Int64Or0(const char* p, int32_t len) {
    int64_t v = 0;
    return TryBufToInt64(p, len, v) ? v : 0;
}

// The tag lines of the lists (markup elements, values trimmed).
class TagLine {
public:
    // capacity must not exceed the 30 slots of elements_. The table points into this same object,
    // so a copied TagLine would go on using the elements of the first. A line that does not parse
    // counts as one without elements.
    TagLine(const char* p, int32_t len, int32_t capacity) {
        table_.Elements = elements_;
        table_.Capacity = capacity;
        if (ParseTagElements(table_, p, len) < 0) table_.Count = 0;
    }
    int32_t Count() const { return table_.Count; }
    // The trimmed value of the first element of that tag; false when absent.
    bool Get(const char* tag, const char*& p, int32_t& len) const {
        const TagElement* e = FindTagElement(table_, tag, int32_t(std::strlen(tag)));
        if (!e) return false;
        p = e->Value;
        len = e->ValueLen;
        TrimBytes(p, len);
        return true;
    }
    // An absent tag and an empty value both give an empty text; use Get where the difference
    // matters.
    UnicodeString Text(const char* tag, const TAnsiUnicodeConverter& conv) const {
        const char* p;
        int32_t len;
        return Get(tag, p, len) ? conv.BufToUnicode(p, len) : UnicodeString();
    }
    AnsiString Bytes(const char* tag) const {
        const char* p;
        int32_t len;
        return Get(tag, p, len) ? AnsiString(p, size_t(len)) : AnsiString();
    }

private:
    TagElement elements_[30];
    TagElementTable table_;
};

// "BC" gives the band and the type from the band text; missing: clt_PC.
template <class Rec>
void BandAndType(const TagLine& t, Rec& rec, const TAnsiUnicodeConverter& conv) {
    const char* p;
    int32_t len;
    if (t.Get("BC", p, len)) {
        rec.BandChannel = conv.BufToUnicode(p, len);
        rec.ClientType = ClientTypeFromBandText(p, len);
    } else {
        rec.BandChannel.clear();
        rec.ClientType = clt_PC;
    }
}

// "CM", a number 0..2, overrides the type.
template <class Rec>
void TypeOverride(const TagLine& t, Rec& rec) {
    // Call this after BandAndType, which sets the type in both of its branches and would undo the
    // override. A value that is not a number or is out of range leaves the type as it was.
    const char* p;
    int32_t len;
    int32_t v = 0;
    if (t.Get("CM", p, len) && TryBufToInt(p, len, v) && v >= 0 && v <= 2) rec.ClientType = uint8_t(v);
}

}  // namespace

// ---- One client line ----------------------------------------------------------

bool ParseClientStatusHex(const char* p, TKAVClientRec& rec) {
    // The caller must provide two readable characters. For example "96" is 1001 0110 in bits:
    // Status 2, LoFlag 1, Muted 0, ClientType 1, Utf8Texts 1.
    const int h = HexValue(p[0]);
    const int l = HexValue(p[1]);
    if (h < 0 || l < 0) return false;
    const uint8_t b = uint8_t(h * 16 + l);
    // The value 3 is refused in either two-bit field before anything is stored, so a false result
    // leaves the record unchanged.
    if ((b & 0x03) == 0x03 || (b & 0x30) == 0x30) return false;
    rec.Status = b & 0x03;
    rec.LoFlag = (b & 0x04) ? 1 : 0;
    rec.Muted = (b & 0x08) ? 1 : 0;
    rec.ClientType = (b >> 4) & 0x03;
    rec.Utf8Texts = (b & 0x80) ? 1 : 0;
    return true;
}

// After the two status digits come the items: "203Bob" is tag '2', length 3 and the name Bob.
// Fields without an item keep what rec held, so pass a new or cleared record. When a tag repeats,
// its last item wins.
void ParseClientLineTLV(const char* p, int32_t len, TKAVClientRec& rec, const TAnsiUnicodeConverter* converter) {
    if (len < 2) throw Exception("Data is too short");
    // The status has to be read before the items, because its top bit decides how their texts are
    // decoded.
    if (!ParseClientStatusHex(p, rec)) throw Exception("Invalid status");
    const char* q = p + 2;
    const char* end = p + len;
    while (q < end) {
        TlvItem item;
        const TlvLength r = NextItem(q, end, item);
        if (r == tlv_NotHex) throw Exception("Invalid TLV");
        if (r == tlv_Short) throw Exception("Invalid format client line");
        UnicodeString* field = nullptr;
        switch (item.Tag) {
            case '8': field = &rec.Id; break;
            case '2': field = &rec.Name; break;
            case '5': field = &rec.Country; break;
            case '6': field = &rec.City; break;
            case '3': field = &rec.BandChannel; break;
            case '4': field = &rec.Description; break;
            // An unknown tag is skipped, not refused; NextItem has already moved q past its value.
            default: continue;
        }
        if (rec.Utf8Texts)
            Utf8BufToUnicode(*field, item.Value, item.Len);
        else if (converter)
            *field = converter->BufToUnicode(item.Value, item.Len);
        else
            *field = Widen(item.Value, item.Len);
    }
}

void ParseClientLineTags(const char* p, int32_t len, TKAVClientRec& rec, const TAnsiUnicodeConverter& converter) {
    const TagLine t(p, len, 30);
    // A line without elements empties the texts but leaves status, flags and type as they were in
    // rec.
    if (t.Count() <= 0) {
        rec.Id.clear();
        rec.Name.clear();
        rec.Country.clear();
        rec.City.clear();
        rec.BandChannel.clear();
        rec.Description.clear();
        return;
    }
    rec.Utf8Texts = 0;
    const char* v;
    int32_t n;
    rec.Status = vs_Available;
    rec.LoFlag = 0;
    if (t.Get("S", v, n)) {
        // "0" to "2" are the plain states. "5" and "6" stand for states 0 and 1 with LoFlag set,
        // and any other value, an empty one included, becomes vs_Absent with LoFlag. Without "S"
        // the client is available.
        if (n == 1 && v[0] >= '0' && v[0] <= '2') {
            rec.Status = uint8_t(v[0] - '0');
        } else if (n == 1 && (v[0] == '5' || v[0] == '6')) {
            rec.Status = uint8_t(v[0] - '5');
            rec.LoFlag = 1;
        } else {
            rec.Status = vs_Absent;
            rec.LoFlag = 1;
        }
    }
    // Any value that does not begin with '0' mutes; a missing or empty one does not.
    rec.Muted = (t.Get("M", v, n) && n > 0 && v[0] != '0') ? 1 : 0;
    rec.Country = t.Text("NN", converter);
    rec.City = t.Text("CT", converter);
    if (t.Get("BC", v, n) && n > 0) {
        rec.BandChannel = converter.BufToUnicode(v, n);
        rec.ClientType = ClientTypeFromBandText(v, n);
    } else {
        rec.BandChannel.clear();
    }
    // Comes after "BC" because it overrides the type derived from the band text. With neither tag,
    // ClientType keeps the value rec came with.
    if (t.Get("CL", v, n) && n > 0 && v[0] >= '0' && v[0] <= '2') rec.ClientType = uint8_t(v[0] - '0');
    rec.Name = t.Text("ON", converter);
    rec.Id = t.Text("ID", converter);
    rec.Description = t.Text("DS", converter);
}

// Never returns; ApplyChange relies on that, since it goes on to use the index and length it has
// just checked.
void RaiseClientListFormatError(const char* reason, const char* p, int32_t len) {
    AnsiString m = "Unknown client list format: ";
    m += reason;
    m += ": ";
    if (len > 0) m.append(p, size_t(len));
    throw Exception(std::move(m));
}

namespace {

// The list a change line works on, entries moved in place.
class DirectList {
public:
    // Size, At, Insert and Erase have the same form here as in IndexedList, so ApplyChange can
    // work on either.
    explicit DirectList(TKAVClientsArray& list) : list_(list) {}
    uint32_t Size() const { return uint32_t(list_.size()); }
    TKAVClientRec& At(uint32_t i) { return list_[i]; }
    void Insert(uint32_t i, TKAVClientRec&& rec) { list_.insert(list_.begin() + i, std::move(rec)); }
    void Erase(uint32_t i, uint32_t n) { list_.erase(list_.begin() + i, list_.begin() + i + n); }

private:
    TKAVClientsArray& list_;
};

// A batch of change lines works on an order of indexes into a pool of
// records, so an insert or delete moves 4-byte indexes instead of whole
// records; Finish moves the records into place once.
class IndexedList {
public:
    // The order is allocated before the records leave the caller's list, so
    // a failing allocation loses nothing.
    explicit IndexedList(TKAVClientsArray& list) : list_(list), order_(list.size()) {
        for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
        // From here until Finish the caller's list is empty, so every path must reach Finish or
        // the entries are lost.
        pool_.swap(list);
    }
    uint32_t Size() const { return uint32_t(order_.size()); }
    TKAVClientRec& At(uint32_t i) { return pool_[order_[i]]; }
    // The record goes to the end of the pool and only its index is put in place: with A, B, C in
    // order 0 1 2, inserting X at 1 gives the order 0 3 1 2.
    void Insert(uint32_t i, TKAVClientRec&& rec) {
        pool_.push_back(std::move(rec));
        order_.insert(order_.begin() + i, uint32_t(pool_.size() - 1));
    }
    // Only the indexes go; the erased records stay in the pool until this object is destroyed.
    void Erase(uint32_t i, uint32_t n) { order_.erase(order_.begin() + i, order_.begin() + i + n); }
    void Finish() {
        TKAVClientsArray out(order_.size());
        // An index stands in the order at most once, so no record is moved from twice. Call Finish
        // a single time, as it leaves the pool with emptied records.
        for (size_t k = 0; k < order_.size(); ++k) out[k] = std::move(pool_[order_[k]]);
        list_.swap(out);
    }

private:
    TKAVClientsArray& list_;
    std::vector<uint32_t> order_;
    TKAVClientsArray pool_;
};

template <class List>
void ApplyChange(List& list, const char* p, int32_t len, const TAnsiUnicodeConverter& converter) {
    // A change line is four hex digits of index, one command character, then the data: "0003-2"
    // deletes the two entries 3 and 4. All checks of the index are made against the list as it is
    // now.
    if (len < 5) RaiseClientListFormatError("Wrong length", p, len);
    uint32_t index = 0;
    if (!TryHexBufToInt(p, 4, index)) RaiseClientListFormatError("Wrong index", p, len);
    const uint32_t size = list.Size();
    const char* data = p + 5;
    const int32_t dataLen = len - 5;
    switch (p[4]) {
        case '*':
            if (index >= size) RaiseClientListFormatError("Wrong index", p, len);
            // Four index digits, the command and two status digits make 7; ParseClientStatusHex
            // reads its two characters without a length to check.
            if (len < 7) RaiseClientListFormatError("Wrong length", p, len);
            ParseClientStatusHex(data, list.At(index));
            break;
        case '+': {
            // Here index may equal size, which appends; the other commands need an entry that
            // exists.
            if (index > size) RaiseClientListFormatError("Wrong index", p, len);
            TKAVClientRec rec;
            // The entry is parsed in full before it is inserted, so a malformed line raises with
            // the list unchanged.
            ParseClientLineTLV(data, dataLen, rec, &converter);
            // Entries move rather than copy; list entries carry no report
            // number that a rebuilt array would reset.
            list.Insert(index, std::move(rec));
            break;
        }
        case '-': {
            int32_t count = 0;
            if (!TryBufToInt(data, dataLen, count)) RaiseClientListFormatError("Wrong delete count", p, len);
            if (index >= size) RaiseClientListFormatError("Wrong index", p, len);
            // index is below size at this point, so the subtraction cannot wrap, and comparing
            // this way avoids an overflow that index + count could have. A count of 0 deletes
            // nothing.
            if (count < 0 || uint32_t(count) > size - index) throw Exception("Invalid delete count");
            list.Erase(index, uint32_t(count));
            break;
        }
        case '=': {
            if (index >= size) RaiseClientListFormatError("Wrong index", p, len);
            TKAVClientRec& rec = list.At(index);
            // The parser sets only the fields present on the line; without the clearing, the old
            // entry's texts would show through.
            ClearClientRec(rec);
            ParseClientLineTLV(data, dataLen, rec, &converter);
            break;
        }
        default:
            RaiseClientListFormatError("Wrong command", p, len);
    }
}

}  // namespace

// For a single line, editing in place is enough: there is no order to build and no Finish to call.
// ReadClientListChanges uses the indexed form for batches.
void ApplyClientChangeLine(TKAVClientsArray& list, const char* p, int32_t len, const TAnsiUnicodeConverter& converter) {
    DirectList direct(list);
    ApplyChange(direct, p, len, converter);
}

// The index is written like an item's length: "0A" gives 10 with used 2, provided the cache has at
// least 11 entries. With a cache size of 0 or less every index is refused. used is set only on
// success.
int32_t ParseCacheIndex(const char* p, int32_t len, int32_t cacheSize, int32_t& used) {
    uint32_t v = 0;
    int32_t n = 0;
    if (DecodeTlvLength(p, len, v, n) != tlv_Ok || v >= uint32_t(cacheSize < 0 ? 0 : cacheSize))
        throw Exception("Cache index is out of cache range");
    used = n;
    return int32_t(v);
}

// ---- Lists ---------------------------------------------------------------------

int32_t ReadListCount(TKAVListLineSource& src, const char* what, bool checkTimeout) {
    AnsiString line;
    src.ReadLine(line);
    // Checked before the number is parsed, so that a timed-out read is not reported as an invalid
    // count.
    if (checkTimeout) src.CheckTimedOut();
    int32_t n = 0;
    if (!TryBufToInt(line.data(), int32_t(line.size()), n) || n < 0)
        throw Exception(AnsiString("invalid number of lines at ") + what);
    // The limit is enforced before callers size their arrays by this number, so a huge count
    // cannot cause a huge allocation.
    if (n > kKAVMaxListEntries) throw Exception(AnsiString("too many lines at ") + what + ": " + IntToStrA(n));
    return n;
}

TKAVClientsArray ReadClientListTags(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter) {
    const int32_t n = ReadListCount(src, "list of client", true);
    TKAVClientsArray list(static_cast<size_t>(n));
    AnsiString line;
    // Exactly as many lines are read as the count announced, which leaves the source just behind
    // the list.
    for (auto& rec : list) {
        src.ReadLine(line);
        ParseClientLineTags(line.data(), int32_t(line.size()), rec, converter);
    }
    return list;
}

namespace {

// A count line, then one entry per line, each filled by parse(p, len, entry).
template <class Array, class Parse>
Array ReadEntries(TKAVListLineSource& src, const char* what, Parse parse) {
    const int32_t n = ReadListCount(src, what);
    // The result has one entry per announced line, even where parse returns early and leaves its
    // entry at the defaults. If parse raises, no partial list is returned and the remaining lines
    // are still unread.
    Array list(static_cast<size_t>(n));
    AnsiString line;
    for (auto& rec : list) {
        src.ReadLine(line);
        parse(line.data(), int32_t(line.size()), rec);
    }
    return list;
}

// Calls use(item) for each item of a compact list line from q on; an item
// whose prefix is bad or runs past the end goes to bad(item), which raises.
template <class Bad, class Use>
void ForEachItem(const char* q, const char* end, Bad bad, Use use) {
    while (q < end) {
        TlvItem item;
        // NextItem does not advance q on failure, so a bad() that returned would make this loop
        // repeat the same item for ever.
        if (NextItem(q, end, item) != tlv_Ok) bad(item);
        use(item);
    }
}

// Items '2' Name, '3' BandChannel, '5' Country and '6' City of a compact
// list line, decoded by its charset flag; false for any other tag.
template <class Rec>
bool TakeTextItem(const TlvItem& item, bool utf8, const TAnsiUnicodeConverter& converter, Rec& rec) {
    UnicodeString* field = nullptr;
    switch (item.Tag) {
        case '2': field = &rec.Name; break;
        case '3': field = &rec.BandChannel; break;
        case '5': field = &rec.Country; break;
        case '6': field = &rec.City; break;
        default: return false;
    }
    *field = DecodeValue(utf8, item.Value, item.Len, converter);
    return true;
}

}  // namespace

TKAVClientsArray ReadClientListCompact(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter) {
    return ReadEntries<TKAVClientsArray>(src, "list of client", [&](const char* p, int32_t len, TKAVClientRec& rec) {
        ParseClientLineTLV(p, len, rec, &converter);
    });
}

// Lines apply in order, and each index counts in the list as the lines before it left it: "0000-1"
// sent twice removes the first two entries.
void ReadClientListChanges(TKAVListLineSource& src, TKAVClientsArray& list, const TAnsiUnicodeConverter& converter) {
    const int32_t n = ReadListCount(src, "list of client", true);
    // Built only after the count has been read, so a bad count raises while the caller's list is
    // still whole.
    IndexedList indexed(list);
    AnsiString line;
    try {
        for (int32_t i = 0; i < n; ++i) {
            src.ReadLine(line);
            src.CheckTimedOut();
            ApplyChange(indexed, line.data(), int32_t(line.size()), converter);
        }
    } catch (...) {
        indexed.Finish();  // the lines applied so far stay applied
        throw;
    }
    indexed.Finish();
}

TKAVBlockMuteArray ReadBlockMuteTags(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter) {
    return ReadEntries<TKAVBlockMuteArray>(src, "list of bans", [&](const char* p, int32_t len, TKAVBlockMuteRec& rec) {
        const TagLine t(p, len, 20);
        if (t.Count() <= 0) return;
        rec.InfoAI = t.Text("AI", converter);
        rec.Country = t.Text("NN", converter);
        rec.City = t.Text("CT", converter);
        rec.Name = t.Text("ON", converter);
        BandAndType(t, rec, converter);
        TypeOverride(t, rec);
        // Kept as the bytes received, without charset conversion, whereas the client and admin
        // lists decode their Id to Unicode.
        rec.Id = t.Bytes("ID");
        const char* v;
        int32_t n;
        rec.NumberRT = t.Get("RT", v, n) ? Int64Or0(v, n) : 0;
    });
}

// The line is a charset flag, a type digit and then items: "12203Bob" is UTF-8, type 2, with the
// name Bob.
void ParseBlockMuteLineCompact(const char* p, int32_t len, TKAVBlockMuteRec& rec, const TAnsiUnicodeConverter& converter) {
    if (len < 4) throw Exception("wrong length");
    if (p[0] != '0' && p[0] != '1') throw Exception("wrong charset flag");
    if (p[1] < '0' || p[1] > '2') throw Exception("wrong client type");
    const bool utf8 = p[0] == '1';
    rec.ClientType = uint8_t(p[1] - '0');
    UnicodeString ai9, aiA;
    ForEachItem(
        p + 2, p + len, [](const TlvItem& item) { throw Exception(AnsiString("Invalid TLV for tag \"") + item.Tag + "\""); },
        [&](const TlvItem& item) {
            if (TakeTextItem(item, utf8, converter, rec)) return;
            switch (item.Tag) {
                case '8': rec.Id.assign(item.Value, size_t(item.Len)); break;
                // '9' goes through the converter and 'A' is read as UTF-8, whatever the line's
                // charset flag says.
                case '9': ai9 = converter.BufToUnicode(item.Value, item.Len); break;
                case 'A': aiA = Utf8Text(item.Value, item.Len); break;
                case 'B': rec.NumberRT = Int64Or0(item.Value, item.Len); break;
                case 'C': rec.NumberC = Int64Or0(item.Value, item.Len); break;
                default: break;
            }
        });
    // Decided after the loop because the two items may come in either order; a non-empty 'A' wins
    // over '9'.
    rec.InfoAI = aiA.empty() ? ai9 : aiA;
}

TKAVBlockMuteArray ReadBlockMuteCompact(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter) {
    return ReadEntries<TKAVBlockMuteArray>(src, "list of bans", [&](const char* p, int32_t len, TKAVBlockMuteRec& rec) {
        ParseBlockMuteLineCompact(p, len, rec, converter);
    });
}

TKAVAdminsArray ReadAdminsTags(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter) {
    return ReadEntries<TKAVAdminsArray>(src, "list of admins", [&](const char* p, int32_t len, TKAVAdminRec& rec) {
        const TagLine t(p, len, 20);
        if (t.Count() <= 0) return;
        rec.Country = t.Text("NN", converter);
        rec.City = t.Text("CT", converter);
        BandAndType(t, rec, converter);
        TypeOverride(t, rec);
        rec.Name = t.Text("ON", converter);
        rec.Id = t.Text("ID", converter);
    });
}

void ParseAdminLineCompact(const char* p, int32_t len, TKAVAdminRec& rec, const TAnsiUnicodeConverter& converter) {
    const AnsiString prefix = "Unknown blocks/mutes list format: ";
    // Emptied before the checks below, so a line that is refused does not leave the texts of an
    // earlier one in a reused record.
    rec.Country.clear();
    rec.City.clear();
    rec.BandChannel.clear();
    rec.Name.clear();
    rec.Id.clear();
    rec.ClientType = 0;
    if (len < 4) throw Exception(prefix + "wrong length");
    if (p[0] != '0' && p[0] != '1') throw Exception(prefix + "wrong charset flag");
    if (p[1] < '0' || p[1] > '2') throw Exception(prefix + "wrong client type");
    const bool utf8 = p[0] == '1';
    rec.ClientType = uint8_t(p[1] - '0');
    ForEachItem(
        p + 2, p + len,
        [&](const TlvItem&) { throw Exception(prefix + "Invalid TLV: \"" + AnsiString(p, size_t(len)) + "\""); },
        [&](const TlvItem& item) {
            if (TakeTextItem(item, utf8, converter, rec)) return;
            switch (item.Tag) {
                // Decoded by the line's charset flag like the other texts, since Id is Unicode
                // here and raw bytes in the ban and access lists.
                case '8': rec.Id = DecodeValue(utf8, item.Value, item.Len, converter); break;
                case 'C': rec.NumberC = Int64Or0(item.Value, item.Len); break;
                default: break;
            }
        });
}

TKAVAdminsArray ReadAdminsCompact(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter) {
    return ReadEntries<TKAVAdminsArray>(src, "list of admins", [&](const char* p, int32_t len, TKAVAdminRec& rec) {
        ParseAdminLineCompact(p, len, rec, converter);
    });
}

TKAVRightsArray ReadAccessTags(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter) {
    return ReadEntries<TKAVRightsArray>(src, "access list", [&](const char* p, int32_t len, TKAVRightRec& rec) {
        const TagLine t(p, len, 20);
        const char* v;
        int32_t n;
        int64_t ai = 0;
        // Set when "AI" is missing, not a number or 0.
        rec.FlagAI = !t.Get("AI", v, n) || !TryBufToInt64(v, n, ai) || ai == 0;
        // FlagAI is set before this return, so a line without elements still comes back with the
        // flag on.
        if (t.Count() <= 0) return;
        rec.Country = t.Text("NN", converter);
        rec.City = t.Text("CT", converter);
        BandAndType(t, rec, converter);
        rec.Name = t.Text("ON", converter);
        rec.Id = t.Bytes("ID");
    });
}

void ParseAccessLineCompact(const char* p, int32_t len, TKAVRightRec& rec, const TAnsiUnicodeConverter& converter) {
    // Resets the whole record before the format check, so neither a refused line nor a missing
    // item leaves old values behind.
    rec = TKAVRightRec{};
    if (len < 4 || (p[0] != '0' && p[0] != '1') || (p[1] != '0' && p[1] != '1'))
        throw Exception("Unknown access list format");
    const bool utf8 = p[0] == '1';
    // '0' turns the flag on and '1' turns it off, matching the tag form, where an "AI" of 0 sets
    // it.
    rec.FlagAI = p[1] == '0';
    ForEachItem(
        p + 2, p + len, [](const TlvItem&) { throw Exception("Unknown access list format"); },
        [&](const TlvItem& item) {
            if (TakeTextItem(item, utf8, converter, rec)) return;
            switch (item.Tag) {
                // In access lines the Id has tag '0'; an '8' item, which holds the Id in the other
                // compact lists, is skipped here.
                case '0': rec.Id.assign(item.Value, size_t(item.Len)); break;
                case 'C': rec.NumberC = Int64Or0(item.Value, item.Len); break;
                default: break;
            }
        });
}

TKAVRightsArray ReadAccessCompact(TKAVListLineSource& src, const TAnsiUnicodeConverter& converter) {
    return ReadEntries<TKAVRightsArray>(src, "access list", [&](const char* p, int32_t len, TKAVRightRec& rec) {
        ParseAccessLineCompact(p, len, rec, converter);
    });
}

// ---- Text messages ----------------------------------------------------------------

std::unique_ptr<TKAVMessage> ReadTextMessage(TKAVListLineSource& src, const TKAVMessageReadContext& ctx) {
    AnsiString line;
    src.ReadLine(line);
    src.CheckTimedOut();
    int32_t n = 0;
    // The count covers the sender line, the text lines and the closing flag line, so 5 means three
    // lines of text, and anything below 2 cannot be a message.
    if (!TryBufToInt(line.data(), int32_t(line.size()), n) || n < 2) return nullptr;
    // Raised outside the try block, so it reaches the caller, unlike an Exception raised inside,
    // which only drops the message.
    if (n > kKAVMaxListEntries) throw Exception("too many lines at message: " + IntToStrA(n));
    try {
        auto m = std::make_unique<TKAVMessage>(KAV_MESSAGE_RECEIVED);
        src.ReadLine(line);
        src.CheckTimedOut();
        const UnicodeString sender = ctx.Utf8Sender ? Utf8Text(line.data(), int32_t(line.size()))
                                                    : ctx.Converter->BufToUnicode(line.data(), int32_t(line.size()));
        TKAVClientRec found;
        if (ctx.FindSender && ctx.FindSender(sender, found)) {
            CopyClientRecFields(m->PeerRecord, found);
        } else {
            // Without a lookup, or when it finds nothing, the peer record carries just the Id, and
            // that is the sender text as received.
            m->PeerRecord.Id = sender;
        }
        int32_t kept = 0, cut = 0;
        int64_t keptBytes = 0;
        for (int32_t i = 0; i < n - 2; ++i) {
            src.ReadLine(line);
            src.CheckTimedOut();
            // Once a line is cut, so is every line after it: no holes.
            if (cut > 0 || kept >= kKAVMaxMessageLines ||
                keptBytes + int64_t(line.size()) > kKAVMaxMessageBytes) {
                // Cut lines are still read from the source and only not stored; otherwise the next
                // read would take a text line for the flag.
                ++cut;
                continue;
            }
            ++kept;
            keptBytes += int64_t(line.size());
            m->AppendRawText(line.data(), int32_t(line.size()));
            m->AddLine(ctx.Utf8Text ? Utf8Text(line.data(), int32_t(line.size()))
                                    : ctx.Converter->BufToUnicode(line.data(), int32_t(line.size())));
        }
        // The notice goes to the displayed lines only. RawText stays free of it, so the locker's
        // check below sees only what the sender wrote.
        if (cut > 0) m->AddLine(u"... " + IntToStrU(cut) + (cut == 1 ? u" line cut" : u" lines cut"));
        src.ReadLine(line);
        src.CheckTimedOut();
        if (line.size() != 1 || (line[0] != 'A' && line[0] != 'P')) throw Exception("Invalid message's private flag");
        m->Private = line[0] == 'P';
        // Only a private message is put to the locker, with its undecoded bytes; in other cases
        // AutoReplyAllowed keeps the value the message was created with.
        if (m->Private && ctx.Locker) m->AutoReplyAllowed = ctx.Locker->Check(sender, m->RawText, ctx.Now);
        return m;
    } catch (const Exception&) {
        // A malformed message is dropped; the session goes on.
        return nullptr;
    }
}

}  // namespace nuv
