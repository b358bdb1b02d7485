// What the command-line process does to a running daemon by its pid and
// files: signal it (stop, reopenlog) only when the pid still belongs to
// one of our programs, and wait for its PID or log file. A PID file left
// by a daemon killed with signal 9 may name a pid the system has given to
// another process since; that process is never signalled.
//
// Main thread of the command-line process only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

// The two programs beside the running one ("tressel", "tressel-sysconv")
// and the running program itself, as absolute paths.
std::vector<AnsiString> OurProgramPaths();

// True when /proc/<pid>/exe is one of programs; else false and why (the
// system's message, or which program the pid runs).
bool IsPidOfProgram(int32_t pid, const std::vector<AnsiString>& programs, AnsiString& reason);

// kill(pid, sig) after IsPidOfProgram; false and why when either refused.
bool SignalOurProgram(int32_t pid, int sig, const std::vector<AnsiString>& programs, AnsiString& reason);

// Polls every 30 ms while the file exists (stop) or until it exists
// (reopenlog), at most limitMs, then waits 30 ms more.
void WaitWhileFileExists(const AnsiString& path, int32_t limitMs);
void WaitUntilFileExists(const AnsiString& path, int32_t limitMs);


// The PID-file commands. Their lines go to out (the pid) and err (the
// failures); the result is the exit code: 0, or 5 for a PID file that is
// missing, unreadable, not a positive number or not deleted, or a pid that
// is not one of programs (or could not be signalled). stop and reopenlog
// then say what the file named ("ERROR: signal the daemon of PID-file
// [<file>]: no process <pid> exists (a stale PID file); nothing was
// signalled", or "process <pid> is not this program (<exe>)"): they never
// signal another program.
int32_t ToolPid(std::FILE* out, std::FILE* err, const UnicodeString& pidFile);
// SIGTERM, then waits up to 1500 ms for the daemon to remove its PID file.
int32_t ToolStop(std::FILE* err, const UnicodeString& pidFile, const std::vector<AnsiString>& programs);
// SIGHUP, then waits up to 1500 ms for the log file to exist.
int32_t ToolReopenLog(std::FILE* err, const UnicodeString& pidFile, const UnicodeString& logFile,
                      const std::vector<AnsiString>& programs);
int32_t ToolDeletePidFile(std::FILE* err, const UnicodeString& pidFile);

}  // namespace nuv
