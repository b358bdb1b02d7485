/*
 * Takes one command from the argument list to the exit code, in two phases that share a single
 * TMainProgram. The first parses, loads the configuration and, for the daemon, forks; a false
 * result means the command has ended there. The second sets up the log file, buffer and charset,
 * then looks for the command among the local, the control and the run-object commands, in that
 * order; what remains must be an engine run. MainProgram catches the exceptions of both phases and
 * afterwards removes the PID file, flushes and frees the run object and closes the log, in that
 * order.
 */
#include "app/nuv_kav_cli_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "app/nuv_kav_cli_daemon_ctl.h"
#include "app/nuv_kav_cli_params.h"
#include "app/nuv_kav_cli_run_tools.h"
#include "app/nuv_kav_cli_startup.h"
#include "app/nuv_kav_cli_signals.h"
#include "foundation/nuv_daemon_util.h"
#include "engine/nuv_kav_command_common.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_backup_file.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

constexpr int32_t kDaemonStartWaitMs = 6000;

// The qualified name reaches the function in nuv itself; unqualified, the call could pick this
// overload again. As it does not return, the cases of Detach that call it need no break.
[[noreturn]] void HaltWithCode(int32_t code, const UnicodeString& message) {
    nuv::HaltWithCode(code, UnicodeToSystemCharset(message));
}

UnicodeString MessageOf(const std::exception& e) { return SystemCharsetToUnicode(e.what()); }

void PrintLine(std::FILE* out, const TAnsiUnicodeConverter* conv, const UnicodeString& text) {
    WriteTextLineFlush(out, TextToOutputBytes(conv, text));
}

// A line in the console charset, whatever the output charset is.
void PrintConsoleLine(std::FILE* out, const UnicodeString& text) {
    WriteTextLineFlush(out, UnicodeToConsoleCharset(text));
}

// ---- First phase ---------------------------------------------------------------

void FindBackupServer(TMainProgram& m) {
    // The backup server is looked up under the main server's address and port first. Failing that,
    // the old file is read and moved over: its content is saved as an entry before the file is
    // deleted, so an exception while saving leaves the old file for the next start. When neither
    // gives a server, BackupFound is left as it was.
    const TKAVSetupData& s = m.Setup;
    if (FindBackupServerEntry(s.System, s.Server.ServerAddress, s.Server.ServerPort, m.BackupHost,
                              m.BackupPort)) {
        m.BackupFound = true;
        return;
    }
    const UnicodeString old = u"backupserver.dat";
    if (ReadOldBackupServerFile(s, old, m.BackupHost, m.BackupPort)) {
        SaveBackupServerEntry(s.System, s.Server.ServerAddress, m.BackupHost, s.Server.ServerPort,
                              m.BackupPort);
        DeleteOldBackupServerFile(s, old);
        m.BackupFound = true;
    }
}

// Returns false when the command has ended here (exit code set).
bool ParseCommandLineAndLoadConfig(TMainProgram& m, int argc, char** argv) {
    std::vector<AnsiString> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    int32_t count = 0;
    bool ok = ParseCommandLineOptions(args, count, m.Options);
    // The command is resolved only after the options have parsed. A failure of either step ends in
    // the same usage message and exit code 1.
    if (ok) ok = ResolveCommand(count, m.Options, m.Code, m.CommandName, m.Flags);
    if (!ok) {
        const UnicodeString title = ProgramTitle();
        PrintUsageError(m.ErrorOutput, nullptr, m.ProgramName, &title, &m.Options.ErrorText);
        m.StartupExitCode = 1;
        return false;
    }
    m.LightRun = m.Has(cf_LightRun);
    m.LoadConfig = m.Has(cf_LoadConfig);
    m.LogFileSwitch = m.Has(cf_LogFile);
    // The command's own parameter wins over the configuration option, and kavconsole.cfg.unix
    // beside the program is the last resort. ExpandPathFrom gets the program's directory as its
    // base, not the current one, so a relative name does not depend on where the command was
    // typed.
    UnicodeString config = ConfigParameterOf(m.Options, m.Flags);
    if (config.empty()) config = m.Options.ConfigFileName;

    // This command works on its parameter alone, so it ends before a configuration is looked for
    // and runs even where there is none.
    if (m.Code == kc_serverid) {
        WriteTextLineFlush(stdout, UnicodeToConsoleCharset(
                                       MakeServerIdFromEMail(UnicodeToSystemCharset(m.Options.Params[0]))));
        m.StartupExitCode = 0;
        return false;
    }
    // Packs scattered command flags into the eight bits of InitMask, which CreateFullRunObject
    // receives later. A command with flags 3 and 7, for example, gets 0x01 | 0x04 = 0x05.
    const struct {
        int bit;
        uint8_t mask;
    } initBits[] = {{3, 0x01}, {6, 0x02}, {7, 0x04}, {8, 0x08}, {18, 0x10}, {19, 0x20}, {20, 0x40}, {37, 0x80}};
    for (const auto& b : initBits)
        if (m.Has(b.bit)) m.InitMask |= b.mask;

    m.ExeFileName = SystemCharsetToUnicode(GetExeFileName());
    m.ExeDir = ExcludeTrailingSlashesU(SystemCharsetToUnicode(GetExeDir()));
    {
        char cwd[PATH_MAX];
        // getcwd fails when the current directory has been removed or its path does not fit; the
        // program's directory, set just above, then takes its place.
        m.CurrentDir = ::getcwd(cwd, sizeof cwd) != nullptr ? SystemCharsetToUnicode(cwd) : m.ExeDir;
    }
    if (config.empty()) config = m.ExeDir + u"/kavconsole.cfg.unix";
    m.ConfigFileName = ExpandPathFrom(config, m.ExeDir);

    // A command that needs no configuration gets only the audio defaults and the program's
    // directory. Loaded is not set on this path, so the radio wire and settings checks of
    // SecondPhase are passed over and the output charset falls back to the console's.
    if (!m.LoadConfig) {
        SetAudioDefaults(m.Setup.Audio);
        m.Setup.System.ExeDir = m.ExeDir;
    } else {
        if (m.Has(cf_LoaderOption1)) m.LoaderOptions |= kSetupAllowEmptyAuthCharset;
        // The same flag is tested again in SetOutputCharset, where it allows a fallback for a
        // charset name the converter refuses. The two places belong together.
        if (m.Has(cf_LoaderOption2)) m.LoaderOptions |= kSetupSkipSystemCharsetCheck;
        // The stop signals are switched for the length of the load only, and every way out of it,
        // the exception included, must switch them back. A signal that came meanwhile is fetched
        // below by TakePendingStopSignal, and the command ends with code 0.
        SetLoadStopSignals(true);
        try {
            LoadSetup(m.ConfigFileName, m.Setup, m.CurrentDir, m.ExeDir, CreateConverterPlatformObject(),
                      m.LoaderOptions, m.Warnings);
        } catch (...) {
            SetLoadStopSignals(false);
            m.SetExitCode(2);
            throw;
        }
        SetLoadStopSignals(false);
        if (const int32_t sig = TakePendingStopSignal(); sig != 0) {
            // Stopped while it loaded: nothing has started yet.
            PrintConsoleLine(m.NormalOutput, u"Aborted [" + SignalName(sig) + u"]");
            m.StartupExitCode = 0;
            return false;
        }
        m.Loaded = true;
        // Applied after the load, so that the delimiter from the command line wins over the one in
        // the file.
        if (m.Options.DelimiterGiven) m.Setup.System.LogClientListDelimiter = m.Options.Delimiter;
        // These two commands need just a number from the configuration, so they end before the
        // startup checks and the search for a backup server.
        if (m.Code == kc_commandport || m.Code == kc_amplitudeport) {
            const int32_t port =
                m.Code == kc_commandport ? m.Setup.Command.CommandPort : m.Setup.Command.AmplitudePort;
            WriteTextLineFlush(stdout, IntToStrA(port));
            m.StartupExitCode = 0;
            return false;
        }
        RunStartupChecks(m.Flags, m.Setup, m.ConfigFileName);
        FindBackupServer(m);
        // The mere presence of a file named .debug in the program's directory turns the flag on;
        // its content is not read here.
        m.DebugFlag = PathExists(m.ExeDir + u"/.debug");
    }
    m.LogFileName = GetLogFileName(m.Setup.System);
    // Probed while the process is still attached to its caller. After Detach the standard streams
    // lead to the null device and the message would be lost.
    if (m.LogFileSwitch) CheckLogFileWritable(m.LogFileName, ProbeFileWritable);
    m.PidFileName = GetPidFileName(m.Setup.System);
    return true;
}

// ---- Daemon --------------------------------------------------------------------------

bool PidFileChecks(TMainProgram& m) {
    // The existence of the file alone refuses the start; the pid in it is not examined. A file
    // left by a daemon that was killed must therefore be removed first, for example with the
    // deletepidfile command.
    if (PathExists(m.PidFileName)) {
        PrintConsoleLine(m.ErrorOutput,
                         u"KAV client daemon already running? (check " + m.PidFileName + u")");
        m.SetExitCode(4);
        return false;
    }
    UnicodeString error;
    if (!ProbeFileWritable(m.PidFileName, error))
        HaltWithCode(5, u"Checking write permissions for PID directory: " + ExtractFileDirU(m.PidFileName) +
                            u": " + error);
    return true;
}

// Returns true in the daemon (grandchild); false in the parent, which has
// its exit code.
bool Detach(TMainProgram& m) {
    // The parent stays to report how the start went, and the grandchild goes on as the daemon. The
    // pipe between them, made before the first fork so that both have it, carries one start
    // record, written by SecondPhase once the run object exists and the PID file is written.
    if (!PidFileChecks(m)) return false;
    int32_t fds[2];
    if (CreatePipe(fds) < 0) HaltWithCode(23, u"Creating PID pipes: " + SystemCharsetToUnicode(IoErrorText(errno)));
    m.PipeRead = fds[0];
    m.PipeWrite = fds[1];
    // Text still in the stdio buffers would be copied by fork and could then be written by both
    // processes.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved before the two closes, either of which may overwrite errno.
        const int e = errno;
        ::close(m.PipeRead);
        ::close(m.PipeWrite);
        throw Exception(FormatA("Fork error [%d]: %s", e, IoErrorText(e).c_str()));
    }
    // The parent gives up its own write end before it reads. As long as it held one, the death of
    // the daemon would not show as an end of file on the read end, and the wait would run to its
    // limit.
    if (child > 0) {
        ::close(m.PipeWrite);
        m.PipeWrite = -1;
        int32_t value = 0, error = 0;
        uint8_t r = dsr_Error;
        try {
            // A positive value from the hooks replaces the usual 6000 ms.
            const int32_t waitMs = m.Hooks.DaemonStartWaitMs > 0 ? m.Hooks.DaemonStartWaitMs : kDaemonStartWaitMs;
            r = WaitDaemonStartRecord(m.PipeRead, waitMs, value, error);
        } catch (...) {
            ::close(m.PipeRead);
            throw;
        }
        ::close(m.PipeRead);
        m.PipeRead = -1;
        // Only dsr_Ok returns from here, with the pid the daemon sent in its record. Every other
        // result halts with code 22 and its own message.
        switch (r) {
            case dsr_Ok:
                PrintLine(m.NormalOutput, nullptr, DaemonStartedMessage(m, value));
                m.StartupExitCode = 0;
                return false;
            case dsr_Interrupt:
                HaltWithCode(22, u"Daemonization was interrupted");
            case dsr_Timeout:
                HaltWithCode(22, u"Daemon start timed out");
            case dsr_Closed:
                HaltWithCode(22, u"Daemonization error: daemon did not start");
            default:
                HaltWithCode(22, u"Daemonization error: wrong pid");
        }
    }
    // First child: a new session, nothing inherited but the pipe.
    ::setsid();
    CloseAllDescriptorsExcept(m.PipeRead, m.PipeWrite);
    StdioToNullDevice();
    // The session leader exits, so the daemon that lives on leads no session and cannot gain a
    // controlling terminal by opening one. A failed fork gives -1 and exits here too: the pipe
    // then closes without a record and the parent reports that the daemon did not start. _exit
    // leaves out the exit handlers and stdio flushing that belong to the parent.
    if (::fork() != 0) ::_exit(0);
    ::close(m.PipeRead);
    m.PipeRead = -1;
    m.IsDaemonChild = true;
    return true;
}

// ---- Commands without a run object ------------------------------------------------

void ReportParamResult(TMainProgram& m, int32_t result, const UnicodeString& error) {
    if (result != 0) PrintConsoleLine(m.ErrorOutput, u"ERROR: " + error);
    m.SetExitCode(result);
}

void CmdGetParameter(TMainProgram& m) {
    UnicodeString text;
    // One string serves both outcomes: with result 0 it holds the value to print, otherwise the
    // error text that ReportParamResult prints. A result other than 0 is also the exit code.
    const int32_t r = GetConfigParameter(m.ConfigFileName, m.Options.Params[0], m.Options.Params[1], text);
    if (r == 0) PrintLine(m.NormalOutput, m.Conv(), text);
    ReportParamResult(m, r, text);
}

void CmdSetParameter(TMainProgram& m) {
    UnicodeString error;
    ReportParamResult(m,
                      SetConfigParameter(m.ConfigFileName, m.Options.Params[0], m.Options.Params[1],
                                         &m.Options.Params[2], error),
                      error);
}

void CmdClearParameter(TMainProgram& m) {
    UnicodeString error;
    // The null pointer in place of a value is what sets clearing apart from setting. A parameter
    // set to an empty string goes through CmdSetParameter with a valid pointer instead.
    ReportParamResult(
        m, SetConfigParameter(m.ConfigFileName, m.Options.Params[0], m.Options.Params[1], nullptr, error), error);
}

void CmdDelParameter(TMainProgram& m) {
    UnicodeString error;
    ReportParamResult(
        m, DeleteConfigParameter(m.ConfigFileName, m.Options.Params[0], m.Options.Params[1], error), error);
}

void CmdSetAuthPass(TMainProgram& m) {
    UnicodeString error;
    ReportParamResult(m, SetConfigParameter(m.ConfigFileName, u"Auth", u"Password", &m.Options.Params[0], error),
                      error);
}

void CmdSetManager(TMainProgram& m) {
    UnicodeString error;
    int32_t r = SetConfigParameter(m.ConfigFileName, u"Manager", u"ManagerAddress", &m.Options.Params[0], error);
    // The port is written only when the address was.
    if (r == 0) r = SetConfigParameter(m.ConfigFileName, u"Manager", u"ManagerPort", &m.Options.Params[1], error);
    ReportParamResult(m, r, error);
}

void CmdHelp(TMainProgram& m) {
    PrintFullHelp(m.NormalOutput, m.Conv(), m.ProgramName);
    m.SetExitCode(0);
}

// ---- Control commands: one request to the running daemon --------------------

enum TControlAnswer : uint8_t { ca_None, ca_Lines, ca_ClientList };

// One row for each control command. Send makes the request and returns an error number; it also
// fills in the daemon's answer and, for commands that ask for something, the lines of the reply.
// Answer chooses how RunControlCommand prints those lines.
struct TControlCommandEntry {
    uint8_t Code;
    const char16_t* What;  // the error prefix
    TControlAnswer Answer;
    int32_t (*Send)(const TMainProgram& m, TCmdAnswer& answer, TCmdLines& lines);
};

const TCmdSection& Cmd(const TMainProgram& m) { return m.Setup.Command; }
// P1 to P3 index the parameters without a bounds check, so a row of the table may use only as many
// as its command is certain to have.
const UnicodeString& P1(const TMainProgram& m) { return m.Options.Params[0]; }
const UnicodeString& P2(const TMainProgram& m) { return m.Options.Params[1]; }
const UnicodeString& P3(const TMainProgram& m) { return m.Options.Params[2]; }
int32_t Seconds(const TMainProgram& m) { return static_cast<int32_t>(m.Options.Time); }
UnicodeString Cleaned(const UnicodeString& text) { return SanitizeMessageText(TrimU(text)); }

// The lambda captures nothing, which is what lets it convert to the plain function pointer in
// Send. The casts to void keep rows that use no m or no l free of unused-parameter warnings.
#define NUV_SEND(body) [](const TMainProgram& m, TCmdAnswer& a, TCmdLines& l) -> int32_t { (void)m; (void)l; return body; }
// The timed commands take their target one parameter later than the others: mute passes P1 with a
// time of 0, mutetemp passes P2 with Seconds. A move without a time passes -1 instead of 0. The
// radio control rows use 0x41 to 0x43 for on and 0x81 to 0x83 for off, where the low bits 1, 2 and
// 3 select PTT, COS and both, as the status rows do.
const TControlCommandEntry kControlCommands[] = {
    {kc_disconnect, u"ERROR: disconnect", ca_None, NUV_SEND(BuildDisconnectRequest(Cmd(m), u"", u"", a))},
    {kc_public, u"ERROR: send public message", ca_None,
     NUV_SEND(BuildMessageRequest(Cmd(m), u"", u"", Cleaned(P1(m)), a))},
    {kc_private, u"ERROR: send private message", ca_None,
     NUV_SEND(BuildMessageRequest(Cmd(m), u"", P1(m), Cleaned(P2(m)), a))},
    {kc_mute, u"ERROR: mute", ca_None, NUV_SEND(BuildMuteRequest(Cmd(m), u"", P1(m), 0, a))},
    {kc_mutetemp, u"ERROR: mute temp", ca_None, NUV_SEND(BuildMuteRequest(Cmd(m), u"", P2(m), Seconds(m), a))},
    {kc_unmute, u"ERROR: unmute", ca_None, NUV_SEND(BuildUnmuteRequest(Cmd(m), u"", P1(m), a))},
    {kc_block, u"ERROR: block", ca_None, NUV_SEND(BuildBlockRequest(Cmd(m), u"", P1(m), 0, a))},
    {kc_blocktemp, u"ERROR: temporary block", ca_None,
     NUV_SEND(BuildBlockRequest(Cmd(m), u"", P2(m), Seconds(m), a))},
    {kc_unblock, u"ERROR: unblock", ca_None, NUV_SEND(BuildUnblockRequest(Cmd(m), u"", P1(m), a))},
    {kc_adminadd, u"ERROR: admin add", ca_None, NUV_SEND(BuildAdminAddRequest(Cmd(m), u"", P1(m), a))},
    {kc_admindel, u"ERROR: admin delete", ca_None, NUV_SEND(BuildAdminDelRequest(Cmd(m), u"", P1(m), a))},
    {kc_rightadd, u"ERROR: right add", ca_None, NUV_SEND(BuildRightAddRequest(Cmd(m), u"", P1(m), a))},
    {kc_rightdel, u"ERROR: right delete", ca_None, NUV_SEND(BuildRightDelRequest(Cmd(m), u"", P1(m), a))},
    {kc_rightmark, u"ERROR: right mark", ca_None, NUV_SEND(BuildRightMarkRequest(Cmd(m), u"", P1(m), a))},
    {kc_rightunmark, u"ERROR: right unmark", ca_None, NUV_SEND(BuildRightUnmarkRequest(Cmd(m), u"", P1(m), a))},
    {kc_connenable, u"ERROR: conn enable", ca_None, NUV_SEND(BuildConnEnableRequest(Cmd(m), u"", a))},
    {kc_conndisable, u"ERROR: conn disable", ca_None, NUV_SEND(BuildConnDisableRequest(Cmd(m), u"", a))},
    {kc_connstatus, u"ERROR: conn status", ca_Lines, NUV_SEND(BuildConnStatusRequest(Cmd(m), u"", a, l))},
    {kc_talkenable, u"ERROR: talk enable", ca_None, NUV_SEND(BuildTalkEnableRequest(Cmd(m), u"", a))},
    {kc_talkdisable, u"ERROR: talk disable", ca_None, NUV_SEND(BuildTalkDisableRequest(Cmd(m), u"", a))},
    {kc_talkstatus, u"ERROR: talk status", ca_Lines, NUV_SEND(BuildTalkStatusRequest(Cmd(m), u"", a, l))},
    {kc_network, u"ERROR: network", ca_Lines, NUV_SEND(BuildNetworkNameRequest(Cmd(m), a, l))},
    {kc_networks, u"ERROR: networks", ca_Lines, NUV_SEND(BuildNetworksRequest(Cmd(m), a, l))},
    {kc_move, u"ERROR: move client", ca_None, NUV_SEND(BuildMoveRequest(Cmd(m), P1(m), u"", P2(m), -1, a))},
    {kc_movetemp, u"ERROR: move temp client", ca_None,
     NUV_SEND(BuildMoveRequest(Cmd(m), P2(m), u"", P3(m), Seconds(m), a))},
    {kc_noticeset, u"ERROR: set notice", ca_None, NUV_SEND(BuildNoticeRequest(Cmd(m), u"", TrimRightU(P1(m)), a))},
    {kc_noticeclear, u"ERROR: clear notice", ca_None, NUV_SEND(BuildNoticeClearRequest(Cmd(m), u"", a))},
    {kc_dpid, u"ERROR: dpid", ca_Lines, NUV_SEND(BuildPidRequest(Cmd(m), a, l))},
    {kc_uptime, u"ERROR: uptime", ca_Lines, NUV_SEND(BuildUptimeRequest(Cmd(m), a, l))},
    {kc_dreopenlog, u"ERROR: reopen log", ca_None, NUV_SEND(BuildReopenLogRequest(Cmd(m), a))},
    {kc_dstop, u"ERROR: stop", ca_None, NUV_SEND(BuildStopRequest(Cmd(m), a))},
    {kc_list, u"ERROR: list of clients", ca_ClientList, NUV_SEND(BuildClientListRequest(Cmd(m), a, l))},
    {kc_logtext, u"ERROR: log text", ca_None, NUV_SEND(BuildLogTextRequest(Cmd(m), Cleaned(P1(m)), a))},
    {kc_carrieron, u"ERROR: carrier on", ca_None, NUV_SEND(BuildCarrierRequest(Cmd(m), true, a))},
    {kc_carrieroff, u"ERROR: carrier off", ca_None, NUV_SEND(BuildCarrierRequest(Cmd(m), false, a))},
    {kc_ptton, u"ERROR: Radio(PTT,COS) control", ca_None, NUV_SEND(BuildRadioControlRequest(Cmd(m), 0x41, a))},
    {kc_pttoff, u"ERROR: Radio(PTT,COS) control", ca_None, NUV_SEND(BuildRadioControlRequest(Cmd(m), 0x81, a))},
    {kc_coson, u"ERROR: Radio(PTT,COS) control", ca_None, NUV_SEND(BuildRadioControlRequest(Cmd(m), 0x42, a))},
    {kc_cosoff, u"ERROR: Radio(PTT,COS) control", ca_None, NUV_SEND(BuildRadioControlRequest(Cmd(m), 0x82, a))},
    {kc_radioon, u"ERROR: Radio(PTT,COS) control", ca_None, NUV_SEND(BuildRadioControlRequest(Cmd(m), 0x43, a))},
    {kc_radiooff, u"ERROR: Radio(PTT,COS) control", ca_None,
     NUV_SEND(BuildRadioControlRequest(Cmd(m), 0x83, a))},
    {kc_pttstatus, u"ERROR: Radio(PTT,COS) status", ca_Lines, NUV_SEND(BuildRadioStatusRequest(Cmd(m), 1, a, l))},
    {kc_cosstatus, u"ERROR: Radio(PTT,COS) status", ca_Lines, NUV_SEND(BuildRadioStatusRequest(Cmd(m), 2, a, l))},
    {kc_radiostatus, u"ERROR: Radio(PTT,COS) status", ca_Lines,
     NUV_SEND(BuildRadioStatusRequest(Cmd(m), 3, a, l))},
};
#undef NUV_SEND

// Returns false when the command is no control command.
bool RunControlCommand(TMainProgram& m) {
    for (const TControlCommandEntry& c : kControlCommands) {
        if (c.Code != m.Code) continue;
        TCmdAnswer answer = ksca_OK;
        TCmdLines lines;
        const int32_t error = c.Send(m, answer, lines);
        // Normal output is fully buffered, so the banner and other earlier text is pushed out
        // before an error line can go to the other stream; otherwise the two could appear in the
        // wrong order.
        std::fflush(m.NormalOutput);
        // Turns a failed request or the daemon's answer into the exit code. The reply is printed
        // only when that code is 0, and the result of printing then takes its place.
        int32_t code = PrintCommandOutcome(error, answer, c.What, CreateConverterPlatformObject(),
                                           m.Converter.CharsetName, m.ErrorOutput);
        if (code == 0 && c.Answer == ca_Lines)
            code = PrintAnswerList(lines, CreateConverterPlatformObject(), m.Converter.CharsetName, m.NormalOutput);
        else if (code == 0 && c.Answer == ca_ClientList)
            code = PrintClientList(lines, m.Setup.System.LogClientListDelimiter, CreateConverterPlatformObject(),
                                   m.Converter.CharsetName, m.NormalOutput, m.ErrorOutput);
        m.SetExitCode(code);
        return true;
    }
    return false;
}

// ---- Commands through the light run object ----------------------------------------

void PrintFileName(TMainProgram& m, const UnicodeString& name) {
    // Goes to stdout in the console charset, past NormalOutput and the converter, so the name does
    // not change with the output charset chosen.
    WriteTextLineFlush(stdout, UnicodeToConsoleCharset(name));
    m.SetExitCode(0);
}

void CmdLogFileName(TMainProgram& m, TKAVRun&) { PrintFileName(m, m.LogFileName); }
void CmdPidFileName(TMainProgram& m, TKAVRun&) { PrintFileName(m, m.PidFileName); }
void CmdDynPassFileName(TMainProgram& m, TKAVRun&) {
    PrintFileName(m, GetWorkFilePath(m.Setup.System, m.Setup.System.DynamicPasswordFileName));
}
void CmdBackupFileName(TMainProgram& m, TKAVRun&) {
    PrintFileName(m, GetWorkFilePath(m.Setup.System, m.Setup.System.BackupServersFileName));
}

// A foreign process under a reused pid is never signalled.
void CmdPid(TMainProgram& m, TKAVRun&) { m.SetExitCode(ToolPid(stdout, stderr, m.PidFileName)); }
// The accepted programs are the running one and two names in its own directory. A daemon started
// from a copy in another directory is therefore refused, not stopped.
void CmdStop(TMainProgram& m, TKAVRun&) { m.SetExitCode(ToolStop(stderr, m.PidFileName, OurProgramPaths())); }
void CmdReopenLog(TMainProgram& m, TKAVRun&) {
    m.SetExitCode(ToolReopenLog(stderr, m.PidFileName, m.LogFileName, OurProgramPaths()));
}
void CmdDeletePidFile(TMainProgram& m, TKAVRun&) { m.SetExitCode(ToolDeletePidFile(stderr, m.PidFileName)); }

// ---- Tool commands ---------------------------------------------------------------------

TKAVToolWriters ToolWriters(TKAVRun& run) {
    // The writers hold a reference to the run object and must not outlive it. The commands below
    // build them as a temporary for a single call.
    TKAVToolWriters w;
    w.WriteRawLine = [&run](const UnicodeString& t) { run.WriteRawLine(t); };
    w.WriteRawBytesLine = [&run](const AnsiString& t) { run.WriteRawBytesLine(t); };
    w.Log = [&run](const UnicodeString& t) { run.Log(t); };
    return w;
}

void CmdAudio(TMainProgram&, TKAVRun& run) { ToolAudioDevices(ToolWriters(run)); }
void CmdInAudio(TMainProgram&, TKAVRun& run) { ToolInputDevices(ToolWriters(run)); }
void CmdOutAudio(TMainProgram&, TKAVRun& run) { ToolOutputDevices(ToolWriters(run)); }
void CmdAudioConfig(TMainProgram&, TKAVRun& run) { ToolAudioConfigList(ToolWriters(run)); }
void CmdRadio(TMainProgram&, TKAVRun& run) { ToolRadioTypes(ToolWriters(run)); }
void CmdDown(TMainProgram& m, TKAVRun& run) { ToolLinesDown(ToolWriters(run), m.Setup); }
void CmdCheckRate(TMainProgram& m, TKAVRun& run) {
    // The one parameter names the device for both input and output.
    ToolCheckRate(ToolWriters(run), m.Options.Params[0], m.Options.Params[0]);
}
void CmdCheckRateConfig(TMainProgram& m, TKAVRun& run) {
    ToolCheckRate(ToolWriters(run), m.Setup.Audio.InDevice, m.Setup.Audio.OutDevice);
}
void CmdAudioSpeed(TMainProgram& m, TKAVRun& run) { ToolAudioSpeed(ToolWriters(run), m.Setup.Audio); }
void CmdCheckInput(TMainProgram& m, TKAVRun& run) { ToolCheckInput(run, m.Options.Params[0]); }
// Serves both audiolevel and audiolevelgain. They differ only in CreateRunObject, which sets the
// input gain to 1.0 for the first.
void CmdAudioLevel(TMainProgram& m, TKAVRun& run) { ToolAudioLevel(run, m.Options.Width); }
void CmdServerLevel(TMainProgram& m, TKAVRun& run) { ToolServerLevel(run, m.Options.Width); }
// The result goes through the run object; MainProgram takes it over as the exit code when it is
// above 0.
void CmdRegister(TMainProgram& m, TKAVRun& run) { run.ExitCode = ToolRegister(run, m.Setup); }
void CmdDynPass(TMainProgram& m, TKAVRun& run) { run.ExitCode = ToolDynPass(run, m.Setup); }

// ---- Second phase -----------------------------------------------------------------

void SetOutputCharset(TMainProgram& m) {
    UnicodeString charset;
    // Modes 1 to 3 name a charset outright. Otherwise the configuration decides, or the console
    // charset when none was loaded.
    switch (m.Options.OutputCharsetMode) {
        case 1: charset = u"UTF-8"; break;
        case 2: charset = SystemCharsetToUnicode(ConsoleCharsetName); break;
        case 3: charset = SystemCharsetToUnicode(SystemCharsetName); break;
        default:
            charset = m.Loaded ? m.Setup.System.CharsetName : SystemCharsetToUnicode(ConsoleCharsetName);
    }
    try {
        m.Converter.SetCharset(charset);
    } catch (const EAnsiUnicodeConverterInvalidCharsetName&) {
        // The commands that skip the charset check (stop, pid, the file
        // names) must work on a configuration whose charset has a typo: an
        // operator can still stop the daemon it runs.
        if (m.Options.OutputCharsetMode != 0 || !m.Has(cf_LoaderOption2)) throw;
        m.Converter.SetCharset(SystemCharsetToUnicode(ConsoleCharsetName));
    }
    // Set only after a charset was accepted. When SetCharset throws out of this function the flag
    // stays as it was for MainProgram's handlers, which print through Conv.
    m.HaveConverter = true;
}

bool IsEngineRun(uint8_t code) { return code == kc_daemon || code == kc_run || code == kc_debug; }

std::unique_ptr<TKAVRun> CreateRunObject(TMainProgram& m) {
    // Light commands get the plain run object; none of the engine settings below apply to them.
    if (m.LightRun) return std::make_unique<TKAVRun>(m.Setup, m.NormalOutput);
    // checkinput and the meters show each block the engine captures, and
    // the engine takes these settings as it is made: audiolevel shows the
    // raw level, before the configured gain.
    TKAVRunUse use = ru_Tool;
    if (IsEngineRun(m.Code)) use = ru_Station;
    else if (m.Code == kc_checkinput || m.Code == kc_audiolevel || m.Code == kc_audiolevelgain) use = ru_LevelTool;
    else if (m.Code == kc_serverlevel) use = ru_ServerLevel;
    if (m.Code == kc_audiolevel) m.Setup.Audio.InGainK = 1.0f;
    // checkinput's lines are the wires alone.
    if (m.Code == kc_checkinput) m.Setup.System.LogAudioStreamStartStop = false;
    return CreateFullRunObject(m.InitMask, m.Setup, m.ConfigFileName, m.NormalOutput, m.DebugFlag,
                               m.Options.AudioInitCatchStd, use, {m.BackupFound, m.BackupHost, m.BackupPort});
}

// Steps 2 to 8; returns whether the engine run ended normally.
bool SecondPhase(TMainProgram& m) {
    InstallProgramSignals(m.Code == kc_daemon || m.Code == kc_run);
    if (m.LogFileSwitch) {
        // Opened for appending, so earlier runs stay in the log. From here on errors go to the
        // same file as normal output, and a file that cannot be opened ends the command with code
        // 6.
        m.LogFile = std::fopen(UnicodeToSystemCharset(m.LogFileName).c_str(), "a");
        if (m.LogFile == nullptr) {
            m.SetExitCode(6);
            return false;
        }
        m.NormalOutput = m.ErrorOutput = m.LogFile;
    }
    // Static because setvbuf needs the buffer for as long as the stream is open, and stdout is
    // closed only after this function and MainProgram have returned.
    static char outputBuffer[kOutputBufferSize];
    m.OutputBuffer = outputBuffer;
    std::setvbuf(m.NormalOutput, m.OutputBuffer, _IOFBF, kOutputBufferSize);
    SetOutputCharset(m);

    const UnicodeString title = ProgramTitle();
    if (m.Has(cf_Banner)) PrintBanner(m.NormalOutput, m.Conv(), &title);
    if (m.Loaded && m.Has(cf_CheckRadioWires) && !CheckRadioWires(m.NormalOutput, m.Conv(), m.Setup)) {
        m.SetExitCode(2);
        return false;
    }
    // A missing list is only a warning. It has to be added before CheckAndPrintSettings and
    // RunEngine, which receive the collected warnings.
    if (m.Has(cf_WarnNoSoundList) && !m.Setup.Radio.IdNoSoundListFileName.empty()) {
        const UnicodeString path = ExpandPathFrom(m.Setup.Radio.IdNoSoundListFileName, m.ExeDir);
        if (!PathExists(path)) AddSetupWarning(m.Warnings, u"NoSoundIdList file not found: " + path);
    }
    if (m.Loaded && m.Has(cf_CheckSettings) &&
        !CheckAndPrintSettings(m.NormalOutput, m.Conv(), m.Setup, m.Warnings)) {
        m.SetExitCode(2);
        return false;
    }

    // These commands and the control commands are tried before a run object is made, so none is
    // built for them. False tells MainProgram that no engine ran, not that the command failed.
    for (const auto& entry : kLocalCommands)
        if (entry.Code == m.Code) {
            entry.Action(m);
            return false;
        }
    if (RunControlCommand(m)) return false;

    try {
        m.Run = CreateRunObject(m);
    } catch (const std::exception& e) {
        PrintLine(m.NormalOutput, m.Conv(), MessageOf(e));
        // _Exit does not flush stdio, so the message would stay in the buffer without this. In a
        // daemon the exit also closes the pipe with no record sent, which ends the wait of the
        // parent.
        std::fflush(m.NormalOutput);
        std::_Exit(1);
    }
    TKAVRun& run = *m.Run;
    run.SetOutputCharset(m.Converter.CharsetName);
    run.OutputBuffer = m.OutputBuffer;
    run.OutputBufferSize = kOutputBufferSize;
    if (m.LogFile != nullptr) run.OutputFileName = m.LogFileName;
    // Only notes the wish. MainProgram sends the signal to itself at its very end, when the PID
    // file is removed and the log closed.
    run.KillAtExit = [&m] { m.KillSelf = true; };
    run.ConfigFileName = m.ConfigFileName;
    run.ProgramFileName = m.ExeFileName;
    run.CommandName = m.CommandName;
    // Asked for after the forks, so a daemon records its own pid and not that of the process that
    // was started.
    run.ProcessId = static_cast<int32_t>(::getpid());
    run.DebugFlag = m.DebugFlag;
    if (m.Code == kc_daemon) {
        // The PID file is written before the record goes out, so it is already in place when the
        // parent reports the start and a script goes on to use it.
        WritePidFile(m.PidFileName, run.ProcessId, 0);
        m.PidFileWritten = true;
        if (m.Hooks.BeforeDaemonStartRecord) m.Hooks.BeforeDaemonStartRecord();
        TDaemonStartRecord record{};
        MakeDaemonStartRecord(record, run.ProcessId);
        // A failed or short write means that the parent cannot learn of the start, so the daemon
        // gives up. _Exit bypasses the clean-up in MainProgram, which is why the file is removed
        // here.
        if (::write(m.PipeWrite, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
            // Left behind, the PID file would refuse every later start.
            ::unlink(UnicodeToSystemCharset(m.PidFileName).c_str());
            std::_Exit(1);
        }
        ::close(m.PipeWrite);
        m.PipeWrite = -1;
    } else if (IsEngineRun(m.Code) && m.Options.PidFileFlag) {
        // run and debug write a PID file only when asked to. MainProgram has made the
        // PidFileChecks under the same condition.
        WritePidFile(m.PidFileName, run.ProcessId, 0);
        m.PidFileWritten = true;
    }
    run.DynamicPasswordFileName = UnicodeToSystemCharset(m.Setup.System.DynamicPasswordFileName);

    for (const auto& entry : kRunCommands)
        if (entry.Code == m.Code) {
            if (entry.Quiet) RedirectStderrToNull();
            // Only writes out what stdout still holds before the command prints; the stream is not
            // opened again.
            if (entry.StdoutAnew) std::fflush(stdout);
            entry.Action(m, run);
            return false;
        }
    // A command that reached this point is in none of the tables. The exception ends it with code
    // 3 in MainProgram.
    if (!IsEngineRun(m.Code))
        throw Exception("command " + UnicodeToSystemCharset(m.CommandName) + " is not available in this build");

    RunEngine(run, m.Warnings);
    run.FlushLog();
    return true;
}

}  // namespace

const std::vector<TLocalCommandEntry> kLocalCommands = {
    {kc_getparameter, CmdGetParameter},   {kc_setparameter, CmdSetParameter},
    {kc_clearparameter, CmdClearParameter}, {kc_delparameter, CmdDelParameter},
    {kc_setauthpass, CmdSetAuthPass},     {kc_setmanager, CmdSetManager},
    {kc_help, CmdHelp},
};

// The codes of daemon, run and debug must not get a row here: SecondPhase returns after the first
// match and would never reach RunEngine.
const std::vector<TRunCommandEntry> kRunCommands = {
    {kc_logfilename, false, false, CmdLogFileName},
    {kc_dynpassfilename, false, false, CmdDynPassFileName},
    {kc_backupfilename, false, false, CmdBackupFileName},
    {kc_pidfilename, false, false, CmdPidFileName},
    {kc_pid, false, false, CmdPid},
    {kc_stop, false, false, CmdStop},
    {kc_reopenlog, false, false, CmdReopenLog},
    {kc_deletepidfile, false, false, CmdDeletePidFile},
    {kc_audio, true, true, CmdAudio},
    {kc_inaudio, true, false, CmdInAudio},
    {kc_outaudio, true, true, CmdOutAudio},
    {kc_audioconfig, true, true, CmdAudioConfig},
    {kc_radio, true, true, CmdRadio},
    {kc_down, false, false, CmdDown},
    {kc_checkrate, true, false, CmdCheckRate},
    {kc_checkrateconfig, true, false, CmdCheckRateConfig},
    {kc_audiospeedcfg, true, false, CmdAudioSpeed},
    {kc_checkinput, true, false, CmdCheckInput},
    {kc_audiolevel, true, false, CmdAudioLevel},
    {kc_audiolevelgain, true, false, CmdAudioLevel},
    {kc_serverlevel, true, false, CmdServerLevel},
    {kc_register, false, false, CmdRegister},
    {kc_dynpass, false, false, CmdDynPass},
};

// Printed by the parent, with the pid taken from the start record, since the daemon itself has no
// terminal left.
UnicodeString DaemonStartedMessage(const TMainProgram& m, int32_t pid) {
    return u"Quillmar-Client-r7094-" + BuildPlatformName() + u" [" + m.ConfigFileName +
           u"] started as daemon with PID=" + IntToStrU(pid) + u" [" + m.PidFileName + u"]";
}

int MainProgram(int argc, char** argv, const TMainProgramHooks& hooks) {
    TMainProgram m;
    m.Hooks = hooks;
    // Must come before the program opens anything of its own, or those files would be closed as
    // well.
    CloseAllDescriptors();
    {
        // A caller can start a program with an empty argument list, so argv[0] is not taken for
        // granted.
        const AnsiString self = argc > 0 && argv[0] != nullptr ? AnsiString(argv[0]) : AnsiString("tressel");
        m.ProgramName = SystemCharsetToUnicode(ExtractFileNameA(self));
    }

    bool goOn = false;
    try {
        goOn = ParseCommandLineAndLoadConfig(m, argc, argv);
        if (goOn) {
            if (m.Code == kc_daemon)
                goOn = Detach(m);
            else if ((m.Code == kc_run || m.Code == kc_debug) && m.Options.PidFileFlag)
                goOn = PidFileChecks(m);
        }
    } catch (const EKAVHaltException& e) {
        // The halt exception brings its own exit code. It is also a std::exception, so its handler
        // has to stand first or the general one would take it and give 3. No converter is set up
        // yet in this phase, hence the console charset.
        PrintConsoleLine(m.NormalOutput, u"ERROR: " + MessageOf(e));
        m.SetExitCode(e.ExitCode);
        goOn = false;
    } catch (const std::exception& e) {
        PrintConsoleLine(m.NormalOutput, u"ERROR: " + MessageOf(e));
        m.SetExitCode(3);
        goOn = false;
    }
    // The parent of a started daemon leaves here as well. A code of 0 or below is returned as 0.
    if (!goOn) return m.StartupExitCode > 0 ? m.StartupExitCode : 0;

    bool ranEngine = false;
    try {
        ranEngine = SecondPhase(m);
    } catch (const EKAVHaltException& e) {
        PrintLine(m.ErrorOutput, m.Conv(), u"Error: " + MessageOf(e));
        m.SetExitCode(e.ExitCode);
    } catch (const std::exception& e) {
        PrintLine(m.ErrorOutput, m.Conv(), u"Error: " + MessageOf(e));
        m.SetExitCode(3);
    }
    // Runs after a failed second phase too. The flag is set only by a process that wrote the file,
    // so stop or pid, for example, never removes the file of a running daemon.
    if (m.PidFileWritten) ::unlink(UnicodeToSystemCharset(m.PidFileName).c_str());
    if (m.Run) {
        m.Run->FlushLog();
        if (m.Run->ExitCode > 0) m.SetExitCode(m.Run->ExitCode);
        // The run object may have reopened the log under the same handle.
        if (m.LogFile != nullptr) m.LogFile = m.Run->Output();
        m.Run.reset();
    }
    // Closed only after the run object is gone, since that object writes to the same handle.
    if (m.LogFile != nullptr) std::fclose(m.LogFile);
    if (ranEngine) {
        // Nothing after this line runs, so all the clean-up has to stand above it.
        if (m.KillSelf) ::kill(::getpid(), SIGKILL);
        // An engine that ended with no stop signal received did so on its own. Code 7 then
        // replaces whatever code was set before, the one from the run object included.
        if (!StopSignalReceived()) m.StartupExitCode = 7;
    }
    return m.StartupExitCode > 0 ? m.StartupExitCode : 0;
}

}  // namespace nuv
