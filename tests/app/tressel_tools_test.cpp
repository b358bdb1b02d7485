// ctest: threaded
// The engine-based tools and the station's start through the built program,
// each run as a child process with its configuration in a temporary folder:
// the tools never touch a radio line nor play a sound, the server-level
// meter shows the level after the capture processing, the station logs its
// DTMF commands and tries the stored backup server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "net/nuv_kav_cli_backup_file.h"
#include "net/nuv_kav_cli_setup.h"
#include "tests/app/pulse_station.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/child_program.h"
#include "tests/support/loopback.h"
#include "tests/support/sine_fit.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// Generous: each wait covers a program's start, and a sanitizer build scans
// the sound devices before it starts, which took over 20 s with every core
// busy.
constexpr int kWaitMs = 120000;
constexpr int kRate = 8000;

// Relative script paths are resolved against the program's folder.
std::string ProgramDir() {
    const std::string program = TRESSEL_PROGRAM;
    return program.substr(0, program.rfind('/'));
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The meter lines of an output: "%7d  |<bar>|".
std::vector<std::string> MeterLines(const std::string& text) {
    std::vector<std::string> meter;
    for (const std::string& l : Lines(text))
        if (l.size() > 10 && l[7] == ' ' && l[8] == ' ' && l[9] == '|' && l.back() == '|') meter.push_back(l);
    return meter;
}

class Programs : public test::TempDirTest {
protected:
    Programs() : TempDirTest("tressel_tools") {}

    void TearDown() override {
        tool_.reset();
        recorder_.reset();
        feeder_.reset();
        pa_.reset();
        TempDirTest::TearDown();
    }

    // A configuration that passes every check; extra lines are added at
    // its end, each with its section header.
    std::string Config(const std::string& extra) const {
        return "[Auth]\nCallsign=N0CALL\nOperatorName=Ann\nEMailAddress=ann@example.org\nCity=Town\n"
               "Country=Land\nBandChannel=145.500FM\nClientType=GATEWAY\nCharsetName=UTF-8\nPassword=s3cretPW\n"
               "[Server]\nServerAddress=127.0.0.1\nServerPort=" +
               std::to_string(closedPort_.Port()) +
               "\n[Manager]\nDynamicPasswordMode=NO\nManagerAddress=127.0.0.1\nManagerPort=" +
               std::to_string(closedPort_.Port()) + "\n[System]\nWriteDir=" + dir_ + "\nPidFile=" + P("k.pid") +
               "\nLogFile=" + P("k.log") + "\n" + extra;
    }

    // The private PulseAudio server: "tsink" for playback, "tsrc" fed a
    // steady tone of amplitude from its start.
    void StartAudio(int amplitude) {
        test::StartStationPulse(pa_);
        if (IsSkipped() || HasFatalFailure()) return;
        std::vector<int16_t> tone(size_t(kRate) * 300);
        test::MakeSine16(tone.data(), tone.size(), 0, 1000, kRate, amplitude);
        Put(P("tx.raw"), std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
        feeder_ = std::make_unique<test::ChildProgram>(PulseTool({"pacat", "--playback", "--device=tsrc"}),
                                                       test::ChildProgram::Options{P("tx.raw"), "", false});
    }
    std::vector<std::string> PulseTool(std::vector<std::string> words) const {
        return test::RawPulseTool(*pa_, std::move(words));
    }
    // Records what is played into tsink until StopRecording.
    void StartRecording() {
        recorder_ = std::make_unique<test::ChildProgram>(PulseTool({"parec", "--device=tsink.monitor"}),
                                                         test::ChildProgram::Options{"", P("played.raw"), false});
        ASSERT_TRUE(test::WaitUntil([&] { return Get(P("played.raw")).size() >= 2 * kRate / 5; }, kWaitMs))
            << "parec records nothing";
    }
    // The largest sample played since StartRecording.
    int StopRecording() {
        recorder_->Signal(SIGINT);
        EXPECT_GE(recorder_->Wait(kWaitMs), 0);
        recorder_.reset();
        const std::string raw = Get(P("played.raw"));
        int peak = 0;
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
            int16_t s;
            std::memcpy(&s, raw.data() + i, 2);
            peak = std::max(peak, std::abs(int(s)));
        }
        return peak;
    }

    void Start(const std::vector<std::string>& words) {
        std::vector<std::string> argv{TRESSEL_PROGRAM};
        argv.insert(argv.end(), words.begin(), words.end());
        // The child truncates its output file only once it runs: a wait
        // must never read the last run's lines.
        ::unlink(P("out").c_str());
        tool_ = std::make_unique<test::ChildProgram>(argv, test::ChildProgram::Options{"", P("out"), true});
    }
    std::string Out() const { return Get(P("out")); }
    bool WaitForOutput(const std::function<bool(const std::string&)>& seen) const {
        return test::WaitUntil([&] { return seen(Out()); }, kWaitMs);
    }
    bool WaitForMeterLines(size_t n) const {
        return WaitForOutput([n](const std::string& o) { return MeterLines(o).size() >= n; });
    }
    // SIGINT ends a tool or the station; its exit status.
    int Interrupt() {
        tool_->Signal(SIGINT);
        return tool_->Wait(kWaitMs);
    }

    // The server and the manager are unreachable.
    const test::RefusingLoopbackPort closedPort_;
    std::unique_ptr<test::PulseServer> pa_;
    std::unique_ptr<test::ChildProgram> feeder_, recorder_, tool_;
};

// ---- Tools leave the radio alone --------------------------------------------------------

// Every radio output is a FILE line whose file is there at the start: a
// tool that opened one would remove its file (opening leaves a line
// inactive), one that keyed it would write it. COS is a FILE line too,
// set at the start and cleared midway: a station would sense a carrier, end
// it and play the no-connection sound.
TEST_F(Programs, ToolsNeverTouchARadioLineNorPlayASound) {
    StartAudio(8000);
    if (HasFatalFailure() || IsSkipped()) return;
    struct Case {
        const char* name;
        std::vector<std::string> words;  // after "-c <config>"
        bool meter;                      // runs until stopped, showing each block
        int exitCode;
    } cases[] = {
        {"checkinput", {"checkinput", "FILE:" + P("in")}, true, 0},
        {"audiolevel", {"audiolevel"}, true, 0},
        {"audiolevelgain", {"audiolevelgain"}, true, 0},
        {"serverlevel", {"serverlevel"}, true, 0},
        // The manager is unreachable: 19.
        {"register", {"register"}, false, 19},
        {"dynpass", {"dynpass"}, false, 19},
    };
    const std::string radio = "[Audio]\nInDevice=ALSA:tcap\nOutDevice=ALSA:tplay\n[Radio]\nPTT=FILE:" + P("ptt") +
                              "\nCOS=FILE:" + P("cos") + "\nLIGHT=FILE:" + P("light") +
                              "\nCONNECT=FILE:" + P("connect") + "\n";
    Put(P("k.cfg"), Config(radio));
    Put(P("in"), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* line : {"ptt", "light", "connect"}) Put(P(line), std::string("as left by ") + line);
        Put(P("cos"), "");
        StartRecording();
        if (HasFatalFailure()) return;
        std::vector<std::string> words{"-c", P("k.cfg")};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Start(words);
        if (c.meter) {
            // Lines of checkinput carry the time prefix and the wire.
            const auto shown = [&c](const std::string& o) {
                return std::string(c.name) == "checkinput" ? std::count(o.begin(), o.end(), '\n')
                                                           : std::ptrdiff_t(MeterLines(o).size());
            };
            ASSERT_TRUE(WaitForOutput([&](const std::string& o) { return shown(o) >= 10; })) << Out();
            ASSERT_EQ(::unlink(P("cos").c_str()), 0);
            // Two seconds of blocks after the carrier went.
            const std::ptrdiff_t then = shown(Out());
            ASSERT_TRUE(WaitForOutput([&](const std::string& o) { return shown(o) >= then + 50; })) << Out();
            EXPECT_EQ(Interrupt(), c.exitCode) << Out();
        } else {
            EXPECT_EQ(tool_->Wait(kWaitMs), c.exitCode) << Out();
        }
        tool_.reset();
        EXPECT_EQ(StopRecording(), 0) << "a sound was played";
        for (const char* line : {"ptt", "light", "connect"})
            EXPECT_EQ(Get(P(line)), std::string("as left by ") + line) << line << "\n" << Out();
        for (const char* text : {"Radio interface status:", "Carrier ON", "Carrier OFF", "sound is started"})
            EXPECT_FALSE(Contains(Out(), text)) << text << "\n" << Out();
        ::unlink(P("cos").c_str());
    }
}

// ---- serverlevel --------------------------------------------------------------------------

// The median level of the meter lines after the first few (the AGC settles).
int MedianLevel(const std::vector<std::string>& meter) {
    std::vector<int> levels;
    for (size_t i = 10; i < meter.size(); ++i) levels.push_back(std::atoi(meter[i].substr(0, 7).c_str()));
    if (levels.empty()) return -1;
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 2];
}

// A quiet tone: audiolevel shows it as captured, serverlevel as the server
// would get it, raised by the transmit AGC (both with the same
// configuration, AGC and filter on); the width gives the bar's.
TEST_F(Programs, ServerLevelShowsTheLevelAfterTheCaptureProcessing) {
    StartAudio(600);
    if (HasFatalFailure() || IsSkipped()) return;
    Put(P("k.cfg"), Config("[Audio]\nInDevice=ALSA:tcap\nOutDevice=ALSA:tplay\nInAGCEnabled=1\nInAGCMaxGain=30\n"
                           "InHpfEnabled=YES\n"));
    struct Case {
        const char* command;
        const char* width;
        int median = -1;
    } cases[] = {{"audiolevel", "20"}, {"serverlevel", "33"}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.command);
        Start({"-w", c.width, "-c", P("k.cfg"), c.command});
        ASSERT_TRUE(WaitForMeterLines(60)) << Out();
        EXPECT_EQ(Interrupt(), 0) << Out();
        const std::vector<std::string> meter = MeterLines(Out());
        const size_t width = size_t(std::atoi(c.width));
        for (const std::string& l : meter) {
            ASSERT_EQ(l.size(), 7 + 2 + 1 + width + 1) << l;
            // The bar: X's, then blanks.
            const std::string bar = l.substr(10, width);
            const size_t xs = bar.find_first_not_of('X');
            ASSERT_TRUE(xs == std::string::npos || bar.find_first_not_of(' ', xs) == std::string::npos) << l;
        }
        c.median = MedianLevel(meter);
        std::printf("%s: median level %d\n", c.command, c.median);
    }
    // The captured tone is about 600; the AGC lifts it toward its level.
    EXPECT_GT(cases[0].median, 300);
    EXPECT_LT(cases[0].median, 1200);
    EXPECT_GT(cases[1].median, 4 * cases[0].median);
}

// ---- The station's start -------------------------------------------------------------------

// The loaded DTMF commands are logged, one line each, after the radio
// status; rejected items are left out.
TEST_F(Programs, StationLogsItsDtmfCommands) {
    Put(P("k.cfg"), Config("[Audio]\nInDevice=\nOutDevice=\n[Radio]\nDtmfCommands=*0:RESET; 51:NETWORK:Test; "
                           "5:NETWORK:Inside; 52:CONNECT:voice.example.org:5200:Main; 53:CONNECT:h:70000:X; "
                           "54:STATUS; 55:BOGUS; 9#:EXEC:beacon.sh; 56:NETWORK:\n"));
    Start({"-c", P("k.cfg"), "debug"});
    ASSERT_TRUE(WaitForOutput([](const std::string& o) { return Contains(o, "Connecting to"); })) << Out();
    EXPECT_EQ(Interrupt(), 0) << Out();
    std::vector<std::string> texts;
    for (const std::string& l : Lines(Out())) texts.push_back(l.size() > 25 ? l.substr(25) : l);
    const auto at = std::find(texts.begin(), texts.end(), "DTMF commands:");
    ASSERT_NE(at, texts.end()) << Out();
    EXPECT_LT(std::find(texts.begin(), texts.end(), "Radio interface status:"), at) << Out();
    const std::vector<std::string> shown(at + 1, std::min(at + 5, texts.end()));
    EXPECT_EQ(shown, (std::vector<std::string>{" *0:RESET", " 51:NETWORK:Test", " 52:CONNECT:voice.example.org:5200:Main",
                                               " 9#:EXECUTE:" + ProgramDir() + "/beacon.sh"}))
        << Out();
    EXPECT_FALSE(Contains(Out(), ":NETWORK:Inside")) << Out();
    EXPECT_FALSE(Contains(Out(), "STATUS")) << Out();
}

// No DTMF command: no header either.
TEST_F(Programs, StationWithoutDtmfCommandsLogsNoHeader) {
    Put(P("k.cfg"), Config("[Audio]\nInDevice=\nOutDevice=\n"));
    Start({"-c", P("k.cfg"), "debug"});
    ASSERT_TRUE(WaitForOutput([](const std::string& o) { return Contains(o, "Connecting to"); })) << Out();
    EXPECT_EQ(Interrupt(), 0) << Out();
    EXPECT_TRUE(Contains(Out(), "Radio interface status:")) << Out();
    EXPECT_FALSE(Contains(Out(), "DTMF commands:")) << Out();
}

// The backup server stored by an earlier run is tried once the main server
// has failed its attempts.
TEST_F(Programs, StationTriesTheStoredBackupServer) {
    test::FakeVoiceServer backup;
    backup.Post("timeout " + std::to_string(kWaitMs) + "\nexpect-login\nanswer-login newer OK\n"
                "send-marker networks Main\n");
    Put(P("k.cfg"), Config("[Audio]\nInDevice=\nOutDevice=\n[Server]\nServerReconnectCount=2\n"
                           "ServerReconnectInterval=1000\n"));
    TKAVSetupData setup;
    setup.System.WriteDir = SystemCharsetToUnicode(dir_);
    setup.System.BackupServersFileName = u"backupserver1.dat";
    SaveBackupServerEntry(setup.System, u"127.0.0.1", u"localhost", closedPort_.Port(), backup.Port());
    Start({"-c", P("k.cfg"), "debug"});
    EXPECT_TRUE(backup.WaitDone(2 * kWaitMs)) << Out();
    EXPECT_TRUE(backup.Failures().empty()) << Out();
    EXPECT_TRUE(WaitForOutput([](const std::string& o) { return Contains(o, "Connected to KAV Server: OK"); }))
        << Out();
    EXPECT_EQ(Interrupt(), 0) << Out();
}

}  // namespace
}  // namespace nuv
