// ctest: threaded
// A server that sends speech faster than real time: the audio thread's
// playback latency limit drops what the card cannot play in time, and the
// engine counts those blocks in its log while the flood lasts, in its
// once-a-second summary. The card is the null sink of a private PulseAudio
// server, which plays in real time; the engine's clock is the test's.
#include <cstdlib>
#include <string>

#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/voice_pulse_fixture.h"

namespace nuv {
namespace {

using namespace nuv::test;

class PlayLimitTest : public VoicePulseTest {
protected:
    void SetUp() override {
        VoicePulseTest::SetUp();
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
    }
    // The counts of the log lines of the limit, in their order.
    std::vector<long> LimitCounts() {
        static const std::string kPrefix = "Log:RX: ", kWhat = " blocks dropped (playback latency limit)";
        std::vector<long> counts;
        for (const std::string& e : log_.Events())
            if (e.rfind(kPrefix, 0) == 0 && e.size() > kWhat.size() &&
                e.compare(e.size() - kWhat.size(), kWhat.size(), kWhat) == 0)
                counts.push_back(std::atol(e.c_str() + kPrefix.size()));
        return counts;
    }
    bool FloodSent() {
        for (const std::string& e : srv_->Events())
            if (e.rfind("flood-sent", 0) == 0) return true;
        return false;
    }
};

TEST_F(PlayLimitTest, AnUnpacedFloodCountsTheDroppedBlocksInTheLogWhileItLasts) {
    constexpr int kFloodMs = 60000;  // far longer than the test needs: it ends with the engine's stop
    LogIn("\"<ID>101</ID><ON>Bob</ON>\"");
    ASSERT_NE(engine_->Audio(), nullptr);
    srv_->Post("flood-voice 1 " + std::to_string(kFloodMs));
    ASSERT_TRUE(WaitEvent("RxStarted:101")) << Dump();

    // The first drop is logged at once; those that follow are summed and
    // logged once a second of the engine's clock while they keep coming.
    ASSERT_TRUE(Until([&] { return !LimitCounts().empty(); }, 30000)) << Dump();
    for (size_t n = 2; n <= 3; ++n) {
        SCOPED_TRACE("summary " + std::to_string(n));
        Settle();
        tick_ += 999;
        engine_->Wake();
        Settle();
        EXPECT_EQ(LimitCounts().size(), n - 1) << "summarised within the second";
        tick_ += 1;
        EXPECT_TRUE(Until([&] {
            engine_->Wake();
            return LimitCounts().size() >= n;
        })) << Dump();
    }
    EXPECT_FALSE(FloodSent()) << "the flood was over before its drops were logged";
    for (long c : LimitCounts()) EXPECT_GT(c, 0);
    EXPECT_TRUE(engine_->PttKeyed());
}

}  // namespace
}  // namespace nuv
