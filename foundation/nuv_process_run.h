// Starting external programs: the hook scripts, the recorder's script, the
// DTMF EXECUTE command and the scripts of the engine's program runner.
//
// A program is started directly with its argument vector, never through a
// shell, so an argument reaches it exactly as given (blanks, quotes, a
// leading '-' or '$' mean nothing special). The child gets no descriptor of
// the daemon beyond 0, 1 and 2, an empty signal mask and the default
// disposition of every signal (the daemon ignores SIGPIPE and SIGCHLD; a
// script must not inherit that). A program name without '/' is searched in
// PATH. Every start of the daemon goes through here, the engine's script
// runner included.
//
// The routines keep no state and may run in any thread. Failures are
// results, never exceptions: 0 started (for the waiting form: started and
// ended), the system's error number when the start failed, -1 for any other
// failure; the error text says what went wrong.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <span>

#include "foundation/nuv_rtl.h"

namespace nuv {

inline constexpr int32_t RunProgramMaxArgs = 13;
inline constexpr int32_t RunProgramAndWaitMaxArgs = 10;

// Exit code reported when the program ended but its status is unknown: with
// SIGCHLD ignored the kernel reaps the child itself.
inline constexpr int32_t RunProgramExitUnknown = -1;

// Starts the program with the first min(argCount, 13, args.size())
// arguments and returns without waiting. An argument that converts to an
// empty text is passed as one blank. Program and arguments are converted to
// the system charset.
int32_t RunProgram(UnicodeString& errorText, const UnicodeString& program, int32_t argCount,
                   std::span<const UnicodeString> args);
int32_t RunProgram(UnicodeString& errorText, const UnicodeString& program, int32_t argCount,
                   std::initializer_list<UnicodeString> args);

// The same with at most 10 arguments; returns once the program has ended.
// The result does not depend on the program's exit status; exitCode, when
// given, receives it: the exit code, 128 + the signal number when a signal
// ended it, or RunProgramExitUnknown.
int32_t RunProgramAndWait(UnicodeString& errorText, const UnicodeString& program,
                          int32_t argCount, std::span<const UnicodeString> args,
                          int32_t* exitCode = nullptr);
int32_t RunProgramAndWait(UnicodeString& errorText, const UnicodeString& program,
                          int32_t argCount, std::initializer_list<UnicodeString> args,
                          int32_t* exitCode = nullptr);

// The start behind both forms, for a caller that watches the program
// itself (the engine's script runner, which must be able to end a hung
// script and all it started): every argument is passed, converted as above;
// with ownGroup the program leads a process group of its own, so that
// kill(-pid, ...) reaches its children too. Returns at once: 0 with the
// program's id in pid (the caller reaps it), else as RunProgram.
int32_t StartProgram(UnicodeString& errorText, const UnicodeString& program,
                     std::span<const UnicodeString> args, bool ownGroup, pid_t& pid);

// "Error of execiting \"<program>\": <error text>", the log text of a
// failed start.
void ExecErrorText(UnicodeString& text, const UnicodeString& program,
                   const UnicodeString& errorText);

// An argument as a logged command line shows it: "" for an empty one, the
// argument in double quotes when it holds a blank, else unchanged. Only for
// the log; the start itself needs no quoting.
void QuoteArgument(UnicodeString& text, const UnicodeString& argument);

}  // namespace nuv
