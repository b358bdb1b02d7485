// A sorted dictionary of 8-bit keys compared eight bytes at a time, and the
// duration texts of the configuration ("1D 12H", "90", "1d05h03m07s").
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(ENuvObjectException, Exception);
// "Duplicate string"
NUV_DECLARE_EXCEPTION(ENuvObjectDuplicateString, ENuvObjectException);

// The key form of any text: the bytes followed by zero bytes up to the next
// multiple of 8 (an empty text gives an empty key). Every key handed to the
// list must be in this form.
void MakeWordPaddedKey(AnsiString& key, const AnsiString& text);
void MakeWordPaddedKeyBuf(AnsiString& key, const char* p, int32_t len);

// Word order of two padded keys: word by word over the shorter key, each
// word a little-endian 64-bit integer compared signed or unsigned; when all
// those words are equal the shorter key comes first. <0, 0, >0.
int CompareWordPaddedKeys(const AnsiString& a, const AnsiString& b, bool unsignedOrder);

// Sorted array of (key, object) pairs searched by bisection. The list owns
// its keys, not the objects (they are the caller's; never freed here). It
// has no lock: it belongs to one thread.
class TKAVSortedAnsiStringList {
public:
    static constexpr int32_t kMinCapacity = 64;

    explicit TKAVSortedAnsiStringList(bool unsignedOrder);

    // Index of the key, or -1.
    int32_t IndexOf(const AnsiString& key) const;
    // True and the key's (first) index; false and the insertion point.
    bool Find(const AnsiString& key, int32_t& index) const;
    void* FindObject(const AnsiString& key) const;
    // Index of the new item; raises ENuvObjectDuplicateString when present.
    int32_t Add(const AnsiString& key, void* object);
    // Index of the new item, or -1 - (index of the present key).
    int32_t TryAdd(const AnsiString& key, void* object);
    // Removes the item; its object is not freed. Raises
    // ENuvObjectException "List index out of bounds" for a bad index.
    void Delete(int32_t index);
    // Removes every item; the capacity goes back to 64.
    void Clear();

    int32_t Count() const { return count_; }
    int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
    bool UnsignedOrder() const { return unsignedOrder_; }
    // Item access; the index must be below Count.
    const AnsiString& Key(int32_t index) const { return items_[index].key; }
    void* Object(int32_t index) const { return items_[index].object; }

private:
    struct Item {
        AnsiString key;
        void* object = nullptr;
    };
    void InsertAt(int32_t index, const AnsiString& key, void* object);
    void SetCapacity(int32_t capacity);
    int32_t Search(const AnsiString& key) const;  // -1 when absent

    std::vector<Item> items_;  // size() is the capacity
    int32_t count_ = 0;
    bool unsignedOrder_;
};

// ---- Durations ------------------------------------------------------------
struct TDurationParts {
    int32_t Years = 0;
    int32_t Months = 0;
    int32_t Days = 0;
    int32_t Hours = 0;
    int32_t Minutes = 0;
    int32_t Seconds = 0;
};

// Items of up to 9 digits and a unit letter Y, O, D, H, M, S (either case;
// a blank also means seconds), each unit at most once; a final bare number
// is seconds. False for a malformed or empty text (the parts may then hold
// what was stored before the fault).
bool ParseDuration(const UnicodeString& text, TDurationParts& parts);
// Years, months, days, hours and minutes are all 0.
bool DurationIsSecondsOnly(const TDurationParts& parts);
// Positive parts only; a year is 31556736 s, a month 2629728 s.
int64_t DurationToSeconds(const TDurationParts& parts);
// Days, hours, minutes and seconds of a count of seconds (years, months 0).
void SecondsToDurationParts(int64_t seconds, TDurationParts& parts);
// "1d05h03m07s", "5h03m07s", "3m07s", "7s"; 0 gives "0s".
UnicodeString FormatDuration(int64_t seconds);

}  // namespace nuv
