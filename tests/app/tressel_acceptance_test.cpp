// The whole station, end to end: the built program (`tressel -p debug`) as a
// child process logs in at the fake voice server program on loopback, plays
// what the server sends into a private PulseAudio server's null sink and
// keys PTT (a FILE line) meanwhile, and transmits what it captures from a
// second null sink's monitor while COS (a FILE line) is set. The sound is
// checked where it ends up: the playback sink's monitor recorded by parec,
// and the GSM blocks the server received, decoded. SIGTERM ends the program
// with 0 and no PID file; the password appears in nothing it wrote.
// Not in the ThreadSanitizer run: its checks are real time (a 10 s
// reception heard whole, PTT let go within 3 s of the last packet), which
// that build misses on a busy machine; the program's threads are checked
// there by the main-program, foreground and tools tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/nuv_gsmprocessor.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/app/pulse_station.h"
#include "tests/fakesrv/fake_voice_server_process.h"
#include "tests/support/child_program.h"
#include "tests/support/loopback.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_server.h"
#include "tests/support/sine_fit.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// Generous: a loaded two-core machine running a sanitizer build.
constexpr int kWaitMs = 30000;
constexpr int kRate = 8000;
constexpr size_t kWindow = 320;  // samples of one 40 ms block
constexpr int kRxHz = 800, kTxHz = 1000;
constexpr const char* kPassword = "Pw-4711-secret";

using test::Exists;
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<int16_t> Samples(const std::string& raw) {
    std::vector<int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

using test::FindTone;
using test::ToneWindows;

// One station per test: the PulseAudio server with the playback sink
// "tsink" and the capture sink "tsrc" (fed a steady tone by pacat), the fake
// voice server program, and the program logged in at it.
class Station : public test::TempDirTest {
protected:
    Station() : TempDirTest("acceptance") {}

    void SetUp() override {
        TempDirTest::SetUp();
        // The children inherit PULSE_SERVER and HOME (with its .asoundrc).
        test::StartStationPulse(pa_);
        if (IsSkipped() || HasFatalFailure()) return;

        srv_ = std::make_unique<test::FakeVoiceServerProcess>(FAKE_VOICE_SERVER_PROGRAM,
                                                               std::vector<std::string>{"--record", P("rec")});
        ASSERT_GT(srv_->Port(), 0) << srv_->Why();
        srv_->Post("timeout " + std::to_string(kWaitMs));
        srv_->Post("expect-login\nanswer-login newer " + LoginAnswer() + "\nsend-marker networks Main\n");
        Put(P("k.cfg"), Config(srv_->Port()) + ExtraConfig());

        // The capture side hears a steady tone from the start.
        std::vector<int16_t> tone(size_t(kRate) * 120);
        test::MakeSine16(tone.data(), tone.size(), 0, kTxHz, kRate, 8000);
        Put(P("tx.raw"), std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
        feeder_ = std::make_unique<test::ChildProgram>(PulseTool({"pacat", "--playback", "--device=tsrc"}),
                                                       test::ChildProgram::Options{P("tx.raw"), "", false});

        tressel_ = std::make_unique<test::ChildProgram>(
            std::vector<std::string>{TRESSEL_PROGRAM, "-c", P("k.cfg"), "-p", "debug"},
            test::ChildProgram::Options{"", P("out"), true});
        ASSERT_FALSE(Event("login 1").empty()) << Out();
        ASSERT_TRUE(WaitForOutput("Logged in at phase 3")) << Out();
        EXPECT_EQ(Get(P("k.pid")), std::to_string(tressel_->Pid()) + "\n");
    }

    void TearDown() override {
        if (HasFailure() && srv_ != nullptr)
            for (std::string e = srv_->NextEvent(200); !e.empty(); e = srv_->NextEvent(200)) events_ += e + "\n";
        if (HasFailure()) std::fprintf(stderr, "server events:\n%s", events_.c_str());
        if (HasFailure() && tressel_ != nullptr) std::fprintf(stderr, "program output:\n%s", Out().c_str());
        tressel_.reset();
        feeder_.reset();
        srv_.reset();
        pa_.reset();
        TempDirTest::TearDown();
    }

    // SIGTERM ends the program with 0; it leaves no PID file, no keyed
    // PTT, no log file (debug writes none) and never shows the password.
    // The server's program then ends too and has written its record.
    void StopStation() {
        tressel_->Signal(SIGTERM);
        EXPECT_EQ(tressel_->Wait(kWaitMs), 0) << Out();
        EXPECT_FALSE(Exists(P("k.pid")));
        EXPECT_FALSE(Exists(P("ptt")));
        EXPECT_FALSE(Exists(P("k.log")));
        EXPECT_FALSE(Contains(Out(), kPassword));
        feeder_->Signal(SIGTERM);
        EXPECT_GE(feeder_->Wait(kWaitMs), 0);
        srv_->CloseInput();
        EXPECT_EQ(srv_->Wait(kWaitMs), 0);
    }

    // Sections a fixture of its own adds to the configuration.
    virtual std::string ExtraConfig() const { return ""; }
    // The server's login answer after "answer-login newer".
    virtual std::string LoginAnswer() const { return "OK"; }

    std::string Config(int port) const {
        return std::string("[Auth]\nCallsign=N0CALL\nOperatorName=Ann\nEMailAddress=ann@example.org\nCity=Town\n"
                           "Country=Land\nBandChannel=145.500FM\nClientType=GATEWAY\nCharsetName=UTF-8\nPassword=") +
               kPassword + "\n[Server]\nServerAddress=127.0.0.1\nServerPort=" + std::to_string(port) +
               "\n[Internet]\nActivityTimeout=30\n"  // the longest silence of the server it bears
               "[Manager]\nDynamicPasswordMode=NO\n"
               "[Audio]\nInDevice=ALSA:tcap\nOutDevice=ALSA:tplay\n"
               "[Radio]\n"
               // Playback starts behind 200 ms of silence: a packet of the
               // server carries 200 ms, and the next may come a little late.
               "CTCSSWakeTime=200\n"
               "PTT=FILE:" + P("ptt") + "\nCOS=FILE:" + P("cos") +
               "\n[System]\nWriteDir=" + dir_ + "\nPidFile=" + P("k.pid") + "\nLogFile=" + P("k.log") + "\n";
    }
    // A PulseAudio tool on this server with raw 8 kHz mono samples.
    std::vector<std::string> PulseTool(std::vector<std::string> words) const {
        return test::RawPulseTool(*pa_, std::move(words));
    }
    std::string Out() const { return Get(P("out")); }
    bool WaitForOutput(const std::string& text, int ms = kWaitMs) const {
        return test::WaitUntil([&] { return Contains(Out(), text); }, ms);
    }
    // Reads server events until one starts with prefix; "" at the deadline.
    std::string Event(const std::string& prefix, int ms = kWaitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            const std::string e = srv_->NextEvent(std::max(int(left.count()), 0));
            if (e.empty()) return e;
            events_ += e + "\n";
            if (e.compare(0, prefix.size(), prefix) == 0) return e;
        }
    }

    std::unique_ptr<test::PulseServer> pa_;
    std::unique_ptr<test::FakeVoiceServerProcess> srv_;
    std::unique_ptr<test::ChildProgram> feeder_, tressel_;
    std::string events_;  // every server event read, shown when the test fails
};

TEST_F(Station, PlaysTheReceivedToneWithPttKeyed) {
    test::ChildProgram recorder(PulseTool({"parec", "--device=tsink.monitor"}), {"", P("rx.raw"), false});
    ASSERT_TRUE(test::WaitUntil([&] { return Get(P("rx.raw")).size() >= 2 * kRate / 5; }, kWaitMs))
        << "parec records nothing";
    EXPECT_FALSE(Exists(P("ptt")));
    // The keepalive after the voice ends the reception.
    srv_->Post("send-voice 1 tone:" + std::to_string(kRxHz) + ":2000:8000 5 paced\nsend-marker keepalive");
    EXPECT_TRUE(test::WaitUntil([&] { return Exists(P("ptt")); }, kWaitMs)) << "PTT never keyed";
    ASSERT_FALSE(Event("voice-sent").empty());
    // Two seconds of the monitor after the last packet, so the tone's end
    // is in the file.
    const size_t recorded = Get(P("rx.raw")).size();
    EXPECT_TRUE(test::WaitUntil([&] { return Get(P("rx.raw")).size() >= recorded + 4 * kRate; }, kWaitMs));
    recorder.Signal(SIGINT);
    EXPECT_GE(recorder.Wait(kWaitMs), 0);

    const std::vector<int16_t> pcm = Samples(Get(P("rx.raw")));
    const ToneWindows t = FindTone(pcm, kRxHz, 1000, 10);
    const std::string summary = "played: " + std::to_string(t.tone) + " tone windows of " +
                                std::to_string(pcm.size() / kWindow) + ", from " + std::to_string(t.first) + " to " +
                                std::to_string(t.last) + ", worst " + std::to_string(t.worstSnrDb) + " dB: " + t.map;
    std::printf("%s\n", summary.c_str());
    SCOPED_TRACE(summary);
    // About 2 s of 800 Hz, nothing lost (a window at either end may hold
    // the tone in part only). A packet that comes later than the pre-buffer
    // covers (a loaded machine) leaves a short gap of silence inside.
    EXPECT_GE(t.tone, 44);
    EXPECT_LE(t.last - t.first + 1, 65);
    EXPECT_TRUE(Contains(Out(), "RX is started")) << Out();

    ASSERT_TRUE(WaitForOutput("RX is stopped")) << Out();
    EXPECT_TRUE(test::WaitUntil([&] { return !Exists(P("ptt")); }, kWaitMs)) << "PTT still keyed";
    StopStation();
}

TEST_F(Station, TransmitsTheCapturedToneWhileCosIsSet) {
    srv_->Post("expect TX0\\r\\n\napprove-tx\necho approved");
    Put(P("cos"), "");
    ASSERT_FALSE(Event("echo approved").empty()) << Out();
    // Three seconds of packets after the approval: a capture starved now
    // and then by a busy machine still leaves a second and more of the tone.
    for (int packets = 0; packets < 15;) {
        const std::string e = Event("client 1 ");
        ASSERT_FALSE(e.empty()) << Out();
        if (Contains(e, " voice TX1 5")) ++packets;
    }
    ASSERT_EQ(::unlink(P("cos").c_str()), 0);
    // The transmission ends with the padded packet, then "RX0".
    for (std::string e = Event("client 1 "); !Contains(e, "line \"RX0\\r\\n\""); e = Event("client 1 "))
        ASSERT_FALSE(e.empty()) << Out();
    StopStation();

    // What the server received: "TX0", then TX1 packets of the capture tone,
    // the last one padded with the silence block.
    const std::vector<test::ClientItem> items = test::SplitClientStream(Get(P("rec.1")));
    size_t tx0 = items.size();
    std::string blocks;
    int packets = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == test::ClientItem::Line && items[i].bytes == "TX0\r\n" && tx0 == items.size()) tx0 = i;
        if (items[i].kind != test::ClientItem::Voice) continue;
        EXPECT_GT(i, tx0) << "a voice packet before TX0";
        EXPECT_EQ(items[i].bytes.compare(0, 5, "TX1\r\n"), 0);
        blocks += items[i].bytes.substr(5);
        ++packets;
    }
    ASSERT_GE(packets, 15);
    const std::string silence(reinterpret_cast<const char*>(GSM_SILENCE_BLOCK), GSM_BLOCK_BYTES);
    const size_t count = blocks.size() / GSM_BLOCK_BYTES;
    size_t audio = count;  // blocks before the padding
    while (audio > 0 && blocks.compare((audio - 1) * GSM_BLOCK_BYTES, GSM_BLOCK_BYTES, silence) == 0) --audio;
    EXPECT_GT(audio + 5, count) << "more padding than one packet holds";
    for (size_t b = 0; b < audio; ++b)
        EXPECT_NE(blocks.compare(b * GSM_BLOCK_BYTES, GSM_BLOCK_BYTES, silence), 0) << "silence inside, block " << b;
    std::vector<int16_t> pcm;
    ASSERT_TRUE(test::DecodeGsmBlocks(blocks.substr(0, audio * GSM_BLOCK_BYTES), pcm));
    const ToneWindows t = FindTone(pcm, kTxHz, 1000, 10);
    const std::string summary = "sent: " + std::to_string(t.tone) + " tone windows of " + std::to_string(audio) +
                                " blocks, worst " + std::to_string(t.worstSnrDb) + " dB: " + t.map;
    std::printf("%s\n", summary.c_str());
    SCOPED_TRACE(summary);
    EXPECT_GE(t.tone, int(audio) * 8 / 10);
    EXPECT_GE(t.tone, 50);

    // The engine reports the end right after it has the protocol send "RX0"
    // and before it could take the stop request: the line is there by now.
    EXPECT_TRUE(Contains(Out(), "TX is stopped")) << Out();
}

// A text message far past the message limits (2,000 lines of 4 KB, 8 MB):
// the log shows its first lines up to the limits and how many lines were
// cut, and the session goes on with the next message. Not more: the server
// sends no keep-alive while it writes one message, and the station ends a
// session that has been silent for 30 s (what keeps it alive is a connect,
// a keep-alive received and data sent). A sanitizer build on a machine busy
// starting processes once took 30 s to read 80 MB, and the session ended as
// any silent server's does.
TEST_F(Station, ALongMessageIsCutAndTheCutShown) {
    using Clock = std::chrono::steady_clock;
    constexpr int kLines = 2000, kBytes = 4096;
    const auto start = Clock::now();
    srv_->Post("send-long-message 101 A " + std::to_string(kLines) + " " + std::to_string(kBytes) +
               "\nsend-marker message 101 A after\necho sent");
    ASSERT_FALSE(Event("echo sent", 4 * kWaitMs).empty()) << Out();
    ASSERT_TRUE(WaitForOutput("> after", 4 * kWaitMs)) << Out().substr(0, 4000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string out = Out();
    size_t shown = 0;
    for (size_t at = out.find("> line "); at != std::string::npos; at = out.find("> line ", at + 1)) ++shown;
    std::printf("a message of %d lines of %d bytes: %zu lines logged, %zu bytes of output, %.1f s\n", kLines, kBytes,
                shown, out.size(), seconds);
    EXPECT_EQ(shown, 1u) << "one line of 4 KB fills the byte limit";
    EXPECT_TRUE(Contains(out, "> ... " + std::to_string(kLines - 1) + " lines cut")) << out.substr(0, 4000);
    EXPECT_LT(out.size(), 64u * 1024);
    EXPECT_EQ(out.find("Logged in at phase 3"), out.rfind("Logged in at phase 3")) << "the session was never lost";
    StopStation();
}

// A server that sends valid voice packets as fast as the socket takes
// them. The station must come out of it as it went in: memory back where it
// was, a log of a few lines instead of one per dropped packet, the next
// reception played, the command channel answering, and SIGTERM ending it.
class FloodedStation : public Station {
protected:
    void SetUp() override {
        port_ = test::FreeLoopbackPort();
        // Under AddressSanitizer freed memory waits in a quarantine of up to
        // 256 MB before it is used again, which would hide what the program
        // keeps behind what it merely churned through.
        const char* asan = std::getenv("ASAN_OPTIONS");
        savedAsan_ = asan ? std::optional<std::string>(asan) : std::nullopt;
        ::setenv("ASAN_OPTIONS", (savedAsan_.value_or("") + ":quarantine_size_mb=1").c_str(), 1);
        Station::SetUp();
    }
    void TearDown() override {
        Station::TearDown();
        if (savedAsan_)
            ::setenv("ASAN_OPTIONS", savedAsan_->c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }
    std::string ExtraConfig() const override {
        return "[Command]\nCommandEnabled=YES\nCommandPort=" + std::to_string(port_) + "\n";
    }
    // Resident memory of the program in kB, from /proc.
    long RssKb() const {
        std::ifstream f("/proc/" + std::to_string(tressel_->Pid()) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
        return -1;
    }
    // The uptime request of the command channel; its answer, "" when none came.
    std::string AskUptime() const {
        const int fd = test::ConnectLoopback(port_, false);
        if (fd < 0) return "";
        struct timeval tv {kWaitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        if (::send(fd, "00R:00\r\n", 8, MSG_NOSIGNAL) == 8) {
            char buf[256];
            ssize_t n;
            while (std::count(answer.begin(), answer.end(), '\n') < 2 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                answer.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return answer;
    }
    size_t Occurrences(const std::string& text) const {
        const std::string out = Out();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }

    int port_ = 0;
    std::optional<std::string> savedAsan_;
};

TEST_F(FloodedStation, AnUnpacedVoiceFloodLeavesMemoryAndLogBoundedAndTheStationWorking) {
    using Clock = std::chrono::steady_clock;
    constexpr int kFloodMs = 10000;
    // A reception first, so that what playback keeps is counted before the flood.
    srv_->Post("send-voice 1 tone:" + std::to_string(kRxHz) + ":1000:8000 5 paced\nsend-marker keepalive");
    ASSERT_TRUE(test::WaitUntil([&] { return Occurrences("RX is stopped") == 1; }, kWaitMs)) << Out();
    ASSERT_TRUE(test::WaitUntil([&] { return !Exists(P("ptt")); }, kWaitMs)) << "PTT still keyed";
    const long rssBefore = RssKb();
    const size_t linesBefore = Occurrences("\n");

    srv_->Post("flood-voice 1 " + std::to_string(kFloodMs) + "\nsend-marker keepalive\necho flooded");
    ASSERT_FALSE(Event("flood-sent", kFloodMs + kWaitMs).empty()) << Out();
    ASSERT_FALSE(Event("echo flooded").empty()) << Out();
    const auto floodEnd = Clock::now();
    // What the socket still held is read and played out (down to the
    // playback limit), and the keepalive behind it ends the reception.
    EXPECT_TRUE(test::WaitUntil([&] { return Occurrences("RX is stopped") >= 2; }, kWaitMs)) << "the flood never ended";
    ASSERT_TRUE(test::WaitUntil([&] { return !Exists(P("ptt")); }, kWaitMs)) << "PTT still keyed";

    // The next reception plays.
    test::ChildProgram recorder(PulseTool({"parec", "--device=tsink.monitor"}), {"", P("rx.raw"), false});
    ASSERT_TRUE(test::WaitUntil([&] { return Get(P("rx.raw")).size() >= 2 * kRate / 5; }, kWaitMs))
        << "parec records nothing";
    const size_t recordedBefore = Get(P("rx.raw")).size();
    srv_->Post("send-voice 1 tone:" + std::to_string(kRxHz) + ":2000:8000 5 paced\nsend-marker keepalive");
    const bool started = test::WaitUntil([&] { return Occurrences("RX is started") >= 3; }, kWaitMs);
    EXPECT_TRUE(started) << "no reception after the flood";
    const double nextRxS = std::chrono::duration<double>(Clock::now() - floodEnd).count();
    EXPECT_FALSE(Event("voice-sent").empty());
    EXPECT_TRUE(test::WaitUntil([&] { return Get(P("rx.raw")).size() >= recordedBefore + 6 * kRate; }, kWaitMs));
    recorder.Signal(SIGINT);
    EXPECT_GE(recorder.Wait(kWaitMs), 0);
    const std::vector<int16_t> pcm = Samples(Get(P("rx.raw")).substr(recordedBefore));
    const ToneWindows t = FindTone(pcm, kRxHz, 1000, 10);
    EXPECT_GE(t.tone, 40) << t.map;
    EXPECT_TRUE(started && test::WaitUntil([&] { return Occurrences("RX is stopped") >= 3; }, kWaitMs));

    // The command channel answers, and the session was never lost.
    EXPECT_EQ(AskUptime().compare(0, 4, "+1\r\n"), 0);
    EXPECT_EQ(Occurrences("Logged in at phase 3"), 1u);

    const long rssAfter = RssKb();
    const size_t lines = Occurrences("\n") - linesBefore;
    std::printf("flood of %d ms: RSS %ld kB before, %ld kB after; %zu log lines; next reception %s%.1f s after its end\n",
                kFloodMs, rssBefore, rssAfter, lines, started ? "" : "not within ", nextRxS);
    EXPECT_LT(rssAfter - rssBefore, 10 * 1024);
    EXPECT_LT(lines, 200u);
    EXPECT_EQ(Out().find("Audio is not responding"), std::string::npos);
    if (HasFailure()) {
        const std::string out = Out();
        std::fprintf(stderr, "the program's last output:\n%s\n", out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
    }
    StopStation();
}

// The same flood with the recorder on: the recording of a reception is held
// to its wall time plus a margin, whatever the server sends, and what it
// leaves out is counted in the log.
class RecordingFloodedStation : public FloodedStation {
protected:
    std::string ExtraConfig() const override {
        return FloodedStation::ExtraConfig() + "[Recorder]\nEnabled=YES\nDirection=SERVER\nDir=" + P("rec-wav") +
               "\n";
    }
    // The audio bytes of every WAV file under the recorder's folder.
    uint64_t RecordedBytes() const {
        uint64_t bytes = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(P("rec-wav")))
            if (e.is_regular_file() && e.path().extension() == ".wav" && e.file_size() > 44) bytes += e.file_size() - 44;
        return bytes;
    }
    // The sum of the counts of the log lines "<prefix><n><what>".
    long Counted(const std::string& prefix, const std::string& what) const {
        long sum = 0;
        std::istringstream in(Out());
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(prefix);
            if (at == std::string::npos || line.find(what) == std::string::npos) continue;
            sum += std::atol(line.c_str() + at + prefix.size());
        }
        return sum;
    }
};

TEST_F(RecordingFloodedStation, AFloodRecordsNoMoreThanItsWallTimeAndCountsTheRest) {
    using Clock = std::chrono::steady_clock;
    constexpr int kFloodMs = 20000;
    constexpr int kMarginMs = 3000;  // the protocol's allowance for a server's jitter
    const auto start = Clock::now();
    srv_->Post("flood-voice 1 " + std::to_string(kFloodMs) + "\nsend-marker keepalive\necho flooded");
    ASSERT_FALSE(Event("flood-sent", kFloodMs + kWaitMs).empty()) << Out();
    ASSERT_FALSE(Event("echo flooded").empty()) << Out();
    ASSERT_TRUE(test::WaitUntil([&] { return Occurrences("RX is stopped") >= 1; }, kWaitMs)) << "the flood never ended";
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const std::string kAhead = " blocks dropped (ahead of real time)";
    EXPECT_TRUE(test::WaitUntil([&] { return Counted("RECORDER: ", kAhead) > 0; }, kWaitMs)) << Out();
    StopStation();

    const double recordedMs = double(RecordedBytes()) / 16.0;  // 8000 samples of 2 bytes a second
    const long ahead = Counted("RECORDER: ", kAhead);
    const long queueFull = Counted("RECORDER: ", " blocks dropped (queue full)");
    const long ringFull = Counted("RX: ", " blocks dropped (received-audio queue full)");
    std::printf("flood of %d ms, reception of %.0f ms: %.1f MB of WAV (%.0f ms); blocks not recorded: %ld ahead of "
                "real time, %ld queue full; %ld dropped at the full ring\n",
                kFloodMs, wallMs, double(RecordedBytes()) / 1e6, recordedMs, ahead, queueFull, ringFull);
    EXPECT_GT(recordedMs, 0.0);
    EXPECT_LE(recordedMs, wallMs + kMarginMs);
    EXPECT_GT(ahead, 0);
}

// Any user of the network can send text messages, and each one starts the
// message hook. A reception while messages arrive at 100 per second is still
// heard whole, PTT is released at its end, and every message is logged or
// counted, and every hook start is logged or counted as dropped.
class MessagedStation : public Station {
protected:
    std::string ExtraConfig() const override {
        return "[Message]\nMessageHookScript=" + P("hook.sh") + "\n[System]\nLogExec=1\n";
    }
    // The hook appends its first argument: one short write per run.
    void WriteHook() {
        Put(P("hook.sh"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + P("hook.out") + "'\n");
        ASSERT_EQ(::chmod(P("hook.sh").c_str(), 0700), 0);
    }
    size_t Occurrences(const std::string& text) const {
        const std::string out = Out();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
    // The sum of the numbers that stand right before text in the output.
    long CountedBefore(const std::string& text) const {
        const std::string out = Out();
        long n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            size_t b = at;
            while (b > 0 && std::isdigit(static_cast<unsigned char>(out[b - 1]))) --b;
            if (b < at) n += std::atol(out.substr(b, at - b).c_str());
        }
        return n;
    }
};

TEST_F(MessagedStation, MessagesWithAHookDuringAReceptionLeaveItHeardWhole) {
    using Clock = std::chrono::steady_clock;
    constexpr int kRxMs = 10000;
    WriteHook();
    test::ChildProgram recorder(PulseTool({"parec", "--device=tsink.monitor"}), {"", P("rx.raw"), false});
    ASSERT_TRUE(test::WaitUntil([&] { return Get(P("rx.raw")).size() >= 2 * kRate / 5; }, kWaitMs))
        << "parec records nothing";
    const size_t from = Get(P("rx.raw")).size();
    const auto begin = Clock::now();
    srv_->Post("send-voice 1 tone:" + std::to_string(kRxHz) + ":" + std::to_string(kRxMs) +
               ":8000 5 paced messages=100\nsend-marker keepalive");
    // When PTT is keyed and released, counted from the voice's start.
    ASSERT_TRUE(test::WaitUntil([&] { return Exists(P("ptt")); }, kWaitMs)) << "PTT never keyed";
    const double keyedS = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::string sent = Event("messages-sent ");
    ASSERT_FALSE(sent.empty()) << Out();
    const long messages = std::atol(sent.c_str() + 14);
    ASSERT_FALSE(Event("voice-sent").empty());
    const auto voiceEnd = Clock::now();
    EXPECT_TRUE(test::WaitUntil([&] { return !Exists(P("ptt")); }, kWaitMs)) << "PTT still keyed";
    const double releasedS = std::chrono::duration<double>(Clock::now() - begin).count();
    const double releasedAfterS = std::chrono::duration<double>(Clock::now() - voiceEnd).count();
    // Two seconds of the monitor after the last packet.
    const size_t recorded = Get(P("rx.raw")).size();
    EXPECT_TRUE(test::WaitUntil([&] { return Get(P("rx.raw")).size() >= recorded + 4 * kRate; }, kWaitMs));
    recorder.Signal(SIGINT);
    EXPECT_GE(recorder.Wait(kWaitMs), 0);
    const ToneWindows t = FindTone(Samples(Get(P("rx.raw")).substr(from)), kRxHz, 1000, 10);

    // Every message is logged or counted as dropped, every hook start
    // logged or counted as dropped; the hooks that started all ran.
    long logged = 0, countedMessages = 0, started = 0, failed = 0, droppedStarts = 0;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            logged = long(Occurrences("Public message from: "));
            countedMessages = CountedBefore(" text messages dropped");
            failed = long(Occurrences("ERROR: EXEC: "));
            started = long(Occurrences(": EXEC: ")) - failed;
            droppedStarts = CountedBefore(" starts dropped") + CountedBefore(" start dropped");
            return logged + countedMessages == messages && started + failed + droppedStarts == logged;
        },
        kWaitMs))
        << logged << " logged + " << countedMessages << " counted of " << messages << " messages; " << started
        << " hooks started + " << failed << " failed + " << droppedStarts << " dropped\n"
        << Out();
    long ran = 0;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            const std::string h = Get(P("hook.out"));
            ran = long(std::count(h.begin(), h.end(), '\n'));
            return ran == started;
        },
        kWaitMs))
        << ran << " hooks ran of " << started << " started";
    EXPECT_EQ(failed, 0) << Out();
    std::printf("reception of %d ms with %ld messages: heard %.1f s (%d tone windows); PTT keyed at %.1f s, released "
                "at %.1f s, %.1f s after the last packet; messages %ld logged, %ld counted; hooks %ld started, %ld "
                "dropped\n",
                kRxMs, messages, t.tone * 0.04, t.tone, keyedS, releasedS, releasedAfterS, logged, countedMessages,
                started, droppedStarts);
    EXPECT_GE(messages, 900);
    // 250 windows sent; a busy machine may leave a short gap or two.
    EXPECT_GE(t.tone, 225) << t.map;
    EXPECT_LE(releasedAfterS, 3.0);
    EXPECT_GT(started, 0);
    StopStation();
}

// Texts from the server with CR, ESC and BEL reach the command channel's
// answers and `tressel list` escaped, as the log shows them: a terminal
// shows no forged line and obeys no escape sequence.
class ChannelStation : public Station {
protected:
    void SetUp() override {
        port_ = test::FreeLoopbackPort();
        Station::SetUp();
    }
    std::string ExtraConfig() const override {
        return "[Command]\nCommandEnabled=YES\nCommandPort=" + std::to_string(port_) + "\n";
    }
    // The server announces network changes (feature bit 512).
    std::string LoginAnswer() const override { return "OK SEF=512"; }
    // The answer to one request line: the "+<n>" line and n lines.
    std::string Ask(const std::string& line) const {
        const int fd = test::ConnectLoopback(port_, false);
        if (fd < 0) return "";
        struct timeval tv {kWaitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
            char buf[4096];
            auto complete = [&] {
                const size_t end = answer.find("\r\n");
                if (end == std::string::npos || answer[0] != '+') return end != std::string::npos;
                const long n = std::atol(answer.c_str() + 1);
                return long(std::count(answer.begin(), answer.end(), '\n')) >= n + 1;
            };
            ssize_t n;
            while (!complete() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
        }
        ::close(fd);
        return answer;
    }
    // No control byte but the CR LF that end the lines.
    static std::string RawControlBytes(const std::string& text) {
        std::string bad;
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20) continue;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            if (c == '\n') continue;
            bad += "byte " + std::to_string(c) + " at " + std::to_string(i) + "; ";
        }
        return bad;
    }

    int port_ = 0;
};

TEST_F(ChannelStation, ServerTextsReachTheChannelAndListEscaped) {
    srv_->Post("send-marker clients \"<ID>101</ID><ON>Bob\\x07\\x0D2026-12-17 forged\\x1B[2Jx</ON><CT>Town</CT>\"\n"
               "send-marker netchange \"<AL>OWNER</AL><NT>Net\\x07\\x0Dforged\\x1B]0;title</NT>\"\n"
               "send-marker networks \"Room\\x0Dforged\\x1B[31m\\x07\" Main\n"
               "echo lists");
    ASSERT_FALSE(Event("echo lists").empty()) << Out();
    ASSERT_TRUE(WaitForOutput("Network is changed by server: ")) << Out();
    // The channel's listener opens its sockets in a thread of its own: on a
    // busy machine that comes after the login and these texts, and a refused
    // connection would end the wait for a free channel below at once.
    ASSERT_TRUE(WaitForOutput("Start listening: Command 127.0.0.1")) << Out();
    struct Case {
        const char* letter;
        const char* request;
        const char* escaped;  // what the answer shows instead of the raw bytes
    } cases[] = {
        {"f", "00f:00\r\n", "Net\\x0007\\x000Dforged\\x001B]0;title"},
        {"g", "00g:00\r\n", "Room\\x000Dforged\\x001B[31m\\x0007"},
        {"C", "00C:00\r\n", "Bob\\x0007\\x000D2026-12-17 forged\\x001B[2Jx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        // The channel serves one connection at a time: the one before may
        // still be closing.
        std::string answer;
        test::WaitUntil([&] { return (answer = Ask(c.request)).rfind("-BUSY", 0) != 0; }, kWaitMs);
        EXPECT_EQ(answer.compare(0, 1, "+"), 0) << answer;
        EXPECT_EQ(RawControlBytes(answer), "") << answer;
        EXPECT_TRUE(Contains(answer, c.escaped)) << answer;
    }
    std::string listed;
    for (int tries = 0; tries < 50; ++tries) {
        test::ChildProgram list({TRESSEL_PROGRAM, "-c", P("k.cfg"), "list"}, {"", P("list.out"), true});
        const int code = list.Wait(kWaitMs);
        listed = Get(P("list.out"));
        if (code != 21) {  // 21: the channel was busy
            EXPECT_EQ(code, 0) << listed;
            break;
        }
    }
    EXPECT_EQ(RawControlBytes(listed), "") << listed;
    EXPECT_TRUE(Contains(listed, "Bob\\x0007\\x000D2026-12-17 forged\\x001B[2Jx")) << listed;
    StopStation();
}

}  // namespace
}  // namespace nuv
