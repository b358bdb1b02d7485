// The socket connection: the connection primitives over one TCP socket and
// one event waiter. Every wait of the socket itself (connect, readable,
// writable) runs on the connection's waiter through the socket's wait
// hooks, so Wake from any thread reaches the owner wherever it blocks. It
// also turns the socket's proxy reports into events and exceptions, and
// reads the system proxy from the environment for the connection maker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_kav_conn.h"
#include "net/nuv_snps_blcksock.h"

namespace nuv {

class TKAVConnectionMaker;

// What the proxy variables of the environment say.
enum TKAVSystemProxyResult : uint8_t {
    ksp_None,     // unset or empty: connect directly
    ksp_Found,    // host and port (and perhaps credentials) found
    ksp_Invalid,  // set, but not a proxy address
};

// The system proxy as found in the environment. The credentials of a
// "user:password@" part are kept apart and never shown.
struct TKAVSystemProxy {
    UnicodeString Host;
    int32_t Port = 0;
    UnicodeString User;
    UnicodeString Password;
};

class TKAVConnSNPS : public TKAVConnection {
public:
    explicit TKAVConnSNPS(bool raiseOnPeerClose);
    ~TKAVConnSNPS() override;

    // True only while ConnectBlocking waits in the socket's connect.
    std::atomic<bool> Connecting{false};
    std::unique_ptr<TTCPBlockSocket> Socket;
    int32_t LastReceiveError = 0;
    int32_t LastSendError = 0;
    std::unique_ptr<TWaiter2Socket> Waiter;
    TWaiter2Resource* WaiterResource = nullptr;

    bool IsOpen() override;
    UnicodeString WriteErrorText() override;
    UnicodeString ReadErrorText() override;
    // Bytes the socket gathered past a proxy's reply come first: they are
    // the start of the server's stream.
    uint8_t Receive(void* buffer, int32_t length, int32_t& count) override;
    uint8_t Send(const void* buffer, int32_t length, int32_t& count) override;
    // From another thread than the owner's, CloseSocket and AbortSocket only
    // stop the socket (shut down both ways, stop flag, wake-up): the owner's
    // thread releases the descriptor and its registration at its next
    // connect or at destruction, so its running wait is never pulled away.
    void CloseSocket() override;
    void AbortSocket() override;
    AnsiString PeerAddressText() override;
    TWaiterResult Wait(int32_t ms) override;
    TWaiterResult WaitReadable(int32_t ms) override;
    TWaiterResult WaitWritable(int32_t ms) override;
    TWaiterResult WaitFor(int32_t ms, uint8_t events) override;
    void Wake() override;
    void ClearWake() override;
    int32_t LastSocketError() override;
    void ConnectBlocking() override;
    uint8_t ConnectAsyncStart() override;
    uint8_t ConnectAsyncPoll(uint32_t now) override;
    uint8_t ConnectAsyncWaitAt(uint32_t now) override;
    void ConnectAsyncReset() override;
    void ConnectAsyncReportError(int32_t code) override;
    bool IsSocketOpen() override;
    int32_t ConnectWaitMs() override;
    uint8_t ConnectWaitEvents() override;
    void SetConnectionParams(const TKAVConnectionParams& params) override;

    // The value of HTTP_PROXY, else of http_proxy, in UTF-16.
    static UnicodeString GetSystemProxyText();
    // Reads "[http://][user:password@]host:port[/]" (an IPv6 host in
    // brackets; nothing but one "/" after the port). Unset or empty:
    // ksp_None; anything else that does not give a host and a port
    // 1..65535: ksp_Invalid.
    static TKAVSystemProxyResult ReadSystemProxy(TKAVSystemProxy& proxy);
    // host:port of the environment; false when there is none or it is not
    // valid (ReadSystemProxy tells the two apart).
    static bool ParseSystemProxy(UnicodeString& host, int32_t& port);

protected:
    void DetachSocket();
    void PrepareConnect();
    // Raises EKAVErrorConnectError with the socket error text of the code
    // (behind the prefix), after closing the socket; nothing for code 0.
    void RaiseConnectFailure(int32_t code, const char* prefix);

private:
    bool OnOwnerThread() const;
    void StopFromOtherThread();
    void SetLiveFd(int32_t fd);
    void HandleSocketCreated(int32_t descriptor);
    bool WaitHook(uint8_t mask, uint32_t timeout, int32_t& err);
    void HandleSocketStatus(THookSocketReason reason, const UnicodeString& value);
    void HandleProxyStatus(TSocketProxyType type, THookSocketReason reason, const UnicodeString& value);
    void HandleTunnelAnswer(int32_t code, const AnsiString& text);

    // The descriptor another thread may shut down. The owner clears it under
    // the lock before the descriptor is closed, so a shutdown from another
    // thread can never reach a number the system has handed out again.
    std::mutex liveFdLock_;
    int32_t liveFd_ = -1;
    std::atomic<std::thread::id> owner_{};
    // Set by a Wake that found Connecting set.
    std::atomic<bool> wokenInConnect_{false};
};

// Fills fresh parameters from the maker for the server's use-proxy setting
// and hands them to the connection.
void ApplyConnectionMaker(TKAVConnection& connection, const TKAVConnectionMaker& maker, uint8_t useProxy);

}  // namespace nuv
