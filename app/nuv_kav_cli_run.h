// The run object: what the main program runs everything through that needs
// the engine or a timed log. It writes the log lines (each with a cached
// local-time prefix), runs the pre-run checks and, in its full form,
// creates the engine, hands it the settings and runs it until it ends.
// A plain object of the main thread: every operation runs there. The
// signal handlers never call it; the main thread turns their requests into
// RequestStop and ReopenLog.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_types.h"

namespace nuv {

class TKAVHookStarter;

// Local date and time of one log line.
struct TLogTimeParts {
    uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};
// The clock the writer reads; tests put their own in.
using TLogClock = std::function<void(TLogTimeParts&)>;
void LocalLogTime(TLogTimeParts& parts);

// "YYYY-MM-DD HH:MM:SS.mmm: " with the parts it was last rendered from;
// starts at 9999-99-99 99:99:99.999 so the first line renders everything.
struct TKAVRunLogPrefix {
    static constexpr int kLength = 25;
    char Text[kLength + 1] = "9999-99-99 99:99:99.999: ";
    TLogTimeParts Cached{9999, 99, 99, 99, 99, 99, 999};
    // Renders the parts: the year and the millisecond only when they
    // changed, the rest every time.
    void Render(const TLogTimeParts& now);
};

class TKAVRun {
public:
    // Light form: the writer and the checks, never an engine.
    TKAVRun(const TKAVSetupData& setup, std::FILE* output);
    virtual ~TKAVRun();
    TKAVRun(const TKAVRun&) = delete;
    TKAVRun& operator=(const TKAVRun&) = delete;

    void SetOutputCharset(const UnicodeString& charset);
    void SetClock(TLogClock clock) { clock_ = std::move(clock); }
    std::FILE* Output() const { return output_; }

    // ---- Log writer ---------------------------------------------------------
    // Prefix, converted text, LF; no flush. Nothing without an output.
    void WriteLogLine(const UnicodeString& text);
    // WriteLogLine and a flush.
    void Log(const UnicodeString& text);
    void FlushLog();
    // Renders the prefix now; WriteLogLineSamePrefix then writes with it
    // unchanged (several lines, one stamp).
    void UpdateLogPrefix();
    void WriteLogLineSamePrefix(const UnicodeString& text);
    // Text and LF without prefix, flushed (tool output).
    void WriteRawLine(const UnicodeString& text);
    void WriteRawBytesLine(const AnsiString& bytes);
    // "ERROR: " + text, logged.
    void LogError(const UnicodeString& text);
    // Stores a dynamic password in the [System] file (mode 0600); raises
    // when it cannot be written.
    void SaveDynamicPassword(const UnicodeString& email, const UnicodeString& server,
                             const UnicodeString& password);

    // Reopens the output: standard output is bound to descriptor 1 again, a
    // log file is opened again by name for appending (created when
    // missing), so a renamed log gives way to a new file.
    void ReopenOutput();
    // The name the output was opened with (empty for standard output).
    UnicodeString OutputFileName;
    // The buffer put on the output after every (re)open, owned by the caller.
    char* OutputBuffer = nullptr;
    int32_t OutputBufferSize = 0;

    // ---- Requests from the main program --------------------------------------
    virtual void RequestStop(const UnicodeString& reason);
    virtual void ReopenLog();
    bool StopRequested() const { return stopRequested_; }

    // Exit code a handler or tool asks for (-1: none).
    int32_t ExitCode = -1;

    // Set by the main program after creation.
    AnsiString DynamicPasswordFileName;  // system charset, as written in [System]
    UnicodeString ConfigFileName;
    UnicodeString ProgramFileName;
    UnicodeString CommandName;
    int32_t ProcessId = 0;
    std::function<void()> KillAtExit;
    bool DebugFlag = false;

    const TKAVSetupData& Setup() const { return setup_; }

    // ---- Scripts of the event handlers ----------------------------------------
    // The message hook: handed to the hook starter's thread, which starts
    // it with its ten arguments as an argument vector (never through a
    // shell), so a sender's texts reach it unchanged and can never become
    // commands or options of their own. Returns at once; the "EXEC:" or
    // "ERROR: EXEC:" line comes later through a synchronised call. The
    // starts are bounded (TKAVHookStarter); what they drop is logged.
    void RunMessageHook(const UnicodeString& firstLine, bool isPrivate, const TKAVClientRec& sender,
                        const UnicodeString& engineConfigFile);
    // Ends the hook starter (main thread): hooks not yet started are logged
    // as dropped; running ones run on.
    void StopMessageHooks();
    // The audio-dead script with the process id, program, command and
    // configuration file names; "not found" when it does not exist.
    void RunAudioDeadScript();

    // A login line with the values of its PW and U8TF elements replaced by
    // three asterisks.
    static UnicodeString MaskLoginLinePasswords(const UnicodeString& line);
    // A text from the server made safe for one log line: control characters
    // shown as escapes, so a line break cannot forge further lines.
    static UnicodeString ServerText(const UnicodeString& text);

protected:
    void WriteBytes(const AnsiString& bytes, bool withPrefix);
    AnsiString ToOutput(const UnicodeString& text) const;

    const TKAVSetupData& setup_;
    TKAVSetupSectionRefs refs_;
    std::FILE* output_;
    TAnsiUnicodeConverter converter_;
    bool haveConverter_ = false;
    TKAVRunLogPrefix prefix_;
    TLogClock clock_ = LocalLogTime;
    bool lineBroken_ = false;  // the last line lost its LF
    bool stopRequested_ = false;
    bool logKeepalive_ = false;
    std::unique_ptr<TKAVHookStarter> hookStarter_;  // made at the first message hook
};

// The pre-run checks of the daemon, run and debug commands; lines go
// through the converter to out without time prefix (the settings lines
// carry their own time). True when nothing failed.
bool CheckRadioWires(std::FILE* out, const TAnsiUnicodeConverter* converter,
                     const TKAVSetupData& setup);
bool CheckAndPrintSettings(std::FILE* out, const TAnsiUnicodeConverter* converter,
                           const TKAVSetupData& setup, TSetupWarningsArray& warnings);

}  // namespace nuv

namespace nuv {

class TKAVManager;
class TKAVServer;
class TKAVLoginInfo;
class TKAVMessage;

// What a full run object's engine is made for. Only the station opens the
// radio lines and switches the radio on: a tool never keys a transmitter,
// senses a carrier or plays a sound on the air.
enum TKAVRunUse : uint8_t {
    ru_Tool,         // register, dynpass
    ru_LevelTool,    // checkinput, audiolevel, audiolevelgain: each captured block's level
    ru_ServerLevel,  // serverlevel: the level after the capture processing
    ru_Station,      // daemon, run, debug
};

// The backup server found at start-up; the engine takes it as it is made.
struct TKAVBackupServerFound {
    bool Found = false;
    UnicodeString Host;
    int32_t Port = 0;
};

// The full form: owns the engine, hands it the settings, turns its events
// into log lines and runs it until it ends.
class TKAVRunFull : public TKAVRun {
public:
    TKAVRunFull(const TKAVSetupData& setup, std::FILE* output);
    ~TKAVRunFull() override;

    void RequestStop(const UnicodeString& reason) override;
    void ReopenLog() override;
    TKAVManager* GetEngine() const { return engine_.get(); }

    // Creates the engine (its threads running) with the handlers installed.
    void CreateEngine(uint8_t initMask, const UnicodeString& configFile, const UnicodeString& audioInitCatchStd);
    // The main run: radio wires, login and server records, settings,
    // radio and network on, then the wait until the engine ends, serving
    // its events and the signal requests.
    void Run(TSetupWarningsArray& warnings);
    // Reads the engine's signaler: only while the engine thread does not run.
    void LogRadioInterfaceStatus();

    // The backup server: set before CreateEngine from what the main program
    // found, later by the server's announcement.
    bool BackupFound = false;
    UnicodeString BackupHost;
    int32_t BackupPort = 0;
    // Set before CreateEngine.
    TKAVRunUse Use = ru_Tool;
    // Set by the register and dynamic-password tool commands.
    bool RequestFlag = false;
    // The millisecond tick the engine's timers read, when set before
    // CreateEngine (tests hold the engine's timers still with it).
    TNuvEvent<uint32_t()> EngineTickSource;

    // ---- Tool commands (checkinput, the meters, register, dynpass) --------
    // Serves the engine's events and the signal requests until its thread ends.
    void WaitEngineEnd() { WaitEngine(); }
    // With the level uses, the creation hook routes the engine's capture
    // levels to ToolCaptureLevel (main thread), which a tool sets while it
    // runs. A station's engine makes no call per block.
    bool RoutesCaptureLevels() const { return Use == ru_LevelTool || Use == ru_ServerLevel; }
    std::function<void(int32_t)> ToolCaptureLevel;

private:
    void InstallEngineEventHandlers(TKAVManager& e);
    void HandOverSettings(TKAVManager& e);
    // The handlers of the events with more than one line or an action.
    uint8_t CurrentAccessLevel() const;
    void HandleLoggedIn();
    void HandleNetworkChanged();
    void HandleClientList();
    void HandleMessageReceived();
    void HandleMessageSent(const TKAVMessage& m);
    void HandleFindDynamicPassword(const UnicodeString& email, const UnicodeString& host, TKAVLoginInfo& info);
    void HandleDynamicPasswordSaved(const UnicodeString& email, const UnicodeString& host,
                                    const UnicodeString& password, bool oneShot);
    UnicodeString ClientText(const TKAVClientRec& rec, char16_t separator, const char* format) const;
    // A talker or message peer as the RX and message lines show it.
    UnicodeString TalkerText(const TKAVClientRec& rec) const;
    void HandleBackupServerChanged(const UnicodeString& host, const UnicodeString& backupHost, int32_t port,
                                   int32_t backupPort);
    bool OpenRadioWires(TKAVManager& e);
    void LogRadioInterfaceStatus(TKAVManager& e);
    void LogDtmfCommands(const TKAVManager& e);
    void WaitEngine();

    std::unique_ptr<TKAVManager> engine_;
    std::unique_ptr<TKAVServer> server_;
    std::unique_ptr<TKAVLoginInfo> login_;
    uint8_t accessLevel_ = 0;
    bool wiresOk_ = false;  // the radio wires opened in the creation hook
};

// The full form: creates the engine for its use (the backup server only
// matters to the station). Raises when it cannot be created (the main
// program prints the message and ends with 1).
std::unique_ptr<TKAVRun> CreateFullRunObject(uint8_t initMask, const TKAVSetupData& setup,
                                             const UnicodeString& configFile, std::FILE* output,
                                             bool debugFlag, const UnicodeString& audioInitCatchStd,
                                             TKAVRunUse use = ru_Tool,
                                             const TKAVBackupServerFound& backup = {});
// The engine run of the daemon, run and debug commands (a run object made
// for the station); returns when the engine has ended.
void RunEngine(TKAVRun& run, TSetupWarningsArray& warnings);

}  // namespace nuv
