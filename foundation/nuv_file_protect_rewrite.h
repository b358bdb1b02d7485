// Replaces the whole content of one file so that it is at every moment
// either its old version or its complete new version: the caller writes the
// new content to TempFileName and calls Commit; a protector destroyed
// without a commit leaves the old file untouched and removes its temporary
// folder. The new file is private (0600) until the commit gives it the
// permission bits of the file it replaces.
#pragma once

#include "foundation/nuv_file_mover.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

class TFileRewriteProtector {
public:
    // tempDir: normally the target's own folder, so that every rename stays
    // inside one directory. Raises what the mover raises.
    TFileRewriteProtector(const AnsiString& fileName, const AnsiString& tempDir);
    ~TFileRewriteProtector();  // rolls back an open transaction; never raises
    TFileRewriteProtector(const TFileRewriteProtector&) = delete;
    TFileRewriteProtector& operator=(const TFileRewriteProtector&) = delete;

    // CopyUp, MoveUp, Commit. On failure the mover has rolled back already.
    void Commit();

    AnsiString TempFileName;
    TFileMover Mover;
    TFileMoverSync* Sync = nullptr;  // owned by Mover
};

}  // namespace nuv
