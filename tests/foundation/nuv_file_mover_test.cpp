/*
 * Drives staged file replacement on real files in a folder made for each test. A mover is created
 * on a temporary directory, gets a syncro for a target folder, and hands out a path where the new
 * content is written. CopyUp, MoveUp and Commit must then follow in that order; Rollback, or
 * freeing the mover before Commit, brings the old state back. The tests compare the content and
 * mode of the target, the entries left in the folder and the exact error texts.
 */
#include "foundation/nuv_file_mover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <filesystem>
#include <functional>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

class MoverTest : public test::TempDirTest {
protected:
    MoverTest() : TempDirTest("nuv_mover") {}
    static std::vector<AnsiString> Entries(const AnsiString& folder) { return test::FolderEntries(folder); }

    // A mover with one syncro on dir_ (temporary directory dir_ too) and the
    // master file `name` written with `content`.
    TFileMover Prepared(const AnsiString& name, const AnsiString& content,
                        AnsiString* path = nullptr) {
        // The syncro pointer is used while the mover is alive and is not freed here; only the
        // mover is handed to the caller, who frees it.
        TFileMover m = FileMoverCreate("tmp", dir_);
        TFileMoverSync* s = FileMoverAddSync(m.get(), dir_);
        AnsiString p = FileMoverAddMasterFile(s, name);
        TTextFile t;
        AssignRewriteText(t, p);
        WriteTextBytes(t, content.data(), static_cast<int32_t>(content.size()));
        // Closing writes out the buffered bytes. Without it the staged file could still be empty
        // when the mover picks it up.
        EXPECT_EQ(TryCloseText(t), 0);
        if (path) *path = p;
        return m;
    }
};

using test::MessageOf;

TEST_F(MoverTest, CreateChecksTheTemporaryDirectory) {
    EXPECT_EQ(MessageOf([] { FileMoverCreate("tmp", " \t\r\n "); }),
              "Temp directory must be specified");
    // Surrounding blanks are cut before the check, so the message quotes the trimmed path.
    EXPECT_EQ(MessageOf([] { FileMoverCreate("tmp", "  /a/../b \n"); }),
              "Relative path is not allowed: \"/a/../b\"");
    EXPECT_EQ(MessageOf([] { FileMoverCreate("tmp", "/a/."); }),
              "Relative path is not allowed: \"/a/.\"");
    TFileMover m = FileMoverCreate("KAV", "  " + dir_ + " ");
    EXPECT_EQ(m->TempDir, dir_);
    EXPECT_EQ(m->State, fmsOpen);
    EXPECT_EQ(m->Counter, 0);
    // Freeing takes the caller's handle itself and leaves it null.
    FileMoverFree(m);
    EXPECT_EQ(m, nullptr);
}

TEST_F(MoverTest, ContextChecks) {
    TFileMoverData bad;
    bad.Tag = 1;
    TFileMoverSync badSync;
    badSync.Tag = 2;
    TFileMoverData good;
    TFileMoverSync orphan;
    // The orphan's own tag is the default and passes, so this case shows that checking a syncro
    // also checks the mover it points to.
    orphan.Mover = &bad;
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { CheckFileMover(nullptr); }, "Mover=NIL"},
        {[&] { CheckFileMover(&bad); }, "Invalid mover context"},
        {[] { CheckFileMoverSync(nullptr); }, "Syncro=NIL"},
        {[&] { CheckFileMoverSync(&badSync); }, "Invalid syncro context"},
        {[&] { CheckFileMoverSync(&orphan); }, "Invalid mover context"},
        {[] { FileMoverCopyUp(nullptr); }, "Mover=NIL"},
        {[&] { FileMoverAddMasterFile(&badSync, "x"); }, "Invalid syncro context"},
    };
    for (const auto& [call, text] : cases) EXPECT_EQ(MessageOf(call), text);
    EXPECT_EQ(MessageOf([&] { CheckFileMover(&good); }), "(nothing raised)");
}

TEST_F(MoverTest, SyncroFolderLayoutAndMasterPath) {
    TFileMover m = FileMoverCreate("tmp", dir_);
    TFileMoverSync* s = FileMoverAddSync(m.get(), dir_);
    // Five characters for ".tmp$" and ten generated ones make 15.
    ASSERT_EQ(s->TempName.size(), 15u);
    EXPECT_EQ(s->TempName.substr(0, 5), ".tmp$");
    EXPECT_EQ(Entries(P(s->TempName)), (std::vector<AnsiString>{"M", "OM", "OS", "S"}));
    EXPECT_EQ(m->Counter, 1);
    AnsiString p = FileMoverAddMasterFile(s, "cfg.ini");
    EXPECT_EQ(p, P(s->TempName + "/M/cfg.ini"));
    EXPECT_EQ(Mode(p), 0600u);  // private from the start
    // A syncro takes one master file; the second call fails even though the name differs.
    EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, "other"); }),
              "Master file is already set for Syncro=\"" + dir_ + "\"");
    EXPECT_EQ(MessageOf([&] { FileMoverAddSync(m.get(), "/x/../y"); }),
              "Relative path is not allowed: \"/x/../y\"");
    // Nothing was committed, so freeing also removes the temporary folder with its four
    // subfolders.
    FileMoverFree(m);
    EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(MoverTest, LinkPlantedAtTheMasterPathIsRefused) {
    TFileMover m = FileMoverCreate("tmp", dir_);
    TFileMoverSync* s = FileMoverAddSync(m.get(), dir_);
    const AnsiString planted = P(s->TempName + "/M/cfg.ini");
    // The link dangles, yet creation must fail with EEXIST: exclusive creation counts the link
    // itself as an existing name and does not follow it to "victim".
    ASSERT_EQ(::symlink(P("victim").c_str(), planted.c_str()), 0);
    EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, "cfg.ini"); }),
              "Error [" + std::to_string(EEXIST) + "] of creating file \"" + planted + "\": " +
                  std::strerror(EEXIST));
    // A refused file is not recorded, so a later step has nothing to move for it.
    EXPECT_TRUE(s->MasterFiles.empty());
    FileMoverFree(m);
    EXPECT_TRUE(Entries(dir_).empty());  // no victim created, temporary folder gone
}

TEST_F(MoverTest, StateErrorsChangeNothing) {
    Put(P("f"), "old");
    AnsiString path;
    TFileMover m = Prepared("f", "new", &path);
    EXPECT_EQ(MessageOf([&] { FileMoverMoveUp(m.get()); }),
              "Unable fullfil MoveUp without previous CopyUp");
    EXPECT_EQ(m->State, fmsOpen);
    EXPECT_EQ(MessageOf([&] { FileMoverCommit(m.get()); }), "Unable perform Commit without MoveUp");
    EXPECT_EQ(m->State, fmsOpen);
    // From here on the set of files is fixed: adding a syncro or a master file is refused. The
    // target still holds the old content until MoveUp.
    FileMoverCopyUp(m.get());
    EXPECT_EQ(m->State, fmsCopiedUp);
    EXPECT_EQ(MessageOf([&] { FileMoverCopyUp(m.get()); }), "Unable do CopyUp procedure");
    EXPECT_EQ(MessageOf([&] { FileMoverAddSync(m.get(), dir_); }), "Unable add synchro");
    EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(m->Syncs[0].get(), "g"); }),
              "Unable add file");
    EXPECT_EQ(MessageOf([&] { FileMoverCommit(m.get()); }), "Unable perform Commit without MoveUp");
    EXPECT_EQ(Get(P("f")), "old");
    FileMoverMoveUp(m.get());
    FileMoverCommit(m.get());
    FileMoverCommit(m.get());  // no effect
    EXPECT_EQ(m->State, fmsCommitted);
    // A commit is final. Rollback raises instead of being ignored, and the new content stays.
    EXPECT_EQ(MessageOf([&] { FileMoverRollback(m.get()); }),
              "File mover data are already commited");
    EXPECT_EQ(Get(P("f")), "new");
    FileMoverFree(m);
    EXPECT_EQ(Entries(dir_), (std::vector<AnsiString>{"f"}));
}

TEST_F(MoverTest, CommitAfterRollbackIsRefused) {
    TFileMover m = Prepared("f", "new");
    FileMoverRollback(m.get());
    FileMoverRollback(m.get());  // no effect
    EXPECT_EQ(MessageOf([&] { FileMoverCommit(m.get()); }), "Unable perform Commit after Rollback");
    FileMoverFree(m);
    EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(MoverTest, CommitReplacesKeepingTheModeOfTheReplacedFile) {
    Put(P("f"), "old");
    ::chmod(P("f").c_str(), 0640);
    TFileMover m = Prepared("f", "new");
    // Runs the whole sequence from the open state. The staged file began as 0600, but the target
    // ends with the 0640 of the file it replaced, and the temporary folder is gone before the
    // mover is freed.
    FileMoverCommitAll(m.get());
    EXPECT_EQ(Get(P("f")), "new");
    EXPECT_EQ(Mode(P("f")), 0640u);
    EXPECT_EQ(Entries(dir_), (std::vector<AnsiString>{"f"}));
    FileMoverFree(m);
}

TEST_F(MoverTest, NewTargetIsCreatedPrivateAndRollbackRemovesIt) {
    TFileMover m = Prepared("secret", "pw");
    FileMoverCopyUp(m.get());
    FileMoverMoveUp(m.get());
    EXPECT_EQ(Get(P("secret")), "pw");
    EXPECT_EQ(Mode(P("secret")), 0600u);
    // There was no earlier file to put back, so undoing the move means deleting the new target.
    FileMoverRollback(m.get());
    EXPECT_TRUE(Entries(dir_).empty());
    FileMoverFree(m);
}

TEST_F(MoverTest, RollbackAfterMoveUpRestoresTheOldFile) {
    Put(P("f"), "old");
    TFileMover m = Prepared("f", "new");
    FileMoverCopyUp(m.get());
    FileMoverMoveUp(m.get());
    EXPECT_EQ(Get(P("f")), "new");
    FileMoverFree(m);  // rolls back
    EXPECT_EQ(Get(P("f")), "old");
    EXPECT_EQ(Entries(dir_), (std::vector<AnsiString>{"f"}));
}

TEST_F(MoverTest, FreeBeforeCopyUpLeavesTargetsAlone) {
    Put(P("f"), "old");
    TFileMover m = Prepared("f", "new");
    // The new content exists only in the temporary folder at this point, so dropping that folder
    // is all the undoing needed.
    FileMoverFree(m);
    EXPECT_EQ(Get(P("f")), "old");
    EXPECT_EQ(Entries(dir_), (std::vector<AnsiString>{"f"}));
}

TEST_F(MoverTest, TemporaryDirectoryElsewhereIsMovedNextToTheTarget) {
    fs::create_directories(P("tmp"));
    fs::create_directories(P("target"));
    Put(P("target/f"), "old");
    TFileMover m = FileMoverCreate("KAV", P("tmp"));
    TFileMoverSync* s = FileMoverAddSync(m.get(), P("target"));
    AnsiString p = FileMoverAddMasterFile(s, "f");
    EXPECT_EQ(p.rfind(P("tmp/.KAV$"), 0), 0u) << p;
    // The content must be written before CopyUp, because that call moves the whole temporary
    // folder and this path then names nothing.
    Put(p, "new");
    FileMoverCopyUp(m.get());
    EXPECT_TRUE(Entries(P("tmp")).empty());
    // The folder keeps its generated name and now lies inside the target folder, on the same file
    // system as the file that is to be replaced.
    EXPECT_TRUE(fs::is_directory(P("target/" + s->TempName)));
    FileMoverMoveUp(m.get());
    FileMoverCommit(m.get());
    EXPECT_EQ(Get(P("target/f")), "new");
    EXPECT_EQ(Entries(P("target")), (std::vector<AnsiString>{"f"}));
    FileMoverFree(m);
}

TEST_F(MoverTest, FailedMoveUpRollsBack) {
    // A folder part whose target exists: the old version cannot be kept in
    // "OM", so MoveUp fails with the renaming error and rolls back.
    fs::create_directories(P("sub"));
    Put(P("sub/f"), "old");
    TFileMover m = Prepared("sub/f", "new");
    FileMoverCopyUp(m.get());
    AnsiString msg = MessageOf([&] { FileMoverMoveUp(m.get()); });
    // Code 2 is ENOENT. The source "sub/f" exists, so what is missing is the folder "sub" below
    // "OM". Only the start of the text is compared.
    EXPECT_EQ(msg.rfind("error [2] of renaming file/dir \"" + P("sub/f") + "\"", 0), 0u) << msg;
    // MoveUp has already rolled back by the time the exception arrives; the caller need not do it.
    EXPECT_EQ(m->State, fmsRolledBack);
    EXPECT_EQ(Get(P("sub/f")), "old");
    EXPECT_EQ(Entries(dir_), (std::vector<AnsiString>{"sub"}));
    FileMoverFree(m);

    // A folder in the target's place.
    fs::create_directories(P("d/inner"));
    TFileMover m2 = Prepared("d", "new");
    FileMoverCopyUp(m2.get());
    // The error text is left open here; what counts is that the call raises and the folder with
    // its content survives.
    EXPECT_NE(MessageOf([&] { FileMoverMoveUp(m2.get()); }), "(nothing raised)");
    EXPECT_TRUE(fs::is_directory(P("d/inner")));
    // "sub" is still there from the first half of the test.
    EXPECT_EQ(Entries(dir_), (std::vector<AnsiString>{"d", "sub"}));
    FileMoverFree(m2);
}

TEST_F(MoverTest, RollbackThatCannotRestoreKeepsTheOldVersion) {
    Put(P("f"), "old");
    TFileMover m = Prepared("f", "new");
    // Copied now because the mover, and the syncro with it, is gone when the name is needed for
    // the last check.
    AnsiString t = m->Syncs[0]->TempName;
    FileMoverCopyUp(m.get());
    FileMoverMoveUp(m.get());
    // Something takes the target's place that a rename cannot replace.
    fs::remove(P("f"));
    // The target is now a folder that is not empty, so renaming the kept file onto it fails.
    fs::create_directories(P("f/busy"));
    FileMoverRollback(m.get());
    EXPECT_EQ(Get(P(t + "/OM/f")), "old");
    // Freeing must leave the temporary folder in place here, since it holds the one remaining copy
    // of the old content.
    FileMoverFree(m);
    EXPECT_EQ(Get(P(t + "/OM/f")), "old");
}

}  // namespace
}  // namespace nuv
