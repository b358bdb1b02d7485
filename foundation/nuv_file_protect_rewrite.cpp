/*
 * Runs a one-file mover transaction: the constructor opens it, Commit finishes it, and the
 * destructor frees the mover, which rolls back whatever was not committed.
 */
#include "foundation/nuv_file_protect_rewrite.h"

#include "foundation/nuv_fileutils.h"

namespace nuv {

TFileRewriteProtector::TFileRewriteProtector(const AnsiString& fileName,
                                             const AnsiString& tempDir) {
    try {
        AnsiString full = ExpandFileNameA(fileName);
        Mover = FileMoverCreate("tmp", tempDir);
        AnsiString folder = ExcludeTrailingSlashesA(ExtractFilePathA(full));
        // A target in the root leaves an empty folder here: "/a.txt" must give "/".
        Sync = FileMoverAddSync(Mover.get(), folder.empty() ? AnsiString("/") : folder);
        TempFileName = FileMoverAddMasterFile(Sync, ExtractFileNameA(fileName));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the mover is freed here.
        if (Mover) {
            try {
                FileMoverFree(Mover);
            } catch (...) {
            }
        }
        throw;
    }
}

TFileRewriteProtector::~TFileRewriteProtector() {
    if (!Mover) return;
    try {
        FileMoverFree(Mover);
    } catch (...) {
    }
}

void TFileRewriteProtector::Commit() { FileMoverCommitAll(Mover.get()); }

}  // namespace nuv
