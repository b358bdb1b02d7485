/*
 * Tests an object that guards the rewriting of one file. Its constructor prepares a private
 * temporary file, the caller writes the new content to TempFileName, and Commit puts that file in
 * the target's place; destruction without Commit discards it. The last test kills a child process
 * in the middle of such rewrites and checks that the target holds one complete version.
 */
#include "foundation/nuv_file_protect_rewrite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "tests/support/kill_rounds.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

class ProtectorTest : public test::TempDirTest {
protected:
    ProtectorTest() : TempDirTest("nuv_protect") {}
    // Writes the content the way the server files do.
    static void WriteAll(const AnsiString& path, const AnsiString& content) {
        TTextFile t;
        AssignRewriteText(t, path);
        WriteTextBytes(t, content.data(), static_cast<int32_t>(content.size()));
        // The close flushes the last bytes, so its result must be looked at too; a zero code
        // raises nothing.
        RaiseFileWriteError(TryCloseText(t), path);
    }
};

using test::MessageOf;

TEST_F(ProtectorTest, CommitReplacesTheFileAndLeavesNothingElse) {
    Put(P("dynpass1.dat"), "old\n");
    ::chmod(P("dynpass1.dat").c_str(), 0604);
    {
        TFileRewriteProtector p(P("dynpass1.dat"), dir_);
        // Peels the path from the right: from "<folder>/M/dynpass1.dat" the first step leaves
        // "<folder>/M", the second "<folder>", and the file name of that is the generated folder
        // name.
        AnsiString t = ExtractFileNameA(ExcludeTrailingSlashesA(ExtractFilePathA(
            ExcludeTrailingSlashesA(ExtractFilePathA(p.TempFileName)))));
        EXPECT_EQ(t.substr(0, 5), ".tmp$");
        EXPECT_EQ(t.size(), 15u);
        EXPECT_EQ(p.TempFileName, P(t + "/M/dynpass1.dat"));
        WriteAll(p.TempFileName, "new\n");
        // Writing and closing the temporary file does not touch the target; only Commit does.
        EXPECT_EQ(Get(P("dynpass1.dat")), "old\n");
        p.Commit();
        EXPECT_EQ(Get(P("dynpass1.dat")), "new\n");
    }
    EXPECT_EQ(Mode(P("dynpass1.dat")), 0604u);
    EXPECT_EQ(Entries(), (std::vector<AnsiString>{"dynpass1.dat"}));
}

TEST_F(ProtectorTest, FreeWithoutCommitKeepsTheOldFile) {
    Put(P("f"), "old");
    {
        TFileRewriteProtector p(P("f"), dir_);
        WriteAll(p.TempFileName, "half");
    }
    EXPECT_EQ(Get(P("f")), "old");
    EXPECT_EQ(Entries(), (std::vector<AnsiString>{"f"}));
}

TEST_F(ProtectorTest, NewFileIsPrivateFromTheStart) {
    // With an empty creation mask nothing else narrows the permissions, so 0600 can come only from
    // the mode requested at creation.
    mode_t old = ::umask(0);
    {
        TFileRewriteProtector p(P("secret"), dir_);
        EXPECT_EQ(Mode(p.TempFileName), 0600u);
        WriteAll(p.TempFileName, "pw");
        EXPECT_EQ(Mode(p.TempFileName), 0600u);
        p.Commit();
    }
    ::umask(old);
    EXPECT_EQ(Get(P("secret")), "pw");
    EXPECT_EQ(Mode(P("secret")), 0600u);
}

TEST_F(ProtectorTest, RelativeNameIsResolvedAgainstTheCurrentFolder) {
    // The current folder belongs to the whole process, so it is saved here and put back before the
    // final check.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    fs::create_directories(P("sub"));
    {
        TFileRewriteProtector p("./sub/../sub/x.dat", dir_ + "/sub");
        WriteAll(p.TempFileName, "x");
        p.Commit();
    }
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(Get(P("sub/x.dat")), "x");
}

TEST_F(ProtectorTest, CreateFailures) {
    const std::pair<AnsiString, AnsiString> cases[] = {
        {"", "Temp directory must be specified"},
        {"  ", "Temp directory must be specified"},
        {dir_ + "/..", "Relative path is not allowed: \"" + dir_ + "/..\""},
        {dir_ + "/./x", "Relative path is not allowed: \"" + dir_ + "/./x\""},
    };
    for (const auto& k : cases) {
        const AnsiString& temp = k.first;
        EXPECT_EQ(MessageOf([&] { TFileRewriteProtector p(P("f"), temp); }), k.second) << temp;
    }
    // This path passes the check of its text and fails only when the folder is created below it,
    // with ENOENT (2). The generated part of the name is left out of the comparison.
    AnsiString msg = MessageOf([&] { TFileRewriteProtector p(P("f"), P("missing")); });
    EXPECT_EQ(msg.rfind("error [2] of creating directory \"" + P("missing") + "/.tmp$", 0), 0u)
        << msg;
    EXPECT_TRUE(Entries().empty());
}

// A writer killed at any moment leaves the target either old or new.
TEST_F(ProtectorTest, KilledWriterNeverLeavesAPartialFile) {
    // The two versions differ in length and in every byte, so a truncated or mixed file equals
    // neither.
    const AnsiString a(200000, 'a'), b(250000, 'b');
    Put(P("f"), a);
    // A child that rewrites the file back to back, writing one byte to the
    // pipe as each rewrite begins.
    auto start = [&](int ready[2]) {
        pid_t pid = ::fork();
        // Each side closes the pipe end it does not use. The parent must not keep the write end,
        // or it would not see end of file when the child dies.
        if (pid != 0) {
            ::close(ready[1]);
            return pid;
        }
        ::close(ready[0]);
        for (int i = 0;; ++i) {
            try {
                if (::write(ready[1], "s", 1) != 1) ::_exit(4);
                TFileRewriteProtector p(P("f"), dir_);
                // The file starts as version a and round 0 writes b, so each commit changes the
                // content.
                WriteAll(p.TempFileName, (i % 2) ? a : b);
                p.Commit();
            } catch (...) {
                ::_exit(3);
            }
        }
    };
    auto stop = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that ran into an error leaves through exit code 3 or 4 instead of the signal,
        // and that must not pass for a successful kill.
        EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    };
    auto check = [&](int round) {
        AnsiString now = Get(P("f"));
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    };
    int rounds = 0;
    test::KillInsideRewrites(start, stop, check, 12345, std::chrono::seconds(5), rounds);
}

}  // namespace
}  // namespace nuv
