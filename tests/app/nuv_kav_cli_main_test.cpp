// The main program as users meet it: the built program run as a child
// process against configurations in a temporary folder, its output and its
// exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/nuv_kav_cli_request.h"
#include "engine/nuv_kav_command_common.h"
#include "foundation/nuv_ascii_str.h"
#include "tests/support/child_program.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// The result of one finished run. The code stays -1 when no program was started because the pipe
// could not be made, a value that none of the expected exit codes uses.
struct Outcome {
    int code = -1;
    std::string out;
};

// Runs the program with args; stdout and stderr are collected together.
Outcome RunProgram(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the started program. The copies that dup2
    // makes on 1 and 2 do not inherit the flag, so the program keeps exactly its stdout and
    // stderr, both leading into the one pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // The pointers borrow the strings of args and TRESSEL_PROGRAM, which outlive the exec.
        // execv takes non-const pointers but does not change the text, hence the casts. The list
        // must end with a null pointer, and an exec that fails ends the child with 127.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(TRESSEL_PROGRAM));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TRESSEL_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so read returns 0 once the last writer is
    // gone; with that end open the loop would never finish. The output is drained before the wait,
    // because a program that filled the pipe would block while the parent waited for its exit.
    Outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A death by signal is folded into the code as a shell does it: SIGTERM is 15 and gives 143,
    // so a crash cannot pass for a regular exit code of the tables below.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

// Gives each test its own folder and the path of a configuration in it. The file itself is not
// written here: a test puts it there, leaves it out or makes something else of that name.
class MainProgramTest : public test::TempDirTest {
protected:
    MainProgramTest() : TempDirTest("mainprog") {}
    void SetUp() override {
        // The base set-up comes first, since the path built next lies in the folder it provides.
        TempDirTest::SetUp();
        cfg_ = P("k.cfg");
    }
    // A configuration that passes every start-up check; extra lines go
    // into the sections named in them.
    std::string Config(const std::string& auth = "Callsign=N0CALL\n", const std::string& more = "") const {
        // The order of the pieces decides where the extra text lands. A line in more without a
        // header, such as BackupServerMode=FORCED, still belongs to [Server], while text that
        // starts with [Command] or [Radio] opens a section of its own before [Manager]. Both
        // arguments must end with a line break, or the next key or header would be glued to their
        // last line.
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

// Every row must end with code 1 and the same usage block, and only the error line between title
// and block differs. None of the rows needs a configuration on disk, as the command line is
// refused first.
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
        // The title line is cut off at the first line break and only its beginning is checked; the
        // rest must match in full. The assertion has to stop the row, because npos + 1 wraps to 0
        // and the comparison would then run over the whole output.
        const size_t eol = o.out.find('\n');
        ASSERT_NE(eol, std::string::npos);
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix. The same form is used for the error texts in the other tests.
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
    // The size covers stderr as well, so a warning printed beside the ID would fail here too.
    EXPECT_EQ(o.out.size(), 25u) << o.out;

    // The section is appended after [System], the last one of the base text. The channel is
    // switched off on purpose: commandport only reports the setting and ends with 0, whereas a
    // command that needs the channel is refused with 16.
    Put(cfg_, Config() + "[Command]\nCommandEnabled=NO\nCommandPort=4321\n");
    o = RunProgram({"commandport", cfg_});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "4321\n");
}

TEST_F(MainProgramTest, ParameterCommands) {
    // The comment line and the second key are there to show that an edit touches nothing but its
    // own key.
    const std::string base = "; keep this comment\n[Manager]\nManagerAddress=old\nManagerPort=1\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        // With nullptr the exact text is left open; those rows end with a non-zero code and are
        // held to the ERROR prefix instead.
        const char* out;      // exact, or nullptr
        // Here nullptr means that the file must still equal base, which is what reads and refused
        // edits have to leave behind.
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
        // The file is written anew for each row, so no edit builds on the one before and the rows
        // can be reordered.
        Put(cfg_, base);
        std::vector<std::string> args = c.args;
        // The configuration file is named by the last argument, behind the command's own
        // parameters. The row is const, so a copy takes the addition.
        args.push_back(cfg_);
        const Outcome o = RunProgram(args);
        EXPECT_EQ(o.code, c.code) << o.out;
        if (c.out != nullptr) {
            EXPECT_EQ(o.out, c.out);
        }
        if (c.code != 0) {
            EXPECT_EQ(o.out.rfind("ERROR: ", 0), 0u) << o.out;
        }
        // For the failed setmanager this also proves the order of its two edits: the address is
        // refused and ManagerPort is still 1, so the port was never written.
        EXPECT_EQ(Get(cfg_), c.content != nullptr ? std::string(c.content) : base);
    }
    // A missing file is an error with code 2, unlike a missing key in an existing file, which
    // prints an empty line and ends with 0.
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
        // Only a prefix is compared, since some of these messages go on with a value or a file
        // name after the opening quote.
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
    // 16 is the length of Password=secret1, so exactly that setting is exchanged. The new password
    // has two characters, and the message below must show two asterisks in their place.
    cfg.replace(cfg.find("Password=secret1"), 16, "Password=#!");
    Put(cfg_, cfg);
    Outcome o = RunProgram({"debug", cfg_});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.out.find("static password is empty or wrong: \"**\""), std::string::npos) << o.out;

    // The configuration that cannot be read shares code 2 with the one that is read and refused.
    o = RunProgram({"debug", P("missing.cfg")});
    EXPECT_EQ(o.code, 2) << o.out;
    EXPECT_EQ(o.out.rfind("ERROR: ", 0), 0u) << o.out;
}

// A charset name with a typo stops the commands that check it, but not
// those that skip the check: they print in the console charset.
TEST_F(MainProgramTest, CommandsThatSkipTheCharsetCheckOutliveABadCharsetName) {
    std::string cfg = Config();
    // The 9 characters of the header line are replaced by the header and the bad name, which puts
    // the setting into [System]. The valid CharsetName in [Auth] stays as it is.
    cfg.replace(cfg.find("[System]\n"), 9, "[System]\nCharsetName=NO-SUCH-CHARSET-9\n");
    Put(cfg_, cfg);
    // The rows below share this file and depend on their order: pid reads it, deletepidfile
    // removes it, and stop then has to report that it cannot be read.
    Put(P("k.pid"), "4321\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{"pidfilename"}, 0, P("k.pid") + "\n"},
        {{"logfilename"}, 0, P("k.log") + "\n"},
        {{"pid"}, 0, "4321\n"},
        {{"deletepidfile"}, 0, ""},
        // No PID file any more: stop says so.
        {{"stop"}, 5, "ERROR: read PID-file [" + P("k.pid") + "]: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back(cfg_);
        const Outcome o = RunProgram(args);
        EXPECT_EQ(o.code, c.code) << o.out;
        // The expected text is compared with the start of the output, because the error of stop
        // continues with a reason after the last colon.
        EXPECT_EQ(o.out.substr(0, c.out.size()), c.out) << o.out;
    }
    EXPECT_FALSE(test::Exists(P("k.pid")));
    // A command that checks the charset still refuses it.
    const Outcome o = RunProgram({"debug", cfg_});
    // The code is left open here; what counts is that debug fails and names the charset it could
    // not use.
    EXPECT_NE(o.code, 0) << o.out;
    EXPECT_NE(o.out.find("NO-SUCH-CHARSET-9"), std::string::npos) << o.out;
}

// One PID file goes through its states step by step, missing, valid, unreadable as a number,
// deleted, and each step uses what the last one left in the folder.
TEST_F(MainProgramTest, PidFileCommands) {
    Put(cfg_, Config());
    Outcome o = RunProgram({"pid", cfg_});
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(o.out.rfind("ERROR: read PID-file [" + P("k.pid") + "]: ", 0), 0u) << o.out;

    // The blanks around the number must be dropped in reading: the output is the bare number and a
    // line break.
    Put(P("k.pid"), " 123 \n");
    o = RunProgram({"pid", cfg_});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "123\n");

    // A file without a number gives the same code 5 as a missing file, but prints nothing.
    Put(P("k.pid"), "word\n");
    o = RunProgram({"pid", cfg_});
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(o.out, "");

    // The file still holds the word from the step before. Its mere presence is enough to refuse
    // the start with 4, whatever it contains.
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

// ---- Control commands against a stand-in daemon ----------------------------------------

// Listens where the daemon would and, while the program runs, takes its
// request line, parsed as the daemon parses it, and answers with the lines
// given (a counted list: "+<n>" and the lines; "+0" for a request of one
// answer). It serves in the test's own thread.
class StandInDaemon {
public:
    // Listening starts in the constructor because the port must be known before a test can write
    // it into the configuration. The default values of the members are set before this body runs,
    // so they do not overwrite the port.
    StandInDaemon() { listen_ = test::ListenLoopback(port_); }
    ~StandInDaemon() {
        if (listen_ >= 0) ::close(listen_);
    }
    // Two copies would own the same descriptor, and the second destructor would close a number
    // that may by then belong to something else.
    StandInDaemon(const StandInDaemon&) = delete;
    StandInDaemon& operator=(const StandInDaemon&) = delete;
    int Port() const { return port_; }
    // The lines stay in force for every later Run until they are replaced. Without a call the list
    // is empty and the answer is a bare +0.
    void Answer(const std::vector<std::string>& lines) { answer_ = lines; }

    struct Request {
        bool taken = false;  // a request line came
        bool ok = false;     // the daemon would take it
        // The text as received, without the line feed but with a carriage return if one came, so a
        // failure message shows what was really sent.
        std::string line;
        TKAVChannelRequest parsed;
    };
    // Runs the program with args, serving one request; its output and exit
    // code in o.
    Request Run(const std::string& outFile, const std::vector<std::string>& args, Outcome& o) {
        // ChildProgram gets the whole argument vector, program name first. The output file of an
        // earlier run is removed before the start, so old text cannot be taken for the new output.
        std::vector<std::string> argv{TRESSEL_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        ::unlink(outFile.c_str());
        Request r;
        {
            // The inner block ends the life of the child object before the output file is read.
            test::ChildProgram child(argv, {"", outFile, true});
            pollfd p{listen_, POLLIN, 0};
            // The wait is limited to 30 seconds. A program that ends without connecting leaves
            // taken false, and the caller reports that instead of hanging in accept.
            if (::poll(&p, 1, 30000) == 1) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    pollfd in{fd, POLLIN, 0};
                    char c;
                    // Reading goes byte by byte so that it stops right at the line feed. A closed
                    // connection, 30 seconds without a byte or a line of 8192 bytes ends it as
                    // well.
                    while (r.line.size() < 8192 && ::poll(&in, 1, 30000) == 1 && ::read(fd, &c, 1) == 1 &&
                           c != '\n')
                        r.line.push_back(c);
                    r.taken = true;
                    std::string line = r.line;
                    // The carriage return is removed from a copy, because the parser gets the bare
                    // line while r.line keeps the text as it came.
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    r.ok = ParseChannelRequest(line.data(), int32_t(line.size()), r.parsed);
                    // The count goes first and must match the lines that follow. One line "x"
                    // gives "+1", "x", each closed by CR LF; no lines give just "+0".
                    std::string reply = "+" + std::to_string(answer_.size()) + "\r\n";
                    for (const std::string& l : answer_) reply += l + "\r\n";
                    const ssize_t ignored = ::write(fd, reply.data(), reply.size());
                    (void)ignored;
                    ::close(fd);
                }
            }
            // The program is waited for only after the answer is written and the connection
            // closed, as it may need both to finish.
            o.code = child.Wait(30000);
        }
        o.out = test::GetFile(outFile);
        return r;
    }

private:
    // -1 stands for no socket, and the destructor then closes nothing.
    int listen_ = -1;
    int port_ = 0;
    std::vector<std::string> answer_;
};

std::string N8(const UnicodeString& text) { return NarrowU(text); }

// Each control command's parameters land in the slots of its request as the
// daemon reads them: a swapped slot or a wrong flag fails its row.
TEST_F(MainProgramTest, ControlCommandsCarryTheirParametersToTheDaemon) {
    // Created before the configuration, since its port goes into [Command]. The one listener
    // serves all rows, one connection for each run.
    StandInDaemon daemon;
    ASSERT_GT(daemon.Port(), 0);
    Put(cfg_, Config("Callsign=N0CALL\n", "[Command]\nCommandEnabled=YES\nCommandPort=" +
                                              std::to_string(daemon.Port()) + "\n"));
    struct Case {
        std::vector<std::string> args;  // after "-c <config>"
        char letter;
        // Where a command has a pair, 1 switches on and 0 off, and 255 asks for the state with K
        // and L. The rows of e combine two parts: 1, 2 or 3 picks ptt, cos or radio, 0x40 is added
        // for on and 0x80 for off. So radiooff is 0x80 + 3 = 0x83, and the bare 3 asks for the
        // state.
        int flag;
        // The time in seconds, 0 for a command without one: "1H 30M" is 3600 + 1800 = 5400 and
        // "2M" is 120.
        uint32_t number;
        // Names, addresses and notice texts go into the first slot. A public message leaves it
        // empty and uses the second, which is how it differs from a private one with the same
        // letter. Blanks around a free text are gone when it arrives, while those inside stay.
        const char* text1;
        const char* text2;
    } cases[] = {
        {{"disconnect"}, 'T', 0, 0, "", ""},
        {{"public", "  hello all  "}, 'U', 0, 0, "", "hello all"},
        {{"private", "ID7", " hi there "}, 'U', 0, 0, "ID7", "hi there"},
        {{"mute", "ID1"}, 'D', 1, 0, "ID1", ""},
        {{"mutetemp", "1H 30M", "ID2"}, 'D', 1, 5400, "ID2", ""},
        {{"unmute", "ID3"}, 'D', 0, 0, "ID3", ""},
        {{"block", "ID4"}, 'E', 1, 0, "ID4", ""},
        {{"blocktemp", "2M", "ID5"}, 'E', 1, 120, "ID5", ""},
        {{"unblock", "ID6"}, 'E', 0, 0, "ID6", ""},
        {{"adminadd", "ID8"}, 'F', 1, 0, "ID8", ""},
        {{"admindel", "ID9"}, 'F', 0, 0, "ID9", ""},
        {{"rightadd", "a@example.org"}, 'G', 1, 0, "a@example.org", ""},
        {{"rightdel", "b@example.org"}, 'G', 0, 0, "b@example.org", ""},
        {{"rightmark", "c@example.org"}, 'H', 1, 0, "c@example.org", ""},
        {{"rightunmark", "d@example.org"}, 'H', 0, 0, "d@example.org", ""},
        {{"connenable"}, 'K', 1, 0, "", ""},
        {{"conndisable"}, 'K', 0, 0, "", ""},
        {{"connstatus"}, 'K', 255, 0, "", ""},
        {{"talkenable"}, 'L', 1, 0, "", ""},
        {{"talkdisable"}, 'L', 0, 0, "", ""},
        {{"talkstatus"}, 'L', 255, 0, "", ""},
        {{"network"}, 'f', 0, 0, "", ""},
        {{"networks"}, 'g', 0, 0, "", ""},
        {{"move", "ID10", "Net A"}, 'S', 0, 0, "ID10", "Net A"},
        {{"movetemp", "1M", "ID11", "Net B"}, 'S', 0, 60, "ID11", "Net B"},
        {{"noticeset", "closed today  "}, 'I', 0, 0, "closed today", ""},
        {{"noticeclear"}, 'J', 0, 0, "", ""},
        {{"dpid"}, 'X', 0, 0, "", ""},
        {{"uptime"}, 'R', 0, 0, "", ""},
        {{"dreopenlog"}, 'M', 0, 0, "", ""},
        {{"dstop"}, 'B', 0, 0, "", ""},
        {{"list"}, 'C', 0, 0, "", ""},
        {{"logtext", " a note "}, 'W', 0, 0, "a note", ""},
        {{"carrieron"}, 'a', 1, 0, "", ""},
        {{"carrieroff"}, 'a', 0, 0, "", ""},
        {{"ptton"}, 'e', 0x41, 0, "", ""},
        {{"pttoff"}, 'e', 0x81, 0, "", ""},
        {{"coson"}, 'e', 0x42, 0, "", ""},
        {{"cosoff"}, 'e', 0x82, 0, "", ""},
        {{"radioon"}, 'e', 0x43, 0, "", ""},
        {{"radiooff"}, 'e', 0x83, 0, "", ""},
        {{"pttstatus"}, 'e', 1, 0, "", ""},
        {{"cosstatus"}, 'e', 2, 0, "", ""},
        {{"radiostatus"}, 'e', 3, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args{"-c", cfg_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o;
        const StandInDaemon::Request r = daemon.Run(P("out"), args, o);
        EXPECT_EQ(o.code, 0) << o.out;
        // These two stop the test at once: without a parsed request the comparisons below would
        // only look at default values.
        ASSERT_TRUE(r.taken) << o.out;
        ASSERT_TRUE(r.ok) << r.line;
        EXPECT_EQ(r.parsed.Letter, c.letter) << r.line;
        // Compared as an int, so that a failure prints a number and not a character.
        EXPECT_EQ(int(r.parsed.Flag), c.flag) << r.line;
        EXPECT_EQ(r.parsed.Number, c.number) << r.line;
        EXPECT_EQ(N8(r.parsed.Text1), c.text1) << r.line;
        EXPECT_EQ(N8(r.parsed.Text2), c.text2) << r.line;
    }
}

// The list's delimiter: [System] LogClientListDelimiter, or -r over it.
TEST_F(MainProgramTest, ListPrintsWithTheDelimiterOfTheCommandLine) {
    StandInDaemon daemon;
    ASSERT_GT(daemon.Port(), 0);
    // One client: UTF-8 texts, name "Bob", id "101".
    daemon.Answer({"80" + std::string("2") + ChannelTextField(u"Bob") + "8" + ChannelTextField(u"101")});
    Put(cfg_, Config("Callsign=N0CALL\n", "[Command]\nCommandEnabled=YES\nCommandPort=" +
                                              std::to_string(daemon.Port()) + "\n"));
    // The delimiter is added to the text already on disk, which keeps the port of this run's
    // listener.
    std::string cfg = Get(cfg_);
    cfg.replace(cfg.find("[System]\n"), 9, "[System]\nLogClientListDelimiter=,\n");
    Put(cfg_, cfg);
    struct Case {
        std::vector<std::string> args;
        // Both rows use the same configuration with a comma, so the bar in the second can only
        // come from -r.
        char delimiter;
    } cases[] = {
        {{"-c", cfg_, "list"}, ','},
        {{"-r", "|", "-c", cfg_, "list"}, '|'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delimiter);
        Outcome o;
        EXPECT_TRUE(daemon.Run(P("out"), c.args, o).ok);
        EXPECT_EQ(o.code, 0) << o.out;
        ASSERT_FALSE(o.out.empty());
        EXPECT_NE(o.out.find(std::string("Bob") + c.delimiter), std::string::npos) << o.out;
        // The last five characters are the delimiter, the three digits of the id and the line
        // break, so the id is the last column and no delimiter follows it.
        EXPECT_EQ(o.out.substr(o.out.size() - 5), std::string(1, c.delimiter) + "101\n") << o.out;
        // The other two characters must not occur anywhere, which would show a mix of the setting
        // and the option.
        for (char other : {';', ',', '|'})
            if (other != c.delimiter) {
                EXPECT_EQ(o.out.find(other), std::string::npos) << o.out;
            }
    }
}

// ---- Start-up of the station --------------------------------------------------------------

// The PID file's folder must take the file before anything runs: 5 and the
// folder named, for the daemon and for run and debug with -p.
TEST_F(MainProgramTest, UnwritablePidFolderEndsWithFive) {
    // A file where the folder should be: not writable even for root.
    Put(P("afile"), "");
    std::string cfg = Config();
    // 8 is the length of "PidFile=", so the whole setting is replaced, path included. The new path
    // treats a plain file as a folder, and no user can create a file below that.
    cfg.replace(cfg.find("PidFile=" + P("k.pid")), 8 + P("k.pid").size(), "PidFile=" + P("afile") + "/k.pid");
    Put(cfg_, cfg);
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"daemon"}}, {{"-p", "run"}}, {{"-p", "debug"}}};
    for (const Case& c : cases) {
        // The last argument names the row, because two rows begin with the same flag.
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.push_back(cfg_);
        const Outcome o = RunProgram(args);
        EXPECT_EQ(o.code, 5) << o.out;
        EXPECT_NE(o.out.find("Checking write permissions for PID directory: " + P("afile")), std::string::npos)
            << o.out;
    }
}

// [Radio] IdNoSoundListFileName names a file relative to the program's
// folder; a missing one gives a warning at the start of the settings.
TEST_F(MainProgramTest, MissingNoSoundListIsWarnedAbout) {
    const std::string program = TRESSEL_PROGRAM;
    // The part before the last slash, without the slash itself; the expected warning adds it
    // again.
    const std::string programDir = program.substr(0, program.rfind('/'));
    Put(P("present.txt"), "101\n");
    struct Case {
        // A bare name is looked up beside the program, while an absolute path is used as it
        // stands.
        std::string name;     // the setting
        std::string warning;  // "" for none
    } cases[] = {
        {"no-such-list.txt", "WARNING: NoSoundIdList file not found: " + programDir + "/no-such-list.txt\n"},
        {P("missing.txt"), "WARNING: NoSoundIdList file not found: " + P("missing.txt") + "\n"},
        {P("present.txt"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(cfg_, Config("Callsign=N0CALL\n", "[Radio]\nIdNoSoundListFileName=" + c.name + "\n"));
        // debug keeps running until it is told to stop, so its output goes to a file that can be
        // read in the meantime.
        test::ChildProgram run({TRESSEL_PROGRAM, "-c", cfg_, "debug"}, {"", P("out"), true});
        // The status line is the sign that the settings are printed; a signal sent sooner could
        // cut them off. The output file is removed at the end of each row, since text left from
        // the row before could satisfy this wait at once.
        ASSERT_TRUE(test::WaitUntil([&] { return Get(P("out")).find("Visible status: ") != std::string::npos; },
                                    30000))
            << Get(P("out"));
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(30000), 0) << Get(P("out"));
        const std::string out = Get(P("out"));
        if (c.warning.empty()) {
            EXPECT_EQ(out.find("NoSoundIdList file not found"), std::string::npos) << out;
        } else {
            // Before the settings lines.
            const size_t at = out.find(c.warning);
            EXPECT_NE(at, std::string::npos) << out;
            // A status line that is missing gives npos, the largest value, but the wait above has
            // already made sure that it is there.
            EXPECT_LT(at, out.find("Visible status: ")) << out;
        }
        // The setting is listed in every row, whether its file exists or not.
        EXPECT_NE(out.find("NoSoundIdList file: "), std::string::npos) << out;
        ::unlink(P("out").c_str());
    }
}

// A stop asked for while the configuration loads is handled once the load
// is over, before anything starts: exit 0 and the reason, no engine.
TEST_F(MainProgramTest, AStopSignalDuringTheLoadEndsTheProgramCleanly) {
    // A FIFO in place of the configuration holds the program inside the load for as long as the
    // test wants, which makes the moment of the signal certain without any sleep.
    ASSERT_EQ(::mkfifo(cfg_.c_str(), 0600), 0);
    test::ChildProgram child({TRESSEL_PROGRAM, "-c", cfg_, "debug"}, {"", P("out"), true});
    // The FIFO opens for writing once the program has opened it to read,
    // that is inside the load, which then waits for the text.
    int fd = -1;
    // A non-blocking open for writing fails while nobody has the FIFO open for reading, so it is
    // repeated until the program gets there. A blocking open would hang for good if the program
    // ended early.
    ASSERT_TRUE(test::WaitUntil([&] { return (fd = ::open(cfg_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30000))
        << Get(P("out"));
    // The signal must go out before the text: once the text is written and the FIFO closed, the
    // load could finish and the start-up go on.
    child.Signal(SIGTERM);
    const std::string text = Config();
    ::fcntl(fd, F_SETFL, 0);
    // A program that died of the signal has no reader left: no SIGPIPE here.
    void (*const pipeWas)(int) = ::signal(SIGPIPE, SIG_IGN);
    // The descriptor is blocking again by now, so the text goes out in one piece. It is a valid
    // configuration, which leaves the signal as the only reason to stop.
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::signal(SIGPIPE, pipeWas);
    ::close(fd);
    EXPECT_EQ(child.Wait(30000), 0) << Get(P("out"));
    // The exact comparison shows that neither a settings line nor an error was printed after the
    // load.
    EXPECT_EQ(Get(P("out")), "Aborted [SIGTERM]\n");
    EXPECT_FALSE(test::Exists(P("k.pid")));
}

}  // namespace
}  // namespace nuv
