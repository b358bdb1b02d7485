/*
 * Covers the file layer from the bottom up: error texts, text and binary handles, attributes,
 * paths, listing, copying, trees, temporary names, charsets and a buffered descriptor writer.
 * Operations mostly come in pairs, a Try form that returns a code and a raising form that turns
 * the code into an exception naming the operation and the file. Tests that touch files run inside
 * a fresh folder, which also makes relative names predictable. Tests that change process-wide
 * state, such as the creation mask, environment variables or charset names, put it back.
 */
#include "foundation/nuv_fileutils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards; the test runs inside it.
class FileTest : public test::TempDirTest {
protected:
    FileTest() : TempDirTest("nuv_fileutils") {}
    void SetUp() override {
        TempDirTest::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so the failure has to be
        // checked before dir_ is used.
        if (HasFatalFailure()) return;
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        oldCwd_ = buf;
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the test folder before the base class removes it; otherwise the process would be
        // left with a deleted current folder.
        ASSERT_EQ(::chdir(oldCwd_.c_str()), 0);
        TempDirTest::TearDown();
    }
    static bool Exists(const AnsiString& path) {
        struct stat st;
        // Looks at the entry itself, so a dangling link counts as existing. This lets a test prove
        // that a link or its victim is really absent.
        return ::lstat(path.c_str(), &st) == 0;
    }

    AnsiString oldCwd_;
};

// The expected text is taken from the running system, so the tests do not depend on the wording of
// its messages.
AnsiString SysText(int code) { return std::strerror(code); }

// Turns each byte into one code unit. That is right for the plain ASCII paths used below but does
// not decode UTF-8.
UnicodeString WidenForTest(const char* s) {
    UnicodeString r;
    while (*s) r += static_cast<char16_t>(static_cast<unsigned char>(*s++));
    return r;
}

using test::Catch;
using test::Raised;

// ---- Messages ---------------------------------------------------------------

TEST(FileMessages, EachRaiseRoutineNamesOperationCodeFileAndSystemText) {
    const int c = ENOENT;
    const AnsiString t = SysText(c);
    struct Case {
        // Takes the code as a parameter because each routine is run twice, with ENOENT and with
        // zero.
        std::function<void(int)> raise;
        const char* cls;
        AnsiString text;
    } cases[] = {
        {[](int k) { RaiseFileWriteError(k, "f"); }, "EFileException",
         "error [2] of writing file \"f\": " + t},
        {[](int k) { RaiseFileOpenError(k, "f"); }, "EFileExceptionOpenError",
         "error [2] of opening file \"f\": " + t},
        {[](int k) { RaiseFileCreateError(k, "f"); }, "EFileException",
         "Error [2] of creating file \"f\": " + t},
        {[](int k) { RaiseFileSeekError(k, "f"); }, "EFileException",
         "error [2] of seeking on the file \"f\": " + t},
        {[](int k) { RaiseFileOpenOrCreateError(k, "f"); }, "EFileException",
         "error [2] of opening or creating file \"f\": " + t},
        {[](int k) { RaiseDirCreateError(k, "f"); }, "EFileException",
         "error [2] of creating directory \"f\": " + t},
        {[](int k) { RaiseFileDeleteError(k, "f"); }, "EFileException",
         "Error [2] of deleting file \"f\": " + t},
        {[](int k) { RaiseFileAttrError(k, "f"); }, "EFileException",
         "error [2] of getting attributes of file \"f\": " + t},
        {[](int k) { RaiseRenameError(k, "a", "b"); }, "EFileException",
         "error [2] of renaming file/dir \"a\" to \"b\": " + t},
        {[](int k) { RaiseMoveError(k, "a", "b"); }, "EFileException",
         "error [2] of moving of file \"a\" into \"b\": " + t},
    };
    ASSERT_EQ(c, 2);  // the texts above spell the code of ENOENT
    for (const auto& cs : cases) {
        Raised r = Catch([&] { cs.raise(c); });
        EXPECT_TRUE(r.raised) << cs.text;
        EXPECT_EQ(r.className, cs.cls);
        EXPECT_EQ(r.message, cs.text);
        // Zero means success, so these routines can be wrapped directly around a Try call. The
        // next test covers the two that raise regardless.
        EXPECT_FALSE(Catch([&] { cs.raise(0); }).raised) << cs.text;
    }
    // The Format functions return the same text without raising.
    EXPECT_EQ(FormatFileOpenError(c, "f"), "error [2] of opening file \"f\": " + t);
    EXPECT_EQ(FormatFileCreateError(c, "f"), "Error [2] of creating file \"f\": " + t);
    EXPECT_EQ(FormatFileDeleteError(c, "f"), "Error [2] of deleting file \"f\": " + t);
}

TEST(FileMessages, FileErrorAndReadErrorRaiseEvenForZero) {
    // Unlike the routines above, these two raise for any code passed here, so a caller must test
    // for success first.
    Raised r = Catch([] { RaiseFileError(0, "cfg"); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.message, "error [0]: file \"cfg\": " + SysText(0));
    r = Catch([] { RaiseFileReadError(0, "x"); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.message, "error [0] of reading file \"x\": " + SysText(0));
    // The system text for -1 is not compared, only the start of the message; rfind with position 0
    // tests for a prefix.
    r = Catch([] { RaiseFileWriteError(-1, "x"); });
    EXPECT_EQ(r.message.rfind("error [-1] of writing file \"x\": ", 0), 0u) << r.message;
}

TEST(FileMessages, RunTimeCodesHaveTheirOwnTexts) {
    EXPECT_EQ(IoErrorText(kIoErrorFileNotOpen), "File not open");
    EXPECT_EQ(IoErrorText(kIoErrorFileNotOpenForOutput), "File not open for output");
    EXPECT_EQ(IoErrorText(kIoErrorPathNotFound), "Path not found");
    // A code without a text of its own is looked up as a system error number.
    EXPECT_EQ(IoErrorText(EACCES), SysText(EACCES));
}

// ---- Empty names ------------------------------------------------------------

TEST_F(FileTest, EmptyNameGivesNoSuchFileAndTouchesNothing) {
    TTextFile t;
    // Both handles are bound to a name first, so the loop can show that a refused call changes
    // neither the name nor the closed state.
    AssignText(t, "bound");
    TBinaryFile b;
    AssignFile(b, "bound");
    char buf[16];
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"TryAssignResetText", [&] { return TryAssignResetText(t, ""); }},
        {"TryAssignResetTextBuf", [&] { return TryAssignResetTextBuf(t, "", buf, 16); }},
        {"TryAssignRewriteText", [&] { return TryAssignRewriteText(t, ""); }},
        {"TryAssignRewriteTextBuf", [&] { return TryAssignRewriteTextBuf(t, "", buf, 16); }},
        {"TryAssignAppendOrRewriteText", [&] { return TryAssignAppendOrRewriteText(t, ""); }},
        {"TryAssignRewriteFile", [&] { return TryAssignRewriteFile(b, ""); }},
        {"TryAssignResetFile", [&] { return TryAssignResetFile(b, 2, ""); }},
        {"TryDeleteFile", [&] { return TryDeleteFile(""); }},
    };
    // The handles are shared by all cases, so a call that rebinds or opens one would also show up
    // in the cases after it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), ENOENT) << c.what;
        EXPECT_EQ(t.Name, "bound") << c.what;
        EXPECT_EQ(t.Mode, TTextMode::Closed) << c.what;
        EXPECT_EQ(b.Name, "bound") << c.what;
        EXPECT_FALSE(b.IsOpen) << c.what;
    }
    EXPECT_TRUE(Entries().empty());
}

TEST_F(FileTest, EmptyNameInRaisingFormsUsesTheOperationsText) {
    TTextFile t;
    TBinaryFile b;
    const AnsiString sys = SysText(ENOENT);
    // The exception follows the operation: resetting reports opening, rewriting reports creating.
    // The last two cases start from a handle without a name, where even rewriting reports a failed
    // open.
    struct Case {
        std::function<void()> call;
        const char* cls;
        AnsiString text;
    } cases[] = {
        {[&] { AssignResetText(t, ""); }, "EFileExceptionOpenError",
         "error [2] of opening file \"\": " + sys},
        {[&] { AssignRewriteText(t, ""); }, "EFileException",
         "Error [2] of creating file \"\": " + sys},
        {[&] { AssignAppendOrRewriteText(t, ""); }, "EFileException",
         "error [2] of opening or creating file \"\": " + sys},
        {[&] { AssignResetFile(b, 0x20, ""); }, "EFileExceptionOpenError",
         "error [2] of opening file \"\": " + sys},
        {[&] { AssignResetTextBuf(t, "", nullptr, 0); }, "EFileExceptionOpenError",
         "error [2] of opening file \"\": " + sys},
        {[&] { AssignRewriteTextBuf(t, "", nullptr, 0); }, "EFileException",
         "Error [2] of creating file \"\": " + sys},
        {[&] { AssignRewriteFile(b, ""); }, "EFileException",
         "Error [2] of creating file \"\": " + sys},
        // A handle never bound to a name.
        {[&] { AppendText(t); }, "EFileExceptionOpenError", "error [2] of opening file \"\": " + sys},
        {[&] { RewriteText(t); }, "EFileExceptionOpenError", "error [2] of opening file \"\": " + sys},
    };
    for (const auto& c : cases) {
        Raised r = Catch(c.call);
        EXPECT_TRUE(r.raised) << c.text;
        EXPECT_EQ(r.className, c.cls);
        EXPECT_EQ(r.message, c.text);
    }
    EXPECT_TRUE(Entries().empty());
}

// ---- Text handles -----------------------------------------------------------

TEST_F(FileTest, WritingNeedsAWriter) {
    TTextFile t;
    EXPECT_EQ(TryWriteTextBytes(t, "x", 1), kIoErrorFileNotOpen);
    // Closing a handle that is not open is reported as an error, not ignored.
    EXPECT_EQ(TryCloseText(t), kIoErrorFileNotOpen);
    Put(P("r.txt"), "keep");
    ASSERT_EQ(TryAssignResetText(t, P("r.txt")), 0);
    // An open reader gets a different code from a closed handle, and the refused write leaves its
    // file as it was.
    EXPECT_EQ(TryWriteTextBytes(t, "x", 1), kIoErrorFileNotOpenForOutput);
    Raised r = Catch([&] { WriteTextBytes(t, "x", 1); });
    EXPECT_EQ(r.message, "error [105] of writing file \"" + P("r.txt") + "\": File not open for output");
    EXPECT_EQ(TryCloseText(t), 0);
    EXPECT_EQ(Get(P("r.txt")), "keep");

    ASSERT_EQ(TryAssignRewriteText(t, P("w.txt")), 0);
    EXPECT_EQ(TryWriteTextBytes(t, "abc", 0), 0);
    // A write of length zero succeeds and puts nothing into the buffer.
    EXPECT_EQ(t.BufEnd, 0);
    EXPECT_EQ(TryCloseText(t), 0);
    EXPECT_EQ(Get(P("w.txt")), "");
}

TEST_F(FileTest, WriterFlushesWholeBuffersAndTheTailOnClose) {
    char buf[16];
    TTextFile t;
    ASSERT_EQ(TryAssignRewriteTextBuf(t, P("w.txt"), buf, sizeof buf), 0);
    AnsiString data;
    for (int i = 0; i < 100; ++i) data += static_cast<char>('a' + i % 26);
    // Fifty bytes fill the 16-byte buffer three times and leave two. With the second fifty, 96
    // bytes have gone out and four wait.
    ASSERT_EQ(TryWriteTextBytes(t, data.data(), 50), 0);
    ASSERT_EQ(TryWriteTextBytes(t, data.data() + 50, 50), 0);
    EXPECT_EQ(Get(P("w.txt")), data.substr(0, 96));  // six full buffers so far
    // The remaining four bytes reach the file only now, so the result of closing is part of the
    // result of writing.
    EXPECT_EQ(TryCloseText(t), 0);
    EXPECT_EQ(Get(P("w.txt")), data);
}

TEST_F(FileTest, NewBufferGivenToAnOpenWriterKeepsItsPendingBytes) {
    TTextFile t;
    ASSERT_EQ(TryAssignRewriteText(t, P("first.txt")), 0);
    WriteTextBytes(t, "pending", 7);
    char buf[32];
    AssignText(t, P("first.txt"));  // rebinding closes and flushes
    EXPECT_EQ(Get(P("first.txt")), "pending");

    // The handle keeps its name after the rebinding, so it can be reopened without assigning
    // again; reopening for writing empties the file.
    ASSERT_EQ(TryRewriteText(t), 0);
    WriteTextBytes(t, "again", 5);
    // Reopening with a buffer of the caller's closes the writer first.
    ASSERT_EQ(TrySetBufResetText(t, buf, sizeof buf), 0);
    EXPECT_EQ(Get(P("first.txt")), "again");
    AnsiString line;
    ReadTextLn(t, line);
    EXPECT_EQ(line, "again");
    EXPECT_EQ(TryCloseText(t), 0);
}

TEST_F(FileTest, FlushThatStopsHalfWayKeepsOnlyTheUnwrittenBytes) {
    // A file-size limit lets the first write through in part and fails the
    // next one; once the limit is lifted, a second flush must not repeat
    // the part that reached the file.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when the size limit is passed. Ignored, it lets the
    // write fail with EFBIG.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    char buf[16];
    TTextFile t;
    ASSERT_EQ(TryAssignRewriteTextBuf(t, P("w.txt"), buf, sizeof buf), 0);
    // Sixteen bytes exactly fill the buffer and stay there: a text writer sends a full buffer out
    // with the next write, flush or close.
    ASSERT_EQ(TryWriteTextBytes(t, "0123456789abcdef", 16), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The code is stored first so that the limit and the signal handler are restored before the
    // checks below.
    const int rc = TryFlushText(t);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, EFBIG);
    EXPECT_EQ(Get(P("w.txt")), "0123456789");
    // The buffer now holds "abcdef" and takes the "!" behind it, giving 10 + 7 = 17 bytes in the
    // file. Keeping all 16 bytes would have repeated the digits.
    EXPECT_EQ(TryWriteTextBytes(t, "!", 1), 0);
    EXPECT_EQ(TryCloseText(t), 0);
    EXPECT_EQ(Get(P("w.txt")), "0123456789abcdef!");
}

TEST_F(FileTest, NewFilesGetCreationMaskedBits) {
    // The mask 027 takes writing from the group and everything from others, which leaves 0640.
    mode_t old = ::umask(027);
    TTextFile t;
    ASSERT_EQ(TryAssignRewriteText(t, P("m.txt")), 0);
    TryCloseText(t);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(P("m.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileTest, AppendOrRewriteCreatesOrExtends) {
    TTextFile t;
    AssignText(t, P("a.txt"));
    // Appending alone needs an existing file. The combined form below creates it on the first call
    // and extends it on the second.
    EXPECT_EQ(TryAppendText(t), ENOENT);
    ASSERT_EQ(TryAssignAppendOrRewriteText(t, P("a.txt")), 0);
    WriteTextBytes(t, "one\n", 4);
    ASSERT_EQ(TryCloseText(t), 0);
    ASSERT_EQ(TryAssignAppendOrRewriteText(t, P("a.txt")), 0);
    WriteTextBytes(t, "two\n", 4);
    ASSERT_EQ(TryCloseText(t), 0);
    EXPECT_EQ(Get(P("a.txt")), "one\ntwo\n");
    // Rewriting empties the existing file at once, even if nothing is written afterwards.
    ASSERT_EQ(TryAssignRewriteText(t, P("a.txt")), 0);
    ASSERT_EQ(TryCloseText(t), 0);
    EXPECT_EQ(Get(P("a.txt")), "");
}

TEST_F(FileTest, ReadTextLnSplitsAtLfCrAndCrLfAcrossBufferEdges) {
    Put(P("l.txt"), "alpha\r\nb\rc\n\nlast");
    // A buffer of three bytes ends exactly on the CR of "alpha", so the LF opens the next buffer
    // and must still be swallowed. The one after that ends on the lone CR behind "b", where the
    // following "c" must be kept.
    for (int32_t size : {3, 4, 5, 8192}) {
        std::vector<char> buf(static_cast<size_t>(size));
        TTextFile t;
        ASSERT_EQ(TryAssignResetTextBuf(t, P("l.txt"), buf.data(), size), 0);
        std::vector<AnsiString> lines;
        while (!EofText(t)) {
            // The old value shows that the line is replaced, also by an empty one, and not
            // appended to.
            AnsiString line = "stale";
            ReadTextLn(t, line);
            lines.push_back(line);
        }
        // Two LF in a row give an empty line, and the last line counts although no line end
        // follows it.
        EXPECT_EQ(lines, (std::vector<AnsiString>{"alpha", "b", "c", "", "last"})) << size;
        EXPECT_EQ(TryCloseText(t), 0);
    }
}

TEST_F(FileTest, ReadingAWriterFails) {
    TTextFile t;
    ASSERT_EQ(TryAssignRewriteText(t, P("w.txt")), 0);
    AnsiString line;
    // Reading from a handle opened for writing raises with the text of a read error.
    Raised r = Catch([&] { ReadTextLn(t, line); });
    EXPECT_EQ(r.className, "EFileException");
    EXPECT_NE(r.message.find("of reading file"), AnsiString::npos);
}

TEST_F(FileTest, OpeningAMissingFileLeavesTheHandleClosed) {
    TTextFile t;
    // A failed open leaves the handle closed, so the same handle can be used for the next attempt.
    EXPECT_EQ(TryAssignResetText(t, P("none")), ENOENT);
    EXPECT_EQ(t.Mode, TTextMode::Closed);
    Raised r = Catch([&] { AssignResetText(t, P("none")); });
    EXPECT_EQ(r.className, "EFileExceptionOpenError");
}

TEST_F(FileTest, ExclusiveCreationRefusesExistingNamesAndLinks) {
    TTextFile t;
    // A null buffer of size zero is accepted; the handle can be written without memory from the
    // caller.
    ASSERT_EQ(TryAssignCreateNewTextBuf(t, P("n.txt"), 0600, nullptr, 0), 0);
    WriteTextBytes(t, "x", 1);
    // The sync comes before the close because it needs the open handle.
    ASSERT_EQ(TrySyncText(t), 0);
    ASSERT_EQ(TryCloseText(t), 0);
    struct stat st;
    ASSERT_EQ(::stat(P("n.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(TryAssignCreateNewTextBuf(t, P("n.txt"), 0600, nullptr, 0), EEXIST);
    // The link points to a file that does not exist. Following it would create that file, so the
    // test also checks that "victim" is absent.
    ASSERT_EQ(::symlink(P("victim").c_str(), P("link").c_str()), 0);
    EXPECT_EQ(TryCreateNewFile(P("link"), 0600), EEXIST);
    EXPECT_FALSE(Exists(P("victim")));
    // Exact bits, whatever the creation mask.
    mode_t old = ::umask(077);
    // The mask 077 alone would cut 0640 down to 0600.
    EXPECT_EQ(TryCreateNewFile(P("g.txt"), 0640), 0);
    ::umask(old);
    ASSERT_EQ(::stat(P("g.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // An existing file supplies its own mode; the second argument is used only when there is none.
    EXPECT_EQ(ReplacementFileMode(P("g.txt"), 0600), 0640u);
    EXPECT_EQ(ReplacementFileMode(P("none"), 0600), 0600u);
}

TEST_F(FileTest, DescriptorHandedInIsFlushedButNotClosed) {
    int fd = ::open(P("o.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        TTextFile t;
        AssignTextOutputFd(t, fd, "stdout");
        WriteTextBytes(t, "line\n", 5);
        // Closing the text handle writes out the buffer and gives up the descriptor, which stays
        // the caller's to close.
        EXPECT_EQ(TryCloseText(t), 0);
    }
    EXPECT_EQ(Get(P("o.txt")), "line\n");
    EXPECT_EQ(::write(fd, "x", 1), 1);  // still open
    ::close(fd);
}

// ---- Binary handles -----------------------------------------------------------

TEST_F(FileTest, BinaryAccessModeGovernsOneOpenOnly) {
    Put(P("b.bin"), "data");
    TBinaryFile f;
    // The values 0, 1 and 2 stand for reading, writing and both, and 0x20 reads like 0.
    struct Case {
        uint8_t mode;
        bool canRead, canWrite;
    } cases[] = {{0, true, false}, {0x20, true, false}, {1, false, true}, {2, true, true}};
    for (const auto& c : cases) {
        ASSERT_EQ(TryAssignResetFile(f, c.mode, P("b.bin")), 0) << int(c.mode);
        char ch;
        EXPECT_EQ(::pread(f.Fd, &ch, 1, 0) == 1, c.canRead) << int(c.mode);
        // Reading and writing at a fixed offset tests the descriptor directly. The byte written
        // equals the one already there, so the file is the same for each case.
        EXPECT_EQ(::pwrite(f.Fd, "d", 1, 0) == 1, c.canWrite) << int(c.mode);
        // The open uses up the requested mode and sets the field back to 2, so a mode does not
        // carry over to the next open.
        EXPECT_EQ(f.AccessMode, 2) << int(c.mode);
        EXPECT_EQ(TryCloseFile(f), 0);
    }
    EXPECT_EQ(TryCloseFile(f), kIoErrorFileNotOpen);
    EXPECT_EQ(TryAssignResetFile(f, 0, P("none")), ENOENT);
    ASSERT_EQ(TryAssignRewriteFile(f, P("b.bin")), 0);
    TryCloseFile(f);
    EXPECT_EQ(Get(P("b.bin")), "");
}

TEST_F(FileTest, DeleteFile) {
    Put(P("d"), "x");
    EXPECT_EQ(TryDeleteFile(P("d")), 0);
    EXPECT_FALSE(Exists(P("d")));
    EXPECT_EQ(TryDeleteFile(P("d")), ENOENT);
}

// ---- Attributes and directories ---------------------------------------------------

TEST_F(FileTest, AttributeWordOfEachKindOfEntry) {
    Put(P("plain"), "x");
    Put(P("ro"), "x");
    ::chmod(P("ro").c_str(), 0444);
    Put(P(".hidden"), "x");
    Put(P("..two"), "x");
    fs::create_directory(P("dir"));
    ::symlink("dir", P("dirlink").c_str());
    ::symlink("plain", P("filelink").c_str());
    ::mkfifo(P("fifo").c_str(), 0600);
    // A link gets the type of its target plus the link bit. One leading dot makes a name hidden,
    // but "..two" does not count. The archive bit is set for all of them, folders included.
    struct Case {
        const char* name;
        uint32_t attr;
    } cases[] = {
        {"plain", faArchive},
        {"ro", faArchive | faReadOnly},
        {".hidden", faArchive | faHidden},
        {"..two", faArchive},
        {"dir", faArchive | faDirectory},
        {"dirlink", faArchive | faDirectory | faSymLink},
        {"filelink", faArchive | faSymLink},
        {"fifo", faArchive | faSysFile},
    };
    for (const auto& c : cases) {
        // Starts with a meaningless value to show that the result is assigned as a whole and not
        // combined with what was there.
        uint32_t a = 0xdead;
        ASSERT_EQ(TryGetFileAttr(P(c.name), a), 0) << c.name;
        EXPECT_EQ(a, c.attr) << c.name;
    }
    uint32_t a = 7;
    EXPECT_EQ(TryGetFileAttr(P("none"), a), ENOENT);
    // On failure the output keeps its old value, so callers must look at the code before using it.
    EXPECT_EQ(a, 7u);
    Raised r = Catch([&] { GetFileAttr(P("none"), a); });
    EXPECT_EQ(r.message,
              "error [2] of getting attributes of file \"" + P("none") + "\": " + SysText(ENOENT));
    EXPECT_TRUE(IsDirectoryAttr(faDirectory | faArchive));
    EXPECT_TRUE(IsNotDirectoryAttr(faArchive));
}

TEST_F(FileTest, MakeDirAndCreateDirectories) {
    // Trailing slashes are accepted, but a folder that exists is an error and missing parents are
    // not created.
    EXPECT_EQ(TryMakeDir(P("one//")), 0);
    EXPECT_EQ(TryMakeDir(P("one")), EEXIST);
    EXPECT_EQ(TryMakeDir(P("no/such")), ENOENT);
    Raised r = Catch([&] { MakeDir(P("no/such/")); });
    // The message quotes the name as the caller gave it, with the slash.
    EXPECT_EQ(r.message,
              "error [2] of creating directory \"" + P("no/such/") + "\": " + SysText(ENOENT));

    // An empty name gives -1, a value outside the system error numbers, and the root alone gives
    // the path error.
    EXPECT_EQ(TryCreateDirectories(""), -1);
    EXPECT_EQ(TryCreateDirectories("/"), kIoErrorPathNotFound);
    // Unlike TryMakeDir, this form treats an existing folder as success and fills in missing
    // parents.
    EXPECT_EQ(TryCreateDirectories(P("one")), 0);
    EXPECT_EQ(TryCreateDirectories(P("a/b/c/")), 0);
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));
    EXPECT_EQ(TryCreateDirectories("rel/x"), 0);  // against the current folder
    EXPECT_TRUE(fs::is_directory(P("rel/x")));
    Put(P("file"), "x");
    // A parent exists but is a plain file, so the path cannot be completed.
    EXPECT_EQ(TryCreateDirectories(P("file/sub")), ENOTDIR);
    r = Catch([&] { CreateDirectories(P("file/sub")); });
    EXPECT_EQ(r.className, "EFileException");
}

TEST_F(FileTest, RenameFileOrDirRaisesWithBothNames) {
    Put(P("a"), "x");
    RenameFileOrDir(P("a"), P("b"));
    EXPECT_EQ(Get(P("b")), "x");
    // The first rename took "a" away, so this one fails and must name both paths.
    Raised r = Catch([&] { RenameFileOrDir(P("a"), P("c")); });
    EXPECT_EQ(r.message, "error [2] of renaming file/dir \"" + P("a") + "\" to \"" + P("c") +
                             "\": " + SysText(ENOENT));
}

// ---- Paths ------------------------------------------------------------------------

TEST(Paths, TrailingSlashes) {
    // A slash is added only when none is there. The empty name becomes "/", which turns a relative
    // position into the root.
    const std::pair<const char*, const char*> include[] = {
        {"", "/"}, {"/", "/"}, {"a", "a/"}, {"a/", "a/"}, {"/x/y", "/x/y/"}};
    for (auto [in, out] : include) {
        EXPECT_EQ(IncludeTrailingSlashA(in), out) << in;
        EXPECT_EQ(IncludeTrailingSlashU(WidenForTest(in)), WidenForTest(out)) << in;
    }
    // All slashes at the end go, not just one. The root therefore becomes an empty string, which
    // callers have to treat separately.
    const std::pair<const char*, const char*> exclude[] = {
        {"", ""}, {"///", ""}, {"a///", "a"}, {"/x/y/", "/x/y"}, {"a", "a"}};
    for (auto [in, out] : exclude) {
        EXPECT_EQ(ExcludeTrailingSlashesA(in), out) << in;
        EXPECT_EQ(ExcludeTrailingSlashesU(WidenForTest(in)), WidenForTest(out)) << in;
    }
}

TEST(Paths, DotSegments) {
    // A dot segment counts only behind a slash, so ".." and "../a" pass while "/a/.." does not.
    // Names that merely begin with dots, such as "..b" or "...", pass too.
    const std::pair<const char*, bool> cases[] = {
        {"/a/b", true},     {"/a/..", false}, {"/a/../b", false}, {"/a/./b", false},
        {"/a/.", false},    {"..", true},     {"../a", true},     {"a/..b/c", true},
        {"/a/...", true},   {"", true},       {"a/.hidden", true},
    };
    for (auto [path, ok] : cases) EXPECT_EQ(IsPathFreeOfDotSegments(path), ok) << path;
    EXPECT_TRUE(IsDotOrDotDotName("."));
    EXPECT_TRUE(IsDotOrDotDotName(".."));
    EXPECT_FALSE(IsDotOrDotDotName("..."));
    EXPECT_FALSE(IsDotOrDotDotName(".a"));
    EXPECT_EQ(GetPathKind(u"/etc"), 2);
    EXPECT_EQ(GetPathKind(u"etc"), 0);
    EXPECT_EQ(GetPathKind(u""), 0);
}

TEST_F(FileTest, ExpandFileNameResolvesDotsAgainstTheCurrentFolder) {
    // Climbing above the root stays at the root, and doubled or trailing slashes disappear. The
    // last case cuts the slash off the parent of dir_, because an expanded name ends without one.
    const std::pair<AnsiString, AnsiString> cases[] = {
        {"x", P("x")},
        {"./a/../b", P("b")},
        {"/a/b/../../..", "/"},
        {"/a//b/./c/", "/a/b/c"},
        {"..", ExtractFilePathA(dir_).substr(0, ExtractFilePathA(dir_).size() - 1)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ExpandFileNameA(in), out) << in;
    EXPECT_EQ(ExtractFilePathA("/a/b"), "/a/");
    EXPECT_EQ(ExtractFilePathA("b"), "");
    EXPECT_EQ(ExtractFileNameA("/a/b"), "b");
    EXPECT_EQ(ExtractFileNameA("/a/"), "");
}

TEST_F(FileTest, ProgramPathComesFromTheRunningExecutable) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The system call does not end the text with a zero, so the length it returned is needed.
    AnsiString exe(buf, static_cast<size_t>(n));
    EXPECT_EQ(GetExeFileName(), exe);  // also after the current folder moved (SetUp)
    EXPECT_EQ(GetExeDirSlash(), ExtractFilePathA(exe));
    EXPECT_EQ(GetExeDir() + "/", GetExeDirSlash());
    EXPECT_NE(GetExeDir().back(), '/');
}

// ---- Listing, copying, moving -----------------------------------------------------

TEST_F(FileTest, ListDirFilesSkipsFoldersAndDanglingLinks) {
    Put(P("a.wav"), "");
    Put(P("b.txt"), "");
    Put(P(".h.wav"), "");
    fs::create_directory(P("sub.wav"));
    ::symlink("nowhere", P("dead.wav").c_str());
    ::symlink("a.wav", P("live.wav").c_str());
    // The entry put in beforehand shows that results are appended. The order in a folder is not
    // fixed, so the rest is sorted before comparing.
    std::vector<AnsiString> list{"kept"};
    ListDirFiles(dir_, "*.wav", faListDefault, list);
    std::sort(list.begin() + 1, list.end());
    // The folder and the dangling link match the pattern but are left out, while a link to a real
    // file is listed. The default set includes hidden files.
    EXPECT_EQ(list, (std::vector<AnsiString>{"kept", P(".h.wav"), P("a.wav"), P("live.wav")}));
    list.clear();
    ListDirFiles(dir_ + "/", "*", faReadOnly | faArchive, list);  // hidden not in the set
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<AnsiString>{P("a.wav"), P("b.txt"), P("live.wav")}));
    list.clear();
    // A missing folder gives no entries and does not raise.
    ListDirFiles(P("missing"), list);
    EXPECT_TRUE(list.empty());
}

TEST(CopyHandleData, InvalidBufferRaisesEvenInTheTryForm) {
    char b[4];
    // Bad buffer arguments count as a mistake in the call, so even the form that otherwise returns
    // codes raises.
    Raised r = Catch([&] { TryCopyHandleData(0, 1, 1, b, 0); });
    EXPECT_EQ(r.className, "EFileException");
    EXPECT_EQ(r.message, "invalid buffer size");
    r = Catch([&] { TryCopyHandleData(0, 1, 1, nullptr, 4); });
    EXPECT_EQ(r.message, "invalid buffer address");
}

TEST_F(FileTest, CopyHandleDataStopsAtCountOrEnd) {
    Put(P("s"), "0123456789");
    int in = ::open(P("s").c_str(), O_RDONLY);
    int out = ::open(P("d").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char b[3];
    // With a three-byte buffer, seven bytes go as 3, 3 and 1. The last read must not take more
    // than the count, or the second call would miss bytes.
    EXPECT_EQ(TryCopyHandleData(in, out, 7, b, 3), 0);
    // Continues where the first copy stopped. Reaching the end after three of the 100 bytes is
    // success.
    EXPECT_EQ(TryCopyHandleData(in, out, 100, b, 3), 0);
    ::close(in);
    EXPECT_EQ(Get(P("d")), "0123456789");
    EXPECT_EQ(TryCopyHandleData(out, out, 5, b, 3), EBADF);  // out is write-only
    // Reading failed, so the raising form names the source and not the destination.
    Raised r = Catch([&] { CopyHandleData(out, out, 5, b, 3, "src", "dst"); });
    EXPECT_EQ(r.message, "error [" + std::to_string(EBADF) + "] of reading file \"src\": " +
                             SysText(EBADF));
    ::close(out);
}

TEST_F(FileTest, CopyFileContents) {
    AnsiString big(300000, '\0');
    // Seven and 256 have no common factor, so the pattern runs through all byte values, zero
    // included, before repeating.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    Put(P("big"), big);
    Put(P("empty"), "");
    CopyFileContents(P("big"), P("big2"));
    EXPECT_EQ(Get(P("big2")), big);
    char b[1000];
    // The destination still holds 300000 bytes; copying an empty file over it has to cut it down
    // to nothing.
    EXPECT_EQ(TryCopyFileContentsBuf(P("empty"), P("big2"), b, sizeof b), 0);
    EXPECT_TRUE(Exists(P("big2")));
    EXPECT_EQ(Get(P("big2")), "");
    // The source is opened first, so a missing source does not leave an empty destination behind.
    EXPECT_EQ(TryCopyFileContentsBuf(P("none"), P("x"), b, sizeof b), ENOENT);
    EXPECT_FALSE(Exists(P("x")));
    Raised r = Catch([&] { CopyFileContentsBuf(P("none"), P("x"), b, sizeof b); });
    EXPECT_EQ(r.className, "EFileExceptionOpenError");
    // A failure on the destination side is reported with the text for creating and its name.
    r = Catch([&] { CopyFileContentsBuf(P("big"), P("nodir/x"), b, sizeof b); });
    EXPECT_EQ(r.message,
              "Error [2] of creating file \"" + P("nodir/x") + "\": " + SysText(ENOENT));
}

TEST_F(FileTest, CopyRefusesASourceLockedElsewhere) {
    Put(P("locked"), "x");
    int fd = ::open(P("locked").c_str(), O_RDONLY);
    // Such a lock belongs to one opening of the file, so a second open conflicts with it even in
    // the same process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    char b[16];
    // The copy does not wait for the lock. It fails at once, before the destination is created,
    // and works after the descriptor is closed.
    EXPECT_EQ(TryCopyFileContentsBuf(P("locked"), P("copy"), b, sizeof b), EWOULDBLOCK);
    EXPECT_FALSE(Exists(P("copy")));
    ::close(fd);
    EXPECT_EQ(TryCopyFileContentsBuf(P("locked"), P("copy"), b, sizeof b), 0);
}

TEST_F(FileTest, MoveRenamesOrCopiesAcrossFileSystems) {
    Put(P("m"), "payload");
    EXPECT_EQ(TryMoveFileOrCopy(P("m"), P("n")), 0);
    EXPECT_FALSE(Exists(P("m")));
    EXPECT_EQ(Get(P("n")), "payload");
    Raised r = Catch([&] { MoveFileOrCopy(P("m"), P("n")); });
    EXPECT_EQ(r.message, "error [2] of moving of file \"" + P("m") + "\" into \"" + P("n") +
                             "\": " + SysText(ENOENT));
    EXPECT_EQ(Get(P("n")), "payload");  // a failed move never costs the destination

    struct stat a, b;
    // On the same device a plain rename would do, and the copying branch would not be reached.
    if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    // The process id keeps test runs going on at the same time from sharing the name.
    AnsiString other = "/dev/shm/nuv_move_" + std::to_string(::getpid());
    EXPECT_EQ(TryMoveFileOrCopy(P("n"), other), 0);
    // After copying to the other file system the source has to be deleted, or the move would leave
    // two files.
    EXPECT_FALSE(Exists(P("n")));
    EXPECT_EQ(Get(other), "payload");
    ::unlink(other.c_str());
}

// ---- Trees ------------------------------------------------------------------------

TEST_F(FileTest, CopyTreeReproducesFilesAndFolders) {
    fs::create_directories(P("src/a/b"));
    Put(P("src/top"), "t");
    Put(P("src/.hid"), "h");
    Put(P("src/a/mid"), "m");
    Put(P("src/a/b/deep"), "d");
    fs::create_directories(P("dst/src"));
    Put(P("dst/src/old"), "o");
    // The slash at the end makes no difference: the folder itself arrives as "dst/src", not just
    // its content.
    EXPECT_EQ(TryCopyTree(P("src/"), P("dst")), 0);
    EXPECT_EQ(Get(P("dst/src/top")), "t");
    EXPECT_EQ(Get(P("dst/src/.hid")), "h");
    EXPECT_EQ(Get(P("dst/src/a/mid")), "m");
    EXPECT_EQ(Get(P("dst/src/a/b/deep")), "d");
    EXPECT_EQ(Get(P("dst/src/old")), "o");  // an existing folder receives the entries
    EXPECT_EQ(TryCopyTree(P("none"), P("dst")), ENOENT);
}

TEST_F(FileTest, CopyTreeDoesNotLoopThroughLinksOrIntoItself) {
    fs::create_directories(P("src/sub"));
    Put(P("src/sub/f"), "f");
    ASSERT_EQ(::symlink("..", P("src/sub/up").c_str()), 0);      // back to src
    ASSERT_EQ(::symlink(".", P("src/self").c_str()), 0);         // to itself
    fs::create_directories(P("other"));
    Put(P("other/o"), "o");
    ASSERT_EQ(::symlink(P("other").c_str(), P("src/ext").c_str()), 0);  // followed
    fs::create_directories(P("dst"));
    // Links that lead back into the path being copied are skipped without an error, while a link
    // to a folder outside is copied with its content.
    EXPECT_EQ(TryCopyTree(P("src"), P("dst")), 0);
    EXPECT_EQ(Get(P("dst/src/sub/f")), "f");
    EXPECT_EQ(Get(P("dst/src/ext/o")), "o");
    EXPECT_FALSE(Exists(P("dst/src/sub/up/sub")));
    EXPECT_FALSE(Exists(P("dst/src/self/sub")));

    // Into a folder inside the source itself.
    EXPECT_EQ(TryCopyTree(P("src"), P("src/sub")), 0);
    EXPECT_EQ(Get(P("src/sub/src/sub/f")), "f");
    EXPECT_FALSE(Exists(P("src/sub/src/sub/src")));
}

TEST_F(FileTest, DeleteTreeRemovesLinksWithoutFollowingThem) {
    fs::create_directories(P("t/a/b"));
    Put(P("t/a/b/f"), "x");
    Put(P("t/.h"), "x");
    fs::create_directories(P("keep"));
    Put(P("keep/precious"), "p");
    ::symlink(P("keep").c_str(), P("t/a/link").c_str());
    ::symlink("nowhere", P("t/dead").c_str());
    // The link to "keep" is deleted as an entry of its own, so the file behind it survives.
    EXPECT_EQ(TryDeleteTree(P("t/")), 0);
    EXPECT_FALSE(Exists(P("t")));
    EXPECT_EQ(Get(P("keep/precious")), "p");

    fs::create_directories(P("c/d"));
    Put(P("c/d/f"), "x");
    // Empties the folder but leaves the folder itself, unlike TryDeleteTree.
    EXPECT_EQ(TryDeleteDirContents(P("c")), 0);
    EXPECT_TRUE(fs::is_directory(P("c")));
    EXPECT_TRUE(fs::is_empty(P("c")));

    EXPECT_EQ(TryDeleteDirContents(P("missing")), kIoErrorPathNotFound);
    EXPECT_EQ(TryDeleteTree(P("missing")), kIoErrorPathNotFound);
    Put(P("file"), "x");
    EXPECT_EQ(TryDeleteDirContents(P("file")), kIoErrorPathNotFound);
    // The root, also with repeated slashes, is refused with the same code as an empty or missing
    // path, before anything is deleted.
    EXPECT_EQ(TryDeleteTree("/"), kIoErrorPathNotFound);
    EXPECT_EQ(TryDeleteTree("///"), kIoErrorPathNotFound);
    EXPECT_EQ(TryDeleteTree(""), kIoErrorPathNotFound);
}

// ---- Temporary names and folders ---------------------------------------------------

// Sets variables for one test and puts the old values back.
class EnvGuard {
public:
    void Set(const char* name, const char* value) {
        // The old value has to be saved before the change. A null value means that the variable is
        // to be removed.
        Save(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        // Goes backwards so that, if a variable was set twice, the value saved first is the one
        // that remains.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    void Save(const char* name) {
        const char* v = ::getenv(name);
        // An unset variable and an empty one are kept apart. The text is copied because a later
        // change of the environment may invalidate the pointer.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FileTest, TempDirTakesTheFirstNonEmptyVariableOnly) {
    fs::create_directories(P("tmpA"));
    fs::create_directories(P("tmpB"));
    const AnsiString exeDir = GetExeDirSlash();
    // The cases below hold bare pointers into these strings, so the strings must live as long as
    // the table.
    const AnsiString a = P("tmpA"), b = P("tmpB"), bSlash = P("tmpB/"), missing = P("missing"),
                     top = P("top");
    // The variables are tried from left to right and empty ones are passed over. The first with a
    // value decides: if it names a missing folder or a plain file, the program's folder is used,
    // even when the next variable is good. Relative names are expanded, and the result ends in one
    // slash.
    struct Case {
        const char *temp, *tmp, *tmpdir, *tempdir;
        AnsiString expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, exeDir},
        {a.c_str(), b.c_str(), nullptr, nullptr, a + "/"},
        {missing.c_str(), b.c_str(), nullptr, nullptr, exeDir},
        {"", "", bSlash.c_str(), nullptr, b + "/"},
        {nullptr, nullptr, nullptr, "tmpA/../tmpB//", b + "/"},
        {top.c_str(), nullptr, nullptr, nullptr, exeDir},
    };
    Put(P("top"), "a file, not a folder");
    for (const auto& c : cases) {
        // Created anew for each case, so one case's variables are restored before the next begins.
        EnvGuard env;
        env.Set("TEMP", c.temp);
        env.Set("TMP", c.tmp);
        env.Set("TMPDIR", c.tmpdir);
        env.Set("TEMPDIR", c.tempdir);
        EXPECT_EQ(GetTempDir(), c.expected);
    }
}

TEST(TempNames, TenBase36Characters) {
    for (int i = 0; i < 50; ++i) {
        AnsiString s = MakeTempNameChars(i, -i, "folder", std::to_string(i));
        ASSERT_EQ(s.size(), 10u);
        for (char ch : s) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z')) << s;
    }
}

TEST(TempNames, SiblingName) {
    // The prefix and a dot go before the file name while the folder stays the same, so both names
    // lie on one file system.
    EXPECT_EQ(MakeSiblingTempName("/d/e/file.cfg", ".T$1"), "/d/e/.T$1.file.cfg");
    EXPECT_EQ(MakeSiblingTempName("file", "p"), "p.file");
}

TEST_F(FileTest, UniqueFileNameIsClaimedPrivatelyAndAtomically) {
    AnsiString name;
    ASSERT_EQ(MakeUniqueFileName(dir_, "run", name), 0);
    // One dot, the three characters of "run" and ten generated ones make 14.
    ASSERT_EQ(name.size(), 1 + 3 + 10u);
    EXPECT_EQ(name.substr(0, 4), ".run");
    struct stat st;
    // The name comes back with the file already created. That claims it, so no other process can
    // take it in between.
    ASSERT_EQ(::lstat(P(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    AnsiString second;
    ASSERT_EQ(MakeUniqueFileName(dir_ + "/", "run", second), 0);
    EXPECT_NE(second, name);

    // A link planted at a candidate name is skipped, never written through.
    ASSERT_EQ(::symlink(P("victim").c_str(), P(".pAAAAAAAAAA").c_str()), 0);
    std::vector<int32_t> attempts;
    auto chars = [&](int32_t attempt) {
        attempts.push_back(attempt);
        // The first candidate hits the link and the second is free.
        return AnsiString(attempts.size() == 1 ? "AAAAAAAAAA" : "BBBBBBBBBB");
    };
    ASSERT_EQ(MakeUniqueFileNameFrom(dir_, "p", chars, name), 0);
    EXPECT_EQ(name, ".pBBBBBBBBBB");
    EXPECT_FALSE(Exists(P("victim")));
    // Attempt numbers begin at 2 and rise by one for each try.
    EXPECT_EQ(attempts, (std::vector<int32_t>{2, 3}));
}

TEST_F(FileTest, UniqueNamesWhenAllAreTaken) {
    Put(P(".pXXXXXXXXXX"), "");
    fs::create_directory(P(".CCD$XXXXXXXXXX"));
    int calls = 0;
    // Returns the same characters each time, so every candidate collides and the search has to
    // reach its limit.
    auto same = [&](int32_t) {
        ++calls;
        return AnsiString("XXXXXXXXXX");
    };
    AnsiString name = "untouched";
    EXPECT_EQ(MakeUniqueFileNameFrom(dir_, "p", same, name), -1);
    // The file form gives up with -1 after 127 tries and leaves the name as it was.
    EXPECT_EQ(calls, 127);
    EXPECT_EQ(name, "untouched");

    calls = 0;
    int32_t counter = 40;
    // The folder form allows 128 tries and moves the counter on for each of them, failed ones too.
    // The last argument chooses between returning EBUSY and raising.
    EXPECT_EQ(TryCreateUniqueSubDirFrom(dir_, "CCD", counter, same, name, false), EBUSY);
    EXPECT_EQ(calls, 128);
    EXPECT_EQ(counter, 40 + 128);
    EXPECT_EQ(name, "untouched");
    Raised r = Catch([&] { TryCreateUniqueSubDirFrom(dir_, "CCD", counter, same, name, true); });
    EXPECT_EQ(r.className, "Exception");
    EXPECT_EQ(r.message, "Unable create temporary subdirectory at directory \"" + dir_ + "\"");
}

TEST_F(FileTest, UniqueSubDirNames) {
    // An empty part is replaced by "TMP", and dots at its start shrink to one: "..y" gives ".y$".
    struct Case {
        const char* part;
        const char* prefix;
    } cases[] = {{"CCD", ".CCD$"}, {"", ".TMP$"}, {".x", ".x$"}, {"..y", ".y$"}};
    for (const auto& c : cases) {
        int32_t counter = 5;
        AnsiString name;
        ASSERT_EQ(TryCreateUniqueSubDir(dir_, c.part, counter, name), 0) << c.part;
        EXPECT_EQ(counter, 6);
        // Cuts off the ten generated characters to leave the fixed part.
        EXPECT_EQ(name.substr(0, name.size() - 10), c.prefix);
        EXPECT_TRUE(fs::is_directory(P(name))) << name;
        AnsiString raised;
        CreateUniqueSubDir(raised, dir_, c.part, counter);
        EXPECT_NE(raised, name);
        EXPECT_TRUE(fs::is_directory(P(raised)));
    }
    int32_t counter = 0;
    AnsiString name;
    // A missing parent is reported with its own error, not as EBUSY, since another name would not
    // help.
    EXPECT_EQ(TryCreateUniqueSubDir(P("missing"), "CCD", counter, name), ENOENT);
    Raised r = Catch([&] { CreateUniqueSubDir(name, P("missing"), "CCD", counter); });
    EXPECT_EQ(r.className, "EFileException");
    EXPECT_EQ(r.message.rfind("error [2] of creating directory \"" + P("missing") + "/.CCD$", 0),
              0u)
        << r.message;
}

// ---- System charset ------------------------------------------------------------------

TEST(SystemCharset, DetectedFromTheLocaleVariables) {
    struct Case {
        const char *lang, *language, *mm;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, "UTF-8"},
        {"", "", "", "UTF-8"},
        {"de_DE.ISO-8859-1", nullptr, nullptr, "ISO-8859-1"},
        {"C", nullptr, nullptr, "C"},
        {"", "ru_RU.KOI8-R", nullptr, "KOI8-R"},
        {nullptr, nullptr, "CP1251", "CP1251"},
        {"en_US.UTF-8@euro.x", nullptr, nullptr, "UTF-8@euro.x"},
        {"en_US.", nullptr, nullptr, "UTF-8"},
    };
    // The names are globals that other tests also use, so the value is kept and put back at the
    // end.
    const AnsiString savedSystem = SystemCharsetName;
    for (const auto& c : cases) {
        EnvGuard env;
        env.Set("LANG", c.lang);
        env.Set("LANGUAGE", c.language);
        env.Set("MM_CHARSET", c.mm);
        DetectSystemCharsets();
        EXPECT_EQ(SystemCharsetName, c.expected);
        EXPECT_EQ(ConsoleCharsetName, c.expected);
    }
    SystemCharsetName = ConsoleCharsetName = savedSystem;
}

TEST(SystemCharset, ConversionsFallBackToBytes) {
    const UnicodeString text = u"Gr\u00fc\u00dfe \u041f\u0440\u0438\u0432\u0435\u0442";
    AnsiString utf8 = UnicodeToUtf8Iconv(text);
    // The literal is split before the "e" because a hex escape would otherwise take that letter as
    // one more digit.
    EXPECT_EQ(utf8, "Gr\xc3\xbc\xc3\x9f" "e \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
    EXPECT_EQ(Utf8ToUnicodeIconv(utf8), text);
    EXPECT_EQ(Utf8BufToUnicodeIconv(utf8.data(), static_cast<int32_t>(utf8.size())), text);
    const char bad[] = {'a', '\xff', 'b'};
    // One invalid byte makes the whole text fall back to one code unit per byte, so 0xff becomes
    // U+00FF.
    EXPECT_EQ(Utf8BufToUnicodeIconv(bad, 3), (UnicodeString{u'a', u'\u00ff', u'b'}));
    EXPECT_EQ(Utf8BufToUnicodeIconv(bad, 0), u"");

    const AnsiString saved = SystemCharsetName;
    // With an unknown charset the conversion goes code by code: values up to 0xff become one byte
    // and larger ones a question mark.
    SystemCharsetName = ConsoleCharsetName = "NO-SUCH-CHARSET";
    EXPECT_EQ(UnicodeToSystemCharset(u"a\u00e9\u4e00"), "a\xe9?");
    EXPECT_EQ(UnicodeToConsoleCharset(u"a\u00e9"), "a\xe9");
    EXPECT_EQ(SystemCharsetToUnicode("a\xe9"), u"a\u00e9");
    // A known charset with a different layout shows that the name is really used: U+041F is byte
    // 0xbf here, while the fallback would give a question mark.
    SystemCharsetName = ConsoleCharsetName = "ISO-8859-5";
    EXPECT_EQ(UnicodeToSystemCharset(u"\u041f"), "\xbf");
    EXPECT_EQ(SystemCharsetToUnicode("\xbf"), u"\u041f");
    SystemCharsetName = ConsoleCharsetName = saved;
}

// ---- Buffered descriptor writer --------------------------------------------------------

struct FakeSink {
    std::vector<AnsiString> writes;
    AnsiString file;  // everything written, in order
    int failWith = 0;
    int32_t shortBy = 0;
    std::vector<int> closed;
    // Replaces the system calls of the writer, so descriptor numbers in these tests are only
    // labels. The functions keep a pointer to this sink, which must stay alive while the writer
    // can still call them.
    void Hook(TBufFileWriter& w) {
        w.WriteFn = [this](int, const void* p, int32_t n, int32_t& written) {
            if (failWith != 0) return failWith;
            // A short write still reports success. The writer has to notice the difference from
            // the reported length.
            written = n - shortBy;  // only these reach the "file"
            writes.emplace_back(static_cast<const char*>(p), static_cast<size_t>(written));
            file.append(static_cast<const char*>(p), static_cast<size_t>(written));
            return 0;
        };
        w.CloseFn = [this](int fd) { closed.push_back(fd); };
    }
};

TEST(BufFileWriter, WritesWholeBuffers) {
    char buf[8];
    TBufFileWriter w;
    w.Init(buf, 8);
    EXPECT_EQ(w.Fd, -1);
    FakeSink sink;
    sink.Hook(w);
    w.Attach(5);
    // The buffer is written as soon as it is full, without waiting for the next call.
    EXPECT_EQ(w.Write("01234567", 8), 0);  // exactly one buffer: one write
    EXPECT_EQ(sink.writes, (std::vector<AnsiString>{"01234567"}));
    EXPECT_EQ(w.Fill, 0);
    EXPECT_EQ(w.Write("abcdefghijklmnopqrs", 19), 0);
    // Nineteen bytes make two full buffers and three left over, so the sink has seen 1 + 2 writes.
    EXPECT_EQ(sink.writes.size(), 3u);
    EXPECT_EQ(w.Fill, 3);
    EXPECT_EQ(w.Close(), 0);
    EXPECT_EQ(sink.writes.back(), "qrs");
    EXPECT_EQ(sink.closed, (std::vector<int>{5}));
    EXPECT_EQ(w.Fd, -1);
    EXPECT_EQ(w.Close(), 0);  // nothing attached: no second close
    EXPECT_EQ(sink.closed.size(), 1u);
}

TEST(BufFileWriter, FailedAndShortWritesKeepTheBuffer) {
    char buf[4];
    TBufFileWriter w;
    w.Init(buf, 4);
    FakeSink sink;
    sink.Hook(w);
    w.Attach(9);
    sink.shortBy = 1;
    // Three of the four bytes were taken. A short write has no system error number, so the result
    // is -1.
    EXPECT_EQ(w.Write("abcd", 4), -1);
    EXPECT_EQ(w.Fill, 1);  // only the byte that did not reach the file stays
    sink.shortBy = 0;
    sink.failWith = EIO;
    EXPECT_EQ(w.Flush(), EIO);
    EXPECT_EQ(w.Fill, 1);
    sink.failWith = 0;
    EXPECT_EQ(w.Flush(), 0);  // the kept bytes go out on retry, once
    EXPECT_EQ(sink.writes.back(), "d");
    EXPECT_EQ(sink.file, "abcd");

    // A failed write leaves the buffer full; the next Write retries it first.
    sink.failWith = EIO;
    EXPECT_EQ(w.Write("efgh", 4), EIO);
    EXPECT_EQ(w.Fill, 4);
    sink.failWith = 0;
    sink.shortBy = 2;
    // The full buffer is retried before new data is accepted. "ef" goes out, "gh" stays, and the
    // "i" is not taken, so the caller must pass it again.
    EXPECT_EQ(w.Write("i", 1), -1);
    EXPECT_EQ(w.Fill, 2);
    sink.shortBy = 0;
    // "gh" and "ij" fill the buffer exactly and are written together; the flush after it has
    // nothing left to do.
    EXPECT_EQ(w.Write("ij", 2), 0);
    EXPECT_EQ(w.Flush(), 0);
    EXPECT_EQ(sink.file, "abcdefghij");
    EXPECT_EQ(w.Write("xy", 2), 0);
    sink.failWith = ENOSPC;
    EXPECT_EQ(w.Close(), ENOSPC);  // closed all the same, bytes dropped
    EXPECT_EQ(sink.closed, (std::vector<int>{9}));
    EXPECT_EQ(w.Fill, 0);
    EXPECT_EQ(w.Fd, -1);

    // A writer that was not given a descriptor has nothing to close, and the close function is not
    // called.
    TBufFileWriter never;
    never.Init(buf, 4);
    FakeSink other;
    other.Hook(never);
    EXPECT_EQ(never.Close(), 0);
    EXPECT_TRUE(other.closed.empty());
}

TEST_F(FileTest, BufFileWriterOnARealFile) {
    std::vector<char> buf(32768);
    TBufFileWriter w;
    w.Init(buf.data(), static_cast<int32_t>(buf.size()));
    int fd = ::open(P("rec.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    w.Attach(fd);
    AnsiString all;
    // Blocks of 65 bytes do not divide the buffer evenly: after 504 blocks eight bytes are free,
    // so block 505 is split between two writes. The fill value changes with each block, which
    // makes lost or moved bytes visible.
    for (int i = 0; i < 1000; ++i) {
        AnsiString block(65, static_cast<char>(i));
        all += block;
        ASSERT_EQ(w.Write(block.data(), 65), 0);
    }
    EXPECT_EQ(w.Close(), 0);
    EXPECT_EQ(Get(P("rec.wav")), all);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the descriptor was closed
}

}  // namespace
}  // namespace nuv
