/*
 * Runs the thread that probes the main server and reports the outcome of its probes. StartCheck
 * and StopCheck queue a command and signal the connection's waiter; Execute takes the commands
 * and, while mode_ is not 0, alternates Probe with a pause. The target passes from the caller to
 * the thread through pending_, under targetLock_, and ApplyCommands copies it to target_, the only
 * one the probes read. A stop from outside goes through TerminateAndAbort, which ends a wait and,
 * once a first connect has been made, also shuts the socket.
 */
#include "net/nuv_kav_cli_checkmain.h"

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_exception.h"

namespace nuv {

namespace {

// An empty text, a sign or a blank fails, so the caller trims the line first.
bool IsDecimalNumber(const AnsiString& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

TKAVCheckMain::TKAVCheckMain(int32_t checkServerIntervalSec, const TKAVConnectionMaker& maker)
    : maker_(maker),
      connection_(maker.NewConnection(true)),
      converter_(std::make_unique<TAnsiUnicodeConverter>()) {
    SetCheckInterval(checkServerIntervalSec);
    converter_->SetPlatformObject(maker.PlatformObject);
}

TKAVCheckMain::~TKAVCheckMain() {
    // The thread uses the connection, the converter and the queue, so it has to be stopped and
    // waited for before these members are destroyed.
    if (Started() && !Finished()) TerminateAndAbort();
    WaitFor();
}

void TKAVCheckMain::SetCheckInterval(int32_t seconds) {
    const int32_t s = ClampCheckServerInterval(seconds);
    checkIntervalSec_ = s;
    // The loop reads only this value, when it begins a pause; a pause already running keeps its
    // old length, since nothing is signalled here.
    checkIntervalMs_ = s * 1000;
}

// Only the pointer is kept: the record and what it points to must still be valid at each later
// StartCheck. With null, StartCheck queues a target with an empty host and port 0.
void TKAVCheckMain::SetParameters(const TKAVCheckMainParameters* parameters) { parameters_ = parameters; }

void TKAVCheckMain::StartCheck() {
    {
        Target t;
        if (parameters_) {
            if (parameters_->Server) {
                t.Host = parameters_->Server->Host;
                t.Port = parameters_->Server->Port;
                t.UseProxy = parameters_->Server->MainUseProxy;
            }
            if (parameters_->LoginInfo) t.LoginCharset = parameters_->LoginInfo->Account().CharsetName;
            t.ClientVersion = parameters_->ClientVersion;
        }
        std::lock_guard<std::mutex> guard(targetLock_);
        // The target must be in place before the command is queued, or the thread could take the
        // command and copy the previous target.
        pending_ = std::move(t);
    }
    commands_.PushCommand(CHECKER_CMD_START);
    // A signal, not Wake: a probe under way runs to its end (a wake would
    // cut its connect short and report a false failure); the command is
    // taken right after it.
    connection_->Waiter->Signal();
}

void TKAVCheckMain::StopCheck() {
    commands_.PushCommand(CHECKER_CMD_STOP);
    connection_->Waiter->Signal();
}

void TKAVCheckMain::TerminateAndAbort() {
    Terminate();
    try {
        // Until the thread has come back from its first connect, only the wake below may touch the
        // connection from here. Terminate comes first so that the woken loop finds the flag set.
        if (connectionOwned_) {
            connection_->Abort();
            connection_->Shutdown();
        }
        connection_->Wake();
    } catch (...) {
        // Stopping goes on whatever the socket says.
    }
}

void TKAVCheckMain::StopConnection() noexcept {
    try {
        connection_->Abort();
    } catch (...) {
    }
}

void TKAVCheckMain::ApplyCommands() {
    void* items[8];
    // At most eight commands are taken in one call; the rest stay queued, and Execute looks at the
    // count again on its next round.
    const int32_t n = commands_.PopMany(items, 8);
    struct FreeItems {
        void** items;
        int32_t n;
        // Runs on every way out, so the popped commands are freed even when copying the target
        // throws.
        ~FreeItems() {
            for (int32_t i = 0; i < n; ++i) TKAVCLICheckerQueue::FreeCommand(items[i]);
        }
    } freeItems{items, n};
    for (int32_t i = 0; i < n; ++i) {
        switch (TKAVCLICheckerQueue::CommandOf(items[i])) {
            case CHECKER_CMD_START: {
                {
                    std::lock_guard<std::mutex> guard(targetLock_);
                    // Copied, not moved: two starts taken together both read pending_, and the
                    // second must still find the newest target there.
                    target_ = pending_;
                }
                if (mode_ != 1) {
                    mode_ = 1;
                    successesLeft_ = SuccessesNeeded;
                    probeBackup_ = false;
                }
                break;
            }
            case CHECKER_CMD_STOP: mode_ = 0; break;
            default: break;
        }
    }
}

void TKAVCheckMain::Pause(int32_t ms) {
    // A queued command is taken at once instead (its signal may have been
    // consumed by the probe's own waits).
    if (commands_.Count() > 0 || Terminated()) return;
    connection_->Wait(ms);
}

void TKAVCheckMain::Execute() {
    // Nothing is probed until the first signal arrives.
    connection_->Wait(-1);
    while (!Terminated()) {
        try {
            if (commands_.Count() > 0) ApplyCommands();
            if (mode_ != 0) {
                const bool cycleEnded = Probe();
                if (Terminated()) break;
                Pause(cycleEnded ? checkIntervalMs_.load() : RetryDelayMs);
            } else if (commands_.Count() == 0) {
                connection_->Wait(-1);
            }
        } catch (const std::exception& e) {
            if (OnThreadError) {
                try {
                    OnThreadError(SystemCharsetToUnicode(ExceptionEventText(e)));
                } catch (...) {
                }
            }
            // Never spin on a failure that repeats.
            StopConnection();
            if (!Terminated() && commands_.Count() == 0) {
                try {
                    connection_->Wait(1000);
                } catch (...) {
                }
            }
        }
    }
    StopConnection();
    SetRunning(false);
    SetFinished(true);
}

// Each success lowers successesLeft_, 3, 2, 1, 0: the first two return false and RetryDelayMs
// follows, the third reports the server and returns true, so the check interval follows. Any
// failure puts the count back to 3. After 0 it stays there, so each further success reports again.
bool TKAVCheckMain::Probe() {
    try {
        connection_->SetHost(target_.Host);
        connection_->SetPort(target_.Port);
        ApplyConnectionMaker(*connection_, maker_, target_.UseProxy);
        try {
            connection_->ConnectBlocking();
        } catch (...) {
            connectionOwned_ = true;
            throw;
        }
        connectionOwned_ = true;
        const int32_t code = connection_->LastSocketError();
        // A connect can return with an error left on the socket; raising it here sends it down the
        // same path as a connect that throws.
        if (code != 0) RaiseConnectError(FormatSocketError(code, SystemCharsetToUnicode(OsErrorText(code))));
        try {
            ProbeExchange();
        } catch (...) {
            StopConnection();
            throw;
        }
    } catch (const std::exception& e) {
        StopConnection();
        successesLeft_ = SuccessesNeeded;
        // A probe cut short by the stop of the thread is no finding.
        if (!Terminated() && OnCheckResult)
            OnCheckResult(probeBackup_, connection_->Host, connection_->Port, false, SystemCharsetToUnicode(e.what()));
        return true;
    }
    try {
        connection_->Abort();
    } catch (...) {
        return true;
    }
    if (OnCheckResult) OnCheckResult(probeBackup_, connection_->Host, connection_->Port, true, u"OK");
    if (successesLeft_ > 0) --successesLeft_;
    if (successesLeft_ == 0) {
        if (OnServerAvailable) OnServerAvailable(probeBackup_);
        return true;
    }
    return false;
}

void TKAVCheckMain::ProbeExchange() {
    if (Terminated()) RaiseConnectError(u"stopped");
    converter_->SetCharset(target_.LoginCharset);
    TKAVAccount account;
    ClearAccount(account);
    account.EMailAddress = u"@";
    account.CharsetName = u"ASCII";
    TKAVLoginInfo anonymous(account);
    anonymous.MakeAnonymous();
    const AnsiString login = BuildLoginLine(target_.ClientVersion, anonymous, UnicodeString(), 0, *converter_);
    connection_->WriteAll(login.data(), static_cast<int32_t>(login.size()));

    AnsiString line;
    connection_->ReadLine(line, MaxAnswerLine);
    if (connection_->ReadTimedOut) RaiseReadTimedout();
    // The server's first line must be a bare number, the second a tag line holding both "AL" and
    // "SV"; anything else counts as a failed probe.
    if (!IsDecimalNumber(TrimA(line))) RaiseInvalidServerResponse(u"Invalid last client version", line);

    connection_->ReadLine(line, MaxAnswerLine);
    if (connection_->ReadTimedOut) RaiseReadTimedout();
    TagElementTable table;
    table.Elements = tags_;
    table.Capacity = 64;
    const int32_t count = ParseTagElements(table, line.data(), static_cast<int32_t>(line.size()));
    if (count <= 0 || !FindTagElement(table, "AL", 2) || !FindTagElement(table, "SV", 2))
        RaiseInvalidServerResponse(u"Could be not KAV server", line);
}

}  // namespace nuv
