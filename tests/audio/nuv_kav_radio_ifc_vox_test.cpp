/*
 * Builds carrier-sense lines from VOX specs through the real factory and checks how a peak level
 * turns into an on or off value. The pool and the event recorder are made fresh for every case, so
 * interface sharing and error reports start from nothing. Time is handed in as plain tick numbers,
 * which lets the retry delay be tested without waiting.
 */
#include "audio/nuv_kav_radio_ifc_vox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/audio/radio_events.h"

using namespace nuv;
using namespace nuv::test;

namespace {

std::unique_ptr<TKAVRadioIfcLine> MakeCos(TKAVRadioIfcPool& pool, RadioEvents& ev,
                                          const std::string& spec) {
    UnicodeString error;
    auto line = CreateRadioIfcLine(nullptr, ist_COS, U(spec), pool, ev.Info(), ev.Error(), error);
    EXPECT_TRUE(line) << A(error);
    return line;
}

TEST(VoxLine, PeakAtOrAboveThreshold) {
    struct Case {
        const char* spec;
        int32_t level;
        bool expect;
    } cases[] = {
        {"VOX:250", 249, false},         {"VOX:250", 250, true},  {"VOX:250", 32767, true},
        {"VOX:250", 0, false},           {"VOX: 250 ", 250, true}, {"VOX:0", 0, true},
        {"VOX:250::INVERTED", 250, true},  // polarity has no effect
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + " at " + std::to_string(c.level));
        TKAVRadioIfcPool pool;
        RadioEvents ev;
        auto cos = MakeCos(pool, ev, c.spec);
        ASSERT_TRUE(cos);
        // Start from a value that is neither 0 nor 1, so an output left unwritten by GetValue
        // fails the cases that expect off.
        uint8_t v = 9;
        ASSERT_EQ(cos->GetValue(c.level, 0, v), 0);
        EXPECT_EQ(v != 0, c.expect);
        EXPECT_FALSE(cos->IsInverted());
        EXPECT_TRUE(ev.errors.empty());
    }
}

TEST(VoxLine, InvalidThresholdNeverOpensAndSaysWhy) {
    // The last value is a whole number too, but it does not fit 32 bits.
    for (const char* value : {"-5", "abc", "", "99999999999"}) {
        SCOPED_TRACE(value);
        TKAVRadioIfcPool pool;
        RadioEvents ev;
        auto cos = MakeCos(pool, ev, std::string("VOX:") + value);
        ASSERT_TRUE(cos);
        uint8_t v = 9;
        EXPECT_EQ(cos->GetValue(32767, 0, v), 0);
        EXPECT_EQ(v, 0);
        ASSERT_EQ(ev.errors.size(), 1u);
        EXPECT_EQ(ev.errors[0], std::string("OPEN DEVICE: ") + value + ": invalid VOX threshold \"" +
                                    value +
                                    "\": give the peak level (a whole number 0..32767) that means carrier");
        // The failure at tick 0 is remembered: at 2999 the same status comes back without a second
        // report.
        EXPECT_EQ(cos->EnsureOpen(2999), kVoxInvalidThreshold);
        EXPECT_EQ(ev.errors.size(), 1u);
        cos->Ifc()->Poll(3000);  // tried again after 3000 ms
        EXPECT_EQ(ev.errors.size(), 2u);
    }
}

TEST(VoxLine, ManyReadersOneInterfaceNoWriter) {
    TKAVRadioIfcPool pool;
    RadioEvents ev;
    auto a = MakeCos(pool, ev, "VOX:100");
    auto b = MakeCos(pool, ev, "VOX:100:whatever");
    ASSERT_TRUE(a && b);
    // The specs differ in their wire text, yet with the same pool and threshold both lines get one
    // interface object.
    EXPECT_EQ(a->Ifc(), b->Ifc());
    EXPECT_EQ(A(a->GetWireName()), "VOX");
    EXPECT_EQ(a->Ifc()->SetWire(0, 1), EACCES);
    EXPECT_FALSE(a->Ifc()->IsWritable(0));
}

}  // namespace
