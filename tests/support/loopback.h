// Plain TCP sockets on 127.0.0.1 for tests that need a real peer.
#pragma once

#include <vector>

namespace nuv::test {

// A listening socket on 127.0.0.1 with a free port (written to port);
// -1 on failure.
int ListenLoopback(int& port, int backlog = 64);
// A socket connecting to 127.0.0.1:port. A non-blocking one may still be
// connecting; -1 when the connect failed at once.
int ConnectLoopback(int port, bool nonBlocking);
// A loopback port for a program under test to listen on, free a moment
// ago. It lies below the system's ephemeral range, so no socket the system
// gives a port (a listener on port 0, a connecting socket) takes it before
// the program binds it.
int FreeLoopbackPort();
// A loopback port that refuses every connection while this lives: a socket
// is bound to it and never listens, so no other test can take the port.
// Port() is 0 when no socket could be bound.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};
// Waits until 127.0.0.1:port accepts a connection; false after timeoutMs.
bool WaitPortAccepts(int port, int timeoutMs);
// True when a socket can be bound to ::1 (the machine has IPv6 loopback).
bool MachineHasIPv6();

// A connected loopback TCP pair: a is the connecting side, b the accepted
// one. Ends still open (>= 0) are closed at destruction.
struct TcpPair {
    int a = -1, b = -1;
    explicit TcpPair(bool nonBlockingA = true, bool nonBlockingB = true);
    ~TcpPair();
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

// A listener on 127.0.0.1 whose accept queue is full, so that a further
// connect to it stays pending until its own time-out. port is 0 when the
// queue could not be filled.
struct StuckListener {
    int port = 0;
    StuckListener();
    ~StuckListener();
    StuckListener(const StuckListener&) = delete;
    StuckListener& operator=(const StuckListener&) = delete;

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
};

}  // namespace nuv::test
