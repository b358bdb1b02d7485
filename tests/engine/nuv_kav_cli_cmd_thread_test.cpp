// The command thread behind the real loopback listener, spoken to with raw
// bytes over TCP on 127.0.0.1 and ::1. The engine is a small recording
// double of the posting interface; the test posts the engine's answers.
// ctest: threaded

#include "engine/nuv_kav_cli_cmd_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/support/station_account.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/nuv_kav_cli_listener.h"
#include "engine/nuv_kav_cli_mngr.h"
#include "engine/nuv_kav_command_common.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_kav_classes.h"
#include "foundation/nuv_sock.h"
#include "net/nuv_kav_tag_markup.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/loopback.h"
#include "tests/support/nobody_child.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using Clock = std::chrono::steady_clock;

std::string U8(const UnicodeString& s) { return UnicodeToUtf8(s); }

// Polls f every 2 ms on the calling thread. f is tested before the deadline is looked at, so it
// runs at least once, and a condition that already holds returns without a sleep.
template <class F>
bool WaitUntil(F f, int timeoutMs = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!f()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Records every call as one text line.
class RecordingEngine : public TKAVCommandChannelEngine {
public:
    // The overrides ignore the first pointer; n is the connection number, which Add appends as "
    // #n". The calls come from the command thread while the test reads the list, hence the lock in
    // Add and in the readers.
    void PostSendTextMessageRequest(void*, int32_t n, const UnicodeString& to, const UnicodeString& text) override {
        Add("Message to=" + U8(to) + " text=" + U8(text), n);
    }
    void PostClientListRequest(void*, int32_t n) override { Add("ClientList", n); }
    void PostMuteRequest(void*, int32_t n, uint8_t f, const UnicodeString& id, int32_t s) override {
        Add("Mute " + std::to_string(f) + " " + U8(id) + " " + std::to_string(s), n);
    }
    void PostBlockRequest(void*, int32_t n, uint8_t f, const UnicodeString& id, int32_t s) override {
        Add("Block " + std::to_string(f) + " " + U8(id) + " " + std::to_string(s), n);
    }
    void PostAdminRequest(void*, int32_t n, uint8_t f, const UnicodeString& id) override {
        Add("Admin " + std::to_string(f) + " " + U8(id), n);
    }
    void PostRightRequest(void*, int32_t n, uint8_t f, const UnicodeString& e) override {
        Add("Right " + std::to_string(f) + " " + U8(e), n);
    }
    void PostRightMarkRequest(void*, int32_t n, uint8_t f, const UnicodeString& e) override {
        Add("RightMark " + std::to_string(f) + " " + U8(e), n);
    }
    void PostConnModeRequest(void*, int32_t n, int32_t m) override { Add("ConnMode " + std::to_string(m), n); }
    void PostTalkModeRequest(void*, int32_t n, int32_t m) override { Add("TalkMode " + std::to_string(m), n); }
    void PostMoveRequest(void*, int32_t n, const UnicodeString& id, const UnicodeString& net, int32_t s) override {
        Add("Move " + U8(id) + " " + U8(net) + " " + std::to_string(s), n);
    }
    void PostSetCarrier(void*, int32_t n, bool on) override { Add(on ? "Carrier 1" : "Carrier 0", n); }
    void PostNoticeRequest(void*, int32_t n, const UnicodeString& t) override { Add("Notice " + U8(t), n); }
    void PostReconnect(void*, int32_t n) override { Add("Reconnect", n); }
    // sub is printed in decimal, while the request carries it in hex: "83" on the wire is recorded
    // as "RadioLine 131".
    void PostRadioLineRequest(void*, int32_t n, uint8_t sub) override { Add("RadioLine " + std::to_string(sub), n); }
    void PostNetworkNameRequest(void*, int32_t n) override { Add("NetworkName", n); }
    void PostNetworksRequest(void*, int32_t n) override { Add("Networks", n); }
    void PostLogText(const UnicodeString& t) override { Add("LogText " + U8(t)); }
    void PostReopenLog() override { Add("ReopenLog"); }
    void RequestStop(const UnicodeString& reason) override { Add("Stop " + U8(reason)); }
    void PostLogLine(const UnicodeString& t) override { Add("Log " + U8(t)); }
    void PostCommandThreadError(void*, const UnicodeString& t) override { Add("Error " + U8(t)); }
    void PostCommandThreadDone(void*) override { Add("Done"); }
    // A fixed value, 1 h 2 min 3 s, so that the tests can work out the exact uptime answer
    // beforehand.
    int64_t ChannelUptimeSeconds() const override { return 3723; }
    bool ChannelLogCommands() const override { return LogCommands.load(); }

    // Atomic because the test switches it while the command thread may be reading it.
    std::atomic<bool> LogCommands{true};

    // Returns a copy made under the lock, so the caller can walk through it while more calls
    // arrive.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu_);
        calls_.clear();
    }
    // Waits until a call equal to `call` was made.
    bool WaitCall(const std::string& call, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> g(mu_);
        // The whole list is searched at each wake-up, so a call made before the wait began also
        // counts. Tests that repeat a call therefore use Clear between the cases, or an old entry
        // would satisfy the wait.
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& c : calls_)
                if (c == call) return true;
            return false;
        });
    }
    // Does not wait. Use it for a call that must have come before one already waited for, or to
    // show that a call was not made.
    bool Has(const std::string& call) {
        for (const auto& c : Calls())
            if (c == call) return true;
        return false;
    }

private:
    // A negative n means the call belongs to no connection and gets no number.
    void Add(const std::string& s, int32_t n = -1) {
        {
            std::lock_guard<std::mutex> g(mu_);
            calls_.push_back(n < 0 ? s : s + " #" + std::to_string(n));
        }
        // Notified after the lock is released, so a woken waiter does not at once block on the
        // mutex again.
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

// A raw client connection.
struct Client {
    // -1 when the connection failed; tests that build a Client directly check this before they use
    // it.
    int fd = -1;
    Client(bool ipv6, int port, int rcvbuf = 0) {
        fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect, because the size of the receive buffer affects the window scaling
        // agreed when a TCP connection opens.
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int r;
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (r != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    // The daemon may already have closed the connection; MSG_NOSIGNAL keeps that from ending the
    // test program with SIGPIPE. The result is dropped because the following read shows what
    // happened.
    void Send(const std::string& s) const { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until n bytes came, the peer closed, or the time ran out.
    std::string Read(size_t n, int timeoutMs = 5000, bool* closed = nullptr) const {
        std::string r;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (closed) *closed = false;
        while (r.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time
            // decides whether to go on.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            // Never takes more than the caller asked for, so bytes of a following answer stay in
            // the socket for the next Read.
            const ssize_t k = recv(fd, buf, std::min(sizeof buf, n - r.size()), 0);
            // 0 is an orderly close and a negative value an error such as a reset; both count as
            // closed, and what was read before is still returned.
            if (k <= 0) {
                if (closed) *closed = true;
                break;
            }
            r.append(buf, static_cast<size_t>(k));
        }
        return r;
    }
    // Everything until the peer closes; `closed` tells whether it did.
    std::string ReadToClose(bool& closed, int timeoutMs = 5000) const {
        // The size is far out of reach, so the loop ends by the close or by the time limit.
        // Callers must check closed, since an empty result alone could also be a timeout.
        return Read(static_cast<size_t>(-1) / 2, timeoutMs, &closed);
    }
};

class CommandThreadTest : public ::testing::Test {
protected:
    // Timeouts in seconds. The two differ so that the tests can tell from the time taken which of
    // them closed a connection.
    void SetUp() override { Build(1, 2); }

    void Build(int timeout1, int timeout2) {
        // The listener goes first, here and in TearDown, because its callbacks post into thread_.
        listener_.reset();
        thread_.reset();
        TSection_Command s;
        s.CommandTimeout1 = timeout1;
        s.CommandTimeout2 = timeout2;
        thread_ = std::make_unique<TKAVCLICommandThread>(engine_, s);
        ipv6_ = test::MachineHasIPv6();
        commandPort_ = test::FreeLoopbackPort();
        amplitudePort_ = test::FreeLoopbackPort();
        while (amplitudePort_ == commandPort_) amplitudePort_ = test::FreeLoopbackPort();
        listener_ = std::make_unique<TKAVCLIListenerSNPS>(0);
        // The engine's part of the hand-over: a numbered record per accepted
        // connection.
        auto post = [this](uint8_t code) {
            // Code tells the command thread which port the socket came from: 41 for the command
            // port, 40 for the amplitude port. Int2 is the connection number that later appears in
            // the engine calls.
            return [this, code](int32_t fd, const AnsiString&, int32_t, const AnsiString&, int32_t, int32_t,
                                const UnicodeString&) {
                auto r = TKAVCLIManagerQueueRecordPtr(new TKAVCLIManagerQueueRecord);
                r->Code = code;
                r->Socket = fd;
                r->Int2 = ++counter_;
                // The record is moved, so the command thread owns it from here on, along with the
                // job of dealing with the socket in it.
                thread_->PostListenerItem(std::move(r));
            };
        };
        const TSynapseListenerIPVersions v = ipv6_ ? ipver_46 : ipver_4;
        listener_->AddLoopbackBindings(u"Command", IntToStrU(commandPort_), v, post(41));
        listener_->AddLoopbackBindings(u"Amplitude", IntToStrU(amplitudePort_), v, post(40));
        listener_->Start();
        listener_->StartListening();
        // Not probed with a connection: it would take the single slot.
        ASSERT_TRUE(WaitUntil([this] { return listener_->Listening(); }));
    }

    void TearDown() override {
        listener_.reset();
        thread_.reset();
    }

    // A command connection the thread has taken.
    std::unique_ptr<Client> Connect(bool ipv6 = false) {
        auto c = std::make_unique<Client>(ipv6, commandPort_);
        EXPECT_GE(c->fd, 0);
        // connect returns as soon as the kernel has accepted, before the thread knows of the
        // socket. Without this wait CurrentConnectionNumber could still give the number of an
        // earlier connection.
        EXPECT_TRUE(WaitUntil([this] { return thread_->HasCommandConnection(); }));
        return c;
    }

    // Call this between two connections. While the old one holds the single slot, a new one is
    // answered with -BUSY, and the wait in Connect would be met by the old connection.
    void WaitNoConnection() {
        EXPECT_TRUE(WaitUntil([this] { return !thread_->HasCommandConnection(); }));
    }

    // Declared before thread_, which is given a reference to it, so that it is destroyed after the
    // thread.
    RecordingEngine engine_;
    std::unique_ptr<TKAVCLICommandThread> thread_;
    std::unique_ptr<TKAVCLIListenerSNPS> listener_;
    std::atomic<int32_t> counter_{0};
    int commandPort_ = 0;
    int amplitudePort_ = 0;
    bool ipv6_ = false;
};

std::string LongLogLine(int totalWithCr) {
    // "00W:" + "82" + 4 hex digits + bytes + CR
    const int n = totalWithCr - 4 - 6 - 1;
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "82%04X", n);
    return "00W:" + std::string(prefix) + std::string(static_cast<size_t>(n), 'x') + "\r\n";
}

// Requests the command thread answers without waiting for the engine. A text field is two hex
// digits of length and then its bytes, as in "05hello". An answer is either "+OK" or "+" with the
// number of lines and then the lines, so the pid comes as "+1" and one line.
TEST_F(CommandThreadTest, ImmediateRequestsAnswerOrClose) {
    const std::string pid = "+1\r\n" + std::to_string(getpid()) + "\r\n";
    const std::string uptime = "+1\r\nClient uptime: " + U8(FormatDuration(3723)) + " / 3723 seconds\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // empty: closed without a byte
        // An entry that ends in '#' gets the number of the connection appended before it is looked
        // up, as that number is not known when the table is written.
        std::vector<std::string> calls;
    } cases[] = {
        {"pid", "00X:00\r\n", pid, {"Log Got channel command: DPid"}},
        {"pid with bytes after 00", "00X:00abc\r\n", pid, {}},
        {"pid with a bare LF", "00X:00\n", pid, {}},
        {"too short", "00X:0\r\n", "", {}},
        {"disconnect", "00T:0000\r\n", "+OK\r\n", {"Log Got channel command: Disconnect", "Reconnect #"}},
        {"disconnect with one field", "00T:00\r\n", "", {}},
        {"unknown letter", "00q:00\r\n", "", {}},
        {"lower-case b", "00b:00\r\n", "", {}},
        {"log text", "00W:05hello\r\n", "+OK\r\n", {"Log Got command: LogText", "LogText hello"}},
        {"control byte", "00W:05he\x1Flo\r\n", "", {}},
        {"TAB kept", "00W:05he\tlo\r\n", "+OK\r\n", {"LogText he\tlo"}},
        {"4-byte UTF-8", "00W:04\xF0\x9F\x98\x80\r\n", "", {}},
        {"invalid UTF-8", "00W:02\xC3\x28\r\n", "", {}},
        {"reserved field not empty", "00D:01x000412341\r\n", "", {}},
        {"carrier on", "00a:01\r\n", "+OK\r\n", {"Log Got channel command: CarrierOn", "Carrier 1 #"}},
        {"COS disable", "00e:83\r\n", "+OK\r\n", {"Log Got channel command: RadioDisable", "RadioLine 131 #"}},
        {"COS off", "00e:82\r\n", "+OK\r\n", {"Log Got channel command: CosDisable", "RadioLine 130 #"}},
        {"reopen log", "00M:00\r\n", "+OK\r\n", {"Log Got channel command: DReopenLog", "ReopenLog"}},
        {"uptime", "00R:00\r\n", uptime, {"Log Got channel command: Uptime"}},
        {"line of 4096 bytes", LongLogLine(4096), "+OK\r\n", {}},
        {"line of 4097 bytes", LongLogLine(4097), "", {}},
        {"a line of 10000 bytes", "00W:00" + std::string(10000, 'y') + "\r\n", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.Clear();
        auto client = Connect();
        // Read while the connection is open, because the calls are compared after the client has
        // gone.
        const int32_t number = thread_->CurrentConnectionNumber();
        client->Send(c.request);
        // A refused request must give a real close with no byte before it; a mere timeout fails
        // the second check.
        if (c.answer.empty()) {
            bool closed = false;
            EXPECT_EQ(client->ReadToClose(closed), "");
            EXPECT_TRUE(closed);
        } else {
            EXPECT_EQ(client->Read(c.answer.size()), c.answer);
        }
        client.reset();
        // Frees the slot for the next case, and also means that the thread has finished with this
        // request before the list of calls is judged.
        WaitNoConnection();
        for (std::string call : c.calls) {
            if (call.back() == '#') call += std::to_string(number);
            EXPECT_TRUE(engine_.WaitCall(call, 2000)) << call;
        }
        // A refused line must leave no trace at the engine, not even a log line.
        if (c.answer.empty()) {
            EXPECT_TRUE(engine_.Calls().empty());
        }
    }
}

// Requests that the engine has to answer. The test plays the engine: it waits for the recorded
// call, posts an answer code or a ready text, and checks the bytes written to the client.
TEST_F(CommandThreadTest, WaitingRequestsGetTheEnginesAnswer) {
    // The mute line "00D:00026004" "12341" splits into an empty field, "02" with the time 60, "04"
    // with the client 1234, and the flag 1. In the move line the time is a number in hex instead,
    // 82012C, where 012C is 300. The notice text " hi " is sent with its blanks and must reach the
    // engine as "hi", and the mode '?' of the connection status arrives as 255.
    struct Case {
        const char* name;
        std::string request;
        std::string call;
        std::string log;
        // The value goes into PostAnswer; the thread turns it into the word, so 10 becomes
        // -NOTCONNECTED and 0 becomes +OK.
        int code;            // -1: a ready text
        std::string text;    // for a ready text
        std::string answer;  // bytes written
    } cases[] = {
        {"mute", "00D:00000412341\r\n", "Mute 1 1234 0", "Got channel command: Mute, clientid=1234", 10, "",
         "-NOTCONNECTED\r\n"},
        {"mute 60 s", "00D:00026004" "12341\r\n", "Mute 1 1234 60",
         "Got channel command: MuteTemp, clientid=1234, time=60", 0, "", "+OK\r\n"},
        {"unmute", "00D:0000041234" "0\r\n", "Mute 0 1234 0", "Got channel command: Unmute, clientid=1234", 0, "",
         "+OK\r\n"},
        {"block", "00E:00000412341\r\n", "Block 1 1234 0", "Got channel command: Block, clientid=1234", 12, "",
         "-NOTADMIN\r\n"},
        {"unblock", "00E:0000041234" "0\r\n", "Block 0 1234 0", "Got channel command: Unblock, clientid=1234", 0,
         "", "+OK\r\n"},
        {"admin add", "00F:000191\r\n", "Admin 1 9", "Got channel command: AdminAdd, clientid=9", 0, "", "+OK\r\n"},
        {"right del", "00G:0003a@b0\r\n", "Right 0 a@b", "Got channel command: RightDel: email=a@b", 13, "",
         "-NOTOWNER\r\n"},
        {"right unmark", "00H:0003a@b0\r\n", "RightMark 0 a@b", "Got channel command: RigthUnmark, email=a@b", 0,
         "", "+OK\r\n"},
        {"notice", "00I:0004 hi \r\n", "Notice hi", "Got channel command: NoticeSet, text=\"hi\"", 0, "", "+OK\r\n"},
        {"notice clear", "00J:00\r\n", "Notice ", "Got channel command: NoticeClear", 0, "", "+OK\r\n"},
        {"conn status", "00K:00?\r\n", "ConnMode 255", "Got channel command: ConnStatus", -1, "+1\r\nConn: on\r\n",
         "+1\r\nConn: on\r\n"},
        {"talk enable", "00L:001\r\n", "TalkMode 1", "Got channel command: TalkEnable", 14, "", "-NOLIST\r\n"},
        {"move", "00S:02420004Room82012C\r\n", "Move 42 Room 300",
         "Got channel command: MoveTemp, clientid=42, time=300", 0, "", "+OK\r\n"},
        {"private message", "00U:0002ab02hi\r\n", "Message to=ab text=hi",
         "Got channel command: Private (send private message), to=ab, text=\"hi\"", 6, "", "-NOCLIENT\r\n"},
        {"public message", "00U:000002hi\r\n", "Message to= text=hi",
         "Got channel command: Public (send public message), text=\"hi\"", 0, "", "+OK\r\n"},
        {"client list", "00C:00\r\n", "ClientList", "Got channel command: List", -1, "+1\r\nabc\r\n",
         "+1\r\nabc\r\n"},
        {"PTT status", "00e:01\r\n", "RadioLine 1", "Got channel command: PttStatus", -1,
         "+1\r\nPTT: Enabled\r\n", "+1\r\nPTT: Enabled\r\n"},
        {"network name", "00f:00\r\n", "NetworkName", "Got channel command: Get active network name", -1,
         "+1\r\nRoom\r\n", "+1\r\nRoom\r\n"},
        {"networks", "00g:00\r\n", "Networks", "Got channel command: Get last list of networks(rooms)", -1,
         "+0\r\n", "+0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.Clear();
        auto client = Connect();
        const std::string number = " #" + std::to_string(thread_->CurrentConnectionNumber());
        client->Send(c.request);
        // The answer may be posted only after this. An answer that comes while no request waits is
        // reported as an error and ends the connection, as the test of stray records shows.
        ASSERT_TRUE(engine_.WaitCall(c.call + number));
        // Has is enough here, since the log line is expected before the request's own call.
        EXPECT_TRUE(engine_.Has("Log " + c.log));
        if (c.code >= 0) {
            thread_->PostAnswer(static_cast<uint8_t>(c.code));
        } else {
            auto r = TKAVCLIManagerQueueRecordPtr(new TKAVCLIManagerQueueRecord);
            // Code 24 carries a finished text, which is written to the client unchanged, with its
            // count line.
            r->Code = 24;
            r->ReplyText = c.text;
            thread_->PostListenerItem(std::move(r));
        }
        EXPECT_EQ(client->Read(c.answer.size()), c.answer);
        // After a waiting answer any further line closes.
        client->Send("00X:00\r\n");
        bool closed = false;
        // The pid request sent after the answer must be closed on, not answered.
        EXPECT_EQ(client->ReadToClose(closed), "");
        EXPECT_TRUE(closed);
        client.reset();
        WaitNoConnection();
    }
}

TEST_F(CommandThreadTest, LogLinesFollowTheSwitch) {
    // Switched off before the request is sent, so that the thread finds the new value when it
    // handles the line.
    engine_.LogCommands = false;
    auto client = Connect();
    client->Send("00W:05hello\r\n");
    EXPECT_EQ(client->Read(5), "+OK\r\n");
    EXPECT_TRUE(engine_.WaitCall("LogText hello"));
    // The blank in "Log " matters: it matches the command log lines but not "LogText hello", the
    // text the request itself asks for.
    for (const auto& c : engine_.Calls()) EXPECT_NE(c.rfind("Log ", 0), 0u) << c;
}

TEST_F(CommandThreadTest, AnswerCodesWithoutAWordWriteNothing) {
    auto client = Connect();
    client->Send("00C:00\r\n");
    // Makes sure that a request is waiting, so the answers below are not taken for stray ones.
    ASSERT_TRUE(engine_.WaitCall("ClientList #" + std::to_string(thread_->CurrentConnectionNumber())));
    // None of these codes has a word. They must write nothing and must also leave the request
    // waiting, or the busy answer after them would have nobody to go to.
    for (uint8_t code : {1, 2, 4, 11}) thread_->PostAnswer(code);
    thread_->PostAnswer(ksca_Busy);
    // The first bytes that arrive are those of the last answer.
    EXPECT_EQ(client->Read(7), "-BUSY\r\n");
}

// After an immediate answer the connection stays open for further requests until Timeout2 passes
// without one.
TEST_F(CommandThreadTest, ImmediateRequestsChainWithinTimeout2) {
    auto client = Connect();
    client->Send("00M:00\r\n");
    EXPECT_EQ(client->Read(5), "+OK\r\n");
    client->Send("00X:00\r\n");
    const std::string pid = "+1\r\n" + std::to_string(getpid()) + "\r\n";
    EXPECT_EQ(client->Read(pid.size()), pid);
    // Two requests in one packet: the second waits in the collector.
    client->Send("00M:00\r\n00X:00\r\n");
    // Both answers must come in the order of the requests, though the second request arrived
    // before the first was answered.
    EXPECT_EQ(client->Read(5 + pid.size()), "+OK\r\n" + pid);
    // Then silence: Timeout2 (2 s) closes.
    const auto t0 = Clock::now();
    bool closed = false;
    EXPECT_EQ(client->ReadToClose(closed, 6000), "");
    EXPECT_TRUE(closed);
    // The limit is below 2 s because t0 is taken after the answer was read, a little later than
    // the thread began its wait.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST_F(CommandThreadTest, SilentConnectionClosedAfterTimeout1) {
    // Taken before the connection is made, so the measured time cannot be shorter than the
    // thread's own wait.
    const auto t0 = Clock::now();
    auto client = Connect();
    bool closed = false;
    EXPECT_EQ(client->ReadToClose(closed, 6000), "");
    EXPECT_TRUE(closed);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(800));
    // Below the 2 s of Timeout2, so the first timeout must be the one that closed the connection.
    // The two bounds leave slack around its 1 s.
    EXPECT_LT(took, std::chrono::milliseconds(1900));
}

TEST_F(CommandThreadTest, SecondConnectionIsBusyFirstStillAnswered) {
    auto first = Connect();
    // Made directly and sends nothing: the refusal must come from the connection alone.
    Client second(false, commandPort_);
    bool closed = false;
    EXPECT_EQ(second.ReadToClose(closed), "-BUSY\r\n");
    EXPECT_TRUE(closed);
    // The first connection keeps its slot and its place. It has to speak within Timeout1, which
    // has been running since it was accepted.
    first->Send("00M:00\r\n");
    EXPECT_EQ(first->Read(5), "+OK\r\n");
}

// The answer has to reach the client before the close. The recording engine only notes the stop,
// so the thread itself keeps running until TearDown.
TEST_F(CommandThreadTest, StopAnswersThenCloses) {
    auto client = Connect();
    client->Send("00B:00\r\n");
    bool closed = false;
    EXPECT_EQ(client->ReadToClose(closed), "+OK\r\n");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(engine_.WaitCall("Stop STOP COMMAND"));
    EXPECT_TRUE(engine_.Has("Log Got channel command: DStop"));
}

TEST_F(CommandThreadTest, OverIPv6) {
    if (!ipv6_) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto client = Connect(true);
    client->Send("00M:00\r\n");
    EXPECT_EQ(client->Read(5), "+OK\r\n");
}

TEST_F(CommandThreadTest, ManyNetworkNamesReachASlowReaderWhole) {
    std::string text = "+6000\r\n";
    // About 40 bytes a line, some 239000 bytes in all, far more than the client's small receive
    // buffer takes at once.
    for (int i = 0; i < 6000; ++i) text += "Network number " + std::to_string(i) + " of the test server\r\n";
    // The small buffer fills quickly, so the daemon can write only as fast as the test reads.
    Client client(false, commandPort_, 4096);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(WaitUntil([this] { return thread_->HasCommandConnection(); }));
    client.Send("00g:00\r\n");
    ASSERT_TRUE(engine_.WaitCall("Networks #" + std::to_string(thread_->CurrentConnectionNumber())));
    auto r = TKAVCLIManagerQueueRecordPtr(new TKAVCLIManagerQueueRecord);
    r->Code = 24;
    r->ReplyText = text;
    thread_->PostListenerItem(std::move(r));
    // Read in small bites with pauses, so the daemon's writes must wait.
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (got.size() < text.size() && Clock::now() < end) {
        got += client.Read(std::min<size_t>(2048, text.size() - got.size()), 1000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(got.size(), text.size());
    // Compared inside EXPECT_TRUE, so that a failure does not print both long texts; the size
    // check before it tells how much arrived.
    EXPECT_TRUE(got == text);
}

// Runs the program's own request builders against the thread, so both ends of the protocol are
// checked against each other.
TEST_F(CommandThreadTest, ClientRoundTrip) {
    TSection_Command s;
    s.CommandPort = commandPort_;
    s.CommandIPVersion = ipver_4;
    TKAVChannelCommandAnswer answer = ksca_Unknown;
    TKAVChannelCommandAnswerList lines;
    EXPECT_EQ(BuildUptimeRequest(s, answer, lines), 0);
    EXPECT_EQ(answer, ksca_OK);
    // The builder returns the bare lines: the "+1" count and the line ends are taken off.
    EXPECT_EQ(lines, TKAVChannelCommandAnswerList{"Client uptime: " + U8(FormatDuration(3723)) + " / 3723 seconds"});
    // Each builder opens its own connection, so the slot must be free before the next call or the
    // answer would be busy.
    WaitNoConnection();
    EXPECT_EQ(BuildCarrierRequest(s, true, answer), 0);
    EXPECT_EQ(answer, ksca_OK);
    EXPECT_TRUE(engine_.WaitCall("Log Got channel command: CarrierOn"));
    WaitNoConnection();
    EXPECT_EQ(BuildLogTextRequest(s, u"smile \U0001F600", answer), 0);
    EXPECT_EQ(answer, ksca_OK);
    // A character outside the 16-bit range reaches the engine as U+FFFD. The raw 4-byte form would
    // be refused, as the table of immediate requests shows, so it must be replaced before it is
    // sent.
    EXPECT_TRUE(engine_.WaitCall("LogText smile \xEF\xBF\xBD"));
}

TEST_F(CommandThreadTest, AmplitudeLines) {
    thread_->PostAmplitude('C', 1);  // nobody listening: dropped
    Client amp(false, amplitudePort_);
    ASSERT_GE(amp.fd, 0);
    // Levels posted while nobody is connected are dropped, so the lines checked below must not be
    // posted earlier.
    ASSERT_TRUE(WaitUntil([this] { return thread_->HasAmplitudeConnection(); }));
    thread_->PostAmplitude('C', 1234);
    thread_->PostAmplitude('P', -5);
    // 7 bytes for C1234 and 5 for P-5 with their line ends. The dropped "C1" must not come before
    // them.
    EXPECT_EQ(amp.Read(12), "C1234\r\nP-5\r\n");
    // A second amplitude connection is busy.
    Client second(false, amplitudePort_);
    bool closed = false;
    EXPECT_EQ(second.ReadToClose(closed), "-BUSY\r\n");
    // Any byte from the reader ends its connection.
    amp.Send("x");
    // The byte is not answered; the connection ends without another line.
    EXPECT_EQ(amp.ReadToClose(closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitUntil([this] { return !thread_->HasAmplitudeConnection(); }));
}

TEST_F(CommandThreadTest, StrayInboxRecordsAreReportedAndTheThreadGoesOn) {
    auto client = Connect();
    // With no request waiting this is an error: it is reported to the engine and the client is
    // closed without a byte.
    thread_->PostAnswer(0);  // no request waits
    EXPECT_TRUE(engine_.WaitCall("Error Exception: Got answer not on WAIT stage"));
    bool closed = false;
    EXPECT_EQ(client->ReadToClose(closed), "");
    EXPECT_TRUE(closed);
    auto r = TKAVCLIManagerQueueRecordPtr(new TKAVCLIManagerQueueRecord);
    r->Code = 99;
    thread_->PostListenerItem(std::move(r));
    EXPECT_TRUE(engine_.WaitCall("Error Exception: Unknown command thread queue command"));
    // A fresh connection that gets its answer proves that neither error ended the thread.
    auto again = Connect();
    again->Send("00M:00\r\n");
    EXPECT_EQ(again->Read(5), "+OK\r\n");
}

TEST_F(CommandThreadTest, TerminateReportsDone) {
    auto client = Connect();
    // The client is idle at this moment; the thread must still report its end and close the socket
    // without writing to it.
    thread_->TerminateAndWake();
    EXPECT_TRUE(engine_.WaitCall("Done"));
    bool closed = false;
    EXPECT_EQ(client->ReadToClose(closed), "");
    EXPECT_TRUE(closed);
}

// Connects from a child process of another user. Both ports must turn it away, log its uid, and
// stay free for the permitted user.
TEST_F(CommandThreadTest, OtherUsersAreRefused) {
    if (!test::NobodyChild::CanRun()) GTEST_SKIP() << "needs root to connect as another user";
    // Copied into a local so that the child's function captures a plain number and not the
    // fixture.
    const int port = commandPort_;
    // Exit status 0: the child read exactly "-DENIED\r\n" and then the close.
    test::NobodyChild command([port](int) {
        const int c = test::ConnectLoopback(port, false);
        if (c < 0) return 1;
        (void)!send(c, "00B:00\r\n", 8, MSG_NOSIGNAL);
        // No allocation in the forked child: a fixed buffer.
        char got[64];
        // Reads on until the close, because the answer may come in pieces. If the buffer were ever
        // full, recv would be asked for 0 bytes and return 0, which ends the loop and fails the
        // length check.
        size_t have = 0;
        for (;;) {
            const ssize_t n = recv(c, got + have, sizeof got - have, 0);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        // Exit status 1 means the connection failed, 2 that other bytes came than expected.
        return have == 9 && std::memcmp(got, "-DENIED\r\n", 9) == 0 ? 0 : 2;
    });
    EXPECT_EQ(command.Wait(10000), 0);
    const std::string uid = std::to_string(test::NobodyChild::Uid());
    EXPECT_TRUE(engine_.WaitCall("Log ERROR: Command channel: command connection of uid " + uid +
                                 " refused: only uid " + std::to_string(geteuid()) + " and root may connect"));
    const int amp = amplitudePort_;
    test::NobodyChild amplitude([amp](int) {
        const int c = test::ConnectLoopback(amp, false);
        if (c < 0) return 1;
        char buf[64];
        return recv(c, buf, sizeof buf, 0) == 0 ? 0 : 2;  // closed, nothing written
    });
    EXPECT_EQ(amplitude.Wait(10000), 0);
    EXPECT_TRUE(engine_.WaitCall("Log ERROR: Command channel: amplitude connection of uid " + uid +
                                 " refused: only uid " + std::to_string(geteuid()) + " and root may connect"));
    // The child did send a stop request; it must not have been carried out.
    EXPECT_FALSE(engine_.Has("Stop STOP COMMAND"));
    // Refused connections never took the slots.
    auto client = Connect();
    client->Send("00M:00\r\n");
    EXPECT_EQ(client->Read(5), "+OK\r\n");
}

// ---- With the real engine, offline -------------------------------------------------

// The engine with its workers and no audio, never logged in; no engine event
// is set, so it makes no synchronised call while the test waits on sockets.
class EngineChannelTest : public ::testing::Test {
protected:
    EngineChannelTest() : dir_("cmdchan") {
        setup_.System.TempDir = WidenA(dir_.Path());
        setup_.System.WriteDir = WidenA(dir_.Path());
        setup_.System.ExeDir = WidenA(dir_.Path());
        setup_.Command.CommandEnabled = true;
        setup_.Command.AmplitudeEnabled = true;
        setup_.Command.CommandIPVersion = ipver_4;
        setup_.Command.CommandPort = test::FreeLoopbackPort();
        setup_.Command.AmplitudePort = test::FreeLoopbackPort();
        // Filled after the settings above are complete and before the engine is built from them.
        FillSetupSectionRefs(refs_, setup_);
        engine_ = std::make_unique<TKAVManager>(KAV_MNGR_NO_AUDIO | KAV_MNGR_NO_HOURS, refs_,
                                                WidenA(dir_.Path() + "/tressel.conf"), "", nullptr, "", nullptr);
        EXPECT_NE(engine_->CommandThread(), nullptr);
        // The engine brings up its listener on its own; a request sent before it listens would be
        // refused by the kernel.
        EXPECT_TRUE(WaitUntil([this] { return engine_->Listener()->Listening(); }));
    }
    ~EngineChannelTest() override {
        engine_->RequestStop(u"test");
        // Returns when the engine's thread has ended, so the pool can be counted without anything
        // still in use. A buffer missing from the free list was taken and never given back.
        engine_->TerminateAndWait();
        EXPECT_EQ(engine_->CommandThread(), nullptr) << "the stop frees the command thread";
        EXPECT_EQ(engine_->Pool().FreeList().Count(), TKAVManager::kPoolBufferCount) << "pool buffers lost";
        engine_.reset();
    }

    // One request on its own connection: the answer's bytes. The
    // connection is closed and (unless the request stops the engine, which
    // frees the thread) its slot free again on return.
    std::string Ask(const std::string& line, size_t answerBytes, bool stops = false) {
        // Fetched before the request. If the request stops the engine, the thread object is freed,
        // and t must not be used afterwards; that is what stops is for.
        TKAVCLICommandThread* t = engine_->CommandThread();
        std::string r;
        {
            // The inner block ends the client's connection, without which the wait for a free slot
            // below would depend on the daemon's timeouts.
            Client c(false, setup_.Command.CommandPort);
            EXPECT_GE(c.fd, 0);
            c.Send(line);
            r = c.Read(answerBytes);
        }
        if (!stops) {
            EXPECT_TRUE(WaitUntil([t] { return !t->HasCommandConnection(); }, 6000));
        }
        return r;
    }

    test::TempDir dir_;
    TKAVSetupData setup_;
    TKAVSetupSectionRefs refs_;
    std::unique_ptr<TKAVManager> engine_;
};

TEST_F(EngineChannelTest, RequestsAnsweredByTheEngine) {
    // The cases share one engine and depend on their order. In the radio requests 1 is PTT, 2 is
    // COS and 3 both, with 0x80 to switch off and 0x40 to switch on. So "83" disables both, the
    // status after it shows that, and "42" enables COS alone.
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    } cases[] = {
        {"mute while not logged in", "00D:00000412341\r\n", "-NOTCONNECTED\r\n"},
        {"client list while not logged in", "00C:00\r\n", "-NOTCONNECTED\r\n"},
        {"move while not logged in", "00S:02420004Room\r\n", "-NOTCONNECTED\r\n"},
        {"network name while not logged in", "00f:00\r\n", "-NOTCONNECTED\r\n"},
        {"networks from the last list", "00g:00\r\n", "+0\r\n"},
        {"radio status", "00e:03\r\n", "+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n"},
        {"COS and PTT off", "00e:83\r\n", "+OK\r\n"},
        {"radio status after", "00e:03\r\n", "+2\r\nCOS: Disabled\r\nPTT: Disabled\r\n"},
        {"PTT status", "00e:01\r\n", "+1\r\nPTT: Disabled\r\n"},
        {"COS on", "00e:42\r\n", "+OK\r\n"},
        {"COS status", "00e:02\r\n", "+1\r\nCOS: Enabled\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.request, c.answer.size()), c.answer);
    }
    EXPECT_TRUE(engine_->CosDisabled() == false);
    // PTT was never switched on again after "83", so it must still be off when the table is done.
    EXPECT_FALSE(engine_->PttEnabled());
}

TEST_F(EngineChannelTest, CarrierAndStop) {
    EXPECT_EQ(Ask("00a:01\r\n", 5), "+OK\r\n");
    // The answer to the client does not prove that the engine has set the flag, so the flag is
    // waited for.
    EXPECT_TRUE(WaitUntil([this] { return engine_->GetControlFlag() == 1; }));
    // The last argument keeps Ask from touching the command thread, which the stop frees.
    EXPECT_EQ(Ask("00B:00\r\n", 5, true), "+OK\r\n");
    EXPECT_TRUE(WaitUntil([this] { return engine_->Terminated(); }));
    EXPECT_EQ(NarrowU(engine_->StopReason()), "STOP COMMAND");
}

TEST_F(EngineChannelTest, ClientRoundTripExitCodes) {
    TSection_Command s = setup_.Command;
    struct Case {
        const char* name;
        std::function<int32_t(TKAVChannelCommandAnswer&, TKAVChannelCommandAnswerList&)> call;
        // The process exit code for the command line. Offline, the requests that need a login are
        // expected to end with 19, those served without a server with 0.
        int exit;
    } cases[] = {
        {"pid", [&](auto& a, auto& l) { return BuildPidRequest(s, a, l); }, 0},
        {"uptime", [&](auto& a, auto& l) { return BuildUptimeRequest(s, a, l); }, 0},
        {"reopen log", [&](auto& a, auto&) { return BuildReopenLogRequest(s, a); }, 0},
        {"log text", [&](auto& a, auto&) { return BuildLogTextRequest(s, u"hello", a); }, 0},
        {"mute", [&](auto& a, auto&) { return BuildMuteRequest(s, u"", u"1234", 0, a); }, 19},
        {"block", [&](auto& a, auto&) { return BuildBlockRequest(s, u"", u"1234", 60, a); }, 19},
        {"admin", [&](auto& a, auto&) { return BuildAdminAddRequest(s, u"", u"1234", a); }, 19},
        {"right", [&](auto& a, auto&) { return BuildRightAddRequest(s, u"", u"a@b", a); }, 19},
        {"right mark", [&](auto& a, auto&) { return BuildRightUnmarkRequest(s, u"", u"a@b", a); }, 19},
        {"conn status", [&](auto& a, auto& l) { return BuildConnStatusRequest(s, u"", a, l); }, 19},
        {"talk", [&](auto& a, auto&) { return BuildTalkEnableRequest(s, u"", a); }, 19},
        {"move", [&](auto& a, auto&) { return BuildMoveRequest(s, u"42", u"", u"Room", 0, a); }, 19},
        {"notice", [&](auto& a, auto&) { return BuildNoticeRequest(s, u"", u"hi", a); }, 19},
        {"notice clear", [&](auto& a, auto&) { return BuildNoticeClearRequest(s, u"", a); }, 19},
        {"message", [&](auto& a, auto&) { return BuildMessageRequest(s, u"", u"", u"hi", a); }, 19},
        {"client list", [&](auto& a, auto& l) { return BuildClientListRequest(s, a, l); }, 19},
        {"network name", [&](auto& a, auto& l) { return BuildNetworkNameRequest(s, a, l); }, 19},
        {"networks", [&](auto& a, auto& l) { return BuildNetworksRequest(s, a, l); }, 0},
        {"radio status", [&](auto& a, auto& l) { return BuildRadioStatusRequest(s, 3, a, l); }, 0},
        {"radio control", [&](auto& a, auto&) { return BuildRadioControlRequest(s, 0x43, a); }, 0},
        {"carrier off", [&](auto& a, auto&) { return BuildCarrierRequest(s, false, a); }, 0},
        {"disconnect", [&](auto& a, auto&) { return BuildDisconnectRequest(s, u"", u"", a); }, 0},
    };
    // Stays valid through the loop because the stop request is left until after it.
    TKAVCLICommandThread* t = engine_->CommandThread();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVChannelCommandAnswer answer = ksca_Unknown;
        TKAVChannelCommandAnswerList lines;
        const int32_t err = c.call(answer, lines);
        // Takes the text that would otherwise be printed among the test's own output.
        std::FILE* out = std::tmpfile();
        EXPECT_EQ(PrintCommandOutcome(err, answer, u"ERROR", nullptr, u"UTF-8", out), c.exit) << err;
        std::fclose(out);
        // The next builder connects by itself and would be turned away as busy if the slot were
        // still taken.
        ASSERT_TRUE(WaitUntil([t] { return !t->HasCommandConnection(); }, 6000));
    }
    TKAVChannelCommandAnswer answer = ksca_Unknown;
    EXPECT_EQ(BuildStopRequest(s, answer), 0);
    EXPECT_EQ(answer, ksca_OK);
}

TEST_F(EngineChannelTest, AmplitudeLinesFromTheLevelReports) {
    Client amp(false, setup_.Command.AmplitudePort);
    ASSERT_GE(amp.fd, 0);
    TKAVCLICommandThread* t = engine_->CommandThread();
    // Must come before the first record, since levels without a listener are dropped.
    ASSERT_TRUE(WaitUntil([t] { return t->HasAmplitudeConnection(); }));
    auto post = [this](uint8_t code, int32_t value) {
        auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
        r->Code = code;
        r->Int1 = value;
        engine_->PostRecord(std::move(r));
    };
    // The bit 0x1000000 on a capture level selects the letter C, and without it the line starts
    // with B. The bit is not part of the number: 1234 is printed, not 16778450.
    post(MCMD_AUDIO_CAPTURE_LEVEL, 1234 | 0x1000000);
    post(MCMD_AUDIO_CAPTURE_LEVEL, 56);
    post(MCMD_AUDIO_PLAY_LEVEL, 789);
    // 7 + 5 + 6 bytes. The lines keep the order in which the records were posted.
    EXPECT_EQ(amp.Read(18), "C1234\r\nB56\r\nP789\r\n");
}

// Logged in at the scripted fake voice server as the server's owner: the
// requests reach the server as protocol lines and the answers come back.
class LoggedInChannelTest : public EngineChannelTest {
protected:
    static TKAVAccount Account() { return test::StationAccount(u"pw-static-1", u"UTF-8"); }

    LoggedInChannelTest() : info_(Account()) {
        server_.Host = u"127.0.0.1";
        server_.Port = srv_.Port();
        TSection_Manager manager;
        // The account has a fixed password, so the dynamic password mode is turned off.
        manager.DynamicPasswordMode = dpm_NO;
        engine_->SetLoginInfo(&info_);
        engine_->SetMainServer(&server_);
        engine_->SetManagerSettings(manager);
        engine_->SetNetworkName(u"Main");
    }
    // The base's destructor stops the engine and checks its pool.

    std::string ServerEvents() {
        // The server's record of the session, added to the failure message when the login does not
        // succeed.
        std::string s;
        for (const std::string& e : srv_.Events()) s += "server: " + e + "\n";
        return s;
    }

    test::FakeVoiceServer srv_;
    TKAVLoginInfo info_;
    TKAVServer server_;
};

TEST_F(LoggedInChannelTest, RequestsReachTheServer) {
    // Posted before the network is enabled, so that the script is ready when the engine connects.
    // Its two names, Main and Second, are the ones the networks request must return later.
    srv_.Post("expect-login\nanswer-login newer OWNER\nsend-marker networks Main Second\nexpect-line RX0");
    engine_->PostSetNetworkEnabled(true);
    // Waits for the login to finish; until then the requests below would get -NOTCONNECTED, as in
    // the offline tests.
    ASSERT_TRUE(WaitUntil([this] { return engine_->LinkState() == LS_ONLINE; }, 10000)) << ServerEvents();
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        // The line the request must turn into at the server, with the client id wrapped in an IP
        // tag.
        std::string atServer;  // empty: nothing to look for
    } cases[] = {
        {"mute", "00D:00000412341\r\n", "+OK\r\n", "MC:<IP>1234</IP>"},
        {"unblock", "00E:0000041234" "0\r\n", "+OK\r\n", "UC:<IP>1234</IP>"},
        {"admin add", "00F:000191\r\n", "+OK\r\n", "AA:<IP>9</IP>"},
        {"network name", "00f:00\r\n", "+1\r\nMain\r\n", ""},
        {"networks", "00g:00\r\n", "+2\r\nMain\r\nSecond\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.request, c.answer.size()), c.answer);
        if (!c.atServer.empty()) {
            // Waits, because the client can have its +OK before the line has reached the server.
            EXPECT_NE(srv_.WaitForReceived(c.atServer, 5000), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace nuv
