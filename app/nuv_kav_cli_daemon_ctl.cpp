/*
 * Serves the PID-file commands without opening a connection to the daemon. The pid is read from
 * the file, compared with /proc to learn which program runs under it, and only then signalled; the
 * effect is awaited by polling for a file to vanish or appear. The lower functions hand a failure
 * up as a reason text, and the Tool functions turn it into one line on err and exit code 5. A wait
 * that runs out of time is no failure: the command has then still sent its signal and gives 0.
 */
#include "app/nuv_kav_cli_daemon_ctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "app/nuv_kav_cli_params.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

bool FileExists(const AnsiString& path) {
    // lstat looks at the name itself, so a symbolic link counts as present even when its target is
    // gone. Each lstat failure, not just a missing file, reads as absent.
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

void SleepMs(int32_t ms) { ::usleep(useconds_t(ms) * 1000); }

}  // namespace

std::vector<AnsiString> OurProgramPaths() {
    const AnsiString self = GetExeFileName();
    const AnsiString dir = GetExeDirSlash();
    return {dir + "tressel", dir + "tressel-sysconv", self};
}

bool IsPidOfProgram(int32_t pid, const std::vector<AnsiString>& programs, AnsiString& reason) {
    if (pid <= 0) {
        reason = "not a process id: " + std::to_string(pid);
        return false;
    }
    const AnsiString link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A target
    // longer than 4095 bytes arrives cut short and then equals none of the programs.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
        // ENOENT: the daemon that wrote the PID file is gone (killed with
        // signal 9 or crashed) and no process has that pid now.
        reason = errno == ENOENT ? "no process " + std::to_string(pid) + " exists (a stale PID file)"
                                 : "process " + std::to_string(pid) + ": " + std::strerror(errno);
        return false;
    }
    AnsiString exe(buf, size_t(n));
    // A program replaced on disk while it runs still counts as itself.
    static const char kDeleted[] = " (deleted)";
    // The kernel appends this mark to the link of an unlinked executable, so "/opt/tressel
    // (deleted)" becomes "/opt/tressel" by dropping the last 10 characters (11 with the zero, less
    // 1). The strict comparison keeps a bare mark from becoming an empty path.
    if (exe.size() > sizeof kDeleted - 1 && exe.compare(exe.size() - (sizeof kDeleted - 1), AnsiString::npos, kDeleted) == 0)
        exe.resize(exe.size() - (sizeof kDeleted - 1));
    for (const AnsiString& p : programs)
        if (!p.empty() && p == exe) return true;
    reason = "process " + std::to_string(pid) + " is not this program (" + exe + ")";
    return false;
}

bool SignalOurProgram(int32_t pid, int sig, const std::vector<AnsiString>& programs, AnsiString& reason) {
    if (!IsPidOfProgram(pid, programs, reason)) return false;
    if (::kill(pid_t(pid), sig) == 0) return true;
    reason = std::strerror(errno);
    return false;
}

void WaitWhileFileExists(const AnsiString& path, int32_t limitMs) {
    const uint32_t start = GetTickMs();
    while (FileExists(path) && TickElapsed(start, GetTickMs()) < uint32_t(limitMs)) SleepMs(30);
    SleepMs(30);
}

void WaitUntilFileExists(const AnsiString& path, int32_t limitMs) {
    const uint32_t start = GetTickMs();
    do {
        // The sleep comes before the first look, so a log file that was there all along still
        // gives the daemon 60 ms in all to act on the signal.
        SleepMs(30);
    } while (!FileExists(path) && TickElapsed(start, GetTickMs()) < uint32_t(limitMs));
    SleepMs(30);
}

namespace {

constexpr int32_t kExitPidFile = 5;
constexpr int32_t kDaemonWaitMs = 1500;

void ReadPidFailed(std::FILE* err, const UnicodeString& pidFile, const AnsiString& reason) {
    WriteTextLineFlush(err, "ERROR: read PID-file [" + UnicodeToSystemCharset(pidFile) + "]: " + reason);
}

// 0 with the pid, or the exit code after the line (if any) was written.
int32_t ReadDaemonPid(std::FILE* err, const UnicodeString& pidFile, int32_t& pid) {
    try {
        // A false result gives code 5 with no line written here; only an exception brings a text
        // to print.
        if (!ReadPidFile(pidFile, pid)) return kExitPidFile;
    } catch (const std::exception& e) {
        ReadPidFailed(err, pidFile, e.what());
        return kExitPidFile;
    }
    return 0;
}

// The file was read; signalling the process it names failed.
void SignalFailed(std::FILE* err, const UnicodeString& pidFile, const AnsiString& reason) {
    WriteTextLineFlush(err, "ERROR: signal the daemon of PID-file [" + UnicodeToSystemCharset(pidFile) + "]: " + reason);
}

int32_t SignalDaemon(std::FILE* err, const UnicodeString& pidFile, int sig,
                     const std::vector<AnsiString>& programs) {
    int32_t pid = 0;
    if (const int32_t code = ReadDaemonPid(err, pidFile, pid)) return code;
    AnsiString reason;
    if (!SignalOurProgram(pid, sig, programs, reason)) {
        SignalFailed(err, pidFile, reason + "; nothing was signalled");
        return kExitPidFile;
    }
    return 0;
}

}  // namespace

int32_t ToolPid(std::FILE* out, std::FILE* err, const UnicodeString& pidFile) {
    int32_t pid = 0;
    if (const int32_t code = ReadDaemonPid(err, pidFile, pid)) return code;
    WriteTextLineFlush(out, std::to_string(pid));
    return 0;
}

int32_t ToolStop(std::FILE* err, const UnicodeString& pidFile, const std::vector<AnsiString>& programs) {
    if (const int32_t code = SignalDaemon(err, pidFile, SIGTERM, programs)) return code;
    // Reached only once the signal was sent, so a refused pid costs no delay. The outcome of the
    // wait is not looked at: 0 is returned even when the PID file is still there after it.
    WaitWhileFileExists(UnicodeToSystemCharset(pidFile), kDaemonWaitMs);
    return 0;
}

int32_t ToolReopenLog(std::FILE* err, const UnicodeString& pidFile, const UnicodeString& logFile,
                      const std::vector<AnsiString>& programs) {
    if (const int32_t code = SignalDaemon(err, pidFile, SIGHUP, programs)) return code;
    WaitUntilFileExists(UnicodeToSystemCharset(logFile), kDaemonWaitMs);
    return 0;
}

int32_t ToolDeletePidFile(std::FILE* err, const UnicodeString& pidFile) {
    const AnsiString name = UnicodeToSystemCharset(pidFile);
    // A file that is already gone counts as deleted, so the command can be repeated and gives 0
    // again.
    if (::unlink(name.c_str()) == 0 || errno == ENOENT) return 0;
    WriteTextLineFlush(err, "ERROR: delete PID-file: " + FormatFileDeleteError(errno, name));
    return kExitPidFile;
}

}  // namespace nuv
