/*
 * Installs new files into target directories in steps that can be undone until commit.
 * FileMoverAddSync makes a temporary folder for a target directory, and FileMoverAddMasterFile
 * gives out a path in it for the caller to fill. CopyUp brings the folder into the target
 * directory, MoveUp saves the old versions and renames the new files over them, and Commit deletes
 * the folder with the saved versions. The mover's State enforces this order. A failure during
 * CopyUp or MoveUp runs the rollback, which works from the SavedMaster and SavedSlave records.
 */
#include "foundation/nuv_file_mover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_types.h"

namespace nuv {

namespace {

AnsiString Join(const AnsiString& a, const AnsiString& b) { return IncludeTrailingSlashA(a) + b; }

// The syncro's temporary folder in the temporary directory and in the
// target directory.
AnsiString TempArea(const TFileMoverSync& s) { return Join(s.Mover->TempDir, s.TempName); }
AnsiString DirArea(const TFileMoverSync& s) { return Join(s.Directory, s.TempName); }

bool IsDir(const AnsiString& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Flushes the folder entry, since syncing a file does not by itself make its new name survive a
// crash. For /data/a.txt the folder is /data.
void SyncFolderOf(const AnsiString& path) {
    TrySyncDir(ExcludeTrailingSlashesA(ExtractFilePathA(path)));
}

// Keeps the previous version of a target at `saved` while the target stays
// in place: a second link to the same file, or a copy where links are not
// possible. The rename of the new version then replaces the target in one
// step, so there is no moment without it.
int KeepPreviousVersion(const AnsiString& target, const AnsiString& saved) {
    if (::link(target.c_str(), saved.c_str()) == 0) return 0;
    int linkError = errno;
    // A copy is no help here: the target or a folder is missing, or the save name is taken and
    // must not be overwritten. Other errors, such as links not being supported, go on to the copy.
    if (linkError == ENOENT || linkError == ENOTDIR || linkError == EEXIST) return linkError;
    std::unique_ptr<char[]> buf(new char[kMoveBufferSize]);
    if (TryCopyFileContentsBuf(target, saved, buf.get(), kMoveBufferSize) != 0) return linkError;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) ::chmod(saved.c_str(), st.st_mode & 07777);
    return 0;
}

// Records what stood at each target before it is replaced. An empty SavedPath says that no file
// was there, which makes RestoreTargets delete what was placed. With Directory /data, TempName t1,
// area OM and file a.txt, the old version is kept at /data/t1/OM/a.txt.
void SaveTargets(TFileMoverSync& s, const std::vector<TFileMoverFileRec>& files,
                 const char* area, std::vector<TFileMoverObjectRec>& saved) {
    for (const auto& f : files) {
        AnsiString target = Join(s.Directory, f.FileName);
        AnsiString savePlace = Join(DirArea(s), AnsiString(area) + "/" + f.FileName);
        TFileMoverObjectRec rec{target, AnsiString()};
        uint32_t attr;
        int rc = TryGetFileAttr(target, attr);
        if (rc == 0 && IsNotDirectoryAttr(attr)) {
            RaiseRenameError(KeepPreviousVersion(target, savePlace), target, savePlace);
            rec.SavedPath = savePlace;
        } else if (rc != 0 && rc != ENOENT) {
            RaiseFileAttrError(rc, target);
        }
        // Not reached when the save raises, so a rollback leaves alone a target whose old version
        // was not kept.
        saved.push_back(std::move(rec));
    }
}

// A record with an empty SavedPath does not count: a file now at that target appeared after
// SaveTargets looked.
bool WasSaved(const std::vector<TFileMoverObjectRec>& saved, const AnsiString& target) {
    for (const auto& r : saved)
        if (r.TargetPath == target && !r.SavedPath.empty()) return true;
    return false;
}

void PlaceFiles(TFileMoverSync& s, const std::vector<TFileMoverFileRec>& files, const char* area,
                const std::vector<TFileMoverObjectRec>& saved) {
    for (const auto& f : files) {
        AnsiString source = Join(DirArea(s), AnsiString(area) + "/" + f.FileName);
        AnsiString target = Join(s.Directory, f.FileName);
        CreateDirectories(ExtractFilePathA(target));
        uint32_t attr;
        bool exists = TryGetFileAttr(target, attr) == 0;
        if (exists && IsNotDirectoryAttr(attr) && !WasSaved(saved, target)) {
            // Created after the save step: kept aside under a sibling name.
            AnsiString aside = MakeSiblingTempName(target, s.TempName);
            if (::link(target.c_str(), aside.c_str()) != 0) MoveFileOrCopy(target, aside);
        }
        // The replacement keeps the permission bits of the file it replaces.
        if (exists && IsNotDirectoryAttr(attr)) {
            struct stat st;
            if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                ::chmod(source.c_str(), st.st_mode & 07777);
        }
        // The contents are flushed before the rename, so that after a crash the target name does
        // not lead to a partly written file.
        RaiseFileWriteError(TrySyncFile(source), source);
        RenameFileOrDir(source, target);
        SyncFolderOf(target);
    }
}

// Puts the previous versions back, newest first; false when one of them
// could not be put back (it then stays where it was saved).
bool RestoreTargets(std::vector<TFileMoverObjectRec>& saved) {
    bool ok = true;
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        // A target not yet replaced may still be the same file as its saved link. The rename then
        // does nothing and reports success, and the link goes when the folder is deleted.
        if (it->SavedPath.empty()) {
            TryDeleteFile(it->TargetPath);
        } else if (::rename(it->SavedPath.c_str(), it->TargetPath.c_str()) != 0) {
            ok = false;
            continue;
        }
        SyncFolderOf(it->TargetPath);
    }
    return ok;
}

void DeleteSavedAndDirArea(TFileMoverSync& s) {
    // KeepSaved means that this folder may hold the only copy of an old version. With an empty
    // Directory nothing was copied up.
    if (s.KeepSaved || s.Directory.empty()) return;
    for (const auto& r : s.SavedMaster)
        if (!r.SavedPath.empty()) TryDeleteFile(r.SavedPath);
    for (const auto& r : s.SavedSlave)
        if (!r.SavedPath.empty()) TryDeleteFile(r.SavedPath);
    TryDeleteTree(DirArea(s));
}

void DeleteTempArea(TFileMoverSync& s) {
    // Both areas are one folder when Directory is the temporary directory; deleting it would lose
    // the kept versions.
    if (s.KeepSaved && TempArea(s) == DirArea(s)) return;
    TryDeleteTree(TempArea(s));
}

}  // namespace

void CheckNoDotSegments(const AnsiString& path) {
    if (!IsPathFreeOfDotSegments(path))
        throw Exception(FormatA("Relative path is not allowed: \"%s\"", path.c_str()));
}

void CheckFileMover(const TFileMoverData* mover) {
    if (mover == nullptr) throw Exception("Mover=NIL");
    if (mover->Tag != kFileMoverTag) throw Exception("Invalid mover context");
}

void CheckFileMoverSync(const TFileMoverSync* sync) {
    if (sync == nullptr) throw Exception("Syncro=NIL");
    if (sync->Tag != kFileMoverSyncTag) throw Exception("Invalid syncro context");
    CheckFileMover(sync->Mover);
}

TFileMover FileMoverCreate(const AnsiString& name, const AnsiString& tempDir) {
    AnsiString dir = TrimA(tempDir);
    if (dir.empty()) throw Exception("Temp directory must be specified");
    CheckNoDotSegments(dir);
    auto m = std::make_unique<TFileMoverData>();
    m->Name = name;
    m->TempDir = dir;
    return m;
}

TFileMoverSync* FileMoverAddSync(TFileMoverData* mover, const AnsiString& directory) {
    CheckFileMover(mover);
    if (mover->State != fmsOpen) throw Exception("Unable add synchro");
    CheckNoDotSegments(directory);
    AnsiString t;
    CreateUniqueSubDir(t, mover->TempDir, mover->Name, mover->Counter);
    AnsiString area = Join(mover->TempDir, t);
    try {
        // MoveUp takes new files from M and S and keeps previous versions in OM and OS, which must
        // exist by then because link creates no folders.
        for (const char* sub : {"M", "S", "OM", "OS"}) MakeDir(Join(area, sub));
    } catch (...) {
        TryDeleteTree(area);
        throw;
    }
    auto s = std::make_unique<TFileMoverSync>();
    s->Mover = mover;
    s->Directory = directory;
    s->TempName = t;
    mover->Syncs.push_back(std::move(s));
    // Each syncro is a heap object of its own, so this pointer stays valid when Syncs grows; the
    // mover keeps ownership.
    return mover->Syncs.back().get();
}

AnsiString FileMoverAddMasterFile(TFileMoverSync* sync, const AnsiString& fileName) {
    CheckFileMoverSync(sync);
    if (sync->Mover->State != fmsOpen) throw Exception("Unable add file");
    if (!sync->MasterFiles.empty())
        throw Exception(
            FormatA("Master file is already set for Syncro=\"%s\"", sync->Directory.c_str()));
    CheckNoDotSegments(Join(sync->Directory, fileName));
    AnsiString p = Join(TempArea(*sync), "M/" + fileName);
    CheckNoDotSegments(p);
    CreateDirectories(ExtractFilePathA(p));
    // Created private from the start; the caller's rewrite keeps the bits,
    // and MoveUp gives it those of the file it replaces. The folder is new,
    // so anything already at the name (a planted link) is refused.
    RaiseFileCreateError(TryCreateNewFile(p, 0600), p);
    sync->MasterFiles.push_back({fileName});
    return p;
}

void FileMoverCopyUp(TFileMoverData* mover) {
    CheckFileMover(mover);
    if (mover->State != fmsOpen) throw Exception("Unable do CopyUp procedure");
    try {
        for (auto& sp : mover->Syncs) {
            TFileMoverSync& s = *sp;
            // A syncro without a directory stays in the temporary area: MoveUp skips it too, and
            // its files go at commit or rollback.
            if (s.Directory.empty()) continue;
            CreateDirectories(s.Directory);
            AnsiString src = TempArea(s);
            AnsiString dst = DirArea(s);
            if (!IsDir(src) || src == dst) continue;
            // Moves, say, /tmp/t1 to /data/t1 in one step. This fails across file systems, where
            // the tree is copied and the source deleted instead.
            if (::rename(src.c_str(), dst.c_str()) == 0) continue;
            int rc = TryCopyTree(src, s.Directory);
            if (rc != 0) {
                TryDeleteTree(src);
                TryDeleteTree(dst);
                throw Exception(FormatA("Unable copy directory \"%s\" into \"%s\": %s", src.c_str(),
                                        dst.c_str(), IoErrorText(rc).c_str()));
            }
            TryDeleteTree(src);
        }
        mover->State = fmsCopiedUp;
    } catch (...) {
        // State is still fmsOpen, so the rollback restores nothing and only deletes the folders.
        FileMoverRollback(mover);
        throw;
    }
}

void FileMoverMoveUp(TFileMoverData* mover) {
    CheckFileMover(mover);
    if (mover->State != fmsCopiedUp)
        throw Exception("Unable fullfil MoveUp without previous CopyUp");
    try {
        for (auto& sp : mover->Syncs) {
            TFileMoverSync& s = *sp;
            if (s.Directory.empty()) continue;
            // Both groups are saved before the first file is placed, so a failed save leaves the
            // targets of this syncro as they were. Master files go in last, once the slave files
            // are in place.
            SaveTargets(s, s.MasterFiles, "OM", s.SavedMaster);
            SaveTargets(s, s.SlaveFiles, "OS", s.SavedSlave);
            PlaceFiles(s, s.SlaveFiles, "S", s.SavedSlave);
            PlaceFiles(s, s.MasterFiles, "M", s.SavedMaster);
        }
        mover->State = fmsMovedUp;
    } catch (...) {
        // State is still fmsCopiedUp, so the rollback also restores the syncros that were finished
        // before the failure.
        FileMoverRollback(mover);
        throw;
    }
}

void FileMoverCommit(TFileMoverData* mover) {
    CheckFileMover(mover);
    if (mover->State == fmsCommitted) return;
    if (mover->State == fmsRolledBack) throw Exception("Unable perform Commit after Rollback");
    if (mover->State != fmsMovedUp) throw Exception("Unable perform Commit without MoveUp");
    // After this the old versions cannot be brought back. The results of the deletions are
    // ignored, so a leftover temporary file does not fail the commit.
    for (auto& s : mover->Syncs) DeleteSavedAndDirArea(*s);
    for (auto& s : mover->Syncs) DeleteTempArea(*s);
    mover->State = fmsCommitted;
}

void FileMoverCommitAll(TFileMoverData* mover) {
    FileMoverCopyUp(mover);
    FileMoverMoveUp(mover);
    FileMoverCommit(mover);
}

void FileMoverRollback(TFileMoverData* mover) {
    CheckFileMover(mover);
    if (mover->State == fmsRolledBack) return;
    if (mover->State == fmsCommitted) throw Exception("File mover data are already commited");
    if (mover->State != fmsOpen) {
        for (auto& sp : mover->Syncs) {
            TFileMoverSync& s = *sp;
            bool ok = RestoreTargets(s.SavedSlave);
            // The call stands ahead of the && so that master files are restored even when a slave
            // file failed.
            ok = RestoreTargets(s.SavedMaster) && ok;
            if (!ok) s.KeepSaved = true;  // an old version still lives only there
            else {
                s.SavedSlave.clear();
                s.SavedMaster.clear();
            }
        }
    }
    for (auto& s : mover->Syncs) DeleteSavedAndDirArea(*s);
    for (auto& s : mover->Syncs) DeleteTempArea(*s);
    mover->State = fmsRolledBack;
}

void FileMoverFree(TFileMover& mover) {
    CheckFileMover(mover.get());
    // Unfinished work is undone first. The comparison relies on the order of the state values:
    // fmsCommitted must not come before fmsRolledBack, as the rollback raises for it.
    if (mover->State < fmsRolledBack) FileMoverRollback(mover.get());
    for (auto& s : mover->Syncs) s->Tag = 0;
    mover->Tag = 0;
    mover.reset();
}

}  // namespace nuv
