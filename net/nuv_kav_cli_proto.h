// The protocol thread: holds the session with the voice server. It owns the
// server connection and does every read and write of the session: connect
// (directly or through a proxy), the login line and the two login variants,
// the server's markers, received voice decoded into the received-audio
// ring, and captured voice encoded and sent at the pace of the audio.
//
// Threads: the engine creates one and keeps it for the whole run. Other
// threads only post work (Connect, RequestTx, PostCommand, ... push a
// record into the command queue and wake the thread), read the properties
// through the getters below (atomics, or copies taken under a short lock)
// and call Wake. Every event fires on the protocol thread, never while one
// of the protocol's locks is held.
//
// The source is split by concern: nuv_kav_cli_proto.cpp (construction,
// posting, getters, the thread loop and the write path), _login (connect,
// handshake and the login variants), _session (the session loop and marker
// dispatch), _lists (server lists, received messages, speaker and cache
// records), _receive (received voice), _transmit (sent voice) and _commands
// (the command queue and sent messages); nuv_kav_cli_proto_impl.h holds what
// they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_kav_classes.h"
#include "foundation/nuv_pool_buffers.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"
#include "net/nuv_gsmprocessor.h"
#include "net/nuv_kav_cli_mngr_intf.h"
#include "net/nuv_kav_cli_lists.h"
#include "net/nuv_kav_cli_loop_locker.h"
#include "net/nuv_kav_cli_mngr_queue.h"
#include "net/nuv_kav_cli_proto_types.h"
#include "net/nuv_kav_conn_mk.h"
#include "net/nuv_kav_conn_snps.h"
#include "net/nuv_kav_gsm_pass_codec.h"
#include "net/nuv_kav_link_attr.h"
#include "net/nuv_kav_mq.h"
#include "net/nuv_kav_qflat.h"
#include "net/nuv_kav_sound_writer_intf.h"
#include "net/nuv_kav_tag_markup.h"

namespace nuv {

class TKAVProtocol;

// The client version announced in the login line unless the engine sets
// another ([Server] PretendAsVersion). Current servers answer it with the
// newer login variant.
constexpr int32_t KAV_DEFAULT_ANNOUNCED_VERSION = 2014004;

// Command codes of the protocol's command queue.
enum : uint8_t {
    PCMD_RESET_TX_INPUT = 0,
    PCMD_STOP_TX = 1,
    PCMD_FINISH_TX = 2,
    PCMD_REQUEST_TX = 3,
    PCMD_DISCONNECT = 4,
    PCMD_RX0 = 5,
    PCMD_ENABLE_RECEIVE = 6,
    PCMD_DISABLE_RECEIVE = 7,
    PCMD_SET_STATUS = 8,
    PCMD_FILLER = 9,
    PCMD_CONNECT = 10,
    PCMD_ADMIN = 11,
    PCMD_MUTE = 12,
    PCMD_BLOCK = 13,
    PCMD_NOTICE = 14,
    PCMD_TALK_MODE = 15,
    PCMD_CONN_MODE = 16,
    PCMD_RIGHT = 17,
    PCMD_RIGHT_MARK = 18,
    PCMD_MOVE = 19,
    PCMD_SEND_MESSAGES = 20,
    // Requests of the local command channel, forwarded by the engine with
    // its own codes; each is answered exactly once.
    PCMD_CH_SEND_MESSAGE = 25,
    PCMD_CH_CLIENT_LIST = 26,
    PCMD_CH_MUTE = 28,
    PCMD_CH_BLOCK = 29,
    PCMD_CH_ADMIN = 30,
    PCMD_CH_RIGHT = 31,
    PCMD_CH_RIGHT_MARK = 32,
    PCMD_CH_CONN_MODE = 33,
    PCMD_CH_TALK_MODE = 34,
    PCMD_CH_MOVE = 35,
    PCMD_CH_NOTICE = 37,
};

// The settings the protocol copies at creation ([Server] RxAlignEnabled,
// RxAlignTime, Zadrot; [Audio] GsmPassMode; [Message] PrivateAutoResponse
// and LoopProtection; the initial visible status).
struct TKAVProtocolSettings {
    bool RxAlignEnabled = false;
    int32_t RxAlignTime = 600;  // held to 400..1000 ms
    bool StatusToggle = false;
    bool GsmPassMode = false;
    bool LoopProtection = false;  // PrivateAutoResponse set and LoopProtection on
    // The loop locker's [Message] times (seconds) and its detection count.
    int32_t LoopDetectionTime = 6;
    int32_t LoopProtectionTime = 60;
    int32_t LoopDetectionCount = 3;
    uint8_t StatusDigit = 0;      // TKAVVisibleStatus
};

struct TKAVSetupSectionRefs;
// The settings from the section records ([Server], [Audio], [Message]);
// missing sections leave the defaults above.
TKAVProtocolSettings ProtocolSettingsFromSetup(const TKAVSetupSectionRefs& refs);

// The five-digit answer of the older login variant to the server's six-digit
// control value, as the seven bytes of its line ("ddddd\r\n"). Servers that
// insist on the older variant check a function we cannot know; this is the
// one place where it is computed.
AnsiString ControlValueResponseLine(const AnsiString& controlValue);

// The login strategies: the phases that follow the handshake, chosen by the
// server's version. They run on the protocol thread only.
class TKavProtoCustom {
public:
    explicit TKavProtoCustom(TKAVProtocol& owner) : owner_(owner) {}
    virtual ~TKavProtoCustom() = default;
    TKavProtoCustom(const TKavProtoCustom&) = delete;
    TKavProtoCustom& operator=(const TKavProtoCustom&) = delete;

    void SetConnectAttributes(TKAVLinkAttr* attr) { attr_ = attr; }
    TKAVLinkAttr* ConnectAttributes() const { return attr_; }

    virtual void LoginPhase1(bool unicode, const TAnsiUnicodeConverter& converter, const TagElementTable& tags);
    virtual void LoginPhase2();

    // The backup server that "BN" and "BP" announce, handed to the owner;
    // a missing or invalid one is no error.
    void TakeBackupServer(bool unicode, const TAnsiUnicodeConverter& converter, const TagElementTable& tags);

protected:
    TKAVProtocol& owner_;
    TKAVLinkAttr* attr_ = nullptr;
};

// The older login: a six-digit control value ("KP") answered by one line.
class TKavProto2010002 : public TKavProtoCustom {
public:
    using TKavProtoCustom::TKavProtoCustom;
    void LoginPhase1(bool unicode, const TAnsiUnicodeConverter& converter, const TagElementTable& tags) override;
    void LoginPhase2() override;
    const AnsiString& ControlValue() const { return controlValue_; }

private:
    AnsiString controlValue_;
};

// The newer login: the backup server alone.
class TKavProto2012000 : public TKavProtoCustom {
public:
    using TKavProtoCustom::TKavProtoCustom;
    void LoginPhase1(bool unicode, const TAnsiUnicodeConverter& converter, const TagElementTable& tags) override;
    void LoginPhase2() override {}
};

// Which strategy a server version asks for: 2010002 (older) or 2012000.
int32_t ChooseLoginVariant(int32_t serverVersion, int32_t announcedVersion);

class TKAVProtocol : public TNuvThread {
public:
    // Received text messages waiting for the engine; a server that sends
    // more than it takes away gets the rest dropped and counted.
    static constexpr int32_t kMaxReceivedMessages = 100;
    // How far the recording of received speech may run ahead of real time:
    // room for a server's jitter and pre-buffering, none for a flood.
    static constexpr int32_t kRecordAheadMs = 3000;

    // Events (set once by the engine before the first Connect).
    using TNotify = TNuvEvent<void()>;
    using TText = TNuvEvent<void(const UnicodeString& text)>;
    using TTick = TNuvEvent<void(uint32_t tick)>;

    // The pool, TX input, ring, engine and maker are the engine's and must
    // outlive the protocol. The thread starts at once and sleeps until the
    // first wake-up. ignoreListFileName: a file of talker ids, one a line,
    // whose speech is neither played nor recorded; read once, here (a
    // missing file is an empty list).
    TKAVProtocol(const TKAVProtocolSettings& settings, TNuvPoolFifo& txInput, TNuvPoolBuffers& pool,
                 TKAVQueueFlat& ring, TKAVChannelReplyIntf* engine, const TKAVConnectionMaker& maker,
                 const UnicodeString& ignoreListFileName = UnicodeString());
    ~TKAVProtocol() override;

    // ---- Set by the engine before the first Connect ------------------------
    bool LogCache = false;
    TKAVSoundWriterIntf* Recorder = nullptr;
    TKAVLinkAttr* LinkAttr = nullptr;
    // Read by the protocol thread when it takes the connect command.
    UnicodeString ServerHost;
    int32_t ServerPort = 0;
    uint8_t UseProxy = 0;
    UnicodeString RequestedNetwork;
    int32_t AnnouncedVersion = KAV_DEFAULT_ANNOUNCED_VERSION;

    TText OnErrorText;
    TText OnWarningText;
    TNuvEvent<void(uint8_t kind, const UnicodeString& host, int32_t port)> OnProxyConnecting;
    TNotify OnProxyConnected;
    TNuvEvent<void(uint8_t kind, const UnicodeString& text)> OnProxyError;
    TNuvEvent<void(const UnicodeString& host, int32_t port)> OnConnecting;
    TNotify OnConnected;
    TText OnConnectError;
    TNuvEvent<void(int32_t code, const UnicodeString& message, const UnicodeString& detail)> OnProtocolError;
    // The password travels to the engine only; it is never part of a text.
    TNuvEvent<void(const UnicodeString& password, const UnicodeString& serverMessage)> OnLoginWrong;
    TText OnLoginBlocked;
    TText OnLoginDupl;
    TText OnLoginError;
    TNotify OnPeerDisconnected;
    TNotify OnDisconnecting;
    TNotify OnDisconnected;
    // The login line with its password masked.
    TNuvEvent<void(int32_t version, const UnicodeString& line)> OnLoginLine;
    TNuvEvent<void(int32_t newestClientVersion, int32_t serverVersion, const UnicodeString& line)> OnServerAnswer;
    TNotify OnLoginPhase1;
    TNuvEvent<void(uint8_t accessLevel)> OnLoginPhase1Done;
    TNotify OnLoginPhase2;
    TNotify OnLoginPhase2Done;
    TNotify OnLoginRx0;
    TNotify OnNetworksAccepted;
    TNotify OnLoggedIn;
    TNotify OnNetworkChanged;
    TTick OnNetworks;
    TNotify OnClientListChanged;
    TTick OnBlockedClients;
    TTick OnMutedClients;
    TTick OnAdmins;
    TTick OnAccessList;
    TTick OnModes;
    TTick OnNotices;
    TNotify OnKeepAlive;
    TNuvEvent<void(uint8_t marker)> OnUnknownMarker;
    TNotify OnMessage;
    // A received message found the queue full (kMaxReceivedMessages) and
    // was dropped, the newest first: the log keeps the order of the
    // messages it shows, and the gap comes where the flood began.
    TNotify OnMessageDropped;
    // A private message got no automatic answer because the loop locker's
    // table was full (a flood of new texts).
    TNuvEvent<void(int32_t refused)> OnAutoAnswerRefused;
    // Reports of the speaker and cache markers, only with LogCache set. The
    // record is a copy whose Sequence is the report counter.
    using TClientReport = TNuvEvent<void(const TKAVClientRec& rec)>;
    using TCacheReport = TNuvEvent<void(int32_t index, const TKAVClientRec& rec)>;
    TClientReport OnSpeaker;
    TClientReport OnMessenger;
    // The builder is the protocol's, for the handler's text.
    TNuvEvent<void(int32_t index, const TKAVClientRec& rec, TStringBldU& text)> OnCacheElement;
    TCacheReport OnSpeakerCacheElement;
    TCacheReport OnMessengerCacheElement;
    TNotify OnRxStart;
    TNotify OnRxBlock;
    // Each decoded block just before it enters the ring, stamped with the
    // moment its packet was read from the socket.
    TBlockProbe OnRxBlockProbe;
    TNotify OnRxStop;
    TNotify OnRxAborted;
    TNuvEvent<void(int32_t skippedMs)> OnRxSkip;
    TNuvEvent<void(int32_t blocks)> OnPoolUnderflow;
    // Decoded blocks of one packet that found the received-audio ring full
    // and went back to the pool unplayed.
    TNuvEvent<void(int32_t blocks)> OnRxRingFull;
    // Blocks of one packet left out of the recording: received speech ran
    // ahead of real time by more than kRecordAheadMs (a flood, or a storm
    // of short receptions). Fires only while a recording is written.
    TNuvEvent<void(int32_t blocks)> OnRecordSkip;
    TNotify OnTxApproved;
    TNotify OnTxRejected;
    TNotify OnTxWait;
    TNotify OnTxAbortedByServer;
    TNotify OnTxDataEnded;
    TNotify OnDataSent;
    TNotify OnSilenceTimeout;
    // A message sent for the local command channel (kind 1), handed over
    // with its receiver's record filled; when unset the protocol frees it.
    TNuvEvent<void(std::unique_ptr<TKAVMessage> message)> OnMessageSent;

    // ---- Posting operations: any thread -----------------------------------
    // Only in PROTO_STATE_DISCONNECTED. Raises Exception "connect attributes
    // server not provided" / "server not provided" on the caller's thread.
    void Connect();
    void Disconnect();
    // Sessions are numbered by their connect request. A session's reports
    // (its login, its end) may reach the owner after it has asked for the
    // next session; SessionNumber, read in an event handler on this thread,
    // names the session a report belongs to, LatestConnectNumber the one the
    // owner asked for last.
    int32_t SessionNumber() const noexcept { return session_.load(); }
    int32_t LatestConnectNumber() const noexcept { return connectNumber_.load(); }
    void DisconnectQuietly();
    // Ends the session, then the thread; Finished() follows.
    void Shutdown();
    void RequestTx(bool dropInput);
    void StopTx();
    void FinishTx();
    void RequestRx0();
    void EnableReceive();
    void DisableReceive();
    void SetStatus(uint8_t status);
    // Queues a text message for the server (ownership passes) and asks the
    // thread to send what is queued.
    void SendTextMessage(std::unique_ptr<TKAVMessage> message);
    // A record the caller built (ownership passes).
    void PostCommand(TKAVCLIManagerQueueRecordPtr record);
    void PostCommand(std::unique_ptr<TKAVCLIManagerQueueRecord> record);
    void Wake();
    void SetTxStartGap(int32_t) {}

    // ---- Getters: any thread ----------------------------------------------
    TKAVProtocolState State() const noexcept { return TKAVProtocolState(state_.load(std::memory_order_acquire)); }
    bool IsLoggedIn() const noexcept { return State() > PROTO_STATE_LOGIN_SEQ; }
    uint32_t ServerFeatures() const noexcept { return serverFeatures_.load(std::memory_order_acquire); }
    int32_t TalkTimeLimit() const noexcept { return talkTimeLimit_.load(std::memory_order_acquire); }
    uint8_t AccessLevel() const noexcept { return accessLevel_.load(std::memory_order_acquire); }
    int32_t ServerMode() const noexcept { return serverMode_.load(std::memory_order_acquire); }
    int64_t ServerUptime() const noexcept { return serverUptime_.load(std::memory_order_acquire); }
    int32_t NewestClientVersion() const noexcept { return newestClientVersion_.load(std::memory_order_acquire); }
    int32_t ServerVersion() const noexcept { return serverVersion_.load(std::memory_order_acquire); }
    uint8_t StatusDigit() const noexcept { return statusDigit_.load(std::memory_order_acquire); }
    UnicodeString ServerMessage() const { return Locked(serverMessage_); }
    UnicodeString ServerVersionText() const { return Locked(serverVersionText_); }
    TKAVNetworksArray Networks() const { return Locked(networks_); }
    TKAVModesArray Modes() const { return Locked(modes_); }
    TKAVNoticesArray Notices() const { return Locked(notices_); }
    TKAVClientsArrayRef ClientList() const { return Locked(clientList_); }
    TKAVBlockMuteArray BlockedClients() const { return Locked(blocked_); }
    TKAVBlockMuteArray MutedClients() const { return Locked(muted_); }
    TKAVAdminsArray Admins() const { return Locked(admins_); }
    TKAVRightsArray AccessList() const { return Locked(access_); }
    // The oldest received text message, or null; ownership passes.
    std::unique_ptr<TKAVMessage> PopReceivedMessage() { return receivedMessages_->Pop(); }
    void GetNetworkName(UnicodeString& name) const;
    void GetOwnClientId(UnicodeString& id) const;
    void GetPeerAddress(AnsiString& address) const;
    int32_t ClientCacheSize() const { return clientCacheSize_.load(std::memory_order_acquire); }
    void GetTxStats(TKAVTxStats& stats) const;
    // The five login-outcome counters: handshakes, answers without an access
    // level, WRONG, BLOCK, DUPL and ERROR together.
    void GetLoginCounters(int32_t (&counters)[5]) const;
    void ResetLoginCounters();
    bool ConnectionsEnabled() const noexcept { return connectionsEnabled_.load(std::memory_order_acquire); }
    bool TalkEnabled() const noexcept { return talkEnabled_.load(std::memory_order_acquire); }

    // ---- Protocol thread only (the login strategies) -------------------------
    void SetBackupFromServer(const UnicodeString& host, int32_t port);
    // Writes the bytes; a failure aborts the connection and the session
    // goes to PROTO_STATE_DISCONNECTING (never raises). True when written.
    bool SendBytes(const void* bytes, int32_t count);
    bool FlushOutput();
    // SendBytes and FlushOutput, then LastSend and OnDataSent.
    void SendLine(const AnsiString& line);
    const AnsiString& ServerAnswerLine() const { return answerLine2_; }

protected:
    void Execute() override;

private:
    friend class TKavProtoCustom;

    // A copy of a shared string or list, taken under the property lock.
    template <class T>
    T Locked(const T& field) const {
        std::lock_guard<std::mutex> g(propLock_);
        return field;
    }

    // ---- Loop ------------------------------------------------------------
    void Pass();
    bool StateStep();
    void IdleWait();
    void WaitConnectProgress();
    // Remembers what a session was doing when it starts to disconnect, so
    // that the disconnect ends it properly.
    void SetState(TKAVProtocolState s) {
        const uint8_t old = state_.exchange(s, std::memory_order_acq_rel);
        if (s == PROTO_STATE_DISCONNECTING && old > PROTO_STATE_DISCONNECTING) stateBeforeDisconnect_ = old;
    }
    void ResetSession();
    void DisconnectSequence();
    void EndActivity(uint8_t state);
    void AbortSession();
    void RaiseProtocolError(const UnicodeString& message, const UnicodeString& detail);
    void FireError(const UnicodeString& text);
    void FireWarning(const UnicodeString& text);
    void ConnectionHandlers();
    void ConnectFailed(const UnicodeString& text);

    // ---- Login -------------------------------------------------------------
    bool ConnectStep();
    bool ConnectPoll();
    void HandleConnectException();
    bool HandshakeStep();
    void Handshake();
    bool LoginPhase1Step();
    bool LoginPhase2Step();
    void ReadAnswerLine(AnsiString& line, int32_t maxLength);
    void ParseLoginAnswer(const TagElementTable& tags, const AnsiString& line);
    UnicodeString DecodeServerText(const char* p, int32_t len) const;
    UnicodeString AnswerDetail() const;

    // ---- Session -----------------------------------------------------------
    bool SessionStep();
    void SessionLost();
    void SessionFailed(const UnicodeString& text);
    void DispatchMarker(uint8_t marker);
    void ReadPayload(void* buffer, int32_t count);
    // A count line of a list; raises with the text when it is no number or
    // not in 0..limit.
    int32_t ReadCountLine(const char* what);
    void ReadNetworks(bool utf8);
    void ReadModes();
    void ReadFullClientList();
    void QueueClientListSnapshot();
    void ReadClientListCompact();
    void ReadClientListChanges();
    void ReadTextMessage(bool utf8);
    bool FindClientById(const UnicodeString& id, TKAVClientRec& rec) const;
    template <class List>
    void StoreList(List& field, List&& list, const TTick& event);
    void ReadSpeakerRecord(bool messenger);
    void ReadCacheElement();
    void CacheToRecord(bool messenger);
    void Report(const TClientReport& event, const TKAVClientRec& rec);
    void PurgeLockerWhenDue();
    void ReadNetChange();
    void TalkerGrant();
    void KeepAliveMarker();
    void EndLogin();
    bool MarkerAllowed(uint8_t marker) const;

    // ---- Commands ------------------------------------------------------------
    void Post(uint8_t code, uint8_t byteArg = 0, int32_t int1 = 0);
    void DispatchCommands();
    void HandleCommand(TKAVCLIManagerQueueRecord& r);
    void SendRx0();
    void SendStatus();
    void SendFiller();
    void Reply(const TKAVCLIManagerQueueRecord& r, uint8_t code);
    void ReplyText(const TKAVCLIManagerQueueRecord& r, const AnsiString& text);
    AnsiString TextForm(const UnicodeString& text) const;
    AnsiString AdminLine(const TKAVCLIManagerQueueRecord& r, uint8_t code) const;
    void PlainAdminCommand(TKAVCLIManagerQueueRecord& r);
    void ReplyingAdminCommand(TKAVCLIManagerQueueRecord& r);
    void ClientListReply(TKAVCLIManagerQueueRecord& r);

    // ---- Text messages to the server ------------------------------------------
    void SendQueuedMessages();
    // Writes the "TM:" or "TME:" line of the message's first line; frees the
    // message afterwards (also when it raises) unless KeepAfterSend is set.
    void SendTextLine(std::unique_ptr<TKAVMessage>& message);
    void ChannelSendMessage(TKAVCLIManagerQueueRecord& r);
    // The receiver's record from the first source that knows its id.
    void FillPeerRecord(TKAVMessage& message) const;

    // ---- Receive -------------------------------------------------------------
    void VoicePacket(bool shortForm);
    const TKAVClientRec& TalkerFor(int32_t index, TKAVClientsArrayRef& keep) const;
    // The list format carries real ids and this one is on the ignore list.
    bool TalkerIgnored(const UnicodeString& id) const;
    void BeginReception(const TKAVClientRec& talker, uint32_t arrival);
    void EndReception();
    void QueuePlayStop();
    bool LimiterPasses(bool shortForm, uint32_t arrival);
    void DecodePacket(const uint8_t* blocks, int32_t n);
    // How many of a packet's n blocks the recording takes (see recordCreditMs_).
    int32_t RecordableBlocks(int32_t n);
    // Whether speech of that side goes to a file now: a recorder that is
    // off writes nothing, so nothing is held back from it or counted.
    bool RecordingServer() const { return Recorder && Recorder->Enabled() && Recorder->RecordServerAllowed(); }
    bool RecordingRadio() const { return Recorder && Recorder->Enabled() && Recorder->RecordRadioAllowed(); }

    // ---- Transmit ------------------------------------------------------------
    void TxRequest(bool dropInput);
    void TxApproved();
    void TxReject(bool refusedCommand);
    void TxAbortedByServer();
    void TxStop();
    void ResetTxInput();
    void ReturnTxBatch();
    void DrainTxInput();
    void TxPump();
    void SendTxPacket();

    // ---- References --------------------------------------------------------
    TNuvPoolFifo& txInput_;
    TNuvPoolBuffers& pool_;
    TKAVQueueFlat& ring_;
    TKAVChannelReplyIntf* engine_;
    const TKAVConnectionMaker& maker_;

    // ---- Settings copied at creation ------------------------------------
    const TKAVProtocolSettings settings_;

    // ---- Owned -------------------------------------------------------------
    std::unique_ptr<TKAVConnSNPS> conn_;
    std::unique_ptr<TKAVCLIManagerQueue> queue_;
    std::unique_ptr<TGSM49Processor> gsm_;
    std::unique_ptr<TGsmPassExtractor> passExtractor_;
    TAnsiUnicodeConverter converter_;
    std::unique_ptr<TKavProtoCustom> strategy_;
    std::unique_ptr<TKAVMessageQueue> receivedMessages_;
    std::unique_ptr<TKAVMessageQueue> messagesToSend_;
    std::unique_ptr<TKAVCLILoopLocker> locker_;
    TStringBldU cacheText_;
    TStringBldA replyBuilder_;

    // ---- Written by the protocol thread, read by others -------------------
    std::atomic<uint8_t> state_{PROTO_STATE_DISCONNECTED};
    std::atomic<uint32_t> serverFeatures_{0};
    std::atomic<int32_t> talkTimeLimit_{0};
    std::atomic<uint8_t> accessLevel_{clpr_USER};
    std::atomic<int32_t> serverMode_{-1};
    std::atomic<int64_t> serverUptime_{-1};
    std::atomic<int32_t> newestClientVersion_{0};
    std::atomic<int32_t> serverVersion_{0};
    std::atomic<uint8_t> statusDigit_{0};
    std::atomic<int32_t> clientCacheSize_{0};
    std::atomic<bool> connectionsEnabled_{false};
    std::atomic<bool> talkEnabled_{false};
    std::atomic<int32_t> loginCounters_[5] = {};
    std::atomic<int32_t> statStartTick_{0};
    std::atomic<int32_t> statEndTick_{0};
    std::atomic<int32_t> statBlockCount_{0};
    std::atomic<int32_t> statPassCount_{0};
    std::atomic<int32_t> statIdlePassCount_{0};
    // Set by other threads (DisconnectQuietly, Shutdown) too.
    std::atomic<bool> quiet_{false};
    std::atomic<int32_t> connectNumber_{0};  // by Connect's caller
    std::atomic<int32_t> session_{0};        // by this thread, as it takes up a connect

    // Strings and lists the engine reads as copies.
    mutable std::mutex propLock_;
    UnicodeString serverMessage_;
    UnicodeString serverVersionText_;
    UnicodeString ownClientId_;
    UnicodeString activeNetwork_;
    AnsiString peerAddress_;
    TKAVNetworksArray networks_;
    TKAVModesArray modes_;
    TKAVNoticesArray notices_;
    TKAVClientsArrayRef clientList_;
    TKAVBlockMuteArray blocked_;
    TKAVBlockMuteArray muted_;
    TKAVAdminsArray admins_;
    TKAVRightsArray access_;

    // ---- Protocol thread only ----------------------------------------------
    uint32_t now_ = 0;
    int64_t packetReadNs_ = 0;  // for OnRxBlockProbe only
    uint8_t stateBeforeDisconnect_ = PROTO_STATE_DISCONNECTED;
    uint32_t lastReceive_ = 0;
    uint32_t lastSend_ = 0;
    uint32_t lockerPurgeTick_ = 0;
    AnsiString answerLine1_;
    AnsiString answerLine2_;
    TagElement tagElements_[64];
    TagElementTable tags_;
    AnsiString lineBuf_;
    bool netChangePending_ = false;
    // Speaker, messenger and client cache.
    TKAVClientRec speaker_;
    TKAVClientRec messenger_;
    bool speakerValid_ = false;
    bool messengerValid_ = false;
    int32_t speakerIndex_ = -1;
    int32_t messengerIndex_ = -1;
    int32_t reportCounter_ = 0;
    TKAVCLIClientsCache cache_;
    bool rxActive_ = false;
    // Receive.
    TKAVSortedAnsiStringList ignoreList_{true};  // padded keys of UTF-8 ids; read-only after construction
    UnicodeString currentTalkerId_;
    bool ignoreTalker_ = false;
    int32_t limiterAudioMs_ = 0;
    int32_t limiterSkip_ = 0;
    // The recording's time budget, kept across receptions and sessions:
    // real time since the last recorded packet adds to it up to
    // kRecordAheadMs, each recorded block takes 40 ms of it, so received
    // speech as a whole is recorded no faster than real time plus that
    // margin. recordCreditAtMs_: SteadyNowNs() in ms at the last refill.
    int32_t recordCreditMs_ = kRecordAheadMs;
    int64_t recordCreditAtMs_ = SteadyNowNs() / 1000000;
    uint8_t packet_[327] = {};
    void* rxBuffers_[5] = {};
    TKAVQueueFlatCmd entry_;
    // Transmit: header and blocks lie next to each other so that a packet
    // is one write.
    uint8_t txPacket_[5 + 5 * GSM_BLOCK_BYTES] = {'T', 'X', '1', '\r', '\n'};
    int32_t txPacketCount_ = 0;
    void* txBatch_[64] = {};
    int32_t txBatchCount_ = 0;
    int32_t txBatchIndex_ = 0;
    bool firstBlock_ = false;
    uint32_t txClock_ = 0;
    uint8_t finishState_ = 0;
    // Status and RX0 line: "ST:d\r\nRX0\r\n".
    char statusRx0_[11] = {'S', 'T', ':', '0', '\r', '\n', 'R', 'X', '0', '\r', '\n'};
};

}  // namespace nuv
