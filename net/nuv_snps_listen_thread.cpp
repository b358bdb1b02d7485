/*
 * Runs a thread that opens the bound loopback sockets, waits for connections and hands each
 * accepted descriptor to its binding's handler. Other threads only set atomic flags and signal the
 * waiter; Execute reads the flags and moves between sleeping, opening, serving and pausing.
 * OpenAll fills active_, Serve accepts from the sockets in it, and CloseAll empties it again. A
 * failed wait or accept sets relistenPending_, which makes the loop close the sockets, pause and
 * open them anew, while a cleared listenRequested_ closes them for good until the next request.
 */
#include "net/nuv_snps_listen_thread.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_snps_ssfpc.h"

namespace nuv {

namespace {

UnicodeString SocketErrorTextU(int32_t code) {
    return FormatSocketError(code, SystemCharsetToUnicode(OsErrorText(code)));
}

bool IsLoopbackAddress(const UnicodeString& address) {
    const AnsiString a = NarrowU(address);
    // Text that does not survive the trip to narrow and back is refused, so a character changed by
    // the conversion cannot turn into a valid address.
    if (WidenA(a) != address) return false;
    in_addr v4{};
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Raises "<step>: <socket error text>" when the step left an error.
void CheckStep(const TTCPBlockSocket& s, const char* step) {
    if (s.LastError != 0) throw Exception(FormatA("%s: %s", step, FormatSocketErrorCodeA(s.LastError).c_str()));
}

// Runs inside WaitEx and only sets a flag; the accepting is done after the wait returns. Data must
// be the binding that OpenAll passed to Register.
void MarkReady(TWaiter2EventInfo& info) {
    if (info.Resource && info.Resource->Data) static_cast<TSynapseBinding*>(info.Resource->Data)->Ready = true;
}

}  // namespace

TSynapseBinding::TSynapseBinding(const UnicodeString& name, const UnicodeString& address, const UnicodeString& port,
                                 bool ipv6, bool ipv6Only, TSynapseAcceptEvent onAccept)
    : Name(name), Address(address), Port(port), IPv6(ipv6), IPv6Only(ipv6Only), OnAccept(std::move(onAccept)) {}

TSynapseListenerThread::TSynapseListenerThread(int32_t options)
    : Options(options), waiter_(std::make_unique<TWaiter2Socket>(WaiterCapacity)) {}

TSynapseListenerThread::~TSynapseListenerThread() {
    if (Started() && !Finished()) TerminateAndWake();
    // The thread uses active_ and the sockets without a lock, so it must have ended before they
    // are touched here.
    WaitFor();
    // Sockets of a thread that never ran its closing step.
    for (TSynapseBinding* b : active_) {
        if (b->WaitResource) waiter_->Unregister(b->WaitResource);
        b->WaitResource = nullptr;
        b->Socket.reset();
    }
    active_.clear();
    while (!bindings_.empty()) bindings_.pop_back();
}

void TSynapseListenerThread::AddBinding(const UnicodeString& name, const UnicodeString& address,
                                        const UnicodeString& port, bool ipv6, bool ipv6Only,
                                        TSynapseAcceptEvent onAccept) {
    if (Listening()) throw Exception("Already listening");
    if (!IsLoopbackAddress(address))
        throw Exception("Not a loopback address: \"" + UnicodeToSystemCharset(address) + "\" (listener \"" +
                        UnicodeToSystemCharset(name) + "\")");
    auto b = std::make_unique<TSynapseBinding>(name, address, port, ipv6, ipv6Only, std::move(onAccept));
    // OpenAll holds this lock while it calls OnListenError and OnListenerOpened. Those handlers
    // must not call AddBinding or BindingCount, since the mutex is not recursive.
    std::lock_guard<std::mutex> guard(bindingsLock_);
    bindings_.push_back(std::move(b));
}

void TSynapseListenerThread::AddLoopbackBindings(const UnicodeString& name, const UnicodeString& port,
                                                 TSynapseListenerIPVersions version, TSynapseAcceptEvent onAccept) {
    if (version == ipver_46 || version == ipver_6) AddBinding(name, u"::1", port, true, true, onAccept);
    if (version == ipver_46 || version == ipver_4) AddBinding(name, u"127.0.0.1", port, false, false, onAccept);
}

int32_t TSynapseListenerThread::BindingCount() {
    std::lock_guard<std::mutex> guard(bindingsLock_);
    return static_cast<int32_t>(bindings_.size());
}

void TSynapseListenerThread::StartListening() {
    // The flag is stored before the signal, so the woken thread finds the new value.
    listenRequested_.store(true, std::memory_order_release);
    waiter_->Signal();
}

void TSynapseListenerThread::StopListening() {
    listenRequested_.store(false, std::memory_order_release);
    waiter_->Signal();
}

void TSynapseListenerThread::TerminateAndWake() {
    Terminate();
    waiter_->Signal();
}

void TSynapseListenerThread::ReportError(const UnicodeString& text) {
    if (OnError) OnError(this, text);
}

void TSynapseListenerThread::Execute() {
    // Nothing is opened until the first signal, which may also be the one for termination.
    waiter_->WaitForSignal(-1);
    while (!Terminated()) {
        try {
            if (Listening()) {
                Serve();
                CloseAll();
                // Cleared only after CloseAll, so AddBinding keeps refusing until the sockets are
                // closed.
                listening_.store(false, std::memory_order_release);
                // Tells a failure from a wanted stop. After a failure OnListenStopped is not
                // called; the loop pauses, and the next pass opens the sockets again if listening
                // is still requested.
                if (relistenPending_.load(std::memory_order_acquire)) {
                    relistenPending_.store(false, std::memory_order_release);
                    PauseBeforeRelisten();
                } else {
                    if (OnListenStopped) OnListenStopped(this);
                }
            } else if (relistenPending_.load(std::memory_order_acquire)) {
                relistenPending_.store(false, std::memory_order_release);
                PauseBeforeRelisten();
            } else if (ListenRequested()) {
                OpenAll();
            } else {
                waiter_->WaitForSignal(-1);
            }
        } catch (const std::exception& e) {
            try {
                ReportError(SystemCharsetToUnicode(e.what()));
            } catch (...) {
                // A failing report handler must not end the listener.
            }
            // If the sockets are still open, the next pass enters Serve, which returns at once
            // because of this flag, and then closes them and pauses.
            relistenPending_.store(true, std::memory_order_release);
        }
    }
    // True when termination came before a pass through Serve and CloseAll was completed, for
    // example after an exception or from within OnListenStarted.
    if (Listening()) {
        try {
            CloseAll();
        } catch (...) {
        }
        listening_.store(false, std::memory_order_release);
    }
    SetFinished(true);
    if (OnTerminated) OnTerminated(this);
}

void TSynapseListenerThread::Serve() {
    while (ListenRequested() && !relistenPending_.load(std::memory_order_acquire) && !Terminated()) {
        TWaiter2WaitParams p{nullptr, MarkReady, this, static_cast<int32_t>(WaiterMaxTimeoutMs), 1};
        const TWaiterResult r = waiter_->WaitEx(p);
        if (r == wr_Timeout) continue;
        if (r == wr_Error) {
            relistenPending_.store(true, std::memory_order_release);
            ReportError(u"wait: " + SocketErrorTextU(waiter_->LastError()));
            break;
        }
        // A wake-up may come together with waiting connections.
        for (TSynapseBinding* b : active_) {
            if (!b->Ready) continue;
            // Once one binding has failed all sockets are about to be closed, so the others are
            // not served any more.
            if (relistenPending_.load(std::memory_order_acquire)) break;
            ServeBinding(*b);
        }
    }
}

void TSynapseListenerThread::ServeBinding(TSynapseBinding& b) {
    b.Ready = false;
    // One wake-up may stand for several connections, so the queue is emptied until accept reports
    // that nothing is left. This relies on the socket being non-blocking; otherwise the last
    // accept would hang the thread.
    for (;;) {
        const int32_t fd = b.Socket->AcceptConnection();
        if (fd == -1) {
            const int32_t code = b.Socket->LastError;
            if (code == 0 || code == EAGAIN || code == EWOULDBLOCK) return;
            // Concerns only the one connection, which the client gave up while it was queued, so
            // the socket stays in use.
            if (code == ECONNABORTED) {
                ReportError(u"accept: got already closed connection: " + SocketErrorTextU(code));
                continue;
            }
            // Out of descriptors and the like: all sockets are closed and,
            // after a pause, opened again.
            ReportError(u"accept: " + SocketErrorTextU(code));
            relistenPending_.store(true, std::memory_order_release);
            return;
        }
        // Holds the descriptor as long as this method must close it; each early exit below closes
        // it through this variable.
        int32_t owned = fd;
        SocketAddress peer{};
        if (SockPeerName(fd, peer) != 0) {
            const int32_t e = SocketLastError();
            CloseFdAndReset(owned);
            ReportError(u"getpeername: " + SocketErrorTextU(e));
            continue;
        }
        const AnsiString peerText = SocketAddressText(peer);
        const int32_t peerPort = SocketAddressPort(peer);
        const int32_t peerKind = SocketAddressKind(peer);
        if (peerPort <= 0 || peerText.empty()) {
            CloseFdAndReset(owned);
            if (OnAcceptDropped) OnAcceptDropped();
            continue;
        }
        SocketAddress local{};
        if (SockLocalName(fd, local) != 0) {
            const int32_t e = SocketLastError();
            CloseFdAndReset(owned);
            ReportError(u"getsockname: " + SocketErrorTextU(e));
            continue;
        }
        if (b.OnAccept) {
            owned = -1;  // the handler's from here on, also when it raises
            b.OnAccept(fd, peerText, peerPort, SocketAddressText(local), SocketAddressPort(local), peerKind, b.Name);
        } else {
            CloseFdAndReset(owned);
        }
    }
}

void TSynapseListenerThread::CloseAll() {
    while (!active_.empty()) {
        TSynapseBinding* b = active_.front();
        // If a step raises, the binding stays first in active_ and CloseAll is called again later.
        // The null tests let that second call continue where the first one stopped.
        if (b->WaitResource) {
            waiter_->Unregister(b->WaitResource);
            b->WaitResource = nullptr;
        }
        b->Ready = false;
        if (b->Socket) {
            b->Socket->CloseConnection();
            b->Socket.reset();
        }
        // Removed before the handler runs, so a handler that raises does not get the same binding
        // reported twice.
        active_.erase(active_.begin());
        if ((Options & 1) != 0 && OnListenerClosed) OnListenerClosed(this, b);
    }
}

void TSynapseListenerThread::OpenBinding(TSynapseBinding& b) {
    auto s = std::make_unique<TTCPBlockSocket>();
    // Failures are left in LastError, so that CheckStep can put the name of the step in front of
    // the error text.
    s->RaiseExcept = false;
    // The system accepts this option only before the socket is bound.
    if (b.IPv6 && b.IPv6Only) s->SetIPv6Only(true);
    s->SetNonBlocking(true);
    CheckStep(*s, "Setting nonblocking mode");
    // Must precede the bind: it lets the port be taken again while old connections on it are still
    // in TIME_WAIT, which matters when the sockets are reopened.
    s->SetReuseAddress(true);
    CheckStep(*s, "Reuse");
    s->BindTo(b.Address, b.Port);
    CheckStep(*s, "Bind");
    s->SetLingerOption(false, 0);
    CheckStep(*s, "Linger");
    s->SetReuseAddress(true);
    CheckStep(*s, "Reuse");
    s->StartListen(Backlog);
    CheckStep(*s, "Listen");
    // Handed over only after the last step, so a socket that fails halfway is closed by its own
    // unique_ptr.
    b.Socket = std::move(s);
}

void TSynapseListenerThread::OpenAll() {
    {
        std::lock_guard<std::mutex> guard(bindingsLock_);
        for (auto& owned : bindings_) {
            TSynapseBinding& b = *owned;
            // A binding that cannot be opened is reported and skipped, and the remaining ones are
            // still tried.
            try {
                OpenBinding(b);
            } catch (const std::exception& e) {
                b.Socket.reset();
                if (OnListenError) OnListenError(this, &b, e);
                continue;
            }
            active_.push_back(&b);
            if ((Options & 1) != 0 && OnListenerOpened) OnListenerOpened(this, &b);
        }
    }
    // With no socket open the request is withdrawn instead of retried, so StartListening has to be
    // called again.
    if (active_.empty()) {
        listenRequested_.store(false, std::memory_order_release);
        return;
    }
    try {
        for (TSynapseBinding* b : active_) {
            b->WaitResource = waiter_->Register(b, b->Socket->Handle);
            waiter_->SetEvents(b->WaitResource, 4);
        }
    } catch (...) {
        // listening_ is not set yet, so Execute would not close these sockets. Left in active_,
        // the bindings would be added a second time by the next OpenAll.
        CloseAll();
        throw;
    }
    listening_.store(true, std::memory_order_release);
    if (OnListenStarted) OnListenStarted(this);
}

void TSynapseListenerThread::PauseBeforeRelisten() {
    // A failing accept (out of descriptors, say) would otherwise close and
    // reopen the sockets as fast as the loop runs.
    const uint32_t start = GetTickMs();
    const int32_t pause = RelistenPauseMs < 0 ? 0 : RelistenPauseMs;
    while (!Terminated() && ListenRequested()) {
        const uint32_t elapsed = TickElapsed(start, GetTickMs());
        if (elapsed >= static_cast<uint32_t>(pause)) break;
        // A signal may end the wait early, so only the remainder is waited for: with a pause of
        // 1000 and a signal after 300 ms, the next wait is 700. A stop or termination ends the
        // pause at once.
        waiter_->WaitForSignal(pause - static_cast<int32_t>(elapsed));
    }
}

}  // namespace nuv
