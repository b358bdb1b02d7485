// Construction: the workers the engine owns and the events that feed its queue.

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

// ---- Construction -------------------------------------------------------------------

TKAVManager::TKAVManager(uint32_t createFlags, const TKAVSetupSectionRefs& sections,
                         const UnicodeString& configFileName, const AnsiString& ignoreListFileName,
                         const TCreatedHook& onCreated, const AnsiString& audioOutputFileName,
                         TConverterPlatformObject codePageSource)
    : createFlags_(createFlags), sections_(sections), configFileName_(configFileName) {
    // The hook runs before any worker exists, so it can set events but must not use queue_,
    // protocol_ or audio_. AudioStreamApi, OnAudioCreated and the probe events have to be set
    // here, because they are read or copied while the objects are built.
    if (onCreated) onCreated(*this);
    ReadSettings();
    // When a constructor throws, the language does not run ~TKAVManager, so its ordered release
    // does not happen. That is why the protocol is shut down explicitly before the exception goes
    // on.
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
    // At this point the objects exist and their events are connected, but the engine's own thread
    // has not been started. An exception from the hook stops the construction in the same way as a
    // failed setup.
    if (OnBeforeStart) {
        try {
            OnBeforeStart(*this);
        } catch (...) {
            if (protocol_) protocol_->Shutdown();
            throw;
        }
    }
    // Comes last, since the thread works on everything prepared above. Workers started in
    // WireCallbacks may already have put records into the queue by now.
    Start();
}

// Copies settings into the engine's members. It runs before CreateObjects, which hands linkAttr_
// to the protocol, and so must not touch any of the worker objects.
void TKAVManager::ReadSettings() {
    const TKAVSystemParameters& sys = System();
    logExec_ = sys.LogExec;
    logPtt_ = sys.LogPtt;
    logChannelCommands_ = sys.LogChannelCommands;
    logAudioStreamStartStop_ = sys.LogAudioStreamStartStop;
    // Without an audio section both values are set to 0 explicitly, through the same setters.
    if (sections_.Audio) {
        SetAudioDeadTimeout(int32_t(sections_.Audio->AudioDeadTimeout));
        SetAudioDeadInterval(int32_t(sections_.Audio->AudioDeadInterval));
    } else {
        SetAudioDeadTimeout(0);
        SetAudioDeadInterval(0);
    }
    // Without a server section the members below keep the values they were declared with.
    if (sections_.Server) {
        const TKAVServerParameters& s = *sections_.Server;
        SetServerReconnectCount(s.ServerReconnectCount);
        SetServerReconnectInterval(int32_t(s.ServerReconnectInterval));
        backupServerMode_ = s.BackupServerMode;
        SetInvalidPasswordGuardTime(s.InvalidStaticPasswordGuardTime);
        sessionMaxTime_ = s.SessionMaxTime;
        // An empty script setting is skipped, so it is not expanded against ExeDir and the path
        // member stays as it was.
        if (!s.InvalidStaticPasswordScript.empty())
            invalidPasswordScript_ = ExpandPathFrom(s.InvalidStaticPasswordScript, sys.ExeDir);
        if (!s.RxTxHookScript.empty()) rxTxHookScript_ = ExpandPathFrom(s.RxTxHookScript, sys.ExeDir);
        networkName_ = s.Network;
        // The network is kept twice: networkName_ belongs to the engine, while linkAttr_ is what
        // the protocol sees through its pointer.
        linkAttr_.Network = s.Network;
    }
    // Has to follow SetServerReconnectCount, so that the first series of attempts starts with the
    // configured count.
    attemptsLeft_ = reconnectCount_.load();
    ReadVoiceSettings();
}

// Builds the queue, the buffers and the workers. The order follows the references: an object is
// created after those its constructor takes. Events are connected later in WireCallbacks, except
// those of the audio object.
void TKAVManager::CreateObjects(const AnsiString& ignoreListFileName, const AnsiString& audioOutputFileName,
                                TConverterPlatformObject codePageSource) {
    queue_ = std::make_unique<TKAVCLIManagerQueue>(128);
    // The sound reader, receive ring, transmit FIFO, protocol and audio object are all constructed
    // with this pool, so it must exist before them and outlive them.
    pool_ = std::make_unique<TNuvPoolBuffers>(kPoolBufferSize, kPoolBufferCount);
    soundReader_ = std::make_unique<TKAVSoundReader>(*pool_, System(), Sounds());
    clientLists_ = std::make_unique<TKAVClientListQueue>();
    rxRing_ = std::make_unique<TKAVQueueFlat>(1500, *pool_);
    const TKAVServerParameters& s = Server();
    // The protocol options are filled in before protocol_ receives the address of linkAttr_. Any
    // nonzero setting turns an option on, so 2 counts the same as 1.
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
    // One connection maker serves the protocol, the password requests and the server checker. It
    // is therefore created before the three of them and freed after them in the destructor.
    connectionMaker_ = std::make_unique<TKAVConnectionMaker>(sections_.Internet ? *sections_.Internet : defInternet,
                                                             codePageSource);
    waiter_ = std::make_unique<TWaiter2Socket>(0);
    txFifo_ = std::make_unique<TNuvPoolFifo>(*pool_, 250);
    TKAVProtocolSettings ps = ProtocolSettingsFromSetup(sections_);
    // The talker ignore list ([Radio] IdNoSoundListFileName) is the
    // protocol thread's: it keeps a listed talker's speech from the ring
    // and the recorder.
    const UnicodeString ignoreList = ignoreListFileName.empty()
                                         ? UnicodeString()
                                         : ExpandPathFrom(SystemCharsetToUnicode(ignoreListFileName), System().ExeDir);
    protocol_ = std::make_unique<TKAVProtocol>(ps, *txFifo_, *pool_, *rxRing_, this, *connectionMaker_, ignoreList);
    // The protocol gets a pointer to the engine's member, not an object of its own, so later
    // changes to linkAttr_ are visible to it.
    protocol_->LinkAttr = &linkAttr_;
    protocol_->LogCache = System().LogCache;
    dynPass_ = std::make_unique<TKAVDynamicPassword>(*connectionMaker_);
    checker_ = std::make_unique<TKAVCheckMain>(s.CheckServerInterval, *connectionMaker_);
    executor_ = std::make_unique<TKAVExecutorProcess>();
    executor_->Arg1 = configFileName_;
    recorder_ = std::make_unique<TKAVSoundWriter>(sections_.Recorder ? *sections_.Recorder : defRecorder_, System(),
                                                  configFileName_);
    // A plain pointer: the engine keeps ownership of the recorder.
    protocol_->Recorder = recorder_.get();
    SetDtmfTimeout(15);
    CreateCommandChannel();
    // With KAV_MNGR_NO_AUDIO set, audio_ stays null. This is why methods such as CorrectedNow and
    // PlayHour test it before use.
    if (!(createFlags_ & KAV_MNGR_NO_AUDIO)) {
        audio_ = TKAVAudioPA::Create((createFlags_ & KAV_MNGR_NO_DTMF) ? 1u : 0u, audioOutputFileName, *pool_,
                                     sections_.Audio ? *sections_.Audio : defAudio_,
                                     [this](TKAVAudioPA& a) {
                                         // The handler works on the reference it is given, because
                                         // audio_ is not assigned until Create has returned.
                                         // OnAudioCreated is called last, so it can replace the
                                         // events and the stream interface set just before.
                                         WireAudioEvents(a);
                                         if (AudioStreamApi) a.StreamApi = AudioStreamApi;
                                         if (OnAudioCreated) OnAudioCreated(a);
                                     });
    }
}

// Makes a log function that a worker can call from its own thread. The text goes into logTexts_
// first and the notice follows, so a record never announces a text that is not there yet. Three
// errors in quick succession store three texts but may need just one record. Only the prefix
// pointer is captured, so callers must pass a string that outlives the function, such as a
// literal.
std::function<void(const UnicodeString&)> TKAVManager::Logger(const char16_t* prefix) {
    return [this, prefix](const UnicodeString& text) {
        logTexts_.Push(UnicodeString(prefix) + EscapeControlCharsU(text));
        Notice(MCMD_LOG_TEXT);
    };
}

// Formats a client record as text without escaping it; the callers here pass the result through
// Logger, which does that.
UnicodeString TKAVManager::ClientRecLogText(const TKAVClientRec& rec) const {
    TStringBldU text;
    text.Init(0);
    FormatClientRec(text, rec, System().LogClientListDelimiter, "OCBDNI");
    return text.ToString();
}

// Makes a handler that posts one record per event. Use it where each occurrence counts;
// NoticePoster merges events that arrive while a record is waiting.
std::function<void()> TKAVManager::Poster(uint8_t code) {
    return [this, code] { Post(code); };
}

// Posts a record only if none of this code is pending. The argument is stored before the flag is
// tested, so a waiting record serves the newest value: ticks 100 and 140 arriving in a row give
// one record, with 140 in noticeArg_. The next record for the code can be posted only after the
// flag has been cleared, so a handler must clear it or further notices stay silent.
void TKAVManager::Notice(uint8_t code, int32_t int1) {
    noticeArg_[code].store(int1);
    if (!noticePending_[code].exchange(true)) Post(code);
}

std::function<void()> TKAVManager::NoticePoster(uint8_t code) {
    return [this, code] { Notice(code); };
}

// Stamps the record with the session number at the time of the event, not at the time of handling.
// A report from session 4 that is still queued when session 5 begins keeps the number 4 and can be
// told apart.
void TKAVManager::PostSessionReport(uint8_t code, uint8_t byteArg, int32_t int1, int32_t int2,
                                    const UnicodeString& text1, const UnicodeString& text2) {
    auto r = NewRecord(code, byteArg, int1, int2, text1, text2);
    r->Session = protocol_->SessionNumber();  // on the protocol thread: the session it reports on
    PostRecord(std::move(r));
}

std::function<void()> TKAVManager::SessionPoster(uint8_t code) {
    return [this, code] { PostSessionReport(code); };
}

// Connects the workers' events to the engine. Most handlers run on a worker's thread, so they post
// a record, store a log text or add to an atomic counter and leave the real work to the engine.
// All lambdas capture this, so the engine must outlive the workers.
void TKAVManager::WireCallbacks() {
    pool_->SetOnFreeLow([] {});
    pool_->SetOnFreeHigh([] {});
    TKAVProtocol& p = *protocol_;
    p.OnErrorText = Logger(u"ERROR: PROTO: ");
    p.OnWarningText = Logger(u"WARNING: PROTO: ");
    p.OnProxyConnecting = [this](uint8_t kind, const UnicodeString& host, int32_t port) {
        // The proxy kind travels in the first integer and the port in the second.
        Post(MCMD_PROTO_PROXY_CONNECTING, 0, kind, port, host);
    };
    p.OnProxyConnected = Poster(MCMD_PROTO_PROXY_CONNECTED);
    p.OnProxyError = [this](uint8_t kind, const UnicodeString& text) {
        Post(MCMD_PROTO_PROXY_ERROR, 0, kind, 0, text);
    };
    // The reports that lead a session from its connect to its end carry
    // its number: see SessionReportIsStale.
    p.OnConnecting = [this](const UnicodeString& host, int32_t port) {
        // Here the port is in the first integer, unlike in the proxy record above, so the two
        // records cannot share the code that reads them.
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
    // The server's message goes into the second text and the first stays empty, as for a wrong
    // login, so these login failures can be read alike.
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
    // Posted without a session number, unlike the login steps above.
    p.OnNetworkChanged = Poster(MCMD_PROTO_NETWORK_CHANGED);
    p.OnUnknownMarker = [this](uint8_t m) { Post(MCMD_PROTO_UNKNOWN_MARKER, 0, m); };
    p.OnKeepAlive = NoticePoster(MCMD_PROTO_KEEP_ALIVE);
    // A list's record carries the tick of the latest list of its kind.
    auto tick = [this](uint8_t code) { return [this, code](uint32_t t) { Notice(code, int32_t(t)); }; };
    // The unsigned tick passes through a signed integer, so a reader must cast it back: 3000000000
    // is stored as -1294967296. The helper's result holds its own copies of this and the code, so
    // it stays valid after the local variable is gone.
    p.OnBlockedClients = tick(MCMD_PROTO_BLOCKED_LIST);
    p.OnMutedClients = tick(MCMD_PROTO_MUTED_LIST);
    p.OnAdmins = tick(MCMD_PROTO_ADMIN_LIST);
    p.OnAccessList = tick(MCMD_PROTO_ACCESS_LIST);
    p.OnModes = tick(MCMD_PROTO_MODES);
    p.OnNotices = tick(MCMD_PROTO_NOTICES);
    p.OnNetworks = tick(MCMD_PROTO_NETWORKS_LIST);
    // Every pass reads the whole ring: one waiting record wakes it for all.
    p.OnClientListChanged = NoticePoster(MCMD_PROTO_RX_DATA);
    p.OnRxStart = NoticePoster(MCMD_PROTO_RX_DATA);
    p.OnRxStop = NoticePoster(MCMD_PROTO_RX_DATA);
    p.OnRxBlock = NoticePoster(MCMD_PROTO_RX_DATA);
    // The probe is copied now; assigning the engine's OnRxBlockProbe later does not change what
    // the protocol calls.
    p.OnRxBlockProbe = OnRxBlockProbe;
    p.OnRxAborted = Poster(MCMD_PROTO_RX_ABORTED);
    p.OnRxSkip = [this](int32_t ms) {
        // The counter adds up whole units of 40 ms, and the division drops the rest: 100 ms adds
        // 2. The notice carries just the latest value, so skips of 80 and 120 ms may appear as one
        // record with 120, while the counter grows by 5.
        rxSkipped_.incoming.fetch_add(ms / 40);
        Notice(MCMD_PROTO_RX_TIME_ALIGN_SKIPPED, ms);
    };
    p.OnPoolUnderflow = [this](int32_t blocks) {
        // Counted before the notice is posted, so the handler of that record finds the number
        // already included.
        rxUnderflow_.incoming.fetch_add(blocks);
        Notice(MCMD_PROTO_RX_POOL_UNDERFLOW);
    };
    // Only counted, with no record posted: a full ring does not wake the engine by itself. The
    // same holds for the other counters below that post nothing.
    p.OnRxRingFull = [this](int32_t blocks) { rxRingFull_.incoming.fetch_add(blocks); };
    p.OnRecordSkip = [this](int32_t blocks) { recorderAhead_.incoming.fetch_add(blocks); };
    p.OnDataSent = NoticePoster(MCMD_PROTO_ACTIVITY);
    // The frame takes every waiting message at each record.
    p.OnMessage = NoticePoster(MCMD_PROTO_MESSAGE_RECEIVED);
    p.OnMessageDropped = [this] { rxMessagesDropped_.incoming.fetch_add(1); };
    p.OnAutoAnswerRefused = [this](int32_t n) { autoAnswersRefused_.incoming.fetch_add(n); };
    p.OnMessageSent = [this](std::unique_ptr<TKAVMessage> m) {
        auto r = NewRecord(MCMD_MESSAGE_SENT, 0, 0, 0, {}, {});
        // The record takes over ownership of the message, so it is freed with the record unless a
        // handler moves it out.
        r->Owned = std::move(m);
        PostRecord(std::move(r));
    };
    // One 0x00 byte per refusal while a request waits: the handler asks
    // again in the state it finds, so one waiting record serves them all.
    p.OnTxWait = NoticePoster(MCMD_PROTO_TX_REQUEST_REFUSED);
    // These answers each change the state of a transmission, so each gets a record of its own
    // rather than a merged notice.
    p.OnTxRejected = Poster(MCMD_PROTO_TX_REJECTED);
    p.OnTxApproved = Poster(MCMD_PROTO_TX_APPROVED);
    p.OnTxAbortedByServer = Poster(MCMD_PROTO_TX_ABORTED_BY_SERVER);
    p.OnTxDataEnded = Poster(MCMD_PROTO_TX_DATA_ENDED);
    // The speaker and cache reports ([System] LogCache): each record in one
    // line, its server texts made visible.
    auto cacheLine = [this](const char16_t* prefix, int32_t index, const TKAVClientRec& rec) {
        Logger(u"PROTO: ")(UnicodeString(prefix) + u"[" + IntToStrU(index) + u"]: " + ClientRecLogText(rec));
    };
    p.OnCacheElement = [cacheLine](int32_t index, const TKAVClientRec& rec, TStringBldU&) {
        cacheLine(u"got cache element ", index, rec);
    };
    p.OnSpeakerCacheElement = [cacheLine](int32_t index, const TKAVClientRec& rec) {
        cacheLine(u"speaker is cache element ", index, rec);
    };
    p.OnMessengerCacheElement = [cacheLine](int32_t index, const TKAVClientRec& rec) {
        cacheLine(u"messenger is cache element ", index, rec);
    };
    p.OnSpeaker = [this](const TKAVClientRec& rec) { Logger(u"PROTO: speaker: ")(ClientRecLogText(rec)); };
    p.OnMessenger = [this](const TKAVClientRec& rec) { Logger(u"PROTO: messenger: ")(ClientRecLogText(rec)); };

    TKAVDynamicPassword& d = *dynPass_;
    d.OnProxyConnecting = [this](uint8_t kind, const UnicodeString& host, int32_t port) {
        // Password requests share the protocol's codes for a proxy being connected, so such a
        // record does not tell who is connecting. Only the proxy error below has a code of its
        // own.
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
        // The prefix in the first text tells a connect failure from a protocol error, which uses
        // the same code. The second text names the manager's host and port.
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
        // Same code as a password request; the byte argument tells them apart, 1 for a
        // registration and 0 for a password.
        Post(MCMD_SM_PASSWORD_REQUESTED, 1, 0, 0, dynPass_->EMail);
    };
    d.OnRegistered = Poster(MCMD_SM_REGISTERED);
    d.OnDynamicPassword = [this](const UnicodeString& pw) { Post(MCMD_SM_GOT_DYNAMIC_PASSWORD, 0, 0, 0, pw); };
    // The request hands over the refused password; it never reaches a log.
    d.OnStaticPassword = [this](const UnicodeString&) { Post(MCMD_SM_INVALID_STATIC_PASSWORD); };

    TKAVCheckMain& c = *checker_;
    c.OnServerAvailable = [this](bool backup) { Post(MCMD_SERVER_AVAILABLE, 0, backup ? 1 : 0); };
    c.OnCheckResult = [this](bool backup, const UnicodeString& host, int32_t port, bool ok, const UnicodeString& t) {
        // The byte argument holds the result and the first integer the server's role: a backup
        // server that answered gives 1 and 1, a main server that did not gives 0 and 0.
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
    // Errors carry no stop count, so unlike the reports above they cannot be matched to a
    // particular sound.
    r.OnError = [this](const UnicodeString& t) { Post(MCMD_READER_ERROR, 0, 0, 0, t); };

    recorder_->OnError = Logger(u"ERROR: RECORDER: ");
    // Runs off the engine's thread path as a bare atomic addition, so dropped blocks cost the
    // recorder no queue record.
    recorder_->OnDataDropped = [this](int32_t blocks) { recorderDropped_.incoming.fetch_add(blocks); };
    recorder_->OnFileWritten = Logger(u"RECORDER: file is written: ");
    // Command lines may quote server texts (a talker's name): a line break in
    // one must not start a forged log line.
    recorder_->OnExecLog = [this](const UnicodeString& line) {
        // The flag is read for each line rather than when the event is set, so a change to
        // logExec_ takes effect at once. The executor's handler below does the same.
        if (logExec_) Logger(u"EXEC: ")(line);
    };

    signaler_.OnIfcError = Logger(u"ERROR: RADIO: ");
    signaler_.OnIfcInfo = Logger(u"RADIO: ");
    signaler_.OnLineChange = nullptr;

    // Sets a flag and posts nothing, so the engine has to look at executorDone_ itself. The
    // release order lets a thread that loads the flag with acquire see everything written before
    // the script was reported as finished.
    executor_->OnFinished = [this] { executorDone_.store(true, std::memory_order_release); };
    executor_->OnError = Logger(u"ERROR: EXECUTOR: ");
    executor_->OnExecLog = [this](const UnicodeString& line) {
        if (logExec_) Logger(u"EXEC: ")(line);
    };
    // These two start only once their events are set.
    dynPass_->Start();
    checker_->Start();
}

// Connects the events of the audio object while CreateObjects is still creating it. It must use
// the parameter and not audio_, and the queue has to exist already.
void TKAVManager::WireAudioEvents(TKAVAudioPA& a) {
    a.OnErrorText = [this](const UnicodeString& t) {
        // The setting is looked up at each error, so it filters errors alone; warnings are logged
        // regardless.
        if (System().LogAudioErrors) Logger(u"ERROR: AUDIO: ")(t);
    };
    a.OnWarningText = Logger(u"WARNING: AUDIO: ");
    // Both probes are copied here, so they must be set before the audio object is created.
    a.OnPlayQueuedProbe = OnPlayQueuedProbe;
    a.OnPlayWrittenProbe = OnPlayWrittenProbe;
    a.OnCaptureLevel = [this](uint32_t level, TKAVAudioMode mode) {
        // Level and mode use the two integers in this order. The stream records below leave the
        // first at 0, so the mode is found in the second in all four.
        Post(MCMD_AUDIO_CAPTURE_LEVEL, 0, int32_t(level), int32_t(mode));
    };
    a.OnPlayLevel = [this](uint32_t level, TKAVAudioMode mode) {
        Post(MCMD_AUDIO_PLAY_LEVEL, 0, int32_t(level), int32_t(mode));
    };
    a.OnStreamOpened = [this](bool, TKAVAudioMode mode) { Post(MCMD_AUDIO_STREAM_OPENED, 0, 0, int32_t(mode)); };
    a.OnStreamClosed = [this](TKAVAudioMode mode) { Post(MCMD_AUDIO_STREAM_CLOSED, 0, 0, int32_t(mode)); };
    a.OnCapturePoolUnderflow = Poster(MCMD_AUDIO_POOL_UNDERFLOW);
    // The cast through an unsigned byte keeps the value from turning negative where char is
    // signed. The digit 5 travels as 53, its character code.
    a.OnDtmfDigit = [this](char digit) { Post(MCMD_DTMF_DIGIT, 0, uint8_t(digit)); };
    a.OnIdleTick = Poster(MCMD_AUDIO_IDLE);
    a.OnEngineReinitialized = Poster(MCMD_AUDIO_REINITIALIZED);
    a.OnThreadNotFinished = [this] {
        // Called directly and not through the queue. The hook is looked up at the time of the
        // event, so it may be set after the audio object was created, unlike the probes.
        if (OnAudioThreadNotFinished) OnAudioThreadNotFinished();
    };
}

// Ends the engine's thread before anything it uses is freed, then switches off the signal lines
// and releases the objects in a fixed order.
TKAVManager::~TKAVManager() {
    if (Started() && !Finished()) TerminateAndWait();
    // Waits also when the thread had already finished by itself, in which case the line above did
    // nothing.
    if (Started()) WaitFor();
    try {
        // Comes before FreeAllLines, while the lines still exist. An exception is swallowed
        // because one that leaves a destructor ends the program.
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
    // The protocol holds references to the transmit FIFO, the receive ring, the connection maker
    // and the pool, so it must be gone before any of those is reset.
    protocol_.reset();
    checker_.reset();
    signaler_.FreeAllLines();
    soundReader_.reset();
    audio_.reset();
    txFifo_.reset();
    waiter_.reset();
    // Its three users, the password requests, the protocol and the checker, have been freed above.
    connectionMaker_.reset();
    rxRing_.reset();
    clientLists_.reset();
    // Last of all, since the reader, audio object, FIFO and ring were built on this pool and may
    // still refer to its buffers while they are destroyed.
    pool_.reset();
}

}  // namespace nuv
