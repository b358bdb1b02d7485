/*
 * Wraps Linux file calls in two styles of function: those named Try return 0 or an error code, and
 * their partners turn a non-zero code into an exception through the Raise functions. Text handles
 * pass through OpenText and TryCloseText, which keep mode, descriptor and buffer positions in
 * step. Tree copies run from CopyTreeBuf through EnumerateDir down to TryCopyFileContentsBuf, with
 * a context that stops loops. Temporary names are mixed from the clock, random numbers and CRCs,
 * then claimed by creating the entry on disk. The charset names are process-wide and are filled in
 * before main() runs.
 */
#include "foundation/nuv_fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "foundation/nuv_crc.h"
#include "foundation/nuv_str_base.h"

namespace nuv {

// ===========================================================================
// Codes and messages
// ===========================================================================

AnsiString IoErrorText(int code) {
    // The kIoError codes travel in the same int as errno values, so they must be picked out before
    // strerror_r, which knows nothing of them.
    switch (code) {
        case kIoErrorPathNotFound: return "Path not found";
        case kIoErrorFileNotOpen: return "File not open";
        case kIoErrorFileNotOpenForInput: return "File not open for input";
        case kIoErrorFileNotOpenForOutput: return "File not open for output";
        default: break;
    }
    char buf[256];
    // This strerror_r returns the address of the text, which need not be buf, so the result is
    // used and not the buffer.
    return AnsiString(strerror_r(code, buf, sizeof buf));
}

namespace {

// The format must take its arguments in this order: the code as %d, then the name and the error
// text as %s.
AnsiString Fmt1(const char* fmt, int code, const AnsiString& name) {
    return FormatA(fmt, code, name.c_str(), IoErrorText(code).c_str());
}

// Repeats a system call that a signal interrupted.
template <class F>
auto Retry(F f) {
    // f must return a negative value and set errno on failure, as system calls do; errno is looked
    // at only then, since a successful call may leave an old value in it.
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// `done` tells how many bytes reached the descriptor, also on failure.
int WriteAll(int fd, const char* p, int64_t n, int64_t& done) {
    // A write may take fewer bytes than asked, so the loop goes on from where the last one
    // stopped. With n = 10, a write of 6 followed by ENOSPC returns ENOSPC with done = 6.
    done = 0;
    while (n > 0) {
        ssize_t w = Retry([&] { return ::write(fd, p, static_cast<size_t>(n)); });
        if (w < 0) return errno;
        // Zero bytes written without an error would keep the loop running forever, so it is
        // reported as an I/O error.
        if (w == 0) return EIO;
        p += w;
        n -= w;
        done += w;
    }
    return 0;
}

void CloseFd(int fd) {
    if (fd >= 0) ::close(fd);  // not repeated: Linux releases the descriptor even on EINTR
}

}  // namespace

AnsiString FormatFileOpenError(int code, const AnsiString& name) {
    return Fmt1("error [%d] of opening file \"%s\": %s", code, name);
}
AnsiString FormatFileCreateError(int code, const AnsiString& name) {
    return Fmt1("Error [%d] of creating file \"%s\": %s", code, name);
}
AnsiString FormatFileDeleteError(int code, const AnsiString& name) {
    return Fmt1("Error [%d] of deleting file \"%s\": %s", code, name);
}

// A code of 0 means success and does nothing, so a Try call can be passed straight in as the
// argument. The other Raise functions with the same test work alike.
void RaiseFileWriteError(int code, const AnsiString& name) {
    if (code != 0) throw EFileException(Fmt1("error [%d] of writing file \"%s\": %s", code, name));
}
// Has no test for 0: it throws whatever the code, so it may be called only once an error is
// certain.
void RaiseFileError(int code, const AnsiString& name) {
    throw EFileException(Fmt1("error [%d]: file \"%s\": %s", code, name));
}
// Throws for 0 as well; ReadTextLn and CopyHandleData therefore test for failure before they call
// it.
void RaiseFileReadError(int code, const AnsiString& name) {
    throw EFileException(Fmt1("error [%d] of reading file \"%s\": %s", code, name));
}
// Throws EFileExceptionOpenError rather than EFileException, so a handler can tell a failed open
// from other file errors.
void RaiseFileOpenError(int code, const AnsiString& name) {
    if (code != 0) throw EFileExceptionOpenError(FormatFileOpenError(code, name));
}
void RaiseFileCreateError(int code, const AnsiString& name) {
    if (code != 0) throw EFileException(FormatFileCreateError(code, name));
}
void RaiseFileSeekError(int code, const AnsiString& name) {
    if (code != 0)
        throw EFileException(Fmt1("error [%d] of seeking on the file \"%s\": %s", code, name));
}
void RaiseFileOpenOrCreateError(int code, const AnsiString& name) {
    if (code != 0)
        throw EFileException(Fmt1("error [%d] of opening or creating file \"%s\": %s", code, name));
}
void RaiseDirCreateError(int code, const AnsiString& name) {
    if (code != 0)
        throw EFileException(Fmt1("error [%d] of creating directory \"%s\": %s", code, name));
}
void RaiseFileDeleteError(int code, const AnsiString& name) {
    if (code != 0) throw EFileException(FormatFileDeleteError(code, name));
}
void RaiseFileAttrError(int code, const AnsiString& name) {
    if (code != 0)
        throw EFileException(
            Fmt1("error [%d] of getting attributes of file \"%s\": %s", code, name));
}
void RaiseRenameError(int code, const AnsiString& oldName, const AnsiString& newName) {
    if (code != 0)
        throw EFileException(FormatA("error [%d] of renaming file/dir \"%s\" to \"%s\": %s", code,
                                     oldName.c_str(), newName.c_str(), IoErrorText(code).c_str()));
}
void RaiseMoveError(int code, const AnsiString& source, const AnsiString& destination) {
    if (code != 0)
        throw EFileException(FormatA("error [%d] of moving of file \"%s\" into \"%s\": %s", code,
                                     source.c_str(), destination.c_str(),
                                     IoErrorText(code).c_str()));
}

// ===========================================================================
// Attributes, directories, renaming
// ===========================================================================

namespace {

// A leading dot hides a name, but "." and ".." must stay visible. The test on the second character
// does this, so ".profile" is hidden while "..x" is not.
bool IsHiddenName(const AnsiString& path) {
    AnsiString n = ExtractFileNameA(path);
    return n.size() > 1 && n[0] == '.' && n[1] != '.';
}

// Every entry gets faArchive, which EnumerateDir has to allow for in its filter. Read-only is
// judged by the owner's write bit alone, not by what this process may do.
uint32_t AttrFromStat(const struct stat& st, const AnsiString& name) {
    uint32_t a = faArchive;
    if ((st.st_mode & S_IWUSR) == 0) a |= faReadOnly;
    if (IsHiddenName(name)) a |= faHidden;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
        S_ISSOCK(st.st_mode))
        a |= faSysFile;
    if (S_ISDIR(st.st_mode)) a |= faDirectory;
    return a;
}

// Uses stat, so a link that leads to a folder counts as a folder, while a dangling link does not.
bool IsExistingDir(const AnsiString& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int TryGetFileAttr(const AnsiString& name, uint32_t& attr) {
    struct stat st;
    // lstat describes the link itself, so a dangling link is still found and reported with
    // faSymLink. On failure attr keeps its old value.
    if (::lstat(name.c_str(), &st) != 0) return errno;
    uint32_t a = AttrFromStat(st, name);
    if (S_ISLNK(st.st_mode)) {
        a |= faSymLink;
        struct stat target;
        // A link to a folder carries both faSymLink and faDirectory; callers that must not follow
        // links have to test the first bit too.
        if (::stat(name.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) a |= faDirectory;
    }
    attr = a;
    return 0;
}

void GetFileAttr(const AnsiString& name, uint32_t& attr) {
    RaiseFileAttrError(TryGetFileAttr(name, attr), name);
}

// Makes one level only and passes EEXIST back unchanged, which TryCreateUniqueSubDirFrom relies on
// to try another name. The mode 0777 is cut by the umask.
int TryMakeDir(const AnsiString& path) {
    AnsiString p = ExcludeTrailingSlashesA(path);
    if (::mkdir(p.c_str(), 0777) != 0) return errno;
    return 0;
}

void MakeDir(const AnsiString& path) { RaiseDirCreateError(TryMakeDir(path), path); }

// rename replaces an existing destination file in one step, but works only within one file system;
// TryMoveFileOrCopy is the variant that falls back to copying.
void RenameFileOrDir(const AnsiString& oldName, const AnsiString& newName) {
    if (::rename(oldName.c_str(), newName.c_str()) != 0)
        RaiseRenameError(errno, oldName, newName);
}

// Succeeds when the folder exists already. Folders made before a failure stay on disk. An empty
// path, and an exception such as a failed allocation, give -1 instead of an errno value.
int TryCreateDirectories(const AnsiString& path) {
    if (path.empty()) return -1;
    try {
        AnsiString p = path;
        if (p.back() == '/') p.pop_back();
        if (p.empty()) return kIoErrorPathNotFound;
        if (IsExistingDir(p)) return 0;
        // Top down: every prefix that ends before a '/' (and the whole path).
        size_t pos = (p[0] == '/') ? 1 : 0;
        // For "/a/b/c" the search starts behind the root slash and part becomes "/a", "/a/b" and
        // then "/a/b/c". In "a//b" the part "a/" ends in a slash and is skipped, since "a" was
        // handled one turn before.
        for (;;) {
            size_t slash = p.find('/', pos);
            AnsiString part = p.substr(0, slash);
            struct stat st;
            bool last = slash == AnsiString::npos;
            // An existing entry on the way is left to the next mkdir to judge.
            if (!part.empty() && part.back() != '/' && !(last ? IsExistingDir(part)
                                                              : ::stat(part.c_str(), &st) == 0)) {
                // Another process may create the folder between the test and mkdir; EEXIST is
                // therefore accepted as long as the entry is a folder. A file in that place still
                // fails.
                if (::mkdir(part.c_str(), 0777) != 0 && !(errno == EEXIST && IsExistingDir(part)))
                    return errno;
            }
            if (slash == AnsiString::npos) break;
            pos = slash + 1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

void CreateDirectories(const AnsiString& path) {
    RaiseDirCreateError(TryCreateDirectories(path), path);
}

// ===========================================================================
// Text file handle
// ===========================================================================

namespace {

// Covers a handle whose buffer was never set, for example one opened without AssignText; a buffer
// chosen earlier is left alone.
void EnsureBuffer(TTextFile& f) {
    if (f.Buffer == nullptr || f.BufSize <= 0) UseTextBuffer(f, nullptr, 0);
}

// The common way in for every text open. An open handle is closed first, which flushes its output,
// and the result of that close is dropped. The state changes only after open succeeded, so a
// failure leaves the handle closed with its name and buffer intact.
int OpenText(TTextFile& f, int flags, TTextMode mode, mode_t perm = 0666) {
    if (f.Mode != TTextMode::Closed) TryCloseText(f);
    if (f.Name.empty()) return ENOENT;
    EnsureBuffer(f);
    int fd = Retry([&] { return ::open(f.Name.c_str(), flags | O_CLOEXEC, perm); });
    if (fd < 0) return errno;
    f.Fd = fd;
    f.OwnsFd = true;
    f.Mode = mode;
    f.BufPos = 0;
    f.BufEnd = 0;
    return 0;
}

// A null buffer or a size of 0 keeps the buffer the handle has. A caller's buffer is used in
// place, not copied, and must stay valid until the handle is closed.
int SetBufAndOpen(TTextFile& f, char* buffer, int32_t size, int flags, TTextMode mode) {
    // Closed first: a writer's pending bytes sit in the buffer being replaced.
    if (f.Mode != TTextMode::Closed) TryCloseText(f);
    if (buffer != nullptr && size > 0) UseTextBuffer(f, buffer, size);
    return OpenText(f, flags, mode);
}

constexpr int kReadFlags = O_RDONLY;
constexpr int kRewriteFlags = O_WRONLY | O_CREAT | O_TRUNC;
// Without O_CREAT a missing file makes the append fail, and TryAppendOrRewriteText uses that
// failure to go on and create it.
constexpr int kAppendFlags = O_WRONLY | O_APPEND;

}  // namespace

// Flushes pending output but has no way to report an error; code that must know whether the last
// bytes arrived calls TryCloseText itself.
TTextFile::~TTextFile() {
    if (Mode != TTextMode::Closed) TryCloseText(*this);
}

// Resets both positions, so bytes still in the buffer are forgotten; callers close the file first.
// The default buffer is allocated once and kept for later use.
void UseTextBuffer(TTextFile& f, char* buffer, int32_t size) {
    if (buffer != nullptr && size > 0) {
        f.Buffer = buffer;
        f.BufSize = size;
    } else {
        if (!f.DefaultBuffer) f.DefaultBuffer.reset(new char[TTextFile::kDefaultBufSize]);
        f.Buffer = f.DefaultBuffer.get();
        f.BufSize = TTextFile::kDefaultBufSize;
    }
    f.BufPos = 0;
    f.BufEnd = 0;
}

// Only sets the name and prepares the handle; nothing is opened. It also puts the default buffer
// back, which is why the variants with a caller's buffer set theirs after this call.
void AssignText(TTextFile& f, const AnsiString& name) {
    if (f.Mode != TTextMode::Closed) TryCloseText(f);
    f.Name = name;
    UseTextBuffer(f, nullptr, 0);
}

// Writes through a descriptor that somebody else owns: with OwnsFd false, TryCloseText flushes but
// leaves fd open. AssignText must come first, because it may still have to close the handle's
// previous file.
void AssignTextOutputFd(TTextFile& f, int fd, const AnsiString& name) {
    AssignText(f, name);
    f.Fd = fd;
    f.OwnsFd = false;
    f.Mode = TTextMode::Output;
}

int TryFlushText(TTextFile& f) {
    // The two mode checks also supply the error codes for TryWriteTextBytes, which calls this
    // function when the handle is not open for output.
    if (f.Mode == TTextMode::Closed) return kIoErrorFileNotOpen;
    if (f.Mode == TTextMode::Input) return kIoErrorFileNotOpenForOutput;
    if (f.BufEnd <= 0) return 0;
    int64_t done = 0;
    int rc = WriteAll(f.Fd, f.Buffer, f.BufEnd, done);
    // Only the bytes that did not reach the file stay for the next flush.
    const auto left = static_cast<int32_t>(f.BufEnd - done);
    // After 4 of 10 bytes went out, the remaining 6 move to the front and BufEnd becomes 6. A
    // second flush then sends them without repeating the first 4.
    if (done > 0 && left > 0) std::memmove(f.Buffer, f.Buffer + done, static_cast<size_t>(left));
    f.BufEnd = left;
    return rc;
}

// Flushes first, because fsync covers only what the kernel already holds, not the bytes in this
// buffer. It also gives the mode errors of the flush.
int TrySyncText(TTextFile& f) {
    int rc = TryFlushText(f);
    if (rc != 0) return rc;
    if (::fsync(f.Fd) != 0) return errno;
    return 0;
}

int TryCloseText(TTextFile& f) {
    if (f.Mode == TTextMode::Closed) return kIoErrorFileNotOpen;
    int rc = 0;
    // The flush needs the descriptor, so it comes before close. Its error takes precedence over
    // one from close, and the handle ends up closed in either case, with unwritten bytes dropped.
    if (f.Mode == TTextMode::Output) rc = TryFlushText(f);
    if (f.OwnsFd && ::close(f.Fd) != 0 && rc == 0 && errno != EINTR) rc = errno;
    f.Fd = -1;
    // Back to the default, so that a handle once used with AssignTextOutputFd owns the next
    // descriptor it opens.
    f.OwnsFd = true;
    f.Mode = TTextMode::Closed;
    f.BufPos = 0;
    f.BufEnd = 0;
    return rc;
}

// Fills the buffer and flushes only when more bytes need room. With a 4-byte buffer, 10 bytes go
// out as 4 and 4, and the last 2 wait for the next flush. After an error, part of the bytes may
// already be in the buffer or the file.
int TryWriteTextBytes(TTextFile& f, const void* bytes, int32_t count) {
    if (f.Mode != TTextMode::Output) return TryFlushText(f);  // 103 or 105
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        int32_t room = f.BufSize - f.BufEnd;
        if (room <= 0) {
            int rc = TryFlushText(f);
            if (rc != 0) return rc;
            room = f.BufSize;
        }
        int32_t n = std::min(room, count);
        std::memcpy(f.Buffer + f.BufEnd, p, static_cast<size_t>(n));
        f.BufEnd += n;
        p += n;
        count -= n;
    }
    return 0;
}

void WriteTextBytes(TTextFile& f, const void* bytes, int32_t count) {
    RaiseFileWriteError(TryWriteTextBytes(f, bytes, count), f.Name);
}

// Reads only when the buffer is used up, so callers may call it freely. End of file is no error:
// it returns 0 with BufPos equal to BufEnd, and callers must test for that.
int TryFillTextBuf(TTextFile& f) {
    if (f.Mode == TTextMode::Closed) return kIoErrorFileNotOpen;
    if (f.Mode != TTextMode::Input) return kIoErrorFileNotOpenForInput;
    if (f.BufPos < f.BufEnd) return 0;
    ssize_t r = Retry([&] { return ::read(f.Fd, f.Buffer, static_cast<size_t>(f.BufSize)); });
    f.BufPos = 0;
    if (r < 0) {
        f.BufEnd = 0;
        return errno;
    }
    f.BufEnd = static_cast<int32_t>(r);
    return 0;
}

// May read from the file to find out. A handle not open for input and a failed read both count as
// the end, so a loop on this function stops; the read error itself is not reported here.
bool EofText(TTextFile& f) {
    if (f.Mode != TTextMode::Input) return true;
    if (f.BufPos < f.BufEnd) return false;
    if (TryFillTextBuf(f) != 0) return true;
    return f.BufPos >= f.BufEnd;
}

// Takes LF, CR and CR LF as line ends and leaves them out of the result: "a\r\nb\rc" gives "a",
// "b" and "c". End of file returns 0 with whatever was collected, so an empty line and the end
// look the same; EofText tells them apart.
int TryReadTextLn(TTextFile& f, AnsiString& line) {
    line.clear();
    for (;;) {
        int rc = TryFillTextBuf(f);
        if (rc != 0) return rc;
        if (f.BufPos >= f.BufEnd) return 0;  // end of file
        const char* start = f.Buffer + f.BufPos;
        const char* end = f.Buffer + f.BufEnd;
        const char* q = start;
        while (q < end && *q != '\n' && *q != '\r') ++q;
        line.append(start, static_cast<size_t>(q - start));
        f.BufPos += static_cast<int32_t>(q - start);
        // The line goes on beyond this buffer; what was found so far is already in line, and the
        // next turn refills.
        if (q == end) continue;
        char c = *q;
        ++f.BufPos;
        if (c == '\r') {  // CR LF counts as one line end
            // The CR may have been the last byte in the buffer, so a refill is needed before
            // looking for the LF. Without it, a CR LF split across two reads would count as two
            // lines.
            rc = TryFillTextBuf(f);
            if (rc != 0) return rc;
            if (f.BufPos < f.BufEnd && f.Buffer[f.BufPos] == '\n') ++f.BufPos;
        }
        return 0;
    }
}

void ReadTextLn(TTextFile& f, AnsiString& line) {
    int rc = TryReadTextLn(f, line);
    if (rc != 0) RaiseFileReadError(rc, f.Name);
}

int TryResetText(TTextFile& f) { return OpenText(f, kReadFlags, TTextMode::Input); }

int TrySetBufResetText(TTextFile& f, char* buffer, int32_t size) {
    return SetBufAndOpen(f, buffer, size, kReadFlags, TTextMode::Input);
}

int TryAssignResetText(TTextFile& f, const AnsiString& name) {
    // Checked before AssignText, so an empty name leaves the handle as it was, including a file it
    // has open.
    if (name.empty()) return ENOENT;
    AssignText(f, name);
    return TryResetText(f);
}

void AssignResetText(TTextFile& f, const AnsiString& name) {
    RaiseFileOpenError(TryAssignResetText(f, name), name);
}

int TryAssignResetTextBuf(TTextFile& f, const AnsiString& name, char* buffer, int32_t size) {
    if (name.empty()) return ENOENT;
    AssignText(f, name);
    return TrySetBufResetText(f, buffer, size);
}

void AssignResetTextBuf(TTextFile& f, const AnsiString& name, char* buffer, int32_t size) {
    RaiseFileOpenError(TryAssignResetTextBuf(f, name, buffer, size), name);
}

int TryAppendText(TTextFile& f) { return OpenText(f, kAppendFlags, TTextMode::Output); }

void AppendText(TTextFile& f) { RaiseFileOpenError(TryAppendText(f), f.Name); }

int TryRewriteText(TTextFile& f) { return OpenText(f, kRewriteFlags, TTextMode::Output); }

void RewriteText(TTextFile& f) { RaiseFileOpenError(TryRewriteText(f), f.Name); }

int TrySetBufRewriteText(TTextFile& f, char* buffer, int32_t size) {
    return SetBufAndOpen(f, buffer, size, kRewriteFlags, TTextMode::Output);
}

int TryAssignRewriteText(TTextFile& f, const AnsiString& name) {
    if (name.empty()) return ENOENT;
    AssignText(f, name);
    return TryRewriteText(f);
}

void AssignRewriteText(TTextFile& f, const AnsiString& name) {
    // Reports failure as a create error, while RewriteText reports the same failing call as an
    // open error.
    RaiseFileCreateError(TryAssignRewriteText(f, name), name);
}

int TryAssignRewriteTextBuf(TTextFile& f, const AnsiString& name, char* buffer, int32_t size) {
    if (name.empty()) return ENOENT;
    AssignText(f, name);
    return TrySetBufRewriteText(f, buffer, size);
}

void AssignRewriteTextBuf(TTextFile& f, const AnsiString& name, char* buffer, int32_t size) {
    RaiseFileCreateError(TryAssignRewriteTextBuf(f, name, buffer, size), name);
}

// When appending fails for whatever reason, the rewrite is tried and its code is the one returned.
// For a missing file this creates it; an existing file that opens for append keeps its content.
int TryAppendOrRewriteText(TTextFile& f) {
    int rc = TryAppendText(f);
    if (rc != 0) rc = TryRewriteText(f);
    return rc;
}

int TryAssignAppendOrRewriteText(TTextFile& f, const AnsiString& name) {
    if (name.empty()) return ENOENT;
    AssignText(f, name);
    return TryAppendOrRewriteText(f);
}

void AssignAppendOrRewriteText(TTextFile& f, const AnsiString& name) {
    RaiseFileOpenOrCreateError(TryAssignAppendOrRewriteText(f, name), name);
}

// Creates the file or fails: O_EXCL rejects an existing entry, also a link, with EEXIST. The
// handle is then open for output and the file has exactly the given permission bits.
int TryAssignCreateNewTextBuf(TTextFile& f, const AnsiString& name, mode_t mode, char* buffer,
                              int32_t size) {
    if (name.empty()) return ENOENT;
    AssignText(f, name);
    if (buffer != nullptr && size > 0) UseTextBuffer(f, buffer, size);
    int rc = OpenText(f, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, TTextMode::Output, mode & 07777);
    if (rc != 0) return rc;
    if (::fchmod(f.Fd, mode & 07777) != 0) {  // the umask may have cut bits
        rc = errno;
        // Removing the file is right only at this point, since this call has created it. When
        // OpenText fails, the entry at that name may belong to somebody else, so the function
        // returns before it gets here.
        TryCloseText(f);
        ::unlink(name.c_str());
    }
    return rc;
}

// ===========================================================================
// Binary file handle
// ===========================================================================

TBinaryFile::~TBinaryFile() {
    if (IsOpen) TryCloseFile(*this);
}

void AssignFile(TBinaryFile& f, const AnsiString& name) {
    if (f.IsOpen) TryCloseFile(f);
    f.Name = name;
}

// The handle counts as closed whatever close returns, because the descriptor must not be closed
// twice.
int TryCloseFile(TBinaryFile& f) {
    if (!f.IsOpen) return kIoErrorFileNotOpen;
    int rc = 0;
    if (::close(f.Fd) != 0 && errno != EINTR) rc = errno;
    f.Fd = -1;
    f.IsOpen = false;
    return rc;
}

namespace {
// Binary counterpart of OpenText: an open file is closed first, and the handle changes only after
// a successful open.
int OpenBinary(TBinaryFile& f, int flags) {
    if (f.IsOpen) TryCloseFile(f);
    if (f.Name.empty()) return ENOENT;
    int fd = Retry([&] { return ::open(f.Name.c_str(), flags | O_CLOEXEC, 0666); });
    if (fd < 0) return errno;
    f.Fd = fd;
    f.IsOpen = true;
    return 0;
}
}  // namespace

int TryRewriteFile(TBinaryFile& f) { return OpenBinary(f, O_RDWR | O_CREAT | O_TRUNC); }

int TryAssignRewriteFile(TBinaryFile& f, const AnsiString& name) {
    if (name.empty()) return ENOENT;
    AssignFile(f, name);
    return TryRewriteFile(f);
}

void AssignRewriteFile(TBinaryFile& f, const AnsiString& name) {
    RaiseFileCreateError(TryAssignRewriteFile(f, name), f.Name);
}

int TryResetFile(TBinaryFile& f) {
    int access;
    // Only the two low bits count: 0 reads, 1 writes, 2 and 3 do both. There is no O_CREAT, so the
    // file has to exist.
    switch (f.AccessMode & 3) {
        case 0: access = O_RDONLY; break;
        case 1: access = O_WRONLY; break;
        default: access = O_RDWR; break;
    }
    return OpenBinary(f, access);
}

int TryAssignResetFile(TBinaryFile& f, uint8_t accessMode, const AnsiString& name) {
    if (name.empty()) return ENOENT;
    AssignFile(f, name);
    // TryResetFile takes the mode from the handle, so it is set for this one call and put back
    // afterwards, also on failure.
    uint8_t saved = f.AccessMode;
    f.AccessMode = accessMode;
    int rc = TryResetFile(f);
    f.AccessMode = saved;
    return rc;
}

void AssignResetFile(TBinaryFile& f, uint8_t accessMode, const AnsiString& name) {
    RaiseFileOpenError(TryAssignResetFile(f, accessMode, name), name);
}

int TryDeleteFile(const AnsiString& name) {
    if (name.empty()) return ENOENT;
    if (::unlink(name.c_str()) != 0) return errno;
    return 0;
}

// ===========================================================================
// Safe replacement helpers
// ===========================================================================

int TryCreateNewFile(const AnsiString& name, mode_t mode) {
    if (name.empty()) return ENOENT;
    // O_EXCL makes test and creation one step, so two callers can never both succeed for one name.
    // MakeUniqueFileNameFrom builds on this and on EEXIST being returned as it is.
    int fd = Retry([&] {
        return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode & 07777);
    });
    if (fd < 0) return errno;
    int rc = 0;
    // open applies the umask to the mode; fchmod sets the bits exactly as asked.
    if (::fchmod(fd, mode & 07777) != 0) rc = errno;
    CloseFd(fd);
    if (rc != 0) ::unlink(name.c_str());
    return rc;
}

// Picks the permissions for a file that is to replace target. A link is followed to its file. When
// the target is missing or not a regular file, newFileMode is used. The mask 07777 keeps the
// set-id and sticky bits along with the nine permission bits.
mode_t ReplacementFileMode(const AnsiString& target, mode_t newFileMode) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return newFileMode;
}

int TrySyncFile(const AnsiString& name) {
    int fd = Retry([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return errno;
    // errno is saved before CloseFd, which could overwrite it.
    int rc = ::fsync(fd) != 0 ? errno : 0;
    CloseFd(fd);
    return rc;
}

// Syncing the folder makes its entries durable, for example after a rename; syncing the file alone
// covers the content but not the name. An empty folder stands for the current one.
int TrySyncDir(const AnsiString& folder) {
    AnsiString d = folder.empty() ? AnsiString(".") : folder;
    int fd = Retry([&] { return ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno;
    int rc = ::fsync(fd) != 0 ? errno : 0;
    CloseFd(fd);
    return rc;
}

// ===========================================================================
// Paths
// ===========================================================================

AnsiString IncludeTrailingSlashA(const AnsiString& path) {
    if (!path.empty() && path.back() == '/') return path;
    return path + '/';
}

UnicodeString IncludeTrailingSlashU(const UnicodeString& path) {
    if (!path.empty() && path.back() == u'/') return path;
    return path + u'/';
}

// Strips every trailing slash, so "/a//" gives "/a" and "/" gives an empty string. Callers for
// which the root is valid have to put it back.
AnsiString ExcludeTrailingSlashesA(const AnsiString& path) {
    size_t n = path.size();
    while (n > 0 && path[n - 1] == '/') --n;
    return path.substr(0, n);
}

UnicodeString ExcludeTrailingSlashesU(const UnicodeString& path) {
    size_t n = path.size();
    while (n > 0 && path[n - 1] == u'/') --n;
    return path.substr(0, n);
}

bool IsPathFreeOfDotSegments(const AnsiString& path) {
    // The added slash lets one search find segments at the end too: "/a/.." is searched as
    // "/a/../".
    AnsiString p = IncludeTrailingSlashA(path);
    return p.find("/../") == AnsiString::npos && p.find("/./") == AnsiString::npos;
}

bool IsDotOrDotDotName(const AnsiString& name) { return name == "." || name == ".."; }

int32_t GetPathKind(const UnicodeString& path) {
    return (!path.empty() && path[0] == u'/') ? 2 : 0;
}

// Works on the text alone and resolves no links, so the path need not exist. "/a/./b//../c" gives
// "/a/c": b is pushed and then popped by "..". A ".." at the root is ignored, and the result has
// no trailing slash except for "/" itself.
AnsiString ExpandFileNameA(const AnsiString& path) {
    AnsiString full = path;
    if (full.empty() || full[0] != '/') {
        char buf[PATH_MAX];
        // Without a readable current folder, relative names are taken from the root.
        AnsiString cwd = ::getcwd(buf, sizeof buf) != nullptr ? AnsiString(buf) : AnsiString("/");
        full = IncludeTrailingSlashA(cwd) + full;
    }
    std::vector<AnsiString> parts;
    size_t pos = 0;
    // The bound includes full.size() so that the text after the last slash, possibly empty, is
    // still visited; setting slash to the size there makes the next pos end the loop.
    while (pos <= full.size()) {
        size_t slash = full.find('/', pos);
        if (slash == AnsiString::npos) slash = full.size();
        AnsiString seg = full.substr(pos, slash - pos);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(std::move(seg));
        }
        pos = slash + 1;
    }
    if (parts.empty()) return "/";
    AnsiString r;
    for (const auto& s : parts) r += '/' + s;
    return r;
}

// Keeps the slash: "/a/b" gives "/a/", and a bare name gives an empty string. Together with
// ExtractFileNameA it splits a path without losing a character.
AnsiString ExtractFilePathA(const AnsiString& path) {
    size_t slash = path.rfind('/');
    return slash == AnsiString::npos ? AnsiString() : path.substr(0, slash + 1);
}

AnsiString ExtractFileNameA(const AnsiString& path) {
    size_t slash = path.rfind('/');
    return slash == AnsiString::npos ? path : path.substr(slash + 1);
}

// ===========================================================================
// The program's own path
// ===========================================================================

AnsiString GetExeFileName() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        AnsiString p(buf, static_cast<size_t>(n));
        static const AnsiString kDeleted = " (deleted)";
        struct stat st;
        // Linux appends " (deleted)" to the link when the program file was removed or replaced
        // while running. It is cut only if no file has the full name, so a program that is really
        // called that keeps its name.
        if (p.size() > kDeleted.size() && ::stat(p.c_str(), &st) != 0 &&
            p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            p.resize(p.size() - kDeleted.size());
        return p;
    }
    // Without /proc: the name the kernel was given at exec.
    const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    return ExpandFileNameA(execfn != nullptr ? AnsiString(execfn) : AnsiString("."));
}

AnsiString GetExeDirSlash() { return IncludeTrailingSlashA(GetExeDir()); }

// Has no trailing slash, so a program in the root gives an empty string.
AnsiString GetExeDir() { return ExcludeTrailingSlashesA(ExtractFilePathA(GetExeFileName())); }

// ===========================================================================
// Listing, copying, moving, trees
// ===========================================================================

namespace {

// Visits the entries of a folder whose names match the mask and whose
// attribute bits (of the link's target) all lie in the set.
template <class Visit>
int EnumerateDir(const AnsiString& folder, const AnsiString& mask, uint32_t attrSet, Visit visit) {
    // AttrFromStat marks every entry with faArchive, so without this the subset test below would
    // reject them all. Read-only entries are let through in the same way.
    attrSet |= faReadOnly | faArchive;
    AnsiString base = IncludeTrailingSlashA(folder);
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    // A folder that cannot be opened counts as having no entries and is no error for the caller.
    if (d == nullptr) return 0;
    int rc = 0;
    while (struct dirent* e = ::readdir(d)) {
        AnsiString name = e->d_name;
        if (::fnmatch(mask.c_str(), name.c_str(), 0) != 0) continue;
        AnsiString full = base + name;
        struct stat st;
        if (::stat(full.c_str(), &st) != 0) continue;  // dangling link
        uint32_t a = AttrFromStat(st, name);
        // Each attribute of the entry must be in the set: a folder is skipped unless faDirectory
        // was asked for.
        if ((a & ~attrSet) != 0) continue;
        rc = visit(name, full, a, st);
        // A non-zero result from visit ends the walk and is returned, which is how a copy error
        // travels up through the tree.
        if (rc != 0) break;
    }
    ::closedir(d);
    return rc;
}

struct TTreeCopyContext {
    // Folders (device, inode) the walk is inside of, and folders it made.
    std::set<std::pair<dev_t, ino_t>> Active;
    // Needed when the destination lies inside the source. Copying "/a" into "/a/x" makes "/a/x/a";
    // when the walk reaches that folder it is skipped, where otherwise the copy would nest ever
    // deeper.
    std::set<std::pair<dev_t, ino_t>> Created;
};

int CopyTreeBuf(const AnsiString& source, const AnsiString& destinationFolder, TCopyBuffer& buffer,
                int32_t size, TTreeCopyContext& ctx);

int CopyDirContents(const AnsiString& source, const AnsiString& destinationFolder,
                    TCopyBuffer& buffer, int32_t size, TTreeCopyContext& ctx) {
    AnsiString dst = IncludeTrailingSlashA(destinationFolder);
    return EnumerateDir(source, "*", faListDefault,
                        [&](const AnsiString& name, const AnsiString& full, uint32_t a,
                            const struct stat&) -> int {
                            if (IsDirectoryAttr(a)) {
                                // The mask "*" matches "." and ".." as well, since fnmatch runs
                                // without FNM_PERIOD; descending into them would leave or repeat
                                // the folder.
                                if (IsDotOrDotDotName(name)) return 0;
                                return CopyTreeBuf(full, destinationFolder, buffer, size, ctx);
                            }
                            uint32_t attr;
                            int rc = TryGetFileAttr(full, attr);
                            if (rc != 0) return rc;
                            // Allocated at the first file and shared by the whole walk. For a size
                            // of 0 or less a single byte is allocated, so the bad size reaches
                            // CheckCopyBuffer, which throws, and not the array new.
                            if (!buffer) buffer.reset(new char[static_cast<size_t>(size > 0 ? size : 1)]);
                            return TryCopyFileContentsBuf(full, dst + name, buffer.get(), size);
                        });
}

// Copies source as a subfolder of the destination: "/data/docs/" into "/backup" fills
// "/backup/docs". It and CopyDirContents call each other, one turn per level. An existing target
// folder is merged into.
int CopyTreeBuf(const AnsiString& source, const AnsiString& destinationFolder, TCopyBuffer& buffer,
                int32_t size, TTreeCopyContext& ctx) {
    AnsiString s = ExcludeTrailingSlashesA(source);
    AnsiString n = ExtractFileNameA(s);
    if (s.empty()) s = "/";  // the root: its contents go straight into the destination
    uint32_t attr;
    int rc = TryGetFileAttr(s, attr);
    if (rc != 0) return rc;
    struct stat st;
    if (::stat(s.c_str(), &st) != 0) return errno;
    // Device and inode identify a folder whatever path or link led to it, so loops through links
    // are recognised.
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (ctx.Active.count(id) != 0 || ctx.Created.count(id) != 0) return 0;  // a loop
    AnsiString target = destinationFolder;
    if (!n.empty()) {
        target = IncludeTrailingSlashA(destinationFolder) + n;
        if (!IsExistingDir(target)) {
            rc = TryMakeDir(target);
            if (rc != 0) return rc;
            struct stat made;
            if (::stat(target.c_str(), &made) == 0) ctx.Created.insert({made.st_dev, made.st_ino});
        }
    }
    ctx.Active.insert(id);
    rc = CopyDirContents(s, target, buffer, size, ctx);
    // Active holds only the folders on the current path. Once left, a folder may be copied again,
    // for example when two sibling links lead to it.
    ctx.Active.erase(id);
    return rc;
}

// Returns the descriptor or the negated errno value, so that the code survives any cleanup the
// caller does before using it.
int OpenLocked(const AnsiString& name, int flags, mode_t perm) {
    int fd = Retry([&] { return ::open(name.c_str(), flags | O_CLOEXEC, perm); });
    if (fd < 0) return -errno;
    // LOCK_NB fails at once instead of waiting, so a file that another descriptor has locked gives
    // EWOULDBLOCK. The lock ends when the descriptor is closed.
    if (Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        int e = errno;
        CloseFd(fd);
        return -e;
    }
    return fd;
}

// Both are caller mistakes and raise an exception even from the Try functions. A size of 0 would
// otherwise read 0 bytes and pass for the end of the file.
void CheckCopyBuffer(const void* buffer, int32_t size) {
    if (size <= 0) throw EFileException("invalid buffer size");
    if (buffer == nullptr) throw EFileException("invalid buffer address");
}

}  // namespace

// Adds to list without clearing it, each entry with the folder in front. Taking faDirectory out of
// the set makes EnumerateDir skip folders whatever the caller asked for.
void ListDirFiles(const AnsiString& folder, const AnsiString& mask, uint32_t attr,
                  std::vector<AnsiString>& list) {
    AnsiString base = IncludeTrailingSlashA(folder);
    EnumerateDir(folder, mask, attr & ~faDirectory,
                 [&](const AnsiString& name, const AnsiString&, uint32_t, const struct stat&) {
                     list.push_back(base + name);
                     return 0;
                 });
}

void ListDirFiles(const AnsiString& folder, std::vector<AnsiString>& list) {
    ListDirFiles(folder, "*", faListDefault, list);
}

// Copies at most count bytes and stops without an error when the source ends earlier; the file
// copies pass INT64_MAX to mean all of it. With a 4096-byte buffer and count = 10000 the reads ask
// for 4096, 4096 and 1808 bytes.
int TryCopyHandleData(int source, int destination, int64_t count, void* buffer, int32_t size) {
    CheckCopyBuffer(buffer, size);
    char* b = static_cast<char*>(buffer);
    while (count > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(size, count));
        ssize_t r = Retry([&] { return ::read(source, b, want); });
        if (r < 0) return errno;
        if (r == 0) break;
        ssize_t w = Retry([&] { return ::write(destination, b, static_cast<size_t>(r)); });
        if (w < 0) return errno;
        count -= r;
        // A short write is not continued but reported as EIO, and the destination is then
        // incomplete; TryCopyFileContentsBuf deletes it in that case.
        if (w < r) return EIO;
    }
    return 0;
}

// Same loop as TryCopyHandleData, but it throws, and the two names let the message say whether
// reading or writing failed.
void CopyHandleData(int source, int destination, int64_t count, void* buffer, int32_t size,
                    const AnsiString& sourceName, const AnsiString& destinationName) {
    CheckCopyBuffer(buffer, size);
    char* b = static_cast<char*>(buffer);
    while (count > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(size, count));
        ssize_t r = Retry([&] { return ::read(source, b, want); });
        if (r < 0) RaiseFileReadError(errno, sourceName);
        if (r == 0) break;
        ssize_t w = Retry([&] { return ::write(destination, b, static_cast<size_t>(r)); });
        if (w < 0) RaiseFileWriteError(errno, destinationName);
        count -= r;
        if (w < r) RaiseFileWriteError(EIO, destinationName);
    }
}

namespace {
// Opens the destination of a file copy: created or truncated, else made
// through a binary handle and opened for writing with a lock.
int OpenCopyDestination(const AnsiString& destination) {
    // O_RDWR needs read permission as well. A file that may only be written fails here and in the
    // binary handle, but can still open through the write-only call at the end.
    int fd = Retry(
        [&] { return ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd >= 0) return fd;
    TBinaryFile bf;
    if (TryAssignRewriteFile(bf, destination) == 0) TryCloseFile(bf);
    return OpenLocked(destination, O_WRONLY | O_TRUNC, 0666);
}
}  // namespace

int TryCopyFileContentsBuf(const AnsiString& source, const AnsiString& destination, void* buffer,
                           int32_t size) {
    CheckCopyBuffer(buffer, size);
    int src = OpenLocked(source, O_RDONLY, 0);
    if (src < 0) return -src;
    int dst = OpenCopyDestination(destination);
    // A negative dst means that nothing was opened, so there is no destination to delete and only
    // the source is closed.
    if (dst < 0) {
        CloseFd(src);
        return -dst;
    }
    int rc = TryCopyHandleData(src, dst, INT64_MAX, buffer, size);
    // Some file systems report a failed write only at close, so its result decides too, unless an
    // earlier error is already held in rc.
    if (::close(dst) != 0 && rc == 0 && errno != EINTR) rc = errno;
    if (rc != 0) TryDeleteFile(destination);
    CloseFd(src);
    return rc;
}

// Throwing twin of TryCopyFileContentsBuf. On every error both descriptors are closed and a
// destination that was opened is deleted before the exception leaves.
void CopyFileContentsBuf(const AnsiString& source, const AnsiString& destination, void* buffer,
                         int32_t size) {
    CheckCopyBuffer(buffer, size);
    int src = OpenLocked(source, O_RDONLY, 0);
    if (src < 0) RaiseFileOpenError(-src, source);
    int dst = OpenCopyDestination(destination);
    if (dst < 0) {
        CloseFd(src);
        RaiseFileCreateError(-dst, destination);
    }
    try {
        CopyHandleData(src, dst, INT64_MAX, buffer, size, source, destination);
        if (::close(dst) != 0 && errno != EINTR) {
            // Marks the descriptor as gone before throwing, so the handler below does not close it
            // again; its number may by then belong to another file.
            dst = -1;
            RaiseFileWriteError(errno, destination);
        }
    } catch (...) {
        if (dst >= 0) CloseFd(dst);
        TryDeleteFile(destination);
        CloseFd(src);
        throw;
    }
    CloseFd(src);
}

void CopyFileContents(const AnsiString& source, const AnsiString& destination) {
    std::unique_ptr<char[]> buf(new char[kFileCopyBufferSize]);
    CopyFileContentsBuf(source, destination, buf.get(), kFileCopyBufferSize);
}

int TryMoveFileOrCopy(const AnsiString& source, const AnsiString& destination) {
    // A rename moves the file without touching its data. If it fails, for example with EXDEV
    // between two file systems, the content is copied and the source removed after that.
    if (::rename(source.c_str(), destination.c_str()) == 0) return 0;
    std::unique_ptr<char[]> buf(new char[kMoveBufferSize]);
    // A failed copy has removed its own partial destination already; a
    // destination that was never opened (missing source) is left alone.
    int rc = TryCopyFileContentsBuf(source, destination, buf.get(), kMoveBufferSize);
    if (rc == 0) TryDeleteFile(source);
    return rc;
}

void MoveFileOrCopy(const AnsiString& source, const AnsiString& destination) {
    RaiseMoveError(TryMoveFileOrCopy(source, destination), source, destination);
}

int TryCopyTree(const AnsiString& source, const AnsiString& destinationFolder) {
    TCopyBuffer buffer;
    return TryCopyTreeBuf(source, destinationFolder, buffer, kMoveBufferSize);
}

int TryCopyTreeBuf(const AnsiString& source, const AnsiString& destinationFolder,
                   TCopyBuffer& buffer, int32_t size) {
    TTreeCopyContext ctx;
    return CopyTreeBuf(source, destinationFolder, buffer, size, ctx);
}

int TryCopyDirContents(const AnsiString& source, const AnsiString& destinationFolder,
                       TCopyBuffer& buffer, int32_t size) {
    TTreeCopyContext ctx;
    struct stat st;
    if (::stat(source.empty() ? "/" : source.c_str(), &st) == 0)
        ctx.Active.insert({st.st_dev, st.st_ino});
    return CopyDirContents(source, destinationFolder, buffer, size, ctx);
}

// Deletes depth first, because rmdir takes only empty folders. The first error stops the work, and
// what was deleted until then stays deleted.
int TryDeleteTree(const AnsiString& path) {
    AnsiString p = ExcludeTrailingSlashesA(path);
    // The root (or an empty path) would only lose its contents, and "/"
    // comes down to the empty path, which names no folder.
    if (ExtractFileNameA(p).empty()) return TryDeleteDirContents(p);
    int rc = TryDeleteDirContents(p);
    if (rc != 0) return rc;
    if (::rmdir(p.c_str()) != 0) return errno;
    return 0;
}

int TryDeleteDirContents(const AnsiString& folder) {
    AnsiString p = ExcludeTrailingSlashesA(folder);
    if (p.empty()) return kIoErrorPathNotFound;
    struct stat st;
    // lstat rather than stat: a link to a folder is refused here, so its target's contents are not
    // deleted.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kIoErrorPathNotFound;
    DIR* d = ::opendir(p.c_str());
    if (d == nullptr) return errno;
    AnsiString base = IncludeTrailingSlashA(p);
    int rc = 0;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            rc = errno;
            break;
        }
        AnsiString name = e->d_name;
        if (IsDotOrDotDotName(name)) continue;
        AnsiString full = base + name;
        struct stat es;
        if (::lstat(full.c_str(), &es) != 0) {
            rc = errno;
            break;
        }
        // The entry was examined with lstat, so a link to a folder is unlinked like a file and the
        // walk stays inside the tree.
        rc = S_ISDIR(es.st_mode) ? TryDeleteTree(full) : TryDeleteFile(full);
        if (rc != 0) break;
    }
    ::closedir(d);
    return rc;
}

// ===========================================================================
// Temporary names and folders
// ===========================================================================

namespace {

// Gives local time in days with a fraction; tm_gmtoff shifts UTC to local time. Noon on 1970-01-01
// gives 43200 / 86400 + 25569 = 25569.5.
double NowDateTime() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    struct tm lt;
    ::localtime_r(&t, &lt);
    double local = static_cast<double>(ts.tv_sec + lt.tm_gmtoff) + ts.tv_nsec / 1e9;
    return local / 86400.0 + 25569.0;
}

// One generator per thread, built at that thread's first call, so drawing numbers needs no lock.
std::mt19937& Generator() {
    thread_local std::mt19937 gen(static_cast<uint32_t>(
        std::random_device{}() ^ static_cast<uint32_t>(::getpid()) ^
        static_cast<uint32_t>(NowDateTime() * 86400000.0)));
    return gen;
}

void SeedFromClock() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t v = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    // The process id goes into the upper half and the last step folds that half into the lower, as
    // seed takes only 32 bits. Processes that start at the same instant thus still differ.
    v ^= static_cast<uint64_t>(::getpid()) << 32;
    Generator().seed(static_cast<uint32_t>(v ^ (v >> 32)));
}

int32_t RandomBelow(int32_t n) {
    // The bounds are inclusive, so the result lies in 0 to n - 1; n must be at least 1.
    std::uniform_int_distribution<int32_t> dist(0, n - 1);
    return dist(Generator());
}

uint32_t Crc32Int(uint32_t crc, int32_t v) {
    // The bytes are taken low first by shifting, so the CRC does not depend on the machine's byte
    // order. Crc32Double does the same with the bits of the double.
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return Crc32Update(crc, b, 4);
}

uint32_t Crc32Double(uint32_t crc, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
    return Crc32Update(crc, b, 8);
}

}  // namespace

AnsiString GetTempDir() {
    static const char* const kVars[] = {"TEMP", "TMP", "TMPDIR", "TEMPDIR"};
    AnsiString value;
    // The first variable that is not empty decides. If it names no existing folder, the later ones
    // are not tried and the program's own folder is used. The result ends in a slash in both
    // cases.
    for (const char* v : kVars) {
        const char* e = ::getenv(v);
        if (e != nullptr && *e != '\0') {
            value = e;
            break;
        }
    }
    AnsiString dir;
    if (!value.empty()) {
        AnsiString p = ExcludeTrailingSlashesA(value);
        // A value made only of slashes was stripped to nothing and means the root; a relative
        // value is taken from the current folder.
        p = ExpandFileNameA(p.empty() ? AnsiString("/") : p);
        if (IsExistingDir(p)) dir = p;
    }
    if (dir.empty()) return IncludeTrailingSlashA(ExtractFilePathA(GetExeFileName()));
    return IncludeTrailingSlashA(dir);
}

// Two CRCs over the same time, each with its own start value, number and text, form the halves of
// a 64-bit value. Uniqueness is only likely, so callers must still claim the name on disk.
AnsiString MakeTempNameChars(int32_t number1, int32_t number2, const AnsiString& text1,
                             const AnsiString& text2) {
    double d = NowDateTime();
    uint32_t a = Crc32UpdateStr(Crc32Int(Crc32Double(0, d), number1), text1);
    uint32_t b = Crc32UpdateStr(Crc32Int(Crc32Double(0xFFFFFFFFu, d), number2), text2);
    uint64_t v = (static_cast<uint64_t>(b) << 32) | a;
    v &= 0x7FFFFFFFFFFFFFFFull;  // a negative value loses its top bit
    AnsiString r;
    // Writes ten base-36 digits, the lowest first: 71 would give "Z100000000", since 71 = 1 * 36 +
    // 35. Whatever is left of v after ten digits is dropped.
    for (int i = 0; i < 10; ++i) {
        int digit = static_cast<int>(v % 36);
        v /= 36;
        r += static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    }
    return r;
}

// On success an empty file with mode 0600 exists and belongs to the caller; name holds it without
// the folder. Attempts run from 2 to 128, so after 127 taken names the result is -1.
int MakeUniqueFileNameFrom(const AnsiString& folder, const AnsiString& prefix,
                           const TTempNameSource& chars, AnsiString& name) {
    AnsiString base = ExcludeTrailingSlashesA(folder) + '/';
    for (int32_t attempt = 2; attempt <= 128; ++attempt) {
        AnsiString n = "." + prefix + chars(attempt);
        // Claimed by an exclusive create, so that a name cannot be taken (or
        // a link planted) between the test and the caller's use.
        int rc = TryCreateNewFile(base + n, 0600);
        // Only a taken name is worth another try; an error such as a missing folder would repeat
        // each time.
        if (rc == EEXIST) continue;
        if (rc != 0) return rc;
        name = n;
        return 0;
    }
    return -1;
}

int MakeUniqueFileName(const AnsiString& folder, const AnsiString& prefix, AnsiString& name) {
    SeedFromClock();
    return MakeUniqueFileNameFrom(
        folder, prefix,
        [&](int32_t attempt) {
            int32_t r = RandomBelow(2147483646);
            return MakeTempNameChars(r, attempt, folder,
                                     std::to_string(r) + std::to_string(attempt));
        },
        name);
}

// Tries up to 128 names and leaves the new folder on disk, with its bare name in name. counter
// belongs to the caller and grows with each try, so later calls feed new values to chars. With
// raising set, errors are thrown, otherwise they are returned, EBUSY once the tries are used up.
int TryCreateUniqueSubDirFrom(const AnsiString& folder, const AnsiString& namePart,
                              int32_t& counter, const TTempNameSource& chars, AnsiString& name,
                              bool raising) {
    AnsiString base = ExcludeTrailingSlashesA(folder) + '/';
    for (int32_t attempt = 1;; ++attempt) {
        if (attempt > 128) {
            if (raising)
                throw Exception(FormatA("Unable create temporary subdirectory at directory \"%s\"",
                                        folder.c_str()));
            return EBUSY;
        }
        ++counter;
        // A namePart of "tmp" gives ".tmp$" and the characters. One that starts with a dot, such
        // as ".x", would give "..x$", so the loop below drops the extra dot.
        AnsiString n = (namePart.empty() ? AnsiString(".TMP") : "." + namePart) + "$" +
                       chars(counter);
        while (n.size() >= 2 && n[0] == '.' && n[1] == '.') n.erase(0, 1);
        AnsiString path = base + n;
        int rc = TryMakeDir(path);
        if (rc == EEXIST) continue;
        if (rc != 0) {
            if (raising) RaiseDirCreateError(rc, path);
            return rc;
        }
        name = n;
        return 0;
    }
}

namespace {
TTempNameSource SubDirChars(const AnsiString& folder) {
    // The folder is captured by value, because the returned function outlives the reference it was
    // made from.
    return [folder](int32_t counter) {
        AnsiString s = std::to_string(RandomBelow(2147483647));
        int32_t r = RandomBelow(2147483647);
        return MakeTempNameChars(r, counter, folder, s);
    };
}
}  // namespace

int TryCreateUniqueSubDir(const AnsiString& folder, const AnsiString& namePart, int32_t& counter,
                          AnsiString& name) {
    return TryCreateUniqueSubDirFrom(folder, namePart, counter, SubDirChars(folder), name, false);
}

void CreateUniqueSubDir(AnsiString& name, const AnsiString& folder, const AnsiString& namePart,
                        int32_t& counter) {
    TryCreateUniqueSubDirFrom(folder, namePart, counter, SubDirChars(folder), name, true);
}

// Puts the prefix before the name in the same folder, so a later rename stays on one file system:
// "/etc/app.conf" with "new" gives "/etc/new.app.conf". Nothing is created or checked.
AnsiString MakeSiblingTempName(const AnsiString& path, const AnsiString& prefix) {
    return ExtractFilePathA(path) + prefix + "." + ExtractFileNameA(path);
}

// ===========================================================================
// System charset
// ===========================================================================

AnsiString SystemCharsetName;
// Both strings must stay above kCharsetsDetected: objects in one source file are initialised in
// order, and the detection assigns to them.
AnsiString ConsoleCharsetName;

void DetectSystemCharsets() {
    AnsiString v;
    GetEnvNoCase(v, "LANG");
    if (v.empty()) GetEnvNoCase(v, "LANGUAGE");
    if (v.empty()) GetEnvNoCase(v, "MM_CHARSET");
    size_t dot = v.find('.');
    // Keeps what follows the first dot, so "de_DE.UTF-8" gives "UTF-8". A value without a dot is
    // taken whole.
    if (dot != AnsiString::npos) v = v.substr(dot + 1);
    if (v.empty()) v = "UTF-8";
    SystemCharsetName = v;
    ConsoleCharsetName = v;
}

namespace {
// Decided before main() runs, as every other unit expects the names set.
const bool kCharsetsDetected = (DetectSystemCharsets(), true);

AnsiString ToCharsetOrDefault(const UnicodeString& text, const AnsiString& charset) {
    AnsiString r;
    // A non-zero result means the conversion failed; the default conversion then replaces whatever
    // r holds, so callers get a string and no error.
    if (UnicodeToCharset(text, r, charset) != 0) r = DefaultUnicodeToAnsi(text);
    return r;
}

UnicodeString FromCharsetOrDefault(const char* p, int32_t len, const AnsiString& charset) {
    UnicodeString r;
    if (CharsetBufToUnicode(p, len, r, charset) != 0) r = DefaultBufToUnicode(p, len);
    return r;
}
}  // namespace

AnsiString UnicodeToConsoleCharset(const UnicodeString& text) {
    (void)kCharsetsDetected;
    return ToCharsetOrDefault(text, ConsoleCharsetName);
}
AnsiString UnicodeToSystemCharset(const UnicodeString& text) {
    return ToCharsetOrDefault(text, SystemCharsetName);
}
UnicodeString SystemCharsetToUnicode(const AnsiString& text) {
    return FromCharsetOrDefault(text.data(), static_cast<int32_t>(text.size()), SystemCharsetName);
}
UnicodeString Utf8ToUnicodeIconv(const AnsiString& text) {
    return FromCharsetOrDefault(text.data(), static_cast<int32_t>(text.size()), "UTF-8");
}
UnicodeString Utf8BufToUnicodeIconv(const char* p, int32_t len) {
    // Keeps a null pointer or a negative length away from the converters.
    if (p == nullptr || len <= 0) return UnicodeString();
    return FromCharsetOrDefault(p, len, "UTF-8");
}
AnsiString UnicodeToUtf8Iconv(const UnicodeString& text) {
    return ToCharsetOrDefault(text, "UTF-8");
}

// ===========================================================================
// Buffered descriptor writer
// ===========================================================================

namespace {
// Makes a single write and leaves a short count to WriteOut. written is set only on success, so
// the caller initialises it.
int DefaultWrite(int fd, const void* p, int32_t count, int32_t& written) {
    ssize_t w = Retry([&] { return ::write(fd, p, static_cast<size_t>(count)); });
    if (w < 0) return errno;
    written = static_cast<int32_t>(w);
    return 0;
}
void DefaultClose(int fd) { CloseFd(fd); }
}  // namespace

// Must run before the other methods. The buffer stays the caller's and must outlive the writer.
// WriteFn and CloseFn get defaults here, so replacements have to be set afterwards.
void TBufFileWriter::Init(void* buffer, int32_t size) {
    Fd = -1;
    WriteFn = DefaultWrite;
    CloseFn = DefaultClose;
    Buffer = static_cast<char*>(buffer);
    Size = size;
    Fill = 0;
}

// Drops bytes still buffered and does not close an earlier descriptor; call Close first when
// either matters.
void TBufFileWriter::Attach(int32_t fd) {
    Fd = fd;
    Fill = 0;
}

// The buffer goes out as soon as it is full, so after a successful call Fill is below Size. With
// Size = 4, writing 10 bytes sends 4 and 4 and keeps 2.
int TBufFileWriter::Write(const void* bytes, int32_t count) {
    if (Size <= 0 || Buffer == nullptr) return count > 0 ? EINVAL : 0;
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        if (Fill >= Size) {  // left full by a failed write
            int rc = WriteOut();
            if (rc != 0) return rc;
        }
        int32_t n = std::min(Size - Fill, count);
        std::memcpy(Buffer + Fill, p, static_cast<size_t>(n));
        Fill += n;
        p += n;
        count -= n;
        if (Fill >= Size) {
            int rc = WriteOut();
            if (rc != 0) return rc;
        }
    }
    return 0;
}

int TBufFileWriter::Flush() {
    // Without a descriptor the pending bytes stay in the buffer and the call still returns 0.
    if (Fill <= 0 || Fd == -1) return 0;
    return WriteOut();
}

int TBufFileWriter::WriteOut() {
    int32_t written = 0;
    int rc = WriteFn(Fd, Buffer, Fill, written);
    if (rc != 0) return rc;
    if (written >= Fill) {
        Fill = 0;
        return 0;
    }
    // A short write: the part that reached the file must not go out twice.
    if (written > 0) {
        std::memmove(Buffer, Buffer + written, static_cast<size_t>(Fill - written));
        // With Fill = 10 and 4 bytes written, 6 stay at the front for the next call. The result is
        // -1 all the same, because the buffer has not been emptied.
        Fill -= written;
    }
    return -1;
}

// Flushes while the descriptor is still open, then closes it whatever the flush returned. The
// result is that of the flush; bytes it could not write are dropped. A second call does nothing
// and returns 0.
int TBufFileWriter::Close() {
    int rc = 0;
    if (Fd != -1) {
        rc = Flush();
        CloseFn(Fd);
        Fd = -1;
    }
    Fill = 0;
    return rc;
}

}  // namespace nuv
