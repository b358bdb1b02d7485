// Link states: connect, login, reconnect pause, and the outcome of every session report.

#include "engine/nuv_kav_cli_mngr.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "engine/nuv_kav_cli_cmd_thread.h"
#include "engine/nuv_kav_cli_listener.h"
#include "engine/nuv_kav_command_common.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_datetime.h"
#include "foundation/nuv_process_run.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_backup_file.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_types.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

// ---- Link states ------------------------------------------------------------------------------

void TKAVManager::StartReconnectPause(int32_t ms) {
    // Nothing waits here: the call only notes when the pause began and how long it lasts. A second
    // call overwrites both, so the pause starts over from now rather than adding up.
    pauseStart_ = Tick();
    pauseLength_ = ms;
    pauseActive_ = true;
    if (System().LogReconnectPause) LogLine(u"Reconnect pause (ms): " + IntToStrU(ms));
}

// Resolves which host, port, proxy flag and network the protocol will use next. The main server's
// values are loaded first, so any field a backup mode leaves unset falls back to them. Requires
// mainServer_ to be set, and may clear BackupInUse, so a caller that watches for a switch has to
// compare after this call.
void TKAVManager::ChooseServer() {
    TKAVServer& s = *mainServer_;
    const TKAVServerParameters& sp = Server();
    UnicodeString host = s.Host, network = networkName_;
    int32_t port = s.Port;
    uint8_t useProxy = sp.MainServerUseProxy;
    switch (GetServerKind()) {
        case bm_MAIN: break;
        case bm_BACKUP:
            // A backup needs both a host and a positive port. Otherwise the main server's values
            // stay in effect and the flag is cleared to match what is really used.
            if (!s.BackupHost.empty() && s.BackupPort > 0) {
                host = s.BackupHost;
                port = s.BackupPort;
                useProxy = sp.BackupServerUseProxy;
            } else {
                s.BackupInUse = false;
            }
            break;
        case bm_FORCED:
            if (!sp.ForcedBackupServerAddress.empty()) {
                host = sp.ForcedBackupServerAddress;
                // Port and network are optional here. With a main port of 5000 and a forced port
                // of 0, the forced host is contacted on 5000.
                if (sp.ForcedBackupServerPort > 0) port = sp.ForcedBackupServerPort;
                if (!sp.ForcedBackupServerNetwork.empty()) network = sp.ForcedBackupServerNetwork;
                useProxy = sp.ForcedBackupServerUseProxy;
            } else {
                s.BackupInUse = false;
            }
            break;
        default: throw Exception("Unknown backup server mode");
    }
    protocol_->ServerHost = host;
    protocol_->ServerPort = port;
    protocol_->UseProxy = useProxy;
    protocol_->RequestedNetwork = network;
}

// Asks the owner's handler, through Synchronize, to fill loginInfo_ with a password stored for
// this e-mail and server host. ServerHost must therefore be current. With no login or no handler
// it does nothing, and callers find out by checking the password fields afterwards.
void TKAVManager::FindStoredDynamicPassword() {
    if (!loginInfo_) return;
    if (!OnFindDynamicPassword) return;
    const UnicodeString email = loginInfo_->GetEMail(), host = protocol_->ServerHost;
    Synchronize([&] { OnFindDynamicPassword(email, host, *loginInfo_); });
}

// One attempt to start a session. It may end early without connecting, either because the protocol
// is still busy or because a dynamic password has to be fetched first; GotDynamicPassword then
// calls it again, which is why LS_GETTING_PASSWORD is accepted as well as offline.
void TKAVManager::Connect() {
    const uint8_t ls = LinkState();
    if (ls != LS_OFFLINE && ls != LS_GETTING_PASSWORD) return;
    // The protocol takes a connect only once its last session has ended;
    // until then the next pass tries again.
    if (protocol_->State() != PROTO_STATE_DISCONNECTED) return;
    wasLoggedIn_ = false;
    if (!mainServer_) throw Exception("server is not assigned");
    const bool dyn = DynamicPasswordsInUse() && loginInfo_;
    // The cycle has moved past the static password but no dynamic one is known: try the store
    // first, then ask the manager. This comes before the attempt counter is looked at, so waiting
    // for a password does not switch servers.
    if (dyn && passwordUsage_.load() != pu_Static && loginInfo_->GetLatestDynamicPassword().empty()) {
        FindStoredDynamicPassword();
        if (loginInfo_->GetLatestDynamicPassword().empty()) {
            FetchDynamicPassword();
            return;
        }
    }
    // Entries left from the last session must not be played or counted in the new one.
    rxRing_->Clear();
    const bool wasBackup = mainServer_->BackupInUse;
    // Attempts used up: flip between main and backup and refill the counter. With reconnectCount_
    // at 3, three failed connects bring it to 0, and the fourth call goes to the other server with
    // 3 again. With bsm_NO the flip always lands on the main server.
    if (attemptsLeft_.load() <= 0) {
        mainServer_->BackupInUse = backupServerMode_ == bsm_NO ? false : !mainServer_->BackupInUse;
        attemptsLeft_.store(reconnectCount_.load());
    }
    ChooseServer();
    // Compared only after ChooseServer, which drops the backup flag when no usable backup is
    // configured. In that case main to main raises no event and starts no checker.
    if (mainServer_->BackupInUse != wasBackup) {
        Fire(OnBackupModeChanged, mainServer_->BackupInUse);
        if (mainServer_->BackupInUse) {
            checkerParams_.Server = mainServer_;
            checkerParams_.LoginInfo = loginInfo_;
            checkerParams_.ClientVersion = protocol_->AnnouncedVersion;
            checker_->SetParameters(&checkerParams_);
            checker_->StartCheck();
        } else {
            checker_->StopCheck();
        }
    }
    if (loginInfo_) {
        UnicodeString password;
        // Reads the usage when called, not when defined, so it sees whatever
        // FindStoredDynamicPassword has just put into loginInfo_.
        auto byUsage = [&] {
            switch (passwordUsage_.load()) {
                case pu_Static: return loginInfo_->GetPassword();
                case pu_DynamicNew: return loginInfo_->GetLatestDynamicPassword();
                case pu_DynamicOld: return loginInfo_->GetServerDynamicPassword();
                default: throw Exception("Unknown password cycle");
            }
        };
        if (!dyn) {
            password = loginInfo_->GetPassword();
        } else if (loginInfo_->LoginPassword.empty() || loginInfo_->PasswordServerHost != protocol_->ServerHost) {
            FindStoredDynamicPassword();
            loginInfo_->PasswordServerHost = protocol_->ServerHost;
            loginInfo_->PasswordServerPort = protocol_->ServerPort;
            password = byUsage();
        } else {
            // The static password has been used on this host already and no dynamic one is known,
            // so the manager is asked instead of repeating the same login.
            if (loginInfo_->GetLatestDynamicPassword().empty() && loginInfo_->GetServerDynamicPassword().empty()) {
                FetchDynamicPassword();
                return;
            }
            password = byUsage();
        }
        // Also marks the record as used for this host: the next Connect takes the store lookup
        // above only if this is empty or the host differs.
        loginInfo_->LoginPassword = password;
    }
    SetLinkState(LS_CONNECTING);
    protocol_->Connect();
}

void TKAVManager::RunInvalidStaticPasswordScript() {
    // A wrong password (or a server answering WRONG on purpose) would start
    // the script after every reconnect pause: once per guard time is enough.
    const uint32_t t = Tick();
    // The armed flag is separate because any tick value, 0 included, can be a real start time.
    // With a guard of 60000 ms, a failure 20000 ms after the last run returns here.
    if (scriptGuardArmed_ && TickElapsed(scriptGuardTick_, t) < uint32_t(guardTimeMs_)) return;
    scriptGuardArmed_ = true;
    // Stamped before the run, so a script that fails to start is held back by the guard as well.
    scriptGuardTick_ = t;
    // Without a login the e-mail is passed as an empty argument, which keeps the later arguments
    // in their positions.
    const UnicodeString email = loginInfo_ ? loginInfo_->GetEMail() : UnicodeString();
    const UnicodeString pid = IntToStrU(int32_t(getpid()));
    const UnicodeString args[] = {u"C",   manager_.ManagerAddress, IntToStrU(manager_.ManagerPort), email,
                                  protocol_->ServerHost, IntToStrU(protocol_->ServerPort), configFileName_, pid};
    UnicodeString err;
    // The 8 must match the number of entries in args. A nonzero result is only logged; the
    // reconnect goes on regardless.
    if (RunProgram(err, invalidPasswordScript_, 8, std::span<const UnicodeString>(args)) != 0) {
        UnicodeString text;
        ExecErrorText(text, invalidPasswordScript_, err);
        LogLine(u"ERROR: EXEC: " + text);
    } else if (logExec_) {
        UnicodeString line, q;
        QuoteArgument(q, invalidPasswordScript_);
        line = q + u" C";
        // Starts at 1 because the leading "C" has been written unquoted already.
        for (size_t i = 1; i < std::size(args); ++i) {
            QuoteArgument(q, args[i]);
            line += u" " + q;
        }
        LogLine(u"EXEC: " + EscapeControlCharsU(line));
    }
}

// Walks through the passwords worth trying, one login each, and gives a verdict only after the
// last has failed. The verdict picks the event, whether the failure costs an attempt, and whether
// a pause or a password fetch follows.
void TKAVManager::LoginFailed(uint8_t reason) {
    // Must come first: Connect below refuses to run unless the link is offline or fetching a
    // password.
    SetLinkState(LS_OFFLINE);
    int lastUsable = 0;
    if (DynamicPasswordsInUse() && loginInfo_ && !loginInfo_->GetLatestDynamicPassword().empty()) {
        const UnicodeString server = loginInfo_->GetServerDynamicPassword();
        // Index of the last password to try: 0 is the static one, 1 the latest dynamic, 2 the
        // server's. If the server's is empty or equals the latest, a third login would only repeat
        // the second, so the walk ends at 1.
        lastUsable = (server.empty() || server == loginInfo_->GetLatestDynamicPassword()) ? 1 : 2;
    }
    const uint8_t usage = passwordUsage_.load();
    if (usage < 3) loginOutcome_[usage] = reason;
    // With lastUsable 2, a failure at usage 0 moves on to 1 and connects without a pause, then 1
    // to 2. The failure at 2 falls through to the verdict.
    if (usage < lastUsable) {
        passwordUsage_.store(uint8_t(usage + 1));
        if (NetworkEnabled()) Connect();
        return;
    }
    bool blocked = false, anyKnown = false;
    // Only slots up to lastUsable count; a higher one was not part of this round.
    for (int i = 0; i <= lastUsable; ++i) {
        blocked = blocked || loginOutcome_[i] == 1;
        anyKnown = anyKnown || loginOutcome_[i] == 1 || loginOutcome_[i] == 2;
    }
    const bool backup = mainServer_ && mainServer_->BackupInUse;
    // One blocked answer outweighs the others. The attempt counter is left alone, so the retry
    // after the pause does not drift to the other server.
    if (blocked) {
        Fire(OnServerProtocolError, 0, UnicodeString(u"ACCOUNT IS BLOCKED"), UnicodeString());
        if (NetworkEnabled()) {
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
        }
        return;
    }
    // On a backup server a rejected static password is not conclusive, so neither the script nor a
    // password fetch is started. The attempt is charged instead, and once they run out Connect
    // flips back to the main server.
    if (backup && loginOutcome_[0] == 2) {
        Fire(OnServerProtocolError, 0, UnicodeString(u"ACCOUNT IS BLOCKED or INVALID PASSWORD"), UnicodeString());
        if (NetworkEnabled()) {
            attemptsLeft_.fetch_sub(1);
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
        }
        return;
    }
    const bool staticWrong = loginOutcome_[0] == 2;
    bool dynamicWrong = false;
    for (int i = 1; i <= lastUsable; ++i) dynamicWrong = dynamicWrong || loginOutcome_[i] == 2;
    if (staticWrong || dynamicWrong) {
        UnicodeString text = u"WRONG AUTH DATA OR PASSWORD: ";
        text += staticWrong && dynamicWrong ? u"Static & Dynamic" : (staticWrong ? u"Static" : u"Dynamic");
        Fire(OnServerProtocolError, 0, text, UnicodeString());
        if (NetworkEnabled()) {
            if (staticWrong) {
                if (!invalidPasswordScript_.empty()) RunInvalidStaticPasswordScript();
                ResetPasswordSource();
                StartReconnectPause(reconnectInterval_);
            } else {
                // Only dynamic passwords were refused, so a fresh one is requested at once, with
                // no pause.
                FetchDynamicPassword();
            }
        }
        return;
    }
    (void)anyKnown;
    // No answer named a cause. It is charged like a failed connect, so a server that keeps doing
    // this is eventually swapped for the other one.
    Fire(OnServerProtocolError, 0, UnicodeString(u"UNKNOWN SERVER ERROR"), UnicodeString());
    if (NetworkEnabled()) {
        attemptsLeft_.fetch_sub(1);
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    }
}

// Asks the manager for a password and parks the link in LS_GETTING_PASSWORD. The reply comes back
// through GotDynamicPassword, InvalidStaticPassword, SmError or SmProxyError.
void TKAVManager::FetchDynamicPassword() {
    fetchStartTick_ = Tick();
    SetLinkState(LS_GETTING_PASSWORD);
    TKAVDynamicPassword& d = *dynPass_;
    d.ManagerHost = manager_.ManagerAddress;
    d.ManagerPort = manager_.ManagerPort;
    if (loginInfo_) {
        d.EMail = loginInfo_->GetEMail();
        d.Password = loginInfo_->GetPassword();
        // An empty name leaves the charset of dynPass_ as it is.
        if (!loginInfo_->Account().CharsetName.empty()) d.SetCharsetName(loginInfo_->Account().CharsetName);
    }
    // Clamped to 0..60000 ms: -5 becomes 0, 2500 stays, 90000 becomes 60000.
    d.PasswordDelayMs = manager_.Latency < 0 ? 0 : std::min(manager_.Latency, 60000);
    // Must run before ServerHost is copied: GotDynamicPassword later files the password under the
    // host noted here.
    ChooseServer();
    d.ServerHost = protocol_->ServerHost;
    d.RequestDynamicPassword();
    Fire(OnSystemManagerRequestStart);
}

// Resets the engine's own view of the session. It neither touches the protocol nor starts a pause,
// and it leaves wasLoggedIn_ alone, so callers handle those themselves.
void TKAVManager::GoOffline() {
    SetConnectLine(false);
    ownClientId_.clear();
    loggedIn_ = false;
    sessionRemaining_ = 0;
    SetLinkState(LS_OFFLINE);
    talkerId_.clear();  // the next session's first talker is a new one
    clientLists_->Clear();
}

// Ends the protocol session without changing the link state. Transmission is stopped before the
// disconnect, judged by the link state at the time of the call.
void TKAVManager::AbortLink() {
    rxRing_->Clear();
    if (LinkState() == LS_TX || LinkState() == LS_TX_ENDING) protocol_->StopTx();
    protocol_->Disconnect();
}

// Shutdown requested by the engine. LS_DISCONNECTING is set first so that a nested call returns
// early and ProtoSessionEnded leaves this session to us.
void TKAVManager::Disconnect() {
    protocol_->ResetLoginCounters();
    const uint8_t ls = LinkState();
    if (ls == LS_OFFLINE || ls == LS_DISCONNECTING) return;
    SetLinkState(LS_DISCONNECTING);
    SetConnectLine(false);
    loggedIn_ = false;
    sessionRemaining_ = 0;
    // wasLoggedIn_ is still set here on purpose of order: ProtoDisconnected below reads it to
    // decide on the disconnect sound.
    ProtoDisconnecting();
    AbortLink();
    ProtoDisconnected();
}

bool TKAVManager::DisconnectSoundWanted(bool wasOnline) const {
    return wasOnline && soundReader_->IsSoundEnabled(csnd_Disconnect);
}

// Does nothing in msm_Normal; stopping voice is the job of AbortVoice. The argument is not used.
void TKAVManager::StopCurrentSound(const UnicodeString&) {
    if (soundMode_.load() != msm_Normal) {
        StopPlayer();
        if (audio_) audio_->ClearQueue();
        soundMode_.store(msm_Normal);
    }
}

void TKAVManager::PlayServiceSoundNow(TKAVServiceSound kind) {
    if (audio_) audio_->Stop();
    StartSoundMode(msm_Service, kind);
}

// Drops whatever voice is in progress and returns the station to listening: player, PTT and light
// off, squelch guard started, capture resumed, ring emptied. Works without audio_ too.
void TKAVManager::AbortVoice() {
    if (audio_ && audio_->Mode() == AMODE_PLAY) {
        ClearAgcActive();
        audio_->Stop();
    }
    ReleasePtt();
    SetLight(false);
    StartSquelchGuard();
    soundMode_.store(msm_Normal);
    if (audio_) audio_->CaptStartBack();
    rxRing_->Clear();
}

void TKAVManager::TrTimeout() {
    // Taken before the flag is cleared further down; a stopping station counts as not online, so
    // it plays no disconnect sound.
    const bool wasOnline = wasLoggedIn_ && !Terminated();
    GoOffline();
    txOutcome_ = TXO_NO_CONNECTION;
    if (DisconnectSoundWanted(wasOnline)) {
        // AbortVoice must not follow on this path, as it would put the mode back to msm_Normal
        // under the sound just started.
        PlayServiceSoundNow(csnd_Disconnect);
    } else {
        StopCurrentSound(u"TKAVManager._tr_Timeout");
        // A reception of the lost session stops here: left playing, its end
        // would take the link from offline back to online.
        AbortVoice();
    }
    wasLoggedIn_ = false;
    Fire(OnServerTimedOut);
    AbortLink();
}

// Reports the expiry and silences service sounds; the link state is left unchanged here.
void TKAVManager::TrSessionExpired() {
    txOutcome_ = TXO_NO_CONNECTION;
    StopCurrentSound(u"TKAVManager._tr_SessionExpired");
    Fire(OnSessionExpired);
}

// ---- Outcome handlers ----------------------------------------------------------------------------

void TKAVManager::SetNetworkEnabledStep(bool on) {
    // Done even when the switch is already in the requested position, so each call leaves the
    // transmitter unkeyed.
    ReleasePtt();
    SetLight(false);
    if (on == NetworkEnabled()) return;
    networkEnabled_.store(on);
    if (on) {
        // Switching on starts afresh: full attempts, no pending pause, first password, main
        // server.
        protocol_->ResetLoginCounters();
        attemptsLeft_.store(reconnectCount_.load());
        pauseActive_ = false;
        ResetPasswordSource();
        if (mainServer_) mainServer_->BackupInUse = false;
    } else {
        dynPass_->CancelRequest();
        checker_->StopCheck();
    }
    Fire(OnNetworkSwitched, on);
    if (!on) {
        // Cleared before Disconnect so that switching off by hand does not play the disconnect
        // sound.
        wasLoggedIn_ = false;
        Disconnect();
    }
}

void TKAVManager::MainServerBack() {
    if (mainServer_ && mainServer_->BackupInUse) {
        // The flag goes down before the event and the teardown, so handlers and the next
        // ChooseServer see the main server. The pause starts last and is counted from the end of
        // the teardown.
        mainServer_->BackupInUse = false;
        Fire(OnBackupModeChanged, false);
        ResetPasswordSource();
        checker_->StopCheck();
        Disconnect();
        StartReconnectPause(reconnectInterval_);
    } else {
        Disconnect();
    }
}

void TKAVManager::SmProxyError(TKAVCLIManagerQueueRecord& r) {
    // A one-shot request has no link to take down or retry; it only gets the report.
    if (!requestMode_) {
        GoOffline();
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    }
    Fire(OnProxyConnectError, uint8_t(r.Int1), r.Text1);
}

void TKAVManager::SmError(TKAVCLIManagerQueueRecord& r) {
    const bool dynMode = manager_.DynamicPasswordMode == dpm_SOFT || manager_.DynamicPasswordMode == dpm_YES;
    // Only a stored password connects at once: without one the pause just
    // started must run, whatever password the login record still holds.
    bool connectNow = false;
    if (dynMode && loginInfo_) {
        const UnicodeString stored = loginInfo_->GetLatestDynamicPassword();
        if (!stored.empty()) {
            loginInfo_->LoginPassword = stored;
            connectNow = true;
        } else {
            dynPass_->CancelRequest();
            GoOffline();
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
        }
    }
    Fire(OnSystemManagerError, r.Int1, r.Text1, r.Text2);
    if (NetworkEnabled() && connectNow) Connect();
}

void TKAVManager::InvalidStaticPassword(TKAVCLIManagerQueueRecord& r) {
    // The manager refused the static password, so asking again at once would give the same answer:
    // the request is cancelled and the pause runs first.
    dynPass_->CancelRequest();
    GoOffline();
    Fire(OnInvalidStaticPassword, r.Text1);
    ResetPasswordSource();
    StartReconnectPause(reconnectInterval_);
}

void TKAVManager::GotDynamicPassword(TKAVCLIManagerQueueRecord& r) {
    dynPass_->CancelRequest();
    if (!loginInfo_) return;
    loginInfo_->LoginPassword = r.Text1;
    const UnicodeString host = dynPass_->ServerHost;
    // New for us, or known but for another host. Both dynamic fields get the same value, so
    // LoginFailed sees one dynamic password to try, not two.
    if (loginInfo_->LatestDynamicPassword != r.Text1 || loginInfo_->PasswordServerHost != host) {
        loginInfo_->LatestDynamicPassword = r.Text1;
        loginInfo_->ServerDynamicPassword = r.Text1;
        loginInfo_->PasswordServerHost = host;
        // 2 reports a new password, 1 an unchanged one. Stored before the events, so the result is
        // in place whatever their handlers do.
        if (requestMode_) requestResult_.store(2, std::memory_order_release);
        // Both reports end a one-shot request: the save follows in this same
        // pass even when the stop is asked for first, and a failed save must
        // not leave the request running.
        Fire(OnGotDynamicPassword, r.Text1, requestMode_);
        Fire(OnDynamicPasswordSaved, loginInfo_->GetEMail(), host, r.Text1, requestMode_);
    } else {
        if (requestMode_) requestResult_.store(1, std::memory_order_release);
        Fire(OnGotDynamicPassword, r.Text1, requestMode_);
    }
    // The link is usually still in LS_GETTING_PASSWORD, which Connect accepts.
    if (NetworkEnabled()) Connect();
}

void TKAVManager::LoggedIn() {
    // A successful login refills the attempts, so only failures in a row lead to a server switch.
    attemptsLeft_.store(reconnectCount_.load());
    SetLinkState(LS_ONLINE);
    SetConnectLine(true);
    loggedIn_ = true;
    protocol_->GetOwnClientId(ownClientId_);
    wasLoggedIn_ = true;
    protoActivityTick_ = Tick();
    // A limit of 0 or less means no countdown, shown as sessionRemaining_ 0.
    if (sessionMaxTime_ > 0) {
        sessionRemaining_ = sessionMaxTime_;
        sessionTick_ = Tick();
    } else {
        sessionRemaining_ = 0;
    }
    Fire(OnLoggedIn);
    if (!protocol_->ServerMessage().empty()) Fire(OnServerMessage);
    AfterLoginSound();
}

void TKAVManager::ProxyError(TKAVCLIManagerQueueRecord& r) {
    GoOffline();
    ResetPasswordSource();
    StartReconnectPause(reconnectInterval_);
    Fire(OnProxyConnectError, uint8_t(r.Int1), r.Text1);
}

void TKAVManager::ProtocolError(TKAVCLIManagerQueueRecord& r) {
    const bool wasOnline = wasLoggedIn_ && !Terminated();
    wasLoggedIn_ = false;
    // Relies on the numeric order of the link states. Beyond LS_CONNECTING the server had been
    // reached, so no attempt is charged; otherwise it counts as a failed connect.
    if (LinkState() > LS_CONNECTING) {
        if (DisconnectSoundWanted(wasOnline)) PlayServiceSoundNow(csnd_Disconnect);
        GoOffline();
        Fire(OnServerProtocolError, r.Int1, r.Text1, r.Text2);
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    } else {
        ConnectError(r.Text1);
    }
}

void TKAVManager::ConnectError(const UnicodeString& text) {
    // When the link is already offline only the event is sent; the failure is not charged twice
    // and a running pause is not restarted.
    if (LinkState() != LS_OFFLINE) {
        GoOffline();
        attemptsLeft_.fetch_sub(1);
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    }
    Fire(OnServerConnectError, text);
}

// First half of the teardown: announces it, silences voice and connect sounds, and aborts the
// protocol session. The link state stays put for ProtoDisconnected to finish.
void TKAVManager::ProtoDisconnecting() {
    txOutcome_ = TXO_NO_CONNECTION;
    const uint8_t ls = LinkState();
    if (ls == LS_OFFLINE || ls == LS_GETTING_PASSWORD) return;
    Fire(OnDisconnecting);
    const uint8_t mode = soundMode_.load();
    if (mode == msm_Conn || mode == msm_ConnExt) {
        StopPlayer();
        if (audio_) audio_->ClearQueue();
    }
    // msm_Service is not listed, so a service sound already playing is allowed to finish.
    if (mode == msm_Normal || mode == msm_Conn || mode == msm_ConnExt || mode == msm_Transit) AbortVoice();
    AbortLink();
}

// Second half: picks the disconnect sound or silence, then goes offline. After ProtoDisconnecting
// has cut a connect sound the mode is msm_Normal, so the disconnect sound can still play here.
void TKAVManager::ProtoDisconnected() {
    const bool wasOnline = wasLoggedIn_ && !Terminated();
    wasLoggedIn_ = false;
    txOutcome_ = TXO_NO_CONNECTION;
    const uint8_t ls = LinkState();
    if (ls == LS_OFFLINE || ls == LS_GETTING_PASSWORD) return;
    const uint8_t mode = soundMode_.load();
    if ((mode == msm_Normal || mode == msm_Transit) && DisconnectSoundWanted(wasOnline))
        PlayServiceSoundNow(csnd_Disconnect);
    else
        AbortVoice();
    GoOffline();
    Fire(OnDisconnected);
}

// The protocol ended the session on its own (a read or marker error, a
// silent server, a lost socket). Unless the engine ended it first (the link
// is offline then and its pause runs), the link goes down and the next
// connect waits for the reconnect pause, as after any other lost session.
void TKAVManager::ProtoSessionEnded() {
    // Kept because ProtoDisconnected sets the link offline, while the test for a failed connect
    // below needs the state from before.
    const uint8_t ls = LinkState();
    if (ls == LS_OFFLINE || ls == LS_GETTING_PASSWORD || ls == LS_DISCONNECTING) return;
    ProtoDisconnected();
    // The station's stop ends the session too: no connect follows it.
    if (Terminated()) return;
    if (ls == LS_CONNECTING) attemptsLeft_.fetch_sub(1);
    ResetPasswordSource();
    StartReconnectPause(reconnectInterval_);
}

// The server closed the session. No attempt is charged, so the retry after the pause keeps to the
// same server unless the counter had already run out.
void TKAVManager::ProtoPeerDisconnected() {
    const bool wasOnline = wasLoggedIn_ && !Terminated();
    const uint8_t ls = LinkState();
    // Offline: the engine has ended this session already and started its pause.
    if (ls == LS_GETTING_PASSWORD || ls == LS_OFFLINE) return;
    wasLoggedIn_ = false;
    txOutcome_ = TXO_NO_CONNECTION;
    ResetPasswordSource();
    StartReconnectPause(reconnectInterval_);
    const uint8_t mode = soundMode_.load();
    if (mode == msm_Normal) {
        if (DisconnectSoundWanted(wasOnline))
            PlayServiceSoundNow(csnd_Disconnect);
        else
            AbortVoice();
    } else if (mode == msm_Conn || mode == msm_ConnExt) {
        AbortConnectSound(mode);
        AbortVoice();
    } else if (mode == msm_Transit) {
        AbortVoice();
    }
    GoOffline();
    // Uses the state saved on entry, since GoOffline has just replaced it: if we were closing the
    // link ourselves, this is an ordinary disconnect and not the peer's doing.
    if (ls == LS_DISCONNECTING)
        Fire(OnDisconnected);
    else
        Fire(OnPeerDisconnected);
}

}  // namespace nuv
