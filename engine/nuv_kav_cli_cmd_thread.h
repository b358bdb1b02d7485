// The daemon's command thread: owns the one command connection and the one
// amplitude connection the listener accepted, reads request lines from the
// first, turns each into a request to the engine and writes the answers,
// and writes amplitude lines to the second.
//
// Threads: the command thread alone touches the connections, the collector
// and the parse state. The engine thread calls PostAmplitude,
// PostListenerItem, PostAnswer, TerminateAndWake and reads
// CurrentConnectionNumber / HasCommandConnection / HasAmplitudeConnection
// (atomics). The thread reaches the engine only through
// TKAVCommandChannelEngine.
//
// Who may connect: only the daemon's own uid and root. A loopback port is
// open to every local account, so the owner of each accepted connection's
// peer socket is looked up (engine/nuv_kav_command_common) before it takes
// the slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/nuv_collector_socket.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"
#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_kav_cli_mngr_queue.h"
#include "engine/nuv_kav_cli_request.h"
#include "net/nuv_kav_cli_setup.h"

namespace nuv {

// What the command thread needs of the engine: its posting operations
// (each queues a record and wakes the engine; none waits) and two plain
// reads. `requester` is the command thread, `number` its connection number.
class TKAVCommandChannelEngine {
public:
    virtual ~TKAVCommandChannelEngine() = default;

    virtual void PostSendTextMessageRequest(void* requester, int32_t number, const UnicodeString& recipient,
                                            const UnicodeString& text) = 0;
    virtual void PostClientListRequest(void* requester, int32_t number) = 0;
    virtual void PostMuteRequest(void* requester, int32_t number, uint8_t mute, const UnicodeString& clientId,
                                 int32_t seconds) = 0;
    virtual void PostBlockRequest(void* requester, int32_t number, uint8_t block, const UnicodeString& clientId,
                                  int32_t seconds) = 0;
    virtual void PostAdminRequest(void* requester, int32_t number, uint8_t add, const UnicodeString& clientId) = 0;
    virtual void PostRightRequest(void* requester, int32_t number, uint8_t add, const UnicodeString& email) = 0;
    virtual void PostRightMarkRequest(void* requester, int32_t number, uint8_t mark, const UnicodeString& email) = 0;
    virtual void PostConnModeRequest(void* requester, int32_t number, int32_t mode) = 0;
    virtual void PostTalkModeRequest(void* requester, int32_t number, int32_t mode) = 0;
    virtual void PostMoveRequest(void* requester, int32_t number, const UnicodeString& clientId,
                                 const UnicodeString& network, int32_t seconds) = 0;
    virtual void PostSetCarrier(void* requester, int32_t number, bool on) = 0;
    virtual void PostNoticeRequest(void* requester, int32_t number, const UnicodeString& text) = 0;
    virtual void PostReconnect(void* requester, int32_t number) = 0;
    virtual void PostRadioLineRequest(void* requester, int32_t number, uint8_t subCommand) = 0;
    virtual void PostNetworkNameRequest(void* requester, int32_t number) = 0;
    virtual void PostNetworksRequest(void* requester, int32_t number) = 0;
    virtual void PostLogText(const UnicodeString& text) = 0;
    virtual void PostReopenLog() = 0;
    virtual void RequestStop(const UnicodeString& reason) = 0;
    virtual void PostLogLine(const UnicodeString& text) = 0;
    virtual void PostCommandThreadError(void* thread, const UnicodeString& text) = 0;
    virtual void PostCommandThreadDone(void* thread) = 0;

    // Plain reads of values the engine writes.
    virtual int64_t ChannelUptimeSeconds() const = 0;
    virtual bool ChannelLogCommands() const = 0;
};

class TKAVManager;
// The engine's side of TKAVCommandChannelEngine: each call becomes the
// engine's record of that request (the engine owns the link).
std::unique_ptr<TKAVCommandChannelEngine> MakeManagerChannelEngine(TKAVManager& engine);

// ---- The thread -----------------------------------------------------------

class TKAVCLICommandThread : public TNuvThread {
public:
    // Starts the thread at once.
    TKAVCLICommandThread(TKAVCommandChannelEngine& engine, const TSection_Command& section);
    ~TKAVCLICommandThread() override;

    // Engine thread: each queues a record and wakes the thread.
    void PostAmplitude(char letter, int32_t level);
    // Code 24 (ReplyText), 40 or 41 (Socket; 41 with the number in Int2).
    // The record belongs to the thread from now on.
    void PostListenerItem(TKAVCLIManagerQueueRecordPtr record);
    void PostAnswer(uint8_t code);
    void TerminateAndWake();

    // Read by the engine thread.
    int32_t CurrentConnectionNumber() const noexcept { return connectionNumber_.load(std::memory_order_acquire); }
    bool HasCommandConnection() const noexcept { return hasCommand_.load(std::memory_order_acquire); }
    bool HasAmplitudeConnection() const noexcept { return hasAmplitude_.load(std::memory_order_acquire); }

protected:
    void Execute() override;

private:
    struct Conn {
        int32_t Socket = -1;
        TWaiter2Resource* Resource = nullptr;
        bool CloseRequested = false;
    };

    void Pass();
    void HandleInbox();
    void HandleRecord(TKAVCLIManagerQueueRecord& r);
    void AcceptConnection(TKAVCLIManagerQueueRecord& r, bool command);
    static void OnWaiterEvent(TWaiter2EventInfo& info);
    void CommandReadable();
    // Dispatches one line; false when it is refused.
    bool Dispatch(const AnsiString& line);
    void Log(const UnicodeString& text);
    // Whole answer within Timeout2, else false.
    bool WriteAnswer(const char* p, size_t n);
    bool WriteAnswer(const AnsiString& s) { return WriteAnswer(s.data(), s.size()); }
    void WriteAmplitude(char letter, int32_t level);
    void CloseConn(Conn& c, std::atomic<bool>& flag);
    void CloseCommand() { CloseConn(command_, hasCommand_); }
    void CloseAmplitude() { CloseConn(amplitude_, hasAmplitude_); }
    void Push(std::unique_ptr<TKAVCLIManagerQueueRecord> r);

    TKAVCommandChannelEngine& engine_;
    std::unique_ptr<TWaiter2Socket> waiter_;
    std::unique_ptr<TCollectorSocket> collector_;
    TKAVCLIManagerQueue inbox_{32};
    Conn command_;
    Conn amplitude_;
    uint8_t state_ = 0;  // 0 ready for a request, 1 waiting for the engine's answer
    int32_t timeout1_;
    int32_t timeout2_;
    uint32_t now_ = 0;
    bool waitError_ = false;
    std::atomic<int32_t> connectionNumber_{-1};
    std::atomic<bool> hasCommand_{false};
    std::atomic<bool> hasAmplitude_{false};
};

}  // namespace nuv
