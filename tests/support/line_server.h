// A scripted line peer on 127.0.0.1 for request/answer threads: for each
// connection it accepts (one at a time) it reads one request line (up to and
// including LF) and then plays the next answer of its script: send bytes
// and close, close at once, or (after sending any bytes it has) hold the
// connection open until Release or destruction. The last answer repeats
// once the script runs out. Waits are on a condition with a deadline, never
// fixed sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuv::test {

struct LineAnswer {
    enum Kind { Send, CloseNow, Hold };
    Kind kind;
    std::string data;
    static LineAnswer Text(std::string d) { return {Send, std::move(d)}; }
    static LineAnswer Close() { return {CloseNow, ""}; }
    static LineAnswer HoldOpen() { return {Hold, ""}; }
    // Sends the bytes, then holds the connection open.
    static LineAnswer SendHold(std::string d) { return {Hold, std::move(d)}; }
};

class LineServer {
public:
    using Clock = std::chrono::steady_clock;

    explicit LineServer(std::vector<LineAnswer> script);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    int Port() const { return port_; }
    // Request lines received so far (with their CR LF), one per connection
    // that sent one.
    std::vector<std::string> Lines();
    // When each connection was accepted.
    std::vector<Clock::time_point> AcceptTimes();
    int Accepted();
    // Waits until at least n connections were accepted / n lines received.
    bool WaitAccepted(int n, int timeoutMs);
    bool WaitLines(int n, int timeoutMs);
    // True while a held connection is open.
    bool Holding();
    bool WaitHolding(int timeoutMs);
    // Ends a held connection (closes it without an answer).
    void Release();

private:
    void Run();
    bool ReadLine(int fd, std::string& line);

    std::vector<LineAnswer> script_;
    int listenFd_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    int releasePipe_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> accepts_;
    bool holding_ = false;
    std::thread thread_;
};

}  // namespace nuv::test
