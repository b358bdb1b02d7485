// ctest: threaded
// The engine run of debug, run and daemon: the built program as a child
// process against the scripted fake voice server on loopback, ended by
// signals, with its log file, its PID file and its exit code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/nuv_daemon_util.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/child_program.h"
#include "tests/support/arg_script.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// A step of the running program, such as its stop after a signal.
constexpr int kWaitMs = 20000;
// What includes the program's start: the sound library scans every ALSA
// device there, which takes tens of seconds under ThreadSanitizer on a busy
// machine; and its exit, where the leak check of a sanitizer build runs.
constexpr int kStartMs = 120000;
// The fake server's deadlines, which run from the program's start too.
const std::string kServerTimeout = "timeout " + std::to_string(kStartMs) + "\n";


// The program as a child with its output in a file of the test's folder.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& outPath,
          const std::string& program = TRESSEL_PROGRAM)
        : outPath_(outPath), child_(Argv(program, args), {"", outPath, true}) {}
    // The exit status, or -1 when it did not end within ms.
    int Wait(int ms = kStartMs) { return child_.Wait(ms); }
    void Signal(int sig) { child_.Signal(sig); }
    std::string Out() const { return test::GetFile(outPath_); }

private:
    static std::vector<std::string> Argv(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::string outPath_;
    test::ChildProgram child_;
};

// Waits until the file holds text.
bool WaitForText(const std::string& path, const std::string& text, int ms = kStartMs) {
    return test::WaitUntil([&] { return test::GetFile(path).find(text) != std::string::npos; }, ms);
}

class ForegroundTest : public test::TempDirTest {
protected:
    ForegroundTest() : TempDirTest("foreground") {}
    std::string Config() const {
        return "[Auth]\nCallsign=N0CALL\nOperatorName=Op\nEMailAddress=op@example.org\nCity=Town\n"
               "Country=Land\nBandChannel=2m\nPassword=Secret-77\nCharsetName=UTF-8\nClientType=PCONLY\n"
               "[Server]\nServerAddress=127.0.0.1\nServerPort=" +
               std::to_string(srv_->Port()) +
               "\n[Manager]\nDynamicPasswordMode=NO\n"
               "[Audio]\nInDevice=\nOutDevice=\n"
               "[Radio]\nCOS=CTRL:CTRL\n"
               "[System]\nWriteDir=" + dir_ + "\nPidFile=" + P("k.pid") + "\nLogFile=" + P("k.log") + "\n";
    }
    std::unique_ptr<test::FakeVoiceServer> srv_ = std::make_unique<test::FakeVoiceServer>();
};

TEST_F(ForegroundTest, DebugLogsTheLinkAndEndsWithZeroOnStopSignals) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        srv_ = std::make_unique<test::FakeVoiceServer>();  // a fresh peer per run
        Put(P("k.cfg"), Config());
        srv_->Post(kServerTimeout + "expect-login\nanswer-login newer OK\nsend-marker networks Main\n");
        const std::string out = P("out" + std::to_string(sig));
        Child child({"debug", P("k.cfg")}, out);
        ASSERT_TRUE(WaitForText(out, "Logged in")) << child.Out();
        child.Signal(SIGHUP);  // debug ignores it
        child.Signal(sig);
        EXPECT_TRUE(WaitForText(out, std::string("Aborted [") + (sig == SIGINT ? "SIGINT]" : "SIGTERM]"), kWaitMs))
            << child.Out();
        EXPECT_EQ(child.Wait(), 0) << child.Out();
        const std::string text = child.Out();
        for (const char* want :
             {"tressel (", "Site: ", "Visible status: AVAILABLE", "Radio interface status:", "  COS: CTRL:",
              "Connecting to KAV Server: 127.0.0.1:", "Connected to KAV Server: OK",
              "Handshake request as 2014004 client version"})
            EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
        EXPECT_EQ(text.find("Secret-77"), std::string::npos) << text;
        EXPECT_TRUE(srv_->WaitForClientClose(kWaitMs));
    }
    EXPECT_FALSE(test::Exists(P("k.log")));  // debug writes no log file
}

// The password appears in no output and no log file, with the debug detail
// off and on. The program runs from a copy in the test's folder, so the
// ".debug" marker beside it concerns this test alone.
TEST_F(ForegroundTest, PasswordAppearsInNoLogAtAnyDebugSetting) {
    namespace fs = std::filesystem;
    fs::create_directory(P("bin"));
    const std::string program = P("bin/tressel");
    std::error_code ec;
    fs::create_hard_link(TRESSEL_PROGRAM, program, ec);
    if (ec) fs::copy_file(TRESSEL_PROGRAM, program, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (bool debug : {false, true}) {
        if (debug) Put(P("bin/.debug"), "");
        for (const std::string command : {"debug", "run"}) {
            SCOPED_TRACE(command + (debug ? " with the debug detail" : ""));
            srv_ = std::make_unique<test::FakeVoiceServer>();
            Put(P("k.cfg"), Config());
            ::unlink(P("k.log").c_str());
            srv_->Post(kServerTimeout + "expect-login\nanswer-login newer OK\nsend-marker networks Main\n");
            const std::string out = P("out-" + command + (debug ? "-debug" : ""));
            Child child({command, P("k.cfg")}, out, program);
            const std::string log = command == "run" ? P("k.log") : out;
            ASSERT_TRUE(WaitForText(log, "Logged in at phase 3")) << Get(log) << child.Out();
            child.Signal(SIGINT);
            EXPECT_TRUE(WaitForText(log, "Aborted [SIGINT]", kWaitMs)) << Get(log) << child.Out();
            EXPECT_EQ(child.Wait(), 0) << child.Out();
            const std::string text = child.Out() + Get(P("k.log"));
            EXPECT_EQ(text.find("Secret-77"), std::string::npos) << text;
            // The debug detail is there when asked for, masked.
            EXPECT_EQ(text.find("<PW>***</PW>") != std::string::npos, debug) << text;
        }
    }
}

// The stop request of the local command channel, as "tressel dstop" sends
// it; the answer line.
std::string AskStop(int port) {
    const int fd = test::ConnectLoopback(port, false);
    if (fd < 0) return "";
    struct timeval tv {kWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::send(fd, "00B:00\r\n", 8, MSG_NOSIGNAL) == 8) {
        char buf[64];
        ssize_t n;
        while (answer.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The engine ended by the command channel's stop request: no stop signal
// came, so the program ends with 7.
TEST_F(ForegroundTest, EngineThatEndsWithoutAStopSignalGivesSeven) {
    const int port = test::FreeLoopbackPort();
    Put(P("k.cfg"), Config() + "[Command]\nCommandEnabled=YES\nCommandPort=" + std::to_string(port) + "\n");
    srv_->Post(kServerTimeout + "expect-login\nanswer-login newer OK\nsend-marker networks Main\n");
    Child child({"debug", P("k.cfg")}, P("out"));
    ASSERT_TRUE(WaitForText(P("out"), "Start listening: Command 127.0.0.1")) << child.Out();
    EXPECT_EQ(AskStop(port), "+OK\r\n");
    EXPECT_EQ(child.Wait(), 7) << child.Out();
    EXPECT_NE(child.Out().find("Aborted [STOP COMMAND]"), std::string::npos) << child.Out();
}

TEST_F(ForegroundTest, RunWritesItsLogAndReopensItAfterARename) {
    Put(P("k.cfg"), Config());
    srv_->Post(kServerTimeout + "expect-login\nanswer-login newer OK\n");
    Child child({"run", P("k.cfg")}, P("out"));
    ASSERT_TRUE(WaitForText(P("k.log"), "Connected to KAV Server: OK")) << Get(P("k.log")) << child.Out();
    ASSERT_EQ(std::rename(P("k.log").c_str(), P("k.log.1").c_str()), 0);
    child.Signal(SIGHUP);
    ASSERT_TRUE(test::WaitForFile(P("k.log"), kWaitMs));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.Out(), "");  // everything went to the log
    EXPECT_NE(Get(P("k.log")).find("Aborted [SIGTERM]"), std::string::npos) << Get(P("k.log"));
    EXPECT_EQ(Get(P("k.log.1")).find("Aborted"), std::string::npos);
}

TEST_F(ForegroundTest, DaemonDetachesWritesItsPidFileAndRemovesIt) {
    Put(P("k.cfg"), Config());
    srv_->Post(kServerTimeout + "expect-login\nanswer-login newer OK\n");
    // A parent that waits long for the start record: a sanitizer build sends
    // it only after the sound devices' scan, which on a loaded machine
    // outlasts the program's own wait.
    Child parent({"daemon", P("k.cfg")}, P("out"), TRESSEL_PATIENT_START_PROGRAM);
    EXPECT_EQ(parent.Wait(), 0) << parent.Out();
    const std::string out = parent.Out();
    EXPECT_NE(out.find("] started as daemon with PID="), std::string::npos) << out;
    const std::string pidText = Get(P("k.pid"));
    ASSERT_FALSE(pidText.empty());
    EXPECT_EQ(Mode(P("k.pid")), 0644u);
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    EXPECT_NE(out.find("PID=" + std::to_string(pid) + " [" + P("k.pid") + "]"), std::string::npos) << out;
    ASSERT_TRUE(WaitForText(P("k.log"), "Connected to KAV Server: OK")) << Get(P("k.log"));
    // A second start refuses while the PID file is there.
    Child second({"daemon", P("k.cfg")}, P("out2"));
    EXPECT_EQ(second.Wait(), 4);
    ::kill(pid, SIGTERM);
    const uint32_t start = GetTickMs();
    while (test::Exists(P("k.pid")) && TickElapsed(start, GetTickMs()) < static_cast<uint32_t>(kWaitMs))
        ::usleep(20000);
    EXPECT_FALSE(test::Exists(P("k.pid")));
    EXPECT_TRUE(WaitForText(P("k.log"), "Aborted [SIGTERM]")) << Get(P("k.log"));
}

}  // namespace
}  // namespace nuv

namespace nuv {
namespace {

// The README's run command: the built program with the example
// configuration the build put beside it, no word at all meaning debug.
TEST(ReadmeRunCommand, ExampleConfigurationRunsAndSigintEndsItWithZero) {
    test::TempDir dir("readme");
    const std::string out = dir.Path() + "/out";
    Child child({}, out);
    // The status block's last line: the lines checked below are out by then.
    ASSERT_TRUE(WaitForText(out, "  STATIC: ")) << test::GetFile(out);
    for (const char* want : {"tressel (", "Visible status: AVAILABLE", "Output audio HPF enabled: No",
                             "  COS: CTRL:CTRL", "  PTT: not used"})
        EXPECT_NE(child.Out().find(want), std::string::npos) << want << "\n" << child.Out();
    // Once the engine runs, the stop is the program's own and bounded.
    ASSERT_TRUE(WaitForText(out, "Start listening: Command")) << test::GetFile(out);
    child.Signal(SIGINT);
    EXPECT_TRUE(WaitForText(out, "Aborted [SIGINT]", kWaitMs)) << child.Out();
    EXPECT_EQ(child.Wait(), 0) << child.Out();
}

}  // namespace
}  // namespace nuv
