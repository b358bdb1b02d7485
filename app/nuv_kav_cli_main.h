// The main program: command line, configuration and start-up checks, the
// daemon's detachment, signals, log and PID files, the dispatch of the
// command to its action, the engine run, and the exit code. Runs once per
// invocation in the process's main thread.
//
// The dispatch is two tables a later unit may extend: kLocalCommands (done
// without a run object: parameter edits, help, control commands) and
// kRunCommands (tool commands done through the light or full run object).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/nuv_kav_cli_cmdline.h"
#include "app/nuv_kav_cli_run.h"
#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_daemon_util.h"
#include "net/nuv_kav_cli_setup.h"

namespace nuv {

// Test seam: the tests' own build of the program delays steps no real
// component can hold up; the shipped programs pass none.
struct TMainProgramHooks {
    // In the daemon, after its PID file is written and before it sends its
    // start record to the waiting parent.
    std::function<void()> BeforeDaemonStartRecord;
    // How long the parent waits for its daemon's start record; 0: the
    // program's own wait.
    int32_t DaemonStartWaitMs = 0;
};

inline constexpr int32_t kOutputBufferSize = 2048;

// The state of one invocation.
struct TMainProgram {
    int32_t StartupExitCode = -1;
    uint8_t Code = 0;
    uint64_t Flags = 0;
    UnicodeString CommandName;
    TKAVCLICommandLineOptions Options;
    bool LightRun = false, LoadConfig = false, LogFileSwitch = false;
    uint8_t InitMask = 0;
    uint32_t LoaderOptions = 0;

    UnicodeString ProgramName;  // as invoked, without directory
    UnicodeString ExeFileName, ExeDir, CurrentDir;
    UnicodeString ConfigFileName, LogFileName, PidFileName;
    bool DebugFlag = false;
    bool Loaded = false;

    TKAVSetupData Setup;
    TSetupWarningsArray Warnings;

    // Daemon hand-shake.
    int32_t PipeRead = -1, PipeWrite = -1;
    bool IsDaemonChild = false;
    bool PidFileWritten = false;

    std::FILE* NormalOutput = stdout;
    std::FILE* ErrorOutput = stdout;
    std::FILE* LogFile = nullptr;
    // NormalOutput's buffer (kOutputBufferSize bytes): static storage,
    // since exit() flushes standard output after MainProgram has returned.
    char* OutputBuffer = nullptr;
    TAnsiUnicodeConverter Converter;
    bool HaveConverter = false;

    bool BackupFound = false;
    UnicodeString BackupHost;
    int32_t BackupPort = 0;

    TMainProgramHooks Hooks;
    bool KillSelf = false;
    std::unique_ptr<TKAVRun> Run;

    bool Has(int bit) const { return (Flags & CmdFlag(bit)) != 0; }
    const TAnsiUnicodeConverter* Conv() const { return HaveConverter ? &Converter : nullptr; }
    // Sets the code unless a code above 0 is already there.
    void SetExitCode(int32_t code) {
        if (StartupExitCode <= 0) StartupExitCode = code;
    }
};

// A command done without a run object; it sets the exit code.
struct TLocalCommandEntry {
    uint8_t Code;
    void (*Action)(TMainProgram& m);
};
// A command done through the run object (light or full form).
struct TRunCommandEntry {
    uint8_t Code;
    bool Quiet;       // descriptor 2 to the null device first
    bool StdoutAnew;  // standard output opened anew on descriptor 1 first
    void (*Action)(TMainProgram& m, TKAVRun& run);
};
extern const std::vector<TLocalCommandEntry> kLocalCommands;
extern const std::vector<TRunCommandEntry> kRunCommands;

// The whole program; the process exit status.
int MainProgram(int argc, char** argv, const TMainProgramHooks& hooks = {});

// "Quillmar-Client-r7094-<platform> [<config>] started as daemon with
// PID=<pid> [<pid file>]".
UnicodeString DaemonStartedMessage(const TMainProgram& m, int32_t pid);

}  // namespace nuv
