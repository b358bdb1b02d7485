// A scripted fake voice server for the tests: a real TCP listener on
// 127.0.0.1 (a free port it picks) that plays the server's side of the
// wire protocol from a small command script (tests/fakesrv/README.md) and
// records every byte the client sends, with its arrival time.
//
// One server thread owns the sockets: it runs the posted commands in order
// and reads the client whenever it waits, so nothing the client sends is
// missed while a command sleeps, paces voice or writes. Any other thread may
// post commands, read the record and wait for conditions with deadlines;
// those calls take the one lock that guards the shared fields. Stop (or the
// destructor) closes every descriptor and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuv::test {

// One thing the client sent, split the way the server reads the stream.
struct ClientItem {
    enum Kind {
        Line,     // bytes up to and including LF
        Voice,    // "TX1\r\n" + 325 bytes or "TX8\r\n" + 65 bytes
        Filler,   // "U" followed by 49 "N", no line end
        Partial,  // the incomplete rest at the end of what has arrived
    };
    Kind kind = Partial;
    size_t offset = 0;  // of the first byte in the connection's stream
    std::string bytes;  // the whole item as received
    int64_t atUs = 0;   // arrival of its last byte, microseconds after the server started

    // The GSM blocks of a Voice item (5 or 1), else 0.
    int Blocks() const;
};

// One write of the server: the connection, when the last byte went out
// (microseconds after the server started) and the bytes.
struct SentBytes {
    int connection = 0;
    int64_t atUs = 0;
    std::string bytes;
};

// Splits received bytes into items; times come from arrivalUs(offset).
std::vector<ClientItem> SplitClientStream(const std::string& bytes,
                                          const std::function<int64_t(size_t)>& arrivalUs = {});

// ---- Encoders the script uses, offered to tests as well -------------------

// C-style escapes in script tokens: \\ \" \r \n \t \0 \xHH. Unknown escapes
// are errors (why names the text).
bool UnescapeScriptText(const std::string& text, std::string& out, std::string& why);
// Printable ASCII unchanged (backslash and double quote escaped), the rest as
// \r \n \t or \xHH.
std::string EscapeBytes(const std::string& bytes);
// Splits a script line into tokens: blanks separate them, double quotes keep
// blanks inside a token, escapes are resolved. A '#' at a token start begins
// a comment. False with why on an unterminated quote or a bad escape.
bool SplitScriptLine(const std::string& line, std::vector<std::string>& tokens, std::string& why);

// 8 kHz mono 16-bit PCM.
std::vector<int16_t> TonePcm(int hz, int ms, int amplitude = 8000);
// Encodes whole 320-sample blocks (the last one padded with zero samples)
// into 65-byte GSM blocks, WAV49 packing, one codec state for the stream.
std::vector<std::string> EncodeGsmBlocks(const std::vector<int16_t>& pcm);
// Decodes consecutive 65-byte blocks with one codec state; false when a
// block fails to decode.
bool DecodeGsmBlocks(const std::string& blocks, std::vector<int16_t>& pcm);
// A voice packet: marker 0x02 (five blocks) or 0x81 (one block), the wire
// index big-endian (the client list index + 1; 0 names no entry), blocks.
std::string VoicePacket(uint16_t wireIndex, const std::vector<std::string>& blocks);
// The second answer line of the login (without CR LF): tags in order.
std::string TagLine(const std::vector<std::pair<std::string, std::string>>& tags);

class FakeVoiceServer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int DefaultWaitMs = 10000;

    // Listens at once; throws std::runtime_error when it cannot. onEvent,
    // when set, gets every event text: on the server thread, and on the
    // posting thread for a line that does not parse.
    explicit FakeVoiceServer(std::function<void(const std::string&)> onEvent = {});
    ~FakeVoiceServer();
    FakeVoiceServer(const FakeVoiceServer&) = delete;
    FakeVoiceServer& operator=(const FakeVoiceServer&) = delete;

    int Port() const { return port_; }

    // Appends script lines to run in order. A line that does not parse is a
    // failure of its own and is not run. Returns the number of the last
    // command posted (commands are numbered from 1 in posting order).
    int Post(const std::string& script);
    // Writes raw bytes to the current connection, in order with the posted
    // commands.
    int PostSend(const std::string& bytes);
    // Waits until every posted command has run (or was dropped after a
    // failure). False on the deadline.
    bool WaitDone(int timeoutMs = DefaultWaitMs);
    // "<number> <command>: <reason>" for every failed command. A failure
    // drops the commands queued behind it; later posts run again.
    std::vector<std::string> Failures() const;
    std::vector<std::string> Events() const;

    // Connections accepted so far; connections are numbered from 1. The
    // server accepts one only while a command waits for a login
    // (expect-login); until then it waits in the listen queue, which the
    // client already sees as connected.
    int Connections() const;
    // All bytes connection n sent (0: the latest).
    std::string Received(int connection = 0) const;
    std::vector<ClientItem> Items(int connection = 0) const;
    // The login line's tags of connection n (0: the latest), once read.
    std::map<std::string, std::string> LoginTags(int connection = 0) const;
    bool ClientClosed(int connection = 0) const;
    // Every completed write to a client, in order.
    std::vector<SentBytes> Sent() const;
    // The server's time base: microseconds since it started.
    int64_t NowUs() const;

    // Waits until pattern occurs in the latest connection's bytes at or after
    // from; returns the offset just past it, or std::string::npos.
    size_t WaitForReceived(const std::string& pattern, int timeoutMs = DefaultWaitMs, size_t from = 0);
    // Waits until the latest connection has received at least bytes bytes.
    bool WaitForSize(size_t bytes, int timeoutMs = DefaultWaitMs);
    // Waits until the latest connection holds at least n complete items of
    // the kind at or after from (an offset). False on the deadline.
    bool WaitForItems(ClientItem::Kind kind, size_t n, int timeoutMs = DefaultWaitMs, size_t from = 0);
    bool WaitForConnections(int n, int timeoutMs = DefaultWaitMs);
    bool WaitForClientClose(int timeoutMs = DefaultWaitMs, int connection = 0);

    // Closes the sockets and joins the thread; queued commands are dropped,
    // and commands posted afterwards fail at once. Call it from the thread
    // that owns the object, after the other threads are done posting.
    void Stop();

private:
    struct Command {
        int number = 0;
        std::string text;                 // as posted, for events
        std::vector<std::string> tokens;  // tokens[0] is the name
        bool rawSend = false;             // PostSend: tokens[0] holds the bytes
    };
    struct Chunk {
        size_t endOffset = 0;
        int64_t atUs = 0;
    };
    struct Connection {
        std::string bytes;
        std::vector<Chunk> chunks;
        std::vector<ClientItem> items;  // the complete ones, in order
        size_t parsedTo = 0;            // where items end
        std::map<std::string, std::string> loginTags;
        bool clientClosed = false;
        bool serverClosed = false;
    };
    struct Failed : std::exception {
        std::string why;
        explicit Failed(std::string w) : why(std::move(w)) {}
    };

    void Run();
    void RunCommand(const Command& c);
    void Fail(const std::string& why);

    // One wait of at most the deadline for the wake pipe, the client (read
    // whatever came) and, when wanted, a new connection (accepted) and room
    // to write (the result). Raises Failed when the server stops.
    bool PumpOnce(Clock::time_point deadline, bool acceptWanted, bool writeWanted);
    void ReadClient();
    void AcceptClient();
    void CloseConnection();
    void WriteAll(const std::string& bytes);
    Clock::time_point Deadline(int ms) const { return Clock::now() + std::chrono::milliseconds(ms); }
    void Event(const std::string& text);
    void ReportItems();  // stores and reports the items that completed
    bool ConnectionOpen() const;
    const Connection* Conn(int n) const;  // under the lock
    int64_t ArrivalUs(const Connection& c, size_t offset) const;

    // Reads the client until check (called under the lock with the latest
    // connection, or null) holds. At the deadline: fails with timeoutWhy()
    // when given, else returns.
    void WaitUntil(int ms, const std::function<bool(const Connection*)>& check,
                   const std::function<std::string()>& timeoutWhy = {});

    // Commands.
    void CmdExpectLogin();
    void CmdAnswerLogin(const std::vector<std::string>& args, const std::string& variant);
    void CmdSendMarker(const std::vector<std::string>& args);
    void CmdSendVoice(const std::vector<std::string>& args);
    void CmdFloodVoice(uint16_t index, int ms);
    void CmdSendLongMessage(const std::string& sender, const std::string& flag, int lines, int bytes);
    void CmdExpect(const std::string& pattern);
    void CmdExpectLine(const std::vector<std::string>& args);
    void CmdExpectVoice(const std::vector<std::string>& args);
    void CmdExpectClose();
    void CmdExpectQuiet(int ms);
    void CmdSleep(int ms);

    std::function<void(const std::string&)> onEvent_;
    const Clock::time_point started_ = Clock::now();
    int port_ = 0;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};

    // Server thread only.
    int connFd_ = -1;
    size_t cursor_ = 0;  // the expect position in the current connection
    int waitMs_ = DefaultWaitMs;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Command> queue_;
    int posted_ = 0;
    int finished_ = 0;  // commands run or dropped
    bool stopping_ = false;
    std::vector<Connection> connections_;
    std::vector<std::string> events_;
    std::vector<std::string> failures_;
    std::vector<SentBytes> sent_;

    std::thread thread_;
};

}  // namespace nuv::test
