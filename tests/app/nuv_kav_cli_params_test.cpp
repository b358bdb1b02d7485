// Parameter editing of the configuration file, the write probes, the PID
// file and the path resolvers, on real files in a temporary folder.
#include "app/nuv_kav_cli_params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_fileutils.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using test::FolderEntries;
using test::GetFile;
using test::PutFile;

// The tests keep paths and expected texts as byte strings and convert them only at the calls, in
// both directions by the system charset.
UnicodeString U(const std::string& s) { return SystemCharsetToUnicode(s); }
std::string A(const UnicodeString& s) { return UnicodeToSystemCharset(s); }

// Each test gets a folder of its own, so a listing of it shows every file that a call has left
// behind.
class ParamsTest : public test::TempDirTest {
protected:
    ParamsTest() : TempDirTest("params") {}
    std::string Cfg() const { return dir_ + "/k.cfg"; }
};

// Holds what an edit could damage: comments, an empty value, a blank line and a second section.
// ManagerPort is the last line, so deleting it tests the end of the file.
const char* const kConfig =
    "; station settings\n"
    "[Auth]\n"
    "# the account\n"
    "Callsign=N0CALL\n"
    "Password=\n"
    "\n"
    "[Manager]\n"
    "ManagerAddress=old.example\n"
    "ManagerPort=1000\n";

TEST_F(ParamsTest, GetParameter) {
    PutFile(Cfg(), kConfig);
    struct Case {
        const char16_t* section;
        const char16_t* key;
        const char* value;
    } cases[] = {
        {u"Auth", u"Callsign", "N0CALL"},
        {u"Auth", u"Password", ""},       // present, empty
        {u"Auth", u"Missing", ""},        // missing key
        {u"Nowhere", u"Callsign", ""},    // missing section
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(A(c.key));
        // Filled beforehand, so that an empty result proves the call has cleared the text and not
        // merely left it alone.
        UnicodeString text = u"x";
        EXPECT_EQ(GetConfigParameter(U(Cfg()), c.section, c.key, text), 0);
        EXPECT_EQ(A(text), c.value);
    }
    UnicodeString text;
    // The same parameter carries the error text when the result is 2, and the message must name
    // the file.
    EXPECT_EQ(GetConfigParameter(U(dir_ + "/none.cfg"), u"Auth", u"Callsign", text), 2);
    EXPECT_NE(A(text).find("none.cfg"), std::string::npos) << A(text);
}

TEST_F(ParamsTest, EditsKeepCommentsAndRefuseLineBreaks) {
    struct Case {
        const char* name;
        bool del;
        const char16_t* section;
        const char16_t* key;
        // A null pointer clears the key and an empty text sets it to nothing; both must leave the
        // line "Callsign=" in place.
        const char16_t* value;  // nullptr: clear
        int32_t result;
        const char* content;  // expected file afterwards
    } cases[] = {
        {"set existing", false, u"Auth", u"Callsign", u"N1NEW", 0,
         "; station settings\n[Auth]\n# the account\nCallsign=N1NEW\nPassword=\n\n[Manager]\n"
         "ManagerAddress=old.example\nManagerPort=1000\n"},
        {"set empty value", false, u"Auth", u"Callsign", u"", 0,
         "; station settings\n[Auth]\n# the account\nCallsign=\nPassword=\n\n[Manager]\n"
         "ManagerAddress=old.example\nManagerPort=1000\n"},
        {"clear", false, u"Auth", u"Callsign", nullptr, 0,
         "; station settings\n[Auth]\n# the account\nCallsign=\nPassword=\n\n[Manager]\n"
         "ManagerAddress=old.example\nManagerPort=1000\n"},
        {"line break refused", false, u"Auth", u"Callsign", u"A\nPassword=x", 2, kConfig},
        {"control character refused", false, u"Auth", u"Callsign", u"A\x01", 2, kConfig},
        {"delete", true, u"Manager", u"ManagerPort", nullptr, 0,
         "; station settings\n[Auth]\n# the account\nCallsign=N0CALL\nPassword=\n\n[Manager]\n"
         "ManagerAddress=old.example\n"},
        {"delete missing key", true, u"Manager", u"Nothing", nullptr, 0, kConfig},
        {"delete in missing section", true, u"Nowhere", u"Nothing", nullptr, 0, kConfig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, so every expected content can be read against kConfig alone.
        PutFile(Cfg(), kConfig);
        UnicodeString error;
        // A local copy is needed because the setter takes the address of a UnicodeString, with
        // null as the request to clear.
        const UnicodeString value = c.value != nullptr ? UnicodeString(c.value) : UnicodeString();
        const int32_t r = c.del ? DeleteConfigParameter(U(Cfg()), c.section, c.key, error)
                                : SetConfigParameter(U(Cfg()), c.section, c.key,
                                                     c.value != nullptr ? &value : nullptr, error);
        EXPECT_EQ(r, c.result) << A(error);
        if (r != 0) {
            EXPECT_FALSE(error.empty());
        }
        // For the refused line break this must be the old text. Written as it is, the value would
        // end the Callsign line and add a Password line of its own.
        EXPECT_EQ(GetFile(Cfg()), c.content);
        // Nothing of the transaction stays behind.
        EXPECT_EQ(FolderEntries(dir_), std::vector<std::string>{"k.cfg"});
    }
}

TEST_F(ParamsTest, DeletingTheOnlyKeyKeepsTheSectionHeader) {
    PutFile(Cfg(), "[A]\nK=1\n[B]\nL=2\n");
    UnicodeString error;
    // A failed edit ends the test here. The key is the only one of its section, and the header has
    // to survive it.
    ASSERT_EQ(DeleteConfigParameter(U(Cfg()), u"A", u"K", error), 0);
    EXPECT_EQ(GetFile(Cfg()), "[A]\n[B]\nL=2\n");
}

// The edit in a folder it may not write: 0 would be a fault. As root the
// edit runs in a child that has dropped to an unprivileged user first.
int32_t EditAsUnprivileged(const std::string& cfg) {
    // Folds both ways of failing into a number that fits an exit status: the function's own
    // result, or 3 for an exception. The exception must not leave the lambda, since in the child
    // it would run on into the test framework.
    auto edit = [&]() -> int32_t {
        UnicodeString error;
        const UnicodeString v = u"x";
        try {
            return SetConfigParameter(U(cfg), u"Auth", u"Callsign", &v, error);
        } catch (const std::exception&) {
            return 3;
        }
    };
    // Permission bits do not hold root back, so only another user can go on directly.
    if (::geteuid() != 0) return edit();
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. _exit ends the child without running the exit handlers it shares with the test
        // program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(edit());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 100 and 101 lie outside the results the test accepts, so a failed change of user or a crash
    // is not taken for a refused edit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(ParamsTest, MissingFileRaisesAndReadOnlyFolderLeavesFileUnchanged) {
    UnicodeString error;
    const UnicodeString v = u"x";
    // An edit of a missing file raises, whereas reading a parameter from one returns 2.
    EXPECT_ANY_THROW(SetConfigParameter(U(dir_ + "/none.cfg"), u"A", u"K", &v, error));
    PutFile(Cfg(), kConfig);
    ASSERT_EQ(::chmod(Cfg().c_str(), 0644), 0);
    // Without write permission on the folder no file can be created or renamed in it, although the
    // mode of the configuration itself still lets its owner write.
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    const int32_t r = EditAsUnprivileged(Cfg());
    ::chmod(dir_.c_str(), 0755);
    // The refusal may come as a result or as an exception. The folder was made writable again
    // before this check, so that it can be cleared away even if the check fails.
    EXPECT_TRUE(r == 2 || r == 3) << r;
    EXPECT_EQ(GetFile(Cfg()), kConfig);
    EXPECT_EQ(FolderEntries(dir_), std::vector<std::string>{"k.cfg"});
}

TEST_F(ParamsTest, ProbesLeaveNothingAndFollowNoPlantedLink) {
    UnicodeString error;
    // A planted link and a file of the old probe name are not touched.
    PutFile(dir_ + "/victim", "keep me");
    // A probe that opened this name for writing would follow the link and change the victim.
    ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), (dir_ + "/x.log.$tmp$").c_str()), 0);
    EXPECT_TRUE(ProbeFileWritable(U(dir_ + "/x.log"), error)) << A(error);
    EXPECT_EQ(GetFile(dir_ + "/victim"), "keep me");
    // The log file itself must not appear either: the probe answers the question without creating
    // it.
    EXPECT_EQ(FolderEntries(dir_), (std::vector<std::string>{"victim", "x.log.$tmp$"}));

    EXPECT_TRUE(ProbeDirWritable(U(dir_), error)) << A(error);
    EXPECT_EQ(FolderEntries(dir_), (std::vector<std::string>{"victim", "x.log.$tmp$"}));

    // With the parent folder missing the reason must be the plain system message, without a path
    // or prefix.
    EXPECT_FALSE(ProbeFileWritable(U(dir_ + "/missing/x.log"), error));
    EXPECT_EQ(A(error), "No such file or directory");
    EXPECT_FALSE(ProbeDirWritable(U(dir_ + "/missing"), error));
    EXPECT_FALSE(error.empty());
}

TEST_F(ParamsTest, PidFileWriteReplacesAndReads) {
    const std::string pid = dir_ + "/run.pid";
    // An old file with another number must be replaced as a whole, not appended to.
    PutFile(pid, "999\n");
    WritePidFile(U(pid), 123, 0);
    EXPECT_EQ(GetFile(pid), "123\n");
    // Everyone may read the number, but only the owner may change it.
    EXPECT_EQ(test::FileMode(pid), 0644u);
    EXPECT_EQ(FolderEntries(dir_), std::vector<std::string>{"run.pid"});

    struct Case {
        const char* name;
        std::string content;
        bool ok;
        int32_t pid;
    } cases[] = {
        {"plain", "123\n", true, 123},
        {"blanks around", " 123 ", true, 123},
        {"CR LF", "77\r\n", true, 77},
        {"zero", "0\n", false, 0},
        {"negative", "-5\n", false, 0},
        {"empty", "", false, 0},
        {"word", "pid\n", false, 0},
        {"200 digits", std::string(200, '1'), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PutFile(pid, c.content);
        // Starts at a value that no row expects, so a success that forgets to store the number is
        // noticed.
        int32_t value = -1;
        EXPECT_EQ(ReadPidFile(U(pid), value), c.ok);
        // After a refusal the number is left unchecked; callers have only the result to go by.
        if (c.ok) {
            EXPECT_EQ(value, c.pid);
        }
    }
    int32_t value = 0;
    // A missing file raises, which keeps it apart from a file that is there but holds no usable
    // number.
    EXPECT_ANY_THROW(ReadPidFile(U(dir_ + "/none.pid"), value));
    EXPECT_ANY_THROW(WritePidFile(U(dir_ + "/missing/x.pid"), 1, 0));
}

TEST(PathResolvers, Table) {
    struct Case {
        // Blank settings take the default name. For the PID file a bare name goes to /var/run/,
        // but one with a slash is relative to the program's folder: "run/x.pid" becomes
        // "/opt/t/run/x.pid". A leading "./" is dropped, and an absolute path is kept as it is,
        // even with ".." in it.
        const char* setting;
        bool pid;
        const char* want;
    } cases[] = {
        {"", true, "/var/run/kavclient.pid"},
        {"  ", true, "/var/run/kavclient.pid"},
        {"x.pid", true, "/var/run/x.pid"},
        {"run/x.pid", true, "/opt/t/run/x.pid"},
        {"./x.pid", true, "/opt/t/x.pid"},
        {"/srv/p/../x.pid", true, "/srv/p/../x.pid"},
        {"", false, "/opt/t/kavclient.log"},
        {"logs/a.log", false, "/opt/t/logs/a.log"},
        {"/var/log/a.log", false, "/var/log/a.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // Only the PID resolver takes a second folder for bare names; the other one has just the
        // program's folder to build on.
        const UnicodeString got =
            c.pid ? ResolvePidFileSetting(U(c.setting), u"kavclient.pid", u"/var/run/", u"/opt/t")
                  : ResolveFileSetting(U(c.setting), u"kavclient.log", u"/opt/t");
        EXPECT_EQ(A(got), c.want);
    }
}

}  // namespace
}  // namespace nuv
