#include "foundation/nuv_process_run.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/nuv_fileutils.h"

extern char** environ;

namespace nuv {

namespace {

UnicodeString SystemErrorText(int code) {
    char buf[256];
    // The GNU form returns the text, which need not be in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return SystemCharsetToUnicode(text != nullptr ? AnsiString(text) : FormatA("error %d", code));
}

// The file that executing `name` runs: a name with '/' as it is, any other
// searched in PATH as execvp would. 0 or the error number.
int FindExecutable(const AnsiString& name, AnsiString& path) {
    if (name.find('/') != AnsiString::npos) {
        path = name;
        return 0;
    }
    const char* env = ::getenv("PATH");
    const AnsiString dirs = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
    int code = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        if (colon == AnsiString::npos) colon = dirs.size();
        AnsiString dir = dirs.substr(start, colon - start);
        if (dir.empty()) dir = ".";
        const AnsiString candidate = dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                return 0;
            }
            code = EACCES;
        }
        if (colon >= dirs.size()) break;
        start = colon + 1;
    }
    return code;
}

// In the child between fork and exec: only system calls. Every signal goes
// back to its default and none stays blocked. The raw calls reach the C
// library's own signals too, which its wrappers refuse and posix_spawn
// leaves ignored; an all-zero action is SIG_DFL with no flags on every
// layout of the kernel's structure.
[[noreturn]] void ExecChild(const char* path, char* const* argv, bool ownGroup, int errorFd) {
    if (ownGroup && ::setpgid(0, 0) != 0) {
        const int code = errno;
        ssize_t ignored = ::write(errorFd, &code, sizeof code);
        (void)ignored;
        ::_exit(127);
    }
    const unsigned long zeros[16] = {};
    for (long sig = 1; sig <= 64; ++sig)
        ::syscall(SYS_rt_sigaction, sig, zeros, nullptr, static_cast<long>(sizeof(uint64_t)));
    ::syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), zeros, nullptr,
              static_cast<long>(sizeof(uint64_t)));
    // Descriptors are opened close-on-exec, but a library may not have done
    // so: the program keeps only 0, 1 and 2.
    if (::syscall(SYS_close_range, 3L, ~0UL, static_cast<long>(CLOSE_RANGE_CLOEXEC)) != 0) {
        const long limit = ::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024;
        for (long fd = 3; fd < limit; ++fd)
            if (fd != errorFd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::execve(path, argv, environ);
    const int code = errno;
    ssize_t ignored = ::write(errorFd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Starts the program; 0 with the child's id, or the error number of the
// fork or of the exec (reported by the child through a close-on-exec pipe:
// no bytes mean the exec succeeded).
int StartChild(const AnsiString& path, char* const* argv, bool ownGroup, pid_t& pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pid = ::fork();
    if (pid < 0) {
        const int code = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return code;
    }
    if (pid == 0) ExecChild(path.c_str(), argv, ownGroup, fds[1]);
    ::close(fds[1]);
    int code = 0;
    ssize_t n;
    do {
        n = ::read(fds[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof code) && code != 0) {
        // The child ended at once; reap it (ECHILD when the kernel did).
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return code;
    }
    return 0;
}

// Waits for the child; ECHILD means that it has ended and the kernel has
// reaped it (SIGCHLD ignored).
int32_t WaitForChild(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, 0);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return RunProgramExitUnknown;
        }
        if (r < 0 && errno == EINTR) continue;
        return RunProgramExitUnknown;
    }
}

// Converts, finds and starts; 0 with the child's id, -1 or the error
// number with the error text.
int32_t Start(UnicodeString& errorText, const UnicodeString& program,
              std::span<const UnicodeString> args, bool ownGroup, pid_t& pid) {
    try {
        const AnsiString executable = UnicodeToSystemCharset(program);
        if (executable.empty()) {
            errorText = u"no program name";
            return -1;
        }
        std::vector<AnsiString> texts;
        texts.reserve(args.size() + 1);
        texts.push_back(executable);
        for (const UnicodeString& arg : args) {
            AnsiString a = UnicodeToSystemCharset(arg);
            texts.push_back(a.empty() ? AnsiString(" ") : std::move(a));
        }
        std::vector<char*> argv;
        argv.reserve(texts.size() + 1);
        for (AnsiString& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);

        AnsiString path;
        int rc = FindExecutable(executable, path);
        if (rc == 0) rc = StartChild(path, argv.data(), ownGroup, pid);
        if (rc != 0) {
            errorText = SystemErrorText(rc);
            pid = -1;
        }
        return rc;
    } catch (const Exception& e) {
        errorText = SystemCharsetToUnicode(e.Message());
    } catch (const std::exception& e) {
        errorText = SystemCharsetToUnicode(e.what());
    }
    return -1;
}

int32_t Launch(UnicodeString& errorText, const UnicodeString& program, int32_t argCount,
               std::span<const UnicodeString> args, int32_t limit, bool wait,
               int32_t* exitCode) {
    const int64_t count =
        std::clamp<int64_t>(std::min<int64_t>(argCount, static_cast<int64_t>(args.size())), 0, limit);
    pid_t pid = -1;
    const int32_t rc = Start(errorText, program, args.first(static_cast<size_t>(count)), false, pid);
    if (rc != 0) return rc;
    if (wait) {
        const int32_t code = WaitForChild(pid);
        if (exitCode != nullptr) *exitCode = code;
    }
    return 0;
}

}  // namespace

int32_t RunProgram(UnicodeString& errorText, const UnicodeString& program, int32_t argCount,
                   std::span<const UnicodeString> args) {
    return Launch(errorText, program, argCount, args, RunProgramMaxArgs, false, nullptr);
}

int32_t RunProgram(UnicodeString& errorText, const UnicodeString& program, int32_t argCount,
                   std::initializer_list<UnicodeString> args) {
    return RunProgram(errorText, program, argCount,
                      std::span<const UnicodeString>(args.begin(), args.size()));
}

int32_t RunProgramAndWait(UnicodeString& errorText, const UnicodeString& program,
                          int32_t argCount, std::span<const UnicodeString> args,
                          int32_t* exitCode) {
    return Launch(errorText, program, argCount, args, RunProgramAndWaitMaxArgs, true, exitCode);
}

int32_t RunProgramAndWait(UnicodeString& errorText, const UnicodeString& program,
                          int32_t argCount, std::initializer_list<UnicodeString> args,
                          int32_t* exitCode) {
    return RunProgramAndWait(errorText, program, argCount,
                             std::span<const UnicodeString>(args.begin(), args.size()),
                             exitCode);
}

int32_t StartProgram(UnicodeString& errorText, const UnicodeString& program,
                     std::span<const UnicodeString> args, bool ownGroup, pid_t& pid) {
    pid = -1;
    return Start(errorText, program, args, ownGroup, pid);
}

void ExecErrorText(UnicodeString& text, const UnicodeString& program,
                   const UnicodeString& errorText) {
    text = u"Error of execiting \"";
    text += program;
    text += u"\": ";
    text += errorText;
}

void QuoteArgument(UnicodeString& text, const UnicodeString& argument) {
    if (argument.empty()) {
        text = u"\"\"";
    } else if (argument.find(u' ') != UnicodeString::npos) {
        text = u"\"" + argument + u"\"";
    } else {
        text = argument;
    }
}

}  // namespace nuv
