// The run object's full form: the engine run and the log lines of the
// engine's events. Everything here runs in the main thread; the handlers
// run inside the engine's synchronised calls.
#include <unistd.h>

#include "app/nuv_kav_cli_run.h"
#include "app/nuv_kav_cli_signals.h"
#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_backup_file.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

const char16_t* const kPrivilegeNames[] = {u"USER", u"ADMIN", u"NETOWNER", u"SERVOWNER"};
const char16_t* const kPasswordUsageNames[] = {u"Static", u"Dynamic/EMail", u"Dynamic/Server"};
const char16_t* const kServiceSoundNames[] = {
    u"COURTESY", u"COURTESY EMPTY NETWORK", u"ROGER (RADIO EOT)", u"NO CONNECTION", u"REJECT", u"CONNECT",
    u"ERROR",    u"RADIO BOT",              u"SERVER BOT",        u"SERVER EOT",    u"DISCONNECT"};
const char16_t* const kSignalNames[] = {u"PTT", u"COS", u"LIGHT", u"CONNECT"};

UnicodeString NameOf(const char16_t* const* table, size_t count, size_t index) {
    return index < count ? UnicodeString(table[index]) : IntToStrU(static_cast<int32_t>(index));
}

}  // namespace

TKAVRunFull::TKAVRunFull(const TKAVSetupData& setup, std::FILE* output) : TKAVRun(setup, output) {}

TKAVRunFull::~TKAVRunFull() {
    if (engine_) {
        engine_->RequestStop(UnicodeString());
        engine_->TerminateAndWait();
        engine_.reset();
    }
}

void TKAVRunFull::RequestStop(const UnicodeString& reason) {
    TKAVRun::RequestStop(reason);
    if (engine_) engine_->RequestStop(reason);
}

void TKAVRunFull::ReopenLog() {
    if (engine_) engine_->PostReopenLog();
}

void TKAVRunFull::CreateEngine(uint8_t initMask, const UnicodeString& configFile,
                               const UnicodeString& audioInitCatchStd) {
    engine_ = std::make_unique<TKAVManager>(
        initMask, refs_, configFile, UnicodeToSystemCharset(setup_.Radio.IdNoSoundListFileName),
        [this](TKAVManager& e) { InstallEngineEventHandlers(e); }, UnicodeToSystemCharset(audioInitCatchStd),
        CreateConverterPlatformObject());
    engine_->WaitThreadsStarted();
}

void TKAVRunFull::InstallEngineEventHandlers(TKAVManager& e) {
    // The radio wires are made and switched on here, before the engine
    // thread exists: from then on its signaler is the engine thread's alone.
    wiresOk_ = OpenRadioWires(e);
    if (wiresOk_) {
        e.SetRadioEnabled(true);
        LogRadioInterfaceStatus(e);
    }
    auto line = [this](const char16_t* text) { return [this, text] { Log(text); }; };
    e.OnLogText = [this] {
        UnicodeString text;
        bool any = false;
        while (engine_ && engine_->PopLogLine(text)) {
            WriteLogLine(text);
            any = true;
        }
        if (any) FlushLog();
    };
    e.OnReopenLog = [this] { ReopenOutput(); };
    e.OnSystemManagerRequestStart = line(u"Start request to KAV System manager");
    e.OnSystemManagerConnecting = [this](const UnicodeString& host, int32_t port) {
        Log(u"Connecting to KAV System Manager: " + ServerText(host) + u":" + IntToStrU(port) + u" ...");
    };
    e.OnSystemManagerConnected = line(u"Connected to KAV System Manager: OK");
    e.OnSystemManagerError = [this](int32_t code, const UnicodeString& t1, const UnicodeString& t2) {
        UnicodeString text = u"KAV System Manager error: " + ServerText(t1);
        if (DebugFlag) text += u": " + ServerText(t2);
        Log(text);
        if (RequestFlag) {
            if (code >= 0) ExitCode = code;
            if (engine_) engine_->RequestStop(u"Internal error");
        }
    };
    e.OnInvalidStaticPassword = [this](const UnicodeString& t) {
        UnicodeString text = u"KAV System Manager error: invalid static password";
        if (DebugFlag) text += u": " + ServerText(t);
        Log(text);
        if (RequestFlag) {
            ExitCode = 15;
            if (engine_) engine_->RequestStop(u"Internal error");
        }
    };
    e.OnDynamicPasswordRequested = [this](const UnicodeString& email) {
        Log(DynamicPasswordRequestedText(DebugFlag, ServerText(email)));
    };
    e.OnStaticPasswordRequested = [this](const UnicodeString& email) {
        Log(StaticPasswordRequestedText(DebugFlag, ServerText(email)));
    };
    e.OnRegistered = [this] {
        Log(u"A new static password was sent to the email: " + ServerText(engine_->RegisteredEMail()));
        if (RequestFlag) {
            ExitCode = 0;
            engine_->RequestStop(UnicodeString());
        }
    };
    e.OnGotDynamicPassword = [this](const UnicodeString&, bool oneShot) {
        Log(DebugFlag ? u"Got dynamic password: ***" : u"Got dynamic password");
        if (oneShot && RequestFlag) engine_->RequestStop(UnicodeString());
    };
    e.OnProxyConnecting = [this](uint8_t type, const UnicodeString& host, int32_t port) {
        Log(ConnectingToProxyText(type, ServerText(host), port));
    };
    e.OnProxyConnected = line(u"Connected to proxy-server: OK");
    e.OnProxyConnectError = [this](uint8_t, const UnicodeString& text) {
        Log(u"Error of connecting to proxy-server: " + ServerText(text));
        if (RequestFlag) engine_->RequestStop(u"Proxy connect error");
    };
    e.OnServerConnecting = [this](const UnicodeString& host, int32_t port) {
        Log(ConnectingToServerText(ServerText(host), port));
    };
    e.OnServerConnected = line(u"Connected to KAV Server: OK");
    e.OnServerConnectError = [this](const UnicodeString& text) {
        Log(u"Error of connecting to KAV Server: " + ServerText(text));
    };
    e.OnPeerDisconnected = line(u"Peer disconnected");
    e.OnDisconnecting = line(u"Disconnecting ...");
    e.OnDisconnected = line(u"Disconnected OK");
    e.OnBackupModeChanged = [this](bool on) {
        if (setup_.System.LogBackupServerMode) Log(BackupServerModeText(on));
    };
    e.OnServerTimedOut = line(u"Server timed out");
    e.OnServerTimeoutHard = line(u"Server timeout HARD");
    e.OnSessionExpired = line(u"Session expired");
    e.OnHandshakeRequest = [this](int32_t version, const UnicodeString& loginLine) {
        UnicodeString text = u"Handshake request as " + IntToStrU(version) + u" client version";
        const UnicodeString shown = ServerText(loginLine);
        if (DebugFlag && !shown.empty()) text += u": " + MaskLoginLinePasswords(shown);
        Log(text);
    };
    e.OnHandshaked = [this](int32_t last, int32_t server, const UnicodeString& text) {
        UnicodeString l = u"Handshaked: client last version " + IntToStrU(last) + u"; server version " +
                          IntToStrU(server);
        if (DebugFlag) l += u"; " + ServerText(text);
        Log(l);
    };
    e.OnLoginPhase1 = line(u"Login phase 1 ...");
    e.OnLoggedInPhase1 = [this](uint8_t level) {
        Log(u"Logged in at phase 1 as " + NameOf(kPrivilegeNames, 4, level));
    };
    e.OnLoginPhase2 = line(u"Login phase 2 ...");
    e.OnLoggedInPhase2 = line(u"Logged in at phase 2");
    e.OnLoginPhase3 = line(u"Login phase 3 ...");
    e.OnLoggedInPhase3 = line(u"Logged in at phase 3");
    e.OnServerProtocolError = [this](int32_t, const UnicodeString& t1, const UnicodeString& t2) {
        UnicodeString text = u"KAV server protocol error";
        if (!t1.empty()) text += u": " + ServerText(t1);
        if (DebugFlag && !t2.empty()) text += u": " + ServerText(t2);
        Log(text);
    };
    e.OnLoginWrongPassword = [this](uint8_t usage, const UnicodeString& t1, const UnicodeString&) {
        UnicodeString text = u"KAV server answer: WRONG AUTH DATA OR PASSWORD: " +
                             NameOf(kPasswordUsageNames, 3, usage);
        if (DebugFlag) text += u": " + ServerText(t1);
        Log(text);
    };
    auto answer = [this](const UnicodeString& t) { Log(u"KAV server answer: " + ServerText(t)); };
    e.OnLoginBlocked = answer;
    e.OnLoginError = answer;
    e.OnLoginDuplicate = answer;
    e.OnLoggedIn = [this] { accessLevel_ = engine_->AccessLevel(); };
    e.OnUnknownMarker = [this](uint8_t marker) { Log(u"Unknown marker " + IntToStrU(marker)); };
    e.OnClientList = [this] { engine_->PopLatestClientList(); };
    auto count = [this](const char16_t* text) {
        return [this, text](int32_t n) { Log(UnicodeString(text) + IntToStrU(n)); };
    };
    e.OnBlockedList = count(u"Blocked clients: ");
    e.OnMutedList = count(u"Muted clients: ");
    e.OnAdminList = count(u"Administrators: ");
    e.OnAccessList = count(u"Access list: ");
    e.OnModes = count(u"Modes: ");
    e.OnNotices = count(u"Notices: ");
    e.OnNetworksList = count(u"Networks: ");
    e.OnRxStarted = [this](const TKAVClientRec& talker) {
        if (!setup_.System.LogRx) return;
        Log(u"RX is started: " + ServerText(talker.Id) + UnicodeString(1, setup_.System.LogRxDelimiter) +
            ServerText(talker.Name));
    };
    e.OnRxStopped = [this](int32_t a, int32_t b, int32_t c, int32_t d) {
        if (!setup_.System.LogRx) return;
        UnicodeString text = u"RX is stopped";
        if (setup_.System.LogTiming) text += u": " + FormatLoopStatistics(static_cast<uint32_t>(a), b, c, d);
        Log(text);
    };
    e.OnRxAborted = [this] {
        if (setup_.System.LogRx) Log(u"RX is aborted");
    };
    e.OnRxTimeAlignSkipped = [this](int32_t n) { Log(u"PROTO: RX time align: skipped audio: " + IntToStrU(n)); };
    e.OnRxPoolUnderflow = line(u"RX: Buffer pool underflow");
    e.OnTxRejected = line(u"TX is rejected");
    e.OnTxApproved = [this] {
        if (setup_.System.LogTx) Log(u"TX is approved and started");
    };
    e.OnTxDataEnded = line(u"TX data ended");
    e.OnPttChanged = [this] {
        if (setup_.System.LogPtt) Log(engine_->PttKeyed() ? u"PTT: ON" : u"PTT: OFF");
    };
    e.OnNetworkSwitched = [this](bool on) { Log(on ? u"Started" : u"Stopped"); };
    e.OnAudioPoolUnderflow = line(u"Audio: Buffer pool underflow");
    e.OnAudioReinitialized = [this] {
        if (setup_.System.LogReinitAudioEngine) Log(u"Audio engine was reinitialized");
    };
    e.OnAudioNotResponding = [this] {
        Log(u"FATAL: Audio is not responding: check your sound card or power supply");
        RunAudioDeadScript();
    };
    e.OnAudioThreadNotFinished = [this] {
        if (KillAtExit) KillAtExit();
    };
    e.OnServiceSoundStarted = [this](uint8_t kind) {
        if (setup_.System.LogControlSound)
            Log(u"Service sound is started: " + NameOf(kServiceSoundNames, 11, kind) + u" [INTERNAL]");
    };
}

void TKAVRunFull::HandleBackupServerChanged(const UnicodeString& host, const UnicodeString& backupHost,
                                            int32_t port, int32_t backupPort) {
    BackupHost = backupHost;
    BackupPort = backupPort;
    BackupFound = true;
    try {
        SaveBackupServerEntry(setup_.System, host, backupHost, port, backupPort);
    } catch (const std::exception& e) {
        Log(u"Saving backup server info: " + SystemCharsetToUnicode(e.what()));
        return;
    }
    Log(u"New Backup server: " + ServerText(backupHost) + u":" + IntToStrU(backupPort));
}

bool TKAVRunFull::OpenRadioWires(TKAVManager& e) {
    bool ok = true;
    const UnicodeString* specs[] = {&setup_.Radio.PTT, &setup_.Radio.COS, &setup_.Radio.LIGHT,
                                    &setup_.Radio.CONNECT};
    for (int k = 0; k < 4; ++k) {
        if (specs[k]->empty()) continue;
        try {
            UnicodeString error;
            if (!e.CreateRadioLine(static_cast<TKAVIfcSignalType>(k), *specs[k], error)) ok = false;
        } catch (const std::exception&) {
            ok = false;
        }
    }
    if (!setup_.Radio.STATIC.empty()) {
        try {
            TKAVIfcErrorList errors;
            e.CreateStaticLines(setup_.Radio.STATIC, errors);
            for (const auto& err : errors)
                if (!err.Error.empty()) ok = false;
        } catch (const std::exception&) {
            ok = false;
        }
    }
    if (ok && setup_.Manager.DynamicPasswordMode != dpm_NO) {
        if (setup_.Manager.ManagerAddress.empty()) {
            Log(u"Error: KAVSystemManager address is empty");
            ok = false;
        } else if (setup_.Manager.ManagerPort <= 0) {
            Log(u"Error: KAVSystemManager port is invalid");
            ok = false;
        }
    }
    return ok;
}

void TKAVRunFull::LogRadioInterfaceStatus() {
    if (engine_) LogRadioInterfaceStatus(*engine_);
}

void TKAVRunFull::LogRadioInterfaceStatus(TKAVManager& e) {
    Log(u"Radio interface status:");
    TKAVSignaler& signaler = e.Signaler();
    auto describe = [](const TKAVSignalInfo& info, const UnicodeString& device) {
        const size_t t = info.IfcType < 6 ? info.IfcType : 0;
        return UnicodeString(KAVRadioIfcTypes[t].Name) + u":" + device + u":" + info.WireName + u":" +
               (info.Inverted ? u"INVERTED" : u"NORMAL") + u": " + (info.Opened ? u"ON" : u"OFF");
    };
    for (int k = 0; k < 4; ++k) {
        const auto kind = static_cast<TKAVIfcSignalType>(k);
        if (!signaler.HasLine(kind)) {
            Log(u"  " + UnicodeString(kSignalNames[k]) + u": not used");
            continue;
        }
        const TKAVSignalInfo info = signaler.GetLineInfo(kind);
        Log(u"  " + UnicodeString(kSignalNames[k]) + u": " + describe(info, info.DeviceName));
    }
    if (signaler.StaticLineCount() == 0) {
        Log(u"  STATIC: not used");
        return;
    }
    for (int32_t i = 0; i < signaler.StaticLineCount(); ++i) {
        const TKAVSignalInfo info = signaler.GetStaticLineInfo(i);
        Log(u"  STATIC[" + IntToStrU(i + 1) + u"]: " + describe(info, info.Device));
    }
}

// Serves the engine's events and the signal requests until its thread ends.
void TKAVRunFull::WaitEngine() {
    while (!engine_->Finished()) {
        WaitMainThreadEvents(1000);
        if (const int32_t sig = TakePendingStopSignal(); sig != 0) RequestStop(SignalName(sig));
        if (TakeReopenLogRequest()) ReopenLog();
    }
    engine_->WaitFor();
}

void TKAVRunFull::Run(TSetupWarningsArray&) {
    // A stop signal that came before the run still stops it.
    if (StopSignalReceived()) RequestStop(SignalName(TakePendingStopSignal()));
    if (!wiresOk_) {
        engine_->RequestStop(u"Configuration error");
        WaitEngine();
        engine_->SetRadioEnabled(false);
        return;
    }

    login_ = std::make_unique<TKAVLoginInfo>(setup_.Auth);
    engine_->SetLoginInfo(login_.get());

    server_ = std::make_unique<TKAVServer>();
    server_->Host = setup_.Server.ServerAddress;
    server_->Port = setup_.Server.ServerPort;
    server_->MainUseProxy = setup_.Server.MainServerUseProxy;
    server_->BackupUseProxy = setup_.Server.MainServerUseProxy;
    if (BackupFound) {
        server_->BackupHost = BackupHost;
        server_->BackupPort = BackupPort;
    }
    server_->OnBackupServerChanged = [this](const UnicodeString& h, const UnicodeString& bh, int32_t p,
                                            int32_t bp) { HandleBackupServerChanged(h, bh, p, bp); };

    const TKAVServerParameters& sv = setup_.Server;
    const TKAVCfgSection_Radio& rd = setup_.Radio;
    engine_->SetVisibleStatus(sv.VisibleStatus);
    engine_->SetPretendVersion(sv.PretendAsVersion);
    engine_->SetNetworkName(sv.Network);
    engine_->SetMainServer(server_.get());
    engine_->SetServerReconnectCount(sv.ServerReconnectCount);
    engine_->SetServerReconnectInterval(static_cast<int32_t>(sv.ServerReconnectInterval));
    engine_->SetInvalidPasswordGuardTime(sv.InvalidStaticPasswordGuardTime);
    engine_->SetTxStartGap(sv.TxStartGap);
    engine_->SetDtmfTimeout(rd.DtmfTimeout);
    engine_->SetDtmfReconnectInterval(rd.DtmfCommandReconnectInterval);
    engine_->SetCourtesyDelay(rd.CourtesyDelay);
    engine_->SetSquelchSettlingTime(rd.SquelchSettlingTime);
    engine_->SetCtcssWakeTime(static_cast<int32_t>(rd.CTCSSWakeTime));
    engine_->SetSkipShortTime(rd.SkipShortTime);
    engine_->SetPttEnabled(rd.PttEnabled);
    engine_->SetCosEnabled(rd.CosEnabled);
    engine_->SetResetCosDetectorOnTxReject(rd.ResetCosDetectorOnTxReject, rd.ResetCosDetectorOnTxRejectDelay);
    engine_->SetCarrierTimes(int32_t(std::min<uint32_t>(rd.CarrierCatchTime, 5000)),
                             int32_t(std::min<uint32_t>(rd.CarrierLostTime, 5000)));
    TSection_Manager manager = setup_.Manager;
    manager.Latency = ClampZeroTo60000(manager.Latency);
    engine_->SetManagerSettings(manager);

    if (!engine_->RadioEnabled()) {
        engine_->PostSetRadioEnabled(true);
        while (!engine_->RadioEnabled() && !engine_->Finished()) WaitMainThreadEvents(20);
    }
    engine_->PostSetNetworkEnabled(true);
    WaitEngine();
    engine_->SetRadioEnabled(false);
    if (const std::exception_ptr fatal = engine_->FatalException()) {
        try {
            std::rethrow_exception(fatal);
        } catch (const std::exception& ex) {
            Log(u"KAV engine terminated with fatal exception: " + SystemCharsetToUnicode(ex.what()));
        } catch (...) {
            Log(u"KAV engine terminated with fatal exception");
        }
    }
    if (const UnicodeString reason = engine_->StopReason(); !reason.empty()) Log(u"Aborted [" + reason + u"]");
    FlushLog();
}

std::unique_ptr<TKAVRun> CreateFullRunObject(uint8_t initMask, const TKAVSetupData& setup,
                                             const UnicodeString& configFile, std::FILE* output,
                                             bool debugFlag, const UnicodeString& audioInitCatchStd) {
    auto run = std::make_unique<TKAVRunFull>(setup, output);
    run->DebugFlag = debugFlag;
    run->CreateEngine(initMask, configFile, audioInitCatchStd);
    return run;
}

void RunEngine(TKAVRun& run, bool backupFound, const UnicodeString& backupHost, int32_t backupPort,
               TSetupWarningsArray& warnings) {
    auto* full = dynamic_cast<TKAVRunFull*>(&run);
    if (full == nullptr) throw Exception("the engine run needs the full run object");
    full->BackupFound = backupFound;
    full->BackupHost = backupHost;
    full->BackupPort = backupPort;
    full->Run(warnings);
}

}  // namespace nuv
