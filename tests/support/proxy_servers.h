// Test peers for proxied connections on loopback: a small target server,
// real proxy programs (dante, microsocks, tinyproxy, ncat) started on free
// ports, and a scripted fake proxy for answers no real proxy gives on
// demand. Everything is stopped and reaped by the destructors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/peers.h"

namespace nuv::test {

// Path of an executable found in PATH, /usr/sbin or /usr/bin; empty if none.
std::string FindProgram(const std::string& name);

// Accepts any number of connections on 127.0.0.1. Each connection first
// receives Greeting, then every line it sends comes back as "ECHO " + line.
class TargetServer {
public:
    static constexpr const char* Greeting = "HELLO\r\n";
    TargetServer();
    ~TargetServer();
    int Port() const { return port_; }
    int Accepted() const { return accepted_; }

private:
    void Run();
    int listenFd_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

enum class ProxyKind {
    Dante,           // SOCKS4, SOCKS4a, SOCKS5 without authentication; CONNECT and BIND
    Microsocks,      // SOCKS5 without authentication
    MicrosocksAuth,  // SOCKS5 with user/password
    Tinyproxy,       // HTTP CONNECT
    TinyproxyAuth,   // HTTP CONNECT with Basic authentication
    NcatHttp,        // HTTP CONNECT (ncat --proxy-type http)
};

// The user and password the proxies with authentication accept.
inline constexpr const char* ProxyUser = "tressel";
inline constexpr const char* ProxyPassword = "s3cret-pw";

// A real proxy program in the foreground, killed at destruction.
class ProxyProcess {
public:
    // Starts the proxy on a free port and waits until it accepts. On
    // failure returns null and sets why (a missing program names it).
    static std::unique_ptr<ProxyProcess> Start(ProxyKind kind, std::string& why);
    ~ProxyProcess();
    int Port() const { return port_; }

private:
    ProxyProcess() = default;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;  // temporary folder with the configuration
};

// One step of a fake proxy's script for one accepted connection.
struct FakeStep {
    enum Kind {
        ReadBytes,    // read exactly Count bytes
        ReadHeaders,  // read up to and including an empty line (CR LF CR LF)
        Write,        // write Data in one call
        Drip,         // write Data one byte at a time, DelayMs apart
        Sleep,        // pause DelayMs
        Hold,         // keep the connection open until the proxy stops
        Close,        // close the connection
        Echo,         // answer each received line with "ECHO " + line
    };
    Kind kind;
    std::string Data;
    int Count = 0;
    int DelayMs = 0;

    static FakeStep Read(int n) { return {ReadBytes, "", n, 0}; }
    static FakeStep Headers() { return {ReadHeaders, "", 0, 0}; }
    static FakeStep Send(std::string d) { return {Write, std::move(d), 0, 0}; }
    static FakeStep DripOut(std::string d, int delayMs) { return {Drip, std::move(d), 0, delayMs}; }
    static FakeStep Pause(int ms) { return {Sleep, "", 0, ms}; }
    static FakeStep HoldOpen() { return {Hold, "", 0, 0}; }
    static FakeStep CloseNow() { return {Close, "", 0, 0}; }
    static FakeStep EchoLines() { return {Echo, "", 0, 0}; }
};

// Listens on 127.0.0.1 and runs the same script for every connection it
// accepts (one at a time). Received() holds all bytes read by the script.
class FakeProxy {
public:
    explicit FakeProxy(std::vector<FakeStep> script);
    ~FakeProxy();
    int Port() const { return port_; }
    std::string Received() const;
    int Accepted() const { return accepted_; }
    // True once the script of the last connection has ended.
    bool ScriptDone() const { return done_; }

private:
    void Run();
    bool RunScript(int fd);
    // Reads some bytes with poll on the stop pipe; false on stop/close.
    bool ReadSome(int fd, std::string& into);
    bool SleepMs(int ms);

    std::vector<FakeStep> script_;
    int listenFd_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::string received_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace nuv::test
