// The TCP listener thread of the local service ports (command channel and
// amplitude stream): one non-blocking listening socket per binding, all
// served by one event waiter; every accepted descriptor goes, with the
// peer's and the local address, to its binding's accept handler, which owns
// it from then on. Only loopback addresses can be bound.
//
// The owner's thread builds the object, adds the bindings and sets the
// events, then calls Start(). Afterwards it (or any thread) may call only
// StartListening, StopListening and TerminateAndWake; the owner stops the
// thread (TerminateAndWake, WaitFor) before destroying it, or lets the
// destructor do so. Every event and accept handler runs in the listener's
// thread and must hand its work on quickly.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"
#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_snps_blcksock.h"
#include "net/nuv_snps_types.h"

namespace nuv {

class TSynapseListenerThread;

// (descriptor, peer address, peer port, local address, local port, peer
// address kind: 0 IPv4, 1 IPv4-mapped IPv6, 3 other IPv6, binding name).
using TSynapseAcceptEvent =
    TNuvEvent<void(int32_t descriptor, const AnsiString& peerAddress, int32_t peerPort,
                   const AnsiString& localAddress, int32_t localPort, int32_t peerKind, const UnicodeString& name)>;

// One address and port to listen on. Only the listener's thread touches
// the socket and the flags once the thread runs.
class TSynapseBinding {
public:
    TSynapseBinding(const UnicodeString& name, const UnicodeString& address, const UnicodeString& port, bool ipv6,
                    bool ipv6Only, TSynapseAcceptEvent onAccept);

    UnicodeString Name;
    UnicodeString Address;  // numeric loopback address
    UnicodeString Port;     // decimal
    bool IPv6;
    bool IPv6Only;
    TSynapseAcceptEvent OnAccept;  // unset: accepted connections are closed
    std::unique_ptr<TTCPBlockSocket> Socket;  // while listening
    TWaiter2Resource* WaitResource = nullptr;
    bool Ready = false;  // the waiter saw a connection waiting
};

class TSynapseListenerThread : public TNuvThread {
public:
    using TOnNotify = TNuvEvent<void(TSynapseListenerThread* sender)>;
    using TOnBinding = TNuvEvent<void(TSynapseListenerThread* sender, TSynapseBinding* binding)>;
    using TOnListenError =
        TNuvEvent<void(TSynapseListenerThread* sender, TSynapseBinding* binding, const std::exception& error)>;
    using TOnError = TNuvEvent<void(TSynapseListenerThread* sender, const UnicodeString& text)>;

    // Default pause before the sockets are opened again after an error.
    static constexpr int32_t DefaultRelistenPauseMs = 1000;
    static constexpr int32_t WaiterCapacity = 60;

    // options bit 0: report each socket opened and closed. Not started.
    explicit TSynapseListenerThread(int32_t options);
    ~TSynapseListenerThread() override;

    // Owner's thread, before Start() or while not listening. Raises
    // Exception "Already listening" while listening, and Exception
    // "Not a loopback address: ..." for any address but 127.0.0.0/8 and
    // ::1, so that nothing outside this machine can reach a local port.
    void AddBinding(const UnicodeString& name, const UnicodeString& address, const UnicodeString& port, bool ipv6,
                    bool ipv6Only, TSynapseAcceptEvent onAccept);
    // "::1" (IPv6 only) for ipver_46 and ipver_6, then "127.0.0.1" for
    // ipver_46 and ipver_4.
    void AddLoopbackBindings(const UnicodeString& name, const UnicodeString& port, TSynapseListenerIPVersions version,
                             TSynapseAcceptEvent onAccept);

    // Any thread: set a flag and wake the thread.
    void StartListening();
    void StopListening();
    void TerminateAndWake();

    bool Listening() const noexcept { return listening_.load(std::memory_order_acquire); }
    bool ListenRequested() const noexcept { return listenRequested_.load(std::memory_order_acquire); }
    int32_t BindingCount();

    // Set before Start().
    int32_t Backlog = 1024;
    int32_t Options;
    int32_t RelistenPauseMs = DefaultRelistenPauseMs;

    TNuvEvent<void()> OnAcceptDropped;
    TOnListenError OnListenError;
    TOnBinding OnListenerOpened;
    TOnBinding OnListenerClosed;
    TOnError OnError;
    TOnNotify OnTerminated;
    TOnNotify OnListenStopped;
    TOnNotify OnListenStarted;

protected:
    void Execute() override;

private:
    void Serve();
    void CloseAll();
    void OpenAll();
    void OpenBinding(TSynapseBinding& b);
    void ServeBinding(TSynapseBinding& b);
    void PauseBeforeRelisten();
    void ReportError(const UnicodeString& text);

    std::unique_ptr<TWaiter2Socket> waiter_;
    // Appended by the owner, read by the thread when it opens the sockets;
    // a binding, once added, stays where it is until destruction.
    std::mutex bindingsLock_;
    std::vector<std::unique_ptr<TSynapseBinding>> bindings_;
    std::vector<TSynapseBinding*> active_;  // listener's thread only
    std::atomic<bool> listening_{false};
    std::atomic<bool> listenRequested_{false};
    std::atomic<bool> relistenPending_{false};
};

}  // namespace nuv
