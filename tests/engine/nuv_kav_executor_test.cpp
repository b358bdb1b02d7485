// ctest: threaded
// The program runner with real shell scripts the tests write: one prints
// its arguments, one sleeps for ever, one writes nothing.
#include "engine/nuv_kav_executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "tests/support/child_state.h"
#include "tests/support/event_log.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// Upper bound in milliseconds for one wait; a wait that sees its event sooner returns at once.
constexpr int kWaitMs = 10000;

std::string N(const UnicodeString& s) { return NarrowU(s); }
UnicodeString W(const std::string& s) { return WidenA(s); }

class ExecutorTest : public ::testing::Test {
protected:
    // work_ is built from dir_, so dir_ has to stay declared before it. The runner gets this
    // subfolder for itself, while scripts and flag files go into dir_ and so don't upset the
    // emptiness check at the end.
    ExecutorTest() : dir_("exec"), work_(dir_.Path() + "/work") {
        mkdir(work_.c_str(), 0700);
        NewRunner();
    }
    ~ExecutorTest() override {
        // The runner has to be gone before the folder is inspected, because the members' own
        // destruction would come after this body.
        runner_.reset();
        EXPECT_TRUE(test::FolderEntries(work_).empty()) << "temporary files left";
    }

    // The callbacks capture the fixture and write into log_, so the fixture has to outlive the
    // runner. A test may call this again to replace the runner made by the constructor.
    void NewRunner() {
        runner_ = std::make_unique<TKAVExecutorProcess>();
        runner_->Arg1 = u"/etc/tressel.conf";
        runner_->TempDir = W(work_);
        runner_->OnFinished = [this] { log_.Add("Finished"); };
        runner_->OnError = [this](const UnicodeString& t) { log_.Add("Error:" + N(t)); };
        runner_->OnExecLog = [this](const UnicodeString& t) { log_.Add("Exec:" + N(t)); };
    }

    // The scripts use "$2" as the path of the output file that the runner reads back. The file
    // needs its execute bit, hence the chmod after writing.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = dir_.Path() + "/" + name;
        test::PutFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0700);
        return path;
    }
    // Takes the lines out of the runner, so a second call returns just what arrived since.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        UnicodeString l;
        while (runner_->PopLine(l)) out.push_back(N(l));
        return out;
    }
    bool Idle() {
        const uint32_t start = GetTickMs();
        while (runner_->Busy()) {
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x10 it gives 32.
            if (GetTickMs() - start > uint32_t(kWaitMs)) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    test::TempDir dir_;
    std::string work_;
    test::EventLog log_;
    std::unique_ptr<TKAVExecutorProcess> runner_;
};

TEST_F(ExecutorTest, OutputLinesAreTrimmedAndBlankOnesDropped) {
    const std::string s = Script("out.sh", "printf 'a\\n\\n  b  \\n' > \"$2\"\n");
    runner_->Start(W(s), u"x", u"");
    ASSERT_TRUE(log_.WaitFor("Finished", kWaitMs));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ExecutorTest, TheScriptStartsCleanLikeEveryStartedProgram) {
    test::DaemonSignals signals;
    test::CarelessParent careless;
    ASSERT_TRUE(careless.Ok());
    NewRunner();  // its thread inherits the blocked signal
    runner_->Start(W(Script("state.sh", test::ChildStateScript("\"$2\""))), u"x", u"");
    ASSERT_TRUE(log_.WaitFor("Finished", kWaitMs)) << testing::PrintToString(log_.Events());
    std::vector<std::string> expected;
    std::string line;
    for (const char* p = test::kCleanChildState; *p != '\0'; ++p) {
        if (*p != '\n') {
            line += *p;
        } else {
            expected.push_back(line);
            line.clear();
        }
    }
    EXPECT_EQ(Lines(), expected);
}

// The output is read as UTF-8; a line that is not falls back on its own.
TEST_F(ExecutorTest, OutputIsUtf8AndALineThatIsNotFallsBackAlone) {
    // The octal bytes 303 251 are the UTF-8 form of U+00E9. Byte 377 can't occur in UTF-8, so the
    // second line is expected as U+00FF followed by x, with its neighbours unaffected.
    const std::string s = Script("utf8.sh", "printf 'caf\\303\\251\\n\\377x\\nb\\n' > \"$2\"\n");
    runner_->Start(W(s), u"x", u"");
    ASSERT_TRUE(log_.WaitFor("Finished", kWaitMs));
    std::vector<UnicodeString> lines;
    for (UnicodeString l; runner_->PopLine(l);) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<UnicodeString>{u"caf\u00e9", u"\u00ffx", u"b"}));
}

TEST_F(ExecutorTest, ArgumentsAreFiveWithoutArg3AndSixWithIt) {
    // The count goes out first and each argument follows in brackets, so lines[3] is the script's
    // third argument.
    const std::string s = Script("args.sh", "echo $# > \"$2\"\nfor a in \"$@\"; do echo \"[$a]\" >> \"$2\"; done\n");
    struct Case {
        const char* arg3;
        const char* count;
    } cases[] = {{"", "5"}, {"third arg", "6"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_TRUE(Idle());
        runner_->Start(W(s), u"-second \"quoted\"", W(c.arg3));
        // The log keeps the first round's event, so the second round has to wait for a count of
        // two.
        ASSERT_TRUE(log_.WaitCount("Finished", ++n, kWaitMs));
        const auto lines = Lines();
        // Five arguments give six lines and six give seven; the assertion keeps the indexes up to
        // 5 in range.
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[0], c.count);
        EXPECT_EQ(lines[3], "[/etc/tressel.conf]");
        EXPECT_EQ(lines[4], "[" + std::to_string(getpid()) + "]");
        EXPECT_EQ(lines[5], "[-second \"quoted\"]");
    }
    EXPECT_EQ(log_.Count("Exec:"), 2);
}

TEST_F(ExecutorTest, NoOutputFileOrOnlyBlanksGiveNoFinished) {
    const std::string none = Script("none.sh", "exit 0\n");
    const std::string blank = Script("blank.sh", "printf '\\n  \\n' > \"$2\"\n");
    for (const std::string& s : {none, blank}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(Idle());
        runner_->Start(W(s), u"x", u"");
        // No event marks the end of such a run, so the test watches Busy instead before it checks
        // that nothing was reported.
        ASSERT_TRUE(Idle());
    }
    EXPECT_EQ(log_.Count("Finished"), 0);
    EXPECT_EQ(runner_->LineCount(), 0);
}

TEST_F(ExecutorTest, MissingProgramIsAnErrorText) {
    runner_->Start(W(dir_.Path() + "/missing.sh"), u"x", u"");
    ASSERT_TRUE(log_.WaitFor("Error:", kWaitMs));
    EXPECT_NE(log_.Events().back().find("missing.sh"), std::string::npos);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(log_.Count("Finished"), 0);
}

TEST_F(ExecutorTest, SecondStartWhileBusyRaisesBusy) {
    // The one-second sleep keeps the first run going while the second Start is tried.
    const std::string s = Script("slow.sh", "sleep 1\necho done > \"$2\"\n");
    runner_->Start(W(s), u"x", u"");
    try {
        runner_->Start(W(s), u"x", u"");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Busy");
    }
    ASSERT_TRUE(log_.WaitFor("Finished", kWaitMs));
}

TEST_F(ExecutorTest, CancelDiscardsTheRunsLines) {
    const std::string flag = dir_.Path() + "/go";
    // The script holds back its output until the flag file exists. Cancel therefore surely comes
    // before the line is written, whatever the machine's speed.
    const std::string s = Script("wait.sh", "while [ ! -e '" + flag + "' ]; do sleep 0.05; done\necho late > \"$2\"\n");
    runner_->Start(W(s), u"x", u"");
    ASSERT_TRUE(log_.WaitFor("Exec:", kWaitMs));
    runner_->Cancel();
    test::PutFile(flag, "");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(log_.Count("Finished"), 0);
    EXPECT_EQ(runner_->LineCount(), 0);
}

TEST_F(ExecutorTest, StopEndsAHungScript) {
    const std::string pidFile = dir_.Path() + "/pid";
    // The shell writes its own process id before it loops, which tells the test both that the
    // script is running and which process to look for.
    const std::string s = Script("hang.sh", "echo $$ > '" + pidFile + "'\nwhile true; do sleep 1; done\n");
    runner_->Start(W(s), u"x", u"");
    const uint32_t start = GetTickMs();
    while (test::GetFile(pidFile).empty() && GetTickMs() - start < uint32_t(kWaitMs)) std::this_thread::sleep_for(5ms);
    const pid_t pid = std::stoi(test::GetFile(pidFile));
    runner_->TerminateAndWake();
    runner_->WaitFor();  // ends although the script never would
    // Signal 0 delivers nothing and just tests whether the process exists. An ended child that
    // nobody has reaped would still exist, so this also needs the runner to have collected it.
    EXPECT_NE(kill(pid, 0), 0) << "the script still runs";
}

TEST_F(ExecutorTest, RunawayOutputIsCutAndReported) {
    const std::string s = Script("flood.sh", "seq 1 20000 > \"$2\"\n");
    runner_->Start(W(s), u"x", u"");
    ASSERT_TRUE(log_.WaitFor("Finished", kWaitMs));
    // The 20000 lines exceed the limit: the run still finishes, keeps exactly the permitted number
    // and reports the cut once.
    EXPECT_EQ(runner_->LineCount(), TKAVExecutorProcess::MaxOutputLines);
    EXPECT_EQ(log_.Count("Error:Output of"), 1);
}

}  // namespace
}  // namespace nuv
