// The run object's log writer (prefix cache over a clock seam, shared
// stamps, failed writes) and the pre-run checks.
#include "app/nuv_kav_cli_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <string>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_thread.h"
#include "tests/support/arg_script.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// A memory stream whose writes can be made to fail.
struct FailingSink {
    // The bytes that were accepted, which the tests compare with the expected log text.
    std::string data;
    // May be switched between two log calls. While it is set, writes add nothing to data.
    bool fail = false;
};

// The write callback of the stream made in OpenSink. It takes the whole buffer or nothing, so
// partial writes do not occur here.
ssize_t SinkWrite(void* cookie, const char* buf, size_t size) {
    auto* s = static_cast<FailingSink*>(cookie);
    if (s->fail) return -1;
    s->data.append(buf, size);
    return static_cast<ssize_t>(size);
}

// The stream keeps the bare address of the sink, so the sink must outlive it.
std::FILE* OpenSink(FailingSink& sink) {
    cookie_io_functions_t io{};
    io.write = SinkWrite;
    std::FILE* f = fopencookie(&sink, "w", io);
    std::setvbuf(f, nullptr, _IONBF, 0);  // every write reaches the sink at once
    return f;
}

class RunLogTest : public ::testing::Test {
protected:
    // The clock hands out now_ as it stands, so a test moves time by assigning to it and time
    // stands still otherwise.
    RunLogTest() {
        file_ = OpenSink(sink_);
        run_ = std::make_unique<TKAVRun>(setup_, file_);
        run_->SetOutputCharset(u"UTF-8");
        run_->SetClock([this](TLogTimeParts& p) { p = now_; });
    }
    // The run object is dropped before the stream it writes to is closed.
    ~RunLogTest() override {
        run_.reset();
        std::fclose(file_);
    }
    TKAVSetupData setup_;
    FailingSink sink_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<TKAVRun> run_;
    // The last millisecond of a year: the smallest step forward changes all fields of the stamp.
    TLogTimeParts now_{2026, 12, 31, 23, 59, 59, 999};
};

// The steps depend on their order, since each tests the cached prefix left by the one before: an
// unchanged time, a new year, then the same millisecond value 5 in another second. A cache that
// compared milliseconds alone would print the old second there. The last step checks padding, 70
// becoming 070.
TEST_F(RunLogTest, PrefixFollowsTheClock) {
    struct Step {
        TLogTimeParts time;
        const char* text;
        const char* line;
    } steps[] = {
        {{2026, 12, 31, 23, 59, 59, 999}, "a", "2026-12-31 23:59:59.999: a\n"},
        {{2026, 12, 31, 23, 59, 59, 999}, "same millisecond", "2026-12-31 23:59:59.999: same millisecond\n"},
        {{2027, 1, 1, 0, 0, 0, 5}, "year change", "2027-01-01 00:00:00.005: year change\n"},
        {{2027, 1, 1, 0, 0, 1, 5}, "same ms, new second", "2027-01-01 00:00:01.005: same ms, new second\n"},
        {{2027, 2, 3, 4, 5, 6, 70}, "\xc3\xa4 umlaut", "2027-02-03 04:05:06.070: \xc3\xa4 umlaut\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        // Emptied per step, so the comparison sees one line and would notice a second one.
        sink_.data.clear();
        now_ = s.time;
        run_->Log(SystemCharsetToUnicode(s.text));
        EXPECT_EQ(sink_.data, s.line);
    }
}

TEST_F(RunLogTest, SharedStampAndRawLines) {
    now_ = {2026, 1, 2, 3, 4, 5, 6};
    // Fixes the stamp that the two following calls share; they do not read the clock themselves.
    run_->UpdateLogPrefix();
    now_ = {2026, 1, 2, 3, 4, 9, 999};  // later lines keep the first stamp
    run_->WriteLogLineSamePrefix(u"one");
    run_->WriteLogLineSamePrefix(u"two");
    run_->WriteRawLine(u"raw");
    run_->WriteRawBytesLine("bytes");
    // Takes a new stamp, which is why its line shows 09.999 although the lines above it kept
    // 05.006.
    run_->LogError(u"bad");
    EXPECT_EQ(sink_.data,
              "2026-01-02 03:04:05.006: one\n"
              "2026-01-02 03:04:05.006: two\n"
              "raw\nbytes\n"
              "2026-01-02 03:04:09.999: ERROR: bad\n");
}

TEST_F(RunLogTest, AFailedWriteDoesNotGlueTheNextLine) {
    run_->Log(u"before");
    // Just the middle line meets the failing sink. The clock stands still, so all three lines
    // would carry the same stamp and only their texts differ.
    sink_.fail = true;
    run_->Log(u"lost");
    sink_.fail = false;
    run_->Log(u"after");
    // Whatever of the broken line got out, the next line starts on its own.
    EXPECT_NE(sink_.data.find("\n2026-12-31 23:59:59.999: after\n"), std::string::npos) << sink_.data;
    // The line written before the failure must still be whole at the very start.
    EXPECT_EQ(sink_.data.rfind("2026-12-31 23:59:59.999: before\n", 0), 0u);
}

// A null stream must be accepted by each of these calls. Apart from the stop flag, which has to
// work without output, the test passes by getting to its end.
TEST(RunLog, NoOutputDoesNothing) {
    TKAVSetupData setup;
    TKAVRun run(setup, nullptr);
    run.Log(u"nowhere");
    run.WriteRawLine(u"nowhere");
    run.FlushLog();
    run.RequestStop(u"x");
    EXPECT_TRUE(run.StopRequested());
    run.ReopenLog();
}

class RunFileTest : public test::TempDirTest {
protected:
    RunFileTest() : TempDirTest("runlog") {}
};

// A renamed file stays the target of the stream that has it open. The reopen must therefore go by
// the name, which creates a new k.log, while the first line stays in k.log.1.
TEST_F(RunFileTest, ReopenByNameFollowsARename) {
    const std::string log = P("k.log");
    std::FILE* f = std::fopen(log.c_str(), "a");
    ASSERT_NE(f, nullptr);
    TKAVSetupData setup;
    TKAVRun run(setup, f);
    char buffer[2048];
    run.OutputBuffer = buffer;
    run.OutputBufferSize = sizeof buffer;
    // The reopen needs the name from here, since a FILE pointer does not carry one.
    run.OutputFileName = SystemCharsetToUnicode(log);
    run.WriteRawLine(u"first");
    ASSERT_EQ(std::rename(log.c_str(), P("k.log.1").c_str()), 0);
    run.ReopenOutput();
    run.WriteRawLine(u"second");
    // Closes the stream the run object holds now, since the reopen may have replaced f. Closing
    // also flushes, so both files are complete when they are read.
    std::fclose(run.Output());
    EXPECT_EQ(Get(P("k.log.1")), "first\n");
    EXPECT_EQ(Get(log), "second\n");
}

// Runs one of the two checks against a memory stream and returns what it printed; the verdict goes
// to ok. The warning is passed to the settings printout and not to the wire check.
std::string CaptureChecks(const TKAVSetupData& setup, bool wires, bool& ok) {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    TSetupWarningsArray warnings{u"first warning"};
    ok = wires ? CheckRadioWires(f, nullptr, setup) : CheckAndPrintSettings(f, nullptr, setup, warnings);
    // The pointer and size of open_memstream can be relied on only after a flush or close, so the
    // close comes before the copy. The buffer then belongs to the caller and is freed here.
    std::fclose(f);
    std::string out(buf, size);
    std::free(buf);
    return out;
}

TEST(PreRunChecks, RadioWires) {
    struct Case {
        const char* name;
        const char16_t* ptt;
        const char16_t* cos;
        const char16_t* statics;
        bool ok;
        // Empty for the rows that pass, which must print nothing at all.
        const char* contains;
    } cases[] = {
        {"nothing configured", u"", u"", u"", true, ""},
        {"CTRL carrier", u"", u"CTRL:CTRL", u"", true, ""},
        {"unknown interface kind", u"NOPE:x", u"", u"", false, "ERROR: PTT: "},
        {"unknown static kind", u"", u"", u"NOPE:x", false, "ERROR: STATIC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVSetupData setup;
        setup.Radio.PTT = c.ptt;
        setup.Radio.COS = c.cos;
        setup.Radio.STATIC = c.statics;
        bool ok = false;
        const std::string out = CaptureChecks(setup, true, ok);
        EXPECT_EQ(ok, c.ok) << out;
        // Searching for an empty text would succeed anywhere, so such rows are left to the check
        // below.
        if (*c.contains) {
            EXPECT_NE(out.find(c.contains), std::string::npos) << out;
        }
        if (c.ok) {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(PreRunChecks, SettingsPrintout) {
    TKAVSetupData setup;
    setup.Manager.DynamicPasswordMode = dpm_NO;
    // The sign must not show: the printout is expected to give 48000, also in the conversion
    // 48000->8000.
    setup.Audio.InSampleRate = -48000;
    setup.Audio.OutSampleRate = 8000;
    setup.Audio.InGainK = 1.5f;
    bool ok = false;
    std::string out = CaptureChecks(setup, false, ok);
    EXPECT_TRUE(ok);
    // The setup warnings come before the settings themselves.
    EXPECT_EQ(out.rfind("WARNING: first warning\n", 0), 0u) << out;
    for (const char* want : {": Visible status: AVAILABLE\n", ": Input audio sample rate (Hz): 48000\n",
                             ": Input audio sample rate conversion (48000->8000) quality: ",
                             ": Input audio gain K: 1.50\n", ": Output audio sample rate (Hz): 8000\n",
                             ": Output audio HPF enabled: No\n"})
        EXPECT_NE(out.find(want), std::string::npos) << want;
    // An output rate of 8000 needs no conversion, so no such line may appear for it.
    EXPECT_EQ(out.find("(8000->8000)"), std::string::npos);

    // The same setup with dpm_YES now needs a manager address, and an empty one turns the result
    // to false.
    setup.Manager.DynamicPasswordMode = dpm_YES;
    setup.Manager.ManagerAddress = u"";
    out = CaptureChecks(setup, false, ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Error: KAVSystemManager address is empty\n"), std::string::npos);
}

}  // namespace
}  // namespace nuv

namespace nuv {
namespace {

TEST(RunTexts, LoginLineMasking) {
    struct Case {
        // An empty password is masked too, so the log does not tell that it was empty. A U8TF
        // block is masked as a whole, and without a closing tag the mask reaches to the end of the
        // line. The split literals keep the hex escapes from swallowing the digits behind them.
        const char16_t* line;
        const char16_t* masked;
    } cases[] = {
        {u"<EA>a@b</EA><PW>secret</PW><CS>N0</CS>", u"<EA>a@b</EA><PW>***</PW><CS>N0</CS>"},
        {u"<PW></PW>", u"<PW>***</PW>"},
        {u"<U8TF>1\x30" u"05a@b.c1" u"06secret</U8TF><PW>x</PW>", u"<U8TF>***</U8TF><PW>***</PW>"},
        {u"<PW>cut off", u"<PW>***"},
        {u"no password here", u"no password here"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(TKAVRun::MaskLoginLinePasswords(c.line) == c.masked);
    }
    EXPECT_TRUE(TKAVRun::ServerText(u"Name\nforged line").find(u'\n') == UnicodeString::npos);
}

class RunScriptTest : public test::TempDirTest {
protected:
    RunScriptTest() : TempDirTest("runscript") {}
    std::string Logged() {
        std::fflush(out_);
        return Get(P("out.log"));
    }
    void SetUp() override {
        TempDirTest::SetUp();
        out_ = std::fopen(P("out.log").c_str(), "w");
        // Relative script names in the tests below are resolved against this folder.
        setup_.System.ExeDir = SystemCharsetToUnicode(dir_);
        setup_.System.LogExec = true;
    }
    void TearDown() override {
        std::fclose(out_);
        TempDirTest::TearDown();
    }
    TKAVSetupData setup_;
    std::FILE* out_ = nullptr;
};

TEST_F(RunScriptTest, MessageHookGetsItsArgumentsAsAVector) {
    test::WriteArgsScript(P("hook.sh"), P("args"));
    setup_.Message.MessageHookScript = u"hook.sh";  // relative: the program's folder
    TKAVRun run(setup_, out_);
    run.ProcessId = 4242;
    TKAVClientRec sender;
    // Texts that a shell would act on: a command substitution, a command separator, something like
    // an option and a line break. They must reach the script unchanged, each as one argument.
    sender.Name = u"$(touch pwned)";
    sender.City = u"; touch pwned2";
    sender.BandChannel = u"-rf";
    sender.Description = u"two\nlines";
    sender.Country = u"`id`";
    sender.Id = u"ID1";
    run.RunMessageHook(u"hello world", true, sender, u"/etc/k.cfg");
    ASSERT_TRUE(test::WaitForFile(P("args")));
    EXPECT_EQ(test::ReadArgs(P("args")),
              (std::vector<std::string>{"hello world", "P", "$(touch pwned)", "; touch pwned2", "-rf",
                                        "two\nlines", "`id`", "ID1", "/etc/k.cfg", "4242"}));
    // The first wait gives an unwanted command time to create its file, so a short one is enough
    // for the second.
    EXPECT_FALSE(test::WaitForFile(P("pwned"), 200));
    EXPECT_FALSE(test::WaitForFile(P("pwned2"), 10));
    // The starter's thread logs through the main thread.
    for (int i = 0; i < 2000 && Logged().find("EXEC:") == std::string::npos; ++i) CheckSynchronize(10);
    const std::string log = Logged();
    // In the log an argument with a space is quoted and a plain one is not.
    EXPECT_NE(log.find(": EXEC: " + P("hook.sh") + " \"hello world\" P "), std::string::npos) << log;
    // The line break of the sender's text does not start a log line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(RunScriptTest, AudioDeadScript) {
    setup_.Audio.AudioDeadScript = u"dead.sh";
    TKAVRun run(setup_, out_);
    run.ProcessId = 7;
    run.ProgramFileName = u"/opt/tressel";
    run.CommandName = u"daemon";
    run.ConfigFileName = u"/etc/my k.cfg";
    // Called first without the script: the error line names the full path. The second call on the
    // same run object finds the script, so the earlier failure is not remembered.
    run.RunAudioDeadScript();
    EXPECT_NE(Logged().find(": ERROR: EXEC: " + P("dead.sh") + " not found\n"), std::string::npos) << Logged();

    test::WriteArgsScript(P("dead.sh"), P("args"));
    run.RunAudioDeadScript();
    ASSERT_TRUE(test::WaitForFile(P("args")));
    // The configuration name contains a space and must still arrive as one argument.
    EXPECT_EQ(test::ReadArgs(P("args")),
              (std::vector<std::string>{"7", "/opt/tressel", "daemon", "/etc/my k.cfg"}));
    EXPECT_NE(Logged().find(": EXEC: " + P("dead.sh") + " 7 /opt/tressel daemon \"/etc/my k.cfg\"\n"),
              std::string::npos)
        << Logged();
}

}  // namespace
}  // namespace nuv
