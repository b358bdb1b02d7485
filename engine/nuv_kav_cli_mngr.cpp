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

namespace {

constexpr uint32_t kAttrTable[] = {
    LA_NO_CARRIER_SAMPLING | LA_BUSY,                                    // LS_NONE
    0,                                                                   // LS_OFFLINE
    0,                                                                   // LS_DISCONNECTING
    0,                                                                   // LS_GETTING_PASSWORD
    0,                                                                   // LS_CONNECTING
    LA_ONLINE | LA_TX_ALLOWED,                                           // LS_ONLINE
    LA_ONLINE | LA_BUSY | LA_TX | LA_CARRIER_ENDS_CAPTURE,               // LS_TX
    LA_ONLINE | LA_NO_CARRIER_SAMPLING | LA_BUSY | LA_TX,                // LS_TX_ENDING
    LA_ONLINE | LA_BUSY | LA_TX | LA_CARRIER_ENDS_CAPTURE,               // LS_TX_REQUESTED
    LA_ONLINE | LA_RX | LA_NO_CARRIER_SAMPLING | LA_RX_HOLD | LA_BUSY,   // LS_RX_ENDING
    LA_ONLINE | LA_RX | LA_NO_CARRIER_SAMPLING | LA_BUSY,                // LS_RX
};

const char16_t* AudioModeName(int32_t mode) {
    switch (mode) {
        case 0: return u"STOP";
        case 1: return u"CAPT_BACK";
        case 2: return u"CAPT";
        case 3: return u"PLAY";
        default: return u"UNKNOWN";
    }
}

UnicodeString MessageOfException(const std::exception& e) { return WidenA(e.what()); }

}  // namespace

uint32_t LinkStateAttributes(uint8_t state) noexcept {
    return state < std::size(kAttrTable) ? kAttrTable[state] : 0;
}

UnicodeString FormatLoopStatistics(uint32_t periodMs, int32_t audioMs, int32_t loops, int32_t waits) {
    const float pt = float(periodMs) / 1000.0f;
    const float st = float(audioMs) / 1000.0f;
    char buf[160];
    if (pt < 0.001f)
        snprintf(buf, sizeof buf, "LP=INF; WT=INF; PT=%0.3f; ST=%0.2f", double(pt), double(st));
    else
        snprintf(buf, sizeof buf, "LP=%0.1f; WT=%0.1f; PT=%0.3f; ST=%0.2f", double(float(loops) / pt),
                 double(float(waits) / pt), double(pt), double(st));
    return WidenA(buf);
}

UnicodeString VisibleControlChars(const UnicodeString& text) {
    UnicodeString out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", unsigned(c));
            out += WidenA(buf);
        } else {
            out += c;
        }
    }
    return out;
}

// ---- Construction -------------------------------------------------------------------

TKAVManager::TKAVManager(uint32_t createFlags, const TKAVSetupSectionRefs& sections,
                         const UnicodeString& configFileName, const AnsiString& ignoreListFileName,
                         const TCreatedHook& onCreated, const AnsiString& audioOutputFileName,
                         TConverterPlatformObject codePageSource)
    : createFlags_(createFlags), sections_(sections), configFileName_(configFileName) {
    if (onCreated) onCreated(*this);
    ReadSettings();
    try {
        CreateObjects(ignoreListFileName, audioOutputFileName, codePageSource);
        WireCallbacks();
    } catch (...) {
        // Workers already running are ended by the members' destructors.
        if (protocol_) protocol_->Shutdown();
        throw;
    }
    GoOffline();
    InitAnnouncementsAndDtmf();
    if (OnBeforeStart) {
        try {
            OnBeforeStart(*this);
        } catch (...) {
            if (protocol_) protocol_->Shutdown();
            throw;
        }
    }
    Start();
}

void TKAVManager::ReadSettings() {
    const TKAVSystemParameters& sys = System();
    logExec_ = sys.LogExec;
    logPtt_ = sys.LogPtt;
    logChannelCommands_ = sys.LogChannelCommands;
    logAudioStreamStartStop_ = sys.LogAudioStreamStartStop;
    if (sections_.Audio) {
        SetAudioDeadTimeout(int32_t(sections_.Audio->AudioDeadTimeout));
        SetAudioDeadInterval(int32_t(sections_.Audio->AudioDeadInterval));
    } else {
        SetAudioDeadTimeout(0);
        SetAudioDeadInterval(0);
    }
    if (sections_.Server) {
        const TKAVServerParameters& s = *sections_.Server;
        SetServerReconnectCount(s.ServerReconnectCount);
        SetServerReconnectInterval(int32_t(s.ServerReconnectInterval));
        backupServerMode_ = s.BackupServerMode;
        SetInvalidPasswordGuardTime(s.InvalidStaticPasswordGuardTime);
        sessionMaxTime_ = s.SessionMaxTime;
        if (!s.InvalidStaticPasswordScript.empty())
            invalidPasswordScript_ = ExpandPathFrom(s.InvalidStaticPasswordScript, sys.ExeDir);
        if (!s.RxTxHookScript.empty()) rxTxHookScript_ = ExpandPathFrom(s.RxTxHookScript, sys.ExeDir);
        networkName_ = s.Network;
        linkAttr_.Network = s.Network;
    }
    attemptsLeft_ = reconnectCount_;
    ReadVoiceSettings();
}

void TKAVManager::CreateObjects(const AnsiString& ignoreListFileName, const AnsiString& audioOutputFileName,
                                TConverterPlatformObject codePageSource) {
    queue_ = std::make_unique<TKAVCLIManagerQueue>(128);
    pool_ = std::make_unique<TNuvPoolBuffers>(kPoolBufferSize, kPoolBufferCount);
    soundReader_ = std::make_unique<TKAVSoundReader>(*pool_, System(), Sounds());
    rxRing_ = std::make_unique<TKAVQueueFlat>(1500, *pool_);
    const TKAVServerParameters& s = Server();
    linkAttr_.SetListFormat(s.ProtoListFormat);
    linkAttr_.SetSoundAck(s.ProtoSoundAck != 0);
    linkAttr_.SetUnicode(s.ProtoUnicode != 0);
    linkAttr_.SetShortFrames(s.ProtoShortFrames != 0);
    linkAttr_.SetCompressList(s.ProtoCompressList != 0);
    linkAttr_.SetSpeakerInfo(s.ProtoSpeakerInfo != 0);
    linkAttr_.SetTempMuteBlock(s.ProtoTempMuteBlock != 0);
    linkAttr_.SetNetChangeInfo(s.ProtoNetChangeInfo != 0);
    linkAttr_.SetMoveClient(s.ProtoMoveClient != 0);
    linkAttr_.SetExtender1(s.ProtoExtender1 != 0);
    const TKAVInternetParameters defInternet{};
    connectionMaker_ = std::make_unique<TKAVConnectionMaker>(sections_.Internet ? *sections_.Internet : defInternet,
                                                             codePageSource);
    waiter_ = std::make_unique<TWaiter2Socket>(0);
    txFifo_ = std::make_unique<TNuvPoolFifo>(*pool_, 250);
    TKAVProtocolSettings ps = ProtocolSettingsFromSetup(sections_);
    protocol_ = std::make_unique<TKAVProtocol>(ps, *txFifo_, *pool_, *rxRing_, this, *connectionMaker_);
    protocol_->LinkAttr = &linkAttr_;
    protocol_->LogCache = System().LogCache;
    (void)ignoreListFileName;  // the talker ignore list is read by the voice relay
    dynPass_ = std::make_unique<TKAVDynamicPassword>(*connectionMaker_);
    checker_ = std::make_unique<TKAVCheckMain>(s.CheckServerInterval, *connectionMaker_);
    executor_ = std::make_unique<TKAVExecutorProcess>();
    executor_->Arg1 = configFileName_;
    recorder_ = std::make_unique<TKAVSoundWriter>(sections_.Recorder ? *sections_.Recorder : defRecorder_, System(),
                                                  configFileName_);
    protocol_->Recorder = recorder_.get();
    SetDtmfTimeout(15);
    CreateCommandChannel();
    if (!(createFlags_ & KAV_MNGR_NO_AUDIO)) {
        audio_ = TKAVAudioPA::Create((createFlags_ & KAV_MNGR_NO_DTMF) ? 1u : 0u, audioOutputFileName, *pool_,
                                     sections_.Audio ? *sections_.Audio : defAudio_,
                                     [this](TKAVAudioPA& a) { WireAudioEvents(a); });
    }
}

std::function<void(const UnicodeString&)> TKAVManager::Logger(const char16_t* prefix) {
    return [this, prefix](const UnicodeString& text) {
        logTexts_.Push(UnicodeString(prefix) + text);
        Post(MCMD_LOG_TEXT);
    };
}

std::function<void()> TKAVManager::Poster(uint8_t code) {
    return [this, code] { Post(code); };
}

void TKAVManager::PostSessionReport(uint8_t code, uint8_t byteArg, int32_t int1, int32_t int2,
                                    const UnicodeString& text1, const UnicodeString& text2) {
    auto r = NewRecord(code, byteArg, int1, int2, text1, text2);
    r->Session = protocol_->SessionNumber();  // on the protocol thread: the session it reports on
    PostRecord(std::move(r));
}

std::function<void()> TKAVManager::SessionPoster(uint8_t code) {
    return [this, code] { PostSessionReport(code); };
}

void TKAVManager::WireCallbacks() {
    pool_->SetOnFreeLow([] {});
    pool_->SetOnFreeHigh([] {});
    TKAVProtocol& p = *protocol_;
    p.OnErrorText = Logger(u"ERROR: PROTO: ");
    p.OnWarningText = Logger(u"WARNING: PROTO: ");
    p.OnProxyConnecting = [this](uint8_t kind, const UnicodeString& host, int32_t port) {
        Post(MCMD_PROTO_PROXY_CONNECTING, 0, kind, port, host);
    };
    p.OnProxyConnected = Poster(MCMD_PROTO_PROXY_CONNECTED);
    p.OnProxyError = [this](uint8_t kind, const UnicodeString& text) {
        Post(MCMD_PROTO_PROXY_ERROR, 0, kind, 0, text);
    };
    // The reports that lead a session from its connect to its end carry
    // its number: see SessionReportIsStale.
    p.OnConnecting = [this](const UnicodeString& host, int32_t port) {
        PostSessionReport(MCMD_PROTO_CONNECTING, 0, port, 0, host);
    };
    p.OnConnected = SessionPoster(MCMD_PROTO_CONNECTED);
    p.OnConnectError = [this](const UnicodeString& t) { PostSessionReport(MCMD_PROTO_CONNECT_ERROR, 0, 0, 0, t); };
    p.OnDisconnecting = SessionPoster(MCMD_PROTO_DISCONNECTING);
    p.OnDisconnected = SessionPoster(MCMD_PROTO_DISCONNECTED);
    p.OnPeerDisconnected = SessionPoster(MCMD_PROTO_PEER_DISCONNECTED);
    p.OnSilenceTimeout = SessionPoster(MCMD_PROTO_TIMED_OUT);
    p.OnProtocolError = [this](int32_t code, const UnicodeString& t1, const UnicodeString& t2) {
        PostSessionReport(MCMD_PROTO_PROTOCOL_ERROR, 0, code, 0, t1, t2);
    };
    // The refused password stays in the engine's thread: it is not logged.
    p.OnLoginWrong = [this](const UnicodeString&, const UnicodeString& message) {
        PostSessionReport(MCMD_PROTO_LOGIN_WRONG, 0, 0, 0, {}, message);
    };
    p.OnLoginBlocked = [this](const UnicodeString& t) { PostSessionReport(MCMD_PROTO_LOGIN_BLOCKED, 0, 0, 0, {}, t); };
    p.OnLoginDupl = [this](const UnicodeString& t) { PostSessionReport(MCMD_PROTO_LOGIN_DUPLICATE, 0, 0, 0, {}, t); };
    p.OnLoginError = [this](const UnicodeString& t) { PostSessionReport(MCMD_PROTO_LOGIN_ERROR, 0, 0, 0, {}, t); };
    p.OnLoginLine = [this](int32_t v, const UnicodeString& line) {
        PostSessionReport(MCMD_PROTO_HANDSHAKE_REQUEST, 0, v, 0, line);
    };
    p.OnServerAnswer = [this](int32_t newest, int32_t sv, const UnicodeString& t) {
        PostSessionReport(MCMD_PROTO_HANDSHAKED, 0, newest, sv, t);
    };
    p.OnLoginPhase1 = SessionPoster(MCMD_PROTO_LOGIN_PHASE1);
    p.OnLoginPhase1Done = [this](uint8_t level) { PostSessionReport(MCMD_PROTO_LOGGED_IN_PHASE1, 0, level); };
    p.OnLoginPhase2 = SessionPoster(MCMD_PROTO_LOGIN_PHASE2);
    p.OnLoginPhase2Done = SessionPoster(MCMD_PROTO_LOGGED_IN_PHASE2);
    p.OnLoginRx0 = SessionPoster(MCMD_PROTO_LOGIN_PHASE3);
    p.OnNetworksAccepted = SessionPoster(MCMD_PROTO_LOGGED_IN_PHASE3);
    p.OnLoggedIn = SessionPoster(MCMD_PROTO_LOGGED_IN);
    p.OnNetworkChanged = Poster(MCMD_PROTO_NETWORK_CHANGED);
    p.OnUnknownMarker = [this](uint8_t m) { Post(MCMD_PROTO_UNKNOWN_MARKER, 0, m); };
    p.OnKeepAlive = Poster(MCMD_PROTO_KEEP_ALIVE);
    auto tick = [this](uint8_t code) { return [this, code](uint32_t t) { Post(code, 0, int32_t(t)); }; };
    p.OnBlockedClients = tick(MCMD_PROTO_BLOCKED_LIST);
    p.OnMutedClients = tick(MCMD_PROTO_MUTED_LIST);
    p.OnAdmins = tick(MCMD_PROTO_ADMIN_LIST);
    p.OnAccessList = tick(MCMD_PROTO_ACCESS_LIST);
    p.OnModes = tick(MCMD_PROTO_MODES);
    p.OnNotices = tick(MCMD_PROTO_NOTICES);
    p.OnNetworks = tick(MCMD_PROTO_NETWORKS_LIST);
    p.OnClientListChanged = Poster(MCMD_PROTO_RX_DATA);
    p.OnRxStart = Poster(MCMD_PROTO_RX_DATA);
    p.OnRxStop = Poster(MCMD_PROTO_RX_DATA);
    p.OnRxBlock = Poster(MCMD_PROTO_RX_DATA);
    p.OnRxBlockProbe = OnRxBlockProbe;
    p.OnRxAborted = Poster(MCMD_PROTO_RX_ABORTED);
    p.OnRxSkip = [this](int32_t n) { Post(MCMD_PROTO_RX_TIME_ALIGN_SKIPPED, 0, n); };
    p.OnPoolUnderflow = Poster(MCMD_PROTO_RX_POOL_UNDERFLOW);
    p.OnDataSent = Poster(MCMD_PROTO_ACTIVITY);
    p.OnMessage = Poster(MCMD_PROTO_MESSAGE_RECEIVED);
    p.OnMessageSent = [this](std::unique_ptr<TKAVMessage> m) {
        auto r = NewRecord(MCMD_MESSAGE_SENT, 0, 0, 0, {}, {});
        r->Owned = std::move(m);
        PostRecord(std::move(r));
    };
    p.OnTxWait = Poster(MCMD_PROTO_TX_REQUEST_REFUSED);
    p.OnTxRejected = Poster(MCMD_PROTO_TX_REJECTED);
    p.OnTxApproved = Poster(MCMD_PROTO_TX_APPROVED);
    p.OnTxAbortedByServer = Poster(MCMD_PROTO_TX_ABORTED_BY_SERVER);
    p.OnTxDataEnded = Poster(MCMD_PROTO_TX_DATA_ENDED);

    TKAVDynamicPassword& d = *dynPass_;
    d.OnProxyConnecting = [this](uint8_t kind, const UnicodeString& host, int32_t port) {
        Post(MCMD_PROTO_PROXY_CONNECTING, 0, kind, port, host);
    };
    d.OnProxyConnected = Poster(MCMD_PROTO_PROXY_CONNECTED);
    d.OnProxyError = [this](uint8_t kind, const UnicodeString& text) { Post(MCMD_SM_PROXY_ERROR, 0, kind, 0, text); };
    d.OnConnecting = [this](const UnicodeString& host, int32_t port) { Post(MCMD_SM_CONNECTING, 0, port, 0, host); };
    d.OnConnected = Poster(MCMD_SM_CONNECTED);
    d.OnError = [this](const UnicodeString& text) {
        // A failed attempt of a running exchange is tried again: only a line.
        // The thread goes idle before it reports a connect failure, which
        // ends the request.
        if (dynPass_->State() != DP_STATE_IDLE) {
            Logger(u"KAV System Manager error: ")(text);
            return;
        }
        Post(MCMD_SM_ERROR, 0, 19, 0, u"CONNECT: " + text,
             JoinHostPortText(dynPass_->ManagerHost, IntToStrU(dynPass_->ManagerPort)));
    };
    d.OnRequestError = [this](int32_t code, const UnicodeString& text, const UnicodeString&) {
        Post(MCMD_SM_ERROR, 0, code, 0, u"PROTOCOL: " + text,
             JoinHostPortText(dynPass_->ManagerHost, IntToStrU(dynPass_->ManagerPort)));
    };
    d.OnThreadError = Logger(u"ERROR: SYSTEM MANAGER: ");
    // The request lines stay in the request thread; the log names the e-mail
    // (written before the request started).
    d.OnDynamicPasswordRequest = [this](const UnicodeString&) {
        Post(MCMD_SM_PASSWORD_REQUESTED, 0, 0, 0, dynPass_->EMail);
    };
    d.OnRegistrationRequest = [this](const UnicodeString&) {
        Post(MCMD_SM_PASSWORD_REQUESTED, 1, 0, 0, dynPass_->EMail);
    };
    d.OnRegistered = Poster(MCMD_SM_REGISTERED);
    d.OnDynamicPassword = [this](const UnicodeString& pw) { Post(MCMD_SM_GOT_DYNAMIC_PASSWORD, 0, 0, 0, pw); };
    // The request hands over the refused password; it never reaches a log.
    d.OnStaticPassword = [this](const UnicodeString&) { Post(MCMD_SM_INVALID_STATIC_PASSWORD); };

    TKAVCheckMain& c = *checker_;
    c.OnServerAvailable = [this](bool backup) { Post(MCMD_SERVER_AVAILABLE, 0, backup ? 1 : 0); };
    c.OnCheckResult = [this](bool backup, const UnicodeString& host, int32_t port, bool ok, const UnicodeString& t) {
        Post(MCMD_CHECK_RESULT, ok ? 1 : 0, backup ? 1 : 0, port, host, t);
    };
    c.OnThreadError = Logger(u"ERROR: CHECKER: ");

    TKAVSoundReader& r = *soundReader_;
    r.OnBlocksReady = Poster(MCMD_READER_BLOCKS_READY);
    // Reports carry the player's stop count: one posted before a stop
    // belongs to the stopped sound and must not end or start the next one.
    r.OnSoundFinished = [this] { Post(MCMD_READER_SOUND_FINISHED, 0, 0, int32_t(soundEpoch_.load())); };
    r.OnServiceSoundStarted = [this](uint8_t kind) {
        Post(MCMD_READER_SERVICE_SOUND_STARTED, 0, kind, int32_t(soundEpoch_.load()));
    };
    r.OnExternalSoundStarted = [this] {
        Post(MCMD_READER_EXTERNAL_SOUND_STARTED, 0, 0, int32_t(soundEpoch_.load()));
    };
    r.OnError = [this](const UnicodeString& t) { Post(MCMD_READER_ERROR, 0, 0, 0, t); };

    recorder_->OnError = Logger(u"ERROR: RECORDER: ");
    recorder_->OnFileWritten = Logger(u"RECORDER: file is written: ");
    // Command lines may quote server texts (a talker's name): a line break in
    // one must not start a forged log line.
    recorder_->OnExecLog = [this](const UnicodeString& line) {
        if (logExec_) Logger(u"EXEC: ")(VisibleControlChars(line));
    };

    signaler_.OnIfcError = Logger(u"ERROR: RADIO: ");
    signaler_.OnIfcInfo = Logger(u"RADIO: ");
    signaler_.OnLineChange = nullptr;

    executor_->OnFinished = [this] { executorDone_.store(true, std::memory_order_release); };
    executor_->OnError = Logger(u"ERROR: EXECUTOR: ");
    executor_->OnExecLog = [this](const UnicodeString& line) {
        if (logExec_) Logger(u"EXEC: ")(VisibleControlChars(line));
    };
    // These two start only once their events are set.
    dynPass_->Start();
    checker_->Start();
}

void TKAVManager::WireAudioEvents(TKAVAudioPA& a) {
    a.OnErrorText = [this](const UnicodeString& t) {
        if (System().LogAudioErrors) Logger(u"ERROR: AUDIO: ")(t);
    };
    a.OnWarningText = Logger(u"WARNING: AUDIO: ");
    a.OnPlayQueuedProbe = OnPlayQueuedProbe;
    a.OnPlayWrittenProbe = OnPlayWrittenProbe;
    a.OnCaptureLevel = [this](uint32_t level, TKAVAudioMode mode) {
        Post(MCMD_AUDIO_CAPTURE_LEVEL, 0, int32_t(level), int32_t(mode));
    };
    a.OnPlayLevel = [this](uint32_t level, TKAVAudioMode mode) {
        Post(MCMD_AUDIO_PLAY_LEVEL, 0, int32_t(level), int32_t(mode));
    };
    a.OnStreamOpened = [this](bool, TKAVAudioMode mode) { Post(MCMD_AUDIO_STREAM_OPENED, 0, 0, int32_t(mode)); };
    a.OnStreamClosed = [this](TKAVAudioMode mode) { Post(MCMD_AUDIO_STREAM_CLOSED, 0, 0, int32_t(mode)); };
    a.OnCapturePoolUnderflow = Poster(MCMD_AUDIO_POOL_UNDERFLOW);
    a.OnDtmfDigit = [this](char digit) { Post(MCMD_DTMF_DIGIT, 0, uint8_t(digit)); };
    a.OnIdleTick = Poster(MCMD_AUDIO_IDLE);
    a.OnEngineReinitialized = Poster(MCMD_AUDIO_REINITIALIZED);
    a.OnThreadNotFinished = [this] {
        if (OnAudioThreadNotFinished) OnAudioThreadNotFinished();
    };
}

TKAVManager::~TKAVManager() {
    if (Started() && !Finished()) TerminateAndWait();
    if (Started()) WaitFor();
    try {
        signaler_.AllLinesOff(Tick());
    } catch (...) {
    }
    // Freed in the order that keeps each worker's partners alive; the
    // command thread posts to the queue while it ends.
    commandThread_.reset();
    listener_.reset();
    channelLink_.reset();
    queue_.reset();
    recorder_.reset();
    executor_.reset();
    dynPass_.reset();
    protocol_.reset();
    checker_.reset();
    signaler_.FreeAllLines();
    soundReader_.reset();
    audio_.reset();
    txFifo_.reset();
    waiter_.reset();
    connectionMaker_.reset();
    rxRing_.reset();
    {
        std::lock_guard<std::mutex> g(clientListLock_);
        latestClientList_.reset();
    }
    pool_.reset();
}

// ---- Stop ----------------------------------------------------------------------------

void TKAVManager::RequestStop(const UnicodeString& reason) {
    {
        std::lock_guard<std::mutex> g(textLock_);
        if (stopReason_.empty()) stopReason_ = reason;
    }
    if (!Terminated()) {
        Terminate();
        if (waiter_) waiter_->Signal();
    }
}

UnicodeString TKAVManager::StopReason() const {
    std::lock_guard<std::mutex> g(textLock_);
    return stopReason_;
}

UnicodeString TKAVManager::RegisteredEMail() const {
    std::lock_guard<std::mutex> g(textLock_);
    return registeredEMail_;
}

void TKAVManager::TerminateAndWait() {
    if (Finished()) return;
    Terminate();
    waiter_->Signal();
    // The stop sequence still fires events: serve them while waiting.
    while (!Finished()) {
        if (IsMainThread())
            CheckSynchronize(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    WaitFor();
}

void TKAVManager::WaitThreadsStarted() {
    auto up = [](const TNuvThread* t) { return !t || (t->Running() && !t->Finished()); };
    for (int i = 0; i < 300; ++i) {
        if (up(audio_.get()) && up(this) && up(checker_.get()) && up(soundReader_.get()) && up(dynPass_.get()) &&
            up(protocol_.get()) && up(recorder_.get()) && up(executor_.get()))
            return;
        if (IsMainThread())
            CheckSynchronize(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw Exception("Threads are not started in time");
}

// ---- Thread body ------------------------------------------------------------------------

void TKAVManager::Execute() {
    SetRunning(true);
    std::exception_ptr failure;
    try {
        MainLoop();
    } catch (...) {
        failure = std::current_exception();
    }
    SetFinished(true);
    SetRunning(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (OnTerminated) {
        try {
            Synchronize([this] { OnTerminated(); });
        } catch (...) {
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void TKAVManager::MainLoop() {
    now_ = Tick();
    audioProgressTick_ = uptimeTick_ = now_;
    pttRefreshTick_ = lightRefreshTick_ = staticRefreshTick_ = connectRefreshTick_ = now_;
    protoActivityTick_ = now_;
    if (audio_) audio_->CaptStartBack();
    StartCommandChannel();
    timedOut_ = false;
    // The slot running at start-up is not announced.
    Ann.SetHourSlot(CorrectedNow());
    while (!Terminated()) {
        try {
            LoopPass();
        } catch (const std::exception& e) {
            LogLine(u"ERROR: KAV main loop: " + MessageOfException(e));
        }
    }
    // The stop: nothing stays keyed.
    try {
        ReleasePtt();
    } catch (...) {
    }
    if (!(createFlags_ & KAV_MNGR_NO_ABORT_TEXT)) {
        try {
            LogLine(u"Aborting ...");
        } catch (...) {
        }
    }
    signaler_.AllLinesOff(Tick());
    StopWorkers();
    signaler_.AllLinesOff(Tick());
    CloseRadioLines();
}

void TKAVManager::LoopPass() {
    now_ = Tick();
    Dtmf.CheckDtmfTimeout(now_);
    const uint32_t up = TickElapsed(uptimeTick_, now_);
    if (up >= 1000) {
        uptimeSeconds_.fetch_add(up / 1000, std::memory_order_acq_rel);
        uptimeTick_ += up / 1000 * 1000;
    }
    if (rxRing_->Count() > 0) ReadRing();
    if (queue_->Count() > 0) DispatchQueue();
    if (timedOut_) RefreshLines();
    if (!(createFlags_ & KAV_MNGR_NO_HOURS)) AnnouncementPass();
    signaler_.PollDevices(now_);
    if (NetworkEnabled()) NetworkStep();
    if (!(createFlags_ & KAV_MNGR_NO_AUDIO)) AudioWatchdog();
    SessionStep();
    timedOut_ = waiter_->WaitForSignal(kLoopWaitMs) == wr_Timeout;
    if (soundMode_.load() != msm_Normal && soundReader_->ReadyBlockCount() > 0) PumpReaderBlocks();
}

void TKAVManager::RefreshLines() {
    if (TickElapsed(staticRefreshTick_, now_) >= uint32_t(kLineRefreshMs)) {
        staticRefreshTick_ += kLineRefreshMs;
        signaler_.RefreshStaticLines();
    }
    if (TickElapsed(pttRefreshTick_, now_) >= uint32_t(kLineRefreshMs)) {
        pttRefreshTick_ += kLineRefreshMs;
        signaler_.RefreshLine(ist_PTT);
    }
    if (TickElapsed(lightRefreshTick_, now_) >= uint32_t(kLineRefreshMs)) {
        lightRefreshTick_ += kLineRefreshMs;
        signaler_.RefreshLine(ist_LIGHT);
    }
    if (TickElapsed(connectRefreshTick_, now_) >= uint32_t(kLineRefreshMs)) {
        connectRefreshTick_ += kLineRefreshMs;
        signaler_.RefreshLine(ist_CONNECT);
    }
}

void TKAVManager::NetworkStep() {
    const uint8_t ls = LinkState();
    if (ls == LS_OFFLINE) {
        if (pauseActive_ && TickElapsed(pauseStart_, now_) >= uint32_t(pauseLength_)) pauseActive_ = false;
        if (!pauseActive_) {
            if (loginInfo_) {
                loginInfo_->LoginPassword =
                    DynamicPasswordsInUse() ? loginInfo_->GetLatestDynamicPassword() : loginInfo_->GetPassword();
            }
            Connect();
        }
    } else if ((LinkStateAttributes(ls) & LA_ONLINE) != 0) {
        const int32_t limit = connectionMaker_->ActivityTimeoutMs.load();
        // A fresh tick: a record of this pass may have stamped the activity
        // after now_ was read, and now_ minus a later tick wraps round.
        const uint32_t t = Tick();
        if (limit > 0 && TickElapsed(protoActivityTick_, t) >= uint32_t(limit)) {
            protoActivityTick_ = t;
            Fire(OnServerTimeoutHard);
            protocol_->DisconnectQuietly();
            TrTimeout();
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
        }
    }
}

void TKAVManager::AudioWatchdog() {
    // A fresh tick: a record of this pass may have stamped the progress
    // after now_ was read, and now_ minus a later tick wraps round.
    const uint32_t t = Tick();
    if (audioDead_.load()) {
        if (TickElapsed(audioProgressTick_, t) >= uint32_t(audioDeadIntervalMs_)) {
            audioProgressTick_ = t;
            audioDead_.store(false);
        }
    } else if (TickElapsed(audioProgressTick_, t) >= uint32_t(audioDeadTimeoutMs_)) {
        ReleasePtt();
        if (audio_) audio_->SetNotResponding(true);
        audioDead_.store(true);
        Fire(OnAudioNotResponding);
    }
}

void TKAVManager::SessionStep() {
    if (!loggedIn_ || sessionRemaining_ <= 0) return;
    const uint32_t el = TickElapsed(sessionTick_, Tick());  // the login stamps after now_ was read
    if (el < 1000) return;
    sessionRemaining_ -= int32_t(el / 1000);
    sessionTick_ += el / 1000 * 1000;
    if (sessionRemaining_ < 1) {
        TrSessionExpired();
        Disconnect();
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    }
}

void TKAVManager::Pump() {
    if (queue_->Count() > 0) {
        try {
            DispatchQueue();
        } catch (const std::exception& e) {
            LogLine(u"ERROR: KAV main loop: " + MessageOfException(e));
        }
    }
    if (logTexts_.Count() > 0) FlushLog();
    waiter_->WaitForSignal(10);
}

template <class Done>
void TKAVManager::PumpUntil(const Done& done) {
    while (!done()) Pump();
    Pump();
}

void TKAVManager::StopWorkers() {
    auto step = [this](auto&& fn) {
        try {
            fn();
        } catch (...) {
        }
        try {
            Pump();
        } catch (...) {
        }
    };
    step([this] {
        if (!listener_) return;
        listener_->StopListening();
        PumpUntil([this] { return !listener_->Listening(); });
        listener_->TerminateAndWake();
        PumpUntil([this] { return listener_->Finished(); });
        listener_->WaitFor();
    });
    step([this] {
        protocol_->DisconnectQuietly();
        protocol_->Shutdown();
        PumpUntil([this] { return !protocol_->Started() || protocol_->Finished(); });
    });
    step([this] {
        if (!commandThread_) return;
        commandThread_->TerminateAndWake();
        PumpUntil([this] { return commandThread_->Finished(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        commandThread_.reset();
    });
    step([this] {
        soundReader_->TerminateAndWake();
        PumpUntil([this] { return !soundReader_->Started() || soundReader_->Finished(); });
    });
    step([this] {
        if (!audio_) return;
        audio_->TerminateAndWake();
        PumpUntil([this] { return audio_->Finished() || audio_->NotResponding(); });
    });
    step([this] {
        recorder_->TerminateAndWake();
        PumpUntil([this] { return !recorder_->Started() || recorder_->Finished(); });
    });
    step([this] {
        executor_->TerminateAndWake();
        PumpUntil([this] { return !executor_->Started() || executor_->Finished(); });
    });
    step([this] {
        dynPass_->TerminateAndAbort();
        PumpUntil([this] { return !dynPass_->Started() || dynPass_->Finished(); });
    });
    step([this] {
        checker_->TerminateAndAbort();
        PumpUntil([this] { return !checker_->Started() || checker_->Finished(); });
    });
    rxRing_->Clear();
}

// ---- Logging and posting -------------------------------------------------------------------

void TKAVManager::FlushLog() {
    if (OnLogText)
        Synchronize([this] { OnLogText(); });
    else
        logTexts_.Clear();
}

void TKAVManager::LogLine(const UnicodeString& text) {
    if (!OnLogText) {
        logTexts_.Clear();
        return;
    }
    logTexts_.Push(text);
    Synchronize([this] { OnLogText(); });
}

void TKAVManager::PostRecord(std::unique_ptr<TKAVCLIManagerQueueRecord> record) {
    queue_->PushRecord(std::move(record));
    waiter_->Signal();
}

std::unique_ptr<TKAVCLIManagerQueueRecord> TKAVManager::NewRecord(uint8_t code, uint8_t byteArg, int32_t int1,
                                                                   int32_t int2, const UnicodeString& text1,
                                                                   const UnicodeString& text2) {
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = code;
    r->ByteArg = byteArg;
    r->Int1 = int1;
    r->Int2 = int2;
    r->Text1 = text1;
    r->Text2 = text2;
    return r;
}

void TKAVManager::Post(uint8_t code, uint8_t byteArg, int32_t int1, int32_t int2, const UnicodeString& text1,
                       const UnicodeString& text2) {
    PostRecord(NewRecord(code, byteArg, int1, int2, text1, text2));
}

void TKAVManager::PostLogText(const UnicodeString& text) {
    logTexts_.Push(text);
    Post(MCMD_LOG_TEXT);
}

namespace {
std::unique_ptr<TKAVCLIManagerQueueRecord> ChannelRecord(uint8_t code, void* requester, int32_t number) {
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = code;
    r->ReplyTarget = requester;
    r->Int2 = number;
    return r;
}
}  // namespace

void TKAVManager::PostReconnect(void* requester, int32_t number) {
    PostRecord(ChannelRecord(MCMD_RECONNECT, requester, number));
}
void TKAVManager::PostRadioLineRequest(void* requester, int32_t number, uint8_t subCommand) {
    auto r = ChannelRecord(MCMD_RADIO_LINE, requester, number);
    r->Int1 = subCommand;
    PostRecord(std::move(r));
}
void TKAVManager::PostNetworkNameRequest(void* requester, int32_t number) {
    PostRecord(ChannelRecord(MCMD_NETWORK_NAME, requester, number));
}
void TKAVManager::PostNetworksRequest(void* requester, int32_t number) {
    PostRecord(ChannelRecord(MCMD_NETWORKS, requester, number));
}
void TKAVManager::PostSetCarrier(void* requester, int32_t number, bool on) {
    auto r = ChannelRecord(MCMD_SET_CARRIER, requester, number);
    r->ByteArg = on ? 1 : 0;
    PostRecord(std::move(r));
}
void TKAVManager::PostCommandThreadError(void* thread, const UnicodeString& text) {
    auto r = ChannelRecord(MCMD_CMDTHREAD_ERROR, thread, 0);
    r->Text1 = text;
    PostRecord(std::move(r));
}
void TKAVManager::PostCommandThreadDone(void* thread) { PostRecord(ChannelRecord(MCMD_CMDTHREAD_DONE, thread, 0)); }
void TKAVManager::PostChannelReplyCode(uint8_t code, void* replyTarget, int32_t requestNumber) {
    auto r = ChannelRecord(MCMD_CHANNEL_REPLY_CODE, replyTarget, requestNumber);
    r->Int1 = code;
    PostRecord(std::move(r));
}
void TKAVManager::PostChannelReplyText(void* replyTarget, int32_t requestNumber, const AnsiString& text) {
    auto r = ChannelRecord(MCMD_CHANNEL_REPLY_TEXT, replyTarget, requestNumber);
    r->ReplyText = text;
    PostRecord(std::move(r));
}

TKAVClientsArrayRef TKAVManager::PopLatestClientList() {
    std::lock_guard<std::mutex> g(clientListLock_);
    return std::exchange(latestClientList_, nullptr);
}

// ---- Server data, messages and sounds for the frame ------------------------------------------

UnicodeString TKAVManager::GetNetworkName() const {
    if (!protocol_->IsLoggedIn()) return networkName_;
    UnicodeString name;
    protocol_->GetNetworkName(name);
    return name;
}

UnicodeString TKAVManager::GetServerPeerAddress() const {
    AnsiString a;
    protocol_->GetPeerAddress(a);
    return WidenA(a);
}

void TKAVManager::TakeSkippedPlayCounts(uint32_t& droppedByLimit, uint32_t& refusedByQueue) {
    droppedByLimit = refusedByQueue = 0;
    if (audio_) audio_->TakeSkippedBlockCounts(droppedByLimit, refusedByQueue);
}

void TKAVManager::SetCaptureGain(float gain) {
    if (audio_) audio_->SetCaptureGain(gain);
}

void TKAVManager::ApplyInternetSettings(const TKAVInternetParameters& internet) { connectionMaker_->Apply(internet); }

void TKAVManager::SendMessage(std::unique_ptr<TKAVMessage> message) {
    if (!message || !HasAttr(LA_ONLINE)) return;
    protocol_->SendTextMessage(std::move(message));
}

void TKAVManager::PostSendMessageRequest(std::unique_ptr<TKAVMessage> message, void* requester, int32_t number) {
    auto r = ChannelRecord(MCMD_SEND_MESSAGE, requester, number);
    r->Owned = std::move(message);
    PostRecord(std::move(r));
}

void TKAVManager::MessageSent(TKAVCLIManagerQueueRecord& r) {
    if (!OnMessageSent) return;  // the record's disposal frees the message
    std::unique_ptr<TKAVMessage> m = TakeOwnedMessage(r.Owned);
    if (!m) return;
    Synchronize([&] { OnMessageSent(std::move(m)); });
}

// ---- Dispatch ---------------------------------------------------------------------------------

void TKAVManager::DispatchQueue() {
    void* items[kBatchSize];
    const int32_t n = queue_->PopMany(items, kBatchSize);
    TKAVCLIManagerQueueRecordPtr batch[kBatchSize];
    for (int32_t i = 0; i < n; ++i) batch[i].reset(static_cast<TKAVCLIManagerQueueRecord*>(items[i]));
    // Each record in its own guard: one failing handler must not drop a
    // login outcome or a channel request queued behind it.
    for (int32_t i = 0; i < n; ++i) {
        try {
            Execute(batch[i]);
        } catch (const std::exception& e) {
            try {
                LogLine(u"ERROR: KAV main loop: " + MessageOfException(e));
            } catch (...) {
            }
        }
        batch[i].reset();
    }
}

bool TKAVManager::ChannelCurrent(void* requester, int32_t number) const {
    return commandThread_ && requester == commandThread_.get() && number == commandThread_->CurrentConnectionNumber();
}

void TKAVManager::ReplyChannelCode(uint8_t code, void* requester, int32_t number) {
    // Answers to a request that was given up are dropped.
    if (ChannelCurrent(requester, number)) commandThread_->PostAnswer(code);
}

void TKAVManager::ReplyChannelText(void* requester, int32_t number, const AnsiString& text) {
    if (!ChannelCurrent(requester, number)) return;
    auto r = TKAVCLIManagerQueueRecordPtr(new TKAVCLIManagerQueueRecord);
    r->Code = MCMD_CHANNEL_REPLY_TEXT;
    r->ReplyTarget = requester;
    r->Int2 = number;
    r->ReplyText = text;
    commandThread_->PostListenerItem(std::move(r));
}

void TKAVManager::CreateCommandChannel() {
    if (!sections_.Command) return;
    const TSection_Command& c = *sections_.Command;
    if (!c.CommandEnabled && !c.AmplitudeEnabled) return;
    const int32_t options = (System().LogListener ? 1 : 0) | ((createFlags_ & KAV_MNGR_LISTENER_OPTION) ? 1 : 0);
    listener_ = std::make_unique<TKAVCLIListenerSNPS>(options);
    channelLink_ = MakeManagerChannelEngine(*this);
    commandThread_ = std::make_unique<TKAVCLICommandThread>(*channelLink_, c);
}

void TKAVManager::StartCommandChannel() {
    if (!listener_) return;
    const TSection_Command& c = *sections_.Command;
    listener_->OnListenError = [this](TSynapseListenerThread*, TSynapseBinding* b, const std::exception& e) {
        UnicodeString t = u"ERROR: Listen binding: ";
        if (!b->Name.empty()) t += b->Name + u" ";
        UnicodeString what;
        Utf8StrToUnicode(what, e.what());
        Logger(u"")(t + b->Address + u":" + b->Port + u" " + what);
    };
    listener_->OnError = [this](TSynapseListenerThread*, const UnicodeString& text) {
        Logger(u"ERROR: Listener: ")(text);
    };
    listener_->OnListenerOpened = [this](TSynapseListenerThread*, TSynapseBinding* b) {
        Logger(u"Start listening: ")(b->Name + u" " + b->Address);
    };
    listener_->OnListenerClosed = [this](TSynapseListenerThread*, TSynapseBinding* b) {
        Logger(u"Stop listening: ")(b->Name + u" " + b->Address);
    };
    // The accepted descriptor travels in a record; the engine thread hands
    // it on (ChannelConnection).
    auto accept = [this](uint8_t code) {
        return [this, code](int32_t fd, const AnsiString&, int32_t, const AnsiString&, int32_t, int32_t,
                            const UnicodeString&) {
            if (Terminated()) {
                SockCloseAndReset(fd);
                return;
            }
            auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
            r->Code = code;
            r->Socket = fd;
            PostRecord(std::move(r));
        };
    };
    if (c.CommandEnabled)
        listener_->AddLoopbackBindings(u"Command", IntToStrU(c.CommandPort), c.CommandIPVersion,
                                       accept(MCMD_LISTENER_COMMAND));
    if (c.AmplitudeEnabled)
        listener_->AddLoopbackBindings(u"Amplitude", IntToStrU(c.AmplitudePort), c.CommandIPVersion,
                                       accept(MCMD_LISTENER_AMPLITUDE));
    listener_->Start();
    listener_->StartListening();
}

void TKAVManager::ForwardOrRefuse(TKAVCLIManagerQueueRecordPtr& r) {
    if (protocol_->IsLoggedIn()) {
        protocol_->PostCommand(std::move(r));
    } else {
        ReplyChannelCode(fsca_NotConnectedToServer, r->ReplyTarget, r->Int2);
    }
}

void TKAVManager::ChannelConnection(TKAVCLIManagerQueueRecordPtr& r) {
    if (!commandThread_) {
        SendBusyAndClose(r->Socket);
        throw Exception("Command thread does not exist");
    }
    const bool command = r->Code == MCMD_LISTENER_COMMAND;
    if (command ? commandThread_->HasCommandConnection() : commandThread_->HasAmplitudeConnection()) {
        SendBusyAndClose(r->Socket);
        return;
    }
    r->Int2 = ++channelRequestCounter_;
    commandThread_->PostListenerItem(std::move(r));
}

void TKAVManager::RewritePtt() {
    if (!RadioEnabled()) return;
    signaler_.SetLine(ist_PTT, (PttEnabled() && PttKeyed()) ? 1 : 0, Tick());
    pttRefreshTick_ = Tick();
}

void TKAVManager::RadioLineRequest(TKAVCLIManagerQueueRecord& r) {
    switch (uint8_t(r.Int1)) {
        case 0x01:
            ReplyChannelText(r.ReplyTarget, r.Int2, PttEnabled() ? "+1\r\nPTT: Enabled\r\n" : "+1\r\nPTT: Disabled\r\n");
            break;
        case 0x02:
            ReplyChannelText(r.ReplyTarget, r.Int2, CosDisabled() ? "+1\r\nCOS: Disabled\r\n" : "+1\r\nCOS: Enabled\r\n");
            break;
        case 0x03:
            ReplyChannelText(r.ReplyTarget, r.Int2,
                             AnsiString(CosDisabled() ? "+2\r\nCOS: Disabled\r\n" : "+2\r\nCOS: Enabled\r\n") +
                                 (PttEnabled() ? "PTT: Enabled\r\n" : "PTT: Disabled\r\n"));
            break;
        case 0x41: pttEnabled_ = true; RewritePtt(); break;
        case 0x42: cosDisabled_ = false; break;
        case 0x43: cosDisabled_ = false; pttEnabled_ = true; RewritePtt(); break;
        case 0x81: pttEnabled_ = false; RewritePtt(); break;
        case 0x82: cosDisabled_ = true; break;
        case 0x83: cosDisabled_ = true; pttEnabled_ = false; RewritePtt(); break;
        default: break;
    }
}

void TKAVManager::AudioProgress(bool refresh) {
    audioProgressTick_ = Tick();
    if (refresh) {
        now_ = audioProgressTick_;
        RefreshLines();
    }
}

bool TKAVManager::SessionReportIsStale(const TKAVCLIManagerQueueRecord& r) const {
    // The engine ends a session itself and may connect again before the
    // protocol thread's last reports of the old session arrive (its login
    // answer, its end): acting on them would steer or end the new one.
    return r.Session != 0 && r.Session != protocol_->LatestConnectNumber();
}

void TKAVManager::Execute(TKAVCLIManagerQueueRecordPtr& rp) {
    TKAVCLIManagerQueueRecord& r = *rp;
    if (SessionReportIsStale(r)) return;
    switch (r.Code) {
        case MCMD_RECONNECT:
            Disconnect();
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
            break;
        case MCMD_CMDTHREAD_DONE:
            if (commandThread_ && r.ReplyTarget == commandThread_.get() && !Terminated()) {
                if (!commandThread_->Finished()) commandThread_->WaitFor();
                commandThread_.reset();
            }
            break;
        case MCMD_CMDTHREAD_ERROR: LogLine(u"ERROR: Command thread: " + r.Text1); break;
        case MCMD_CHANNEL_REPLY_CODE: ReplyChannelCode(uint8_t(r.Int1), r.ReplyTarget, r.Int2); break;
        case MCMD_CHANNEL_REPLY_TEXT:
            if (ChannelCurrent(r.ReplyTarget, r.Int2)) commandThread_->PostListenerItem(std::move(rp));
            break;
        case MCMD_SEND_MESSAGE:
        case MCMD_CLIENT_LIST:
        case MCMD_MUTE:
        case MCMD_BLOCK:
        case MCMD_ADMIN:
        case MCMD_RIGHT:
        case MCMD_RIGHT_MARK:
        case MCMD_CONN_MODE:
        case MCMD_TALK_MODE:
        case MCMD_MOVE:
        case MCMD_NOTICE: ForwardOrRefuse(rp); break;
        case MCMD_MESSAGE_SENT: MessageSent(r); break;
        case MCMD_SET_CARRIER: controlFlag_.store(r.ByteArg, std::memory_order_release); break;
        case MCMD_REOPEN_LOG:
            if (System().LogReopenLog) LogLine(u"Reopen log file");
            Fire(OnReopenLog);
            break;
        case MCMD_LISTENER_AMPLITUDE:
        case MCMD_LISTENER_COMMAND: ChannelConnection(rp); break;
        case MCMD_RADIO_LINE: RadioLineRequest(r); break;
        case MCMD_NETWORK_NAME:
            if (!protocol_->IsLoggedIn()) {
                ReplyChannelCode(fsca_NotConnectedToServer, r.ReplyTarget, r.Int2);
            } else {
                UnicodeString name;
                protocol_->GetNetworkName(name);
                ReplyChannelText(r.ReplyTarget, r.Int2, "+1\r\n" + UnicodeToUtf8(name) + "\r\n");
            }
            break;
        case MCMD_NETWORKS: {
            // Answered also offline, from the last list received.
            if (!ChannelCurrent(r.ReplyTarget, r.Int2)) break;
            // The protocol keeps room for 64 before any list came: only
            // named entries count.
            AnsiString names;
            size_t count = 0;
            for (const TKAVNetworkRec& n : protocol_->Networks()) {
                if (n.Name.empty()) continue;
                names += UnicodeToUtf8(n.Name) + "\r\n";
                ++count;
            }
            ReplyChannelText(r.ReplyTarget, r.Int2, "+" + std::to_string(count) + "\r\n" + names);
            break;
        }
        case MCMD_AUDIO_CAPTURE_LEVEL:
            AudioProgress(true);
            HandleCaptureLevel(r.Int1);
            break;
        case MCMD_AUDIO_PLAY_LEVEL:
            AudioProgress(true);
            HandlePlayLevel(r.Int1);
            break;
        case MCMD_AUDIO_STREAM_OPENED:
            if (logAudioStreamStartStop_) LogLine(UnicodeString(u"Audio stream started: ") + AudioModeName(r.Int2));
            break;
        case MCMD_AUDIO_STREAM_CLOSED:
            if (logAudioStreamStartStop_) LogLine(UnicodeString(u"Audio stream stopped: ") + AudioModeName(r.Int2));
            break;
        case MCMD_AUDIO_POOL_UNDERFLOW:
            if (audio_) audio_->ClearQueue();
            Fire(OnAudioPoolUnderflow);
            break;
        case MCMD_DTMF_DIGIT: HandleDtmfDigit(char(r.Int1)); break;
        case MCMD_PLAY_EXTERNAL_FILES: StartExternalFiles(msm_ExtFile); break;
        case MCMD_HOURS: PlayHour(r.Text1); break;
        case MCMD_AUDIO_IDLE: AudioProgress(false); break;
        case MCMD_AUDIO_REINITIALIZED: Fire(OnAudioReinitialized); break;
        case MCMD_SERVER_AVAILABLE:
            if (r.Int1 == 0)
                MainServerBack();
            else if (r.Int1 != 1)
                throw Exception("Invalid server type for \"Server online\" event");
            break;
        case MCMD_CHECK_RESULT:
            Fire(OnServerCheckResult, uint8_t(r.Int1), r.Text1, r.Int2, r.ByteArg, r.Text2);
            break;
        case MCMD_SM_PROXY_ERROR: SmProxyError(r); break;
        case MCMD_SM_CONNECTING: Fire(OnSystemManagerConnecting, r.Text1, r.Int1); break;
        case MCMD_SM_CONNECTED: Fire(OnSystemManagerConnected); break;
        case MCMD_SM_ERROR: SmError(r); break;
        case MCMD_SM_PASSWORD_REQUESTED:
            if (r.ByteArg)
                Fire(OnStaticPasswordRequested, r.Text1);
            else
                Fire(OnDynamicPasswordRequested, r.Text1);
            break;
        case MCMD_SM_REGISTERED: Fire(OnRegistered); break;
        case MCMD_SM_GOT_DYNAMIC_PASSWORD: GotDynamicPassword(r); break;
        case MCMD_SM_INVALID_STATIC_PASSWORD: InvalidStaticPassword(r); break;
        case MCMD_RADIO_ENABLED: SetRadioEnabled(r.ByteArg != 0); break;
        case MCMD_NETWORK_ENABLED: SetNetworkEnabledStep(r.ByteArg != 0); break;
        case MCMD_PROTO_RX_POOL_UNDERFLOW: Fire(OnRxPoolUnderflow); break;
        case MCMD_PROTO_PROXY_CONNECTING: Fire(OnProxyConnecting, uint8_t(r.Int1), r.Text1, r.Int2); break;
        case MCMD_PROTO_PROXY_ERROR: ProxyError(r); break;
        case MCMD_PROTO_PROXY_CONNECTED: Fire(OnProxyConnected); break;
        case MCMD_PROTO_PROTOCOL_ERROR: ProtocolError(r); break;
        case MCMD_PROTO_DISCONNECTING: ProtoDisconnecting(); break;
        case MCMD_PROTO_DISCONNECTED: ProtoDisconnected(); break;
        case MCMD_PROTO_PEER_DISCONNECTED: ProtoPeerDisconnected(); break;
        case MCMD_PROTO_HANDSHAKE_REQUEST: Fire(OnHandshakeRequest, r.Int1, r.Text1); break;
        case MCMD_PROTO_HANDSHAKED:
            if (LinkState() == LS_CONNECTING) Fire(OnHandshaked, r.Int1, r.Int2, r.Text1);
            break;
        case MCMD_PROTO_CONNECTING: Fire(OnServerConnecting, r.Text1, r.Int1); break;
        case MCMD_PROTO_CONNECTED:
            rxRing_->Clear();
            protoActivityTick_ = Tick();
            Fire(OnServerConnected);
            break;
        case MCMD_PROTO_TIMED_OUT:
            txOutcome_ = TXO_NO_CONNECTION;
            if (HasAttr(LA_ONLINE)) {
                TrTimeout();
                ResetPasswordSource();
                StartReconnectPause(reconnectInterval_);
            }
            break;
        case MCMD_PROTO_CONNECT_ERROR: ConnectError(r.Text1); break;
        case MCMD_PROTO_LOGIN_WRONG:
            Fire(OnLoginWrongPassword, passwordUsage_.load(), r.Text1, r.Text2);
            LoginFailed(2);
            break;
        case MCMD_PROTO_LOGIN_BLOCKED:
            Fire(OnLoginBlocked, r.Text2);
            LoginFailed(1);
            break;
        case MCMD_PROTO_LOGIN_DUPLICATE:
            Fire(OnLoginDuplicate, r.Text2);
            if (NetworkEnabled()) {
                SetLinkState(LS_OFFLINE);
                ResetPasswordSource();
                StartReconnectPause(reconnectInterval_);
            }
            break;
        case MCMD_PROTO_LOGIN_ERROR:
            Fire(OnLoginError, r.Text2);
            LoginFailed(0);
            break;
        case MCMD_PROTO_KEEP_ALIVE:
            protoActivityTick_ = Tick();
            Fire(OnKeepAlive);
            break;
        case MCMD_PROTO_TX_REJECTED: TxRejected(); break;
        case MCMD_PROTO_TX_APPROVED: TxApproved(); break;
        case MCMD_PROTO_MESSAGE_RECEIVED: Fire(OnMessageReceived); break;
        case MCMD_PROTO_BLOCKED_LIST: Fire(OnBlockedList, r.Int1); break;
        case MCMD_PROTO_MUTED_LIST: Fire(OnMutedList, r.Int1); break;
        case MCMD_PROTO_ADMIN_LIST: Fire(OnAdminList, r.Int1); break;
        case MCMD_PROTO_ACCESS_LIST: Fire(OnAccessList, r.Int1); break;
        case MCMD_PROTO_MODES: Fire(OnModes, r.Int1); break;
        case MCMD_PROTO_NOTICES: Fire(OnNotices, r.Int1); break;
        case MCMD_PROTO_LOGIN_PHASE1: Fire(OnLoginPhase1); break;
        case MCMD_PROTO_LOGGED_IN_PHASE1:
            accessLevel_.store(uint8_t(r.Int1));
            Fire(OnLoggedInPhase1, uint8_t(r.Int1));
            break;
        case MCMD_PROTO_LOGIN_PHASE2: Fire(OnLoginPhase2); break;
        case MCMD_PROTO_LOGGED_IN_PHASE2: Fire(OnLoggedInPhase2); break;
        case MCMD_PROTO_LOGIN_PHASE3: Fire(OnLoginPhase3); break;
        case MCMD_PROTO_LOGGED_IN_PHASE3: Fire(OnLoggedInPhase3); break;
        case MCMD_PROTO_LOGGED_IN: LoggedIn(); break;
        case MCMD_PROTO_NETWORKS_LIST: Fire(OnNetworksList, r.Int1); break;
        case MCMD_PROTO_UNKNOWN_MARKER: Fire(OnUnknownMarker, uint8_t(r.Int1)); break;
        case MCMD_PROTO_RX_ABORTED: RxAborted(); break;
        case MCMD_PROTO_NETWORK_CHANGED:
            Fire(OnNetworkChanged);
            if (!protocol_->ServerMessage().empty()) Fire(OnServerMessage);
            break;
        case MCMD_PROTO_RX_DATA: ReadRing(); break;
        case MCMD_PROTO_RX_TIME_ALIGN_SKIPPED: Fire(OnRxTimeAlignSkipped, r.Int1); break;
        case MCMD_PROTO_ACTIVITY: protoActivityTick_ = Tick(); break;
        case MCMD_PROTO_TX_ABORTED_BY_SERVER: TxAbortedByServer(); break;
        case MCMD_PROTO_TX_DATA_ENDED: TxDataEnded(); break;
        case MCMD_PROTO_TX_REQUEST_REFUSED: TxRequestRefused(); break;
        case MCMD_READER_BLOCKS_READY: PumpReaderBlocks(); break;
        case MCMD_READER_SOUND_FINISHED:
            if (uint32_t(r.Int2) == soundEpoch_.load()) HandleSoundFinished();
            break;
        case MCMD_READER_SERVICE_SOUND_STARTED:
            if (uint32_t(r.Int2) == soundEpoch_.load()) ServiceSoundStarted(uint8_t(r.Int1));
            break;
        case MCMD_READER_EXTERNAL_SOUND_STARTED:
            if (uint32_t(r.Int2) == soundEpoch_.load()) ExternalSoundStarted();
            break;
        case MCMD_READER_ERROR: LogLine(u"ERROR: READER: " + r.Text1); break;
        case MCMD_LOG_TEXT: FlushLog(); break;
        default: throw Exception("Unknown manager queue command: " + std::to_string(unsigned(r.Code)));
    }
}

// ---- Lines ----------------------------------------------------------------------------------

void TKAVManager::SetPtt(bool keyed) {
    if (pttKeyed_.load() == keyed) return;
    pttKeyed_.store(keyed);
    Fire(OnPttChanged);
    if (RadioEnabled()) {
        signaler_.SetLine(ist_PTT, (keyed && PttEnabled()) ? 1 : 0, Tick());
        pttRefreshTick_ = Tick();
    }
}

void TKAVManager::ReleasePtt() { SetPtt(false); }

void TKAVManager::SetLight(bool on) {
    if (lightOn_.load() == on) return;
    lightOn_.store(on);
    Fire(OnLightChanged);
    if (RadioEnabled()) {
        signaler_.SetLine(ist_LIGHT, on ? 1 : 0, Tick());
        lightRefreshTick_ = Tick();
    }
}

void TKAVManager::SetConnectLine(bool on) {
    if (connectOn_.load() == on) return;
    connectOn_.store(on);
    Fire(OnConnectLineChanged);
    if (RadioEnabled()) {
        signaler_.SetLine(ist_CONNECT, on ? 1 : 0, Tick());
        connectRefreshTick_ = Tick();
    }
}

bool TKAVManager::CreateRadioLine(TKAVIfcSignalType kind, const UnicodeString& spec, UnicodeString& errorText) {
    return signaler_.CreateLine(this, kind, spec, errorText);
}

void TKAVManager::CreateStaticLines(const UnicodeString& specList, TKAVIfcErrorList& errors) {
    signaler_.CreateStaticLines(this, specList, errors);
}

void TKAVManager::CloseRadioLines() {
    signaler_.FreeStaticLines();
    for (TKAVIfcSignalType k : {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT}) signaler_.FreeLine(k);
}

void TKAVManager::SetRadioEnabled(bool on) {
    if (RadioEnabled() == on) return;
    const uint32_t t = Tick();
    if (!on) signaler_.AllLinesOff(t);
    signaler_.OpenCloseAll(on, t);
    if (on) {
        signaler_.SetStaticLines(1, t);
        signaler_.SetLine(ist_PTT, (PttKeyed() && PttEnabled()) ? 1 : 0, t);
        signaler_.SetLine(ist_LIGHT, LightOn() ? 1 : 0, t);
        signaler_.SetLine(ist_CONNECT, ConnectLineOn() ? 1 : 0, t);
        staticRefreshTick_ = pttRefreshTick_ = lightRefreshTick_ = t;
    }
    radioEnabled_.store(on);
}

// ---- Settings ---------------------------------------------------------------------------------

void TKAVManager::SetLoginInfo(TKAVLoginInfo* info) {
    loginInfo_ = info;
    linkAttr_.LoginInfo = info;
}
void TKAVManager::SetMainServer(TKAVServer* server) {
    mainServer_ = server;
    linkAttr_.Server = server;
}
void TKAVManager::SetNetworkName(const UnicodeString& name) {
    networkName_ = name;
    linkAttr_.Network = name;
}
void TKAVManager::SetVisibleStatus(int32_t status) { protocol_->SetStatus(uint8_t(status)); }
void TKAVManager::SetPretendVersion(int32_t version) {
    protocol_->AnnouncedVersion = version;
    linkAttr_.ClientVersion = version;
}
void TKAVManager::SetTxStartGap(int32_t value) { protocol_->SetTxStartGap(value); }
void TKAVManager::SetServerReconnectCount(int32_t count) { reconnectCount_ = ClampServerReconnectCount(count); }
void TKAVManager::SetServerReconnectInterval(int32_t ms) {
    reconnectInterval_ = int32_t(ClampServerReconnectInterval(uint32_t(ms)));
}
void TKAVManager::SetInvalidPasswordGuardTime(int32_t minutes) {
    guardTimeMin_ = ClampInvalidPasswordGuardTime(minutes);
    guardTimeMs_ = guardTimeMin_ * 60000;
}
void TKAVManager::SetDtmfTimeout(int32_t seconds) {
    dtmfTimeoutSec_ = ClampDtmfTimeout(seconds);
    Dtmf.SetDtmfTimeout(seconds);
}
void TKAVManager::SetDtmfReconnectInterval(int32_t ms) {
    dtmfReconnectInterval_ = ClampDtmfCommandReconnectInterval(ms);
}
void TKAVManager::SetCtcssWakeTime(int32_t ms) {
    const int32_t wake = int32_t(ClampCtcssWakeTime(uint32_t(ms)));
    if (wake == ctcssWakeTime_) return;
    ctcssWakeTime_ = wake;
    // The announcements run early by the wake time: the slot under way moves
    // with it and must not be announced again.
    Ann.SetHourSlot(CorrectedNow());
}
void TKAVManager::SetCourtesyDelay(int32_t ms) { courtesyDelay_ = ClampCourtesyDelay(ms); }
void TKAVManager::SetSquelchSettlingTime(int32_t ms) { squelchSettlingTime_ = ClampSquelchSettlingTime(ms); }
void TKAVManager::SetSkipShortTime(int32_t ms) {
    skipShortTime_ = ClampSkipShortTime(ms);
    skipShortBlocks_ = skipShortTime_ / 40;
}
void TKAVManager::SetAudioDeadTimeout(int32_t seconds) { audioDeadTimeoutMs_ = ClampAudioDeadTimeout(seconds) * 1000; }
void TKAVManager::SetAudioDeadInterval(int32_t seconds) {
    audioDeadIntervalMs_ = ClampAudioDeadInterval(seconds) * 1000;
}
void TKAVManager::SetManagerSettings(const TSection_Manager& manager) { manager_ = manager; }

TKAVBackupMode TKAVManager::GetServerKind() const noexcept {
    const bool backup = mainServer_ && mainServer_->BackupInUse;
    if (backupServerMode_ == bsm_YES && backup) return bm_BACKUP;
    if (backupServerMode_ == bsm_FORCED && backup) return bm_FORCED;
    return bm_MAIN;
}

// ---- Link states ------------------------------------------------------------------------------

void TKAVManager::StartReconnectPause(int32_t ms) {
    pauseStart_ = Tick();
    pauseLength_ = ms;
    pauseActive_ = true;
    if (System().LogReconnectPause) LogLine(u"Reconnect pause (ms): " + IntToStrU(ms));
}

void TKAVManager::ChooseServer() {
    TKAVServer& s = *mainServer_;
    const TKAVServerParameters& sp = Server();
    UnicodeString host = s.Host, network = networkName_;
    int32_t port = s.Port;
    uint8_t useProxy = sp.MainServerUseProxy;
    switch (GetServerKind()) {
        case bm_MAIN: break;
        case bm_BACKUP:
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

void TKAVManager::FindStoredDynamicPassword() {
    if (!loginInfo_) return;
    if (!OnFindDynamicPassword) return;
    const UnicodeString email = loginInfo_->GetEMail(), host = protocol_->ServerHost;
    Synchronize([&] { OnFindDynamicPassword(email, host, *loginInfo_); });
}

void TKAVManager::Connect() {
    const uint8_t ls = LinkState();
    if (ls != LS_OFFLINE && ls != LS_GETTING_PASSWORD) return;
    // The protocol takes a connect only once its last session has ended;
    // until then the next pass tries again.
    if (protocol_->State() != PROTO_STATE_DISCONNECTED) return;
    wasLoggedIn_ = false;
    if (!mainServer_) throw Exception("server is not assigned");
    const bool dyn = DynamicPasswordsInUse() && loginInfo_;
    if (dyn && passwordUsage_.load() != pu_Static && loginInfo_->GetLatestDynamicPassword().empty()) {
        FindStoredDynamicPassword();
        if (loginInfo_->GetLatestDynamicPassword().empty()) {
            FetchDynamicPassword();
            return;
        }
    }
    rxRing_->Clear();
    const bool wasBackup = mainServer_->BackupInUse;
    if (attemptsLeft_.load() <= 0) {
        mainServer_->BackupInUse = backupServerMode_ == bsm_NO ? false : !mainServer_->BackupInUse;
        attemptsLeft_.store(reconnectCount_);
    }
    ChooseServer();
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
            if (loginInfo_->GetLatestDynamicPassword().empty() && loginInfo_->GetServerDynamicPassword().empty()) {
                FetchDynamicPassword();
                return;
            }
            password = byUsage();
        }
        loginInfo_->LoginPassword = password;
    }
    SetLinkState(LS_CONNECTING);
    protocol_->Connect();
}

void TKAVManager::RunInvalidStaticPasswordScript() {
    // A wrong password (or a server answering WRONG on purpose) would start
    // the script after every reconnect pause: once per guard time is enough.
    const uint32_t t = Tick();
    if (scriptGuardArmed_ && TickElapsed(scriptGuardTick_, t) < uint32_t(guardTimeMs_)) return;
    scriptGuardArmed_ = true;
    scriptGuardTick_ = t;
    const UnicodeString email = loginInfo_ ? loginInfo_->GetEMail() : UnicodeString();
    const UnicodeString pid = IntToStrU(int32_t(getpid()));
    const UnicodeString args[] = {u"C",   manager_.ManagerAddress, IntToStrU(manager_.ManagerPort), email,
                                  protocol_->ServerHost, IntToStrU(protocol_->ServerPort), configFileName_, pid};
    UnicodeString err;
    if (RunProgram(err, invalidPasswordScript_, 8, std::span<const UnicodeString>(args)) != 0) {
        UnicodeString text;
        ExecErrorText(text, invalidPasswordScript_, err);
        LogLine(u"ERROR: EXEC: " + text);
    } else if (logExec_) {
        UnicodeString line, q;
        QuoteArgument(q, invalidPasswordScript_);
        line = q + u" C";
        for (size_t i = 1; i < std::size(args); ++i) {
            QuoteArgument(q, args[i]);
            line += u" " + q;
        }
        LogLine(u"EXEC: " + VisibleControlChars(line));
    }
}

void TKAVManager::LoginFailed(uint8_t reason) {
    SetLinkState(LS_OFFLINE);
    int lastUsable = 0;
    if (DynamicPasswordsInUse() && loginInfo_ && !loginInfo_->GetLatestDynamicPassword().empty()) {
        const UnicodeString server = loginInfo_->GetServerDynamicPassword();
        lastUsable = (server.empty() || server == loginInfo_->GetLatestDynamicPassword()) ? 1 : 2;
    }
    const uint8_t usage = passwordUsage_.load();
    if (usage < 3) loginOutcome_[usage] = reason;
    if (usage < lastUsable) {
        passwordUsage_.store(uint8_t(usage + 1));
        if (NetworkEnabled()) Connect();
        return;
    }
    bool blocked = false, anyKnown = false;
    for (int i = 0; i <= lastUsable; ++i) {
        blocked = blocked || loginOutcome_[i] == 1;
        anyKnown = anyKnown || loginOutcome_[i] == 1 || loginOutcome_[i] == 2;
    }
    const bool backup = mainServer_ && mainServer_->BackupInUse;
    if (blocked) {
        Fire(OnServerProtocolError, 0, UnicodeString(u"ACCOUNT IS BLOCKED"), UnicodeString());
        if (NetworkEnabled()) {
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
        }
        return;
    }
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
                FetchDynamicPassword();
            }
        }
        return;
    }
    (void)anyKnown;
    Fire(OnServerProtocolError, 0, UnicodeString(u"UNKNOWN SERVER ERROR"), UnicodeString());
    if (NetworkEnabled()) {
        attemptsLeft_.fetch_sub(1);
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    }
}

void TKAVManager::FetchDynamicPassword() {
    fetchStartTick_ = Tick();
    SetLinkState(LS_GETTING_PASSWORD);
    TKAVDynamicPassword& d = *dynPass_;
    d.ManagerHost = manager_.ManagerAddress;
    d.ManagerPort = manager_.ManagerPort;
    if (loginInfo_) {
        d.EMail = loginInfo_->GetEMail();
        d.Password = loginInfo_->GetPassword();
        if (!loginInfo_->Account().CharsetName.empty()) d.SetCharsetName(loginInfo_->Account().CharsetName);
    }
    d.PasswordDelayMs = manager_.Latency < 0 ? 0 : std::min(manager_.Latency, 60000);
    ChooseServer();
    d.ServerHost = protocol_->ServerHost;
    d.RequestDynamicPassword();
    Fire(OnSystemManagerRequestStart);
}

void TKAVManager::GoOffline() {
    SetConnectLine(false);
    ownClientId_.clear();
    loggedIn_ = false;
    sessionRemaining_ = 0;
    SetLinkState(LS_OFFLINE);
    std::lock_guard<std::mutex> g(clientListLock_);
    latestClientList_.reset();
}

void TKAVManager::AbortLink() {
    rxRing_->Clear();
    if (LinkState() == LS_TX || LinkState() == LS_TX_ENDING) protocol_->StopTx();
    protocol_->Disconnect();
}

void TKAVManager::Disconnect() {
    protocol_->ResetLoginCounters();
    const uint8_t ls = LinkState();
    if (ls == LS_OFFLINE || ls == LS_DISCONNECTING) return;
    SetLinkState(LS_DISCONNECTING);
    SetConnectLine(false);
    loggedIn_ = false;
    sessionRemaining_ = 0;
    ProtoDisconnecting();
    AbortLink();
    ProtoDisconnected();
}

bool TKAVManager::DisconnectSoundWanted(bool wasOnline) const {
    return wasOnline && soundReader_->IsSoundEnabled(csnd_Disconnect);
}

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
    const bool wasOnline = wasLoggedIn_ && !Terminated();
    GoOffline();
    txOutcome_ = TXO_NO_CONNECTION;
    if (DisconnectSoundWanted(wasOnline))
        PlayServiceSoundNow(csnd_Disconnect);
    else
        StopCurrentSound(u"TKAVManager._tr_Timeout");
    wasLoggedIn_ = false;
    Fire(OnServerTimedOut);
    AbortLink();
}

void TKAVManager::TrSessionExpired() {
    txOutcome_ = TXO_NO_CONNECTION;
    StopCurrentSound(u"TKAVManager._tr_SessionExpired");
    Fire(OnSessionExpired);
}

// ---- Outcome handlers ----------------------------------------------------------------------------

void TKAVManager::SetNetworkEnabledStep(bool on) {
    ReleasePtt();
    SetLight(false);
    if (on == NetworkEnabled()) return;
    networkEnabled_.store(on);
    if (on) {
        protocol_->ResetLoginCounters();
        attemptsLeft_.store(reconnectCount_);
        pauseActive_ = false;
        ResetPasswordSource();
        if (mainServer_) mainServer_->BackupInUse = false;
    } else {
        dynPass_->CancelRequest();
        checker_->StopCheck();
    }
    Fire(OnNetworkSwitched, on);
    if (!on) {
        wasLoggedIn_ = false;
        Disconnect();
    }
}

void TKAVManager::MainServerBack() {
    if (mainServer_ && mainServer_->BackupInUse) {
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
    if (!requestMode_) {
        GoOffline();
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    }
    Fire(OnProxyConnectError, uint8_t(r.Int1), r.Text1);
}

void TKAVManager::SmError(TKAVCLIManagerQueueRecord& r) {
    const bool dynMode = manager_.DynamicPasswordMode == dpm_SOFT || manager_.DynamicPasswordMode == dpm_YES;
    if (dynMode && loginInfo_) {
        const UnicodeString stored = loginInfo_->GetLatestDynamicPassword();
        if (!stored.empty()) {
            loginInfo_->LoginPassword = stored;
        } else {
            dynPass_->CancelRequest();
            GoOffline();
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
        }
    }
    Fire(OnSystemManagerError, r.Int1, r.Text1, r.Text2);
    if (NetworkEnabled() && dynMode && loginInfo_ && !loginInfo_->LoginPassword.empty()) Connect();
}

void TKAVManager::InvalidStaticPassword(TKAVCLIManagerQueueRecord& r) {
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
    if (loginInfo_->LatestDynamicPassword != r.Text1 || loginInfo_->PasswordServerHost != host) {
        loginInfo_->LatestDynamicPassword = r.Text1;
        loginInfo_->ServerDynamicPassword = r.Text1;
        loginInfo_->PasswordServerHost = host;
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
    if (NetworkEnabled()) Connect();
}

void TKAVManager::LoggedIn() {
    attemptsLeft_.store(reconnectCount_);
    SetLinkState(LS_ONLINE);
    SetConnectLine(true);
    loggedIn_ = true;
    protocol_->GetOwnClientId(ownClientId_);
    wasLoggedIn_ = true;
    protoActivityTick_ = Tick();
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
    if (LinkState() != LS_OFFLINE) {
        GoOffline();
        attemptsLeft_.fetch_sub(1);
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    }
    Fire(OnServerConnectError, text);
}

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
    if (mode == msm_Normal || mode == msm_Conn || mode == msm_ConnExt || mode == msm_Transit) AbortVoice();
    AbortLink();
}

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

void TKAVManager::ProtoPeerDisconnected() {
    const bool wasOnline = wasLoggedIn_ && !Terminated();
    wasLoggedIn_ = false;
    const uint8_t ls = LinkState();
    if (ls == LS_GETTING_PASSWORD) return;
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
        StopPlayer();
        if (audio_) audio_->ClearQueue();
        soundMode_.store(msm_Normal);
        AbortVoice();
    } else if (mode == msm_Transit) {
        AbortVoice();
    }
    GoOffline();
    if (ls == LS_DISCONNECTING)
        Fire(OnDisconnected);
    else
        Fire(OnPeerDisconnected);
}

// ---- Carrier and transmission ------------------------------------------------------------------

void TKAVManager::SetCarrierTimes(int32_t catchMs, int32_t lostMs) {
    carrierCatchMs_ = ClampCarrierTime(catchMs);
    carrierLostMs_ = ClampCarrierTime(lostMs);
}

void TKAVManager::SetResetCosDetectorOnTxReject(bool on, int32_t delayMs) {
    resetCosOnTxReject_ = on;
    resetCosDelayMs_ = std::max<int32_t>(delayMs, 0);
}

void TKAVManager::ReadVoiceSettings() {
    const TKAVAudioParams& a = sections_.Audio ? *sections_.Audio : defAudio_;
    const bool agcAllowed = !(createFlags_ & KAV_MNGR_NO_AGC);
    MakeAgcParams(agcAllowed, txAgcParams_, a.InAGC);
    MakeAgcParams(agcAllowed, rxAgcParams_, a.OutAGC);
    const bool hpfAllowed = !(createFlags_ & KAV_MNGR_NO_HPF);
    inHpfEnabled_ = hpfAllowed && a.InHpfEnabled;
    outHpfEnabled_ = hpfAllowed && a.OutHpfEnabled;
    inHpfOrder_ = ClampHpfOrder(a.InHpfOrder);
    outHpfOrder_ = ClampHpfOrder(a.OutHpfOrder);
    inHpfGain_ = a.InHpfGain;
}

bool TKAVManager::VoiceDspOn(bool transmit) const {
    return transmit ? (inHpfEnabled_ || txAgcParams_.Enabled) : (outHpfEnabled_ || rxAgcParams_.Enabled);
}

int32_t TKAVManager::ProcessVoiceBlocks(void* const* blocks, int32_t n, bool transmit) {
    const bool hpfOn = transmit ? inHpfEnabled_ : outHpfEnabled_;
    const TKAVAgcParams& agcParams = transmit ? txAgcParams_ : rxAgcParams_;
    const bool agcOn = agcParams.Enabled;
    // One filter and one AGC state serve both directions: each side sets
    // them up again when the other one used them last.
    bool& designed = transmit ? inHpfDesigned_ : outHpfDesigned_;
    if (hpfOn && !designed) {
        HpfDesign(hpf_, transmit ? inHpfOrder_ : outHpfOrder_, transmit ? inHpfGain_ : 1.0f);
        designed = true;
        (transmit ? outHpfDesigned_ : inHpfDesigned_) = false;
    }
    bool& active = transmit ? txAgcActive_ : rxAgcActive_;
    if (agcOn && !active) {
        AgcInit(agc_, agcParams);
        active = true;
        (transmit ? rxAgcActive_ : txAgcActive_) = false;
    }
    constexpr int32_t kSamples = TKAVAudioPA::kBlockSamples;
    int32_t peak = 0;
    for (int32_t i = 0; i < n; ++i) {
        int16_t* samples = static_cast<int16_t*>(blocks[i]);
        if (hpfOn && agcOn) {
            // The filter writes floats to the scratch block, the AGC brings
            // them back into the buffer.
            HpfProcessBlock(hpf_, TKAVDspBlock{samples, dspScratch_, kSamples, 1, 0});
            AgcProcessBlock(TKAVDspBlock{dspScratch_, samples, kSamples, 1, 0}, agc_);
        } else if (hpfOn) {
            HpfProcessBlock(hpf_, TKAVDspBlock{samples, nullptr, kSamples, 0, 0});
        } else if (agcOn) {
            AgcProcessBlock(TKAVDspBlock{samples, samples, kSamples, 0, 0}, agc_);
        }
        peak = std::max(peak, PeakLevel16(samples, kSamples));
    }
    return peak;
}

void TKAVManager::RestartVoiceDsp(bool transmit) {
    (transmit ? inHpfDesigned_ : outHpfDesigned_) = false;
    (transmit ? txAgcActive_ : rxAgcActive_) = false;
}

void TKAVManager::StartSquelchGuard() {
    squelchRemaining_ = squelchSettlingTime_;
    squelchStart_ = Tick();
}

void TKAVManager::ResetCarrierDetector() {
    resetPending_ = carrierActive_ = lastCos_ = catchPending_ = lostPending_ = false;
    txOutcome_ = TXO_NONE;
}

void TKAVManager::HandleCaptureLevel(int32_t value) {
    lastLevel_ = value & 0xFFFFFF;
    const uint8_t mode = soundMode_.load();
    if (!HasAttr(LA_NO_CARRIER_SAMPLING) && (mode == msm_Normal || mode == msm_Transit)) {
        // Right after playback the receiver's squelch may still be open on
        // our own signal: samples within the settling time are not taken.
        bool take = true;
        if (RadioEnabled() && squelchRemaining_ != 0) {
            if (TickElapsed(squelchStart_, Tick()) < uint32_t(squelchRemaining_))
                take = false;
            else
                squelchRemaining_ = 0;
        }
        if (take)
            CheckCos(lastLevel_);
        else
            ResetCarrierDetector();
    } else {
        ResetCarrierDetector();
    }
    if ((value & 0x1000000) && HasAttr(LA_CARRIER_ENDS_CAPTURE) && mode != msm_Transit) PumpTxCapture();
    if (meterMode_) PumpBackgroundCapture();
    if (commandThread_ && commandThread_->HasAmplitudeConnection())
        commandThread_->PostAmplitude((value & 0x1000000) ? 'C' : 'B', lastLevel_);
    Fire(OnCaptureLevel, lastLevel_);
}

void TKAVManager::CheckCos(int32_t level) {
    const uint32_t t = Tick();
    const bool cos = !CosDisabled() && RadioEnabled() && signaler_.ReadLine(ist_COS, level, t);
    // A carrier still there some time after a rejection asks again.
    if (carrierActive_ && resetCosOnTxReject_ && resetPending_ &&
        TickElapsed(resetTick_, t) >= uint32_t(resetCosDelayMs_)) {
        CarrierCaught();
        return;
    }
    const bool was = lastCos_;
    lastCos_ = cos;
    if (cos && !was) {
        lostPending_ = false;
        if (carrierActive_) return;
        // Capture for transmission starts at the edge, so the catch time's
        // audio is not lost.
        if (audio_) {
            try {
                audio_->CaptStart();
            } catch (const std::exception& e) {
                throw Exception(std::string("_CheckCos: ") + e.what());
            }
        }
        if (RadioEnabled() && carrierCatchMs_ != 0) {
            catchTick_ = t;
            catchPending_ = true;
        } else {
            CarrierCaught();
        }
    } else if (!cos && was) {
        catchPending_ = false;
        if (carrierActive_) {
            if (RadioEnabled() && carrierLostMs_ != 0) {
                lostTick_ = t;
                lostPending_ = true;
            } else {
                CarrierGone();
            }
        } else if (audio_) {
            audio_->CaptStartBack();  // fell within the catch time: nothing is sent
        }
    } else if (cos) {
        if (!carrierActive_ && catchPending_ && TickElapsed(catchTick_, t) >= uint32_t(carrierCatchMs_))
            CarrierCaught();
    } else if (carrierActive_ && lostPending_ && TickElapsed(lostTick_, t) >= uint32_t(carrierLostMs_)) {
        CarrierGone();
    }
}

void TKAVManager::CarrierCaught() {
    catchPending_ = resetPending_ = false;
    carrierActive_ = true;
    CarrierOn();
}

void TKAVManager::CarrierGone() {
    lostPending_ = resetPending_ = false;
    carrierActive_ = false;
    CarrierOff();
}

void TKAVManager::CarrierOn() {
    Fire(OnCarrierOn);
    RadioBotStep();
}

void TKAVManager::RadioBotStep() {
    if (HasAttr(LA_TX_ALLOWED) && loggedIn_) {
        txRefused_ = false;
        RequestTxStart();
    } else {
        txOutcome_ = TXO_NO_CONNECTION;
        if (audio_) audio_->CaptStartBack();
    }
}

void TKAVManager::RequestTxStart() {
    if (!HasAttr(LA_ONLINE)) {
        txOutcome_ = TXO_NO_CONNECTION;
        return;
    }
    if (!HasAttr(LA_TX_ALLOWED)) {
        txOutcome_ = TXO_REJECTED;
        return;
    }
    txOutcome_ = TXO_ERROR;
    Dtmf.EndDtmfEntry();
    // The server start sound goes out first inside the TX stream; without
    // it only the pre-captured audio does.
    if (!StartTransitSound(csnd_ServerBOT) && audio_ && audio_->PreCapturedBlocks() > 0)
        txFifo_->TrimTo(audio_->PreCapturedBlocks());
    SetLinkState(LS_TX_REQUESTED);
    protocol_->RequestTx(false);
    RestartVoiceDsp(true);
    if (audio_) {
        audio_->TrimToPreCaptured();
        if (soundMode_.load() != msm_Transit) PumpTxCapture();
    }
    if (System().LogTx) Fire(OnTxRequested);
}

void TKAVManager::TxApproved() {
    if (ownClientId_.empty()) protocol_->GetOwnClientId(ownClientId_);
    if (!carrierActive_) {
        protocol_->StopTx();
        if (System().LogTx) Fire(OnTxRequestDiscarded);
        if (audio_) audio_->CaptStartBack();
    } else if (LinkState() == LS_TX_REQUESTED) {
        txOutcome_ = TXO_NONE;
        recorder_->Approve();
        SetLinkState(LS_TX);
        SetPtt(false);
        SetLight(true);
        if (audio_) {
            if (sections_.Audio && sections_.Audio->InCaptureAfterApproval) audio_->ClearQueue();
            audio_->CaptStart();
        }
        RunTxScript(true, 0);
        if (System().LogTx) Fire(OnTxApproved);
    } else if (LinkState() != LS_TX) {
        protocol_->StopTx();
        if (System().LogTx) Fire(OnTxRequestDiscarded);
    }
}

void TKAVManager::TxRejected() {
    if (LinkState() != LS_TX_REQUESTED) return;
    SetLinkState(LS_ONLINE);
    txOutcome_ = TXO_REJECTED;
    if (resetCosOnTxReject_) {
        if (resetCosDelayMs_ > 0) {
            resetPending_ = true;
            resetTick_ = Tick();
        } else {
            resetPending_ = carrierActive_ = lastCos_ = catchPending_ = lostPending_ = false;
            txOutcome_ = TXO_NONE;
        }
    }
    if (System().LogTx) Fire(OnTxRejected);
    TxEndSound(csnd_Reject);
    if (soundMode_.load() == msm_Normal) {
        StartSquelchGuard();
        if (audio_) audio_->CaptStartBack();
    }
}

void TKAVManager::TxRequestRefused() {
    if (LinkState() != LS_TX_REQUESTED) return;
    txRefused_ = true;
    if (carrierActive_) {
        if (soundReader_->IsSoundEnabled(csnd_ServerBOT)) soundReader_->StopAndWait();
        if (audio_) audio_->TrimToPreCaptured();
        recorder_->Discard();
        RequestTxStart();  // in LS_TX_REQUESTED: the outcome becomes "rejected"
    } else {
        RestartVoiceDsp(true);
        if (audio_) audio_->TrimToPreCaptured();
        if (soundMode_.load() != msm_Transit) PumpTxCapture();
    }
}

void TKAVManager::CarrierOff() {
    Fire(OnCarrierOff);
    const uint8_t ls = LinkState();
    if (ls == LS_TX || ls == LS_TX_ENDING) {
        if (ls == LS_TX) TxEndStep();
        return;  // the end sound follows the end of the data
    }
    TKAVServiceSound sound;
    if (ls == LS_TX_REQUESTED) {
        protocol_->StopTx();
        SetLinkState(LS_ONLINE);
        if (!txRefused_) {
            if (System().LogTx) Fire(OnTxRequestDiscarded);
            return;
        }
        sound = csnd_Reject;
    } else if (HasAttr(LA_ONLINE)) {
        switch (txOutcome_) {
            case TXO_NO_CONNECTION: sound = csnd_NoConnection; break;
            case TXO_ERROR: sound = csnd_Error; break;
            case TXO_REJECTED: sound = csnd_Reject; break;
            default: sound = csnd_RadioEOT; break;
        }
    } else {
        sound = csnd_NoConnection;
    }
    // The roger of the last station received from the server.
    if (sound == csnd_RadioEOT && soundReader_->IsSoundEnabled(sound)) ChooseRogerFile();
    if (!TxEndSound(sound)) ExecuteDeferredDtmf();
}

void TKAVManager::TxEndStep() {
    if (soundMode_.load() != msm_Transit) PumpTxCapture();  // the last captured blocks
    StartTransitSound(csnd_ServerEOT);
    protocol_->FinishTx();
    if (audio_) audio_->CaptStartBack();
    SetLinkState(LS_TX_ENDING);
    if (System().LogTx && System().LogTxWaitsDataEnded) LogLine(u"TX started wait end of TX data");
}

void TKAVManager::TxDataEnded() {
    if (System().LogTxDataEnded) Fire(OnTxDataEnded);
    const uint8_t mode = soundMode_.load();
    if (mode > msm_Transit) throw Exception("Unknown sound mode (4)");
    if (LinkState() != LS_TX_ENDING || mode != msm_Normal) return;
    SetLinkState(LS_ONLINE);
    protocol_->StopTx();
    SetLight(false);
    StartSquelchGuard();
    TKAVTxStats st;
    protocol_->GetTxStats(st);
    NoteTraffic(uint32_t(std::max(st.AudioMs, 0)));
    if (System().LogTx) Fire(OnTxStopped, st.DurationMs, st.AudioMs, st.PassCount, st.IdlePassCount);
    RunTxScript(false, st.AudioMs);
    ClearAgcActive();
    if (!PlayCourtesySound()) StartSquelchGuard();
}

void TKAVManager::TxAbortedByServer() {
    txOutcome_ = TXO_REJECTED;
    if (HasAttr(LA_TX)) SetLinkState(LS_ONLINE);
    TKAVTxStats st;
    protocol_->GetTxStats(st);
    recorder_->Stop();
    const uint8_t mode = soundMode_.load();
    if (mode == msm_Normal || mode == msm_Transit) AbortVoice();
    if (System().LogTx) Fire(OnTxAbortedByServer, st.DurationMs, st.AudioMs, st.PassCount, st.IdlePassCount);
    RunTxScript(false, st.AudioMs);
}

bool TKAVManager::TxEndSound(TKAVServiceSound kind) {
    // The receiver's squelch may answer our own sound: no carrier sample
    // counts until it has settled.
    StartSquelchGuard();
    if (soundReader_->IsSoundEnabled(kind)) ClearAgcActive();
    const bool played = PlayTxEndSound(kind);
    StartSquelchGuard();
    return played;
}

void TKAVManager::PumpTxCapture() {
    if (!audio_) return;
    void* blocks[64];
    const int32_t n = audio_->Queue().PopMany(blocks, 64);
    if (n <= 0) return;
    const int32_t peak = ProcessVoiceBlocks(blocks, n, true);
    if (VoiceDspOn(true)) lastLevel_ = peak;
    txFifo_->PushMany(blocks, n);
    protocol_->Wake();
}

void TKAVManager::PumpBackgroundCapture() {
    if (!audio_) return;
    void* blocks[64];
    const int32_t n = audio_->Queue().PopMany(blocks, 64);
    if (n <= 0) return;
    lastLevel_ = ProcessVoiceBlocks(blocks, n, true);
    pool_->FreeList().PushMany(blocks, n);
}

// ---- Hook scripts ----------------------------------------------------------------------------

void TKAVManager::RunRxScript(bool start, int32_t number) {
    if (rxTxHookScript_.empty()) return;
    const UnicodeString texts[] = {talker_.Name, talker_.City, talker_.Country, talker_.BandChannel,
                                   talker_.Description, talker_.Id};
    RunHookScript(start ? u"RXSTART" : u"RXSTOP", texts, number);
}

void TKAVManager::RunTxScript(bool start, int32_t number) {
    if (rxTxHookScript_.empty()) return;
    UnicodeString texts[6];
    if (loginInfo_) {
        texts[0] = loginInfo_->GetCallsignAndName();
        texts[1] = loginInfo_->GetCityText();
        texts[2] = loginInfo_->GetCountry();
        texts[3] = loginInfo_->GetBandChannelText();
        texts[4] = loginInfo_->GetDescription();
    }
    texts[5] = ownClientId_;
    RunHookScript(start ? u"TXSTART" : u"TXSTOP", texts, number);
}

void TKAVManager::RunHookScript(const char16_t* word, const UnicodeString* texts, int32_t number) {
    // Server texts go to the script unchanged, as one argument each; no
    // shell sees them.
    const UnicodeString pid = IntToStrU(int32_t(getpid()));
    const UnicodeString args[] = {word,     configFileName_, pid,      texts[0], texts[1],
                                  texts[2], texts[3],        texts[4], texts[5], IntToStrU(number)};
    UnicodeString err;
    if (RunProgram(err, rxTxHookScript_, int32_t(std::size(args)), std::span<const UnicodeString>(args)) != 0) {
        UnicodeString text;
        ExecErrorText(text, rxTxHookScript_, err);
        LogLine(u"ERROR: EXEC: " + text);
        return;
    }
    if (!logExec_) return;
    UnicodeString line, q;
    QuoteArgument(q, rxTxHookScript_);
    line = q + u" " + word;
    QuoteArgument(q, configFileName_);
    line += u" " + q + u" " + pid;
    for (int i = 0; i < 6; ++i) {
        QuoteArgument(q, texts[i]);
        line += u" " + q;
    }
    line += u" " + IntToStrU(number);
    // A line break in a talker's name must not start a forged log line.
    LogLine(u"EXEC: " + VisibleControlChars(line));
}

// ---- Received-audio ring ---------------------------------------------------------------------

void TKAVManager::TakeClientLists() {
    bool any = false;
    int32_t n = 0;
    TKAVQueueFlatCmd e;
    for (const TKAVQueueFlatCmd* head = rxRing_->PeekRun(n); head && head->Cmd == QCMD_CLIENTSLIST;
         head = rxRing_->PeekRun(n)) {
        if (!rxRing_->Pop(e)) break;
        clientCount_ = e.Clients.Clients ? int32_t(e.Clients.Clients->size()) : 0;
        if (OnClientList) {
            std::lock_guard<std::mutex> g(clientListLock_);
            latestClientList_ = e.Clients.Clients;
            any = true;
        }
    }
    if (any) Fire(OnClientList);
}

void TKAVManager::ReadRing() {
    TakeClientLists();
    for (;;) {
        if (HasAttr(LA_RX_HOLD)) return;
        const uint8_t mode = soundMode_.load();
        if (mode == msm_Service || mode == msm_RadioBOT || mode == msm_Conn || mode == msm_ConnExt ||
            mode == msm_Transit)
            return;
        if (!RingStep()) return;
    }
}

bool TKAVManager::RingStep() {
    int32_t n = 0;
    const TKAVQueueFlatCmd* head = rxRing_->PeekRun(n);
    if (!head) return false;
    switch (head->Cmd) {
        case QCMD_CLIENTSLIST: TakeClientLists(); return true;
        case QCMD_NONE: rxRing_->Drop(n); return true;
        case QCMD_PLAY_START:
            rxRing_->Pop(current_);
            RxStartReceived();
            return true;
        case QCMD_PLAY_STOP: {
            TKAVQueueFlatCmd e;
            rxRing_->Pop(e);
            rxStats_[0] += e.Stats.DurationMs;
            rxStats_[1] += e.Stats.AudioMs;
            rxStats_[2] += e.Stats.PassCount;
            rxStats_[3] += e.Stats.IdlePassCount;
            NoteTraffic(uint32_t(std::max(e.Stats.AudioMs, 0)));
            RxStopReceived();
            return rxRing_->Count() > 0;
        }
        case QCMD_PLAY_DATA: PlayRxBlocks(n); return true;
        default: throw Exception("unknown queue cmd");
    }
}

void TKAVManager::RxStartReceived() {
    const uint8_t prev = LinkState();
    if (prev == LS_TX_REQUESTED) protocol_->StopTx();
    if (audio_) audio_->ClearQueue();
    if (soundMode_.load() != msm_Normal) {
        StopPlayer();
        if (audio_) audio_->ClearQueue();
        soundMode_.store(msm_Normal);
        Fire(OnExternalSoundAborted);
    }
    squelchRemaining_ = 0;
    if ((LinkStateAttributes(prev) & LA_RX) != 0) {
        SetLinkState(LS_RX);
        ResetCarrierDetector();
        StartRxPlayback(false);
        return;
    }
    rxStartTick_ = Tick();
    ClearAgcActive();
    if (audio_) audio_->Stop();
    SetLinkState(LS_RX);
    ResetCarrierDetector();
    // With a start sound, playback of the received audio follows its end.
    if (StartSoundMode(msm_RadioBOT, csnd_RadioBOT)) return;
    SetPtt(true);
    SetLight(false);
    StartRxPlayback(true);
}

void TKAVManager::StartRxPlayback(bool start) {
    soundMode_.store(msm_Normal);
    RestartVoiceDsp(false);
    const int32_t limit = int32_t(TickElapsed(rxStartTick_, Tick())) +
                          ClampOutBufferLimitTime(sections_.Audio ? sections_.Audio->OutBufferLimitTime : -1);
    if (audio_) {
        if (start)
            audio_->PlayStart(RadioEnabled() ? ctcssWakeTime_ : 0, limit, 0);
        else
            audio_->SetPlayLatencyLimit(limit);
    }
    talker_ = current_.Talker;
    if (talker_.Id != talkerId_) {
        talkerId_ = talker_.Id;
        rxStats_[0] = rxStats_[1] = rxStats_[2] = rxStats_[3] = 0;
        RunRxScript(true, 0);
        Fire(OnRxStarted, talker_);
    }
}

void TKAVManager::PlayRxBlocks(int32_t n) {
    const uint8_t ls = LinkState();
    TKAVQueueFlatCmd entries[64];
    if (ls != LS_RX && ls != LS_RX_ENDING) {
        rxRing_->Drop(n);  // buffers back to the pool unplayed
        return;
    }
    const int32_t want = std::min<int32_t>(n, 64);
    const int32_t got = rxRing_->PopMany(entries, want);
    void* blocks[64];
    int32_t k = 0;
    bool mixed = false;
    for (int32_t i = 0; i < got; ++i) {
        if (entries[i].Cmd == QCMD_PLAY_DATA)
            blocks[k++] = entries[i].Buffer;
        else
            mixed = true;
    }
    ProcessVoiceBlocks(blocks, k, false);
    if (audio_)
        audio_->PlayPCMArray(blocks, k);
    else
        for (int32_t i = 0; i < k; ++i) pool_->ReturnBuffer(blocks[i]);
    if (got < want) throw Exception("Got unsynchonous command queue");
    if (mixed) throw Exception("Got unsynchonous command queue");
}

void TKAVManager::RxStopReceived() {
    const bool playing = audio_ && audio_->Mode() == AMODE_PLAY && !audio_->QueueDrained();
    if (playing) {
        if (rxRing_->Count() == 0) SetLinkState(LS_RX_ENDING);
        return;
    }
    if (rxRing_->Count() == 0) {
        if (soundReader_->IsSoundEnabled(csnd_RadioEOT)) {
            EndServerTalker();
            PlayRogerSound();
        } else {
            TrPlayStop();
        }
    }
}

void TKAVManager::EndServerTalker() {
    talkerId_.clear();
    signaler_.ReleaseLine(ist_COS);
    Fire(OnRxStopped, rxStats_[0], rxStats_[1], rxStats_[2], rxStats_[3]);
    RunRxScript(false, rxStats_[1]);
    rxStats_[0] = rxStats_[1] = rxStats_[2] = rxStats_[3] = 0;
}

void TKAVManager::TrPlayStop() {
    ClearAgcActive();
    if (audio_) audio_->PlayStop();
    SetPtt(false);
    SetLight(false);
    PlayStopSoundStep(LinkState());
    StartSquelchGuard();
    if (audio_) audio_->CaptStartBack();
    // Read again: a deferred server switch may have taken the link down.
    const uint8_t ls = LinkState();
    if (ls == LS_RX_ENDING || ls == LS_RX) SetLinkState(LS_ONLINE);
}

void TKAVManager::RxAborted() {
    // The protocol ends an aborted reception with a PLAY_STOP, so a
    // PLAY_START at the head belongs to that aborted transmission: it, its
    // blocks and its PLAY_STOP go unplayed (no talker end, no roger).
    bool droppingAborted = false;
    for (;;) {
        int32_t n = 0;
        const TKAVQueueFlatCmd* head = rxRing_->PeekRun(n);
        if (!head) break;
        const TKAVQueueCommandType cmd = head->Cmd;
        if (cmd == QCMD_NONE || cmd == QCMD_PLAY_DATA) {
            rxRing_->Drop(n);
        } else if (cmd == QCMD_CLIENTSLIST) {
            TakeClientLists();
        } else if (cmd == QCMD_PLAY_START) {
            rxRing_->Drop(1);
            droppingAborted = true;
        } else if (cmd == QCMD_PLAY_STOP) {
            if (droppingAborted) {
                rxRing_->Drop(1);
            } else {
                RingStep();
            }
            break;
        } else {
            rxRing_->Drop(n);
        }
    }
    if (System().LogRx) Fire(OnRxAborted);
    RunRxScript(false, rxStats_[1]);
    rxStats_[0] = rxStats_[1] = rxStats_[2] = rxStats_[3] = 0;
}

// ---- Sound modes -------------------------------------------------------------------------------

const char16_t* SoundModeText(uint8_t mode) noexcept {
    static const char16_t* const names[] = {u"NORMAL", u"SERVICE",     u"RADIO_BOT", u"RADIO_EOT",
                                            u"HOUR",   u"HOUR_EXT",    u"ANNONCE",   u"ANNONCE_EXT",
                                            u"EXT_FILE", u"CONNECT",   u"CONNECT_EXT", u"TRANSIT"};
    return mode < std::size(names) ? names[mode] : u"UNKNOWN";
}

void TKAVManager::StopPlayer() {
    soundReader_->StopAndWait();
    // Reports the player posted before it acknowledged the stop are stale.
    soundEpoch_.fetch_add(1);
    soundStarted_ = false;
    soundFinished_ = false;
}

bool TKAVManager::PlaybackActive() const {
    // Without an audio thread nothing queues: a started sound counts as
    // played and drained at once.
    return audio_ ? audio_->Mode() == AMODE_PLAY : soundStarted_;
}

bool TKAVManager::StartSoundMode(uint8_t mode, TKAVServiceSound sound) {
    soundFinished_ = false;
    soundStarted_ = false;
    if (soundReader_->IsSoundDisabled(sound)) return false;
    const uint8_t old = soundMode_.load();
    try {
        soundMode_.store(mode);
        serviceSound_ = uint8_t(sound);
        StopPlayer();
        if (audio_) {
            audio_->ClearQueue();
            audio_->SetPlayLatencyLimit(0);
        }
        // A drained report of what played before must not end this sound.
        ignoreDrained_ = true;
        soundReader_->PlayServiceSound(sound, 0);
    } catch (...) {
        soundMode_.store(old);
        throw;
    }
    return true;
}

void TKAVManager::StartExternalFiles(uint8_t mode) {
    if (HasAttr(LA_BUSY) || soundReader_->ExternalFileCount() == 0) return;
    soundFinished_ = false;
    soundMode_.store(mode);
    soundStarted_ = false;
    soundReader_->PlayNextExternalFile();
}

void TKAVManager::StartScript(const UnicodeString& script, const UnicodeString& tempDir, const UnicodeString& word,
                              const UnicodeString& arg) {
    executor_->TempDir = tempDir;
    try {
        executor_->Start(script, word, arg);
    } catch (const std::exception& e) {
        LogLine(u"ERROR: EXEC: " + MessageOfException(e));
    }
}

void TKAVManager::PlayConnectSound() {
    UnicodeString file;
    if (connectSounds_) {
        UnicodeString network;
        protocol_->GetNetworkName(network);
        connectSounds_->FindSound(protocol_->ServerHost, protocol_->ServerPort, network, file);
    }
    soundReader_->SetConnectSoundFile(file);
    const TKAVSoundParameters& snd = Sounds();
    if (snd.ConnectSoundExtEnabled && !snd.ConnectSoundExtScript.empty()) {
        executorDone_.store(false);
        StartScript(ExpandPathFrom(snd.ConnectSoundExtScript, System().ExeDir), AnnouncementTempDir({}, System()),
                    u"CONNECT", {});
    }
    StartSoundMode(msm_Conn, csnd_Connect);
}

void TKAVManager::AfterLoginSound() {
    if (soundReader_->IsSoundEnabled(csnd_Connect)) {
        // With supremacy the connect sound goes first; reception follows it.
        if (!Sounds().ConnectSoundSupremacy) protocol_->EnableReceive();
        PlayConnectSound();
    } else {
        protocol_->EnableReceive();
        if (carrierActive_) RadioBotStep();
    }
}

void TKAVManager::ServiceSoundStarted(uint8_t sound) {
    if (sound == csnd_ServerBOT || sound == csnd_ServerEOT) {
        // Sent to the server: nothing is played to the radio.
        soundStarted_ = false;
        Fire(OnServiceSoundStarted, sound);
        PumpReaderBlocks();
        return;
    }
    soundStarted_ = true;
    StartSoundPlayback();
    Fire(OnServiceSoundStarted, sound);
}

void TKAVManager::StartSoundPlayback() {
    const bool wasKeyed = PttKeyed();
    if (audio_ && (audio_->Mode() == AMODE_CAPT_BACK || audio_->Mode() == AMODE_CAPT)) audio_->CaptStop();
    SetPtt(true);
    SetLight(false);
    if (audio_ && audio_->Mode() != AMODE_PLAY) {
        audio_->ClearQueue();
        // A transmitter keyed already needs no time to wake.
        audio_->PlayStart((!RadioEnabled() || wasKeyed) ? 0 : ctcssWakeTime_, 0, 0);
    }
}

void TKAVManager::ExternalSoundStarted() {
    if (!soundStarted_) {
        soundStarted_ = true;
        if (soundMode_.load() != msm_Transit) StartSoundPlayback();
    }
    Fire(OnExternalSoundStarted);
    PumpReaderBlocks();
}

void TKAVManager::HandleSoundFinished() {
    soundFinished_ = true;
    if (soundMode_.load() == msm_Transit) Fire(OnServiceSoundStopped, serviceSound_);
    if (!soundStarted_) {
        SoundStep();
    } else if (!audio_) {
        // Nothing queues without an audio thread: the sound has drained.
        PumpReaderBlocks();
        SoundStep();
    }
}

void TKAVManager::PumpReaderBlocks() {
    void* blocks[64];
    if (soundStarted_) {
        for (int32_t n; (n = soundReader_->PopBlocks(blocks, 64)) > 0;) {
            if (audio_)
                audio_->PlayPCMArray(blocks, n);
            else
                for (int32_t i = 0; i < n; ++i) pool_->ReturnBuffer(blocks[i]);
        }
        return;
    }
    const uint8_t ls = LinkState();
    if (ls != LS_TX && ls != LS_TX_ENDING && ls != LS_TX_REQUESTED) return;
    for (int32_t n; (n = soundReader_->PopBlocks(blocks, 64)) > 0;) {
        int32_t sent = 0;
        if (soundMode_.load() == msm_Transit) {
            sent = std::min(transitBlocks_, n);
            if (sent > 0) {
                txFifo_->PushMany(blocks, sent);
                protocol_->Wake();
            }
            transitBlocks_ -= sent;
            if (transitBlocks_ <= 0) soundMode_.store(msm_Normal);
        }
        for (int32_t i = sent; i < n; ++i) pool_->ReturnBuffer(blocks[i]);
    }
}

void TKAVManager::HandlePlayLevel(int32_t value) {
    if (commandThread_ && commandThread_->HasAmplitudeConnection()) {
        const uint8_t ls = LinkState();
        commandThread_->PostAmplitude(ls == LS_RX || ls == LS_RX_ENDING ? 'R' : 'P', value & 0xFFFFFF);
    }
    Fire(OnPlayLevel, value);
    if (value & 0x1000000) {
        Fire(OnPlayBufferEmpty);
        if (!ignoreDrained_) SoundStep();
    } else {
        ignoreDrained_ = false;
    }
}

UnicodeString TKAVManager::ScriptFilesFolder(uint8_t mode) const {
    UnicodeString dir;
    if (mode == msm_Hour) {
        dir = Ann.HoursExtDir.empty() ? UnicodeString(u"hours") : Ann.HoursExtDir;
    } else if (mode == msm_Annon) {
        dir = Ann.Informer.ExtDir.empty() ? UnicodeString(u"informer") : Ann.Informer.ExtDir;
    } else {
        const TKAVSoundParameters& snd = Sounds();
        dir = !snd.ConnectSoundExtDir.empty() ? snd.ConnectSoundExtDir
                                              : (!snd.SoundsDir.empty() ? snd.SoundsDir : UnicodeString(u"sounds"));
    }
    return ExpandConfiguredPath(dir);
}

UnicodeString TKAVManager::ExpandConfiguredPath(UnicodeString path) const {
    while (path.size() > 1 && path.back() == u'/') path.pop_back();
    return ExpandPathFrom(path, System().ExeDir);
}

void TKAVManager::SoundStep() {
    const uint8_t mode = soundMode_.load();
    switch (mode) {
        case msm_Normal:
            if (LinkState() != LS_RX_ENDING) return;
            // A drained report posted before the last blocks were queued
            // (a burst read from the ring in one pass) must not end the
            // reception: stopping playback would drop them unplayed.
            if (audio_ && !audio_->QueueDrained()) return;
            if (rxRing_->Count() == 0) {
                SetLinkState(LS_ONLINE);
                EndServerTalker();
                if (!PlayRogerSound()) FinishSoundMode();
            } else {
                SetLinkState(LS_RX);
                ReadRing();
            }
            return;
        case msm_RadioBOT:
            if (!soundFinished_) return;
            if (soundStarted_) Fire(OnServiceSoundStopped, serviceSound_);
            StartRxPlayback(false);
            return;
        case msm_Hour:
        case msm_Annon:
        case msm_Conn: {
            if (!soundFinished_) return;
            const bool ext = mode == msm_Hour   ? Ann.HoursExtEnabled
                             : mode == msm_Annon ? Ann.Informer.ExtEnabled
                                                 : Sounds().ConnectSoundExtEnabled;
            if (ext && executorDone_.load()) {
                if (mode == msm_Conn && soundStarted_) Fire(OnServiceSoundStopped, serviceSound_);
                const UnicodeString folder = ScriptFilesFolder(mode);
                UnicodeString name;
                while (executor_->PopLine(name)) {
                    const UnicodeString tail = name.size() >= 4 ? name.substr(name.size() - 4) : name;
                    if (AsciiUpperU(tail) != u".WAV") name += u".wav";
                    soundReader_->AddExternalFile(folder + u"/" + name);
                }
                soundMode_.store(uint8_t(mode + 1));
                soundFinished_ = false;
                soundStarted_ = false;
                soundReader_->PlayNextExternalFile();
            } else {
                executor_->Cancel();
                FinishSoundMode();
                if (mode == msm_Conn) protocol_->EnableReceive();
            }
            return;
        }
        case msm_ConnExt:
            if (soundFinished_) FinishSoundMode();
            protocol_->EnableReceive();
            return;
        case msm_Transit: soundMode_.store(msm_Normal); return;
        case msm_Service:
        case msm_RadioEOT:
        case msm_HourExt:
        case msm_AnnonExt:
        case msm_ExtFile:
            if (soundFinished_) FinishSoundMode();
            return;
        default: throw Exception("Unknown sound mode (3)");
    }
}

void TKAVManager::FireSoundStopped(uint8_t mode) {
    if (!soundStarted_) return;
    switch (mode) {
        case msm_Service:
        case msm_RadioEOT:
        case msm_Conn: Fire(OnServiceSoundStopped, serviceSound_); break;
        case msm_Hour:
        case msm_HourExt:
        case msm_Annon:
        case msm_AnnonExt:
        case msm_ExtFile:
        case msm_ConnExt: Fire(OnExternalSoundStopped); break;
        default: break;
    }
}

void TKAVManager::FinishSoundMode() {
    const uint8_t mode = soundMode_.load();
    if (rxRing_->Count() > 0) {
        // A transmission came in during the sound: it plays now.
        if (mode >= msm_Transit) throw Exception("Unknown sound mode (2)");
        if (mode != msm_Normal && mode != msm_RadioBOT) {
            FireSoundStopped(mode);
            soundMode_.store(msm_Normal);
            soundStarted_ = false;
            soundFinished_ = false;
        }
        const int32_t before = rxRing_->Count();
        RingStep();
        if (rxRing_->Count() == before) throw Exception("No commands{1}");
        return;
    }
    if (PlaybackActive()) {
        ignoreDrained_ = true;
        TrPlayStop();
        // The end of playback may have run a deferred server switch whose
        // disconnect sound has just started: it is not ended here.
        if (soundMode_.load() != msm_Normal) return;
    }
    soundMode_.store(msm_Normal);
    soundStarted_ = false;
}

void TKAVManager::PlayStopSoundStep(uint8_t linkState) {
    const uint8_t mode = soundMode_.load();
    switch (mode) {
        case msm_Normal:
            if (linkState == LS_RX_ENDING || linkState == LS_RX) EndServerTalker();
            break;
        case msm_Service:
        case msm_RadioEOT:
            soundMode_.store(msm_Normal);
            soundFinished_ = false;
            FireSoundStopped(mode);
            soundStarted_ = false;
            // The user has heard the end sound of the old link: a deferred
            // network or server switch runs now.
            ExecuteDeferredDtmf();
            break;
        case msm_RadioBOT: break;
        case msm_Conn:
        case msm_Hour:
        case msm_HourExt:
        case msm_Annon:
        case msm_AnnonExt:
        case msm_ExtFile:
        case msm_ConnExt:
            if (mode != msm_Conn) ignoreDrained_ = true;
            soundMode_.store(msm_Normal);
            soundFinished_ = false;
            FireSoundStopped(mode);
            break;
        case msm_Transit: throw Exception("TKAVManager.tr_PlayStop: f_Sound_Mode=TRANSIT");
        default: throw Exception("Unknown sound mode (1)");
    }
    soundStarted_ = false;
}

void TKAVManager::ChooseRogerFile() {
    UnicodeString file;
    if (rogerSounds_ && !talker_.Id.empty()) rogerSounds_->FindSound(talker_.Id, file);
    soundReader_->SetRogerSoundFile(file);
}

bool TKAVManager::PlayRogerSound() {
    if (soundReader_->IsSoundDisabled(csnd_RadioEOT)) return false;
    ChooseRogerFile();
    return StartSoundMode(msm_RadioEOT, csnd_RadioEOT);
}

bool TKAVManager::PlayTxEndSound(TKAVServiceSound sound) {
    if (soundReader_->IsSoundDisabled(sound)) {
        if (audio_) audio_->CaptStartBack();
        return false;
    }
    if (audio_) audio_->Stop();
    SetPtt(true);
    SetLight(false);
    PlayServiceSoundNow(sound);
    return true;
}

bool TKAVManager::PlayCourtesySound() {
    TKAVServiceSound sound;
    switch (txOutcome_) {
        case TXO_NONE:
            sound = clientCount_ <= 1 && soundReader_->IsSoundEnabled(csnd_CourtesyEmptyNet) ? csnd_CourtesyEmptyNet
                                                                                           : csnd_Courtesy;
            break;
        case TXO_NO_CONNECTION: sound = csnd_NoConnection; break;
        case TXO_REJECTED: sound = csnd_Reject; break;
        default: sound = csnd_Error; break;
    }
    if (soundReader_->IsSoundDisabled(sound)) {
        if (audio_) audio_->CaptStartBack();
        ExecuteDeferredDtmf();
        return false;
    }
    if (audio_) audio_->Stop();
    if (courtesyDelay_ > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(courtesyDelay_));
        now_ = Tick();
    }
    PlayServiceSoundNow(sound);
    return true;
}

bool TKAVManager::StartTransitSound(TKAVServiceSound sound) {
    if (soundReader_->IsSoundDisabled(sound)) return false;
    soundMode_.store(msm_Transit);
    transitBlocks_ = 125;
    soundStarted_ = false;
    serviceSound_ = uint8_t(sound);
    soundReader_->PlayServiceSound(sound, 0);
    return true;
}

// ---- Announcements and DTMF -----------------------------------------------------------------

void TKAVManager::InitAnnouncementsAndDtmf() {
    const TKAVHoursParameters hoursDefaults{};
    TKAVInformerCfgParams informerDefaults{};
    SetInformerDefaults(informerDefaults);
    Ann.Init(sections_.Hours ? *sections_.Hours : hoursDefaults,
             sections_.Informer ? *sections_.Informer : informerDefaults, Tick());
    Dtmf.SetDtmfTimeout(dtmfTimeoutSec_);
    const TKAVSoundParameters& snd = Sounds();
    if (snd.ConnectSoundCfgEnabled) {
        connectSounds_ = std::make_unique<TKAVConnectSounds>(ExpandConfiguredPath(snd.ConnectSoundCfgFileName));
        connectSounds_->OnError = Logger(u"ERROR: CONNECT SOUND: ");
    }
    if (snd.RogerSoundCfgEnabled) {
        rogerSounds_ = std::make_unique<TKAVRogerSounds>(ExpandConfiguredPath(snd.RogerSoundCfgFileName));
        rogerSounds_->OnError = Logger(u"ERROR: ROGER SOUND: ");
    }
}

void TKAVManager::SetDtmfCommands(const UnicodeString& text) {
    nuv::SetDtmfCommands(Dtmf.DtmfCommands, text, System().ExeDir);
}

int32_t TKAVManager::CorrectedNow() const {
    const TDateTime t = LocalTimeSource ? LocalTimeSource() : Now();
    uint32_t wake = 0;
    if (RadioEnabled() && ctcssWakeTime_ > 0)
        wake = audio_ ? audio_->RoundToPlayBufferMs(uint32_t(ctcssWakeTime_)) : uint32_t(ctcssWakeTime_);
    return CorrectedMsOfDay(t, Ann.HoursCorrection, wake);
}

void TKAVManager::AnnouncementPass() {
    if (!Ann.HoursEnabled && !Ann.Informer.Enabled && !Ann.Informer.SilenceEnabled) return;
    if (HasAttr(LA_BUSY)) return;
    const TKAVAnnouncementStep step = Ann.AnnouncementTick(CorrectedNow(), now_, false);
    if (step.Kind == ann_Hour)
        PlayHour(step.HourName);
    else if (step.Kind == ann_Informer)
        PlayInformer();
}

void TKAVManager::PlayHour(const UnicodeString& name) {
    const uint8_t mode = soundMode_.load();
    if (mode != msm_Normal && mode != msm_Service && mode != msm_RadioEOT && mode != msm_Annon &&
        mode != msm_AnnonExt)
        return;
    if (HasAttr(LA_BUSY)) return;
    executorDone_.store(false);
    if (Ann.HoursExtEnabled)
        StartScript(ExpandPathFrom(Ann.HoursExtScript, System().ExeDir),
                    AnnouncementTempDir(Ann.HoursExtTempDir, System()), u"HOURS", name);
    const UnicodeString file = Ann.HourFilePath(System().ExeDir, name);
    if (mode != msm_Normal) {
        // The running sound is cut for the time.
        StopPlayer();
        if (audio_) audio_->ClearQueue();
    }
    soundReader_->AddExternalFile(file);
    StartExternalFiles(msm_Hour);
}

void TKAVManager::PlayInformer() {
    if (soundMode_.load() != msm_Normal || HasAttr(LA_BUSY)) return;
    std::vector<UnicodeString> files;
    ListInformerFiles(Ann.InformerFolder(System().ExeDir), files);
    UnicodeString file;
    if (!Ann.ChooseInformerFile(files, file)) return;
    executorDone_.store(false);
    if (Ann.Informer.ExtEnabled)
        StartScript(ExpandPathFrom(Ann.Informer.ExtScript, System().ExeDir),
                    AnnouncementTempDir(Ann.Informer.ExtTempDir, System()), u"INFORMER", {});
    soundReader_->AddExternalFile(file);
    StartExternalFiles(msm_Annon);
}

void TKAVManager::HandleDtmfDigit(char digit) {
    const TKAVSystemParameters& sys = System();
    if (sys.LogDtmfTones) LogLine(UnicodeString(kDtmfToneLogText) + char16_t(uint8_t(digit)));
    const TKAVCLIDtmfCommand* c = Dtmf.HandleDtmfDigit(digit, Tick());
    if (!c) return;
    const TKAVCLIDtmfCommand command = *c;
    if (sys.LogDtmfCommands) LogLine(kDtmfDetectedLogText + DtmfCommandToText(command));
    switch (command.Kind) {
        case dck_RESET: break;
        case dck_NETWORK:
        case dck_CONNECT:
            // Received audio is dropped from now on; the switch waits for
            // the end sound of the user's transmission.
            protocol_->DisableReceive();
            if (sys.LogDtmfCommands) LogLine(kDtmfDeferredLogText + DtmfCommandToText(command));
            Dtmf.DeferDtmfCommand(command, protocol_->ServerHost, protocol_->ServerPort);
            break;
        case dck_EXECUTE: {
            UnicodeString line;
            const bool started = RunDtmfScript(command, configFileName_, int32_t(getpid()), line);
            if (!started || logExec_) LogLine(VisibleControlChars(line));
            break;
        }
        default: throw EInvalidDTMFCommandCode("Invalid DTMF command code");
    }
}

bool TKAVManager::ExecuteDeferredDtmf() {
    TKAVCLIDtmfCommand command;
    if (!Dtmf.TakeDeferredDtmf(command)) return false;
    if (System().LogDtmfCommands) LogLine(kDtmfExecuteDeferredLogText + DtmfCommandToText(command));
    SwitchServer(command.Server, command.Port, command.Network);
    return true;
}

void TKAVManager::SwitchServer(const UnicodeString& host, int32_t port, const UnicodeString& network) {
    Fire(OnSwitchServer, host, port, network);
    if (mainServer_) {
        UnicodeString backupHost;
        int32_t backupPort = 0;
        bool found = false;
        try {
            found = FindBackupServerEntry(System(), host, port, backupHost, backupPort);
        } catch (const std::exception& e) {
            LogLine(u"ERROR: KAV main loop: " + MessageOfException(e));
        }
        // A host the file does not know is its own backup.
        mainServer_->BackupHost = found ? backupHost : host;
        mainServer_->BackupPort = found ? backupPort : port;
        mainServer_->Host = host;
        mainServer_->Port = port;
    }
    SetNetworkName(network);
    Disconnect();
    ResetPasswordSource();
    StartReconnectPause(dtmfReconnectInterval_ > 0 ? dtmfReconnectInterval_ : reconnectInterval_);
}

// ---- One-shot system-manager requests ----------------------------------------------------

void TKAVManager::FillRequest(const TKAVAccount& account) {
    TKAVDynamicPassword& d = *dynPass_;
    // A running request keeps its data.
    if (d.State() != DP_STATE_IDLE) throw Exception("busy");
    d.ManagerHost = manager_.ManagerAddress;
    d.ManagerPort = manager_.ManagerPort;
    d.EMail = GetAccountEMail(account);
    d.CallsignName = GetAccountCallsignName(account);
    d.BandText = GetAccountBandText(account);
    d.Description = GetAccountDescription(account);
    d.Country = GetAccountCountry(account);
    d.City = GetAccountCity(account);
    d.SetCharsetName(account.CharsetName.empty() ? UnicodeString(u"UTF-8") : account.CharsetName);
    {
        std::lock_guard<std::mutex> g(textLock_);
        registeredEMail_ = d.EMail;
    }
    requestResult_.store(0, std::memory_order_release);
    requestMode_ = true;
}

void TKAVManager::RequestStaticPassword(const TKAVAccount& account) {
    FillRequest(account);
    dynPass_->RequestStaticPassword();
}

void TKAVManager::RequestDynamicPassword(const TKAVAccount& account, const UnicodeString& serverHost,
                                         int32_t serverPort) {
    FillRequest(account);
    TKAVDynamicPassword& d = *dynPass_;
    d.Password = GetAccountPassword(account);
    // The "DP:" line names the server by its host only.
    (void)serverPort;
    d.ServerHost = serverHost;
    d.RequestDynamicPassword();
}

}  // namespace nuv
