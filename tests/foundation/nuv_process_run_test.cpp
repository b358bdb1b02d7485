/*
 * Starts real child programs through RunProgram, RunProgramAndWait and StartProgram and checks
 * what reaches the child and what comes back to the caller. The children are shell scripts in a
 * temporary directory that write their arguments or their state to a file. The test reads that
 * file at once after the waiting form, but has to poll for it after the two others. Tests on the
 * fixture run with SIGCHLD ignored, so exit codes are checked in the separate ProcessRunWait
 * tests.
 */
#include "foundation/nuv_process_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_types.h"
#include "tests/support/arg_script.h"
#include "tests/support/child_program.h"
#include "tests/support/child_state.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// Widens byte by byte without decoding, which is right for ASCII only: "ab" gives two units, but
// the two UTF-8 bytes of one accented letter would give two wrong ones. Text beyond ASCII goes
// through Utf8DecodeRtl instead.
UnicodeString U(const std::string& s) { return UnicodeString(s.begin(), s.end()); }

class ProcessRunTest : public test::TempDirTest {
protected:
    ProcessRunTest() : TempDirTest("nuv_process_run") {}
    void SetUp() override {
        TempDirTest::SetUp();
        // Program and arguments travel in the system charset.
        SystemCharsetName = "UTF-8";
        script_ = P("args.sh");
        out_ = P("args.out");
        test::WriteArgsScript(script_, out_);
    }
    std::string script_;
    std::string out_;
    // A member, so that it covers the whole test body. While it lives the kernel reaps ended
    // children by itself, and the programs that the non-waiting forms leave behind do not stay as
    // zombies.
    test::DaemonSignals signals_;
};

// Each argument has to arrive as one separate string that no shell has expanded or split: "$HOME"
// arrives as those five characters, and "a;b" as one argument.
TEST_F(ProcessRunTest, ArgumentsReachTheProgramUnchanged) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Kept apart from args because the two may differ: {"a", ""} arrives as {"a", " "}.
        std::vector<std::string> expected;
    } cases[] = {
        {"plain", {"a", "b"}, {"a", "b"}},
        {"blanks inside and around", {"my file.wav", " lead", "trail "}, {"my file.wav", " lead", "trail "}},
        {"quotes of both kinds", {"say \"hi\"", "it's", "\"", "'"}, {"say \"hi\"", "it's", "\"", "'"}},
        {"leading dash is no option", {"-rf", "--help", "-"}, {"-rf", "--help", "-"}},
        {"shell characters mean nothing",
         {"$HOME", "`id`", "$(id)", "a;b", "*", "a|b", "a>b", "\\n"},
         {"$HOME", "`id`", "$(id)", "a;b", "*", "a|b", "a>b", "\\n"}},
        {"empty argument is one blank", {"a", ""}, {"a", " "}},
        {"UTF-8 text", {"\xd0\x9f\xd1\x80\xd0\xb8", "R2D2/\xc3\xa9"}, {"\xd0\x9f\xd1\x80\xd0\xb8", "R2D2/\xc3\xa9"}},
        {"line break inside", {"two\nlines"}, {"two\nlines"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UnicodeString> args;
        // Decoded as real UTF-8, not with U(): the bytes d0 9f become the single unit U+041F,
        // which the run must turn back into the same two bytes for the child.
        for (const auto& a : c.args) args.push_back(Utf8DecodeRtl(a));
        ::unlink(out_.c_str());
        // The output of the previous case has been removed by now, so a run that writes nothing
        // cannot pass on an old file.
        UnicodeString err;
        // The script has ended when this returns, so its output can be read without polling.
        ASSERT_EQ(RunProgramAndWait(err, U(script_), static_cast<int32_t>(args.size()), args), 0)
            << std::string(err.begin(), err.end());
        EXPECT_EQ(test::ReadArgs(out_), c.expected);
    }
}

TEST_F(ProcessRunTest, RunProgramReturnsAndTheProgramRunsOn) {
    UnicodeString err;
    // The empty third argument shows that this form, too, hands over a blank for it.
    ASSERT_EQ(RunProgram(err, U(script_), 3, {u"-x", u"two words", u""}), 0);
    // The script may still be running here, so the file has to be awaited before it is read.
    ASSERT_TRUE(test::WaitForFile(out_));
    EXPECT_EQ(test::ReadArgs(out_), (std::vector<std::string>{"-x", "two words", " "}));
}

// The number of arguments passed is the smallest of the count, the arguments given and a limit of
// the form: 13 without waiting, 10 with waiting. A negative count passes none. With waiting, count
// 9 and 4 given pass 4; count 12 and 20 given pass 10.
TEST_F(ProcessRunTest, ArgumentCountAndLimits) {
    std::vector<UnicodeString> twenty;
    std::vector<std::string> names;
    for (int i = 1; i <= 20; ++i) {
        names.push_back("a" + std::to_string(i));
        twenty.push_back(U(names.back()));
    }
    auto first = [&](size_t n) { return std::vector<std::string>(names.begin(), names.begin() + n); };
    struct Case {
        const char* name;
        bool wait;
        int32_t count;
        // The size of the span, independent of count, so that a count above or below it can be
        // tried.
        size_t given;
        size_t expected;
    } cases[] = {
        {"no wait: count 20 passes 13", false, 20, 20, 13},
        {"no wait: count 2 of 5", false, 2, 5, 2},
        {"no wait: count 0", false, 0, 5, 0},
        {"no wait: negative count", false, -3, 5, 0},
        {"wait: count 12 passes 10", true, 12, 20, 10},
        {"wait: count above the given arguments", true, 9, 4, 4},
        {"wait: count 10", true, 10, 20, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(out_.c_str());
        UnicodeString err;
        // A view of the first c.given elements of twenty, with no copy; twenty must outlive the
        // call.
        std::span<const UnicodeString> args(twenty.data(), c.given);
        if (c.wait) {
            ASSERT_EQ(RunProgramAndWait(err, U(script_), c.count, args), 0);
        } else {
            ASSERT_EQ(RunProgram(err, U(script_), c.count, args), 0);
            ASSERT_TRUE(test::WaitForFile(out_));
        }
        EXPECT_EQ(test::ReadArgs(out_), first(c.expected));
    }
}

// A failure to execute happens in the child, yet the caller must get its errno and text as if the
// call itself had failed.
TEST_F(ProcessRunTest, FailedStartsGiveACodeAndAText) {
    const std::string plain = P("not_executable.sh");
    // The file is a valid script, so the missing execute bits alone cause the EACCES. Even root is
    // refused when no execute bit is set.
    test::PutFile(plain, "#!/bin/sh\nexit 0\n");
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char* name;
        std::string program;
        // An errno value, except for the -1 of the empty name, which has no errno behind it.
        int32_t code;
        const char16_t* text;
    } cases[] = {
        {"missing program", P("nowhere/none.sh"), ENOENT, u"No such file or directory"},
        {"missing bare name in PATH", "tressel-no-such-program-here", ENOENT, u"No such file or directory"},
        {"not executable", plain, EACCES, u"Permission denied"},
        {"a folder", dir_, EACCES, u"Permission denied"},
        {"empty name", "", -1, u"no program name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both forms must report the same code and text for the same failure.
        for (bool wait : {false, true}) {
            UnicodeString err;
            const int32_t r = wait ? RunProgramAndWait(err, U(c.program), 1, {u"x"})
                                   : RunProgram(err, U(c.program), 1, {u"x"});
            EXPECT_EQ(r, c.code);
            EXPECT_EQ(err, c.text);
        }
    }
    UnicodeString err;
    ASSERT_NE(RunProgram(err, u"/no/such/prog", 0, {}), 0);
    UnicodeString text;
    // Takes the text of the failed start as its last part. The program is quoted here although it
    // contains no blank, where QuoteArgument would leave it bare.
    ExecErrorText(text, u"/no/such/prog", err);
    EXPECT_EQ(text, u"Error of execiting \"/no/such/prog\": No such file or directory");
}

// Without the fixture SIGCHLD is not ignored by this test, so the wait can collect the real
// status. The return value tells whether the program ran at all; the exit code comes separately
// through the last parameter.
TEST(ProcessRunWait, TheWaitingFormWaitsAndGivesTheExitCode) {
    test::TempDir dir("nuv_process_wait");
    // With an empty path the scripts below would be written to the root directory.
    ASSERT_FALSE(dir.Path().empty());
    const std::string script = dir.Path() + "/exit.sh";
    const std::string marker = dir.Path() + "/ended";
    // The marker is written just before the end: when the call returns it
    // must be there.
    test::WriteScript(script, "sleep 0.3\n: > '" + marker + "'\nexit \"$1\"");
    const std::string killer = dir.Path() + "/killed.sh";
    // The shell sends SIGTERM to itself. Should it survive, it would sleep and end normally, and
    // the expected 128 + 15 = 143 would not come.
    test::WriteScript(killer, "kill -TERM $$\nsleep 5");
    struct Case {
        const char* name;
        std::string program;
        const char16_t* arg;
        int32_t exitCode;
    } cases[] = {
        {"exit 0", script, u"0", 0},
        {"exit 7", script, u"7", 7},
        {"exit 255", script, u"255", 255},
        {"ended by SIGTERM", killer, u"", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(marker.c_str());
        UnicodeString err;
        // No program can end with -99, so an untouched variable is noticed.
        int32_t code = -99;
        EXPECT_EQ(RunProgramAndWait(err, U(c.program), 1, {c.arg}, &code), 0);
        EXPECT_EQ(code, c.exitCode);
        // The killed script writes no marker, so only the other one is checked for it.
        if (c.program == script) {
            EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
        }
    }
    // A bare name is found through PATH.
    int32_t code = -99;
    UnicodeString err;
    // The program "false" ends with 1, which is still a successful run: the call returns 0 and
    // only code is 1.
    EXPECT_EQ(RunProgramAndWait(err, u"false", 0, {}, &code), 0);
    EXPECT_EQ(code, 1);
}

TEST(ProcessRunWait, WithSigchldIgnoredTheWaitEndsWhenTheProgramEnds) {
    test::TempDir dir("nuv_process_ign");
    ASSERT_FALSE(dir.Path().empty());
    const std::string script = dir.Path() + "/slow.sh";
    const std::string marker = dir.Path() + "/ended";
    test::WriteScript(script, "sleep 0.3\n: > '" + marker + "'\nexit 3");
    // From here on the kernel discards the status of ended children, so the 3 of the script cannot
    // be collected.
    test::DaemonSignals signals;
    UnicodeString err;
    int32_t code = -99;
    EXPECT_EQ(RunProgramAndWait(err, U(script), 0, {}, &code), 0);
    // The kernel reaped the child: ended, status unknown.
    EXPECT_EQ(code, RunProgramExitUnknown);
    // The marker proves that the call waited for the end and did not return early just because
    // there was no status.
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

TEST_F(ProcessRunTest, EveryFormStartsTheProgramCleanNoSignalsIgnoredOrBlockedNoDescriptors) {
    const std::string script = P("state.sh");
    const std::string out = P("state.out");
    test::WriteScript(script, test::ChildStateScript("'" + out + "'"));
    struct Case {
        const char* name;
        std::function<int32_t(UnicodeString&)> start;
    } cases[] = {
        {"RunProgramAndWait", [&](UnicodeString& err) { return RunProgramAndWait(err, U(script), 0, {}); }},
        {"RunProgram", [&](UnicodeString& err) { return RunProgram(err, U(script), 0, {}); }},
        {"StartProgram in a group of its own",
         [&](UnicodeString& err) {
             // The pid is not needed here; the script tells through its output file when it is
             // done.
             pid_t pid = -1;
             return StartProgram(err, U(script), {}, true, pid);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(out.c_str());
        // Made anew for each case and before the start, so that the child is created out of this
        // state and has to be cleaned of it.
        test::CarelessParent careless;
        ASSERT_TRUE(careless.Ok());
        UnicodeString err;
        ASSERT_EQ(c.start(err), 0) << std::string(err.begin(), err.end());
        // Complete once the listing has ended.
        ASSERT_TRUE(test::WaitUntil([&] { return test::GetFile(out).find("\n3\n") != std::string::npos; }, 20000));
        EXPECT_EQ(test::GetFile(out), test::kCleanChildState);
    }
}

TEST_F(ProcessRunTest, StartProgramGivesTheSameErrorsAndPassesEveryArgument) {
    // A value other than -1, so that the reset on failure can be seen.
    pid_t pid = 7;
    UnicodeString err;
    EXPECT_EQ(StartProgram(err, U(P("nowhere/none.sh")), {}, true, pid), ENOENT);
    EXPECT_EQ(err, u"No such file or directory");
    EXPECT_EQ(pid, -1);
    std::vector<UnicodeString> args;
    std::vector<std::string> expected;
    // Fifteen is more than the limits of 13 and 10 in the other forms; here all have to arrive,
    // the empty last one as a blank.
    for (int i = 1; i <= 15; ++i) {
        expected.push_back(i == 15 ? " " : "a" + std::to_string(i));
        args.push_back(i == 15 ? UnicodeString() : U(expected.back()));
    }
    ASSERT_EQ(StartProgram(err, U(script_), args, false, pid), 0) << std::string(err.begin(), err.end());
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(test::WaitForFile(out_));
    EXPECT_EQ(test::ReadArgs(out_), expected);
    // In a group of its own from the start: a kill of the group reaches it.
    const UnicodeString thirty[] = {u"30"};
    ASSERT_EQ(StartProgram(err, u"sleep", thirty, true, pid), 0);
    // Asked without polling, so the group must be in place by the time StartProgram returns.
    EXPECT_EQ(::getpgid(pid), pid);
    // A negative number addresses the whole process group; this works only because the child leads
    // a group whose id is its pid.
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    // Signal 0 only probes. It fails once the process is gone, which needs the ignored SIGCHLD of
    // the fixture: a zombie would still answer.
    EXPECT_TRUE(test::WaitUntil([&] { return ::kill(pid, 0) != 0; }, 20000));  // the kernel reaps it
}

// Quotes are added only to an empty text or one with a space. A tab does not count, and quotes
// inside are not escaped: a "b" becomes "a "b"". The result is text for messages, not something a
// shell could parse back.
TEST(ProcessRunText, QuoteArgumentAndExecErrorText) {
    struct Case {
        const char16_t* argument;
        const char16_t* quoted;
    } cases[] = {
        {u"", u"\"\""},
        {u"my script", u"\"my script\""},
        {u"ab ", u"\"ab \""},
        {u" ", u"\" \""},
        {u"abc", u"abc"},
        {u"say\"x\"", u"say\"x\""},
        {u"a \"b\"", u"\"a \"b\"\""},
        {u"tab\there", u"tab\there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.argument, c.argument + std::char_traits<char16_t>::length(c.argument)));
        // The old content must be replaced, not extended.
        UnicodeString t = u"old";
        QuoteArgument(t, c.argument);
        EXPECT_EQ(t, c.quoted);
    }
    UnicodeString t;
    ExecErrorText(t, u"/x/rec.sh", u"Permission denied");
    EXPECT_EQ(t, u"Error of execiting \"/x/rec.sh\": Permission denied");
}

}  // namespace
}  // namespace nuv
