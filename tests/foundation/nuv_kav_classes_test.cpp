/*
 * Checks the word-padded keys, the sorted key list and the duration helpers against expected
 * results. Text first goes through Key, which pads it with zero bytes to whole 8-byte words; the
 * list then orders, finds and refuses entries by those padded keys, reading the words as signed or
 * unsigned numbers. A random mix of keys is compared with OracleLess, a byte-wise ordering that
 * calls none of the list's code. The duration tests parse text into parts, turn parts into seconds
 * and print seconds as text.
 */
#include "foundation/nuv_kav_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace nuv;

namespace {

AnsiString Key(const AnsiString& text) {
    AnsiString k;
    MakeWordPaddedKey(k, text);
    return k;
}

// Independent oracle: a little-endian word compares like its bytes read from
// the last to the first; the signed form flips the sign bit of the last byte.
bool OracleLess(const AnsiString& a, const AnsiString& b, bool unsignedOrder) {
    // Only words present in both keys are compared. Sizes are expected to be multiples of 8, as
    // Key makes them; a partial word at the end would be skipped.
    const size_t words = std::min(a.size(), b.size()) / 8;
    for (size_t w = 0; w < words; ++w) {
        for (int i = 7; i >= 0; --i) {
            uint8_t x = static_cast<uint8_t>(a[w * 8 + i]);
            uint8_t y = static_cast<uint8_t>(b[w * 8 + i]);
            // Byte 7 carries the sign of the word. Flipping its top bit maps signed order onto
            // unsigned order: 0xFF becomes 0x7F and 'A' (0x41) becomes 0xC1, so the negative word
            // sorts first.
            if (!unsignedOrder && i == 7) {
                x ^= 0x80;
                y ^= 0x80;
            }
            if (x != y) return x < y;
        }
    }
    // Equal sizes give false here, so a key is never less than itself.
    return a.size() < b.size();
}

}  // namespace

TEST(WordPaddedKey, PadsToMultipleOfEight) {
    struct Case {
        AnsiString text;
        AnsiString key;
    } cases[] = {
        {"", ""},
        {"abc", AnsiString("abc\0\0\0\0\0", 8)},
        {"abcdefgh", "abcdefgh"},
        {"abcdefghi", AnsiString("abcdefghi\0\0\0\0\0\0\0", 16)},
        {AnsiString("a\0b", 3), AnsiString("a\0b\0\0\0\0\0", 8)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Key(c.text), c.key) << c.text;
        // Starts non-empty to show that old content is replaced, even when the text is empty.
        AnsiString k = "stale";
        MakeWordPaddedKeyBuf(k, c.text.data(), static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(k, c.key);
    }
    AnsiString k = "stale";
    // A negative length counts as empty text: the old key is cleared and none of the three
    // characters is taken.
    MakeWordPaddedKeyBuf(k, "abc", -1);
    EXPECT_EQ(k, "");
}

TEST(SortedAnsiStringList, TrailingZeroBytesGiveTheSameKey) {
    TKAVSortedAnsiStringList list(false);
    int obj1 = 0, obj2 = 0;
    list.Add(Key("zzz"), &obj1);
    const int32_t first = list.Add(Key("abc"), &obj1);
    try {
        list.Add(Key(AnsiString("abc\0", 4)), &obj2);
        FAIL() << "no exception";
    } catch (const ENuvObjectDuplicateString& e) {
        EXPECT_STREQ(e.what(), "Duplicate string");
        EXPECT_STREQ(e.ClassName(), "ENuvObjectDuplicateString");
    }
    EXPECT_EQ(list.Count(), 2);
    // TryAdd reports a duplicate without throwing, as -1 minus the index of the existing entry.
    // The extra -1 keeps a duplicate at index 0 distinct from an insert at 0: "abc" sorts before
    // "zzz", so first is 0 and the result is -1.
    EXPECT_EQ(list.TryAdd(Key(AnsiString("abc\0", 4)), &obj2), -1 - first);
    EXPECT_EQ(list.Count(), 2);
    // The refused inserts must not replace the object already stored under the key.
    EXPECT_EQ(list.FindObject(Key("abc")), &obj1);
}

TEST(SortedAnsiStringList, SignedAndUnsignedOrderOfTheHighByte) {
    const AnsiString high = AnsiString("1234567") + '\xFF';
    const AnsiString ascii = "1234567A";
    for (bool unsignedOrder : {false, true}) {
        TKAVSortedAnsiStringList list(unsignedOrder);
        list.Add(ascii, nullptr);
        list.Add(high, nullptr);
        EXPECT_EQ(list.IndexOf(high), unsignedOrder ? 1 : 0);
        EXPECT_EQ(list.IndexOf(ascii), unsignedOrder ? 0 : 1);
    }
    // The eighth byte is the most significant: "B......A" < "A......B".
    EXPECT_LT(CompareWordPaddedKeys("B000000A", "A000000B", true), 0);
    // Shorter key first when the common words are equal.
    EXPECT_LT(CompareWordPaddedKeys("abcdefgh", AnsiString("abcdefgh\0\0\0\0\0\0\0\1", 16), true), 0);
    EXPECT_EQ(CompareWordPaddedKeys("abcdefgh", "abcdefgh", false), 0);
}

TEST(SortedAnsiStringList, AnyMixOfKeysStaysSortedAndFindable) {
    std::mt19937 rng(12345);
    for (bool unsignedOrder : {false, true}) {
        TKAVSortedAnsiStringList list(unsignedOrder);
        std::vector<AnsiString> keys;
        for (int i = 0; i < 500; ++i) {
            // Texts of 1 to 20 bytes give keys of 8, 16 or 24 bytes. About a quarter of the bytes
            // have the top bit set, which exercises the sign handling, and the fixed seed repeats
            // the same keys on every run.
            AnsiString text(1 + rng() % 20, '\0');
            for (auto& ch : text) ch = static_cast<char>(rng() % 4 == 0 ? 0x80 + rng() % 128 : rng() % 128);
            const AnsiString k = Key(text);
            const int32_t r = list.TryAdd(k, reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1)));
            // Texts may repeat or differ only in trailing zeros. TryAdd then returns a negative
            // number, and the key must not be expected a second time.
            if (r >= 0) keys.push_back(k);
        }
        ASSERT_EQ(list.Count(), static_cast<int32_t>(keys.size()));
        // Strictly rising neighbours prove the whole order and also rule out duplicates, because
        // OracleLess is false for equal keys.
        for (int32_t i = 1; i < list.Count(); ++i)
            EXPECT_TRUE(OracleLess(list.Key(i - 1), list.Key(i), unsignedOrder)) << i;
        for (const auto& k : keys) {
            const int32_t idx = list.IndexOf(k);
            ASSERT_GE(idx, 0);
            EXPECT_EQ(list.Key(idx), k);
            int32_t fi = -5;
            EXPECT_TRUE(list.Find(k, fi));
            EXPECT_EQ(fi, idx);
        }
        int32_t at = -5;
        // Nine 0x7F bytes pad to a 16-byte key that is not among the seeded ones, so both lookups
        // must miss.
        EXPECT_FALSE(list.Find(Key("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"), at));
        EXPECT_EQ(list.IndexOf(Key("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f")), -1);
    }
}

// A miss still sets index, to the place where the key would be inserted. With b, d and f at 0, 1
// and 2, looking up c gives 1 and g gives 3, which equals the count. The start value -5 shows that
// an empty list writes the index too.
TEST(SortedAnsiStringList, FindGivesInsertionPoint) {
    TKAVSortedAnsiStringList list(false);
    int32_t index = -5;
    EXPECT_FALSE(list.Find(Key("m"), index));
    EXPECT_EQ(index, 0);
    list.Add(Key("b"), nullptr);
    list.Add(Key("d"), nullptr);
    list.Add(Key("f"), nullptr);
    struct Case {
        const char* text;
        bool found;
        int32_t index;
    } cases[] = {{"a", false, 0}, {"b", true, 0}, {"c", false, 1}, {"d", true, 1},
                 {"e", false, 2}, {"f", true, 2}, {"g", false, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(list.Find(Key(c.text), index), c.found) << c.text;
        EXPECT_EQ(index, c.index) << c.text;
    }
    EXPECT_EQ(list.FindObject(Key("c")), nullptr);
}

TEST(SortedAnsiStringList, CapacityGrowsAndClearResets) {
    TKAVSortedAnsiStringList list(false);
    EXPECT_EQ(list.Capacity(), 64);
    // These 64 distinct keys fill the initial capacity exactly, so the next Add is the one that
    // has to grow the list, from 64 to 84.
    for (int i = 0; i < 64; ++i) list.Add(Key(std::to_string(1000 + i)), nullptr);
    EXPECT_EQ(list.Capacity(), 64);
    list.Add(Key("x"), nullptr);
    EXPECT_EQ(list.Capacity(), 84);
    EXPECT_EQ(list.Count(), 65);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 64);
    EXPECT_EQ(list.IndexOf(Key("x")), -1);
}

TEST(SortedAnsiStringList, DeleteKeepsOrderAndLeavesObjects) {
    TKAVSortedAnsiStringList list(false);
    int objs[3] = {1, 2, 3};
    list.Add(Key("a"), &objs[0]);
    list.Add(Key("b"), &objs[1]);
    list.Add(Key("c"), &objs[2]);
    // Later entries move down with their objects, so c goes from index 2 to 1. The list drops only
    // its pointer; objs[1] keeps its value.
    list.Delete(1);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.IndexOf(Key("b")), -1);
    EXPECT_EQ(list.FindObject(Key("c")), &objs[2]);
    EXPECT_EQ(list.IndexOf(Key("c")), 1);
    EXPECT_EQ(objs[1], 2);
    // Two entries remain, so 2 is the first index past the end. A refused Delete must leave the
    // count unchanged.
    EXPECT_THROW(list.Delete(2), ENuvObjectException);
    EXPECT_THROW(list.Delete(-1), ENuvObjectException);
    EXPECT_EQ(list.Count(), 2);
}

// Units work in either case, with o for months and m for minutes, and a number without a unit
// means seconds, so 2h30 is 2 hours 30 seconds. A unit may occur once, which is why 5s6 fails: the
// bare 6 would be seconds again. Nine digits are accepted and ten are not, although 1234567890
// would still fit in 32 bits. Blanks may surround the text but not separate a number from its
// unit.
TEST(Duration, Parse) {
    struct Case {
        const char16_t* text;
        bool ok;
        TDurationParts parts;  // years, months, days, hours, minutes, seconds
    } cases[] = {
        {u"1D 12H", true, {0, 0, 1, 12, 0, 0}},
        {u"90", true, {0, 0, 0, 0, 0, 90}},
        {u"2h30", true, {0, 0, 0, 2, 0, 30}},
        {u"1y2o3d4h5m6s", true, {1, 2, 3, 4, 5, 6}},
        {u"1Y2O3D4H5M6S", true, {1, 2, 3, 4, 5, 6}},
        {u"  45s  ", true, {0, 0, 0, 0, 0, 45}},
        {u"5 ", true, {0, 0, 0, 0, 0, 5}},
        {u"999999999S", true, {0, 0, 0, 0, 0, 999999999}},
        {u"5 H", false, {}},
        {u"1D1D", false, {}},
        {u"1234567890S", false, {}},
        {u"H", false, {}},
        {u"", false, {}},
        {u"   ", false, {}},
        {u"5s6", false, {}},
        {u"5x", false, {}},
        {u"-5", false, {}},
    };
    for (const auto& c : cases) {
        TDurationParts p;
        EXPECT_EQ(ParseDuration(c.text, p), c.ok);
        // After a failed parse nothing is expected of the parts.
        if (!c.ok) continue;
        EXPECT_EQ(p.Years, c.parts.Years);
        EXPECT_EQ(p.Months, c.parts.Months);
        EXPECT_EQ(p.Days, c.parts.Days);
        EXPECT_EQ(p.Hours, c.parts.Hours);
        EXPECT_EQ(p.Minutes, c.parts.Minutes);
        EXPECT_EQ(p.Seconds, c.parts.Seconds);
    }
}

// A year counts as 365.24 days (31556736 s) and a month as exactly a twelfth of that. A negative
// part adds nothing, so -3 minutes and 90 seconds give 90, yet the nonzero minutes still make it
// not seconds-only. The last row needs 64-bit arithmetic.
TEST(Duration, ToSecondsAndSecondsOnly) {
    struct Case {
        TDurationParts parts;
        int64_t seconds;
        bool secondsOnly;
    } cases[] = {
        {{1, 0, 0, 0, 0, 0}, 31556736, false},
        {{0, 1, 0, 0, 0, 0}, 2629728, false},
        {{0, 0, 1, 12, 0, 0}, 129600, false},
        {{0, 0, 0, 0, 0, 90}, 90, true},
        {{0, 0, 0, 0, -3, 90}, 90, false},
        {{999999999, 999999999, 0, 0, 0, 0}, 999999999LL * 31556736 + 999999999LL * 2629728, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DurationToSeconds(c.parts), c.seconds);
        EXPECT_EQ(DurationIsSecondsOnly(c.parts), c.secondsOnly);
    }
}

// The largest nonzero unit is printed without padding and every smaller one follows with two
// digits, even when zero: 187 is 3 * 60 + 7, hence 3m07s. Days are the largest unit, so 100 days
// stay 100d.
TEST(Duration, Format) {
    struct Case {
        int64_t seconds;
        const char16_t* text;
    } cases[] = {
        {0, u"0s"},
        {7, u"7s"},
        {187, u"3m07s"},
        {3600, u"1h00m00s"},
        {18187, u"5h03m07s"},
        {86400 + 5 * 3600 + 3 * 60 + 7, u"1d05h03m07s"},
        {86400, u"1d00h00m00s"},
        {100 * 86400 + 59, u"100d00h00m59s"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
    TDurationParts p;
    SecondsToDurationParts(86400 + 3661, p);
    EXPECT_EQ(p.Years, 0);
    EXPECT_EQ(p.Days, 1);
    EXPECT_EQ(p.Hours, 1);
    EXPECT_EQ(p.Minutes, 1);
    EXPECT_EQ(p.Seconds, 1);
}
