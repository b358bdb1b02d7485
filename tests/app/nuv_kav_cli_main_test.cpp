// The main program as users meet it: the built program run as a child
// process against configurations in a temporary folder, its output and its
// exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

struct Outcome {
    int code = -1;
    std::string out;
};

// Runs the program with args; stdout and stderr are collected together.
Outcome RunProgram(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(TRESSEL_PROGRAM));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TRESSEL_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    Outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

class MainProgramTest : public test::TempDirTest {
protected:
    MainProgramTest() : TempDirTest("mainprog") {}
    void SetUp() override {
        TempDirTest::SetUp();
        cfg_ = P("k.cfg");
    }
    // A configuration that passes every start-up check; extra lines go
    // into the sections named in them.
    std::string Config(const std::string& auth = "Callsign=N0CALL\n", const std::string& more = "") const {
        return "[Auth]\n" + auth +
               "OperatorName=Op\nEMailAddress=op@example.org\nCity=Town\nCountry=Land\n"
               "BandChannel=2m\nPassword=secret1\nCharsetName=UTF-8\n"
               "[Server]\nServerAddress=127.0.0.1\nServerPort=1\n" +
               more +
               "[Manager]\nDynamicPasswordMode=NO\n"
               "[System]\nWriteDir=" + dir_ + "\nPidFile=" + P("k.pid") + "\nLogFile=" + P("k.log") + "\n";
    }
    std::string cfg_;
};

TEST_F(MainProgramTest, RejectedCommandLinesPrintTheUsageBlock) {
    struct Case {
        std::vector<std::string> args;
        const char* error;  // the line after the title
    } cases[] = {
        {{"DAEMON"}, "ERROR: wrong command or flags or parameters\n"},
        {{"-w", "0", "audiolevel"}, "ERROR: wrong command or flags or parameters: Invalid width value\n"},
        {{"-u", "-u"}, "ERROR: wrong command or flags or parameters: Multiple charset definitions\n"},
        {{"-q"}, "ERROR: wrong command or flags or parameters\n"},
        {{"mutetemp", "soon", "X"}, "ERROR: wrong command or flags or parameters: Invalid time\n"},
        {{"-c", "a.cfg", "mute", "X", "b.cfg"},
         "ERROR: wrong command or flags or parameters: Ambiguous config file name\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome o = RunProgram(c.args);
        EXPECT_EQ(o.code, 1);
        const size_t eol = o.out.find('\n');
        ASSERT_NE(eol, std::string::npos);
        EXPECT_EQ(o.out.rfind("tressel (", 0), 0u) << o.out;
        EXPECT_EQ(o.out.substr(eol + 1),
                  std::string(c.error) +
                      "Command line format:\n  tressel [flags ...] [command [parameters ...]]\n"
                      "Use \"help\" command for full help\n");
    }
}

TEST_F(MainProgramTest, HelpServerIdAndPorts) {
    Outcome o = RunProgram({"--help", "mute"});
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("\nCommand line format:\n"), std::string::npos);
    EXPECT_NE(o.out.find(" serverid <email> - calculate Quillmar server ID for <email>\n"), std::string::npos);

    o = RunProgram({"serverid", "op@example.org"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out.size(), 25u) << o.out;

    Put(cfg_, Config() + "[Command]\nCommandEnabled=NO\nCommandPort=4321\n");
    o = RunProgram({"commandport", cfg_});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "4321\n");
}

TEST_F(MainProgramTest, ParameterCommands) {
    const std::string base = "; keep this comment\n[Manager]\nManagerAddress=old\nManagerPort=1\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        const char* out;      // exact, or nullptr
        const char* content;  // the file afterwards
    } cases[] = {
        {"get", {"getparameter", "Manager", "ManagerAddress"}, 0, "old\n", nullptr},
        {"get missing key", {"getparam", "Manager", "Nothing"}, 0, "\n", nullptr},
        {"set", {"setparameter", "Manager", "ManagerAddress", "new"}, 0, "",
         "; keep this comment\n[Manager]\nManagerAddress=new\nManagerPort=1\n"},
        {"set with line break", {"setparameter", "Manager", "ManagerAddress", "a\nb"}, 2, nullptr, nullptr},
        {"clear", {"clearparameter", "Manager", "ManagerPort"}, 0, "",
         "; keep this comment\n[Manager]\nManagerAddress=old\nManagerPort=\n"},
        {"delete", {"delparameter", "Manager", "ManagerPort"}, 0, "",
         "; keep this comment\n[Manager]\nManagerAddress=old\n"},
        {"setmanager", {"setmanager", "host.example", "2000"}, 0, "",
         "; keep this comment\n[Manager]\nManagerAddress=host.example\nManagerPort=2000\n"},
        {"setmanager stops after a failed address", {"setmanager", "bad\x01name", "2000"}, 2, nullptr, nullptr},
        {"setauthpass", {"setauthpass", "pw"}, 0, "",
         "; keep this comment\n[Manager]\nManagerAddress=old\nManagerPort=1\n\n[Auth]\nPassword=pw\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(cfg_, base);
        std::vector<std::string> args = c.args;
        args.push_back(cfg_);
        const Outcome o = RunProgram(args);
        EXPECT_EQ(o.code, c.code) << o.out;
        if (c.out != nullptr) {
            EXPECT_EQ(o.out, c.out);
        }
        if (c.code != 0) {
            EXPECT_EQ(o.out.rfind("ERROR: ", 0), 0u) << o.out;
        }
        EXPECT_EQ(Get(cfg_), c.content != nullptr ? std::string(c.content) : base);
    }
    const Outcome o = RunProgram({"getparameter", "A", "B", P("none.cfg")});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out.rfind("ERROR: ", 0), 0u) << o.out;
}

TEST_F(MainProgramTest, StartUpChecksRefuseWithTheirCodes) {
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> args;
        int code;
        const char* line;  // the start of the output
    } cases[] = {
        {"callsign of punctuation", Config("Callsign=--\n", "").replace(Config().find("OperatorName=Op"), 15,
                                                                          "OperatorName=.."),
         {"debug"}, 2,
         "ERROR: Config: Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are "
         "empty or wrong: \""},
        {"forced backup without address", Config("Callsign=N0CALL\n", "BackupServerMode=FORCED\n"), {"debug"}, 2,
         "ERROR: Config: [Server].ForcedBackupServerAddress: Forced backup server address is not defined\n"},
        {"channel disabled", Config(), {"mute", "X"}, 16,
         "ERROR: Command channel is disabled in section [Command] of configuration file \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(cfg_, c.config);
        std::vector<std::string> args = c.args;
        args.push_back(cfg_);
        const Outcome o = RunProgram(args);
        EXPECT_EQ(o.code, c.code) << o.out;
        EXPECT_EQ(o.out.rfind(c.line, 0), 0u) << o.out;
    }
    // The static password is shown as asterisks only.
    std::string cfg = Config();
    cfg.replace(cfg.find("Password=secret1"), 16, "Password=#!");
    Put(cfg_, cfg);
    Outcome o = RunProgram({"debug", cfg_});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.out.find("static password is empty or wrong: \"**\""), std::string::npos) << o.out;

    o = RunProgram({"debug", P("missing.cfg")});
    EXPECT_EQ(o.code, 2) << o.out;
    EXPECT_EQ(o.out.rfind("ERROR: ", 0), 0u) << o.out;
}

TEST_F(MainProgramTest, PidFileCommands) {
    Put(cfg_, Config());
    Outcome o = RunProgram({"pid", cfg_});
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(o.out.rfind("ERROR: read PID-file [" + P("k.pid") + "]: ", 0), 0u) << o.out;

    Put(P("k.pid"), " 123 \n");
    o = RunProgram({"pid", cfg_});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "123\n");

    Put(P("k.pid"), "word\n");
    o = RunProgram({"pid", cfg_});
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(o.out, "");

    o = RunProgram({"daemon", cfg_});
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.out, "KAV client daemon already running? (check " + P("k.pid") + ")\n");

    o = RunProgram({"pidfilename", cfg_});
    EXPECT_EQ(o.out, P("k.pid") + "\n");
    o = RunProgram({"deletepidfile", cfg_});
    EXPECT_EQ(o.code, 0);
    // The daemon's start created its log file before it found the PID file.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"k.cfg", "k.log"}));
}

// A stop asked for while the configuration loads is handled once the load
// is over, before anything starts: exit 0 and the reason, no engine.
TEST_F(MainProgramTest, AStopSignalDuringTheLoadEndsTheProgramCleanly) {
    ASSERT_EQ(::mkfifo(cfg_.c_str(), 0600), 0);
    test::ChildProgram child({TRESSEL_PROGRAM, "-c", cfg_, "debug"}, {"", P("out"), true});
    // The FIFO opens for writing once the program has opened it to read,
    // that is inside the load, which then waits for the text.
    int fd = -1;
    ASSERT_TRUE(test::WaitUntil([&] { return (fd = ::open(cfg_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30000))
        << Get(P("out"));
    child.Signal(SIGTERM);
    const std::string text = Config();
    ::fcntl(fd, F_SETFL, 0);
    // A program that died of the signal has no reader left: no SIGPIPE here.
    void (*const pipeWas)(int) = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::signal(SIGPIPE, pipeWas);
    ::close(fd);
    EXPECT_EQ(child.Wait(30000), 0) << Get(P("out"));
    EXPECT_EQ(Get(P("out")), "Aborted [SIGTERM]\n");
    EXPECT_FALSE(test::Exists(P("k.pid")));
}

}  // namespace
}  // namespace nuv
