#include "net/nuv_kav_cli_proto.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "net/nuv_kav_texts.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

namespace {

// A list longer than this is taken for a broken stream, not read.
constexpr int32_t kMaxListLines = 65535;
constexpr int32_t kMaxLineBytes = 4096;
constexpr uint32_t kKeepAliveGapMs = 450;

const char kKeepAlive[] = "P\r\n";
const char kTx0[] = "TX0\r\n";

// "U" and 49 "N": keeps a silent link from looking dead to middle boxes.
struct Filler {
    char bytes[50];
    Filler() {
        bytes[0] = 'U';
        std::memset(bytes + 1, 'N', 49);
    }
};
const Filler kFiller;

// Stands for the talker when the list format carries no ids.
const TKAVClientRec& AnonymousTalker() {
    static const TKAVClientRec rec = [] {
        TKAVClientRec r;
        r.Id = u"-";
        return r;
    }();
    return rec;
}

UnicodeString MessageU(const Exception& e) { return SystemCharsetToUnicode(e.Message()); }

UnicodeString SocketErrorText(int32_t code) {
    return FormatSocketError(code, SystemCharsetToUnicode(OsErrorText(code)));
}

bool TagValue(const TagElementTable& tags, const char* tag, const char*& p, int32_t& len) {
    const TagElement* e = FindTagElement(tags, tag, static_cast<int32_t>(std::strlen(tag)));
    if (!e) return false;
    p = e->Value;
    len = e->ValueLen;
    return true;
}

// The value trimmed of bytes 0..32; false when the tag is missing.
bool TrimmedTag(const TagElementTable& tags, const char* tag, AnsiString& value) {
    const char* p;
    int32_t len;
    if (!TagValue(tags, tag, p, len)) return false;
    TrimBuf(p, len);
    value.assign(p, static_cast<size_t>(len > 0 ? len : 0));
    return true;
}

bool IsDecimal(const AnsiString& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The protocol's lines for the list readers. A stopped connection gives no
// more lines, so a long list ends at once instead of reading empty lines.
class ConnLineSource : public TKAVListLineSource {
public:
    explicit ConnLineSource(TKAVConnSNPS& conn) : conn_(conn) {}
    void ReadLine(AnsiString& line) override {
        conn_.ReadLine(line, kMaxLineBytes);
        if (conn_.StopFlag) RaisePeerDisconnected();
    }
    void CheckTimedOut() override { conn_.RaiseIfReadTimedOut(); }

private:
    TKAVConnSNPS& conn_;
};

template <class F>
void Fire(const F& ev) {
    if (ev) ev();
}

}  // namespace

AnsiString ControlValueResponseLine(const AnsiString& controlValue) {
    // The sum of the six digits, each weighted by its place, folded into five
    // digits. A server of the older login checks its own function; this one
    // only keeps the line's form (five digits, CR LF).
    uint32_t v = 0;
    for (size_t i = 0; i < controlValue.size(); ++i)
        v = v * 31u + static_cast<uint32_t>(controlValue[i] - '0') * static_cast<uint32_t>(i + 7);
    char line[8];
    std::snprintf(line, sizeof line, "%05u\r\n", v % 100000u);
    return AnsiString(line, 7);
}

TKAVProtocolSettings ProtocolSettingsFromSetup(const TKAVSetupSectionRefs& refs) {
    TKAVProtocolSettings s;
    if (refs.Server) {
        s.RxAlignEnabled = refs.Server->RxAlignEnabled;
        s.RxAlignTime = refs.Server->RxAlignTime;
        s.StatusToggle = refs.Server->Zadrot;
        s.StatusDigit = refs.Server->VisibleStatus;
    }
    if (refs.Audio) s.GsmPassMode = refs.Audio->GsmPassMode;
    if (refs.Message) {
        s.LoopProtection = !refs.Message->PrivateAutoResponse.empty() && refs.Message->LoopProtection;
        s.LoopDetectionTime = refs.Message->LoopDetectionTime;
        s.LoopProtectionTime = refs.Message->LoopProtectionTime;
        s.LoopDetectionCount = refs.Message->LoopDetectionCount;
    }
    return s;
}

int32_t ChooseLoginVariant(int32_t serverVersion, int32_t announcedVersion) {
    if (serverVersion == 2012000) return 2012000;
    if (serverVersion >= 2014000) return 2012000;
    if (serverVersion == 2013002) return announcedVersion == 2011002 ? 2010002 : 2012000;
    return 2010002;
}

// ---- Login strategies ---------------------------------------------------------

void TKavProtoCustom::LoginPhase1(bool, const TAnsiUnicodeConverter&, const TagElementTable&) {
    throw Exception("Empty method TKavProtoCustom.LoginPhase1");
}

void TKavProtoCustom::LoginPhase2() { throw Exception("Empty method TKavProtoCustom.LoginPhase2"); }

void TKavProtoCustom::TakeBackupServer(bool unicode, const TAnsiUnicodeConverter& converter,
                                       const TagElementTable& tags) {
    const char* p;
    int32_t len;
    if (!TagValue(tags, "BN", p, len)) return;
    TrimBuf(p, len);
    if (len <= 0) return;
    const AnsiString raw(p, static_cast<size_t>(len));
    bool ascii = true;
    for (char c : raw)
        if (static_cast<uint8_t>(c) > 127) ascii = false;
    UnicodeString host;
    if (ascii) {
        try {
            host = IdnToUnicode(raw);
        } catch (const Exception&) {
            host = WidenA(raw);
        }
    } else if (unicode) {
        Utf8BufToUnicode(host, raw.data(), static_cast<int32_t>(raw.size()));
    } else {
        host = converter.AnsiToUnicode(raw);
    }
    for (auto& c : host)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (host.empty()) return;
    AnsiString portText;
    if (!TrimmedTag(tags, "BP", portText)) return;
    int32_t port = 0;
    if (!IsDecimal(portText) || !TryStrToIntA(portText, port) || !IsValidPort(port)) return;
    int32_t family = 0;
    host = NormalizeIpAddress(host, false, family);
    owner_.SetBackupFromServer(host, port);
}

void TKavProto2010002::LoginPhase1(bool unicode, const TAnsiUnicodeConverter& converter,
                                   const TagElementTable& tags) {
    AnsiString kp;
    if (!TrimmedTag(tags, "KP", kp)) RaiseInvalidServerResponse(MsgNoControlValueTag(), owner_.ServerAnswerLine());
    if (kp.size() != 6 || !IsDecimal(kp)) RaiseInvalidServerResponse(MsgInvalidControlValue(), owner_.ServerAnswerLine());
    controlValue_ = kp;
    TakeBackupServer(unicode, converter, tags);
}

void TKavProto2010002::LoginPhase2() { owner_.SendLine(ControlValueResponseLine(controlValue_)); }

void TKavProto2012000::LoginPhase1(bool unicode, const TAnsiUnicodeConverter& converter,
                                   const TagElementTable& tags) {
    TakeBackupServer(unicode, converter, tags);
}

// ---- Construction ---------------------------------------------------------------

TKAVProtocol::TKAVProtocol(const TKAVProtocolSettings& settings, TNuvPoolFifo& txInput, TNuvPoolBuffers& pool,
                           TKAVQueueFlat& ring, TKAVChannelReplyIntf* engine, const TKAVConnectionMaker& maker,
                           const UnicodeString& ignoreListFileName)
    : txInput_(txInput), pool_(pool), ring_(ring), engine_(engine), maker_(maker), settings_([&] {
          TKAVProtocolSettings s = settings;
          s.RxAlignTime = std::min(1000, std::max(400, s.RxAlignTime));
          if (s.StatusDigit > 2) s.StatusDigit = 0;
          return s;
      }()) {
    conn_ = maker.NewConnection(false);
    if (!ignoreListFileName.empty()) {
        TStringBldA lineBuffer;
        lineBuffer.Init(2048);
        LoadTextListFile(ignoreListFileName, lineBuffer, ignoreList_);
    }
    if (settings_.GsmPassMode) passExtractor_ = std::make_unique<TGsmPassExtractor>();
    queue_ = std::make_unique<TKAVCLIManagerQueue>(64);
    gsm_ = std::make_unique<TGSM49Processor>();
    clientList_ = std::make_shared<const TKAVClientsArray>();
    networks_.resize(64);
    if (!TrimU(maker.ProxyCharsetName).empty()) converter_.SetCharset(maker.ProxyCharsetName);
    replyBuilder_.Init(1024);
    receivedMessages_ = std::make_unique<TKAVMessageQueue>(kMaxReceivedMessages);
    messagesToSend_ = std::make_unique<TKAVMessageQueue>();
    locker_ = std::make_unique<TKAVCLILoopLocker>(uint32_t(std::max(0, settings_.LoopDetectionTime)) * 1000u,
                                                  uint32_t(std::max(0, settings_.LoopProtectionTime)) * 1000u,
                                                  settings_.LoopDetectionCount);
    cacheText_.Init(300);
    tags_.Elements = tagElements_;
    tags_.Capacity = 64;
    statusDigit_ = settings_.StatusDigit;
    ConnectionHandlers();
    ResetSession();
    Start();
}

TKAVProtocol::~TKAVProtocol() {
    if (Started() && !Finished()) {
        // The disconnect command ends the session; the abort cuts a read
        // that would otherwise run to its time-out.
        Shutdown();
        conn_->Abort();
        conn_->Wake();
    }
    WaitFor();
    ReturnTxBatch();
}

void TKAVProtocol::ConnectionHandlers() {
    conn_->SetOnConnecting([this](const UnicodeString& host, int32_t port) {
        if (OnConnecting) OnConnecting(host, port);
    });
    conn_->SetOnProxyConnecting([this](uint8_t kind, const UnicodeString& host, int32_t port) {
        if (OnProxyConnecting) OnProxyConnecting(kind, host, port);
    });
    conn_->SetOnProxyConnected([this] { Fire(OnProxyConnected); });
    conn_->SetOnProxyError([this](uint8_t kind, const UnicodeString& text) {
        if (OnProxyError) OnProxyError(kind, text);
    });
    auto route = [this](const char16_t* prefix) {
        return [this, prefix](const UnicodeString& text) {
            const UnicodeString t = prefix + text;
            if (State() < PROTO_STATE_RX) {
                if (OnConnectError) OnConnectError(t);
            } else {
                FireError(t);
            }
        };
    };
    conn_->SetOnReadError(route(u"Read error: "));
    conn_->SetOnWriteError(route(u"Write error: "));
    conn_->SetOnFatalError(route(u"Fatal error: "));
    conn_->SetOnPeerDisconnected([this] { Fire(OnPeerDisconnected); });
    conn_->SetOnDisconnected([this] { Fire(OnDisconnected); });
}

// ---- Posting operations -------------------------------------------------------------

void TKAVProtocol::Post(uint8_t code, uint8_t byteArg, int32_t int1) {
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = code;
    r->ByteArg = byteArg;
    r->Int1 = int1;
    queue_->PushRecord(std::move(r));
    Wake();
}

void TKAVProtocol::Connect() {
    if (State() != PROTO_STATE_DISCONNECTED) return;
    if (!LinkAttr) throw Exception("connect attributes server not provided");
    if (!LinkAttr->Server) throw Exception("server not provided");
    Post(PCMD_CONNECT, 0, connectNumber_.fetch_add(1) + 1);
}

void TKAVProtocol::Disconnect() { Post(PCMD_DISCONNECT); }

void TKAVProtocol::DisconnectQuietly() {
    quiet_ = true;
    if (Recorder) Recorder->Stop();
    Disconnect();
}

void TKAVProtocol::Shutdown() {
    if (Recorder) Recorder->Stop();
    quiet_ = true;
    Terminate();
    Disconnect();
    // A login that waits for the server's answer would hold the stop for up
    // to the read time-out; cut it.
    const uint8_t s = State();
    if (s >= PROTO_STATE_CONNECTING && s <= PROTO_STATE_LOGIN_P2) conn_->Abort();
}

void TKAVProtocol::RequestTx(bool dropInput) { Post(PCMD_REQUEST_TX, dropInput ? 1 : 0); }
void TKAVProtocol::StopTx() { Post(PCMD_STOP_TX); }
void TKAVProtocol::FinishTx() { Post(PCMD_FINISH_TX); }
void TKAVProtocol::RequestRx0() { Post(PCMD_RX0); }
void TKAVProtocol::EnableReceive() { Post(PCMD_ENABLE_RECEIVE); }
void TKAVProtocol::DisableReceive() { Post(PCMD_DISABLE_RECEIVE); }
void TKAVProtocol::SetStatus(uint8_t status) { Post(PCMD_SET_STATUS, 0, status); }

void TKAVProtocol::SendTextMessage(std::unique_ptr<TKAVMessage> message) {
    if (!message) return;
    messagesToSend_->Push(std::move(message));
    Post(PCMD_SEND_MESSAGES);
}

void TKAVProtocol::PostCommand(TKAVCLIManagerQueueRecordPtr record) {
    queue_->PushRecord(std::move(record));
    Wake();
}

void TKAVProtocol::PostCommand(std::unique_ptr<TKAVCLIManagerQueueRecord> record) {
    queue_->PushRecord(std::move(record));
    Wake();
}

void TKAVProtocol::Wake() { conn_->Wake(); }

// ---- Getters --------------------------------------------------------------------------

void TKAVProtocol::GetNetworkName(UnicodeString& name) const {
    if (IsLoggedIn()) {
        std::lock_guard<std::mutex> g(propLock_);
        name = activeNetwork_;
    } else {
        name = LinkAttr ? LinkAttr->Network : UnicodeString();
    }
}

void TKAVProtocol::GetOwnClientId(UnicodeString& id) const {
    if (!IsLoggedIn()) {
        id.clear();
        return;
    }
    std::lock_guard<std::mutex> g(propLock_);
    id = ownClientId_;
}

void TKAVProtocol::GetPeerAddress(AnsiString& address) const {
    std::lock_guard<std::mutex> g(propLock_);
    address = peerAddress_;
}

void TKAVProtocol::GetTxStats(TKAVTxStats& stats) const {
    stats.DurationMs = static_cast<int32_t>(static_cast<uint32_t>(statEndTick_.load()) -
                                            static_cast<uint32_t>(statStartTick_.load()));
    stats.AudioMs = statBlockCount_.load() * 40;
    stats.PassCount = statPassCount_.load();
    stats.IdlePassCount = statIdlePassCount_.load();
}

void TKAVProtocol::GetLoginCounters(int32_t (&counters)[5]) const {
    for (int i = 0; i < 5; ++i) counters[i] = loginCounters_[i].load();
}

void TKAVProtocol::ResetLoginCounters() {
    for (auto& c : loginCounters_) c = 0;
}

void TKAVProtocol::SetBackupFromServer(const UnicodeString& host, int32_t port) {
    if (LinkAttr && LinkAttr->Server) LinkAttr->Server->SetBackupServer(host, port);
}

// ---- Thread loop --------------------------------------------------------------------

void TKAVProtocol::Execute() {
    lockerPurgeTick_ = GetTickMs();
    while (!Terminated() && conn_->Wait(10000) == wr_Timeout) {
    }
    while (!(Terminated() && State() == PROTO_STATE_DISCONNECTED)) {
        try {
            Pass();
        } catch (const Exception& e) {
            try {
                FireError(u"Proto thread execute: " + SystemCharsetToUnicode(ExceptionEventText(e)));
            } catch (const Exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    conn_->Abort();
    conn_->Shutdown();
    ReturnTxBatch();
    DrainTxInput();
}

void TKAVProtocol::Pass() {
    now_ = GetTickMs();
    if (queue_->Count() > 0) DispatchCommands();
    const uint8_t s = State();
    if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) TxPump();
    statPassCount_.fetch_add(1);
    if (StateStep()) return;
    IdleWait();
}

bool TKAVProtocol::StateStep() {
    switch (State()) {
        case PROTO_STATE_DISCONNECTED:
            return false;
        case PROTO_STATE_DISCONNECTING:
            Fire(OnDisconnecting);
            DisconnectSequence();
            return false;
        case PROTO_STATE_CONNECTING:
            return ConnectStep();
        case PROTO_STATE_CONNECTING_IN_PROGRESS:
            return ConnectPoll();
        case PROTO_STATE_HANDSHAKING:
            return HandshakeStep();
        case PROTO_STATE_LOGIN_P1:
            return LoginPhase1Step();
        case PROTO_STATE_LOGIN_P2:
            return LoginPhase2Step();
        case PROTO_STATE_LOGIN_SEQ:
        case PROTO_STATE_RX:
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
        case PROTO_STATE_TX:
        case PROTO_STATE_IDLE:
            return SessionStep();
        default:
            throw Exception("Unknown proto state");
    }
}

void TKAVProtocol::IdleWait() {
    switch (State()) {
        case PROTO_STATE_DISCONNECTED:
            while (!Terminated() && queue_->Count() == 0 && conn_->Wait(10000) == wr_Timeout) {
                PurgeLockerWhenDue();
            }
            now_ = GetTickMs();
            return;
        case PROTO_STATE_DISCONNECTING:
            return;
        case PROTO_STATE_CONNECTING_IN_PROGRESS:
            WaitConnectProgress();
            return;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
        case PROTO_STATE_TX: {
            statIdlePassCount_.fetch_add(1);
            int32_t ms = 40;
            if (!firstBlock_) {
                const int32_t ahead = static_cast<int32_t>(txClock_ - now_);
                ms = ahead > 0 ? ahead : 40 - static_cast<int32_t>((now_ - txClock_) % 40u);
            }
            conn_->WaitReadable(ms);
            return;
        }
        default: {
            statIdlePassCount_.fetch_add(1);
            PurgeLockerWhenDue();
            const int32_t left = conn_->Params.ReadTimeoutMs - static_cast<int32_t>(now_ - lastReceive_);
            if (left > 0) {
                conn_->WaitReadable(left);
                return;
            }
            Fire(OnSilenceTimeout);
            DisconnectSequence();
        }
    }
}

void TKAVProtocol::WaitConnectProgress() {
    switch (conn_->WaitFor(conn_->ConnectWaitMs() + 15, conn_->ConnectWaitEvents())) {
        case wr_Timeout:
            try {
                if (conn_->ConnectAsyncWaitAt(GetTickMs()) != KAV_CONNECT_FAILED) {
                    conn_->SetAsyncReady(false);
                } else {
                    const int32_t code = conn_->LastSocketError();
                    conn_->ConnectAsyncReportError(code);
                    conn_->Abort();
                    ConnectFailed(SocketErrorText(code));
                }
            } catch (const Exception&) {
                HandleConnectException();
            }
            return;
        case wr_Descriptor:
            conn_->SetAsyncReady(true);
            return;
        case wr_Interrupt:
            conn_->SetAsyncReady(false);
            return;
        default:
            conn_->ConnectAsyncReset();
            SetState(PROTO_STATE_DISCONNECTING);
    }
}

void TKAVProtocol::FireError(const UnicodeString& text) {
    if (OnErrorText) OnErrorText(text);
}

void TKAVProtocol::FireWarning(const UnicodeString& text) {
    if (OnWarningText) OnWarningText(text);
}

void TKAVProtocol::ResetSession() {
    clientCacheSize_ = 0;
    cache_.clear();
    speakerValid_ = messengerValid_ = false;
    speakerIndex_ = messengerIndex_ = -1;
    reportCounter_ = 0;
    serverMode_ = -1;
    SetState(PROTO_STATE_DISCONNECTED);
    {
        std::lock_guard<std::mutex> g(propLock_);
        activeNetwork_.clear();
        ownClientId_.clear();
        serverVersionText_.clear();
        serverMessage_.clear();
        peerAddress_.clear();
    }
    currentTalkerId_.clear();
    ignoreTalker_ = false;
    quiet_ = false;
    rxActive_ = false;
    netChangePending_ = false;
    connectionsEnabled_ = false;
    talkEnabled_ = false;
    accessLevel_ = clpr_USER;
    serverFeatures_ = 0;
    talkTimeLimit_ = 0;
    serverUptime_ = -1;
    ResetTxInput();
    conn_->Abort();
}

// Ends what the session was doing so that the engine hears of it: a
// reception gets its PLAY_STOP, a pending request its rejection, and the
// captured audio goes back to the pool.
void TKAVProtocol::EndActivity(uint8_t state) {
    switch (state) {
        case PROTO_STATE_RX:
            if (ignoreTalker_) {
                ignoreTalker_ = false;
            } else {
                if (RecordingServer()) Recorder->Stop();
                statEndTick_ = static_cast<int32_t>(GetTickMs());
                entry_.Cmd = QCMD_PLAY_STOP;
                TKAVTxStats st;
                GetTxStats(st);
                entry_.Stats = {st.DurationMs, st.AudioMs, st.PassCount, st.IdlePassCount};
                ring_.TryPush(entry_);
                Fire(OnRxAborted);
            }
            break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
            TxReject(false);
            break;
        case PROTO_STATE_TX:
            ResetTxInput();
            if (RecordingRadio()) Recorder->Stop();
            break;
        default:
            break;
    }
}

void TKAVProtocol::DisconnectSequence() {
    try {
        uint8_t s = State();
        if (s == PROTO_STATE_DISCONNECTING) s = stateBeforeDisconnect_;
        stateBeforeDisconnect_ = PROTO_STATE_DISCONNECTED;
        if (State() != PROTO_STATE_DISCONNECTED) {
            SetState(PROTO_STATE_DISCONNECTING);
            stateBeforeDisconnect_ = PROTO_STATE_DISCONNECTED;
            quiet_ = true;
            conn_->Abort();
            conn_->Shutdown();
            EndActivity(s);
        }
        if (conn_->IsSocketOpen()) conn_->Abort();
        SetState(PROTO_STATE_DISCONNECTED);
        ResetSession();
        if (Recorder) Recorder->Stop();
        Fire(OnDisconnected);
    } catch (const Exception&) {
        if (conn_->IsSocketOpen()) conn_->Abort();
        SetState(PROTO_STATE_DISCONNECTING);
    }
}

void TKAVProtocol::AbortSession() {
    if (conn_->IsSocketOpen()) conn_->Abort();
    SetState(PROTO_STATE_DISCONNECTING);
}

void TKAVProtocol::RaiseProtocolError(const UnicodeString& message, const UnicodeString& detail) {
    SetState(PROTO_STATE_DISCONNECTING);
    if (OnProtocolError) OnProtocolError(-1, message, detail);
}

// ---- Write path -------------------------------------------------------------------------

bool TKAVProtocol::SendBytes(const void* bytes, int32_t count) {
    if (count <= 0) return true;
    // Nothing goes to a connection that is closed or being closed: the write
    // would only fail and start a second disconnect.
    if (State() <= PROTO_STATE_DISCONNECTING || !conn_->IsSocketOpen()) return false;
    try {
        conn_->WriteAll(bytes, count);
        return !conn_->StopFlag;
    } catch (const Exception&) {
        AbortSession();
        return false;
    }
}

bool TKAVProtocol::FlushOutput() {
    try {
        conn_->Flush();
        return true;
    } catch (const Exception&) {
        AbortSession();
        return false;
    }
}

void TKAVProtocol::SendLine(const AnsiString& line) {
    if (SendBytes(line.data(), static_cast<int32_t>(line.size())) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
}

// ---- Connect and login ------------------------------------------------------------------

void TKAVProtocol::ConnectFailed(const UnicodeString& text) {
    if (OnConnectError) OnConnectError(text);
    SetState(PROTO_STATE_DISCONNECTED);
    ResetSession();
}

void TKAVProtocol::HandleConnectException() {
    try {
        throw;
    } catch (const EKAVErrorConnectionProxy& e) {
        const uint8_t kind = e.ProxyType;
        const UnicodeString text = MessageU(e);
        SetState(PROTO_STATE_DISCONNECTED);
        ResetSession();
        if (OnProxyError) OnProxyError(kind, text);
    } catch (const Exception& e) {
        ConnectFailed(MessageU(e));
    }
}

bool TKAVProtocol::ConnectStep() {
    try {
        conn_->SetHost(ServerHost);
        conn_->SetPort(ServerPort);
        ApplyConnectionMaker(*conn_, maker_, UseProxy);
        conn_->RaiseOnPeerClose = false;
        conn_->ClearWake();
        switch (conn_->ConnectAsyncStart()) {
            case KAV_CONNECT_DONE:
                conn_->ConnectAsyncReset();
                lastSend_ = now_ - 500;
                SetState(PROTO_STATE_HANDSHAKING);
                if (!quiet_) Fire(OnConnected);
                return true;
            case KAV_CONNECT_FAILED: {
                const int32_t code = conn_->LastSocketError();
                conn_->ConnectAsyncReset();
                ConnectFailed(SocketErrorText(code));
                return false;
            }
            default:
                SetState(PROTO_STATE_CONNECTING_IN_PROGRESS);
                return false;
        }
    } catch (const Exception&) {
        HandleConnectException();
        return false;
    }
}

bool TKAVProtocol::ConnectPoll() {
    try {
        switch (conn_->ConnectAsyncPoll(now_)) {
            case KAV_CONNECT_DONE:
                conn_->ConnectAsyncReset();
                lastSend_ = now_ - 500;
                SetState(PROTO_STATE_HANDSHAKING);
                conn_->RaiseOnPeerClose = false;
                if (!quiet_) Fire(OnConnected);
                return true;
            case KAV_CONNECT_FAILED: {
                const int32_t code = conn_->LastSocketError();
                conn_->ConnectAsyncReset();
                conn_->Abort();
                ConnectFailed(SocketErrorText(code));
                return true;
            }
            default:
                return false;
        }
    } catch (const Exception&) {
        HandleConnectException();
        return true;
    }
}

void TKAVProtocol::ReadAnswerLine(AnsiString& line, int32_t maxLength) {
    try {
        conn_->ReadLine(line, maxLength);
        conn_->RaiseIfReadTimedOut();
        // A stop from another thread ends the read quietly; the session is
        // over then.
        if (conn_->StopFlag) RaisePeerDisconnected();
    } catch (const Exception&) {
        ResetSession();
        throw;
    }
}

UnicodeString TKAVProtocol::DecodeServerText(const char* p, int32_t len) const {
    if (len <= 0) return UnicodeString();
    if (ServerFeatures() & PROTO_OPT_UTF8) {
        UnicodeString s;
        Utf8BufToUnicode(s, p, len);
        return s;
    }
    return converter_.BufToUnicode(p, len);
}

UnicodeString TKAVProtocol::AnswerDetail() const {
    AnsiString d = answerLine1_;
    if (!answerLine2_.empty()) d += ": " + answerLine2_;
    return converter_.AnsiToUnicode(d);
}

bool TKAVProtocol::HandshakeStep() {
    try {
        Handshake();
    } catch (const EKAVErrorProtocolAnswerWrong& e) {
        const UnicodeString password = e.Password, message = e.ServerMessage;
        ResetSession();
        if (OnLoginWrong) OnLoginWrong(password, message);
    } catch (const EKAVErrorProtocolAnswerBlocked& e) {
        const UnicodeString message = e.ServerMessage;
        ResetSession();
        if (OnLoginBlocked) OnLoginBlocked(message);
    } catch (const EKAVErrorProtocolAnswerDupl& e) {
        const UnicodeString message = e.ServerMessage;
        ResetSession();
        if (OnLoginDupl) OnLoginDupl(message);
    } catch (const EKAVErrorProtocolAnswerError& e) {
        const UnicodeString message = e.ServerMessage;
        ResetSession();
        if (OnLoginError) OnLoginError(message);
    } catch (const EKAVErrorPeerDisconnected& e) {
        const UnicodeString text = MessageU(e);
        ResetSession();
        if (OnConnectError) OnConnectError(text);
    } catch (const EKAVErrorConnection& e) {
        const UnicodeString text = u"Connect error: " + MessageU(e);
        ResetSession();
        if (OnConnectError) OnConnectError(text);
    } catch (const Exception& e) {
        RaiseProtocolError(MessageU(e), AnswerDetail());
    }
    return true;
}

void TKAVProtocol::Handshake() {
    answerLine1_.clear();
    answerLine2_.clear();
    tags_.Count = 0;
    loginCounters_[0].fetch_add(1);
    if (!LinkAttr || !LinkAttr->LoginInfo) throw Exception("login identity not provided");
    LinkAttr->ClientVersion = AnnouncedVersion;
    strategy_ = std::make_unique<TKavProtoCustom>(*this);
    strategy_->SetConnectAttributes(LinkAttr);
    const TKAVLoginInfo& info = *LinkAttr->LoginInfo;
    if (!TrimU(info.Account().CharsetName).empty()) converter_.SetCharset(info.Account().CharsetName);
    {
        std::lock_guard<std::mutex> g(propLock_);
        peerAddress_ = conn_->PeerAddressText();
    }
    const uint32_t caps = NormalizeProtoOptions(LinkAttr->ProtoOptions) & PROTO_OPT_OFFER_MASK;
    AnsiString shown;
    const AnsiString line = BuildLoginLine(AnnouncedVersion, info, RequestedNetwork, caps, converter_, &shown);
    if (OnLoginLine) OnLoginLine(AnnouncedVersion, WidenA(TrimA(shown)));
    if (SendBytes(line.data(), static_cast<int32_t>(line.size())) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
    conn_->RaiseOnPeerClose = true;
    ReadAnswerLine(answerLine1_, kMaxLineBytes);
    int32_t newest = 0;
    newestClientVersion_ = TryStrToIntA(answerLine1_, newest) ? newest : 9999999;
    lastReceive_ = now_;
    ReadAnswerLine(answerLine2_, kMaxLineBytes);
    if (ParseTagElements(tags_, answerLine2_.data(), static_cast<int32_t>(answerLine2_.size())) < 0) tags_.Count = 0;
    AnsiString sv;
    if (!TrimmedTag(tags_, "SV", sv)) RaiseInvalidServerResponse(MsgNoServerVersionTag(), answerLine2_);
    int32_t version = 0;
    if (!IsDecimal(sv) || !TryStrToIntA(sv, version)) RaiseInvalidServerVersion(sv);
    serverVersion_ = version;
    conn_->RaiseOnPeerClose = true;
    if (OnServerAnswer) OnServerAnswer(NewestClientVersion(), version, WidenA(answerLine2_));
    serverFeatures_ = 0;
    ParseLoginAnswer(tags_, answerLine2_);
    if (ChooseLoginVariant(version, AnnouncedVersion) == 2010002)
        strategy_ = std::make_unique<TKavProto2010002>(*this);
    else
        strategy_ = std::make_unique<TKavProto2012000>(*this);
    strategy_->SetConnectAttributes(LinkAttr);
    ResetLoginCounters();
    if (State() == PROTO_STATE_HANDSHAKING) SetState(PROTO_STATE_LOGIN_P1);
}

void TKAVProtocol::ParseLoginAnswer(const TagElementTable& tags, const AnsiString& line) {
    txPacket_[2] = '1';
    AnsiString v;
    if (TrimmedTag(tags, "SEF", v) && IsDecimal(v)) {
        int64_t f = 0;
        if (TryBufToInt64(v.data(), static_cast<int32_t>(v.size()), f) && f <= 0xFFFFFFFFll) {
            serverFeatures_ = static_cast<uint32_t>(f);
            if (f & PROTO_OPT_SHORT_FRAMES) txPacket_[2] = '8';
        }
    }
    const uint32_t features = ServerFeatures();
    UnicodeString message;
    AnsiString mtu;
    if ((features & PROTO_OPT_UTF8) && TrimmedTag(tags, "MTU", mtu)) {
        if (!mtu.empty()) {
            const int32_t n = Utf8PrefixByteLen(mtu.data(), static_cast<int32_t>(mtu.size()), 500);
            Utf8BufToUnicode(message, mtu.data(), n);
        }
    } else if (TrimmedTag(tags, "MT", v)) {
        if (v.size() > 500) v.resize(500);
        message = converter_.AnsiToUnicode(v);
    }
    {
        std::lock_guard<std::mutex> g(propLock_);
        serverMessage_ = message;
    }
    AnsiString al;
    if (!TrimmedTag(tags, "AL", al)) {
        loginCounters_[1].fetch_add(1);
        RaiseInvalidServerResponse(MsgNoAccessLevelTag(), line);
    }
    UpperCaseAsciiBuf(al.data(), static_cast<int32_t>(al.size()));
    if (al == "OK") {
        accessLevel_ = clpr_USER;
    } else if (al == "ADMIN") {
        accessLevel_ = clpr_ADMIN;
    } else if (al == "OWNER") {
        accessLevel_ = clpr_SERVOWNER;
    } else if (al == "NETOWNER") {
        accessLevel_ = clpr_NETOWNER;
    } else if (al == "WRONG") {
        loginCounters_[2].fetch_add(1);
        Post(PCMD_DISCONNECT);
        const UnicodeString password = LinkAttr && LinkAttr->LoginInfo ? LinkAttr->LoginInfo->LoginPassword : UnicodeString();
        RaiseAnswerWrong(MsgWrongAuthDataOrPassword(), password, message);
    } else if (al == "BLOCK") {
        loginCounters_[3].fetch_add(1);
        RaiseAnswerBlocked(MsgAccountIsBlocked(), message);
    } else if (al == "DUPL") {
        loginCounters_[4].fetch_add(1);
        RaiseAnswerDupl(MsgAccountIsAlreadyConnected(), message);
    } else if (al == "ERROR") {
        loginCounters_[4].fetch_add(1);
        RaiseAnswerError(MsgUnknownServerError(), message);
    } else {
        accessLevel_ = clpr_USER;
    }
    UnicodeString network, id, versionText;
    if (TrimmedTag(tags, "NT", v)) network = DecodeServerText(v.data(), static_cast<int32_t>(v.size()));
    if (TrimmedTag(tags, "ID", v)) id = DecodeServerText(v.data(), static_cast<int32_t>(v.size()));
    const bool hasVersionText =
        TrimmedTag(tags, "AVR", v) && !v.empty() && (versionText = DecodeServerText(v.data(), int32_t(v.size())), true);
    {
        std::lock_guard<std::mutex> g(propLock_);
        activeNetwork_ = network;
        ownClientId_ = id;
        if (hasVersionText) serverVersionText_ = versionText;
    }
    cache_.assign(32, TKAVCLIClientCacheRec{});
    clientCacheSize_ = 32;
    int32_t tt = 0;
    if (TrimmedTag(tags, "TT", v) && IsDecimal(v) && TryStrToIntA(v, tt)) talkTimeLimit_ = tt;
    if (TrimmedTag(tags, "EM", v) && !v.empty()) {
        switch (v[0] & ~0x20) {
            case 'S': serverMode_ = 0; break;
            case 'N': serverMode_ = 1; break;
            case 'L': serverMode_ = 2; break;
            case 'F': serverMode_ = 3; break;
            default: break;
        }
    }
    int64_t up = 0;
    if (TrimmedTag(tags, "UT", v) && IsDecimal(v) && TryBufToInt64(v.data(), int32_t(v.size()), up)) serverUptime_ = up;
}

bool TKAVProtocol::LoginPhase1Step() {
    try {
        Fire(OnLoginPhase1);
        strategy_->LoginPhase1((ServerFeatures() & PROTO_OPT_UTF8) != 0, converter_, tags_);
        lastReceive_ = now_;
        if (OnLoginPhase1Done) OnLoginPhase1Done(AccessLevel());
        if (State() == PROTO_STATE_LOGIN_P1) SetState(PROTO_STATE_LOGIN_P2);
    } catch (const Exception& e) {
        RaiseProtocolError(MessageU(e), converter_.AnsiToUnicode(answerLine2_));
    }
    return true;
}

bool TKAVProtocol::LoginPhase2Step() {
    try {
        Fire(OnLoginPhase2);
        strategy_->LoginPhase2();
        lastReceive_ = now_;
        Fire(OnLoginPhase2Done);
        SendRx0();
        Fire(OnLoginRx0);
        if (State() == PROTO_STATE_LOGIN_P2) SetState(PROTO_STATE_LOGIN_SEQ);
    } catch (const Exception& e) {
        RaiseProtocolError(MessageU(e), KAVProtocolStateNames[PROTO_STATE_LOGIN_P2]);
    }
    return true;
}

// ---- Session --------------------------------------------------------------------------

// The session ended under the protocol's feet: what it was doing is ended
// (PLAY_STOP, rejection, buffers back), then the session is reset; the
// caller gives the one closing report.
void TKAVProtocol::SessionLost() {
    const uint8_t s = State();
    SetState(PROTO_STATE_DISCONNECTED);
    EndActivity(s);
    if (Recorder) Recorder->Stop();
    ResetSession();
}

bool TKAVProtocol::SessionStep() {
    if (!conn_->IsSocketOpen()) {
        SessionLost();
        Fire(OnDisconnected);
        return false;
    }
    if (now_ - lastReceive_ >= static_cast<uint32_t>(conn_->Params.ReadTimeoutMs)) {
        lastReceive_ = now_;
        Fire(OnSilenceTimeout);
        DisconnectSequence();
        return false;
    }
    int32_t available = 0;
    try {
        available = conn_->Available();
    } catch (const EKAVErrorPeerDisconnected&) {
        SessionLost();
        Fire(OnPeerDisconnected);
        return true;
    } catch (const Exception& e) {
        SessionFailed(MessageU(e));
        return true;
    }
    if (available <= 0) return false;
    try {
        uint8_t marker = 0;
        ReadPayload(&marker, 1);
        DispatchMarker(marker);
    } catch (const Exception& e) {
        SessionFailed(MessageU(e));
    }
    return true;
}

// A read or a marker that failed ends the session. The error text says why;
// the engine learns of the end itself from OnDisconnected, as of every other
// end, so that it goes offline and reconnects after its pause.
void TKAVProtocol::SessionFailed(const UnicodeString& text) {
    SessionLost();
    FireError(text);
    Fire(OnDisconnected);
}

void TKAVProtocol::ReadPayload(void* buffer, int32_t count) {
    if (conn_->ReadExact(buffer, count) != count) {
        conn_->RaiseIfReadTimedOut();
        RaisePeerDisconnected();
    }
}

int32_t TKAVProtocol::ReadCountLine(const char* what) {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    conn_->RaiseIfReadTimedOut();
    int32_t n = 0;
    if (!TryStrToIntA(lineBuf_, n) || n < 0) throw Exception(AnsiString("invalid number of lines at ") + what);
    if (n > kMaxListLines) throw Exception(AnsiString("too many lines at ") + what + ": " + IntToStrA(n));
    return n;
}

bool TKAVProtocol::MarkerAllowed(uint8_t marker) const {
    const uint32_t f = ServerFeatures();
    switch (marker) {
        case 0x00: case 0x01: case 0x02: case 0x81: case 0x03: case 0x82: case 0x83: case 0x84:
        case 0x04: case 0x85: case 0x05: case 0x06: case 0x07: case 0x8B: case 0x08: case 0x09:
        case 0x86: case 0x87: case 0x0A: case 0x0B:
            return true;
        case 0x88: case 0x8A: return (f & PROTO_OPT_UTF8) != 0;
        case 0x80: return (f & PROTO_OPT_LIST_FORMAT_MASK) == 1;
        case 0x89: return (f & PROTO_OPT_SOUND_ACK) != 0;
        case 0x8C: case 0x8D: return (f & PROTO_OPT_COMPRESS_LIST) != 0;
        case 0x8E: return (f & PROTO_OPT_SPEAKER_INFO) != 0;
        case 0x8F: return (f & (PROTO_OPT_SPEAKER_INFO | PROTO_OPT_CACHE_LIST)) != 0;
        case 0x90: return (f & PROTO_OPT_NET_CHANGE_INFO) != 0;
        case 0x91: case 0x92: case 0x93: return (f & PROTO_OPT_CACHE_LIST) != 0;
        default: return false;
    }
}

void TKAVProtocol::DispatchMarker(uint8_t marker) {
    lastReceive_ = now_;
    if (!MarkerAllowed(marker)) {
        if (OnUnknownMarker) OnUnknownMarker(marker);
        throw Exception("Unknown marker: " + IntToStrA(marker));
    }
    switch (marker) {
        case 0x00: KeepAliveMarker(); break;
        case 0x01: TalkerGrant(); break;
        case 0x02: VoicePacket(false); break;
        case 0x81: VoicePacket(true); break;
        case 0x03: {
            ReadFullClientList();
            if (settings_.StatusToggle) {
                const uint8_t d = StatusDigit();
                statusDigit_ = d == 1 ? 0 : 1;
                SendStatus();
            }
            break;
        }
        case 0x82: {
            ConnLineSource src(*conn_);
            const int32_t n = ReadListCount(src, "list of client");
            {
                // Entries with nothing known of them: every field empty or 0.
                auto list = std::make_shared<TKAVClientsArray>(static_cast<size_t>(n));
                for (auto& c : *list) c.ClientType = clt_CROSSLINK;
                std::lock_guard<std::mutex> g(propLock_);
                clientList_ = std::move(list);
            }
            QueueClientListSnapshot();
            break;
        }
        case 0x83: ReadClientListCompact(); break;
        case 0x84: ReadClientListChanges(); break;
        case 0x04: case 0x85: ReadTextMessage(marker == 0x85); break;
        case 0x05: ReadNetworks((ServerFeatures() & PROTO_OPT_UTF8) != 0); break;
        case 0x06: case 0x88: {
            ConnLineSource src(*conn_);
            StoreList(admins_, marker == 0x06 ? ReadAdminsTags(src, converter_) : ReadAdminsCompact(src, converter_),
                      OnAdmins);
            break;
        }
        case 0x07: case 0x8B: {
            ConnLineSource src(*conn_);
            StoreList(access_, marker == 0x07 ? ReadAccessTags(src, converter_) : ReadAccessCompact(src, converter_),
                      OnAccessList);
            break;
        }
        case 0x08: case 0x86: {
            ConnLineSource src(*conn_);
            StoreList(blocked_,
                      marker == 0x08 ? ReadBlockMuteTags(src, converter_) : ReadBlockMuteCompact(src, converter_),
                      OnBlockedClients);
            break;
        }
        case 0x09: case 0x87: {
            ConnLineSource src(*conn_);
            StoreList(muted_, marker == 0x09 ? ReadBlockMuteTags(src, converter_) : ReadBlockMuteCompact(src, converter_),
                      OnMutedClients);
            break;
        }
        case 0x0A: ReadModes(); break;
        case 0x0B: case 0x8A: {
            conn_->ReadLine(lineBuf_, kMaxLineBytes);
            conn_->RaiseIfReadTimedOut();
            int32_t n = 0;
            if (!TryStrToIntA(lineBuf_, n) || n < 0) RaiseInvalidServerResponse(u"notices", lineBuf_);
            if (n > kMaxListLines) RaiseInvalidServerResponse(u"notices", lineBuf_);
            TKAVNoticesArray notices;
            for (int32_t i = 0; i < n; ++i) {
                conn_->ReadLine(lineBuf_, kMaxLineBytes);
                conn_->RaiseIfReadTimedOut();
                notices.push_back(marker == 0x8A ? Utf8DecodeRtl(lineBuf_) : converter_.AnsiToUnicode(lineBuf_));
            }
            {
                std::lock_guard<std::mutex> g(propLock_);
                notices_ = std::move(notices);
            }
            if (OnNotices) OnNotices(GetTickMs());
            break;
        }
        case 0x80: case 0x8C: case 0x8D: break;
        case 0x89: Fire(OnKeepAlive); break;
        case 0x8E: ReadSpeakerRecord(false); break;
        case 0x8F: ReadSpeakerRecord(true); break;
        case 0x91: ReadCacheElement(); break;
        case 0x92: CacheToRecord(false); break;
        case 0x93: CacheToRecord(true); break;
        case 0x90: ReadNetChange(); break;
        default: break;
    }
    const uint8_t s = State();
    if (s >= PROTO_STATE_LOGIN_SEQ && s != PROTO_STATE_TX_REQ_WAITS_APPROVE && s != PROTO_STATE_TX &&
        now_ - lastSend_ > kKeepAliveGapMs) {
        if (SendBytes(kKeepAlive, 3) && FlushOutput()) {
            lastSend_ = now_;
            Fire(OnDataSent);
        }
    }
}

void TKAVProtocol::KeepAliveMarker() {
    const uint8_t s = State();
    switch (s) {
        case PROTO_STATE_DISCONNECTED:
        case PROTO_STATE_DISCONNECTING:
            break;
        case PROTO_STATE_LOGIN_SEQ:
        case PROTO_STATE_IDLE:
            Fire(OnKeepAlive);
            break;
        case PROTO_STATE_RX:
            EndReception();
            break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
            Fire(OnTxWait);
            break;
        case PROTO_STATE_TX:
            TxAbortedByServer();
            break;
        default:
            FireWarning(u"Got KA(0) in state " + ProtocolStateName(s));
            throw Exception("Got KA(0) at f_State=" + UnicodeToSystemCharset(ProtocolStateName(s)));
    }
}

void TKAVProtocol::TalkerGrant() {
    uint8_t b[2];
    ReadPayload(b, 2);
    const int32_t index = ((int32_t(b[0]) << 8) | b[1]) - 1;
    UnicodeString id;
    {
        std::lock_guard<std::mutex> g(propLock_);
        if (ownClientId_.empty() && index >= 0 && index < int32_t(clientList_->size()))
            ownClientId_ = (*clientList_)[size_t(index)].Id;
        id = ownClientId_;
    }
    if (Recorder) Recorder->SetTalker(id);
    switch (State()) {
        case PROTO_STATE_RX:
        case PROTO_STATE_IDLE:
            SendRx0();
            break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
            TxApproved();
            break;
        default:
            break;
    }
}

void TKAVProtocol::ReadNetworks(bool utf8) {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    conn_->RaiseIfReadTimedOut();
    int32_t n = 0;
    if (!TryStrToIntA(lineBuf_, n)) RaiseInvalidServerResponse(u"networks", lineBuf_);
    if (n <= 0) RaiseInvalidServerResponse(u"networks", "empty network list");
    if (n > kMaxListLines) RaiseInvalidServerResponse(u"networks", lineBuf_);
    TKAVNetworksArray list;
    list.reserve(size_t(std::min(n, 256)));
    for (int32_t i = 0; i < n; ++i) {
        conn_->ReadLine(lineBuf_, kMaxLineBytes);
        conn_->RaiseIfReadTimedOut();
        if (conn_->StopFlag) RaisePeerDisconnected();
        list.push_back({utf8 ? Utf8DecodeRtl(lineBuf_) : converter_.AnsiToUnicode(lineBuf_)});
    }
    {
        std::lock_guard<std::mutex> g(propLock_);
        networks_ = list;
    }
    if (OnNetworks) OnNetworks(GetTickMs());
    const uint8_t s = State();
    if (s == PROTO_STATE_LOGIN_SEQ) {
        EndLogin();
    } else if (s > PROTO_STATE_LOGIN_SEQ && netChangePending_) {
        netChangePending_ = false;
        Fire(OnNetworkChanged);
    }
}

void TKAVProtocol::EndLogin() {
    UnicodeString active;
    {
        std::lock_guard<std::mutex> g(propLock_);
        if (networks_.empty()) {
            active.clear();
        } else {
            if (activeNetwork_.empty()) {
                size_t found = 0;
                for (size_t i = 0; i < networks_.size(); ++i) {
                    if (AsciiUpperU(networks_[i].Name) == AsciiUpperU(RequestedNetwork)) {
                        found = i;
                        break;
                    }
                }
                activeNetwork_ = networks_[found].Name;
            }
            active = activeNetwork_;
        }
    }
    // The reader refuses an empty list already; kept for a list that
    // another reader left empty.
    if (Networks().empty()) {
        RaiseProtocolError(u"empty networks list", UnicodeString());
        return;
    }
    Fire(OnNetworksAccepted);
    SetState(PROTO_STATE_IDLE);
    if (LinkAttr && LinkAttr->Server) {
        LinkAttr->Server->StatusText.clear();
        LinkAttr->Server->MarkConnected(active);
    }
    Fire(OnLoggedIn);
}

void TKAVProtocol::ReadModes() {
    const int32_t n = ReadCountLine("access mode");
    TKAVModesArray modes;
    for (int32_t i = 0; i < n; ++i) {
        conn_->ReadLine(lineBuf_, kMaxLineBytes);
        conn_->RaiseIfReadTimedOut();
        int32_t v = 0;
        if (!TryStrToIntA(lineBuf_, v)) throw Exception("invalid access mode(s)");
        modes.push_back(v);
    }
    if (modes.size() >= 2) {
        connectionsEnabled_ = modes[0] != 0;
        talkEnabled_ = modes[1] != 0;
    }
    {
        std::lock_guard<std::mutex> g(propLock_);
        modes_ = std::move(modes);
    }
    if (OnModes) OnModes(GetTickMs());
}

void TKAVProtocol::ReadFullClientList() {
    uint8_t b[2];
    ReadPayload(b, 2);  // a number the client does not use
    ConnLineSource src(*conn_);
    auto list = std::make_shared<const TKAVClientsArray>(ReadClientListTags(src, converter_));
    {
        std::lock_guard<std::mutex> g(propLock_);
        clientList_ = std::move(list);
    }
    QueueClientListSnapshot();
}

void TKAVProtocol::QueueClientListSnapshot() {
    entry_.Cmd = QCMD_CLIENTSLIST;
    entry_.Clients.Clients = clientList_;
    ring_.TryPush(entry_);
    entry_.Clients.Clients.reset();
    Fire(OnClientListChanged);
}

void TKAVProtocol::ReadClientListCompact() {
    uint8_t b[2];
    ReadPayload(b, 2);
    ConnLineSource src(*conn_);
    auto list = std::make_shared<const TKAVClientsArray>(nuv::ReadClientListCompact(src, converter_));
    {
        std::lock_guard<std::mutex> g(propLock_);
        clientList_ = std::move(list);
    }
    QueueClientListSnapshot();
}

void TKAVProtocol::ReadClientListChanges() {
    uint8_t b[2];
    ReadPayload(b, 2);
    ConnLineSource src(*conn_);
    // Snapshots already handed out keep the old list; the changes go to a copy.
    auto list = std::make_shared<TKAVClientsArray>(*clientList_);
    try {
        nuv::ReadClientListChanges(src, *list, converter_);
    } catch (...) {
        // The lines applied before the failing one stay applied.
        std::lock_guard<std::mutex> g(propLock_);
        clientList_ = std::move(list);
        throw;
    }
    {
        std::lock_guard<std::mutex> g(propLock_);
        clientList_ = std::move(list);
    }
    QueueClientListSnapshot();
}

bool TKAVProtocol::FindClientById(const UnicodeString& id, TKAVClientRec& rec) const {
    if (id.empty()) return false;
    for (const TKAVClientRec& c : *clientList_) {
        if (c.Id == id) {
            rec = c;
            return true;
        }
    }
    return false;
}

void TKAVProtocol::ReadTextMessage(bool utf8) {
    ConnLineSource src(*conn_);
    const uint32_t features = ServerFeatures();
    TKAVMessageReadContext ctx;
    ctx.Converter = &converter_;
    ctx.Utf8Sender = (features & PROTO_OPT_UTF8) != 0;
    ctx.Utf8Text = utf8;
    const uint32_t format = features & PROTO_OPT_LIST_FORMAT_MASK;
    if (format == 1 || format == 2) {
        // No full list: the messenger record names the sender.
        ctx.FindSender = [this](const UnicodeString&, TKAVClientRec& rec) {
            if (!messengerValid_) return false;
            rec = messenger_;
            return true;
        };
    } else {
        ctx.FindSender = [this](const UnicodeString& id, TKAVClientRec& rec) { return FindClientById(id, rec); };
    }
    ctx.Locker = settings_.LoopProtection ? locker_.get() : nullptr;
    ctx.Now = GetTickMs();
    std::unique_ptr<TKAVMessage> m = nuv::ReadTextMessage(src, ctx);
    if (!m) return;
    if (receivedMessages_->Push(std::move(m)))
        Fire(OnMessage);
    else
        Fire(OnMessageDropped);
}

template <class List>
void TKAVProtocol::StoreList(List& field, List&& list, const TTick& event) {
    {
        std::lock_guard<std::mutex> g(propLock_);
        field = std::move(list);
    }
    if (event) event(GetTickMs());
}

void TKAVProtocol::Report(const TClientReport& event, const TKAVClientRec& rec) {
    if (!LogCache || !event) return;
    TKAVClientRec copy = rec;
    copy.Sequence = ++reportCounter_;
    event(copy);
}

void TKAVProtocol::ReadSpeakerRecord(bool messenger) {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    TKAVClientRec& rec = messenger ? messenger_ : speaker_;
    ParseClientLineTLV(lineBuf_.data(), static_cast<int32_t>(lineBuf_.size()), rec, &converter_);
    (messenger ? messengerValid_ : speakerValid_) = true;
    Report(messenger ? OnMessenger : OnSpeaker, rec);
}

void TKAVProtocol::ReadCacheElement() {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    const int32_t len = static_cast<int32_t>(lineBuf_.size());
    int32_t used = 0;
    const int32_t index = ParseCacheIndex(lineBuf_.data(), len, static_cast<int32_t>(cache_.size()), used);
    TKAVCLIClientCacheRec& entry = cache_[size_t(index)];
    ParseClientLineTLV(lineBuf_.data() + used, len - used, entry.Client, &converter_);
    entry.Set = true;
    if (index == speakerIndex_) {
        CopyClientRecFields(speaker_, entry.Client);
        speakerValid_ = true;
    }
    if (index == messengerIndex_) {
        CopyClientRecFields(messenger_, entry.Client);
        messengerValid_ = true;
    }
    if (LogCache && OnCacheElement) {
        TKAVClientRec copy = entry.Client;
        copy.Sequence = ++reportCounter_;
        cacheText_.Length = 0;
        OnCacheElement(index, copy, cacheText_);
    }
}

void TKAVProtocol::CacheToRecord(bool messenger) {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    int32_t used = 0;
    const int32_t index = ParseCacheIndex(lineBuf_.data(), static_cast<int32_t>(lineBuf_.size()),
                                          static_cast<int32_t>(cache_.size()), used);
    const TKAVCLIClientCacheRec& entry = cache_[size_t(index)];
    if (!entry.Set) throw Exception("Cache value is not set");
    TKAVClientRec& rec = messenger ? messenger_ : speaker_;
    CopyClientRecFields(rec, entry.Client);
    (messenger ? messengerValid_ : speakerValid_) = true;
    (messenger ? messengerIndex_ : speakerIndex_) = index;
    const TCacheReport& event = messenger ? OnMessengerCacheElement : OnSpeakerCacheElement;
    if (LogCache && event) {
        TKAVClientRec copy = rec;
        copy.Sequence = ++reportCounter_;
        event(index, copy);
    }
}

void TKAVProtocol::PurgeLockerWhenDue() {
    if (!settings_.LoopProtection) return;
    const uint32_t now = GetTickMs();
    if (now - lockerPurgeTick_ < 10000u) return;
    lockerPurgeTick_ += 10000u;
    locker_->Purge(now);
}

void TKAVProtocol::ReadNetChange() {
    AnsiString line;
    conn_->ReadLine(line, kMaxLineBytes);
    conn_->RaiseIfReadTimedOut();
    TagElement elements[64];
    TagElementTable table;
    table.Elements = elements;
    table.Capacity = 64;
    if (ParseTagElements(table, line.data(), static_cast<int32_t>(line.size())) < 0) table.Count = 0;
    ParseLoginAnswer(table, line);
    netChangePending_ = true;
}

// ---- Receive ------------------------------------------------------------------------

const TKAVClientRec& TKAVProtocol::TalkerFor(int32_t index, TKAVClientsArrayRef& keep) const {
    const uint32_t f = ServerFeatures();
    const uint32_t format = f & PROTO_OPT_LIST_FORMAT_MASK;
    if (format == 0 || format == 3) {
        keep = clientList_;
        if (index >= 0 && index < int32_t(keep->size())) return (*keep)[size_t(index)];
        return AnonymousTalker();
    }
    // Without lists the server names the speaker in a record of its own.
    if ((f & (PROTO_OPT_SPEAKER_INFO | PROTO_OPT_CACHE_LIST)) != 0 && speakerValid_) return speaker_;
    return AnonymousTalker();
}

bool TKAVProtocol::TalkerIgnored(const UnicodeString& id) const {
    if (ignoreList_.Count() == 0 || id.empty()) return false;
    const uint32_t f = ServerFeatures();
    const uint32_t format = f & PROTO_OPT_LIST_FORMAT_MASK;
    // The anonymous talker of a format without ids is nobody in particular.
    if (format != 0 && format != 3 && (f & (PROTO_OPT_SPEAKER_INFO | PROTO_OPT_CACHE_LIST)) == 0) return false;
    AnsiString key;
    MakeWordPaddedKey(key, UnicodeToUtf8(id));
    return ignoreList_.IndexOf(key) >= 0;
}

void TKAVProtocol::VoicePacket(bool shortForm) {
    const int32_t n = shortForm ? 1 : 5;
    ReadPayload(packet_, 2 + n * GSM_BLOCK_BYTES);
    if (OnRxBlockProbe) packetReadNs_ = SteadyNowNs();
    const uint32_t arrival = now_;
    if (!rxActive_) return;
    const int32_t index = ((int32_t(packet_[0]) << 8) | packet_[1]) - 1;
    TKAVClientsArrayRef keep;
    const TKAVClientRec& talker = TalkerFor(index, keep);
    const uint8_t s = State();
    if (s < PROTO_STATE_LOGIN_SEQ) {
        FireWarning((shortForm ? UnicodeString(u"Got marker SOUND_SHORT(81H) in state ")
                               : UnicodeString(u"Got marker SOUND(2) in state ")) +
                    ProtocolStateName(s));
        return;
    }
    switch (s) {
        case PROTO_STATE_LOGIN_SEQ:
            return;
        case PROTO_STATE_RX:
            if (talker.Id != currentTalkerId_) {
                EndReception();
                BeginReception(talker, arrival);
            }
            break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
            TxReject(false);
            BeginReception(talker, arrival);
            break;
        case PROTO_STATE_TX:
            TxAbortedByServer();
            BeginReception(talker, arrival);
            break;
        case PROTO_STATE_IDLE:
            BeginReception(talker, arrival);
            break;
        default:
            return;
    }
    statBlockCount_.fetch_add(n);
    // An ignored talker's blocks stay out of the ring: the engine would play
    // them after the reception before.
    if (LimiterPasses(shortForm, arrival) && !ignoreTalker_) DecodePacket(packet_ + 2, n);
}

void TKAVProtocol::BeginReception(const TKAVClientRec& talker, uint32_t arrival) {
    SetState(PROTO_STATE_RX);
    limiterAudioMs_ = 0;
    limiterSkip_ = 0;
    statStartTick_ = static_cast<int32_t>(arrival);
    statEndTick_ = static_cast<int32_t>(arrival);
    statBlockCount_ = 0;
    statPassCount_ = 0;
    statIdlePassCount_ = 0;
    currentTalkerId_ = talker.Id;
    // A talker on the ignore list is muted: not played, not recorded. Its
    // reception still runs here, so its end and the next talker are seen.
    ignoreTalker_ = TalkerIgnored(talker.Id);
    if (ignoreTalker_) return;
    if (RecordingServer()) {
        Recorder->SetTalker(talker.Id);
        Recorder->Prepare(0, talker.BandChannel, talker.Description, talker.Name, talker.City, talker.Country);
        Recorder->Approve();
    }
    entry_.Cmd = QCMD_PLAY_START;
    entry_.Talker = talker;
    ring_.TryPush(entry_);
    Fire(OnRxStart);
}

void TKAVProtocol::EndReception() {
    SetState(PROTO_STATE_IDLE);
    currentTalkerId_.clear();
    if (ignoreTalker_) {
        ignoreTalker_ = false;  // nothing was recorded or queued for it
        return;
    }
    if (RecordingServer()) Recorder->Stop();
    QueuePlayStop();
}

void TKAVProtocol::QueuePlayStop() {
    statEndTick_ = static_cast<int32_t>(GetTickMs());
    TKAVTxStats st;
    GetTxStats(st);
    entry_.Cmd = QCMD_PLAY_STOP;
    entry_.Stats = {st.DurationMs, st.AudioMs, st.PassCount, st.IdlePassCount};
    if (!ring_.TryPush(entry_)) throw Exception("Command queue overflowed");
    Fire(OnRxStop);
}

bool TKAVProtocol::LimiterPasses(bool shortForm, uint32_t arrival) {
    if (!settings_.RxAlignEnabled) return true;
    if (limiterSkip_ < 1) {
        const int32_t behind = static_cast<int32_t>(arrival - static_cast<uint32_t>(statStartTick_.load()));
        if (behind > limiterAudioMs_) {
            int32_t excess = behind - limiterAudioMs_;
            if (excess >= settings_.RxAlignTime) {
                limiterSkip_ = excess / 40;
                excess = limiterSkip_ * 40;
                limiterAudioMs_ += excess;
                if (OnRxSkip) OnRxSkip(excess);
            }
        }
    }
    if (limiterSkip_ < 1) {
        limiterAudioMs_ += shortForm ? 40 : 200;
        return true;
    }
    limiterSkip_ -= shortForm ? 1 : 5;
    return false;
}

void TKAVProtocol::DecodePacket(const uint8_t* blocks, int32_t n) {
    const int32_t got = pool_.FreeList().PopMany(rxBuffers_, n);
    if (got < n) {
        if (got > 0) pool_.FreeList().PushMany(rxBuffers_, got);
        DrainTxInput();
        if (OnPoolUnderflow) OnPoolUnderflow(n);
        return;
    }
    bool bad = false;
    int32_t i = 0;
    try {
        for (; i < n; ++i) {
            void* buf = rxBuffers_[i];
            int16_t* samples = static_cast<int16_t*>(buf);
            const uint8_t* block = blocks + i * GSM_BLOCK_BYTES;
            bool good = true;
            if (passExtractor_) {
                EncodePassBlock(block, samples);
            } else {
                good = gsm_->DecodeBlock(block, samples);
            }
            if (!good) {
                pool_.ReturnBuffer(buf);
                rxBuffers_[i] = nullptr;
                gsm_->ResetChain();
                bad = true;
                continue;
            }
            if (RecordingServer()) Recorder->WriteData(buf, GSM_BLOCK_SAMPLES * 2);
            if (OnRxBlockProbe) OnRxBlockProbe(&buf, 1, packetReadNs_);
            entry_.Cmd = QCMD_PLAY_DATA;
            entry_.Buffer = buf;
            rxBuffers_[i] = nullptr;
            if (!ring_.TryPush(entry_)) pool_.ReturnBuffer(buf);
            entry_.Buffer = nullptr;
            Fire(OnRxBlock);
        }
    } catch (...) {
        for (int32_t j = i; j < n; ++j)
            if (rxBuffers_[j]) {
                pool_.ReturnBuffer(rxBuffers_[j]);
                rxBuffers_[j] = nullptr;
            }
        throw;
    }
    if (bad) FireWarning(u"Bad GSM blocks");
}

// ---- Transmit -----------------------------------------------------------------------

void TKAVProtocol::ReturnTxBatch() {
    if (txBatchCount_ > 0) pool_.FreeList().PushMany(txBatch_, txBatchCount_);
    txBatchCount_ = 0;
    txBatchIndex_ = 0;
}

void TKAVProtocol::DrainTxInput() {
    void* items[64];
    for (;;) {
        const int32_t n = txInput_.PopMany(items, 64);
        if (n <= 0) break;
        pool_.FreeList().PushMany(items, n);
    }
}

void TKAVProtocol::ResetTxInput() {
    ReturnTxBatch();
    DrainTxInput();
    txPacketCount_ = 0;
    firstBlock_ = false;
}

void TKAVProtocol::TxRequest(bool dropInput) {
    const uint8_t s = State();
    if (s == PROTO_STATE_TX) return;
    if (s != PROTO_STATE_IDLE && s != PROTO_STATE_TX_REQ_WAITS_APPROVE) {
        TxReject(true);
        return;
    }
    if (dropInput) ReturnTxBatch();
    firstBlock_ = true;
    const uint32_t t = GetTickMs();
    statStartTick_ = static_cast<int32_t>(t);
    statEndTick_ = static_cast<int32_t>(t);
    statBlockCount_ = 0;
    statPassCount_ = 0;
    statIdlePassCount_ = 0;
    finishState_ = 0;
    if (RecordingRadio() && LinkAttr && LinkAttr->LoginInfo) {
        const TKAVLoginInfo& info = *LinkAttr->LoginInfo;
        Recorder->Prepare(1, info.GetBandChannelText(), info.GetDescription(), info.GetCallsignAndName(),
                          info.GetCityText(), info.GetCountry());
    }
    if (s == PROTO_STATE_IDLE) SetState(PROTO_STATE_TX_REQ_WAITS_APPROVE);
    if (SendBytes(kTx0, 5) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
}

void TKAVProtocol::TxApproved() {
    SetState(PROTO_STATE_TX);
    try {
        Fire(OnTxApproved);
    } catch (const Exception& e) {
        FireError(MessageU(e));
        TxReject(false);
    }
}

void TKAVProtocol::TxReject(bool refusedCommand) {
    // A request refused during a reception leaves the reception and its
    // recording alone: nothing of the transmission had started.
    const bool untouched = refusedCommand && State() < PROTO_STATE_TX_REQ_WAITS_APPROVE;
    if (!untouched) SetState(PROTO_STATE_IDLE);
    ResetTxInput();
    if (!untouched && RecordingRadio()) Recorder->Stop();
    Fire(OnTxRejected);
}

void TKAVProtocol::TxAbortedByServer() {
    Post(PCMD_RX0);
    SetState(PROTO_STATE_IDLE);
    statEndTick_ = static_cast<int32_t>(lastReceive_);
    ResetTxInput();
    if (RecordingRadio()) Recorder->Stop();
    Fire(OnTxAbortedByServer);
}

void TKAVProtocol::TxStop() {
    ResetTxInput();
    // Only a transmission's own recording ends here: a stop that comes
    // during a reception must not cut the recording of what is received.
    const uint8_t s = State();
    if ((s == PROTO_STATE_TX || s == PROTO_STATE_TX_REQ_WAITS_APPROVE) && RecordingRadio()) Recorder->Stop();
    // Outside a session there is nothing to stop on the server's side, and
    // the state must stay what the connect or login made it.
    if (s == PROTO_STATE_TX || s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_IDLE) {
        SetState(PROTO_STATE_IDLE);
        SendRx0();
    }
}

void TKAVProtocol::SendTxPacket() {
    const int32_t len = 5 + txPacketCount_ * GSM_BLOCK_BYTES;
    txPacketCount_ = 0;
    if (SendBytes(txPacket_, len) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
        if (!(ServerFeatures() & PROTO_OPT_SOUND_ACK)) lastReceive_ = now_;
    }
}

void TKAVProtocol::TxPump() {
    const bool shortFrames = txPacket_[2] == '8';
    if (firstBlock_) {
        if (txInput_.Count() == 0) {
            // A transmission that ends before any block was captured has no
            // last packet to wait for: its data has ended now, or the engine
            // would wait for the report for ever.
            const uint8_t s = State();
            if (finishState_ == 1 && (s == PROTO_STATE_TX || s == PROTO_STATE_TX_REQ_WAITS_APPROVE)) {
                finishState_ = 2;
                statEndTick_ = static_cast<int32_t>(GetTickMs());
                Fire(OnTxDataEnded);
            }
            return;
        }
        txClock_ = now_ - (shortFrames ? 40u : 200u);
        firstBlock_ = false;
    }
    const int32_t due = static_cast<int32_t>(now_ - txClock_);
    if (due < 0) return;
    const int32_t slots = due / 40;
    int32_t sent = 0;
    auto active = [this] {
        const uint8_t s = State();
        return s == PROTO_STATE_TX || s == PROTO_STATE_TX_REQ_WAITS_APPROVE;
    };
    while (sent < slots && active()) {
        if (txBatchIndex_ >= txBatchCount_) {
            ReturnTxBatch();
            txBatchCount_ = txInput_.PopMany(txBatch_, 64);
            txBatchIndex_ = 0;
            if (txBatchCount_ <= 0) {
                txBatchCount_ = 0;
                break;
            }
        }
        uint8_t* slot = txPacket_ + 5 + txPacketCount_ * GSM_BLOCK_BYTES;
        if (!passExtractor_) {
            const int16_t* samples = static_cast<const int16_t*>(txBatch_[txBatchIndex_]);
            gsm_->EncodeBlock(samples, slot);
            if (RecordingRadio()) Recorder->WriteData(samples, GSM_BLOCK_SAMPLES * 2);
            ++txBatchIndex_;
        } else {
            bool fed = false;
            if (passExtractor_->Room()) {
                passExtractor_->Feed(static_cast<const int16_t*>(txBatch_[txBatchIndex_]));
                ++txBatchIndex_;
                fed = true;
            }
            const uint8_t* block = passExtractor_->Extract();
            if (!block) {
                if (!fed && !passExtractor_->Room()) break;
                continue;
            }
            std::memcpy(slot, block, GSM_BLOCK_BYTES);
        }
        ++txPacketCount_;
        statBlockCount_.fetch_add(1);
        ++sent;
        if (txPacketCount_ >= (shortFrames ? 1 : 5)) SendTxPacket();
    }
    if (txBatchCount_ == 0 && finishState_ == 1 && active()) {
        // Pass mode too: a last packet left short would never go out, and
        // the transmission would never end.
        while (sent < slots && txPacketCount_ > 0) {
            std::memcpy(txPacket_ + 5 + txPacketCount_ * GSM_BLOCK_BYTES, GSM_SILENCE_BLOCK, GSM_BLOCK_BYTES);
            ++txPacketCount_;
            statBlockCount_.fetch_add(1);
            ++sent;
            if (txPacketCount_ >= 5) SendTxPacket();
        }
        if (txPacketCount_ == 0) {
            finishState_ = 2;
            statEndTick_ = static_cast<int32_t>(GetTickMs());
            Fire(OnTxDataEnded);
        }
    }
    if (sent > 0) txClock_ += static_cast<uint32_t>(sent) * 40u;
}

// ---- Commands ---------------------------------------------------------------------------

namespace {

// The plain command that a command-channel request stands for.
uint8_t PlainCode(uint8_t channelCode) {
    switch (channelCode) {
        case PCMD_CH_MUTE: return PCMD_MUTE;
        case PCMD_CH_BLOCK: return PCMD_BLOCK;
        case PCMD_CH_ADMIN: return PCMD_ADMIN;
        case PCMD_CH_RIGHT: return PCMD_RIGHT;
        case PCMD_CH_RIGHT_MARK: return PCMD_RIGHT_MARK;
        case PCMD_CH_CONN_MODE: return PCMD_CONN_MODE;
        case PCMD_CH_TALK_MODE: return PCMD_TALK_MODE;
        case PCMD_CH_MOVE: return PCMD_MOVE;
        case PCMD_CH_NOTICE: return PCMD_NOTICE;
        default: return 0xFF;
    }
}

}  // namespace

void TKAVProtocol::DispatchCommands() {
    void* items[32];
    const int32_t n = queue_->PopMany(items, 32);
    int32_t i = 0;
    try {
        for (; i < n; ++i) HandleCommand(*static_cast<TKAVCLIManagerQueueRecord*>(items[i]));
    } catch (...) {
        // The command channel waits for every request it sent: those that
        // were not reached are answered before they go.
        for (int32_t j = i + 1; j < n; ++j) {
            const auto& r = *static_cast<TKAVCLIManagerQueueRecord*>(items[j]);
            if (r.Code == PCMD_CH_SEND_MESSAGE || r.Code == PCMD_CH_CLIENT_LIST ||
                PlainCode(r.Code) != 0xFF) {
                try {
                    Reply(r, fsca_NotConnectedToServer);
                } catch (...) {
                }
            }
        }
        for (int32_t j = 0; j < n; ++j) queue_->DeleteData(items[j]);
        throw;
    }
    for (int32_t j = 0; j < n; ++j) queue_->DeleteData(items[j]);
}

void TKAVProtocol::SendRx0() {
    const uint8_t digit = StatusDigit();
    const char* p = statusRx0_;
    int32_t len = 11;
    if (digit == 0) {
        p = statusRx0_ + 6;
        len = 5;
    } else {
        statusRx0_[3] = static_cast<char>('0' + digit);
    }
    if (SendBytes(p, len) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
}

void TKAVProtocol::SendStatus() {
    if (!IsLoggedIn()) return;
    statusRx0_[3] = static_cast<char>('0' + StatusDigit());
    if (SendBytes(statusRx0_, 6) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
}

void TKAVProtocol::SendFiller() {
    if (!IsLoggedIn()) return;
    if (SendBytes(kFiller.bytes, 50)) FlushOutput();
}

void TKAVProtocol::Reply(const TKAVCLIManagerQueueRecord& r, uint8_t code) {
    if (engine_) engine_->PostChannelReplyCode(code, r.ReplyTarget, r.Int2);
}

void TKAVProtocol::ReplyText(const TKAVCLIManagerQueueRecord& r, const AnsiString& text) {
    if (engine_) engine_->PostChannelReplyText(r.ReplyTarget, r.Int2, text);
}

AnsiString TKAVProtocol::TextForm(const UnicodeString& text) const {
    if (ServerFeatures() & PROTO_OPT_UTF8) return UnicodeToUtf8(text);
    return converter_.UnicodeToAnsi(text);
}

// The line of an administrator request; code is the plain command code
// (11..19) the request stands for.
AnsiString TKAVProtocol::AdminLine(const TKAVCLIManagerQueueRecord& r, uint8_t code) const {
    const bool on = r.ByteArg != 0;
    const bool utf8 = (ServerFeatures() & PROTO_OPT_UTF8) != 0;
    AnsiString line;
    switch (code) {
        case PCMD_ADMIN:
            line = (on ? "AA:" : "DA:") + MakeTagElement("IP", TextForm(r.Text1));
            break;
        case PCMD_MUTE:
        case PCMD_BLOCK: {
            const bool mute = code == PCMD_MUTE;
            line = (on ? (mute ? "MC:" : "BC:") : (mute ? "UM:" : "UC:")) + MakeTagElement("IP", TextForm(r.Text1));
            if (on) {
                // The replying block takes its duration unsigned; the others signed.
                if (r.Code == PCMD_CH_BLOCK) {
                    if (r.Int1 != 0) line += MakeTagElement("TI", std::to_string(static_cast<uint32_t>(r.Int1)));
                } else if (r.Int1 > 0) {
                    line += MakeTagElement("TI", IntToStrA(r.Int1));
                }
            }
            break;
        }
        case PCMD_CONN_MODE:
        case PCMD_TALK_MODE:
            line = AnsiString(code == PCMD_CONN_MODE ? "ENA:" : "TXR:") + (on ? "1" : "0");
            break;
        case PCMD_RIGHT:
        case PCMD_RIGHT_MARK: {
            line = code == PCMD_RIGHT ? (on ? "AT:" : "DT:") : (on ? "ETX:" : "RTX:");
            line += MakeTagElement("EA", converter_.UnicodeToAnsi(r.Text1));
            if (utf8) line += MakeTagElement("EAU", UnicodeToUtf8(r.Text1));
            break;
        }
        case PCMD_MOVE:
            line = "MVU:" + EncodeLengthPrefixedField(TextForm(r.Text1)) +
                   EncodeLengthPrefixedField(TextForm(r.Text2)) + EncodeHexLength(static_cast<uint32_t>(r.Int1));
            break;
        case PCMD_NOTICE:
            if (utf8)
                line = "AIU:" + EncodeLengthPrefixedField(converter_.UnicodeToAnsi(r.Text1)) +
                       EncodeLengthPrefixedField(UnicodeToUtf8(r.Text1));
            else
                line = "AI:" + MakeTagElement("SMS", converter_.UnicodeToAnsi(r.Text1));
            break;
        default:
            break;
    }
    return line + "\r\n";
}


void TKAVProtocol::PlainAdminCommand(TKAVCLIManagerQueueRecord& r) {
    if (!IsLoggedIn()) return;
    if (r.Code == PCMD_MUTE && !conn_->IsSocketOpen()) return;
    SendLine(AdminLine(r, r.Code));
}

void TKAVProtocol::ReplyingAdminCommand(TKAVCLIManagerQueueRecord& r) {
    if (!IsLoggedIn() || !conn_->IsSocketOpen()) return Reply(r, fsca_NotConnectedToServer);
    const uint32_t rights = ClientPrivilegeRights(AccessLevel());
    const uint32_t features = ServerFeatures();
    const uint8_t code = PlainCode(r.Code);
    if (r.Code == PCMD_CH_ADMIN) {
        if (!(rights & 0x2)) return Reply(r, fsca_NotOwner);
        try {
            SendLine(AdminLine(r, code));
        } catch (const Exception&) {
            return Reply(r, fsca_NotConnectedToServer);
        }
        return Reply(r, fsca_OK);
    }
    if (r.Code == PCMD_CH_MUTE || r.Code == PCMD_CH_BLOCK) {
        if (!(rights & 0x1)) return Reply(r, fsca_NotAdmin);
        const bool duration = r.ByteArg != 0 && (r.Code == PCMD_CH_MUTE ? r.Int1 > 0 : r.Int1 != 0);
        if (duration && !(features & PROTO_OPT_TEMP_MUTE_BLOCK)) return Reply(r, fsca_NotSupported);
    } else {
        if (!(rights & 0x4)) return Reply(r, fsca_NotOwner);
        if (r.Code == PCMD_CH_MOVE && !(features & PROTO_OPT_MOVE_CLIENT)) return Reply(r, fsca_NotSupported);
        if (r.Code == PCMD_CH_CONN_MODE || r.Code == PCMD_CH_TALK_MODE) {
            if (r.Int1 == -1) {
                const bool on = r.Code == PCMD_CH_CONN_MODE ? ConnectionsEnabled() : TalkEnabled();
                return ReplyText(r, on ? "+1\r\n1\r\n" : "+1\r\n0\r\n");
            }
            if (r.Int1 != 0 && r.Int1 != 1) return Reply(r, fsca_NotSupported);
            r.ByteArg = static_cast<uint8_t>(r.Int1);
        }
    }
    try {
        SendLine(AdminLine(r, code));
    } catch (const Exception&) {
        Reply(r, fsca_NotConnectedToServer);
        throw;
    }
    Reply(r, fsca_OK);
}

void TKAVProtocol::ClientListReply(TKAVCLIManagerQueueRecord& r) {
    if (!IsLoggedIn() || !conn_->IsSocketOpen()) return Reply(r, fsca_NotConnectedToServer);
    const uint32_t format = ServerFeatures() & PROTO_OPT_LIST_FORMAT_MASK;
    if (format == 1 || format == 2) return Reply(r, fsca_NoListMode);
    const TKAVClientsArrayRef list = clientList_;
    TStringBldA& b = replyBuilder_;
    b.Clear();
    b.AppendChar('+');
    b.AppendInt(static_cast<int32_t>(list->size()));
    b.AppendCRLF();
    for (const TKAVClientRec& c : *list) {
        uint8_t status = 0x80;
        if (c.Muted) status |= 0x08;
        if (c.LoFlag) status |= 0x04;
        status |= static_cast<uint8_t>((c.ClientType & 3) << 4);
        status |= static_cast<uint8_t>(c.Status & 3);
        b.AppendHexByte(status);
        b.AppendTLV('5', UnicodeToUtf8(c.Country));
        b.AppendTLV('6', UnicodeToUtf8(c.City));
        b.AppendTLV('3', UnicodeToUtf8(c.BandChannel));
        b.AppendTLV('2', UnicodeToUtf8(c.Name));
        b.AppendTLV('8', UnicodeToUtf8(c.Id));
        b.AppendTLV('4', UnicodeToUtf8(c.Description));
        b.AppendCRLF();
    }
    ReplyText(r, AnsiString(b.Data, static_cast<size_t>(b.Length)));
}

// ---- Text messages ------------------------------------------------------------------------

void TKAVProtocol::SendQueuedMessages() {
    while (std::unique_ptr<TKAVMessage> m = messagesToSend_->Pop()) {
        // A line written while a login runs would break it; a message for a
        // session that is gone is not kept for the next one.
        if (!IsLoggedIn()) {
            FireError(u"Text message not sent: not logged in");
            continue;
        }
        SendTextLine(m);
    }
}

void TKAVProtocol::SendTextLine(std::unique_ptr<TKAVMessage>& message) {
    if (!message) {
        FireError(u"not assigned message object");
        return;
    }
    const bool keep = message->KeepAfterSend;
    try {
        const TKAVMessage& m = *message;
        const UnicodeString receiver = TrimU(SanitizeTextForCharset(m.PeerId, converter_));
        if (m.Private && receiver.empty()) {
            FireError(u"Private message without recevier id");
        } else if (!m.Private && !receiver.empty()) {
            FireError(u"Public message with receiver id");
        } else {
            UnicodeString text;
            if (m.LineCount() > 0) {
                text = TrimRightU(SanitizeTextForCharset(m.GetLine(0), converter_));
                size_t cut = 500;
                // Never half a surrogate pair.
                if (text.size() > cut && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
                if (text.size() > cut) text = TrimRightU(text.substr(0, cut));
            }
            const AnsiString a = converter_.UnicodeToAnsi(text);
            AnsiString line;
            if (ServerFeatures() & PROTO_OPT_UTF8) {
                line = "TME:" + EncodeLengthPrefixedField(UnicodeToUtf8(receiver)) + EncodeLengthPrefixedField(a) +
                       EncodeLengthPrefixedField(UnicodeToUtf8(text));
            } else {
                line = "TM:" + MakeTagElement("ID", converter_.UnicodeToAnsi(receiver)) + MakeTagElement("MS", a);
            }
            SendLine(line + "\r\n");
        }
    } catch (...) {
        if (!keep) message.reset();
        throw;
    }
    if (!keep) message.reset();
}

void TKAVProtocol::FillPeerRecord(TKAVMessage& message) const {
    const UnicodeString& id = message.PeerId;
    const uint32_t features = ServerFeatures();
    const TKAVClientRec* found = nullptr;
    if (features & PROTO_OPT_SPEAKER_INFO) {
        if (messengerValid_ && messenger_.Id == id) found = &messenger_;
        else if (speakerValid_ && speaker_.Id == id) found = &speaker_;
    } else if (features & PROTO_OPT_CACHE_LIST) {
        for (const TKAVCLIClientCacheRec& c : cache_) {
            if (c.Set && c.Client.Id == id) {
                found = &c.Client;
                break;
            }
        }
    } else {
        const uint32_t format = features & PROTO_OPT_LIST_FORMAT_MASK;
        if (format == 0 || format == 3) {
            for (const TKAVClientRec& c : *clientList_) {
                if (c.Id == id) {
                    found = &c;
                    break;
                }
            }
        }
    }
    if (!found) return;
    const int32_t sequence = message.PeerRecord.Sequence;
    message.PeerRecord = *found;
    message.PeerRecord.Sequence = sequence;
}

void TKAVProtocol::ChannelSendMessage(TKAVCLIManagerQueueRecord& r) {
    // The record owns the message until it is taken here; the disposal then
    // finds nothing to free twice.
    std::unique_ptr<TKAVMessage> m = TakeOwnedMessage(r.Owned);
    if (!IsLoggedIn() || !conn_->IsSocketOpen()) return Reply(r, fsca_NotConnectedToServer);
    if (!m) {
        // Nothing to send is no success.
        FireError(u"not assigned message object");
        return Reply(r, ksca_OperationError);
    }
    try {
        if (m->Kind == KAV_MESSAGE_CHANNEL) {
            m->KeepAfterSend = true;
            if (m->Private) FillPeerRecord(*m);
            SendTextLine(m);
            if (OnMessageSent) OnMessageSent(std::move(m));
        } else {
            SendTextLine(m);
        }
    } catch (...) {
        Reply(r, fsca_NotConnectedToServer);
        throw;
    }
    Reply(r, fsca_OK);
}

void TKAVProtocol::HandleCommand(TKAVCLIManagerQueueRecord& r) {
    switch (r.Code) {
        case PCMD_RESET_TX_INPUT: ResetTxInput(); break;
        case PCMD_STOP_TX: TxStop(); break;
        case PCMD_FINISH_TX: finishState_ = 1; break;
        case PCMD_REQUEST_TX: TxRequest(r.ByteArg != 0); break;
        case PCMD_DISCONNECT:
            if (State() > PROTO_STATE_DISCONNECTING) SetState(PROTO_STATE_DISCONNECTING);
            break;
        case PCMD_RX0: SendRx0(); break;
        case PCMD_ENABLE_RECEIVE:
            if (IsLoggedIn()) rxActive_ = true;
            break;
        case PCMD_DISABLE_RECEIVE: rxActive_ = false; break;
        case PCMD_SET_STATUS:
            statusDigit_ = static_cast<uint8_t>(r.Int1 >= 0 && r.Int1 <= 2 ? r.Int1 : 0);
            SendStatus();
            break;
        case PCMD_FILLER: SendFiller(); break;
        case PCMD_CONNECT:
            if (State() == PROTO_STATE_DISCONNECTED) {
                session_.store(r.Int1);
                ResetSession();
                SetState(PROTO_STATE_CONNECTING);
            }
            break;
        case PCMD_ADMIN: case PCMD_MUTE: case PCMD_BLOCK: case PCMD_NOTICE: case PCMD_TALK_MODE:
        case PCMD_CONN_MODE: case PCMD_RIGHT: case PCMD_RIGHT_MARK: case PCMD_MOVE:
            PlainAdminCommand(r);
            break;
        case PCMD_SEND_MESSAGES: SendQueuedMessages(); break;
        case PCMD_CH_SEND_MESSAGE: ChannelSendMessage(r); break;
        case PCMD_CH_CLIENT_LIST: ClientListReply(r); break;
        case PCMD_CH_MUTE: case PCMD_CH_BLOCK: case PCMD_CH_ADMIN: case PCMD_CH_RIGHT: case PCMD_CH_RIGHT_MARK:
        case PCMD_CH_CONN_MODE: case PCMD_CH_TALK_MODE: case PCMD_CH_MOVE: case PCMD_CH_NOTICE:
            ReplyingAdminCommand(r);
            break;
        default:
            FireError(u"Unknown protocol queue command");
    }
}

}  // namespace nuv
