/*
 * Reads and edits single keys of the configuration file, probes whether places can be written to,
 * writes and reads the PID file, and turns settings into paths. Names arrive as Unicode and are
 * converted to the system charset just before the file calls. Setting and deleting a key both go
 * through one helper that edits a copy and commits it. Errors travel in three ways: the parameter
 * functions return 0 or 2 with a text, the probes return false with a text, and the PID functions
 * throw. The functions keep no state between calls, but writing the PID file may change the
 * process umask for a moment.
 */
#include "app/nuv_kav_cli_params.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_file_mover.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_inifile_utf8.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

UnicodeString ErrnoText(int code) { return SystemCharsetToUnicode(IoErrorText(code)); }

UnicodeString MessageOf(const std::exception& e) { return SystemCharsetToUnicode(e.what()); }

// Copies the configuration file into a file-mover transaction, lets edit
// change the copy, and commits. Failures before the copy exists raise;
// failures of the edit or the commit give 2.
template <class Edit>
int32_t EditConfigCopy(const UnicodeString& configFile, UnicodeString& errorText, Edit edit) {
    const AnsiString name = UnicodeToSystemCharset(configFile);
    struct stat st {};
    // Checked before the transaction is created, so a missing file raises with nothing to free.
    if (::stat(name.c_str(), &st) != 0) RaiseFileOpenError(ENOENT, name);
    const AnsiString dir = ExcludeTrailingSlashesA(ExtractFilePathA(name));
    TFileMover mover = FileMoverCreate("KAV", dir.empty() ? AnsiString("/") : dir);
    try {
        TFileMoverSync* sync = FileMoverAddSync(mover.get(), dir.empty() ? AnsiString("/") : dir);
        const AnsiString copy = FileMoverAddMasterFile(sync, ExtractFileNameA(name));
        CopyFileContents(name, copy);
        try {
            {
                // The inner scope destroys the ini object before the commit. Committing inside it
                // would take a copy that lacks the edit.
                TIniFileUTF8 ini(copy, true);
                edit(ini);
            }  // saved here
            FileMoverCommitAll(mover.get());
        } catch (const std::exception& e) {
            errorText = MessageOf(e);
            FileMoverFree(mover);
            return 2;
        }
    } catch (...) {
        // Reached when adding the file or copying it fails: the transaction is freed here, then
        // the caller gets the exception instead of the 2.
        FileMoverFree(mover);
        throw;
    }
    FileMoverFree(mover);
    return 0;
}

}  // namespace

// The text parameter has two meanings: the trimmed value on 0, the error message on 2. A missing
// key reads as the empty default and also gives 0, so callers can't tell it from an empty value.
int32_t GetConfigParameter(const UnicodeString& configFile, const UnicodeString& section,
                           const UnicodeString& key, UnicodeString& text) {
    try {
        TIniFileUTF8 ini(UnicodeToSystemCharset(configFile), true);
        text = TrimU(ini.ReadString(section, key, UnicodeString()));
        return 0;
    } catch (const std::exception& e) {
        text = MessageOf(e);
        return 2;
    }
}

int32_t SetConfigParameter(const UnicodeString& configFile, const UnicodeString& section,
                           const UnicodeString& key, const UnicodeString* value,
                           UnicodeString& errorText) {
    // A null value writes the key with an empty string; it does not delete it.
    return EditConfigCopy(configFile, errorText, [&](TIniFileUTF8& ini) {
        ini.WriteString(section, key, value != nullptr ? *value : UnicodeString());
    });
}

int32_t DeleteConfigParameter(const UnicodeString& configFile, const UnicodeString& section,
                              const UnicodeString& key, UnicodeString& errorText) {
    return EditConfigCopy(configFile, errorText,
                          [&](TIniFileUTF8& ini) {
                              // Set ahead of both the deletion and the save at the ini object's
                              // destruction, so it is in force for either step.
                              ini.KeepEmptySections = true;
                              ini.DeleteKey(section, key);
                          });
}

// Tests by creating a file beside the path and removing it again. The path itself is never opened,
// so a true result speaks for its folder, not for an existing file's own permissions.
bool ProbeFileWritable(const UnicodeString& path, UnicodeString& errorText) {
    const AnsiString name = UnicodeToSystemCharset(path);
    AnsiString folder = ExtractFilePathA(name);
    if (folder.empty()) folder = ".";
    AnsiString probe;
    const int rc = MakeUniqueFileName(folder, ExtractFileNameA(name) + ".$tmp$", probe);
    if (rc != 0) {
        // A negative result carries no errno value, so it is reported as EEXIST; a positive one is
        // the error number itself.
        errorText = ErrnoText(rc < 0 ? EEXIST : rc);
        return false;
    }
    const AnsiString full = ExcludeTrailingSlashesA(folder) + "/" + probe;
    bool ok = true;
    const int fd = ::open(full.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        errorText = ErrnoText(errno);
        ok = false;
    } else {
        // Creating a file can succeed on a full disk, so one byte is written as well.
        const char byte = 0;
        if (::write(fd, &byte, 1) != 1) {
            errorText = ErrnoText(errno);
            ok = false;
        }
        ::close(fd);
    }
    ::unlink(full.c_str());
    return ok;
}

bool ProbeDirWritable(const UnicodeString& dir, UnicodeString& errorText) {
    int32_t counter = 0;
    AnsiString name;
    const AnsiString folder = UnicodeToSystemCharset(dir);
    const int rc = TryCreateUniqueSubDir(folder, "CCD", counter, name);
    if (rc != 0) {
        errorText = ErrnoText(rc);
        return false;
    }
    AnsiString full = name;
    // The name may come back absolute or relative; only a relative one is joined to the folder.
    if (full.empty() || full[0] != '/') full = ExcludeTrailingSlashesA(folder) + "/" + name;
    ::rmdir(full.c_str());
    return true;
}

// A negative umaskValue leaves the umask alone. The file is completed under a temporary name
// first, so readers of the real name don't see a half-written number.
void WritePidFile(const UnicodeString& pidFile, int32_t pid, int32_t umaskValue) {
    const AnsiString name = UnicodeToSystemCharset(pidFile);
    const AnsiString content = IntToStrA(pid) + "\n";
    const bool setMask = umaskValue >= 0;
    const mode_t oldMask = setMask ? ::umask(static_cast<mode_t>(umaskValue)) : 0;
    // Restores the umask on the throwing paths too; it is process-wide and would otherwise affect
    // files created later.
    struct MaskRestore {
        bool set;
        mode_t old;
        ~MaskRestore() {
            if (set) ::umask(old);
        }
    } restore{setMask, oldMask};

    // Same directory as the target, because rename can't cross file systems. The 4 passed to
    // mkstemps is the length of ".tmp", which must follow the six X's directly.
    AnsiString tmp = name + "-XXXXXX.tmp";
    const int fd = ::mkstemps(tmp.data(), 4);
    if (fd < 0) {
        const int e = errno;
        throw Exception(FormatA("Creating temporary file error [%d]: %s", e, IoErrorText(e).c_str()));
    }
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        const int e = errno != 0 ? errno : EIO;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw Exception(FormatA("Writing temporary file error [%d]: %s", e, IoErrorText(e).c_str()));
    }
    ::fsync(fd);
    ::close(fd);
    // The rename alone replaces an old PID file: there is no moment without one.
    if (::chmod(tmp.c_str(), 0644) != 0 || ::rename(tmp.c_str(), name.c_str()) != 0) {
        const int e = errno;
        throw Exception(FormatA("Renaming temporary file error [%d]: %s", e, IoErrorText(e).c_str()));
    }
}

// Throws if the file can't be opened or read. Returns false, with pid untouched, if the content is
// not a number above 0.
bool ReadPidFile(const UnicodeString& pidFile, int32_t& pid) {
    const AnsiString name = UnicodeToSystemCharset(pidFile);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Exception(IoErrorText(errno));
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Saved at once, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (n < 0) throw Exception(IoErrorText(e));
    // Twenty bytes are ample: the largest int32_t has 10 digits. "4711\n" is cut at the line feed
    // and gives 4711.
    AnsiString text(buf, static_cast<size_t>(n < 20 ? n : 20));
    // The explicit length 3 keeps the leading NUL in the search set; without it the string would
    // end there and be empty.
    const size_t cut = text.find_first_of(AnsiString("\0\n\r", 3));
    if (cut != AnsiString::npos) text.resize(cut);
    int32_t value = 0;
    if (!TryStrToIntA(TrimA(text), value) || value <= 0) return false;
    pid = value;
    return true;
}

UnicodeString ResolveFileSetting(const UnicodeString& setting, const UnicodeString& defaultName,
                                 const UnicodeString& baseDir) {
    const UnicodeString name = TrimU(setting).empty() ? defaultName : TrimU(setting);
    return ExpandPathFrom(name, baseDir);
}

UnicodeString ResolvePidFileSetting(const UnicodeString& setting, const UnicodeString& defaultName,
                                    const UnicodeString& bareDir, const UnicodeString& baseDir) {
    const UnicodeString name = TrimU(setting).empty() ? defaultName : TrimU(setting);
    // A bare name such as "x.pid" goes to bareDir, while "run/x.pid" is taken from baseDir. The
    // default name follows the same rule.
    if (name.find(u'/') == UnicodeString::npos) return ExpandPathFrom(name, bareDir);
    return ExpandPathFrom(name, baseDir);
}

bool PathExists(const UnicodeString& path) {
    struct stat st {};
    // lstat doesn't follow links, so a dangling symbolic link counts as existing. Any lstat
    // failure gives false.
    return ::lstat(UnicodeToSystemCharset(path).c_str(), &st) == 0;
}

UnicodeString ExtractFileDirU(const UnicodeString& path) {
    const size_t slash = path.rfind(u'/');
    if (slash == UnicodeString::npos) return UnicodeString();
    // "/etc/a.ini" gives "/etc" and "/a.ini" gives "/", as cutting at position 0 would leave
    // nothing. A name without a slash gives an empty string.
    return slash == 0 ? UnicodeString(u"/") : path.substr(0, slash);
}

}  // namespace nuv
