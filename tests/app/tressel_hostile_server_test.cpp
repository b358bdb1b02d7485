// The built program against a hostile voice server: for each kind of bad
// input, sent at each point of a session, the program logs what went wrong,
// connects again once its reconnect pause has run (never sooner, and within
// a second after it), and the next session plays a received tone into the
// sink. One program runs every case in turn; the fake voice server program
// measures the time from the bad input to the next login line on its own
// clock.
// Not in the ThreadSanitizer run: its 35 sessions, each with a reception
// and so a stream open with its sound devices' scan, take that build past
// CTest's 600 s on a busy machine (about 250 s on an idle one), and its
// reconnect bound (within 1 s after the pause) is real time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakesrv/fake_voice_server_process.h"
#include "tests/support/child_program.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_server.h"
#include "tests/support/sine_fit.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

constexpr int kWaitMs = 30000;
constexpr int kPauseMs = 3000;  // the shortest reconnect pause the configuration takes
constexpr int kRate = 8000;
constexpr int kHz = 800;

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Where in a session the bad input comes.
enum class At { Prelogin, LoginPhase3, Idle, Reception, TransmitWait };

const char* Name(At at) {
    switch (at) {
        case At::Prelogin: return "prelogin";
        case At::LoginPhase3: return "login phase 3";
        case At::Idle: return "idle";
        case At::Reception: return "reception";
        case At::TransmitWait: return "transmit wait";
    }
    return "?";
}

// A bad input as fake-server commands.
struct Input {
    const char* name;
    const char* script;
    bool endsConnection;
};
const Input kInputs[] = {
    {"unknown marker 0x15", "send \\x15", false},
    {"0x89 without SEF bit 0x4", "send \\x89", false},
    {"bad list count line", "send \\x05 abc\\r\\n", false},
    {"empty networks list", "send-marker networks", false},
    {"voice packet cut by a reset", "send \\x02\\x00\\x01 0123456789012345678901234567890123456789\nreset", true},
    {"4 KB of random bytes", "send-random 4096 7", false},
    {"clean close", "close", true},
};

// What the program says when a session ends badly; one of them per case.
const char* const kReasons[] = {"ERROR: PROTO: ", "Peer disconnected", "KAV server protocol error",
                                "Error of connecting to KAV Server"};

class HostileServer : public test::TempDirTest {
protected:
    HostileServer() : TempDirTest("hostile") {}

    void SetUp() override {
        TempDirTest::SetUp();
        TRESSEL_NEED_PEER(test::PulseAudioInstalled(), "pulseaudio is missing");
        TRESSEL_NEED_PEER(std::system("command -v parec >/dev/null 2>&1") == 0, "parec is missing");
        pa_ = std::make_unique<test::PulseServer>(std::vector<std::string>{"tsrc"});
        TRESSEL_NEED_PEER(pa_->Ok(), "the private PulseAudio server did not start");
        pa_->UseFromThisProcess({"tplay=tsink", "tcap=tsrc.monitor"});
        srv_ = std::make_unique<test::FakeVoiceServerProcess>(FAKE_VOICE_SERVER_PROGRAM);
        ASSERT_GT(srv_->Port(), 0) << srv_->Why();
        srv_->Post("timeout " + std::to_string(kWaitMs));
        Put(P("k.cfg"), Config(srv_->Port()));
        recorder_ = std::make_unique<test::ChildProgram>(
            std::vector<std::string>{"parec", "--device=tsink.monitor", "--raw", "--format=s16le", "--rate=8000",
                                     "--channels=1", "--latency-msec=40", "--server=" + pa_->Server()},
            test::ChildProgram::Options{"", P("rx.raw"), false});
        ASSERT_TRUE(test::WaitUntil([&] { return Get(P("rx.raw")).size() >= 2 * kRate / 5; }, kWaitMs))
            << "parec records nothing";
        tressel_ = std::make_unique<test::ChildProgram>(
            std::vector<std::string>{TRESSEL_PROGRAM, "-c", P("k.cfg"), "-p", "debug"},
            test::ChildProgram::Options{"", P("out"), true});
    }

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "server events:\n%s", events_.c_str());
        tressel_.reset();
        recorder_.reset();
        srv_.reset();
        pa_.reset();
        TempDirTest::TearDown();
    }

    std::string Config(int port) const {
        return "[Auth]\nCallsign=N0CALL\nOperatorName=Ann\nEMailAddress=ann@example.org\nCity=Town\nCountry=Land\n"
               "BandChannel=145.500FM\nClientType=GATEWAY\nCharsetName=UTF-8\nPassword=pw\n"
               "[Server]\nServerAddress=127.0.0.1\nServerPort=" + std::to_string(port) +
               "\nServerReconnectInterval=" + std::to_string(kPauseMs) +
               "\n[Internet]\nActivityTimeout=30\n[Manager]\nDynamicPasswordMode=NO\n"
               "[Audio]\nInDevice=ALSA:tcap\nOutDevice=ALSA:tplay\n"
               "[Radio]\nCTCSSWakeTime=200\nCOS=FILE:" + P("cos") +
               "\n[System]\nLogReconnectPause=1\nWriteDir=" + dir_ + "\nPidFile=" + P("k.pid") +
               "\nLogFile=" + P("k.log") + "\n";
    }

    std::string Out() const { return Get(P("out")); }
    bool WaitForOutput(const std::string& text, size_t count) const {
        return test::WaitUntil([&] { return CountOf(Out(), text) >= count; }, kWaitMs);
    }
    // Reads server events until one starts with prefix; "" at the deadline.
    std::string Event(const std::string& prefix) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            const std::string e = srv_->NextEvent(std::max(int(left.count()), 0));
            if (e.empty()) return e;
            events_ += e + "\n";
            if (e.compare(0, prefix.size(), prefix) == 0) return e;
        }
    }
    // Waits until an event read after mark (an offset into events_) starts
    // with one of the prefixes; events read meanwhile are kept.
    bool SeenSince(size_t mark, std::initializer_list<const char*> prefixes) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            for (const char* p : prefixes)
                for (size_t at = events_.find(p, mark); at != std::string::npos; at = events_.find(p, at + 1))
                    if (at == 0 || events_[at - 1] == '\n') return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            const std::string e = srv_->NextEvent(std::max(int(left.count()), 0));
            if (e.empty()) return false;
            events_ += e + "\n";
        }
    }
    // The server's clock (ms) when its next "clock" command ran.
    long long Clock() {
        const std::string e = Event("clock ");
        return e.empty() ? -1 : std::atoll(e.c_str() + 6);
    }

    // The session is logged in: a tone from the server reaches the sink.
    // This test asks that the station works again, not that a reception
    // stays whole while every core is busy (the audio thread's continuity is
    // tested on its own): the tone is heard.
    void ExpectTone() {
        const size_t from = Get(P("rx.raw")).size() / 2;
        const size_t outFrom = Out().size();
        const size_t stops = CountOf(Out(), "RX is stopped");
        srv_->Post("send-voice 1 tone:" + std::to_string(kHz) + ":800:8000 5 paced\nsend-marker keepalive");
        ASSERT_TRUE(WaitForOutput("RX is stopped", stops + 1)) << Out();
        // The playback's tail is in the monitor's record half a second later.
        ASSERT_TRUE(test::WaitUntil([&] { return Get(P("rx.raw")).size() / 2 >= from + kRate * 3 / 2; }, kWaitMs));
        const std::string raw = Get(P("rx.raw"));
        std::vector<int16_t> pcm(raw.size() / 2 - from);
        std::memcpy(pcm.data(), raw.data() + from * 2, pcm.size() * 2);
        const test::ToneWindows t = test::FindTone(pcm, kHz, 1000, 10);
        EXPECT_GE(t.tone, 1) << "tone windows (20 sent): " << t.map << "\nwhat the program wrote meanwhile:\n"
                             << Out().substr(outFrom);
    }

    std::unique_ptr<test::PulseServer> pa_;
    std::unique_ptr<test::FakeVoiceServerProcess> srv_;
    std::unique_ptr<test::ChildProgram> recorder_, tressel_;
    std::string events_;
};

TEST_F(HostileServer, EveryBadInputAtEveryPointEndsInAReconnectAfterThePause) {
    const std::string login = "answer-login newer OK\nsend-marker networks Main\nexpect-line RX0";
    const At points[] = {At::Prelogin, At::LoginPhase3, At::Idle, At::Reception, At::TransmitWait};
    long long shortest = 1 << 30, longest = 0;
    bool loggedIn = false;  // the server's current session is logged in and idle
    for (const At at : points) {
        for (const Input& in : kInputs) {
            SCOPED_TRACE(std::string(in.name) + " at " + Name(at));
            // Bring a session to the point.
            const bool needsNew = at == At::Prelogin || at == At::LoginPhase3;
            if (needsNew && loggedIn) {
                // A fresh connection: the logged-in session ends with a close
                // and the next connect comes after its pause.
                const size_t before = CountOf(Out(), "Reconnect pause (ms): ");
                srv_->Post("close");
                ASSERT_FALSE(Event("closed ").empty());
                ASSERT_TRUE(WaitForOutput("Reconnect pause (ms): ", before + 1)) << Out();
                loggedIn = false;
            }
            if (!loggedIn) {
                const std::string upTo = at == At::Prelogin      ? ""
                                         : at == At::LoginPhase3 ? "\nanswer-login newer OK\nexpect-line RX0"
                                                                 : "\n" + login;
                srv_->Post("expect-login" + upTo + "\necho ready");
                ASSERT_FALSE(Event("echo ready").empty()) << Out();
            }
            size_t reasonsBefore = 0;
            for (const char* r : kReasons) reasonsBefore += CountOf(Out(), r);
            const size_t pauses = CountOf(Out(), "Reconnect pause (ms): ");
            if (at == At::Reception) srv_->Post("send-voice 1 tone:600:600:8000 5 paced");
            if (at == At::TransmitWait) {
                Put(P("cos"), "");
                srv_->Post("expect TX0\\r\\n");
            }
            std::string bad = in.script;
            // The client reads both lines of the login answer before it
            // judges them: line ends let it judge at once, not at its read
            // time-out.
            if (at == At::Prelogin && !in.endsConnection) bad += "\nsend \\r\\n\\r\\n";
            const size_t mark = events_.size();
            srv_->Post(bad + "\nclock");
            const long long sent = Clock();
            ASSERT_GE(sent, 0) << Out();
            if (at == At::TransmitWait) {
                ASSERT_EQ(::unlink(P("cos").c_str()), 0);
            }
            ASSERT_TRUE(WaitForOutput("Reconnect pause (ms): ", pauses + 1)) << Out();
            // The server waits for the next login only once the old
            // connection is gone (closed by either side); until then its
            // lines would be read as the next login's.
            ASSERT_TRUE(SeenSince(mark, {"client-closed ", "closed "})) << Out();
            // The next session: its login line comes once the pause has run.
            srv_->Post("expect-login\nclock\n" + login + "\necho ready");
            const long long next = Clock();
            ASSERT_GE(next, 0) << Out();
            ASSERT_FALSE(Event("echo ready").empty()) << Out();
            const long long took = next - sent;
            std::printf("%-28s at %-13s: next login after %lld ms\n", in.name, Name(at), took);
            shortest = std::min(shortest, took);
            longest = std::max(longest, took);
            EXPECT_GE(took, kPauseMs) << "connected before the pause had run";
            EXPECT_LE(took, kPauseMs + 1000);
            const std::string out = Out();
            EXPECT_EQ(CountOf(out, "Reconnect pause (ms): "), pauses + 1) << out;
            size_t reasons = 0;
            for (const char* r : kReasons) reasons += CountOf(out, r);
            EXPECT_GT(reasons, reasonsBefore) << "no line says why the session ended\n" << out;
            ExpectTone();
            if (HasFailure()) return;
            loggedIn = true;
        }
    }
    std::printf("next login after bad input: %lld to %lld ms (pause %d ms)\n", shortest, longest, kPauseMs);
    tressel_->Signal(SIGTERM);
    EXPECT_EQ(tressel_->Wait(kWaitMs), 0) << Out();
    srv_->CloseInput();
    EXPECT_EQ(srv_->Wait(kWaitMs), 0);
}

}  // namespace
}  // namespace nuv
