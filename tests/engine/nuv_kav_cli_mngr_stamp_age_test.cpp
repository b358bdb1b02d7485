// ctest: threaded
// The carrier detector's timers and the squelch guard read right however
// long ago they were started: past half the 32-bit tick's range (24.9 days)
// and past its whole range (49.7 days). The engine's passes run while the
// test clock moves on, as they do every few milliseconds on a station.
#include <cctype>

#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"

namespace nuv {
namespace {

using namespace nuv::test;

// Every time here is longer than the 1000 ms an age past the whole tick
// range leaves in 32 bits.
constexpr int32_t kLengthMs = 3000;

struct AgeCase {
    const char* name;
    // Starts the timer or guard; the age passes after it.
    void (*arm)(class StampAgeTest&);
    // What must hold once the age has passed.
    void (*check)(class StampAgeTest&);
};

class StampAgeTest : public VoiceTest, public ::testing::WithParamInterface<std::tuple<AgeCase, uint64_t>> {
public:
    // The clock moves on by ms in steps of at most 2^30 ms, a pass after
    // each. The network is off meanwhile: a server silent for weeks would
    // end the session, and the reconnects would race the samples.
    void Age(uint64_t ms) {
        engine_->PostSetNetworkEnabled(false);
        ASSERT_TRUE(Until([&] { return !engine_->NetworkEnabled() && engine_->LinkState() == LS_OFFLINE; }));
        for (uint64_t left = ms; left > 0;) {
            const uint32_t step = uint32_t(std::min<uint64_t>(left, uint64_t(1) << 30));
            Settle();
            tick_ += step;
            engine_->Wake();
            left -= step;
        }
        Settle();
    }
    void Radio(bool on) {
        engine_->PostSetRadioEnabled(on);
        ASSERT_TRUE(Until([&] { return engine_->RadioEnabled() == on; }));
    }
    // A reception ends: the squelch guard starts when its playback stops.
    void ReceptionEnds() {
        engine_->SetSquelchSettlingTime(kLengthMs);
        srv_->Post("send-voice 1 tone:700:200 5 burst\nsend-marker 0");
        ASSERT_TRUE(WaitEvent("RxStopped")) << Dump();
        ASSERT_TRUE(Until([&] { return engine_->LinkState() == LS_ONLINE; }));
    }
    void ExpectCarrierOnAtOnce() {
        Sample(true);
        EXPECT_EQ(log_.Count("CarrierOn"), 1) << Dump();
    }

    using VoiceTest::Dump;
    using VoiceTest::Sample;
    using VoiceTest::WaitEvent;
    using VoiceTest::catchMs_;
    using VoiceTest::engine_;
    using VoiceTest::log_;
    using VoiceTest::lostMs_;
    using VoiceTest::resetOnReject_;
    using VoiceTest::srv_;
};

const AgeCase kCases[] = {
    {"squelch guard, radio off for the age",
     [](StampAgeTest& t) {
         t.ReceptionEnds();
         t.Radio(false);
     },
     [](StampAgeTest& t) {
         t.Radio(true);
         t.ExpectCarrierOnAtOnce();
     }},
    {"squelch guard, radio on", [](StampAgeTest& t) { t.ReceptionEnds(); },
     [](StampAgeTest& t) { t.ExpectCarrierOnAtOnce(); }},
    {"carrier held through its catch time",
     [](StampAgeTest& t) {
         t.engine_->SetCarrierTimes(kLengthMs, 0);
         t.Sample(true);
         EXPECT_EQ(t.log_.Count("CarrierOn"), 0);
     },
     [](StampAgeTest& t) {
         t.Sample(true);
         EXPECT_EQ(t.log_.Count("CarrierOn"), 1) << t.Dump();
     }},
    {"carrier gone through its lost time",
     [](StampAgeTest& t) {
         t.engine_->SetCarrierTimes(0, kLengthMs);
         t.srv_->Post("expect TX0\r\napprove-tx");
         t.Sample(true);
         ASSERT_TRUE(t.WaitEvent("TxApproved")) << t.Dump();
         t.Sample(false);
         EXPECT_EQ(t.log_.Count("CarrierOff"), 0);
     },
     [](StampAgeTest& t) {
         EXPECT_EQ(t.log_.Count("CarrierOff"), 0) << "before the sample";
         t.Sample(false);
         EXPECT_EQ(t.log_.Count("CarrierOff"), 1) << t.Dump();
     }},
    {"detector reset after a rejection",
     [](StampAgeTest& t) {
         t.engine_->SetResetCosDetectorOnTxReject(true, kLengthMs);
         t.srv_->Post("expect TX0\r\n");
         t.Sample(true);
         ASSERT_TRUE(t.srv_->WaitDone(kWaitMs)) << t.Dump();
         t.engine_->Post(MCMD_PROTO_TX_REJECTED);
         ASSERT_TRUE(t.WaitEvent("TxRejected"));
     },
     [](StampAgeTest& t) {
         // The carrier is caught again (with the network off it asks no one).
         t.Sample(true);
         EXPECT_EQ(t.log_.Count("CarrierOn"), 2) << t.Dump();
     }},
};

TEST_P(StampAgeTest, TimerReadsRightAtAnyAge) {
    const auto& [c, age] = GetParam();
    SCOPED_TRACE(std::string(c.name) + ", age " + std::to_string(age) + " ms");
    resetOnReject_ = true;
    LogIn();
    c.arm(*this);
    if (HasFatalFailure()) return;
    Age(age);
    if (HasFatalFailure()) return;
    c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(StampsTimesAges, StampAgeTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values((uint64_t(1) << 31) + 1000,
                                                              (uint64_t(1) << 32) + 1000)),
                         [](const ::testing::TestParamInfo<StampAgeTest::ParamType>& info) {
                             std::string name = std::get<0>(info.param).name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name + "_" + std::to_string(std::get<1>(info.param)) + "ms";
                         });

}  // namespace
}  // namespace nuv
