// The client engine: one thread that owns every worker of the daemon
// (protocol, system-manager requests, server checker, sound player,
// recorder, program runner, audio thread, radio lines), wires their events
// to itself and runs the one loop in which the station's decisions are
// taken: command records, link states and reconnects, timers.
//
// Threads: the engine thread runs Execute and everything it calls. Any
// thread may post records (the Post* operations, the worker handlers),
// call RequestStop and read the getters (atomics or the protocol's own
// snapshots). The main thread sets the events and settings in the creation
// hook or before NetworkEnabled is switched on, and serves the engine's
// synchronised event calls (CheckSynchronize) while it waits for it.
//
// The source is split by concern: nuv_kav_cli_mngr.cpp (thread loop and
// stop), _create (workers and their events), _dispatch (logging, posting,
// the queue's records), _settings (radio lines, settings, one-shot
// system-manager requests), _link (connect, login, reconnect, session
// outcomes), _transmit (carrier and transmission), _receive (hook scripts
// and received speech), _sounds (sound modes), _announce (announcements
// and DTMF).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/nuv_kav_cli_net_sound_obj.h"
#include "audio/nuv_kav_dsp.h"
#include "audio/nuv_kav_hpf.h"
#include "audio/nuv_kav_paudio.h"
#include "audio/nuv_kav_radio_ifc.h"
#include "audio/nuv_kav_signaler.h"
#include "audio/nuv_kav_sound_reader.h"
#include "audio/nuv_kav_sound_writer.h"
#include "engine/nuv_kav_cli_announce.h"
#include "engine/nuv_kav_cli_dtmf.h"
#include "engine/nuv_kav_executor.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fifo_string_u_ts.h"
#include "foundation/nuv_pool_buffers.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"
#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_kav_cli_checkmain.h"
#include "net/nuv_kav_cli_mngr_intf.h"
#include "net/nuv_kav_cli_mngr_queue.h"
#include "net/nuv_kav_cli_proto.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_clq.h"
#include "net/nuv_kav_conn_mk.h"
#include "net/nuv_kav_dyn_pass.h"
#include "net/nuv_kav_link_attr.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_qflat.h"
#include "net/nuv_kav_server.h"

namespace nuv {

// The engine's command codes (the record's Code on the engine queue).
enum TKAVManagerCommand : uint8_t {
    MCMD_TX_START = 3,
    MCMD_RECONNECT = 4,
    MCMD_CMDTHREAD_DONE = 21,
    MCMD_CMDTHREAD_ERROR = 22,
    MCMD_CHANNEL_REPLY_CODE = 23,
    MCMD_CHANNEL_REPLY_TEXT = 24,
    MCMD_SEND_MESSAGE = 25,
    MCMD_CLIENT_LIST = 26,
    MCMD_MESSAGE_SENT = 27,
    MCMD_MUTE = 28,
    MCMD_BLOCK = 29,
    MCMD_ADMIN = 30,
    MCMD_RIGHT = 31,
    MCMD_RIGHT_MARK = 32,
    MCMD_CONN_MODE = 33,
    MCMD_TALK_MODE = 34,
    MCMD_MOVE = 35,
    MCMD_SET_CARRIER = 36,
    MCMD_NOTICE = 37,
    MCMD_REOPEN_LOG = 39,
    MCMD_LISTENER_AMPLITUDE = 40,
    MCMD_LISTENER_COMMAND = 41,
    MCMD_RADIO_LINE = 42,
    MCMD_NETWORK_NAME = 43,
    MCMD_NETWORKS = 44,
    MCMD_AUDIO_CAPTURE_LEVEL = 45,
    MCMD_AUDIO_PLAY_LEVEL = 46,
    MCMD_AUDIO_STREAM_OPENED = 47,
    MCMD_AUDIO_STREAM_CLOSED = 48,
    MCMD_AUDIO_POOL_UNDERFLOW = 50,
    MCMD_DTMF_DIGIT = 51,
    MCMD_AUDIO_IDLE = 52,
    MCMD_AUDIO_REINITIALIZED = 53,
    MCMD_SERVER_AVAILABLE = 54,
    MCMD_CHECK_RESULT = 55,
    MCMD_SM_PROXY_ERROR = 56,
    MCMD_SM_CONNECTING = 57,
    MCMD_SM_CONNECTED = 58,
    MCMD_SM_ERROR = 59,
    MCMD_SM_PASSWORD_REQUESTED = 60,
    MCMD_SM_REGISTERED = 61,
    MCMD_SM_GOT_DYNAMIC_PASSWORD = 62,
    MCMD_SM_INVALID_STATIC_PASSWORD = 63,
    MCMD_PLAY_EXTERNAL_FILES = 70,
    MCMD_HOURS = 71,
    MCMD_RADIO_ENABLED = 67,
    MCMD_NETWORK_ENABLED = 68,
    MCMD_PROTO_RX_POOL_UNDERFLOW = 72,
    MCMD_PROTO_PROXY_CONNECTING = 73,
    MCMD_PROTO_PROXY_ERROR = 74,
    MCMD_PROTO_PROXY_CONNECTED = 75,
    MCMD_PROTO_PROTOCOL_ERROR = 76,
    MCMD_PROTO_DISCONNECTING = 77,
    MCMD_PROTO_DISCONNECTED = 78,
    MCMD_PROTO_PEER_DISCONNECTED = 79,
    MCMD_PROTO_HANDSHAKE_REQUEST = 80,
    MCMD_PROTO_HANDSHAKED = 81,
    MCMD_PROTO_CONNECTING = 82,
    MCMD_PROTO_CONNECTED = 83,
    MCMD_PROTO_TIMED_OUT = 84,
    MCMD_PROTO_CONNECT_ERROR = 85,
    MCMD_PROTO_LOGIN_WRONG = 86,
    MCMD_PROTO_LOGIN_BLOCKED = 87,
    MCMD_PROTO_LOGIN_DUPLICATE = 88,
    MCMD_PROTO_LOGIN_ERROR = 89,
    MCMD_PROTO_KEEP_ALIVE = 90,
    MCMD_PROTO_TX_REJECTED = 91,
    MCMD_PROTO_TX_APPROVED = 92,
    MCMD_PROTO_MESSAGE_RECEIVED = 93,
    MCMD_PROTO_BLOCKED_LIST = 94,
    MCMD_PROTO_MUTED_LIST = 95,
    MCMD_PROTO_ADMIN_LIST = 96,
    MCMD_PROTO_ACCESS_LIST = 97,
    MCMD_PROTO_MODES = 98,
    MCMD_PROTO_NOTICES = 99,
    MCMD_PROTO_LOGIN_PHASE1 = 100,
    MCMD_PROTO_LOGGED_IN_PHASE1 = 101,
    MCMD_PROTO_LOGIN_PHASE2 = 102,
    MCMD_PROTO_LOGGED_IN_PHASE2 = 103,
    MCMD_PROTO_LOGIN_PHASE3 = 104,
    MCMD_PROTO_LOGGED_IN_PHASE3 = 105,
    MCMD_PROTO_LOGGED_IN = 106,
    MCMD_PROTO_NETWORKS_LIST = 107,
    MCMD_PROTO_UNKNOWN_MARKER = 108,
    MCMD_PROTO_RX_ABORTED = 109,
    MCMD_PROTO_NETWORK_CHANGED = 110,
    MCMD_PROTO_RX_DATA = 111,
    MCMD_PROTO_RX_TIME_ALIGN_SKIPPED = 112,
    MCMD_PROTO_ACTIVITY = 113,
    MCMD_PROTO_TX_ABORTED_BY_SERVER = 114,
    MCMD_PROTO_TX_DATA_ENDED = 115,
    MCMD_PROTO_TX_REQUEST_REFUSED = 116,
    MCMD_READER_BLOCKS_READY = 117,
    MCMD_READER_SOUND_FINISHED = 118,
    MCMD_READER_SERVICE_SOUND_STARTED = 119,
    MCMD_READER_EXTERNAL_SOUND_STARTED = 120,
    MCMD_READER_ERROR = 121,
    MCMD_LOG_TEXT = 123,
};

// Link states and their attribute bits.
enum TKAVLinkState : uint8_t {
    LS_NONE = 0,
    LS_OFFLINE = 1,
    LS_DISCONNECTING = 2,
    LS_GETTING_PASSWORD = 3,
    LS_CONNECTING = 4,
    LS_ONLINE = 5,
    LS_TX = 6,
    LS_TX_ENDING = 7,
    LS_TX_REQUESTED = 8,
    LS_RX_ENDING = 9,
    LS_RX = 10,
};
enum TKAVLinkAttribute : uint32_t {
    LA_ONLINE = 0x001,
    LA_RX = 0x004,
    LA_TX_ALLOWED = 0x008,
    LA_NO_CARRIER_SAMPLING = 0x020,
    LA_RX_HOLD = 0x040,
    LA_BUSY = 0x080,
    LA_TX = 0x100,
    LA_CARRIER_ENDS_CAPTURE = 0x200,
};
uint32_t LinkStateAttributes(uint8_t state) noexcept;

enum TKAVBackupMode : uint8_t { bm_MAIN, bm_BACKUP, bm_FORCED };
enum TKAVPasswordUsage : uint8_t { pu_Static = 0, pu_DynamicNew = 1, pu_DynamicOld = 2 };
enum TKAVTxOutcome : uint8_t { TXO_NONE = 0, TXO_NO_CONNECTION = 1, TXO_ERROR = 2, TXO_REJECTED = 3 };
enum TKAVSoundMode : uint8_t {
    msm_Normal = 0,
    msm_Service,
    msm_RadioBOT,
    msm_RadioEOT,
    msm_Hour,
    msm_HourExt,
    msm_Annon,
    msm_AnnonExt,
    msm_ExtFile,
    msm_Conn,
    msm_ConnExt,
    msm_Transit,
};

// "NORMAL", "SERVICE", ... "TRANSIT"; "UNKNOWN" for any other value.
const char16_t* SoundModeText(uint8_t mode) noexcept;

// Create flags of the engine.
inline constexpr uint32_t KAV_MNGR_NO_AUDIO = 0x01;
inline constexpr uint32_t KAV_MNGR_NO_ABORT_TEXT = 0x04;
inline constexpr uint32_t KAV_MNGR_NO_HOURS = 0x08;
inline constexpr uint32_t KAV_MNGR_NO_DTMF = 0x10;
inline constexpr uint32_t KAV_MNGR_NO_AGC = 0x20;
inline constexpr uint32_t KAV_MNGR_NO_HPF = 0x40;
inline constexpr uint32_t KAV_MNGR_LISTENER_OPTION = 0x80;

// "LP=...; WT=...; PT=...; ST=..." of a reception or transmission.
UnicodeString FormatLoopStatistics(uint32_t periodMs, int32_t audioMs, int32_t loops, int32_t waits);


class TKAVCLIListenerSNPS;
class TKAVCLICommandThread;
class TKAVCommandChannelEngine;

class TKAVManager : public TNuvThread, public TKAVChannelReplyIntf, public TKAVRadioIfcOwner {
public:
    static constexpr int32_t kPoolBufferSize = 1281;
    static constexpr int32_t kPoolBufferCount = 750;
    static constexpr int32_t kBatchSize = 32;
    static constexpr int32_t kLoopWaitMs = 130;
    static constexpr int32_t kLogLineLimit = 500;
    // Snapshots of the client list waiting for the frame: only the newest is
    // ever taken, so older ones beyond this are released at once.
    static constexpr int32_t kClientListsKept = 16;
    static constexpr uint32_t kRepeatSummaryMs = 1000;
    static constexpr int32_t kLineRefreshMs = 500;

    using TNotify = TNuvEvent<void()>;
    using TText = TNuvEvent<void(const UnicodeString&)>;
    using TInt = TNuvEvent<void(int32_t)>;
    using TStats = TNuvEvent<void(int32_t, int32_t, int32_t, int32_t)>;
    using TCreatedHook = TNuvEvent<void(TKAVManager&)>;

    // The thread starts when construction is complete; onCreated runs first
    // (in the caller's thread) so that events and the clock are set before
    // anything can fire. The sections must outlive the engine.
    TKAVManager(uint32_t createFlags, const TKAVSetupSectionRefs& sections, const UnicodeString& configFileName,
                const AnsiString& ignoreListFileName, const TCreatedHook& onCreated,
                const AnsiString& audioOutputFileName, TConverterPlatformObject codePageSource);
    // Ends the thread when it still runs, then frees every worker in order.
    ~TKAVManager() override;

    // Set in the creation hook: runs once every worker exists, just before
    // the thread starts, so the owner hands over its settings (server,
    // login, radio times ...) before the loop can read them.
    TCreatedHook OnBeforeStart;

    // ---- Time seam: the monotonic millisecond tick the loop reads. Set in
    // the creation hook only (tests drive the timers with it).
    TNuvEvent<uint32_t()> TickSource;

    // ---- Timing probes of received speech (benchmarks), handed to the
    // workers as they are created, so set in the creation hook only: a
    // block read from the socket (protocol thread), handed to the audio
    // thread (engine thread), written to the device (audio thread).
    TBlockProbe OnRxBlockProbe;
    TBlockProbe OnPlayQueuedProbe;
    TBlockProbe OnPlayWrittenProbe;

    // ---- Sound-card seam: the stream calls of the audio thread, for tests
    // that stand in for a card that hangs or fails (PortAudio when empty).
    // Set in the creation hook only; it must outlive the engine.
    TPaStreamApi* AudioStreamApi = nullptr;
    // ---- Audio-report seam: called with the audio thread once the engine
    // has bound its events, before the thread runs, for tests that post
    // the thread's reports themselves in an order a race produces. Set in
    // the creation hook only.
    TNuvEvent<void(TKAVAudioPA&)> OnAudioCreated;

    // ---- Stop ---------------------------------------------------------------
    // The first reason wins; any thread.
    void RequestStop(const UnicodeString& reason);
    UnicodeString StopReason() const;
    void TerminateAndWait();
    // Waits up to 3 s for every worker thread; raises "Threads are not
    // started in time".
    void WaitThreadsStarted();

    // ---- Settings (creation hook or before the run) --------------------------
    void SetLoginInfo(TKAVLoginInfo* info);
    void SetMainServer(TKAVServer* server);
    void SetNetworkName(const UnicodeString& name);
    void SetVisibleStatus(int32_t status);
    void SetPretendVersion(int32_t version);
    void SetTxStartGap(int32_t value);
    void SetServerReconnectCount(int32_t count);
    void SetServerReconnectInterval(int32_t ms);
    void SetInvalidPasswordGuardTime(int32_t minutes);
    void SetDtmfTimeout(int32_t seconds);
    void SetDtmfReconnectInterval(int32_t ms);
    void SetCtcssWakeTime(int32_t ms);
    void SetCourtesyDelay(int32_t ms);
    void SetSquelchSettlingTime(int32_t ms);
    void SetSkipShortTime(int32_t ms);
    void SetAudioDeadTimeout(int32_t seconds);
    void SetAudioDeadInterval(int32_t seconds);
    void SetManagerSettings(const TSection_Manager& manager);
    void SetBackupServerMode(TKAVBackupServerMode mode) { backupServerMode_ = mode; }

    // ---- Voice relay settings (creation hook or before the run) ----------------
    // [Radio] carrier detector: catch and lost times (clamped to 0..5000 ms),
    // the COS and PTT switches, the detector reset after a rejected request.
    void SetCarrierTimes(int32_t catchMs, int32_t lostMs);
    void SetCosEnabled(bool on) { cosDisabled_.store(!on, std::memory_order_release); }
    void SetPttEnabled(bool on) { pttEnabled_.store(on, std::memory_order_release); }
    void SetResetCosDetectorOnTxReject(bool on, int32_t delayMs);
    // The level-meter tool: captured blocks go back to the pool here and
    // their peak becomes the reported level.
    void SetMeterMode(bool on) { meterMode_ = on; }
    int32_t CarrierCatchTime() const noexcept { return carrierCatchMs_; }
    int32_t CarrierLostTime() const noexcept { return carrierLostMs_; }

    // ---- Getters (any thread) ---------------------------------------------------
    uint8_t LinkState() const noexcept { return linkState_.load(std::memory_order_acquire); }
    uint32_t LinkAttributes() const noexcept { return LinkStateAttributes(LinkState()); }
    uint32_t UptimeSeconds() const noexcept { return uptimeSeconds_.load(std::memory_order_acquire); }
    bool NetworkEnabled() const noexcept { return networkEnabled_.load(std::memory_order_acquire); }
    bool RadioEnabled() const noexcept { return radioEnabled_.load(std::memory_order_acquire); }
    bool PttKeyed() const noexcept { return pttKeyed_.load(std::memory_order_acquire); }
    bool LightOn() const noexcept { return lightOn_.load(std::memory_order_acquire); }
    bool ConnectLineOn() const noexcept { return connectOn_.load(std::memory_order_acquire); }
    bool PttEnabled() const noexcept { return pttEnabled_.load(std::memory_order_acquire); }
    bool CosDisabled() const noexcept { return cosDisabled_.load(std::memory_order_acquire); }
    int32_t AttemptsLeft() const noexcept { return attemptsLeft_.load(std::memory_order_acquire); }
    uint8_t PasswordUsage() const noexcept { return passwordUsage_.load(std::memory_order_acquire); }
    bool AudioDead() const noexcept { return audioDead_.load(std::memory_order_acquire); }
    uint8_t AccessLevel() const noexcept { return accessLevel_.load(std::memory_order_acquire); }
    uint8_t SoundMode() const noexcept { return soundMode_.load(std::memory_order_acquire); }
    TKAVBackupMode GetServerKind() const noexcept;
    bool ExecutorDone() const noexcept { return executorDone_.load(std::memory_order_acquire); }
    int32_t ServerReconnectCount() const noexcept { return reconnectCount_; }
    int32_t ServerReconnectInterval() const noexcept { return reconnectInterval_; }
    int32_t InvalidPasswordGuardTimeMin() const noexcept { return guardTimeMin_; }
    int32_t DtmfTimeoutSec() const noexcept { return dtmfTimeoutSec_; }
    int32_t DtmfReconnectInterval() const noexcept { return dtmfReconnectInterval_; }
    int32_t CtcssWakeTime() const noexcept { return ctcssWakeTime_; }
    int32_t CourtesyDelay() const noexcept { return courtesyDelay_; }
    int32_t SquelchSettlingTime() const noexcept { return squelchSettlingTime_; }
    int32_t SkipShortTime() const noexcept { return skipShortTime_; }
    int32_t SkipShortBlocks() const noexcept { return skipShortBlocks_; }
    int32_t AudioDeadTimeoutSec() const noexcept { return audioDeadTimeoutMs_ / 1000; }
    int32_t AudioDeadIntervalSec() const noexcept { return audioDeadIntervalMs_ / 1000; }
    UnicodeString RegisteredEMail() const;
    bool PopLogLine(UnicodeString& line) { return logTexts_.Pop(line); }
    int32_t LogLineCount() const { return logTexts_.Count(); }
    TKAVClientsArrayRef PopLatestClientList();

    // ---- Server data, messages and sounds for the frame --------------------
    // The frame calls these in its event handlers (the engine thread waits in
    // the synchronised call meanwhile). Numbers are the protocol's atomics,
    // texts and lists copies taken under its lock, so a list never changes
    // under its reader.
    UnicodeString GetNetworkName() const;  // active network when logged in, else the configured one
    UnicodeString GetServerHost() const { return protocol_->ServerHost; }
    int32_t GetServerPort() const { return protocol_->ServerPort; }
    UnicodeString GetServerPeerAddress() const;  // empty through a proxy
    uint32_t GetServerFeatures() const noexcept { return protocol_->ServerFeatures(); }
    int32_t GetSpeechLimitTime() const noexcept { return protocol_->TalkTimeLimit(); }
    int32_t GetServerManagerMode() const noexcept { return protocol_->ServerMode(); }
    int64_t GetServerUptime() const noexcept { return protocol_->ServerUptime(); }
    UnicodeString GetServerFamilyVersion() const { return protocol_->ServerVersionText(); }
    UnicodeString GetServerMessage() const { return protocol_->ServerMessage(); }
    uint8_t GetAccessLevel() const noexcept { return AccessLevel(); }
    int32_t GetClientCount() const noexcept { return protocol_->ClientCacheSize(); }
    TKAVBlockMuteArray GetBlockedClients() const { return protocol_->BlockedClients(); }
    TKAVBlockMuteArray GetMutedClients() const { return protocol_->MutedClients(); }
    TKAVAdminsArray GetAdmins() const { return protocol_->Admins(); }
    TKAVRightsArray GetAccessList() const { return protocol_->AccessList(); }
    TKAVModesArray GetModes() const { return protocol_->Modes(); }
    TKAVNetworksArray GetNetworks() const { return protocol_->Networks(); }
    TKAVNoticesArray GetNotices() const { return protocol_->Notices(); }
    UnicodeString GetServiceSoundFile(TKAVServiceSound kind) const { return soundReader_->GetServiceSoundFile(kind); }
    // The audio thread's two skipped-play counters, then zeroed; both 0
    // without an audio thread. The engine's log summary takes them at each
    // pass, so another caller sees only what came since.
    void TakeSkippedPlayCounts(uint32_t& droppedByLimit, uint32_t& refusedByQueue);
    // The next received text message, or null; the caller owns it.
    std::unique_ptr<TKAVMessage> PopIncomingMessage() { return protocol_->PopReceivedMessage(); }
    // The name of an external sound that started; false when none.
    bool PopStartedExternalSound(UnicodeString& name) { return soundReader_->PopStartedExternalFile(name); }
    // Settings (before the run, or from the engine's event handlers).
    void SetCaptureGain(float gain);
    // The [Internet] section into the connection maker; before the network
    // is switched on (connections read the maker while they connect).
    void ApplyInternetSettings(const TKAVInternetParameters& internet);
    const TKAVConnectionMaker& ConnectionMaker() const { return *connectionMaker_; }
    // Online: the protocol sends the message and owns it; otherwise it is
    // freed. Any thread (it only queues).
    void SendMessage(std::unique_ptr<TKAVMessage> message);
    // Code 25: the command channel's message (the engine owns it from now on).
    void PostSendMessageRequest(std::unique_ptr<TKAVMessage> message, void* requester, int32_t number);
    // A message sent for the command channel (code 27); the handler owns it.
    // Without a handler the engine frees it.
    TNuvEvent<void(std::unique_ptr<TKAVMessage>)> OnMessageSent;

    // ---- Workers (tests and the run object) ---------------------------------
    TKAVProtocol& Protocol() { return *protocol_; }
    TKAVSignaler& Signaler() { return signaler_; }
    TNuvPoolBuffers& Pool() { return *pool_; }
    TKAVQueueFlat& RxRing() { return *rxRing_; }
    TKAVExecutorProcess& Executor() { return *executor_; }
    TKAVSoundReader& SoundReader() { return *soundReader_; }
    TKAVCLIManagerQueue& Queue() { return *queue_; }
    TKAVClientListQueue& ClientLists() { return *clientLists_; }
    TKAVAudioPA* Audio() { return audio_.get(); }
    TKAVCheckMain& Checker() { return *checker_; }
    // The command channel's workers; null unless [Command] enables a port.
    TKAVCLIListenerSNPS* Listener() { return listener_.get(); }
    TKAVCLICommandThread* CommandThread() { return commandThread_.get(); }
    // [System] LogChannelCommands as the command thread reads it (set
    // before any thread runs).
    bool LogChannelCommands() const noexcept { return logChannelCommands_; }
    TKAVDynamicPassword& DynPass() { return *dynPass_; }

    // ---- Radio lines (main thread, while the engine thread leaves them) -----
    bool CreateRadioLine(TKAVIfcSignalType kind, const UnicodeString& spec, UnicodeString& errorText);
    void CreateStaticLines(const UnicodeString& specList, TKAVIfcErrorList& errors);
    void FreeRadioLine(TKAVIfcSignalType kind) { signaler_.FreeLine(kind); }
    void FreeStaticLines() { signaler_.FreeStaticLines(); }
    void CloseRadioLines();
    // Caller's thread before and after the run; command 67 during it.
    void SetRadioEnabled(bool on);

    // ---- Posting (any thread) ----------------------------------------------------
    void Post(uint8_t code, uint8_t byteArg = 0, int32_t int1 = 0, int32_t int2 = 0,
              const UnicodeString& text1 = {}, const UnicodeString& text2 = {});
    void PostRecord(std::unique_ptr<TKAVCLIManagerQueueRecord> record);
    void PostLogText(const UnicodeString& text);
    void PostLogLine(const UnicodeString& text) { PostLogText(text); }
    void PostReopenLog() { Post(MCMD_REOPEN_LOG); }
    void PostSetRadioEnabled(bool on) { Post(MCMD_RADIO_ENABLED, on ? 1 : 0); }
    void PostSetNetworkEnabled(bool on) { Post(MCMD_NETWORK_ENABLED, on ? 1 : 0); }
    void PostReconnect(void* requester, int32_t number);
    void PostRadioLineRequest(void* requester, int32_t number, uint8_t subCommand);
    void PostNetworkNameRequest(void* requester, int32_t number);
    void PostNetworksRequest(void* requester, int32_t number);
    void PostSetCarrier(void* requester, int32_t number, bool on);
    void PostCommandThreadError(void* thread, const UnicodeString& text);
    void PostCommandThreadDone(void* thread);
    void PostChannelReplyCode(uint8_t code, void* replyTarget, int32_t requestNumber) override;
    void PostChannelReplyText(void* replyTarget, int32_t requestNumber, const AnsiString& text) override;
    // Wakes the loop at once (a pass runs, then it waits again).
    void Wake() { waiter_->Signal(); }

    // ---- One-shot system-manager requests (register, dynpass) ---------------
    // Called in the run object's thread while the network is off, after
    // SetManagerSettings: the request thread is filled from the account and
    // started, and its answers come back as the system-manager records, whose
    // handlers report through the events (each with its ends-request flag).
    // The manager's host and port come from the manager settings; the account
    // charset (UTF-8 when none) is the one of the request's texts. Raise
    // "busy" while a request runs.
    void RequestStaticPassword(const TKAVAccount& account);
    void RequestDynamicPassword(const TKAVAccount& account, const UnicodeString& serverHost, int32_t serverPort);
    // Of the last one-shot request: 0 no password arrived, 1 the stored one
    // came again, 2 a new one (handed to OnDynamicPasswordSaved).
    uint8_t RequestResult() const noexcept { return requestResult_.load(std::memory_order_acquire); }

    // ---- TKAVRadioIfcOwner: the CTRL interface's carrier input ------------
    uint8_t GetControlFlag() const override { return controlFlag_.load(std::memory_order_acquire); }
    void ClearControlFlag() override { controlFlag_.store(0, std::memory_order_release); }

    // ---- Events (set in the creation hook; fired through Synchronize) -----
    TNotify OnLogText, OnReopenLog, OnTerminated;
    TNuvEvent<void(uint8_t, const UnicodeString&, int32_t)> OnProxyConnecting;
    TNotify OnProxyConnected;
    TNuvEvent<void(uint8_t, const UnicodeString&)> OnProxyConnectError;
    TNuvEvent<void(const UnicodeString&, int32_t)> OnServerConnecting;
    TNotify OnServerConnected;
    TText OnServerConnectError;
    TNuvEvent<void(int32_t, const UnicodeString&, const UnicodeString&)> OnServerProtocolError;
    TNuvEvent<void(uint8_t, const UnicodeString&, const UnicodeString&)> OnLoginWrongPassword;
    TText OnLoginBlocked, OnLoginError, OnLoginDuplicate;
    TNuvEvent<void(int32_t, const UnicodeString&)> OnHandshakeRequest;
    TNuvEvent<void(int32_t, int32_t, const UnicodeString&)> OnHandshaked;
    TNotify OnLoginPhase1, OnLoginPhase2, OnLoginPhase3;
    TNuvEvent<void(uint8_t)> OnLoggedInPhase1;
    TNotify OnLoggedInPhase2, OnLoggedInPhase3, OnLoggedIn, OnServerMessage, OnNetworkChanged;
    TNuvEvent<void(uint8_t)> OnUnknownMarker;
    TNotify OnKeepAlive, OnDisconnecting, OnDisconnected, OnPeerDisconnected;
    TNotify OnServerTimedOut, OnServerTimeoutHard, OnSessionExpired;
    TNuvEvent<void(bool)> OnBackupModeChanged;
    TNuvEvent<void(uint8_t, const UnicodeString&, int32_t, uint8_t, const UnicodeString&)> OnServerCheckResult;
    TNuvEvent<void(bool)> OnNetworkSwitched;
    TNuvEvent<void(const UnicodeString&, int32_t, const UnicodeString&)> OnSwitchServer;
    TNotify OnClientList;
    TInt OnBlockedList, OnMutedList, OnAdminList, OnAccessList, OnModes, OnNotices, OnNetworksList;
    TNotify OnMessageReceived;
    TNuvEvent<void(const TKAVClientRec&)> OnRxStarted;
    TStats OnRxStopped;
    TNotify OnRxAborted;
    TInt OnRxTimeAlignSkipped;
    TNotify OnRxPoolUnderflow;
    TNotify OnTxRejected, OnTxApproved, OnTxDataEnded, OnTxRequested, OnTxRequestDiscarded;
    TNotify OnCarrierOn, OnCarrierOff;
    TStats OnTxStopped, OnTxAbortedByServer;
    TNotify OnPttChanged, OnLightChanged, OnConnectLineChanged;
    TNuvEvent<void(uint8_t)> OnServiceSoundStarted;
    TNotify OnExternalSoundStarted;
    TInt OnCaptureLevel, OnPlayLevel;
    TNotify OnAudioPoolUnderflow, OnAudioReinitialized, OnAudioNotResponding, OnAudioThreadNotFinished;
    TNotify OnSystemManagerRequestStart;
    TNuvEvent<void(const UnicodeString&, int32_t)> OnSystemManagerConnecting;
    TNotify OnSystemManagerConnected;
    TNuvEvent<void(int32_t, const UnicodeString&, const UnicodeString&)> OnSystemManagerError;
    TText OnInvalidStaticPassword, OnDynamicPasswordRequested, OnStaticPasswordRequested;
    TNotify OnRegistered;
    TNuvEvent<void(const UnicodeString&, const UnicodeString&, TKAVLoginInfo&)> OnFindDynamicPassword;
    TNuvEvent<void(const UnicodeString&, bool)> OnGotDynamicPassword;
    TNuvEvent<void(const UnicodeString&, const UnicodeString&, const UnicodeString&, bool)> OnDynamicPasswordSaved;

    // ---- Sound modes, announcements and DTMF commands ---------------------
    // Events (set in the creation hook; fired through Synchronize).
    TNuvEvent<void(uint8_t)> OnServiceSoundStopped;
    TNotify OnExternalSoundStopped, OnExternalSoundAborted, OnPlayBufferEmpty;
    // Time seam of the announcements: the local date and time. Set in the
    // creation hook only (tests replay any moment of the day with it).
    TNuvEvent<TDateTime()> LocalTimeSource;
    // [Radio] DtmfCommands (the run object, before the run).
    void SetDtmfCommands(const UnicodeString& text);
    const TKAVCLIDtmfCommands& DtmfCommands() const { return Dtmf.DtmfCommands; }
    // Queues an external file for command 70 (any thread: the player's
    // name FIFO has its own lock).
    void AddExternalFile(const UnicodeString& path) { soundReader_->AddExternalFile(path); }
    void PostPlayExternalFiles() { Post(MCMD_PLAY_EXTERNAL_FILES); }
    void PostPlayHour(const UnicodeString& name) { Post(MCMD_HOURS, 0, 0, 0, name); }

protected:
    void Execute() override;

private:
    // ---- Construction ------------------------------------------------------
    void ReadSettings();
    void CreateObjects(const AnsiString& ignoreListFileName, const AnsiString& audioOutputFileName,
                       TConverterPlatformObject codePageSource);
    void WireCallbacks();
    void WireAudioEvents(TKAVAudioPA& audio);

    // ---- Loop --------------------------------------------------------------
    uint32_t Tick() const { return TickSource ? TickSource() : GetTickMs(); }
    void MainLoop();
    void LoopPass();
    void ExpireGuards();
    void RefreshLines();
    void NetworkStep();
    void AudioWatchdog();
    void SessionStep();
    void StopWorkers();
    void Pump();
    template <class Done>
    void PumpUntil(const Done& done);

    // ---- Dispatch ----------------------------------------------------------
    void DispatchQueue();
    void Execute(TKAVCLIManagerQueueRecordPtr& r);
    bool SessionReportIsStale(const TKAVCLIManagerQueueRecord& r) const;
    void ForwardOrRefuse(TKAVCLIManagerQueueRecordPtr& r);
    void ReplyChannelCode(uint8_t code, void* requester, int32_t number);
    void ChannelConnection(TKAVCLIManagerQueueRecordPtr& r);
    // The requester is the command thread and the number its current one.
    bool ChannelCurrent(void* requester, int32_t number) const;
    void ReplyChannelText(void* requester, int32_t number, const AnsiString& text);
    void CreateCommandChannel();
    void StartCommandChannel();
    void RadioLineRequest(TKAVCLIManagerQueueRecord& r);
    void RewritePtt();
    void AudioProgress(bool refresh);
    // Code 27: the sent message goes to OnMessageSent.
    void MessageSent(TKAVCLIManagerQueueRecord& r);

    // ---- Logging and events --------------------------------------------------
    void LogLine(const UnicodeString& text);
    void FlushLog();
    template <class Ev, class... A>
    void Fire(const Ev& ev, const A&... args) {
        if (!ev) return;
        Synchronize([&] { ev(args...); });
    }
    // Worker handlers: a log line from any thread, its text escaped (a
    // worker's text may quote what a peer sent).
    std::function<void(const UnicodeString&)> Logger(const char16_t* prefix);
    std::function<void()> Poster(uint8_t code);
    // A server's client record for a log line: "OCBDNI" columns. Its texts
    // reach the log through Logger, which escapes them. Any thread.
    UnicodeString ClientRecLogText(const TKAVClientRec& rec) const;
    // A notice: a record that only says "look again" (new data in the ring,
    // a keep-alive, a log line waiting), which a peer can trigger as fast as
    // it sends. At most one of each code waits in the queue, carrying the
    // latest argument, so no flood of them can grow the queue or hold up
    // the records behind it. Any thread.
    void Notice(uint8_t code, int32_t int1 = 0);
    std::function<void()> NoticePoster(uint8_t code);
    // A warning a peer can repeat at any rate: the first is reported in
    // full; those that follow within a second are counted and summarised
    // once a second while they keep coming. A warning without a record of
    // its own (dropped text messages, recorder audio) is looked for at each
    // pass and reported with its count from the first.
    struct TRepeatedWarning {
        std::atomic<int64_t> incoming{0};  // added by the reporting thread
        bool active = false;               // the rest: engine thread
        uint32_t since = 0;
        int64_t counted = 0;
    };
    // Takes what came in; true when this occurrence is reported in full.
    // shown: what that report names itself (the rest is summarised).
    bool NoteRepeat(TRepeatedWarning& w, int64_t shown = 0);
    void SummariseRepeats();
    // A protocol report that belongs to a session (connect, login, end),
    // stamped with the session's number; posted on the protocol thread.
    void PostSessionReport(uint8_t code, uint8_t byteArg = 0, int32_t int1 = 0, int32_t int2 = 0,
                           const UnicodeString& text1 = {}, const UnicodeString& text2 = {});
    std::function<void()> SessionPoster(uint8_t code);
    static std::unique_ptr<TKAVCLIManagerQueueRecord> NewRecord(uint8_t code, uint8_t byteArg, int32_t int1,
                                                                int32_t int2, const UnicodeString& text1,
                                                                const UnicodeString& text2);

    // ---- Lines --------------------------------------------------------------
    void SetPtt(bool keyed);
    void SetLight(bool on);
    void SetConnectLine(bool on);
    void ReleasePtt();

    // ---- Link states and outcomes ----------------------------------------------
    void SetLinkState(uint8_t s) { linkState_.store(s, std::memory_order_release); }
    bool HasAttr(uint32_t a) const { return (LinkAttributes() & a) != 0; }
    void ChooseServer();
    void Connect();
    void LoginFailed(uint8_t reason);
    void FetchDynamicPassword();
    void FindStoredDynamicPassword();
    void GoOffline();
    void AbortLink();
    void Disconnect();
    void TrTimeout();
    void TrSessionExpired();
    void StartReconnectPause(int32_t ms);
    void ResetPasswordSource() { passwordUsage_.store(pu_Static, std::memory_order_release); }
    void RunInvalidStaticPasswordScript();
    bool DynamicPasswordsInUse() const { return manager_.DynamicPasswordMode != dpm_NO; }
    void SetNetworkEnabledStep(bool on);
    void MainServerBack();
    void SmProxyError(TKAVCLIManagerQueueRecord& r);
    void SmError(TKAVCLIManagerQueueRecord& r);
    void InvalidStaticPassword(TKAVCLIManagerQueueRecord& r);
    void GotDynamicPassword(TKAVCLIManagerQueueRecord& r);
    void LoggedIn();
    void ProxyError(TKAVCLIManagerQueueRecord& r);
    void ProtocolError(TKAVCLIManagerQueueRecord& r);
    void ConnectError(const UnicodeString& text);
    void ProtoDisconnecting();
    void ProtoDisconnected();
    void ProtoSessionEnded();
    void ProtoPeerDisconnected();
    void AbortVoice();
    void StopCurrentSound(const UnicodeString& reason);
    void PlayServiceSoundNow(TKAVServiceSound kind);
    bool DisconnectSoundWanted(bool wasOnline) const;

    // ---- Carrier and transmission ----
    void ResetCarrierDetector();
    void HandleCaptureLevel(int32_t value);
    void CheckCos(int32_t level);
    // The detector's verdicts: the carrier counts as present, or as gone.
    void CarrierCaught();
    void CarrierGone();
    void CarrierOn();
    void CarrierOff();
    void RadioBotStep();
    void RequestTxStart();
    void TxApproved();
    void TxRejected();
    void TxEndStep();
    void TxDataEnded();
    void TxAbortedByServer();
    void PumpTxCapture();

    // ---- Receive ring ---------------------------------------------------------------
    void ReadRing();
    void TakeClientLists();
    bool RingStep();
    void RxStartReceived();
    void StartRxPlayback(bool start, bool wasKeyed = false);
    void PlayRxBlocks(int32_t n);
    void RxStopReceived();
    void EndServerTalker();
    void TrPlayStop();
    void RxAborted();

    // ---- Voice relay: filters and levels of both directions, carrier
    // timers, squelch guard, hook scripts (engine thread only) ----
    void ReadVoiceSettings();
    // High-pass filter and AGC over n blocks in place, for the transmit
    // (input) or receive (output) side; returns the largest peak.
    int32_t ProcessVoiceBlocks(void* const* blocks, int32_t n, bool transmit);
    bool VoiceDspOn(bool transmit) const;
    // The side's filter and AGC start afresh at its next block.
    void RestartVoiceDsp(bool transmit);
    void ClearAgcActive() { rxAgcActive_ = txAgcActive_ = false; }
    void StartSquelchGuard();
    void PumpBackgroundCapture();
    void TxRequestRefused();
    // The end sound of a transmission with the squelch guard and AGC reset
    // around it; false when none played.
    bool TxEndSound(TKAVServiceSound kind);
    void RunRxScript(bool start, int32_t number);
    bool rxStopOwed_ = false;  // an RXSTART ran and its RXSTOP has not
    void RunTxScript(bool start, int32_t number);
    void RunHookScript(const char16_t* word, const UnicodeString* texts, int32_t number);

    TKAVAgcParams rxAgcParams_{}, txAgcParams_{};
    bool rxAgcActive_ = false, txAgcActive_ = false;
    TKAVAgcState agc_{};
    THPFData hpf_{};  // one state; the designed flags say for which side
    bool inHpfEnabled_ = false, outHpfEnabled_ = false;
    bool inHpfDesigned_ = false, outHpfDesigned_ = false;
    int32_t inHpfOrder_ = 40, outHpfOrder_ = 40;
    float inHpfGain_ = 1.0f;
    float dspScratch_[TKAVAudioPA::kBlockSamples] = {};
    int32_t carrierCatchMs_ = 0, carrierLostMs_ = 0;
    bool resetCosOnTxReject_ = false;
    int32_t resetCosDelayMs_ = 500;
    uint32_t catchTick_ = 0, lostTick_ = 0, resetTick_ = 0;
    int32_t squelchRemaining_ = 0;
    uint32_t squelchStart_ = 0;
    bool meterMode_ = false;

    // ---- Sections ------------------------------------------------------------------
    const TKAVSystemParameters& System() const { return sections_.System ? *sections_.System : defSystem_; }
    const TKAVSoundParameters& Sounds() const { return sections_.Sounds ? *sections_.Sounds : defSounds_; }
    const TKAVServerParameters& Server() const { return sections_.Server ? *sections_.Server : defServer_; }

    // ---- Settings and state ----------------------------------------------------
    const uint32_t createFlags_;
    const TKAVSetupSectionRefs sections_;
    const UnicodeString configFileName_;
    const TKAVSystemParameters defSystem_{};
    const TKAVSoundParameters defSounds_{};
    const TKAVServerParameters defServer_{};
    const TKAVWriterCfgParams defRecorder_{};
    const TKAVAudioParams defAudio_{};
    TSection_Manager manager_{};
    mutable std::mutex textLock_;  // stopReason_, registeredEMail_
    UnicodeString stopReason_;
    UnicodeString registeredEMail_;

    bool logExec_ = true, logPtt_ = false, logChannelCommands_ = false, logAudioStreamStartStop_ = false;
    std::atomic<uint32_t> uptimeSeconds_{0};
    uint32_t uptimeTick_ = 0;
    uint32_t now_ = 0;
    bool timedOut_ = false;
    uint32_t pttRefreshTick_ = 0, lightRefreshTick_ = 0, staticRefreshTick_ = 0, connectRefreshTick_ = 0;
    uint32_t audioProgressTick_ = 0;
    std::atomic<int32_t> audioDeadTimeoutMs_{5000}, audioDeadIntervalMs_{25000};
    std::atomic<bool> audioDead_{false};
    int32_t sessionMaxTime_ = 0, sessionRemaining_ = 0;
    uint32_t sessionTick_ = 0;
    uint32_t protoActivityTick_ = 0;
    int32_t channelRequestCounter_ = 0;
    // The command channel (engine thread; the listener's accept handlers
    // only post records). The link is what the command thread calls.
    std::unique_ptr<TKAVCommandChannelEngine> channelLink_;
    std::unique_ptr<TKAVCLIListenerSNPS> listener_;
    std::unique_ptr<TKAVCLICommandThread> commandThread_;
    std::atomic<bool> networkEnabled_{false}, radioEnabled_{false};
    std::atomic<uint8_t> linkState_{LS_NONE};
    std::atomic<bool> pttKeyed_{false}, lightOn_{false}, connectOn_{false};
    std::atomic<bool> pttEnabled_{true}, cosDisabled_{false};
    std::atomic<uint8_t> controlFlag_{0};
    std::atomic<uint8_t> accessLevel_{0};
    std::atomic<uint8_t> soundMode_{msm_Normal};
    std::atomic<bool> executorDone_{false};
    std::atomic<uint8_t> passwordUsage_{pu_Static};
    std::atomic<int32_t> attemptsLeft_{3};
    uint8_t loginOutcome_[3] = {0, 0, 0};
    bool pauseActive_ = false;
    uint32_t pauseStart_ = 0;
    int32_t pauseLength_ = 0;
    bool wasLoggedIn_ = false, loggedIn_ = false;
    uint8_t txOutcome_ = TXO_NONE;
    bool requestMode_ = false;
    uint32_t fetchStartTick_ = 0;
    bool scriptGuardArmed_ = false;  // the invalid-password script ran at scriptGuardTick_
    uint32_t scriptGuardTick_ = 0;
    UnicodeString ownClientId_;
    TKAVQueueFlatCmd current_;  // the PLAY_START being relayed
    TKAVClientRec talker_;
    UnicodeString talkerId_;
    uint32_t rxStartTick_ = 0;
    int32_t rxStats_[4] = {0, 0, 0, 0};
    int32_t clientCount_ = 0;
    bool lastCos_ = false, carrierActive_ = false, catchPending_ = false, lostPending_ = false;
    bool resetPending_ = false, txRefused_ = false;
    int32_t lastLevel_ = 0;
    // The settings below are written by the public setters in the caller's
    // thread, possibly while the loop runs and reads them.
    std::atomic<TKAVBackupServerMode> backupServerMode_{bsm_YES};
    std::atomic<int32_t> reconnectCount_{3}, reconnectInterval_{5000};
    std::atomic<int32_t> guardTimeMin_{20}, guardTimeMs_{20 * 60000};
    std::atomic<int32_t> dtmfTimeoutSec_{15}, dtmfReconnectInterval_{0};
    std::atomic<int32_t> ctcssWakeTime_{0}, courtesyDelay_{0}, squelchSettlingTime_{1};
    std::atomic<int32_t> skipShortTime_{0}, skipShortBlocks_{0};
    UnicodeString invalidPasswordScript_, rxTxHookScript_, networkName_;
    TKAVLoginInfo* loginInfo_ = nullptr;
    TKAVServer* mainServer_ = nullptr;

    // ---- One-shot system-manager requests ----------------------------------------
    void FillRequest(const TKAVAccount& account);
    std::atomic<uint8_t> requestResult_{0};

    // ---- Workers and containers (in creation order) ----------------------------
    std::unique_ptr<TKAVCLIManagerQueue> queue_;
    // Bounded: lines beyond the limit are counted into "<n> lines dropped".
    TFifoStringThreadSafeU logTexts_{16, kLogLineLimit};
    std::array<std::atomic<bool>, 256> noticePending_{};
    std::array<std::atomic<int32_t>, 256> noticeArg_{};
    TRepeatedWarning rxUnderflow_, rxSkipped_;  // in blocks
    TRepeatedWarning rxMessagesDropped_;       // text messages the frame had no room for
    TRepeatedWarning recorderDropped_;         // blocks the recorder had no room for
    TRepeatedWarning rxRingFull_;              // blocks the received-audio ring had no room for
    TRepeatedWarning recorderAhead_;           // blocks of a reception ahead of real time, not recorded
    TRepeatedWarning autoAnswersRefused_;      // private messages the full loop table left unanswered
    TRepeatedWarning playLimitDropped_;        // received blocks the playback latency limit dropped
    TRepeatedWarning playQueueRefused_;        // blocks the play queue refused
    std::unique_ptr<TNuvPoolBuffers> pool_;
    std::unique_ptr<TKAVSoundReader> soundReader_;
    std::unique_ptr<TKAVClientListQueue> clientLists_;
    std::unique_ptr<TKAVQueueFlat> rxRing_;
    TKAVLinkAttr linkAttr_;
    std::unique_ptr<TKAVConnectionMaker> connectionMaker_;
    std::unique_ptr<TWaiter2Socket> waiter_;
    std::unique_ptr<TNuvPoolFifo> txFifo_;
    std::unique_ptr<TKAVProtocol> protocol_;
    std::unique_ptr<TKAVDynamicPassword> dynPass_;
    TKAVSignaler signaler_;
    std::unique_ptr<TKAVCheckMain> checker_;
    TKAVCheckMainParameters checkerParams_;
    std::unique_ptr<TKAVExecutorProcess> executor_;
    std::unique_ptr<TKAVSoundWriter> recorder_;
    TKAVAudioPAPtr audio_;

    // ---- Sound modes: the engine's own sounds (engine thread) -----------------
    // Start a sound; false when it is disabled (the caller goes on without).
    bool StartSoundMode(uint8_t mode, TKAVServiceSound sound);
    void StartExternalFiles(uint8_t mode);
    void PlayConnectSound();
    // The login's last step: reception enabled now or after the connect sound.
    void AfterLoginSound();
    void FinishSoundMode();
    void SoundStep();
    void ServiceSoundStarted(uint8_t sound);
    // PTT on, LIGHT off and playback started unless already playing.
    void StartSoundPlayback();
    void ExternalSoundStarted();
    void HandleSoundFinished();
    void PumpReaderBlocks();
    void HandlePlayLevel(int32_t value);
    // Step 3 of the end of any playback (TrPlayStop), by sound mode.
    void PlayStopSoundStep(uint8_t linkState);
    // For the voice relay: the roger sound after a reception (the talker's
    // roger file when the table names one); the courtesy (or outcome) sound
    // after a transmission's data ended; an end sound of a transmission
    // (reject, error, no connection). Each returns whether a sound started;
    // the caller starts the squelch-settling guard. PlayCourtesySound runs
    // the deferred DTMF switch itself when no sound follows.
    bool PlayRogerSound();
    // The roger file of the talker heard last (the table's, else the default).
    void ChooseRogerFile();
    bool PlayCourtesySound();
    bool PlayTxEndSound(TKAVServiceSound sound);
    bool PlayRejectSound() { return PlayTxEndSound(csnd_Reject); }
    // A service sound sent to the server inside the TX stream (at most 125
    // blocks); false when the sound is disabled.
    bool StartTransitSound(TKAVServiceSound sound);
    // The TRANSIT sound is over (its last block queued, or the 125 sent):
    // back to NORMAL, and a finish of the transmission that waited for it
    // goes to the protocol.
    void EndTransitSound();
    bool finishAfterTransit_ = false;
    // A playback is under way (without an audio thread: a sound has started).
    bool PlaybackActive() const;
    void FireSoundStopped(uint8_t mode);
    // The connect sound (or its script's files) cut by a lost link: the
    // player stops and the sound that had started is reported ended.
    void AbortConnectSound(uint8_t mode);
    // The folder of an announcement or connect script's files.
    UnicodeString ScriptFilesFolder(uint8_t mode) const;
    // A configured file or folder without trailing slashes, resolved
    // against the program's folder.
    UnicodeString ExpandConfiguredPath(UnicodeString path) const;
    void StartScript(const UnicodeString& script, const UnicodeString& tempDir, const UnicodeString& word,
                     const UnicodeString& arg);

    // Stops the player; its reports posted before are dropped.
    void StopPlayer();
    std::atomic<uint32_t> soundEpoch_{0};  // player stops; read by the player's handlers
    bool soundStarted_ = false, soundFinished_ = false, ignoreDrained_ = false;
    int32_t transitBlocks_ = 0;
    uint8_t serviceSound_ = csnd_Courtesy;  // the service sound in progress
    std::unique_ptr<TKAVConnectSounds> connectSounds_;
    std::unique_ptr<TKAVRogerSounds> rogerSounds_;

    // ---- Announcements and DTMF commands (engine thread) ----------------------
    void InitAnnouncementsAndDtmf();
    int32_t CorrectedNow() const;
    void AnnouncementPass();
    void PlayHour(const UnicodeString& name);
    void PlayInformer();
    void NoteTraffic(uint32_t durationMs) { Ann.NoteTraffic(durationMs, Tick()); }
    void HandleDtmfDigit(char digit);
    bool ExecuteDeferredDtmf();
    void SwitchServer(const UnicodeString& host, int32_t port, const UnicodeString& network);

    TKAVCLIDtmfState Dtmf;
    TKAVAnnouncementState Ann;
};

}  // namespace nuv
