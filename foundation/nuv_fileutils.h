// File and directory access for every other unit: checked operations in two
// forms (Try* returns a code, the plain form raises EFileException with a
// fixed text), buffered text file handles and unbuffered binary handles,
// paths and the program's own folder, copying, moving and directory trees,
// temporary names and folders, the system charset and its conversions, and
// the buffered descriptor writer of the recorder.
//
// Codes: 0 success; a positive value is the platform's errno (compare with
// ENOENT, EEXIST...), except the few run-time I/O codes below, which keep
// their historical numbers; -1 is this unit's own "failed" code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

// ---- Codes ----------------------------------------------------------------
// Run-time I/O codes of the text and binary handles (not errno values).
inline constexpr int kIoErrorPathNotFound = 3;
inline constexpr int kIoErrorFileNotOpen = 103;
inline constexpr int kIoErrorFileNotOpenForInput = 104;
inline constexpr int kIoErrorFileNotOpenForOutput = 105;

// The text printed for a code: the run-time texts for the codes above, the
// C library's error string for every other one.
AnsiString IoErrorText(int code);

// ---- Exceptions and messages ----------------------------------------------
NUV_DECLARE_EXCEPTION(EFileException, Exception);
NUV_DECLARE_EXCEPTION(EFileExceptionOpenError, EFileException);

AnsiString FormatFileOpenError(int code, const AnsiString& name);
AnsiString FormatFileCreateError(int code, const AnsiString& name);
AnsiString FormatFileDeleteError(int code, const AnsiString& name);

// Raise only when code != 0.
void RaiseFileWriteError(int code, const AnsiString& name);
void RaiseFileOpenError(int code, const AnsiString& name);        // EFileExceptionOpenError
void RaiseFileCreateError(int code, const AnsiString& name);
void RaiseFileSeekError(int code, const AnsiString& name);
void RaiseFileOpenOrCreateError(int code, const AnsiString& name);
void RaiseDirCreateError(int code, const AnsiString& name);
void RaiseFileDeleteError(int code, const AnsiString& name);
void RaiseFileAttrError(int code, const AnsiString& name);
void RaiseRenameError(int code, const AnsiString& oldName, const AnsiString& newName);
void RaiseMoveError(int code, const AnsiString& source, const AnsiString& destination);
// Raise always, also for code 0.
[[noreturn]] void RaiseFileError(int code, const AnsiString& name);
[[noreturn]] void RaiseFileReadError(int code, const AnsiString& name);

// ---- Attributes, directories, renaming ------------------------------------
inline constexpr uint32_t faReadOnly = 0x01;
inline constexpr uint32_t faHidden = 0x02;
inline constexpr uint32_t faSysFile = 0x04;
inline constexpr uint32_t faDirectory = 0x10;
inline constexpr uint32_t faArchive = 0x20;
inline constexpr uint32_t faSymLink = 0x400;
inline constexpr uint32_t faListDefault = 0x37;

// Status of the entry itself (a link is not followed, except that a link to
// a directory carries faDirectory as well as faSymLink).
int TryGetFileAttr(const AnsiString& name, uint32_t& attr);
void GetFileAttr(const AnsiString& name, uint32_t& attr);
inline bool IsDirectoryAttr(uint32_t attr) { return (attr & faDirectory) != 0; }
inline bool IsNotDirectoryAttr(uint32_t attr) { return (attr & faDirectory) == 0; }

// One directory (trailing '/' removed first): EEXIST when it exists,
// ENOENT when a parent is missing.
int TryMakeDir(const AnsiString& path);
void MakeDir(const AnsiString& path);
void RenameFileOrDir(const AnsiString& oldName, const AnsiString& newName);
// The directory and every missing parent: -1 for an empty path,
// kIoErrorPathNotFound for "/", 0 when it exists already.
int TryCreateDirectories(const AnsiString& path);
void CreateDirectories(const AnsiString& path);

// ---- Text file handle -----------------------------------------------------
// A buffered byte stream bound to a name. Fields are public for the line
// readers that work on the buffer directly (ReadTextLine of the INI unit).
enum class TTextMode : uint8_t { Closed, Input, Output };

class TTextFile {
public:
    TTextFile() = default;
    ~TTextFile();  // closes an open handle (a writer is flushed), errors ignored
    TTextFile(const TTextFile&) = delete;
    TTextFile& operator=(const TTextFile&) = delete;

    AnsiString Name;                  // the name the messages print
    TTextMode Mode = TTextMode::Closed;
    int Fd = -1;
    bool OwnsFd = true;               // false for a descriptor handed in
    char* Buffer = nullptr;           // the caller's buffer, or DefaultBuffer
    int32_t BufSize = 0;
    int32_t BufPos = 0;               // next byte to read
    int32_t BufEnd = 0;               // bytes in the buffer (read) / fill (write)

    static constexpr int32_t kDefaultBufSize = 8192;

private:
    friend void UseTextBuffer(TTextFile&, char*, int32_t);
    std::unique_ptr<char[]> DefaultBuffer;
};

// Binds a name (closes an open handle first, back to the default buffer).
void AssignText(TTextFile& f, const AnsiString& name);
// A descriptor opened elsewhere (standard output) as a writer; closing the
// handle flushes it and leaves the descriptor open.
void AssignTextOutputFd(TTextFile& f, int fd, const AnsiString& name);
// Sets the buffer used from the next open; nullptr or size <= 0 selects the
// default buffer. The caller's buffer must outlive the open handle.
void UseTextBuffer(TTextFile& f, char* buffer, int32_t size);

int TryCloseText(TTextFile& f);  // kIoErrorFileNotOpen when not open
int TryFlushText(TTextFile& f);
// Flushes, then forces the bytes to disk.
int TrySyncText(TTextFile& f);
int TryWriteTextBytes(TTextFile& f, const void* bytes, int32_t count);
void WriteTextBytes(TTextFile& f, const void* bytes, int32_t count);
// One line ending at LF, CR or CR LF (the end is skipped); the previous
// content of `line` is discarded.
int TryReadTextLn(TTextFile& f, AnsiString& line);
void ReadTextLn(TTextFile& f, AnsiString& line);
// Refills the read buffer when it is used up; BufPos == BufEnd afterwards
// means the end of the file.
int TryFillTextBuf(TTextFile& f);
// True when a reader has no byte left (also on a read error or a handle
// that is not a reader).
bool EofText(TTextFile& f);

int TryResetText(TTextFile& f);
int TrySetBufResetText(TTextFile& f, char* buffer, int32_t size);
int TryAssignResetText(TTextFile& f, const AnsiString& name);
void AssignResetText(TTextFile& f, const AnsiString& name);
int TryAssignResetTextBuf(TTextFile& f, const AnsiString& name, char* buffer, int32_t size);
void AssignResetTextBuf(TTextFile& f, const AnsiString& name, char* buffer, int32_t size);
int TryAppendText(TTextFile& f);
void AppendText(TTextFile& f);
int TryRewriteText(TTextFile& f);
void RewriteText(TTextFile& f);
int TrySetBufRewriteText(TTextFile& f, char* buffer, int32_t size);
int TryAssignRewriteText(TTextFile& f, const AnsiString& name);
void AssignRewriteText(TTextFile& f, const AnsiString& name);
int TryAssignRewriteTextBuf(TTextFile& f, const AnsiString& name, char* buffer, int32_t size);
void AssignRewriteTextBuf(TTextFile& f, const AnsiString& name, char* buffer, int32_t size);
int TryAppendOrRewriteText(TTextFile& f);
int TryAssignAppendOrRewriteText(TTextFile& f, const AnsiString& name);
void AssignAppendOrRewriteText(TTextFile& f, const AnsiString& name);
// Binds and creates a file that must not exist yet (a link at the name is
// refused too), with exactly the permission bits `mode`, for writing. Used
// for the replacement files of the safe rewrites.
int TryAssignCreateNewTextBuf(TTextFile& f, const AnsiString& name, mode_t mode, char* buffer,
                              int32_t size);

// ---- Binary file handle ---------------------------------------------------
class TBinaryFile {
public:
    TBinaryFile() = default;
    ~TBinaryFile();  // closes an open handle
    TBinaryFile(const TBinaryFile&) = delete;
    TBinaryFile& operator=(const TBinaryFile&) = delete;

    AnsiString Name;
    int Fd = -1;
    bool IsOpen = false;
    // Low two bits: 0 read, 1 write, 2 read and write; the higher (sharing)
    // bits do not change the open.
    uint8_t AccessMode = 2;
};

void AssignFile(TBinaryFile& f, const AnsiString& name);
int TryCloseFile(TBinaryFile& f);  // kIoErrorFileNotOpen when not open
int TryRewriteFile(TBinaryFile& f);
int TryAssignRewriteFile(TBinaryFile& f, const AnsiString& name);
void AssignRewriteFile(TBinaryFile& f, const AnsiString& name);
int TryResetFile(TBinaryFile& f);
// The access mode governs this open only.
int TryAssignResetFile(TBinaryFile& f, uint8_t accessMode, const AnsiString& name);
void AssignResetFile(TBinaryFile& f, uint8_t accessMode, const AnsiString& name);
int TryDeleteFile(const AnsiString& name);

// ---- Safe replacement helpers ---------------------------------------------
// Creates an empty file exclusively (O_EXCL, no link followed) with exactly
// the permission bits `mode`.
int TryCreateNewFile(const AnsiString& name, mode_t mode);
// The permission bits a replacement of `target` gets: those of the existing
// file, else `newFileMode`.
mode_t ReplacementFileMode(const AnsiString& target, mode_t newFileMode);
// Forces a file's content, or a folder's entries, to disk.
int TrySyncFile(const AnsiString& name);
int TrySyncDir(const AnsiString& folder);

// ---- Paths ----------------------------------------------------------------
AnsiString IncludeTrailingSlashA(const AnsiString& path);
UnicodeString IncludeTrailingSlashU(const UnicodeString& path);
AnsiString ExcludeTrailingSlashesA(const AnsiString& path);
UnicodeString ExcludeTrailingSlashesU(const UnicodeString& path);
bool IsPathFreeOfDotSegments(const AnsiString& path);
bool IsDotOrDotDotName(const AnsiString& name);
// 2 absolute, 0 relative (1, relative to the current directory, is never
// returned).
int32_t GetPathKind(const UnicodeString& path);
// Absolute against the current directory, "." and ".." resolved, no
// trailing '/' (except for "/" itself).
AnsiString ExpandFileNameA(const AnsiString& path);
// The folder part with its trailing '/' ("" when there is none), and the
// name after the last '/'.
AnsiString ExtractFilePathA(const AnsiString& path);
AnsiString ExtractFileNameA(const AnsiString& path);

// ---- The program's own path -------------------------------------------------
// The running executable (from the kernel, not from argv[0]).
AnsiString GetExeFileName();
AnsiString GetExeDirSlash();
AnsiString GetExeDir();

// ---- Listing, copying, moving, trees --------------------------------------
inline constexpr int32_t kFileCopyBufferSize = 131072;
inline constexpr int32_t kMoveBufferSize = 262144;

// Appends folder + '/' + name for each matching non-folder entry.
void ListDirFiles(const AnsiString& folder, const AnsiString& mask, uint32_t attr,
                  std::vector<AnsiString>& list);
void ListDirFiles(const AnsiString& folder, std::vector<AnsiString>& list);

// A size <= 0 raises "invalid buffer size", a null buffer "invalid buffer
// address" (also the Try form). EIO for a short write.
int TryCopyHandleData(int source, int destination, int64_t count, void* buffer, int32_t size);
void CopyHandleData(int source, int destination, int64_t count, void* buffer, int32_t size,
                    const AnsiString& sourceName, const AnsiString& destinationName);
int TryCopyFileContentsBuf(const AnsiString& source, const AnsiString& destination, void* buffer,
                           int32_t size);
void CopyFileContentsBuf(const AnsiString& source, const AnsiString& destination, void* buffer,
                         int32_t size);
void CopyFileContents(const AnsiString& source, const AnsiString& destination);
int TryMoveFileOrCopy(const AnsiString& source, const AnsiString& destination);
void MoveFileOrCopy(const AnsiString& source, const AnsiString& destination);

// A tree copy follows links to folders but never enters a folder that it is
// already inside of, nor one that it created itself, so links cannot loop.
// The shared buffer is allocated on the first file copied.
using TCopyBuffer = std::unique_ptr<char[]>;
int TryCopyTree(const AnsiString& source, const AnsiString& destinationFolder);
int TryCopyTreeBuf(const AnsiString& source, const AnsiString& destinationFolder,
                   TCopyBuffer& buffer, int32_t size);
int TryCopyDirContents(const AnsiString& source, const AnsiString& destinationFolder,
                       TCopyBuffer& buffer, int32_t size);
// Links are removed, never descended into. kIoErrorPathNotFound for a folder
// that does not exist; "/" deletes nothing.
int TryDeleteTree(const AnsiString& path);
int TryDeleteDirContents(const AnsiString& folder);

// ---- Temporary names and folders ------------------------------------------
AnsiString GetTempDir();
AnsiString MakeTempNameChars(int32_t number1, int32_t number2, const AnsiString& text1,
                             const AnsiString& text2);
// Claims "." + prefix + 10 characters in the folder by creating it empty
// (mode 0600, exclusively, no link followed) and returns the name without
// the folder; -1 when every try found the name taken.
int MakeUniqueFileName(const AnsiString& folder, const AnsiString& prefix, AnsiString& name);
// EBUSY after 128 taken names.
int TryCreateUniqueSubDir(const AnsiString& folder, const AnsiString& namePart, int32_t& counter,
                          AnsiString& name);
void CreateUniqueSubDir(AnsiString& name, const AnsiString& folder, const AnsiString& namePart,
                        int32_t& counter);
AnsiString MakeSiblingTempName(const AnsiString& path, const AnsiString& prefix);

// The name searches with the ten characters drawn from a caller's source
// instead of the clock and random numbers (attempt number in, characters
// out). The plain routines above use these.
using TTempNameSource = std::function<AnsiString(int32_t attempt)>;
int MakeUniqueFileNameFrom(const AnsiString& folder, const AnsiString& prefix,
                           const TTempNameSource& chars, AnsiString& name);
int TryCreateUniqueSubDirFrom(const AnsiString& folder, const AnsiString& namePart,
                              int32_t& counter, const TTempNameSource& chars, AnsiString& name,
                              bool raising);

// ---- System charset -------------------------------------------------------
// Set at start-up from LANG, LANGUAGE or MM_CHARSET; only read afterwards.
extern AnsiString SystemCharsetName;
extern AnsiString ConsoleCharsetName;
void DetectSystemCharsets();

// Never raise: when iconv refuses the charset or the data, the default byte
// conversion is used.
AnsiString UnicodeToConsoleCharset(const UnicodeString& text);
AnsiString UnicodeToSystemCharset(const UnicodeString& text);
UnicodeString SystemCharsetToUnicode(const AnsiString& text);
UnicodeString Utf8ToUnicodeIconv(const AnsiString& text);
UnicodeString Utf8BufToUnicodeIconv(const char* p, int32_t len);
AnsiString UnicodeToUtf8Iconv(const UnicodeString& text);

// ---- Buffered descriptor writer -------------------------------------------
// Collects bytes in the caller's buffer and writes whole buffers to a
// descriptor. Codes: 0, errno, or -1 for a short write. After a failed
// write the buffer keeps the bytes that did not reach the descriptor (a
// short write drops the part it wrote) for the next Flush or Close.
struct TBufFileWriter {
    using TWriteFn = TNuvEvent<int(int fd, const void* p, int32_t count, int32_t& written)>;
    using TCloseFn = TNuvEvent<void(int fd)>;

    int32_t Fd = -1;
    char* Buffer = nullptr;  // the caller's
    int32_t Size = 0;
    int32_t Fill = 0;
    TWriteFn WriteFn;
    TCloseFn CloseFn;

    void Init(void* buffer, int32_t size);
    void Attach(int32_t fd);  // drops buffered bytes
    int Write(const void* bytes, int32_t count);
    int Flush();
    // Flushes, closes whatever the flush gave, detaches; the flush's code.
    int Close();

private:
    // One WriteFn call over the Fill bytes.
    int WriteOut();
};

}  // namespace nuv
