// The tool commands: device lists, audioconfig, checkrate and the audio
// timing against ALSA file PCMs in a private HOME; checkinput (FILE, CTRL
// through the engine's carrier flag) and the meter through the run object's
// engine capturing from them; the radio type list;
// down on real FILE lines; the meter line; register and dynpass through the
// run object's engine against a scripted system manager on loopback, each
// outcome with its exit code.
// ctest: threaded
#include "app/nuv_kav_cli_run_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/nuv_kav_cli_run.h"
#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_thread.h"
#include "net/nuv_kav_dyn_pass_file.h"
#include "tests/app/test_setup.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/support/descriptors.h"
#include "tests/support/line_server.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// Runs the tool commands and checks their text, exit codes and effects on files. Tools that need
// no engine write through the callbacks of a Captured. The others get a run object that writes to
// out.log, which OutputLines reads back with time stamps turned into an L: mark. LevelTools adds a
// watcher thread that stops the engine once the log shows enough, while Requests plays the system
// manager with a scripted line server and also checks buffers, descriptors and password hiding.
// AlsaHome must be in place before any tool touches ALSA, and the two converters here carry text
// between wide and narrow strings.
std::string N(const UnicodeString& s) { return NarrowU(s); }
UnicodeString W(const std::string& s) { return WidenA(s); }
using test::Exists;

// One private ALSA configuration for the program: ALSA reads it once.
class AlsaHome : public ::testing::Environment {
public:
    // googletest calls this once, before the first test, so the files exist by the time a tool
    // opens a device.
    void SetUp() override {
        dir_ = std::make_unique<test::TempDir>("tools_alsa");
        const std::string d = dir_->Path();
        test::PutFile(d + "/in.raw", std::string(64000, '\0'));
        // Both PCMs sit on a null slave, so no sound hardware is needed: tcap takes its samples
        // from in.raw and discards what is played, tplay stores what is played in played.raw. The
        // hint blocks make ALSA include them when it enumerates devices; without them the list
        // tests would not find the names.
        test::PutFile(d + "/.asoundrc",
                      "pcm.tcap { type file slave.pcm null file \"/dev/null\" infile \"" + d +
                          "/in.raw\" format raw hint { show on description \"capture\" } }\n"
                          "pcm.tplay { type file slave.pcm null file \"" + d +
                          "/played.raw\" format raw hint { show on description \"playback\" } }\n");
        // Comes last, so that HOME points to the directory only once .asoundrc is complete.
        test::UseAsHome(d);
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<test::TempDir> dir_;
};
::testing::Environment* const kAlsa = ::testing::AddGlobalTestEnvironment(new AlsaHome);

// Every line the tools write, in order; raw byte lines marked "B:", log
// lines "L:".
struct Captured {
    std::mutex m;
    std::vector<std::string> lines;
    TKAVToolWriters writers;
    // The callbacks capture this, so a Captured must not be copied or moved once built and must
    // outlive the tool that uses its writers.
    Captured() {
        writers.WriteRawLine = [this](const UnicodeString& t) { Add(N(t)); };
        // The mark lets a test tell which callback a line came through, as audioconfig sends its
        // device lines as bytes and its headers as text.
        writers.WriteRawBytesLine = [this](const AnsiString& t) { Add("B:" + t); };
        writers.Log = [this](const UnicodeString& t) { Add("L:" + N(t)); };
    }
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
    }
    bool Has(const std::string& s) {
        for (const auto& l : lines)
            if (l == s) return true;
        return false;
    }
    bool HasPrefix(const std::string& s) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that does not scan the whole line.
        for (const auto& l : lines)
            if (l.rfind(s, 0) == 0) return true;
        return false;
    }
};

using Lines = std::vector<std::string>;

TEST(AudioTools, DeviceLists) {
    struct Case {
        const char* name;
        // The four list tools share this signature, so one table can hold them as plain function
        // pointers.
        void (*tool)(const TKAVToolWriters&);
        Lines expected;
    } cases[] = {
        {"audio", ToolAudioDevices,
         {"[AUDIO INPUT DEVICES]", "ALSA:tcap", "ALSA:tplay", "", "[AUDIO OUTPUT DEVICES]", "ALSA:tcap",
          "ALSA:tplay"}},
        {"inaudio", ToolInputDevices, {"ALSA:tcap", "ALSA:tplay"}},
        {"outaudio", ToolOutputDevices, {"ALSA:tcap", "ALSA:tplay"}},
        {"audioconfig", ToolAudioConfigList,
         {"#", "#", "[INPUT_AUDIO_DEVICES_LIST]", "B:InDevice=ALSA:tcap", "B:InDevice=ALSA:tplay", "#", "#", "#",
          "[OUTPUT_AUDIO_DEVICES_LIST]", "B:OutDevice=ALSA:tcap", "B:OutDevice=ALSA:tplay", "#"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Captured out;
        c.tool(out.writers);
        // Comparing whole vectors fixes the order and number of lines too, including the empty
        // line between the two sections of the audio tool.
        EXPECT_EQ(out.lines, c.expected);
    }
}

TEST(AudioTools, CheckRatePrintsOpenedRatesRightAligned) {
    Captured out;
    ToolCheckRate(out.writers, u"ALSA:tcap", u"ALSA:tplay");
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines[0], "Input sample rates for: ALSA:tcap");
    EXPECT_TRUE(out.Has("  8000"));
    EXPECT_TRUE(out.Has(" 44100"));
    EXPECT_TRUE(out.Has("Output sample rates for: ALSA:tplay"));
    for (const std::string& l : out.lines) {
        // Headers are skipped; what remains must be a rate padded on the left to at least six
        // characters, so 8000 gets two blanks and 44100 gets one.
        if (l.find("rates for") != std::string::npos) continue;
        SCOPED_TRACE(l);
        EXPECT_GE(l.size(), 6u);
        EXPECT_EQ(l[0], ' ');
        EXPECT_GT(std::atoi(l.c_str()), 0);
    }
}

TEST(AudioTools, CheckRateNamesWhatItCannotFind) {
    struct Case {
        const char* capture;
        const char* playback;
        // The first lines of the output, each compared in full. Lines after them, such as the
        // rates that follow a found device, are left open.
        Lines startsOfLines;
    } cases[] = {
        {"", "", {}},
        {"ALSA:none", "ALSA:none",
         {"ERROR: Input audio device not found: ALSA:none", "ERROR: Output audio device not found: ALSA:none"}},
        {"ALSA:none", "ALSA:tplay", {"ERROR: Input audio device not found: ALSA:none", "Output sample rates for: ALSA:tplay"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.capture) + "/" + c.playback);
        Captured out;
        ToolCheckRate(out.writers, W(c.capture), W(c.playback));
        ASSERT_GE(out.lines.size(), c.startsOfLines.size());
        for (size_t i = 0; i < c.startsOfLines.size(); ++i) EXPECT_EQ(out.lines[i], c.startsOfLines[i]);
        // With no expected lines the loop above checks nothing, so the case of two empty names
        // needs its own test that the tool stays silent.
        if (c.startsOfLines.empty()) {
            EXPECT_TRUE(out.lines.empty());
        }
    }
}

TEST(AudioTools, AudioSpeedTimesBothDirections) {
    TKAVAudioParams p;
    SetAudioDefaults(p);
    p.InDevice = u"ALSA:tcap";
    p.OutDevice = u"ALSA:tplay";
    Captured out;
    ToolAudioSpeed(out.writers, p);
    // Durations vary, so timing lines are matched by label and only the device name lines in full.
    EXPECT_TRUE(out.HasPrefix("Audio engine init time (ms): "));
    EXPECT_TRUE(out.HasPrefix("Audio engine reinit time (ms): "));
    EXPECT_TRUE(out.Has("Capture device name: ALSA:tcap"));
    EXPECT_TRUE(out.HasPrefix(" Capture start time (ms): "));
    EXPECT_TRUE(out.HasPrefix(" Capture stop time (ms): "));
    EXPECT_TRUE(out.Has("Playback device name: ALSA:tplay"));
    EXPECT_TRUE(out.HasPrefix(" Playback stop time (ms): "));
}

// The lines a run object wrote to its file, log lines marked "L:" with their
// time prefix taken off.
std::vector<std::string> OutputLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(test::GetFile(path));
    // The stamp fills positions 0 to 22, the colon is at 23 and a blank at 24, so the text starts
    // at 25 and a stamped FILE comes back as L:FILE. The length test comes first because it keeps
    // the index accesses and substr(25) in range; a stamped line with no text yields just L:.
    for (std::string l; std::getline(in, l);) {
        // "YYYY-MM-DD HH:MM:SS.mmm: " marks a log line.
        if (l.size() >= 25 && l[4] == '-' && l[10] == ' ' && l[23] == ':')
            lines.push_back("L:" + l.substr(25));
        else
            lines.push_back(l);
    }
    return lines;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& s) {
    return size_t(std::count(lines.begin(), lines.end(), s));
}

// checkinput and the meters through the run object's engine, capturing from
// the ALSA file device. A watcher reads the output while the tool runs and
// stops the engine once its condition holds (or after 30 s).
class LevelTools : public test::TempDirTest {
protected:
    // Each test gets its own temporary directory and a setup whose two devices are the PCMs that
    // AlsaHome defined.
    LevelTools() : TempDirTest("tools_levels") {
        setup_ = test::GoodSetup();
        setup_.System.ExeDir = W(dir_);
        SetAudioDefaults(setup_.Audio);
        setup_.Audio.InDevice = u"ALSA:tcap";
        setup_.Audio.OutDevice = u"ALSA:tplay";
    }
    using Until = std::function<bool(TKAVManager&, const std::vector<std::string>&)>;
    // The tool runs on the calling thread and may block until the engine stops, so the stop has to
    // come from the watcher. The inner scope destroys the run object before the log is closed, and
    // lines_ is filled last, so it also holds what was written after the watcher's final look.
    void Run(const std::function<void(TKAVRun&)>& tool, const Until& until) {
        std::FILE* f = std::fopen(P("out.log").c_str(), "w");
        {
            auto run = CreateFullRunObject(KAV_MNGR_NO_ABORT_TEXT, setup_, UnicodeString(), f, false,
                                           UnicodeString(), ru_LevelTool);
            run->SetOutputCharset(u"UTF-8");
            TKAVManager& e = *static_cast<TKAVRunFull&>(*run).GetEngine();
            // Lets the watcher leave early when the tool returns by itself; otherwise the join
            // would wait for the condition or the deadline.
            std::atomic<bool> done{false};
            std::thread watcher([&] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!done && std::chrono::steady_clock::now() < deadline) {
                    // The whole log is read again on each pass, so a condition sees all lines so
                    // far and can simply count them.
                    if (until(e, OutputLines(P("out.log")))) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // Reached from each way out of the loop, so a condition that is not met in time
                // ends the tool as well, and the test then fails on its counts instead of hanging.
                e.RequestStop(u"SIGINT");
            });
            try {
                tool(*run);
            } catch (...) {
                // Destroying a joinable std::thread during unwinding would terminate the program,
                // and the watcher still uses the engine, so it is joined before the exception
                // travels on.
                done = true;
                watcher.join();
                throw;
            }
            done = true;
            watcher.join();
            EXPECT_TRUE(e.Finished());
            // A free list at its full count means that each buffer taken during the run was given
            // back.
            EXPECT_EQ(e.Pool().FreeList().Count(), TKAVManager::kPoolBufferCount) << "pool buffers lost";
        }
        std::fclose(f);
        lines_ = OutputLines(P("out.log"));
    }
    TKAVSetupData setup_;
    std::vector<std::string> lines_;
};

TEST_F(LevelTools, CheckInputLogsTheWiresOfEachBlock) {
    // The file exists throughout the run, so each block has to log the wire's name; a single
    // L:____ would mean that it was read as off.
    Put(P("cos"), "");
    Run([&](TKAVRun& run) { ToolCheckInput(run, W("FILE:" + P("cos"))); },
        [](TKAVManager&, const std::vector<std::string>& l) { return CountOf(l, "L:FILE") >= 5; });
    EXPECT_GE(CountOf(lines_, "L:FILE"), 5u);
    EXPECT_EQ(CountOf(lines_, "L:____"), 0u);
    EXPECT_TRUE(Exists(P("cos"))) << "an input file is never touched";
}

TEST_F(LevelTools, CheckInputReadsTheEnginesCarrierFlag) {
    // carrieron reaches the engine as its record; the check's CTRL input
    // follows it from the next block on.
    bool posted = false;
    // The posted flag is touched only inside the condition, which runs on the watcher thread
    // alone, so it needs no lock. It keeps the carrier from being posted again on later polls.
    Run([&](TKAVRun& run) { ToolCheckInput(run, u"CTRL:CTRL"); },
        [&](TKAVManager& e, const std::vector<std::string>& l) {
            // Waiting for two off lines first guarantees that the log shows the state before the
            // change, which the last check of this test relies on.
            if (!posted && CountOf(l, "L:____") >= 2) {
                e.PostSetCarrier(nullptr, 0, true);
                posted = true;
            }
            return CountOf(l, "L:CTRL") >= 2;
        });
    ASSERT_GE(CountOf(lines_, "L:CTRL"), 2u);
    // The assertion above makes sure that this iterator points to a real line, so the two ranges
    // split at it are valid.
    const auto firstOn = std::find(lines_.begin(), lines_.end(), "L:CTRL");
    EXPECT_EQ(std::find(firstOn, lines_.end(), "L:____"), lines_.end()) << "the flag stays set";
    EXPECT_GE(CountOf({lines_.begin(), firstOn}, "L:____"), 2u);
}

TEST_F(LevelTools, CheckInputRefusesABadSpecAndStopsTheEngine) {
    Run(
        [&](TKAVRun& run) {
            // Caught inside the tool callback, so that Run takes its normal path and still checks
            // the engine and its pool.
            try {
                ToolCheckInput(run, u"COM:/nonexistent/tty:XYZ");
                ADD_FAILURE() << "no exception";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), "RADIO: Wire not found on the device: XYZ");
            }
            // The watcher's condition here is that the engine has already finished, so short of
            // the deadline it cannot be the one that stopped it. Finding it finished at this point
            // shows that the refusing tool did so.
            EXPECT_TRUE(static_cast<TKAVRunFull&>(run).GetEngine()->Finished());
        },
        [](TKAVManager& e, const std::vector<std::string>&) { return e.Finished(); });
}

TEST_F(LevelTools, MeterLinesOfTheCapturedLevel) {
    // Level 0 right-aligned in seven characters, then the 20 blanks of an empty bar, matching the
    // width passed to ToolAudioLevel.
    const std::string silent = "      0  |                    |";
    Run([&](TKAVRun& run) { ToolAudioLevel(run, 20); },
        [&](TKAVManager&, const std::vector<std::string>& l) { return CountOf(l, silent) >= 3; });
    // The capture file holds silence.
    EXPECT_GE(CountOf(lines_, silent), 3u);
}

TEST_F(LevelTools, LevelToolsNeedTheRoutedEngine) {
    // A plain TKAVRun, not the TKAVRunFull through which the other tests reach an engine; both
    // tools must throw instead of waiting for blocks.
    TKAVRun light(setup_, nullptr);
    EXPECT_THROW(ToolAudioLevel(light, 20), Exception);
    EXPECT_THROW(ToolCheckInput(light, u"CTRL:CTRL"), Exception);
}

TEST(RadioTools, TypeListHasFiveTypesWithTheirWires) {
    Captured out;
    ToolRadioTypes(out.writers);
    // Types stand at the margin and their wires are indented by two blanks. The comparison is
    // exact, so a new type or wire, or a changed order, has to be entered here as well.
    const Lines expected = {
        "Names of radio interface types and names of their wires for config:",
        "COM", "  ST - Input", "  SR - Input", "  CTS - Input", "  DCD - Input", "  RING - Input", "  DSR - Input",
        "  LE - Output", "  DTR - Output", "  RTS - Output",
        "VOX", "  VOX - Input",
        "FILE", "  FILE - Input/Output",
        "CTRL", "  CTRL - Input",
        "CM108", "  VOLUP - Input", "  VOLDN - Input", "  GPIO1 - Output", "  GPIO2 - Output", "  GPIO3 - Output",
        "  GPIO4 - Output",
    };
    EXPECT_EQ(out.lines, expected);
}

class LinesDown : public test::TempDirTest {
protected:
    LinesDown() : TempDirTest("tools_down") {}
};

TEST_F(LinesDown, SwitchesEachConfiguredLineOff) {
    // For a FILE line, an existing file means on and a missing one off, so each file is created
    // first and its removal shows the switch. The files connect and cos are there to show what
    // must stay.
    for (const char* f : {"ptt", "light", "connect", "s1", "s3", "cos"}) Put(P(f), "");
    TKAVSetupData setup;
    setup.Radio.PTT = W("FILE:" + P("ptt"));
    setup.Radio.LIGHT = W("FILE:" + P("light"));
    setup.Radio.COS = W("FILE:" + P("cos"));
    // The middle entry fails on purpose: s3 can only disappear if the tool carries on after an
    // error. The expected message says STATIC[2], so entries are counted from 1.
    setup.Radio.STATIC = W("FILE:" + P("s1") + ";COM:" + P("nosuchtty") + ":XYZ;FILE:" + P("s3"));
    Captured out;
    ToolLinesDown(out.writers, setup);
    EXPECT_FALSE(Exists(P("ptt")));
    EXPECT_FALSE(Exists(P("light")));
    EXPECT_TRUE(Exists(P("connect"))) << "CONNECT is not configured";
    EXPECT_TRUE(Exists(P("cos"))) << "COS is never touched";
    EXPECT_FALSE(Exists(P("s1")));
    EXPECT_FALSE(Exists(P("s3")));
    // Exactly one line: the lines that were switched off successfully are not reported.
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].rfind("L:ERROR: Radio: STATIC[2]: WRITE", 0), 0u) << out.lines[0];
}

TEST_F(LinesDown, FailuresAreLoggedPerKind) {
    TKAVSetupData setup;
    setup.Radio.PTT = u"NOSUCH:x";
    // No file named tty is created, yet a WRITE error is expected and not OPEN DEVICE, so the
    // unknown wire name is reported ahead of the missing device. CONNECT below has a valid wire
    // and therefore gets as far as opening.
    setup.Radio.LIGHT = W("COM:" + P("tty") + ":XYZ");
    setup.Radio.CONNECT = W("COM:" + P("missing") + ":DTR");
    setup.Radio.STATIC = u"BAD:x";
    Captured out;
    ToolLinesDown(out.writers, setup);
    // One line for each setting, in the order PTT, LIGHT, CONNECT, STATIC, so one failure does not
    // hide the next.
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[0].rfind("L:ERROR: Radio: PTT: Invalid radio interface type", 0), 0u) << out.lines[0];
    EXPECT_EQ(out.lines[1].rfind("L:ERROR: Radio: LIGHT: WRITE", 0), 0u) << out.lines[1];
    EXPECT_EQ(out.lines[2].rfind("L:ERROR: Radio: OPEN DEVICE: " + P("missing"), 0), 0u) << out.lines[2];
    EXPECT_EQ(out.lines[3].rfind("L:ERROR: Radio: STATIC: Invalid radio interface type", 0), 0u) << out.lines[3];
}

// The expected counts fit width * level / 32768 rounded to the nearest whole number. With width
// 10, level 1638 gives 0.4999 and so no mark, while 1639 gives 0.5002 and so one; with width 66,
// level 32767 gives 65.998 and fills the bar.
TEST(Meter, BarLengthAndLayout) {
    struct Case {
        int32_t width, level;
        size_t xs;
    } cases[] = {
        {66, 16384, 33}, {66, 0, 0}, {66, 32767, 66}, {0, 32767, 0}, {10, 1638, 0}, {10, 1639, 1},
        // Above 65536 the product overflows 32 bits.
        {70000, 32767, 69998}, {100000, 16384, 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " at " + std::to_string(c.level));
        const std::string line = N(MeterLineText(c.width, c.level));
        char head[32];
        std::snprintf(head, sizeof head, "%7d  |", c.level);
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        // Cuts out what lies between the head and the closing bar. The head is 10 characters for
        // these levels, so width 66 makes a line of 77, and 77 - 10 - 1 leaves 66.
        const std::string bar = line.substr(std::strlen(head), line.size() - std::strlen(head) - 1);
        EXPECT_EQ(line.back(), '|');
        // Counted, not compared as text: a failing wide bar would flood the log.
        ASSERT_EQ(bar.size(), size_t(c.width));
        // Together with the next check this proves a run of X followed by blanks only: the first
        // character that is not X is at xs, and the last that is not blank is at xs - 1. A full or
        // empty bar has no such character, hence npos.
        EXPECT_EQ(bar.find_first_not_of('X'), c.xs == size_t(c.width) ? std::string::npos : c.xs);
        EXPECT_EQ(bar.find_last_not_of(' '), c.xs == 0 ? std::string::npos : c.xs - 1);
    }
}

TEST(Meter, WidestBarsStayInRange) {
    // The whole line would take gigabytes; the length alone shows the
    // product no longer wraps.
    EXPECT_EQ(MeterBarLength(2147483647, 32767), 2147418111);
    // Exactly half of an odd width is 1073741823.5, so this also fixes that a half rounds up.
    EXPECT_EQ(MeterBarLength(2147483647, 16384), 1073741824);
    // A negative width or level gives an empty bar, not a negative length.
    EXPECT_EQ(MeterBarLength(-5, 32767), 0);
    EXPECT_EQ(MeterBarLength(66, -1), 0);
}

// ---- system-manager requests through the engine ------------------------------

const char kPassword[] = "s3cretPW";

// The run object's full form with its engine (network off, no audio) writing
// to a file; the lines are read back without their time prefix.
class Requests : public test::TempDirTest {
protected:
    Requests() : TempDirTest("tools_request") {}
    TKAVSetupData ManagerSetup(int port) {
        TKAVSetupData s = test::GoodSetup(W(kPassword), port);
        s.System.ExeDir = W(dir_);
        return s;
    }
    // Runs one request tool on a fresh run object; onEngine runs once the
    // engine is up (before the request), afterTool once the tool returned,
    // while the engine still exists (a thread that calls it ends there).
    int32_t Run(int32_t (*tool)(TKAVRun&, const TKAVSetupData&), const TKAVSetupData& setup,
                const std::function<void(TKAVManager&)>& onEngine = {},
                const std::function<void()>& afterTool = {}) {
        // The main thread's wake descriptor lives as long as the process.
        SynchronizeWakeFd();
        // Counted before the log is opened and compared after it is closed and the run object is
        // gone, so the two numbers match only if the engine and the request closed what they
        // opened.
        const int fdsBefore = test::OpenDescriptorCount();
        std::FILE* f = std::fopen(P("out.log").c_str(), "w");
        int32_t code = -1;
        // An exception is kept here and thrown again at the end, so the descriptor and password
        // checks also cover a request that fails.
        std::exception_ptr failure;
        {
            TKAVRunFull run(setup, f);
            run.SetOutputCharset(u"UTF-8");
            run.DebugFlag = true;  // the detail lines must still hide the password
            run.CreateEngine(KAV_MNGR_NO_AUDIO, UnicodeString(), UnicodeString());
            TKAVManager& e = *run.GetEngine();
            // Set before the tool starts, so a manager that fails to answer costs two attempts
            // with a short pause between them.
            e.DynPass().RetryPauseMs = 50;
            e.DynPass().RetryAttempts = 2;
            if (onEngine) onEngine(e);
            try {
                code = tool(run, setup);
            } catch (...) {
                failure = std::current_exception();
            }
            // Also runs when the tool threw, so a thread started in onEngine can be joined while
            // the engine it refers to is still alive.
            if (afterTool) afterTool();
            // A tool that threw returned no exit code to compare and need not have ended the
            // engine, so these checks apply only to a normal return.
            if (!failure) {
                EXPECT_EQ(code, run.ExitCode);
                EXPECT_TRUE(e.Finished()) << "the request ends the engine";
                EXPECT_EQ(e.Pool().FreeList().Count(), TKAVManager::kPoolBufferCount) << "pool buffers lost";
            }
        }
        std::fclose(f);
        EXPECT_EQ(test::OpenDescriptorCount(), fdsBefore) << "descriptor left open";
        lines_ = OutputLines(P("out.log"));
        for (const auto& l : lines_) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
        if (failure) std::rethrow_exception(failure);
        return code;
    }
    bool Has(const std::string& s) const { return std::find(lines_.begin(), lines_.end(), s) != lines_.end(); }
    // Where a line is; past the end when missing.
    size_t Index(const std::string& s) const {
        // A missing line gives lines_.size(), so the size assertions in the callers fail before
        // anything is read at an offset from it.
        return size_t(std::find(lines_.begin(), lines_.end(), s) - lines_.begin());
    }
    bool HasPrefix(const std::string& s) const {
        for (const auto& l : lines_)
            if (l.rfind(s, 0) == 0) return true;
        return false;
    }
    std::vector<std::string> lines_;
};

TEST_F(Requests, RegisterOutcomesAndExitCodes) {
    struct Case {
        const char* answer;
        int32_t exitCode;
        const char* line;
    } cases[] = {
        {"OK\r\n", 0, "L:A new static password was sent to the email: ann@example.org"},
        {"NU\r\n", 13, "L:KAV System Manager error: PROTOCOL: Callsign/User"},
        {"NOK\r\n", 14, "L:KAV System Manager error: PROTOCOL: Wrong auth value(s) or user is online"},
        {"what\r\n", 12, "L:KAV System Manager error: PROTOCOL: got unknown answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        test::LineServer manager({test::LineAnswer::Text(c.answer)});
        EXPECT_EQ(Run(ToolRegister, ManagerSetup(manager.Port())), c.exitCode);
        // The run object's radio status lines come first.
        const size_t at = Index("Getting new static password for:");
        // The highest offset read below is at + 7, so eight lines counted from the header must
        // exist.
        ASSERT_GE(lines_.size(), at + 8);
        EXPECT_EQ(lines_[at + 2], "EMail: ann@example.org");
        EXPECT_EQ(lines_[at + 7], "Manager: 127.0.0.1:" + std::to_string(manager.Port()));
        EXPECT_TRUE(HasPrefix(c.line));
        EXPECT_TRUE(Has("L:Static password is requested: ann@example.org"));
        auto sent = manager.Lines();
        // One request in total: a refusal or an unknown answer is final and is not tried again.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].rfind("IG:", 0), 0u);
    }
}

TEST_F(Requests, DynamicPasswordIsSavedAndNeverShown) {
    test::LineServer manager({test::LineAnswer::Text("Zq7dyn42\r\n")});
    const TKAVSetupData setup = ManagerSetup(manager.Port());
    EXPECT_EQ(Run(ToolDynPass, setup), 0);
    const size_t at = Index("Getting new dynamic password for:");
    ASSERT_GE(lines_.size(), at + 9);
    EXPECT_EQ(lines_[at + 7], "Server: 127.0.0.1:5200");
    EXPECT_EQ(lines_[at + 8], "Manager: 127.0.0.1:" + std::to_string(manager.Port()));
    EXPECT_TRUE(Has("L:Dynamic password is requested: ann@example.org"));
    EXPECT_TRUE(Has("L:Got dynamic password: ***"));
    EXPECT_TRUE(Has("L:New dynamic password is saved: ***"));
    for (const auto& l : lines_) EXPECT_EQ(l.find("Zq7dyn42"), std::string::npos) << l;
    auto sent = manager.Lines();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("DP:", 0), 0u);
    UnicodeString newest, exact;
    // Reads the password file back through the production lookup, for the same user and server,
    // which shows that the masked password was stored in its real form.
    FindDynamicPasswordEntry(setup.System, u"ann@example.org", u"127.0.0.1", newest, exact);
    EXPECT_EQ(N(exact), "Zq7dyn42");

    // The same password again is not saved again.
    test::LineServer again({test::LineAnswer::Text("Zq7dyn42\r\n")});
    // The new server has another port, but the temporary directory is the same, so this run finds
    // the entry saved by the first. Having nothing to save still counts as success.
    EXPECT_EQ(Run(ToolDynPass, ManagerSetup(again.Port())), 0);
    EXPECT_TRUE(Has("L:Got dynamic password: ***"));
    EXPECT_FALSE(HasPrefix("L:New dynamic password is saved"));
}

TEST_F(Requests, ADynamicPasswordThatCannotBeSavedEndsTheRequestWith3) {
    test::LineServer manager({test::LineAnswer::Text("Zq7dyn42\r\n")});
    TKAVSetupData setup = ManagerSetup(manager.Port());
    // The directory is not created, so the request itself succeeds and only the saving fails. That
    // is why the log must show the password as received but not as saved.
    setup.System.DynamicPasswordFileName = W(P("missing") + "/dynpass.dat");
    EXPECT_EQ(Run(ToolDynPass, setup), 3);
    EXPECT_TRUE(Has("L:Got dynamic password: ***"));
    EXPECT_TRUE(HasPrefix("L:saving dynamic password: "));
    EXPECT_FALSE(HasPrefix("L:New dynamic password is saved"));
    for (const auto& l : lines_) EXPECT_EQ(l.find("Zq7dyn42"), std::string::npos) << l;
}

TEST_F(Requests, AnUnreadablePasswordFileFailsBeforeTheRequest) {
    Put(P("afile"), "");
    test::LineServer manager({test::LineAnswer::Text("Zq7dyn42\r\n")});
    TKAVSetupData setup = ManagerSetup(manager.Port());
    // Here the parent of the path is a regular file, so opening fails in another way than for a
    // file that does not exist yet, and the tool throws instead of going on.
    setup.System.DynamicPasswordFileName = W(P("afile") + "/dynpass.dat");
    try {
        Run(ToolDynPass, setup);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find(P("afile") + "/dynpass.dat"), std::string::npos) << e.Message();
    }
    // Nothing reached the manager, so no new password was requested that could not have been
    // stored.
    EXPECT_TRUE(manager.Lines().empty());
}

TEST_F(Requests, DynamicPasswordFailures) {
    struct Case {
        test::LineAnswer answer;
        int32_t exitCode;
        const char* line;
    } cases[] = {
        {test::LineAnswer::Text("-\r\n"), 11, "L:KAV System Manager error: PROTOCOL: no answer"},
        {test::LineAnswer::Text("A\r\n"), 15, "L:KAV System Manager error: invalid static password"},
        // Both attempts fail; the first one only gives a line.
        {test::LineAnswer::Close(), 11, "L:KAV System Manager error: PROTOCOL: no answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case has its own server with one scripted answer. A lone dash and a closed
        // connection both count as no answer and share code 11.
        test::LineServer manager({c.answer});
        EXPECT_EQ(Run(ToolDynPass, ManagerSetup(manager.Port())), c.exitCode);
        EXPECT_TRUE(HasPrefix(c.line));
    }
}

TEST_F(Requests, NoManagerListeningGives19) {
    // A server is started just to obtain a port and is destroyed before the request, so the
    // connection attempt finds nobody listening there.
    int port = 0;
    {
        test::LineServer closed({test::LineAnswer::Close()});
        port = closed.Port();
    }
    EXPECT_EQ(Run(ToolRegister, ManagerSetup(port)), 19);
    EXPECT_TRUE(HasPrefix("L:KAV System Manager error: CONNECT: "));
}

TEST_F(Requests, StopEndsAHeldRequestWith3) {
    // The server keeps the connection open without answering, so the request can end only through
    // the stop or its own time limit.
    test::LineServer manager({test::LineAnswer::HoldOpen()});
    std::thread stopper;
    EXPECT_EQ(Run(ToolRegister, ManagerSetup(manager.Port()),
                  [&](TKAVManager& e) {
                      // Started before the request because the main thread will then be busy
                      // inside the tool. Waiting until the server holds a connection makes the
                      // stop arrive in the middle of the request, not before it.
                      stopper = std::thread([&manager, &e] {
                          manager.WaitHolding(20000);
                          e.RequestStop(u"SIGTERM");
                      });
                  },
                  [&] { stopper.join(); }),
              3);
}

}  // namespace
}  // namespace nuv
