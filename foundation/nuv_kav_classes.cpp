/*
 * Keeps a list of byte-string keys, each with an object pointer, and converts durations between
 * text, parts and seconds. Keys are zero-filled to whole 8-byte words so that they can be compared
 * a word at a time, and the list stays sorted in that order, so lookups halve the range. The same
 * signed or unsigned order must serve every search and insertion, which is why the list fixes it
 * at construction. The array is longer than the list: entries from count_ up to the capacity are
 * blank spares. Durations pass through TDurationParts on the way in and out.
 */
#include "foundation/nuv_kav_classes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nuv {

void MakeWordPaddedKeyBuf(AnsiString& key, const char* p, int32_t len) {
    if (len <= 0 || p == nullptr) {
        key.clear();
        return;
    }
    // Rounds up to a multiple of 8: length 5 gives 8, 8 stays 8, 9 gives 16. Texts that differ
    // only in zero bytes within the padding yield equal keys.
    const size_t padded = (static_cast<size_t>(len) + 7u) & ~static_cast<size_t>(7u);
    // Built apart and moved in last, so p may point into key itself.
    AnsiString k(padded, '\0');
    std::memcpy(k.data(), p, static_cast<size_t>(len));
    key = std::move(k);
}

void MakeWordPaddedKey(AnsiString& key, const AnsiString& text) {
    MakeWordPaddedKeyBuf(key, text.data(), static_cast<int32_t>(text.size()));
}

namespace {

uint64_t LoadWordLE(const char* p) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<uint8_t>(p[i]);
    return w;
}

}  // namespace

// Not alphabetical: the last byte of a word weighs most, so "ab" (0x6261) sorts after "ba"
// (0x6162). In signed order, a word whose eighth byte is 0x80 or more sorts before the others.
// Size decides only when all shared words match, and bytes past the last whole word are not
// examined, so both keys must be padded.
int CompareWordPaddedKeys(const AnsiString& a, const AnsiString& b, bool unsignedOrder) {
    const size_t words = std::min(a.size(), b.size()) / 8;
    for (size_t i = 0; i < words; ++i) {
        const uint64_t wa = LoadWordLE(a.data() + i * 8);
        const uint64_t wb = LoadWordLE(b.data() + i * 8);
        if (wa == wb) continue;
        if (unsignedOrder) return wa < wb ? -1 : 1;
        return static_cast<int64_t>(wa) < static_cast<int64_t>(wb) ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

TKAVSortedAnsiStringList::TKAVSortedAnsiStringList(bool unsignedOrder)
    : items_(kMinCapacity), unsignedOrder_(unsignedOrder) {}

int32_t TKAVSortedAnsiStringList::Search(const AnsiString& key) const {
    int32_t lo = 0;
    int32_t hi = count_ - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = CompareWordPaddedKeys(items_[mid].key, key, unsignedOrder_);
        if (c < 0)
            lo = mid + 1;
        else if (c > 0)
            hi = mid - 1;
        else
            return mid;
    }
    return -1;
}

int32_t TKAVSortedAnsiStringList::IndexOf(const AnsiString& key) const { return Search(key); }

void* TKAVSortedAnsiStringList::FindObject(const AnsiString& key) const {
    const int32_t i = Search(key);
    return i < 0 ? nullptr : items_[i].object;
}

// Gives the first match or, on a miss, the first entry greater than key, which is where InsertAt
// must put it to keep the order.
bool TKAVSortedAnsiStringList::Find(const AnsiString& key, int32_t& index) const {
    int32_t lo = 0;
    int32_t hi = count_ - 1;
    bool found = false;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = CompareWordPaddedKeys(items_[mid].key, key, unsignedOrder_);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                // hi is already mid - 1, so this ends the loop with index on the match.
                lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

void TKAVSortedAnsiStringList::SetCapacity(int32_t capacity) {
    if (capacity < count_) capacity = count_;
    if (capacity < kMinCapacity) capacity = kMinCapacity;
    if (capacity == Capacity()) return;
    items_.resize(static_cast<size_t>(capacity));
}

void TKAVSortedAnsiStringList::InsertAt(int32_t index, const AnsiString& key, void* object) {
    // Grows by a quarter plus 4, so capacity 100 becomes 129.
    if (count_ == Capacity()) SetCapacity(Capacity() + Capacity() / 4 + 4);
    // Runs from the top down so that no entry is overwritten before it has moved.
    for (int32_t i = count_; i > index; --i) items_[i] = std::move(items_[i - 1]);
    items_[index].key = key;
    items_[index].object = object;
    ++count_;
}

int32_t TKAVSortedAnsiStringList::Add(const AnsiString& key, void* object) {
    int32_t index = 0;
    if (Find(key, index)) throw ENuvObjectDuplicateString("Duplicate string");
    InsertAt(index, key, object);
    return index;
}

int32_t TKAVSortedAnsiStringList::TryAdd(const AnsiString& key, void* object) {
    int32_t index = 0;
    // A duplicate at index 3 returns -4; the caller gets the index back as -1 - result.
    // Subtracting 1 keeps index 0 distinguishable from a successful add.
    if (Find(key, index)) return -1 - index;
    InsertAt(index, key, object);
    return index;
}

void TKAVSortedAnsiStringList::Delete(int32_t index) {
    if (index < 0 || index >= count_) throw ENuvObjectException("List index out of bounds");
    for (int32_t i = index; i + 1 < count_; ++i) items_[i] = std::move(items_[i + 1]);
    --count_;
    // Blanks the vacated slot, dropping its pointer without deleting the object.
    items_[count_] = Item{};
}

void TKAVSortedAnsiStringList::Clear() {
    items_.clear();
    count_ = 0;
    items_.resize(kMinCapacity);
}

// ---- Durations ------------------------------------------------------------

bool ParseDuration(const UnicodeString& text, TDurationParts& parts) {
    // Units may come in any order, and M means minutes while O means months. "1h30" gives 1 hour
    // and 30 seconds. On false, parts may hold the values read so far.
    parts = TDurationParts{};
    int32_t* slots[6] = {&parts.Years, &parts.Months, &parts.Days,
                         &parts.Hours, &parts.Minutes, &parts.Seconds};
    unsigned given = 0;  // bit per slot
    const size_t n = text.size();
    size_t i = 0;
    while (true) {
        while (i < n && text[i] <= 0x20) ++i;
        if (i >= n) break;
        int32_t value = 0;
        int digits = 0;
        while (i < n && text[i] >= u'0' && text[i] <= u'9') {
            // Nine digits, at most 999999999, cannot overflow int32_t.
            if (++digits > 9) return false;
            value = value * 10 + (text[i] - u'0');
            ++i;
        }
        int slot;
        if (i >= n) {
            if (digits == 0) break;
            slot = 5;  // trailing bare number: seconds
        } else {
            switch (text[i]) {
                case u'Y': case u'y': slot = 0; break;
                case u'O': case u'o': slot = 1; break;
                case u'D': case u'd': slot = 2; break;
                case u'H': case u'h': slot = 3; break;
                case u'M': case u'm': slot = 4; break;
                // A space right after the digits means seconds, so "5 s" fails at the "s", which
                // then has no number.
                case u'S': case u's': case u' ': slot = 5; break;
                default: return false;
            }
            if (digits == 0) return false;
            ++i;
        }
        if (given & (1u << slot)) return false;
        given |= 1u << slot;
        *slots[slot] = value;
    }
    // Tests the units seen, not their values: "0s" succeeds, blank text fails.
    return given != 0;
}

bool DurationIsSecondsOnly(const TDurationParts& p) {
    return p.Years == 0 && p.Months == 0 && p.Days == 0 && p.Hours == 0 && p.Minutes == 0;
}

// A year counts as 365.24 days and a month as a twelfth of that. Negative parts add nothing.
int64_t DurationToSeconds(const TDurationParts& p) {
    int64_t s = 0;
    if (p.Years > 0) s += int64_t{p.Years} * 31556736;
    if (p.Months > 0) s += int64_t{p.Months} * 2629728;
    if (p.Days > 0) s += int64_t{p.Days} * 86400;
    if (p.Hours > 0) s += int64_t{p.Hours} * 3600;
    if (p.Minutes > 0) s += int64_t{p.Minutes} * 60;
    if (p.Seconds > 0) s += p.Seconds;
    return s;
}

// 93784 gives 1 day, 2 hours, 3 minutes, 4 seconds; years and months stay 0. Division truncates
// toward zero, so -90 gives -1 minute and -30 seconds.
void SecondsToDurationParts(int64_t seconds, TDurationParts& parts) {
    parts = TDurationParts{};
    const int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Days beyond 32 bits cannot be shown; keep the part in range.
    parts.Days = days > INT32_MAX ? INT32_MAX : (days < INT32_MIN ? INT32_MIN : static_cast<int32_t>(days));
    parts.Hours = static_cast<int32_t>(rest / 3600);
    rest %= 3600;
    parts.Minutes = static_cast<int32_t>(rest / 60);
    parts.Seconds = static_cast<int32_t>(rest % 60);
}

UnicodeString FormatDuration(int64_t seconds) {
    TDurationParts p;
    SecondsToDurationParts(seconds, p);
    AnsiString s;
    // Each flag includes the larger units, so once one is printed all smaller ones follow with two
    // digits: 3605 gives "1h00m05s", and 0 gives "0s".
    const bool d = p.Days != 0;
    const bool h = d || p.Hours != 0;
    const bool m = h || p.Minutes != 0;
    if (d) s += FormatA("%dd", p.Days);
    if (h) s += d ? FormatA("%2.2dh", p.Hours) : FormatA("%dh", p.Hours);
    if (m) s += h ? FormatA("%2.2dm", p.Minutes) : FormatA("%dm", p.Minutes);
    s += m ? FormatA("%2.2ds", p.Seconds) : FormatA("%ds", p.Seconds);
    return UnicodeString(s.begin(), s.end());
}

}  // namespace nuv
