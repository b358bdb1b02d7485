// ctest: threaded
// GSM pass mode end to end through the engine's real audio thread: GSM
// blocks from the server are played undecoded, each carried in a PCM block
// as a framed record, and records found in the captured audio go to the
// server unchanged. A private PulseAudio server with two 8 kHz null sinks
// (played audio recorded from one's monitor, the capture fed into the
// other's), so no resampling touches the samples.
#include <cstring>

#include "net/nuv_gsmprocessor.h"
#include "net/nuv_kav_gsm_pass_codec.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/engine/voice_pulse_fixture.h"

namespace nuv {
namespace {

using namespace nuv::test;

// A 65-byte block that names its number k in its first two bytes; its other
// bytes need not be GSM, since nothing decodes them.
std::string NumberedBlock(int k) {
    std::string b(GSM_PASS_BLOCK_BYTES, '\0');
    b[0] = char(k >> 8);
    b[1] = char(k & 0xFF);
    for (int j = 2; j < GSM_PASS_BLOCK_BYTES; ++j) b[size_t(j)] = char((k * 37 + j * 11 + 1) & 0xFF);
    return b;
}

// The blocks of the records in raw 16-bit samples, in order.
std::vector<std::string> RecordsIn(const std::string& raw) {
    std::vector<std::string> found;
    TGsmPassExtractor extractor;
    std::vector<int16_t> pcm(GSM_PASS_PCM_SAMPLES);
    const size_t step = GSM_PASS_PCM_SAMPLES * 2;
    for (size_t at = 0; at + step <= raw.size(); at += step) {
        std::memcpy(pcm.data(), raw.data() + at, step);
        extractor.Feed(pcm.data());
        while (const uint8_t* b = extractor.Extract())
            found.emplace_back(reinterpret_cast<const char*>(b), GSM_PASS_BLOCK_BYTES);
    }
    return found;
}

class VoicePassTest : public VoicePulseTest {
protected:
    void SetUp() override {
        VoicePulseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* sink : {"p8play", "p8cap"})
            ASSERT_EQ(pa_->Pactl(std::string("load-module module-null-sink sink_name=") + sink +
                                 " rate=8000 channels=1 format=s16le"),
                      0);
        pa_->UseFromThisProcess({"tplay=p8play", "tcap=p8cap.monitor"});
        flags_ = KAV_MNGR_NO_HOURS | KAV_MNGR_NO_DTMF;
        // What the configuration loader sets with pass mode on.
        TKAVAudioParams& a = setup_.Audio;
        a.GsmPassMode = true;
        a.InSampleRate = a.OutSampleRate = 8000;
        a.InAGC.AGCEnabled = a.OutAGC.AGCEnabled = 0;
        a.InHpfEnabled = a.InHpfEngine = a.OutHpfEnabled = a.OutHpfEngine = false;
        a.InDtmfEnabled = false;
        a.OutGainK = 1.0f;
        a.OutBufferLimitTime = 3000;  // the packets come in a burst: nothing dropped
        // One device buffer of silence before a reception: a fresh PulseAudio
        // stream whose first write carries audio may lose its first 40 ms.
        moreHook_ = [](TKAVManager& e) { e.SetCtcssWakeTime(80); };
    }
    void TearDown() override {
        parec_.reset();
        VoicePulseTest::TearDown();
    }
    void StartParec(const std::string& raw) {
        parec_ = std::make_unique<ChildProgram>(
            // A short fragment: with the default one of 2 s the sink renders
            // seconds ahead, and its monitor loses the start of a stream.
            std::vector<std::string>{"parec", "--server=" + pa_->Server(), "-d", "p8play.monitor",
                                     "--latency-msec=20", "--rate=8000", "--channels=1", "--format=s16le", "--raw",
                                     raw},
            ChildProgram::Options{});
        ASSERT_GT(parec_->Pid(), 0);
    }
    void PacatIntoCapture(const std::string& raw) {
        pacat_ = std::make_unique<ChildProgram>(
            std::vector<std::string>{"pacat", "--server=" + pa_->Server(), "-d", "p8cap", "--rate=8000",
                                     "--channels=1", "--format=s16le", "--raw", raw},
            ChildProgram::Options{});
        ASSERT_GT(pacat_->Pid(), 0);
    }

    std::unique_ptr<ChildProgram> parec_;
};

// The numbered blocks found, checked to be a run of consecutive numbers,
// each block exactly as numbered; the count of the run.
size_t ConsecutiveRun(const std::vector<std::string>& blocks) {
    if (blocks.empty()) return 0;
    const int first = (uint8_t(blocks[0][0]) << 8) | uint8_t(blocks[0][1]);
    EXPECT_GE(first, 1);
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i], NumberedBlock(first + int(i)));
        if (blocks[i] != NumberedBlock(first + int(i))) return 0;
    }
    return blocks.size();
}

TEST_F(VoicePassTest, ReceivedBlocksArePlayedUndecodedAsRecords) {
    LogIn();
    ASSERT_NE(engine_->Audio(), nullptr);
    const std::string played = pa_->Dir() + "/played.raw";
    StartParec(played);
    // Recording: what is played from now on reaches the file.
    ASSERT_TRUE(Until([&] { return GetFile(played).size() >= 1600; }, 20000));
    // 3 s of voice packets of five blocks from an unknown talker, paced, then
    // the end.
    constexpr int kPackets = 15;
    for (int p = 0; p < kPackets; ++p) {
        std::string packet("\x02\x00\x00", 3);
        for (int i = 0; i < 5; ++i) packet += NumberedBlock(p * 5 + i + 1);
        srv_->PostSend(packet);
        srv_->Post("sleep 200");
    }
    srv_->Post("send-marker 0");
    ASSERT_TRUE(WaitEvent("RxStopped", 1, 30000)) << Dump();
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    // Every block comes out of the speaker as it came, in order, none
    // decoded, changed or lost: the last ones too, which the device still
    // held when the reception ended.
    EXPECT_TRUE(Until([&] { return RecordsIn(GetFile(played)).size() >= kPackets * 5; }, 30000)) << Dump();
    const std::vector<std::string> blocks = RecordsIn(GetFile(played));
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0], NumberedBlock(1));
    EXPECT_EQ(ConsecutiveRun(blocks), size_t(kPackets * 5));
    Stop();
    srv_->Post("expect-close");
    ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
}

TEST_F(VoicePassTest, RecordsInTheCapturedAudioAreSentUnchanged) {
    // 30 s of records, block 1 onwards, one per 320-sample block.
    std::string capture;
    std::vector<int16_t> pcm(GSM_PASS_PCM_SAMPLES);
    for (int k = 1; k <= 750; ++k) {
        EncodePassBlock(reinterpret_cast<const uint8_t*>(NumberedBlock(k).data()), pcm.data());
        capture.append(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    }
    const std::string raw = pa_->Dir() + "/records.raw";
    PutFile(raw, capture);
    LogIn();
    ASSERT_NE(engine_->Audio(), nullptr);
    PacatIntoCapture(raw);
    srv_->Post("timeout 30000\nexpect TX0\r\napprove-tx\nexpect-voice 6 TX1");
    PutFile(cos_, "");
    ASSERT_TRUE(WaitEvent("TxApproved", 1, 40000)) << Dump();
    ASSERT_TRUE(srv_->WaitDone(40000)) << Dump();
    srv_->Post("expect-line RX0");
    unlink(cos_.c_str());
    ASSERT_TRUE(WaitEvent("TxStopped", 1, 30000)) << Dump();
    EXPECT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    EXPECT_EQ(engine_->LinkState(), LS_ONLINE);
    // The blocks sent are the captured records' blocks, unchanged and in
    // order: a run of consecutive numbers (the last packet may end in
    // silence blocks).
    std::vector<std::string> blocks;
    for (const ClientItem& item : srv_->Items())
        if (item.kind == ClientItem::Voice)
            for (size_t at = 5; at < item.bytes.size(); at += GSM_PASS_BLOCK_BYTES)
                blocks.push_back(item.bytes.substr(at, GSM_PASS_BLOCK_BYTES));
    const std::string silence(reinterpret_cast<const char*>(GSM_SILENCE_BLOCK), GSM_PASS_BLOCK_BYTES);
    while (!blocks.empty() && blocks.back() == silence) blocks.pop_back();
    EXPECT_GE(ConsecutiveRun(blocks), 30u);
}

}  // namespace
}  // namespace nuv
