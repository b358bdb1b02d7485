// The protocol thread: construction, the posting operations and getters other threads call,
// the thread loop with its session state, and the write path.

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
#include "net/nuv_kav_cli_proto_impl.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "net/nuv_kav_texts.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

// Each section is tested on its own because its reference may be null. Loop protection is switched
// on only when the setup also holds an automatic answer text, since without one there is no answer
// that could loop. Ranges are not checked here; the constructor limits them.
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
    // The connection comes first because ConnectionHandlers and ResetSession further down both
    // call into it.
    conn_ = maker.NewConnection(false);
    // The ignore list is filled before the thread starts, which is why it can be read later
    // without a lock.
    if (!ignoreListFileName.empty()) {
        TStringBldA lineBuffer;
        lineBuffer.Init(2048);
        LoadTextListFile(ignoreListFileName, lineBuffer, ignoreList_);
    }
    if (settings_.GsmPassMode) passExtractor_ = std::make_unique<TGsmPassExtractor>();
    queue_ = std::make_unique<TKAVCLIManagerQueue>(64);
    gsm_ = std::make_unique<TGSM49Processor>();
    // An empty list rather than a null reference, so ClientList() can be used before a server has
    // sent anything.
    clientList_ = std::make_shared<const TKAVClientsArray>();
    networks_.resize(64);
    if (!TrimU(maker.ProxyCharsetName).empty()) converter_.SetCharset(maker.ProxyCharsetName);
    replyBuilder_.Init(1024);
    receivedMessages_ = std::make_unique<TKAVMessageQueue>(kMaxReceivedMessages);
    messagesToSend_ = std::make_unique<TKAVMessageQueue>();
    // The setup gives seconds and the locker takes milliseconds: 6 becomes 6000. A negative time
    // counts as 0 instead of wrapping to a huge unsigned value.
    locker_ = std::make_unique<TKAVCLILoopLocker>(uint32_t(std::max(0, settings_.LoopDetectionTime)) * 1000u,
                                                  uint32_t(std::max(0, settings_.LoopProtectionTime)) * 1000u,
                                                  settings_.LoopDetectionCount);
    cacheText_.Init(300);
    // The tag table does not own its storage; it points into this object's array, so Capacity must
    // match the declared size of tagElements_.
    tags_.Elements = tagElements_;
    tags_.Capacity = 64;
    statusDigit_ = settings_.StatusDigit;
    ConnectionHandlers();
    ResetSession();
    // Must stay last: the new thread uses the members set up above without further
    // synchronisation.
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
    // The members may be destroyed only after the thread has ended. Once it has, this thread alone
    // touches the transmit batch and can hand back what is left of it.
    WaitFor();
    ReturnTxBatch();
}

// Forwards the connection's callbacks to the protocol's events. Each lambda looks at the event
// when it fires, not now, so the engine can assign its handlers after construction.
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
    // Builds a handler that puts a fixed prefix before the text. The state is read when the error
    // occurs: below PROTO_STATE_RX it is reported as a failed connect, from there on as a general
    // error. The prefix is kept as a bare pointer, so it has to be a string literal or something
    // equally long-lived.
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

// The checks run on the caller's thread, so a missing server raises there and nothing is queued. A
// call in any state but disconnected is ignored without an error.
void TKAVProtocol::Connect() {
    if (State() != PROTO_STATE_DISCONNECTED) return;
    if (!LinkAttr) throw Exception("connect attributes server not provided");
    if (!LinkAttr->Server) throw Exception("server not provided");
    // fetch_add returns the old value, so adding 1 gives this request's own number: the first
    // connect carries 1, the second 2. It travels in Int1.
    Post(PCMD_CONNECT, 0, connectNumber_.fetch_add(1) + 1);
}

void TKAVProtocol::Disconnect() { Post(PCMD_DISCONNECT); }

void TKAVProtocol::DisconnectQuietly() {
    // Set before the command is posted, so it already holds when the thread takes up the
    // disconnect. ResetSession clears it again.
    quiet_ = true;
    if (Recorder) Recorder->Stop();
    Disconnect();
}

void TKAVProtocol::Shutdown() {
    if (Recorder) Recorder->Stop();
    quiet_ = true;
    // Terminate precedes Disconnect so that the wake sent by Disconnect finds the flag set.
    // Otherwise the thread could disconnect, see no termination and settle into its ten-second
    // wait.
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
    // The message must be in its queue before the command is posted, because the command carries
    // no message, only the request to send what is waiting.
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
    // The server's network name counts only after login; before that the caller gets the
    // configured one, or an empty name without link attributes. State and name are read
    // separately, so a session ending in between can yield an empty name.
    if (IsLoggedIn()) {
        std::lock_guard<std::mutex> g(propLock_);
        name = activeNetwork_;
    } else {
        name = LinkAttr ? LinkAttr->Network : UnicodeString();
    }
}

void TKAVProtocol::GetOwnClientId(UnicodeString& id) const {
    // Until the login is complete the result is empty, whatever ownClientId_ holds at that moment.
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
    // The subtraction is unsigned so that it survives a wrap of the tick counter: a start of
    // 0xFFFFFFF0 and an end of 0x10 give 32 ms.
    stats.DurationMs = static_cast<int32_t>(static_cast<uint32_t>(statEndTick_.load()) -
                                            static_cast<uint32_t>(statStartTick_.load()));
    // One block is 40 ms of sound, so 25 blocks make 1000 ms.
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
    // Sleeps until the first wake or termination; a time-out just starts the next wait.
    while (!Terminated() && conn_->Wait(10000) == wr_Timeout) {
    }
    // Termination alone does not end the loop. The session must also have reached the disconnected
    // state, so a disconnect posted by Shutdown is still carried out with its events and clean-up.
    while (!(Terminated() && State() == PROTO_STATE_DISCONNECTED)) {
        try {
            Pass();
        } catch (const Exception& e) {
            // Reporting the error runs a handler that may raise as well; a second exception is
            // swallowed here so that it cannot leave the thread function.
            try {
                FireError(u"Proto thread execute: " + SystemCharsetToUnicode(ExceptionEventText(e)));
            } catch (const Exception&) {
            }
            // The pause keeps an error that returns on each pass from turning the loop into a busy
            // spin that floods the log.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    conn_->Abort();
    conn_->Shutdown();
    // The session is over, so captured audio still held in the batch or waiting in the input goes
    // back before the thread ends.
    ReturnTxBatch();
    DrainTxInput();
}

// One turn of the loop. Commands go first because they can change the state, which is read only
// afterwards for the transmit pump. The thread sleeps only if the state step reports nothing more
// to do at once; now_ is the common time for the whole turn.
void TKAVProtocol::Pass() {
    now_ = GetTickMs();
    if (queue_->Count() > 0) DispatchCommands();
    const uint8_t s = State();
    if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) TxPump();
    statPassCount_.fetch_add(1);
    if (StateStep()) return;
    IdleWait();
}

// True asks for another pass without waiting, false lets IdleWait choose how long to sleep. The
// state can change inside a step, so IdleWait reads it anew.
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
            // Caught in Execute, which reports it, pauses and tries again.
            throw Exception("Unknown proto state");
    }
}

void TKAVProtocol::IdleWait() {
    switch (State()) {
        case PROTO_STATE_DISCONNECTED:
            // The queue is checked before each wait, so a command posted just earlier is not slept
            // over. The ten-second time-out only gives the loop locker its regular purge.
            while (!Terminated() && queue_->Count() == 0 && conn_->Wait(10000) == wr_Timeout) {
                PurgeLockerWhenDue();
            }
            now_ = GetTickMs();
            return;
        case PROTO_STATE_DISCONNECTING:
            // Reached when DisconnectSequence failed and left this state behind; returning at once
            // makes the next pass try again.
            return;
        case PROTO_STATE_CONNECTING_IN_PROGRESS:
            WaitConnectProgress();
            return;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
        case PROTO_STATE_TX: {
            statIdlePassCount_.fetch_add(1);
            int32_t ms = 40;
            if (!firstBlock_) {
                // Sleeps until the next 40 ms step of the transmit clock. With txClock_ at 1000
                // and now_ at 970 the wait is 30 ms; at 1050 the clock is 50 ms behind, 50 % 40 is
                // 10, and the wait is again 30 ms. The result is at least 1, and incoming data
                // ends the wait early.
                const int32_t ahead = static_cast<int32_t>(txClock_ - now_);
                ms = ahead > 0 ? ahead : 40 - static_cast<int32_t>((now_ - txClock_) % 40u);
            }
            conn_->WaitReadable(ms);
            return;
        }
        default: {
            statIdlePassCount_.fetch_add(1);
            PurgeLockerWhenDue();
            // What remains of the read time-out since the last reception: with a limit of 10000 ms
            // and 9000 ms of silence, 1000 ms. At zero or below the server counts as lost and the
            // session is ended here.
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
    // Waits slightly longer than the connection asks for, so that its own deadline has passed when
    // ConnectAsyncWaitAt is consulted.
    switch (conn_->WaitFor(conn_->ConnectWaitMs() + 15, conn_->ConnectWaitEvents())) {
        case wr_Timeout:
            try {
                if (conn_->ConnectAsyncWaitAt(GetTickMs()) != KAV_CONNECT_FAILED) {
                    conn_->SetAsyncReady(false);
                } else {
                    // The code is saved before the socket is aborted, so the report and the
                    // failure text both describe the same error.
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
            // Any other result drops the attempt; the next pass runs the disconnect sequence.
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

// Returns the session data to its initial values, for the constructor and after each disconnect.
// The state changes first, so IsLoggedIn is already false when the strings are emptied under the
// lock. The connect and session numbers and the login counters are left alone because they run
// across sessions.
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
            // Speech of an ignored talker was neither played nor recorded, so there is no playback
            // to stop and only the flag is cleared.
            if (ignoreTalker_) {
                ignoreTalker_ = false;
            } else {
                if (RecordingServer()) Recorder->Stop();
                // Must be set before GetTxStats, which derives the duration from it.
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
        // If the disconnect was begun elsewhere, SetState has saved the earlier state, and that
        // one tells which activity to end. It is cleared after use, so a repeated run does not end
        // the same activity twice.
        if (s == PROTO_STATE_DISCONNECTING) s = stateBeforeDisconnect_;
        stateBeforeDisconnect_ = PROTO_STATE_DISCONNECTED;
        if (State() != PROTO_STATE_DISCONNECTED) {
            SetState(PROTO_STATE_DISCONNECTING);
            // The SetState above may just have stored the old state again; s already holds it.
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
        // Staying in this state makes the loop run the sequence again on its next pass.
        SetState(PROTO_STATE_DISCONNECTING);
    }
}

// Closes the socket and only marks the session as ending. The events and clean-up follow from the
// thread loop, so this can be called in the middle of a write.
void TKAVProtocol::AbortSession() {
    if (conn_->IsSocketOpen()) conn_->Abort();
    SetState(PROTO_STATE_DISCONNECTING);
}

// Does not throw: the caller continues and has to return by itself. The state changes before the
// event, so a handler already sees the session as disconnecting.
void TKAVProtocol::RaiseProtocolError(const UnicodeString& message, const UnicodeString& detail) {
    SetState(PROTO_STATE_DISCONNECTING);
    if (OnProtocolError) OnProtocolError(-1, message, detail);
}

// ---- Write path -------------------------------------------------------------------------

bool TKAVProtocol::SendBytes(const void* bytes, int32_t count) {
    // Nothing to write counts as success, even without a connection.
    if (count <= 0) return true;
    // Nothing goes to a connection that is closed or being closed: the write
    // would only fail and start a second disconnect.
    if (State() <= PROTO_STATE_DISCONNECTING || !conn_->IsSocketOpen()) return false;
    try {
        conn_->WriteAll(bytes, count);
        // A write cut short by a stop request raises nothing, so the flag is checked before
        // reporting success.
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
    // The flush runs only after a successful write. lastSend_ gets the time of the current pass,
    // not a fresh tick, and stays unchanged when either step fails.
    if (SendBytes(line.data(), static_cast<int32_t>(line.size())) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
}

}  // namespace nuv
