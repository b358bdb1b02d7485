// Signalling a daemon by pid: only a process that runs one of our programs
// is signalled (a reused pid of another program never is), and the waits
// for the PID and log files end when the file does or at their limit.
// ctest: threaded
#include "app/nuv_kav_cli_daemon_ctl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_fileutils.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using Clock = std::chrono::steady_clock;

// A child that runs another program (sleep) until it is killed.
class ForeignProcess {
public:
    ForeignProcess() {
        pid_ = fork();
        if (pid_ == 0) {
            // The exec gives the child another image, so its /proc exe link no longer names the
            // test program. The 60 seconds bound its life should the destructor never run.
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the copy without the exit handlers and
            // stdio flushing it inherited from the test process.
            _exit(127);
        }
    }
    ~ForeignProcess() {
        // A failed fork leaves pid_ at -1, and kill(-1, ...) would reach every process the user
        // may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    // True while the child has not ended.
    bool Alive() {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, death
        // by a signal included.
        return waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Waits until the child runs sleep (exec done).
    bool WaitExec() {
        // Between fork and exec the child is still a copy of the test program and would count as
        // ours, so a test must wait here before it expects a refusal.
        const auto end = Clock::now() + std::chrono::seconds(20);
        AnsiString reason;
        while (Clock::now() < end) {
            char buf[256];
            const AnsiString link = "/proc/" + std::to_string(pid_) + "/exe";
            const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
            // readlink adds no terminating zero and gives -1 on failure, so the length is checked
            // first and bounds the string.
            if (n > 0 && std::string(buf, size_t(n)).find("sleep") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

TEST(DaemonControl, OnlyOurProgramsAreSignalled) {
    const std::vector<AnsiString> ours = {GetExeFileName()};
    AnsiString reason;
    // The test's own pid must match the list; otherwise the refusals below could come from a list
    // that matches nothing.
    EXPECT_TRUE(IsPidOfProgram(getpid(), ours, reason)) << reason;

    ForeignProcess foreign;
    ASSERT_GT(foreign.Pid(), 0);
    ASSERT_TRUE(foreign.WaitExec());
    EXPECT_FALSE(SignalOurProgram(foreign.Pid(), SIGTERM, ours, reason));
    EXPECT_NE(reason.find("is not this program"), std::string::npos) << reason;
    EXPECT_NE(reason.find("sleep"), std::string::npos) << reason;
    // SIGTERM would end sleep by default, so a living child shows that the refusal came before any
    // signal.
    EXPECT_TRUE(foreign.Alive()) << "the foreign process was signalled";

    // To kill(), 0 means the caller's own process group and -7 means group 7, so neither may reach
    // it. 2147483647 is positive and thus a valid pid in form, but no process has it.
    struct Case {
        int32_t pid;
        const char* reason;
    } cases[] = {
        {0, "not a process id: 0"},
        {-7, "not a process id: -7"},
        {2147483647, "no process 2147483647 exists (a stale PID file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_FALSE(SignalOurProgram(c.pid, SIGTERM, ours, reason));
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(DaemonControl, SignalsAChildRunningOurProgram) {
    // A child of this test program is "our program" to itself.
    const pid_t child = fork();
    if (child == 0) {
        // SIGTERM keeps its default action here, so the signal ends the child inside pause and the
        // _exit(0) below is not reached.
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    AnsiString reason;
    EXPECT_TRUE(SignalOurProgram(child, SIGTERM, {GetExeFileName()}, reason)) << reason;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WTERMSIG has a meaning only when WIFSIGNALED holds, hence the order.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

class FileWaits : public test::TempDirTest {
protected:
    FileWaits() : TempDirTest("daemon_ctl") {}
};

TEST_F(FileWaits, EndWithTheFileOrAtTheLimit) {
    const std::string pid = P("kavclient.pid");
    Put(pid, "123\n");
    auto start = Clock::now();
    // Nothing removes the file yet, so this wait must run to its full 300 ms.
    WaitWhileFileExists(pid, 300);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unlink(pid.c_str());
    });
    // The file goes after about 50 ms; the 20 s limit only leaves room for a slow machine.
    WaitWhileFileExists(pid, 20000);
    remover.join();
    EXPECT_FALSE(test::GetFile(pid).size());

    const std::string log = P("kavclient.log");
    std::thread creator([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Put(log, "");
    });
    start = Clock::now();
    WaitUntilFileExists(log, 20000);
    creator.join();
    // 15 s is below the 20 s limit, so passing means the new file ended the wait, not the limit.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
}

// What a PID-file command wrote to one stream.
class Stream {
public:
    Stream() : f_(open_memstream(&buf_, &len_)) {}
    ~Stream() {
        // fclose flushes and may still update buf_, so the buffer is freed only afterwards.
        std::fclose(f_);
        std::free(buf_);
    }
    std::FILE* F() { return f_; }
    std::string Text() {
        // buf_ and len_ are current only after a flush.
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    // Must stay declared after buf_ and len_: members are initialised in that order, and
    // open_memstream is handed the addresses of both.
    std::FILE* f_;
};

class PidCommands : public test::TempDirTest {
protected:
    PidCommands() : TempDirTest("pid_commands") {}
    UnicodeString Pid() const { return WidenA(P("kavclient.pid")); }
};

TEST_F(PidCommands, PidPrintsOrFailsWithFive) {
    struct Case {
        const char* content;  // nullptr: no file
        int32_t exitCode;
        std::string out;
        // Only the missing file yields an error line; content that is no usable pid ends with 5
        // silently.
        bool errorLine;
    } cases[] = {
        {"4321\n", 0, "4321\n", false},
        {nullptr, 5, "", true},
        {"0\n", 5, "", false},
        {"word\n", 5, "", false},
        {"", 5, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        // Removes the previous case's file, so that the nullptr case really finds none.
        unlink(P("kavclient.pid").c_str());
        if (c.content) Put(P("kavclient.pid"), c.content);
        Stream out, err;
        EXPECT_EQ(ToolPid(out.F(), err.F(), Pid()), c.exitCode);
        EXPECT_EQ(out.Text(), c.out);
        if (c.errorLine)
            EXPECT_EQ(err.Text().rfind("ERROR: read PID-file [" + P("kavclient.pid") + "]: ", 0), 0u) << err.Text();
        else
            EXPECT_EQ(err.Text(), "");
    }
}

TEST_F(PidCommands, StopNeverSignalsAForeignProcess) {
    ForeignProcess foreign;
    ASSERT_TRUE(foreign.WaitExec());
    Put(P("kavclient.pid"), std::to_string(foreign.Pid()) + "\n");
    Stream err;
    EXPECT_EQ(ToolStop(err.F(), Pid(), {GetExeFileName()}), 5);
    // rfind with position 0 matches only at the start, so this checks a prefix.
    EXPECT_EQ(err.Text().rfind("ERROR: signal the daemon of PID-file [" + P("kavclient.pid") + "]: process ", 0), 0u)
        << err.Text();
    EXPECT_TRUE(foreign.Alive());
    Stream err2;
    EXPECT_EQ(ToolReopenLog(err2.F(), Pid(), WidenA(P("log")), {GetExeFileName()}), 5);
    EXPECT_TRUE(foreign.Alive());
}

// A daemon killed with signal 9 leaves its PID file: stop and reopenlog say
// the file was read and names no process, and end with 5.
TEST_F(PidCommands, StopAndReopenLogSayWhenThePidFileIsStale) {
    // Above any pid_max: no process can have it, whatever runs meanwhile.
    const int32_t gone = 2147483647;
    Put(P("kavclient.pid"), std::to_string(gone) + "\n");
    const std::string want = "ERROR: signal the daemon of PID-file [" + P("kavclient.pid") + "]: no process " +
                             std::to_string(gone) + " exists (a stale PID file); nothing was signalled\n";
    struct Case {
        const char* name;
        // Hides the differing parameters of the two commands behind one signature.
        std::function<int32_t(std::FILE*)> run;
    } cases[] = {
        {"stop", [&](std::FILE* err) { return ToolStop(err, Pid(), {GetExeFileName()}); }},
        {"reopenlog", [&](std::FILE* err) { return ToolReopenLog(err, Pid(), WidenA(P("log")), {GetExeFileName()}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream err;
        EXPECT_EQ(c.run(err.F()), 5);
        EXPECT_EQ(err.Text(), want);
    }
}

TEST_F(PidCommands, StopReturnsWhenTheDaemonLingers) {
    // Our program, ignoring SIGTERM: the PID file stays.
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    Put(P("kavclient.pid"), std::to_string(child) + "\n");
    Stream err;
    const auto start = Clock::now();
    EXPECT_EQ(ToolStop(err.F(), Pid(), {GetExeFileName()}), 0);
    const auto took = Clock::now() - start;
    // The lower bound shows that stop waits for the PID file to go, the upper one that it gives
    // up; the result is 0 although the process still lives.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(err.Text(), "");
    // SIGKILL cannot be ignored, so the waitpid after it returns.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(PidCommands, DeletePidFile) {
    Stream err;
    Put(P("kavclient.pid"), "1\n");
    EXPECT_EQ(ToolDeletePidFile(err.F(), Pid()), 0);
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(ToolDeletePidFile(err.F(), Pid()), 0) << "a missing file is no error";
    // A directory of that name exists but cannot be deleted as a file, which makes a real failure,
    // unlike the missing file above.
    ASSERT_EQ(mkdir(P("kavclient.pid").c_str(), 0700), 0);
    EXPECT_EQ(ToolDeletePidFile(err.F(), Pid()), 5);
    EXPECT_EQ(err.Text().rfind("ERROR: delete PID-file: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace nuv
