// ctest: threaded
// The built programs as child processes, each with its configuration in a
// temporary folder: the start-up table (exit codes and messages of every
// check), the PID-file commands, the tools that need no engine, and the
// daemon's start, control and end with their exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/child_program.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using Clock = std::chrono::steady_clock;

// The folder of the built programs, as the build gave it; a name with a
// folder is taken as it is.
std::string ProgramPath(const std::string& name) {
    return name.find('/') != std::string::npos ? name : std::string(TRESSEL_PROGRAM_DIR) + "/" + name;
}

struct Result {
    int exitCode = -1;  // -1: killed or not run
    std::string out;    // standard output and standard error together
};

// Runs the program with the words, HOME set to home, everything it writes
// collected; killed after 60 s.
Result RunProgram(const std::string& program, const std::vector<std::string>& words, const std::string& home) {
    Result r;
    // Everything the child needs is built before the fork: this process
    // runs threads, and a forked child may only exec.
    std::string path = ProgramPath(program);
    std::vector<std::string> copy = words;
    std::vector<char*> argv{path.data()};
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"HOME=" + home, "XDG_RUNTIME_DIR=" + home};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return r;
    }
    const auto end = Clock::now() + std::chrono::seconds(60);
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, left) <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Program : public test::TempDirTest {
protected:
    Program() : TempDirTest("tressel_program") {}

    // A configuration that passes every check, with the given lines added
    // to (or replacing keys of) their sections.
    std::string Config(const std::string& name, const std::vector<std::pair<std::string, std::string>>& changes) {
        struct Key {
            std::string section, key, value;
        };
        std::vector<Key> keys = {
            {"Auth", "Callsign", "N0CALL"},        {"Auth", "OperatorName", "Ann"},
            {"Auth", "EMailAddress", "ann@example.org"}, {"Auth", "City", "Springfield"},
            {"Auth", "Country", "Freedonia"},      {"Auth", "BandChannel", "145.500FM"},
            {"Auth", "ClientType", "PCONLY"},      {"Auth", "Password", "s3cretPW"},
            {"Auth", "CharsetName", "UTF-8"},      {"Server", "ServerAddress", "127.0.0.1"},
            {"Server", "ServerPort", "5200"},      {"Manager", "DynamicPasswordMode", "NO"},
            {"Manager", "ManagerAddress", "127.0.0.1"}, {"System", "WriteDir", dir_},
            {"System", "LogFile", P("kavclient.log")}, {"System", "PidFile", P("kavclient.pid")},
            {"Command", "CommandEnabled", "NO"},
        };
        for (const auto& [path, value] : changes) {
            const std::string section = path.substr(0, path.find('.'));
            const std::string key = path.substr(path.find('.') + 1);
            bool found = false;
            for (auto& k : keys)
                if (k.section == section && k.key == key) {
                    k.value = value;
                    found = true;
                }
            if (!found) keys.push_back({section, key, value});
        }
        // Every section a key names is written: a test's change to a section
        // outside the usual ones must not be dropped without a word.
        std::vector<std::string> sections = {"Auth", "Server", "Manager", "Radio", "System", "Command"};
        for (const auto& k : keys)
            if (std::find(sections.begin(), sections.end(), k.section) == sections.end()) sections.push_back(k.section);
        std::string text;
        for (const std::string& section : sections) {
            text += "[" + section + "]\n";
            for (const auto& k : keys)
                if (k.section == section) text += k.key + "=" + k.value + "\n";
        }
        Put(P(name), text);
        return P(name);
    }
};

TEST_F(Program, StartupTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> changes;
        std::vector<std::string> words;  // after "-c" and the configuration
        int exitCode;
        std::string output;  // a part of what the program wrote
    } cases[] = {
        {"punctuation callsign", {{"Auth.Callsign", "!!"}, {"Auth.OperatorName", "-"}}, {"debug"}, 2,
         "ERROR: Config: Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are empty or "
         "wrong: \"!!, -\""},
        {"password as asterisks", {{"Auth.Password", "#!%"}}, {"debug"}, 2,
         "ERROR: Config: Effective [Auth].Password: static password is empty or wrong: \"***\""},
        {"forced backup without address", {{"Server.BackupServerMode", "FORCED"}}, {"debug"}, 2,
         "ERROR: Config: [Server].ForcedBackupServerAddress: Forced backup server address is not defined"},
        {"commandport with the channel off", {{"Command.CommandPort", "10555"}}, {"commandport"}, 0, "10555\n"},
        {"amplitudeport with the channel off", {{"Command.AmplitudePort", "10556"}}, {"amplitudeport"}, 0,
         "10556\n"},
        {"control command with the channel off", {}, {"mute", "17"}, 16,
         "ERROR: Command channel is disabled in section [Command] of configuration file"},
        {"daemon with equal ports",
         {{"Command.CommandEnabled", "YES"}, {"Command.AmplitudeEnabled", "YES"}, {"Command.CommandPort", "10600"},
          {"Command.AmplitudePort", "10600"}},
         {"daemon"}, 16, "ERROR: Command port and amplitude port are equal in section [Command]"},
        {"working folder missing", {{"System.WriteDir", "/nonexistent/tressel"}}, {"debug"}, 18,
         "ERROR: Checking write permissions for working directory \"/nonexistent/tressel\": "},
        {"log folder missing", {{"System.LogFile", "/nonexistent/tressel/k.log"}}, {"daemon"}, 6,
         "ERROR: Checking write permissions for LOG directory: /nonexistent/tressel: "},
    };
    for (const char* program : {"tressel", "tressel-sysconv"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + ": " + c.name);
            // Options go before the command word.
            std::vector<std::string> words = {"-c", Config("t.cfg", c.changes)};
            words.insert(words.end(), c.words.begin(), c.words.end());
            const Result r = RunProgram(program, words, dir_);
            EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
            EXPECT_TRUE(Contains(r.out, c.output)) << r.out;
            EXPECT_FALSE(Contains(r.out, "s3cretPW")) << r.out;
        }
    }
}

TEST_F(Program, WithoutConfiguration) {
    Result r = RunProgram("tressel", {"-c", P("missing.cfg"), "debug"}, dir_);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "ERROR: ")) << r.out;
    r = RunProgram("tressel", {"serverid", "ann@example.org"}, dir_);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.size(), 25u) << r.out;
}

TEST_F(Program, PidFileCommands) {
    const std::string cfg = Config("t.cfg", {});
    Result r = RunProgram("tressel", {"-c", cfg, "pid"}, dir_);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_TRUE(Contains(r.out, "ERROR: read PID-file [" + P("kavclient.pid") + "]: ")) << r.out;

    // A pid that now belongs to another program is never signalled.
    const pid_t foreign = fork();
    if (foreign == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(foreign, 0);
    Put(P("kavclient.pid"), std::to_string(foreign) + "\n");
    // Until the exec is done the pid still runs this test program.
    for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
        char buf[256];
        const ssize_t n = readlink(("/proc/" + std::to_string(foreign) + "/exe").c_str(), buf, sizeof buf);
        if (n > 0 && Contains(std::string(buf, size_t(n)), "sleep")) break;
        usleep(5000);
    }
    for (const char* word : {"stop", "reopenlog"}) {
        SCOPED_TRACE(word);
        r = RunProgram("tressel", {"-c", cfg, word}, dir_);
        EXPECT_EQ(r.exitCode, 5) << r.out;
        EXPECT_TRUE(Contains(r.out, "ERROR: signal the daemon of PID-file [" + P("kavclient.pid") + "]: process "))
            << r.out;
    }
    int status = 0;
    EXPECT_EQ(waitpid(foreign, &status, WNOHANG), 0) << "the foreign process was signalled";
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);

    r = RunProgram("tressel", {"-c", cfg, "pid"}, dir_);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::to_string(foreign) + "\n");

    // An existing PID file refuses a daemon start without a fork.
    r = RunProgram("tressel", {"-c", cfg, "daemon"}, dir_);
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_TRUE(Contains(r.out, "KAV client daemon already running? (check " + P("kavclient.pid") + ")")) << r.out;

    r = RunProgram("tressel", {"-c", cfg, "deletepidfile"}, dir_);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(test::GetFile(P("kavclient.pid")), "");
    EXPECT_FALSE(Contains(r.out, "ERROR")) << r.out;

    struct Name {
        const char* word;
        std::string printed;
    } names[] = {
        {"pidfilename", P("kavclient.pid") + "\n"},
        {"logfilename", P("kavclient.log") + "\n"},
        {"dynpassfilename", P("dynpass1.dat") + "\n"},
        {"backupfilename", P("backupserver1.dat") + "\n"},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.word);
        r = RunProgram("tressel", {"-c", cfg, n.word}, dir_);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, n.printed);
    }
}

TEST_F(Program, RadioListAndDown) {
    Result r = RunProgram("tressel", {"radio"}, dir_);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Names of radio interface types and names of their wires for config:\nCOM\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "CM108\n  VOLUP - Input\n")) << r.out;

    Put(P("ptt"), "");
    Put(P("light"), "");
    const std::string cfg =
        Config("t.cfg", {{"Radio.PTT", "FILE:" + P("ptt")}, {"Radio.LIGHT", "FILE:" + P("light")}});
    r = RunProgram("tressel", {"-c", cfg, "down"}, dir_);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(test::FileMode(P("ptt")), 0) << "PTT still keyed";
    EXPECT_EQ(test::FileMode(P("light")), 0) << "LIGHT still on";

    // A line the wire check refuses stops down before it runs (exit 2).
    Put(P("ptt"), "");
    const std::string bad = Config("bad.cfg", {{"Radio.PTT", "FILE:" + P("ptt")},
                                               {"Radio.STATIC", "COM:" + P("nosuchtty") + ":XYZ"}});
    r = RunProgram("tressel", {"-c", bad, "down"}, dir_);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "STATIC[1]: WRITE")) << r.out;
    EXPECT_NE(test::FileMode(P("ptt")), 0) << "nothing was switched";
}

// The daemon's own children: this test process adopts the daemon once its
// first child has ended (a subreaper), so it can reap it and read its exit
// status; nothing outlives the test.
class Daemon : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        commandPort_ = test::FreeLoopbackPort();
        cfg_ = Config("d.cfg", {{"Command.CommandEnabled", "YES"},
                                {"Command.CommandPort", std::to_string(commandPort_)},
                                {"Server.ServerPort", std::to_string(noServer_.Port())},
                                {"Audio.InDevice", ""},
                                {"Audio.OutDevice", ""}});
    }
    void TearDown() override {
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
        // Other processes adopted meanwhile (the daemon's short-lived first
        // child), then the adoption ends with the test.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        Program::TearDown();
    }
    // The pid in the PID file, 0 when there is none.
    pid_t PidFromFile() const {
        const std::string text = test::GetFile(P("kavclient.pid"));
        return text.empty() ? 0 : pid_t(std::atol(text.c_str()));
    }
    // The daemon's exit status (128 + signal when killed); -1 when it did
    // not end within ms.
    int WaitDaemon(int ms = 30000) {
        for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
            int status = 0;
            if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
    // Starts the daemon and waits until it answers on its command port. The
    // start runs a build whose parent waits long for the start record: a
    // sanitizer build sends it only after the sound devices' scan, which on
    // a loaded machine outlasts the program's own wait (tested with the
    // shipped program above and in ParentGivesUpWithTwentyTwoWhenNoStartRecordComes).
    void Start() {
        const Result r = RunProgram(TRESSEL_PATIENT_START_PROGRAM, {"-c", cfg_, "daemon"}, dir_);
        daemon_ = PidFromFile();  // first: TearDown ends a daemon that started
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ASSERT_GT(daemon_, 0);
        EXPECT_TRUE(Contains(r.out, "] started as daemon with PID=" + std::to_string(daemon_) + " [")) << r.out;
        // dpid answers once the engine serves its command channel, after
        // the sound devices' scan (tens of seconds under ThreadSanitizer on
        // a busy machine).
        Result dpid;
        for (auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end; usleep(50000)) {
            dpid = RunProgram("tressel", {"-c", cfg_, "dpid"}, dir_);
            if (dpid.exitCode == 0) break;
        }
        ASSERT_EQ(dpid.exitCode, 0) << dpid.out;
        EXPECT_EQ(dpid.out, std::to_string(daemon_) + "\n");
    }

    int commandPort_ = 0;
    // The voice server is unreachable unless a test names one.
    const test::RefusingLoopbackPort noServer_;
    std::string cfg_;
    pid_t daemon_ = -1;
};

TEST_F(Daemon, EndsWithSevenAfterDstopAndWithZeroAfterSigterm) {
    struct Case {
        const char* name;
        bool byChannel;  // dstop, else SIGTERM
        int exitCode;
        const char* logged;
    } cases[] = {
        {"dstop", true, 7, "STOP COMMAND"},
        {"SIGTERM", false, 0, "Aborted [SIGTERM]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        if (HasFatalFailure()) return;
        if (c.byChannel) {
            const Result r = RunProgram("tressel", {"-c", cfg_, "dstop"}, dir_);
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(r.out, "");
        } else {
            ASSERT_EQ(kill(daemon_, SIGTERM), 0);
        }
        EXPECT_EQ(WaitDaemon(), c.exitCode) << test::GetFile(P("kavclient.log"));
        EXPECT_EQ(access(P("kavclient.pid").c_str(), F_OK), -1) << "PID file left behind";
        EXPECT_TRUE(Contains(test::GetFile(P("kavclient.log")), c.logged)) << test::GetFile(P("kavclient.log"));
        EXPECT_FALSE(Contains(test::GetFile(P("kavclient.log")), "s3cretPW"));
    }
    // Nobody listens now: a control command says so with its prefix.
    const Result r = RunProgram("tressel", {"-c", cfg_, "mute", "17"}, dir_);
    EXPECT_EQ(r.exitCode, 16) << r.out;
    EXPECT_EQ(r.out.rfind("ERROR: mute: ", 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "onnection refused")) << r.out;
}

// list asks the daemon for the server's client list and prints one line per
// client: status, muted, LO, name, city, band, description, country, id.
TEST_F(Daemon, ListPrintsTheClientsOfTheServer) {
    test::FakeVoiceServer srv;
    cfg_ = Config("d.cfg", {{"Command.CommandEnabled", "YES"},
                            {"Command.CommandPort", std::to_string(commandPort_)},
                            {"Server.ServerPort", std::to_string(srv.Port())},
                            {"Internet.ActivityTimeout", "30"},
                            {"Audio.InDevice", ""},
                            {"Audio.OutDevice", ""}});
    // The deadlines of the server and of the waits below run from the
    // daemon's start, which scans the sound devices: tens of seconds under
    // ThreadSanitizer on a busy machine.
    srv.Post("timeout 120000\nexpect-login\nanswer-login newer OK\nsend-marker networks Main\n"
             "send-marker clients \"<ID>101</ID><ON>Bob</ON><CT>Town</CT>\" \"<ID>102</ID><ON>Eve</ON>\"");
    Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(srv.WaitDone(120000));
    Result r;
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end; usleep(50000)) {
        // The daemon ends a session the server keeps silent for the activity
        // time-out, and this server takes no second login: it speaks before
        // every ask, however slowly a busy machine starts the tool.
        srv.Post("send-marker keepalive");
        r = RunProgram("tressel", {"-c", cfg_, "list"}, dir_);
        if (r.exitCode == 0 && Contains(r.out, "Eve")) break;
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << test::GetFile(P("kavclient.log"));
    const size_t bob = r.out.find("Bob;Town;"), eve = r.out.find("Eve;");
    ASSERT_NE(bob, std::string::npos) << r.out;
    ASSERT_NE(eve, std::string::npos) << r.out;
    EXPECT_LT(bob, eve) << r.out;
    EXPECT_TRUE(Contains(r.out.substr(bob), ";101\n")) << r.out;
    EXPECT_TRUE(Contains(r.out.substr(eve), ";102\n")) << r.out;
    ASSERT_EQ(kill(daemon_, SIGTERM), 0);
    EXPECT_EQ(WaitDaemon(), 0);
}

TEST_F(Daemon, ParentGivesUpWithTwentyTwoWhenNoStartRecordComes) {
    // This build's daemon holds its start record back until it is stopped.
    const auto start = Clock::now();
    const Result r = RunProgram(TRESSEL_LATE_START_PROGRAM, {"-c", cfg_, "daemon"}, dir_);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 22) << r.out;
    EXPECT_EQ(r.out, "ERROR: Daemon start timed out\n");
    EXPECT_GE(waited, 6000);
    // The daemon writes its PID file before it holds back, but after the
    // sound devices' scan: a sanitizer build on a busy machine may get there
    // only after its parent has given up.
    EXPECT_TRUE(test::WaitUntil([&] { return (daemon_ = PidFromFile()) > 0; }, 120000));
    ASSERT_GT(daemon_, 0);
    EXPECT_EQ(kill(daemon_, 0), 0);
    // Released, it finds nobody to take its start record: it removes its
    // PID file, or every later start would be refused, and ends with 1.
    ASSERT_EQ(kill(daemon_, SIGTERM), 0);
    EXPECT_EQ(WaitDaemon(), 1);
    EXPECT_EQ(test::GetFile(P("kavclient.pid")), "");
    EXPECT_EQ(access(P("kavclient.pid").c_str(), F_OK), -1);
}

// The C library's iconv only: no GNU libiconv among the libraries it needs.
TEST(Programs, SysconvLinksNoGnuLibiconv) {
    const std::string path = ProgramPath("tressel-sysconv");
    ASSERT_EQ(access(path.c_str(), X_OK), 0) << path;
    const std::string elf = test::GetFile(path);
    ASSERT_FALSE(elf.empty());
    EXPECT_EQ(elf.find("libiconv.so"), std::string::npos);
}

}  // namespace
}  // namespace nuv
