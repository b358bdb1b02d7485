// The run object's full form: the engine run and the log lines of the
// engine's events. Everything here runs in the main thread; the handlers
// run inside the engine's synchronised calls.
#include <unistd.h>

#include "app/nuv_kav_cli_run.h"
#include "app/nuv_kav_cli_signals.h"
#include "engine/nuv_kav_cli_dtmf.h"
#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_backup_file.h"
#include "net/nuv_kav_dyn_pass_file.h"
#include "net/nuv_kav_message.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

// Indexed by the access level the protocol reports, so the order is fixed. The callers pass the
// count 4 themselves and have to be changed along with the table.
const char16_t* const kPrivilegeNames[] = {u"USER", u"ADMIN", u"NETOWNER", u"SERVOWNER"};
const char16_t* const kPasswordUsageNames[] = {u"Static", u"Dynamic/EMail", u"Dynamic/Server"};
// Indexed by the service sound's number. The count 11 is repeated in the OnServiceSoundStarted
// handler, both for the name and for the range test before the cast.
const char16_t* const kServiceSoundNames[] = {
    u"COURTESY", u"COURTESY EMPTY NETWORK", u"ROGER (RADIO EOT)", u"NO CONNECTION", u"REJECT", u"CONNECT",
    u"ERROR",    u"RADIO BOT",              u"SERVER BOT",        u"SERVER EOT",    u"DISCONNECT"};
// The order has to match the values of TKAVIfcSignalType, since LogRadioInterfaceStatus uses one
// counter for the name and for the cast.
const char16_t* const kSignalNames[] = {u"PTT", u"COS", u"LIGHT", u"CONNECT"};

// A value outside the table is shown as its number: level 7 with four names gives "7". A value
// from the server can thus never read past the end of a table.
UnicodeString NameOf(const char16_t* const* table, size_t count, size_t index) {
    return index < count ? UnicodeString(table[index]) : IntToStrU(static_cast<int32_t>(index));
}

}  // namespace

TKAVRunFull::TKAVRunFull(const TKAVSetupData& setup, std::FILE* output) : TKAVRun(setup, output) {}

TKAVRunFull::~TKAVRunFull() {
    // The engine has to go first. It was given plain pointers to login_ and server_, and both are
    // declared after engine_, so the automatic order of destruction would free them while the
    // engine still exists. Its handlers also capture this object.
    if (engine_) {
        engine_->RequestStop(UnicodeString());
        engine_->TerminateAndWait();
        engine_.reset();
    }
}

void TKAVRunFull::RequestStop(const UnicodeString& reason) {
    // The flag is set even when no engine exists yet, so StopRequested answers correctly at any
    // time; the engine gets the reason as well.
    TKAVRun::RequestStop(reason);
    if (engine_) engine_->RequestStop(reason);
}

void TKAVRunFull::ReopenLog() {
    // Nothing is switched here. The request goes to the engine, and the stream itself is changed
    // in the OnReopenLog handler through ReopenOutput. Without an engine the call does nothing.
    if (engine_) engine_->PostReopenLog();
}

void TKAVRunFull::CreateEngine(uint8_t initMask, const UnicodeString& configFile,
                               const UnicodeString& audioInitCatchStd) {
    // engine_ is assigned only when make_unique has returned. The creation hook therefore works on
    // its parameter e, and the handlers that test engine_ for null can cope with a call that comes
    // before the assignment.
    engine_ = std::make_unique<TKAVManager>(
        initMask, refs_, configFile, UnicodeToSystemCharset(setup_.Radio.IdNoSoundListFileName),
        [this](TKAVManager& e) {
            // Installed before the wires are opened, so the handlers are in place from the first
            // thing the engine does with the radio.
            InstallEngineEventHandlers(e);
            if (Use == ru_Station) {
                // The radio wires are made and switched on here, before the
                // engine thread exists: from then on its signaler is the
                // engine thread's alone.
                wiresOk_ = OpenRadioWires(e);
                // A wire that fails does not raise here. The result is kept in wiresOk_, and Run
                // later ends the engine with a configuration error.
                if (wiresOk_) {
                    e.SetRadioEnabled(true);
                    LogRadioInterfaceStatus(e);
                }
            }
            e.OnBeforeStart = [this](TKAVManager& m) {
                // The settings come first: LogDtmfCommands reads the commands back from the
                // engine, where HandOverSettings has just put them.
                HandOverSettings(m);
                if (Use == ru_Station) LogDtmfCommands(m);
            };
            if (RoutesCaptureLevels()) {
                e.OnCaptureLevel = [this](int32_t level) {
                    // Tested on each call because a tool sets and clears the function while the
                    // engine runs, and calling an empty std::function raises.
                    if (ToolCaptureLevel) ToolCaptureLevel(level);
                };
                // Replaces the handler installed above, so this has to stay behind
                // InstallEngineEventHandlers. A level tool then prints no line when the audio
                // engine is reinitialized.
                e.OnAudioReinitialized = [] {};
            }
            // The meter shows what would go to the server: each captured
            // block through the input filter and the transmit AGC.
            if (Use == ru_ServerLevel) e.SetMeterMode(true);
        },
        UnicodeToSystemCharset(audioInitCatchStd),
        CreateConverterPlatformObject());
    // Returns to the caller only when the engine's threads have started.
    engine_->WaitThreadsStarted();
}

// Fills the engine's event slots with lambdas that capture this object, so the engine must not
// outlive it; the destructor sees to that. Simple events log one fixed line, events with switches
// test them when they fire, and the longer ones go to the Handle methods. Texts from outside pass
// through ServerText before they are logged.
void TKAVRunFull::InstallEngineEventHandlers(TKAVManager& e) {
    if (EngineTickSource) e.TickSource = EngineTickSource;
    // Makes a handler for a fixed line. Only the pointer is captured, so the text has to be a
    // literal or something else that lives as long as the engine.
    auto line = [this](const char16_t* text) { return [this, text] { Log(text); }; };
    e.OnLogText = [this] {
        UnicodeString text;
        bool any = false;
        // Takes the whole queue in one go and flushes once at the end, so a burst of lines does
        // not cost one flush each.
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
        // The second text is detail for debug runs only.
        if (DebugFlag) text += u": " + ServerText(t2);
        Log(text);
        // Only the register and dynamic-password tools end on this error; a station just logs it.
        // A negative code leaves ExitCode as it was.
        if (RequestFlag) {
            if (code >= 0) ExitCode = code;
            if (engine_) engine_->RequestStop(u"Internal error");
        }
    };
    e.OnInvalidStaticPassword = [this](const UnicodeString& t) {
        UnicodeString text = u"KAV System Manager error: invalid static password";
        if (DebugFlag) text += u": " + ServerText(t);
        Log(text);
        // Same course as for a manager error above, but with a fixed exit code because this event
        // carries none.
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
        // For a tool this is the success case: the exit code becomes 0 and the engine is stopped
        // without a reason.
        if (RequestFlag) {
            ExitCode = 0;
            engine_->RequestStop(UnicodeString());
        }
    };
    e.OnGotDynamicPassword = [this](const UnicodeString&, bool oneShot) {
        // The password argument is left unnamed and a mask is logged, so the value stays out of
        // the log even in a debug run.
        Log(DebugFlag ? u"Got dynamic password: ***" : u"Got dynamic password");
        // Both conditions are needed: a station that receives a password goes on to log in with it
        // and must not be stopped here.
        if (oneShot && RequestFlag) engine_->RequestStop(UnicodeString());
    };
    e.OnFindDynamicPassword = [this](const UnicodeString& email, const UnicodeString& host, TKAVLoginInfo& info) {
        HandleFindDynamicPassword(email, host, info);
    };
    e.OnDynamicPasswordSaved = [this](const UnicodeString& email, const UnicodeString& host,
                                      const UnicodeString& password, bool oneShot) {
        HandleDynamicPasswordSaved(email, host, password, oneShot);
    };
    e.OnProxyConnecting = [this](uint8_t type, const UnicodeString& host, int32_t port) {
        Log(ConnectingToProxyText(type, ServerText(host), port));
    };
    e.OnProxyConnected = line(u"Connected to proxy-server: OK");
    e.OnProxyConnectError = [this](uint8_t, const UnicodeString& text) {
        Log(u"Error of connecting to proxy-server: " + ServerText(text));
        // A request tool gives up at the first proxy failure, while other runs only log it.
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
        // The line holds the login data, so it appears only in a debug run and with its password
        // elements masked.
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
        // The first text is shown in every run, the second only in a debug run; an empty one adds
        // no stray colon.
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
    // One handler shared by the blocked, error and duplicate answers, which differ only in the
    // text the server sent.
    auto answer = [this](const UnicodeString& t) { Log(u"KAV server answer: " + ServerText(t)); };
    e.OnLoginBlocked = answer;
    e.OnLoginError = answer;
    e.OnLoginDuplicate = answer;
    e.OnLoggedIn = [this] { HandleLoggedIn(); };
    e.OnNetworkChanged = [this] { HandleNetworkChanged(); };
    e.OnServerMessage = [this] {
        // The event carries no text. It is fetched from the engine here, and an empty one gives no
        // line.
        const UnicodeString text = engine_->GetServerMessage();
        if (!text.empty()) Log(AccessInfoText(ServerText(text)));
    };
    e.OnServerCheckResult = [this](uint8_t kind, const UnicodeString& host, int32_t port, uint8_t online,
                                   const UnicodeString& text) {
        if (setup_.System.LogCheckServer)
            Log(CheckServerStatusText(kind, ServerText(host), port, online != 0, ServerText(text)));
    };
    e.OnUnknownMarker = [this](uint8_t marker) { Log(u"Unknown marker " + IntToStrU(marker)); };
    e.OnClientList = [this] { HandleClientList(); };
    // The event's argument is the arrival time; the line counts the list
    // the protocol holds now.
    auto count = [this](const char16_t* text, auto size) {
        // The size function is applied to the engine when the event fires, not when the handler is
        // installed, so a single factory serves all the list events below.
        return [this, text, size](int32_t) {
            Log(UnicodeString(text) + IntToStrU(static_cast<int32_t>(size(*engine_))));
        };
    };
    e.OnBlockedList = count(u"Blocked clients: ", [](TKAVManager& m) { return m.GetBlockedClients().size(); });
    e.OnMutedList = count(u"Muted clients: ", [](TKAVManager& m) { return m.GetMutedClients().size(); });
    e.OnAdminList = count(u"Administrators: ", [](TKAVManager& m) { return m.GetAdmins().size(); });
    e.OnAccessList = count(u"Access list: ", [](TKAVManager& m) { return m.GetAccessList().size(); });
    e.OnModes = count(u"Modes: ", [](TKAVManager& m) { return m.GetModes().size(); });
    e.OnNotices = count(u"Notices: ", [](TKAVManager& m) { return m.GetNotices().size(); });
    e.OnNetworksList = count(u"Networks: ", [](TKAVManager& m) { return m.GetNetworks().size(); });
    e.OnMessageReceived = [this] { HandleMessageReceived(); };
    // The message is handed over with the event and freed when the handler returns;
    // HandleMessageSent only borrows it.
    e.OnMessageSent = [this](std::unique_ptr<TKAVMessage> m) {
        if (m) HandleMessageSent(*m);
    };
    e.OnRxStarted = [this](const TKAVClientRec& talker) {
        if (setup_.System.LogRx) Log(u"RX is started: " + TalkerText(talker));
    };
    // The switch is captured by reference and read at each event. It has to be a field of the
    // setup, which outlives the engine; a temporary passed here would be gone by the first call.
    auto timed = [this](const char16_t* text, const bool& on) {
        return [this, text, &on](int32_t period, int32_t audio, int32_t loops, int32_t waits) {
            if (!on) return;
            UnicodeString l = text;
            // The figures are formatted only when timing is asked for; otherwise the line is the
            // bare text.
            if (setup_.System.LogTiming)
                l += u": " + FormatLoopStatistics(static_cast<uint32_t>(period), audio, loops, waits);
            Log(l);
        };
    };
    e.OnRxStopped = timed(u"RX is stopped", setup_.System.LogRx);
    e.OnRxAborted = [this] {
        if (setup_.System.LogRx) Log(u"RX is aborted");
    };
    e.OnRxTimeAlignSkipped = [this](int32_t n) { Log(u"PROTO: RX time align: skipped audio: " + IntToStrU(n)); };
    e.OnRxPoolUnderflow = line(u"RX: Buffer pool underflow");
    e.OnTxRequested = line(u"TX is requested");
    e.OnTxRequestDiscarded = line(u"TX request is discarded");
    e.OnTxRejected = line(u"TX is rejected");
    e.OnTxApproved = [this] {
        if (setup_.System.LogTx) Log(u"TX is approved and started");
    };
    e.OnTxDataEnded = line(u"TX data ended");
    e.OnTxStopped = timed(u"TX is stopped", setup_.System.LogTx);
    e.OnTxAbortedByServer = timed(u"TX have been aborted by server", setup_.System.LogTx);
    e.OnCarrierOn = [this] {
        if (setup_.System.LogCarrier) Log(u"Carrier ON");
    };
    e.OnCarrierOff = [this] {
        if (setup_.System.LogCarrier) Log(u"Carrier OFF");
    };
    e.OnPttChanged = [this] {
        // The event has no argument, so the line shows the PTT state at the moment the handler
        // runs.
        if (setup_.System.LogPtt) Log(engine_->PttKeyed() ? u"PTT: ON" : u"PTT: OFF");
    };
    e.OnNetworkSwitched = [this](bool on) { Log(on ? u"Started" : u"Stopped"); };
    e.OnAudioPoolUnderflow = line(u"Audio: Buffer pool underflow");
    // This is the handler that CreateEngine replaces for the level tools.
    e.OnAudioReinitialized = [this] {
        if (setup_.System.LogReinitAudioEngine) Log(u"Audio engine was reinitialized");
    };
    e.OnAudioNotResponding = [this] {
        // Logged before the script starts, so the cause is in the log even when the script is
        // missing or fails.
        Log(u"FATAL: Audio is not responding: check your sound card or power supply");
        RunAudioDeadScript();
    };
    e.OnAudioThreadNotFinished = [this] {
        // Optional: the main program may leave it empty, and then nothing happens here.
        if (KillAtExit) KillAtExit();
    };
    e.OnServiceSoundStarted = [this](uint8_t kind) {
        if (!setup_.System.LogControlSound) return;
        // The range test comes before the cast, so an unknown number never becomes an enumeration
        // value. Kind 12, for example, has no file and is logged as "12 [INTERNAL]".
        UnicodeString file = kind < 11 ? engine_->GetServiceSoundFile(static_cast<TKAVServiceSound>(kind))
                                       : UnicodeString();
        if (file.empty()) file = u"INTERNAL";
        Log(u"Service sound is started: " + NameOf(kServiceSoundNames, 11, kind) + u" [" + file + u"]");
    };
    e.OnExternalSoundStarted = [this] {
        // Taken whatever the switch says, so the names never pile up.
        UnicodeString name;
        while (engine_->PopStartedExternalSound(name))
            if (setup_.System.LogExternalSound) Log(u"External sound is started: " + name);
    };
}

// A client record with every server text made visible, formatted.
UnicodeString TKAVRunFull::ClientText(const TKAVClientRec& rec, char16_t separator, const char* format) const {
    // Works on a copy: the escapes are for the log only, and the caller's record, whose Id may
    // still be needed for a reply, stays as received.
    TKAVClientRec shown = rec;
    for (UnicodeString* t : {&shown.Id, &shown.Name, &shown.Country, &shown.City, &shown.BandChannel,
                             &shown.Description})
        *t = ServerText(*t);
    TStringBldU out;
    out.Init(0);
    FormatClientRec(out, shown, separator, format);
    return out.ToString();
}

// The RX delimiter and the long or short form also apply to the peers of sent and received
// messages, which come through here too.
UnicodeString TKAVRunFull::TalkerText(const TKAVClientRec& rec) const {
    return ClientText(rec, setup_.System.LogRxDelimiter, setup_.System.LogRxLong ? "O C B D N I" : "O C");
}

// The access level as the protocol holds it now: a network change can
// change it after the login.
uint8_t TKAVRunFull::CurrentAccessLevel() const { return engine_->Protocol().AccessLevel(); }

void TKAVRunFull::HandleLoggedIn() {
    TKAVManager& m = *engine_;
    // Kept as the level HandleNetworkChanged compares with, so that a later change of network
    // reports a privilege only when it differs from the one at login.
    accessLevel_ = CurrentAccessLevel();
    UnicodeString id;
    m.Protocol().GetOwnClientId(id);
    const uint32_t features = m.GetServerFeatures();
    const int32_t speechLimit = m.GetSpeechLimitTime();
    const int32_t managerMode = m.GetServerManagerMode();
    const int64_t uptime = m.GetServerUptime();
    const UnicodeString family = m.GetServerFamilyVersion();
    WriteLogLine(ProtocolInitiatedText(m.GetServerKind(), ServerText(m.GetServerHost()),
                                       UnicodeToSystemCharset(m.GetServerPeerAddress()), m.GetServerPort(),
                                       ServerText(m.GetNetworkName())));
    // Left out when the server gave neither features nor a client id nor a speech limit.
    if (features != 0 || !id.empty() || speechLimit > 0)
        WriteLogLine(ProtocolExtensionsIdText(features, ServerText(id), speechLimit));
    // A negative mode or uptime counts as not given; zero is a real value and is enough to print
    // the line.
    if (managerMode >= 0 || !family.empty() || uptime >= 0)
        WriteLogLine(ServerInfoText(ServerText(family), managerMode, uptime));
    // The lines above are written without a flush and go out together here.
    FlushLog();
}

void TKAVRunFull::HandleNetworkChanged() {
    TKAVManager& m = *engine_;
    WriteLogLine(u"Network is changed by server: " + ServerText(m.GetNetworkName()));
    const uint8_t level = CurrentAccessLevel();
    // With level 0 stored, a change to 1 logs "New privilege: ADMIN" and stores 1; a further
    // network change at level 1 then logs nothing about it.
    if (level != accessLevel_) {
        accessLevel_ = level;
        WriteLogLine(u"New privilege: " + NameOf(kPrivilegeNames, 4, level));
    }
    const uint32_t features = m.GetServerFeatures();
    const int32_t speechLimit = m.GetSpeechLimitTime();
    const int32_t managerMode = m.GetServerManagerMode();
    const int64_t uptime = m.GetServerUptime();
    if (features != 0 || speechLimit > 0 || managerMode >= 0 || uptime > 0)
        WriteLogLine(ProtocolExtensionsText(features, managerMode, uptime, speechLimit));
    FlushLog();
}

void TKAVRunFull::HandleClientList() {
    // Taken whatever the switch says, so snapshots never pile up.
    const TKAVClientsArrayRef list = engine_->PopLatestClientList();
    const int mode = setup_.System.LogClientList;
    if (mode == clsm_NONE) return;
    // An unknown mode raises, but only after the list has been taken from the engine.
    if (mode != clsm_NUMBER && mode != clsm_FULL && mode != clsm_ID)
        throw Exception("Unknown client list mode");
    // A missing list counts as zero clients, so the count line is printed in any case.
    const int32_t n = list ? static_cast<int32_t>(list->size()) : 0;
    // Rendered once for the count and all client lines, so a long list carries one stamp and can
    // be recognised as a single snapshot.
    UpdateLogPrefix();
    WriteLogLineSamePrefix(u"Clients: " + IntToStrU(n));
    if (mode != clsm_NUMBER && list) {
        // The two formats differ only in the final I, so the id mode shows everything the full
        // mode does and one item more.
        const char* format = mode == clsm_FULL ? "VMLBDOCN" : "VMLBDOCNI";
        for (const TKAVClientRec& rec : *list)
            WriteLogLineSamePrefix(u"Client: " + ClientText(rec, setup_.System.LogClientListDelimiter, format));
    }
    FlushLog();
}

void TKAVRunFull::HandleMessageReceived() {
    // Handles all waiting messages in one call. Each is owned for one turn of the loop and freed
    // at its end, so nothing may keep a reference to it.
    while (std::unique_ptr<TKAVMessage> m = engine_->PopIncomingMessage()) {
        // The heading, the text lines and the reply note of one message share this stamp.
        UpdateLogPrefix();
        WriteLogLineSamePrefix(UnicodeString(m->Private ? u"Private" : u"Public") + u" message from: " +
                               TalkerText(m->PeerRecord));
        for (int32_t i = 0; i < m->LineCount(); ++i) WriteLogLineSamePrefix(u"> " + ServerText(m->GetLine(i)));
        // The loop protection granted the answer only to a private message
        // not seen from this sender within its lock time.
        const UnicodeString& reply = setup_.Message.PrivateAutoResponse;
        if (m->AutoReplyAllowed && !reply.empty()) {
            // Addressed to the Id exactly as received, not to the escaped form shown in the log.
            engine_->SendMessage(CreateTextMessage(KAV_MESSAGE_AUTO_REPLY, m->PeerRecord.Id, reply));
            WriteLogLineSamePrefix(u"Automatic private reply is sent");
        }
        // The message is on the stream before the hook is started, so its lines come ahead of the
        // hook's "EXEC:" line.
        FlushLog();
        // The hook gets only the first text line, or an empty one for a message without lines. It
        // is passed unescaped; RunMessageHook escapes just its own log line.
        RunMessageHook(m->LineCount() > 0 ? m->GetLine(0) : UnicodeString(), m->Private, m->PeerRecord,
                       ConfigFileName);
    }
}

void TKAVRunFull::HandleMessageSent(const TKAVMessage& m) {
    UpdateLogPrefix();
    if (m.Private)
        WriteLogLineSamePrefix(u"Sent private message to: " + TalkerText(m.PeerRecord));
    else
        WriteLogLineSamePrefix(u"Sent public message: ");
    // Only the first line of a sent message is logged, marked ">>" to tell it from the ">" of
    // received text.
    if (m.LineCount() > 0) WriteLogLineSamePrefix(u">> " + ServerText(m.GetLine(0)));
    FlushLog();
}

// Answers the engine's question by filling in info, and logs whether something was found. Both
// passwords are written on every call.
void TKAVRunFull::HandleFindDynamicPassword(const UnicodeString& email, const UnicodeString& host,
                                            TKAVLoginInfo& info) {
    UnicodeString newest, exact;
    FindDynamicPasswordEntry(setup_.System, email, host, newest, exact);
    // What this lookup found, nothing included: a password of an earlier
    // lookup must not outlive its entry.
    info.LatestDynamicPassword = newest;
    info.ServerDynamicPassword = exact;
    UnicodeString text = u"Search for dynamic password";
    if (DebugFlag) text += u": " + DynPassEntryLabel(email, host);
    // The newest entry alone decides between found and not found; an exact match merely adds a
    // second mask. A debug run with both ends in ": found: ***, ***".
    if (newest.empty()) {
        text += u": not found";
    } else {
        text += u": found";
        // The passwords themselves never reach the log: a mask stands in.
        if (DebugFlag) {
            text += u": ***";
            if (!exact.empty()) text += u", ***";
        }
    }
    Log(text);
}

void TKAVRunFull::HandleDynamicPasswordSaved(const UnicodeString& email, const UnicodeString& host,
                                             const UnicodeString& password, bool oneShot) {
    try {
        SaveDynamicPassword(email, host, password);
    } catch (const std::exception& ex) {
        // The failure ends here as a log line and is not raised into the engine, so a station
        // keeps running although the password was not stored.
        Log(u"saving dynamic password: " + SystemCharsetToUnicode(ex.what()));
        // A one-shot request whose password was not kept has failed.
        if (oneShot && RequestFlag) ExitCode = 3;
        return;
    }
    Log(DebugFlag ? u"New dynamic password is saved: ***" : u"New dynamic password is saved");
    // A one-shot tool is finished once the password is on disk; a station carries on.
    if (oneShot && RequestFlag) engine_->RequestStop(UnicodeString());
}

// The server record calls this in the protocol thread, during the login:
// the file is written here, the line goes through the engine's log queue
// so that only the main thread writes the log.
void TKAVRunFull::HandleBackupServerChanged(const UnicodeString& host, const UnicodeString& backupHost,
                                            int32_t port, int32_t backupPort) {
    // Set before the file is written, so the new backup server stays in these fields even when
    // saving it fails.
    BackupHost = backupHost;
    BackupPort = backupPort;
    BackupFound = true;
    UnicodeString line;
    try {
        SaveBackupServerEntry(setup_.System, host, backupHost, port, backupPort);
        line = u"New Backup server: " + ServerText(FormatHostPort(backupHost, backupPort));
    } catch (const std::exception& e) {
        // The exception is turned into the log line, so it does not reach the login code that made
        // this call.
        line = u"Saving backup server info: " + SystemCharsetToUnicode(e.what());
    }
    if (engine_) engine_->PostLogText(line);
}

// Opens the configured wires on the engine's own signaler. It tries all of them even after a
// failure, but logs no wire error; only the result tells the caller. A false result keeps the
// radio off and makes Run stop the engine.
bool TKAVRunFull::OpenRadioWires(TKAVManager& e) {
    bool ok = true;
    const UnicodeString* specs[] = {&setup_.Radio.PTT, &setup_.Radio.COS, &setup_.Radio.LIGHT,
                                    &setup_.Radio.CONNECT};
    for (int k = 0; k < 4; ++k) {
        if (specs[k]->empty()) continue;
        try {
            UnicodeString error;
            // The counter is both the index into specs and the signal type, so the two orders have
            // to agree.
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
    // Looked at only when the wires are fine. The address and port are needed just for dynamic
    // passwords, and either fault counts as a failed configuration like a bad wire.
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

// Reads the signaler directly, which is allowed in the creation hook because no engine thread
// exists yet. It prints one line for each of the four signals and one for each static line.
void TKAVRunFull::LogRadioInterfaceStatus(TKAVManager& e) {
    Log(u"Radio interface status:");
    TKAVSignaler& signaler = e.Signaler();
    auto describe = [](const TKAVSignalInfo& info, const UnicodeString& device) {
        // A type outside the six known ones falls back to entry 0, so the table is never read past
        // its end.
        const size_t t = info.IfcType < 6 ? info.IfcType : 0;
        // Gives type, device, wire, polarity and state joined by colons, ending for instance in
        // ":NORMAL: ON" for a plain wire that is open.
        return UnicodeString(KAVRadioIfcTypes[t].Name) + u":" + device + u":" + info.WireName + u":" +
               (info.Inverted ? u"INVERTED" : u"NORMAL") + u": " + (info.Opened ? u"ON" : u"OFF");
    };
    for (int k = 0; k < 4; ++k) {
        const auto kind = static_cast<TKAVIfcSignalType>(k);
        // Asked first, so that GetLineInfo is called only for a line that exists.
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
        // Numbered from 1, as in the pre-run check.
        Log(u"  STATIC[" + IntToStrU(i + 1) + u"]: " + describe(info, info.Device));
    }
}

void TKAVRunFull::LogDtmfCommands(const TKAVManager& e) {
    const TKAVCLIDtmfCommands& commands = e.DtmfCommands();
    // Without commands not even the heading is printed.
    if (commands.empty()) return;
    Log(u"DTMF commands:");
    for (const TKAVCLIDtmfCommand& c : commands) Log(u" " + DtmfCommandToText(c));
}

// Serves the engine's events and the signal requests until its thread ends.
void TKAVRunFull::WaitEngine() {
    while (!engine_->Finished()) {
        // The engine's synchronised calls are served in here, which is when the handlers above
        // run. After each return the signal requests and the end of the thread are looked at
        // again.
        WaitMainThreadEvents(1000);
        // Taking the signal also clears it, so one signal leads to one stop request; 0 means there
        // was none.
        if (const int32_t sig = TakePendingStopSignal(); sig != 0) RequestStop(SignalName(sig));
        if (TakeReopenLogRequest()) ReopenLog();
    }
    // Finished alone only reports the end. Waiting for the thread makes sure it is gone before the
    // callers touch the signaler.
    engine_->WaitFor();
}

// The settings go over before the engine's thread starts: the loop reads
// several of them on every pass.
void TKAVRunFull::HandOverSettings(TKAVManager& e) {
    // Owned by this object and lent to the engine as a plain pointer, like the server record
    // below; both have to live until the engine is destroyed.
    login_ = std::make_unique<TKAVLoginInfo>(setup_.Auth);
    e.SetLoginInfo(login_.get());

    server_ = std::make_unique<TKAVServer>();
    server_->Host = setup_.Server.ServerAddress;
    server_->Port = setup_.Server.ServerPort;
    server_->MainUseProxy = setup_.Server.MainServerUseProxy;
    // There is one proxy switch for both servers, so the backup takes the main server's setting.
    server_->BackupUseProxy = setup_.Server.MainServerUseProxy;
    // Without a backup from start-up the record keeps its own defaults, and a server can still
    // announce one during login.
    if (BackupFound) {
        server_->BackupHost = BackupHost;
        server_->BackupPort = BackupPort;
    }
    // Set before the record is handed to the engine, so an announcement cannot arrive while the
    // callback is still empty.
    server_->OnBackupServerChanged = [this](const UnicodeString& h, const UnicodeString& bh, int32_t p,
                                            int32_t bp) { HandleBackupServerChanged(h, bh, p, bp); };

    const TKAVServerParameters& sv = setup_.Server;
    const TKAVCfgSection_Radio& rd = setup_.Radio;
    e.SetVisibleStatus(sv.VisibleStatus);
    e.SetPretendVersion(sv.PretendAsVersion);
    e.SetNetworkName(sv.Network);
    e.SetMainServer(server_.get());
    e.SetServerReconnectCount(sv.ServerReconnectCount);
    e.SetServerReconnectInterval(static_cast<int32_t>(sv.ServerReconnectInterval));
    e.SetInvalidPasswordGuardTime(sv.InvalidStaticPasswordGuardTime);
    e.SetTxStartGap(sv.TxStartGap);
    e.SetDtmfTimeout(rd.DtmfTimeout);
    e.SetDtmfReconnectInterval(rd.DtmfCommandReconnectInterval);
    e.SetDtmfCommands(rd.DtmfCommands);
    e.SetCourtesyDelay(rd.CourtesyDelay);
    e.SetSquelchSettlingTime(rd.SquelchSettlingTime);
    e.SetCtcssWakeTime(static_cast<int32_t>(rd.CTCSSWakeTime));
    e.SetSkipShortTime(rd.SkipShortTime);
    e.SetPttEnabled(rd.PttEnabled);
    e.SetCosEnabled(rd.CosEnabled);
    e.SetResetCosDetectorOnTxReject(rd.ResetCosDetectorOnTxReject, rd.ResetCosDetectorOnTxRejectDelay);
    // The limit is applied while the value is still unsigned. 4000000000 becomes 5000, whereas a
    // cast first would have turned it into a negative time.
    e.SetCarrierTimes(int32_t(std::min<uint32_t>(rd.CarrierCatchTime, 5000)),
                      int32_t(std::min<uint32_t>(rd.CarrierLostTime, 5000)));
    // The setup is read-only here, so the latency is clamped in a copy and the engine gets that
    // copy.
    TSection_Manager manager = setup_.Manager;
    manager.Latency = ClampZeroTo60000(manager.Latency);
    e.SetManagerSettings(manager);
}

// Drives a station from the running engine to its end. The engine has to be created first, and the
// order is radio, network, wait, hooks, radio off; the last lines are logged when the thread has
// ended.
void TKAVRunFull::Run(TSetupWarningsArray&) {
    // Tools never opened the radio wires, so their run objects are refused before the engine is
    // touched.
    if (Use != ru_Station) throw Exception("the engine run needs a run object made for the station");
    // A stop signal that came before the run still stops it.
    if (StopSignalReceived()) RequestStop(SignalName(TakePendingStopSignal()));
    if (!wiresOk_) {
        // The engine's thread is already running at this point, so it is stopped and waited for in
        // the regular way. The radio is switched off only afterwards, when the signaler no longer
        // belongs to that thread.
        engine_->RequestStop(u"Configuration error");
        WaitEngine();
        engine_->SetRadioEnabled(false);
        return;
    }

    // The creation hook has normally switched the radio on. If it is off, the request is posted
    // and not called directly, because the signaler now belongs to the engine thread; the wait
    // also ends when the engine finishes early.
    if (!engine_->RadioEnabled()) {
        engine_->PostSetRadioEnabled(true);
        while (!engine_->RadioEnabled() && !engine_->Finished()) WaitMainThreadEvents(20);
    }
    // Comes after the radio, so no traffic from the network can meet a radio that is still off.
    engine_->PostSetNetworkEnabled(true);
    WaitEngine();
    // Ended before the closing lines, so hooks that were dropped are logged ahead of the reason
    // for the stop.
    StopMessageHooks();
    // Called directly and not posted, since the engine thread has ended.
    engine_->SetRadioEnabled(false);
    // An exception that ended the engine thread is rethrown here only to get at its text. It goes
    // no further, so Run returns normally after logging it.
    if (const std::exception_ptr fatal = engine_->FatalException()) {
        try {
            std::rethrow_exception(fatal);
        } catch (const std::exception& ex) {
            Log(u"KAV engine terminated with fatal exception: " + SystemCharsetToUnicode(ex.what()));
        } catch (...) {
            Log(u"KAV engine terminated with fatal exception");
        }
    }
    // A stop without a reason leaves no line; otherwise this tells which signal or fault ended the
    // run.
    if (const UnicodeString reason = engine_->StopReason(); !reason.empty()) Log(u"Aborted [" + reason + u"]");
    FlushLog();
}

std::unique_ptr<TKAVRun> CreateFullRunObject(uint8_t initMask, const TKAVSetupData& setup,
                                             const UnicodeString& configFile, std::FILE* output,
                                             bool debugFlag, const UnicodeString& audioInitCatchStd,
                                             TKAVRunUse use, const TKAVBackupServerFound& backup) {
    auto run = std::make_unique<TKAVRunFull>(setup, output);
    // These fields have to be set before CreateEngine, because the creation hook already reads Use
    // to decide about the wires, the level routing and the meter mode.
    run->DebugFlag = debugFlag;
    run->Use = use;
    // The engine takes the server record as it is made (HandOverSettings).
    if (use == ru_Station && backup.Found) {
        run->BackupFound = true;
        run->BackupHost = backup.Host;
        run->BackupPort = backup.Port;
    }
    // If this raises, the run object is freed on the way out, and the caller gets the exception
    // instead of an object without an engine.
    run->CreateEngine(initMask, configFile, audioInitCatchStd);
    return run;
}

void RunEngine(TKAVRun& run, TSetupWarningsArray& warnings) {
    // A light run object gives nullptr here and is refused, since it has no engine to run.
    auto* full = dynamic_cast<TKAVRunFull*>(&run);
    if (full == nullptr) throw Exception("the engine run needs the full run object");
    full->Run(warnings);
}

}  // namespace nuv
