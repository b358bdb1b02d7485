// The file mover: replaces files in one or more target directories as one
// transaction. New versions are written into a private temporary folder;
// the commit moves that folder next to the targets, keeps the old versions
// inside it and renames each new version over its target in one step, so a
// target is at every moment either its old or its complete new version.
// Every failure of a commit step rolls the transaction back before the
// exception reaches the caller. A mover belongs to one thread.
//
// Usage: FileMoverCreate; FileMoverAddSync per target directory;
// FileMoverAddMasterFile; write the new content at the returned path;
// FileMoverCommitAll; FileMoverFree in every case (rolls back when the
// transaction was not committed).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

inline constexpr uint32_t kFileMoverTag = 0x88AA5566u;
inline constexpr uint32_t kFileMoverSyncTag = 0x668855AAu;

enum TFileMoverState : uint8_t {
    fmsOpen = 0,
    fmsCopiedUp = 1,
    fmsMovedUp = 2,
    fmsRolledBack = 3,
    fmsCommitted = 4,
};

struct TFileMoverData;

// A file of the "M" (or "S") area: its name relative to the directory.
struct TFileMoverFileRec {
    AnsiString FileName;
};

// A replaced target and where its previous version was kept (empty when
// there was none).
struct TFileMoverObjectRec {
    AnsiString TargetPath;
    AnsiString SavedPath;
};

// A syncro: one target directory and its temporary folder.
struct TFileMoverSync {
    uint32_t Tag = kFileMoverSyncTag;
    TFileMoverData* Mover = nullptr;             // the owner
    std::vector<TFileMoverFileRec> SlaveFiles;   // stays empty
    std::vector<TFileMoverFileRec> MasterFiles;  // at most one
    AnsiString TempName;
    AnsiString Directory;
    std::vector<TFileMoverObjectRec> SavedMaster;  // in the order saved
    std::vector<TFileMoverObjectRec> SavedSlave;
    // A restore of the rollback failed: the folder that holds the saved
    // versions is kept on disk.
    bool KeepSaved = false;
};

struct TFileMoverData {
    uint32_t Tag = kFileMoverTag;
    std::vector<std::unique_ptr<TFileMoverSync>> Syncs;  // in the order added
    AnsiString Name;
    int32_t Counter = 0;
    AnsiString TempDir;
    uint8_t State = fmsOpen;
};

using TFileMover = std::unique_ptr<TFileMoverData>;

TFileMover FileMoverCreate(const AnsiString& name, const AnsiString& tempDir);
TFileMoverSync* FileMoverAddSync(TFileMoverData* mover, const AnsiString& directory);
AnsiString FileMoverAddMasterFile(TFileMoverSync* sync, const AnsiString& fileName);
void FileMoverCopyUp(TFileMoverData* mover);
void FileMoverMoveUp(TFileMoverData* mover);
void FileMoverCommit(TFileMoverData* mover);
void FileMoverCommitAll(TFileMoverData* mover);
void FileMoverRollback(TFileMoverData* mover);
// Rolls back below the rolled-back state, releases everything, resets.
void FileMoverFree(TFileMover& mover);

void CheckNoDotSegments(const AnsiString& path);
void CheckFileMover(const TFileMoverData* mover);
void CheckFileMoverSync(const TFileMoverSync* sync);

}  // namespace nuv
