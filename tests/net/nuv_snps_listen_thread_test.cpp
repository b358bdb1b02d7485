// The loopback listener against real connections on 127.0.0.x and ::1: both
// address families (IPv6 skipped where the machine has none), the addresses
// handed to the accept handler, nothing listening beyond loopback, a port
// already in use, 60 bindings at once, stop and start again, and the pause
// before the sockets are reopened after an accept error (out of
// descriptors).
// ctest: threaded
#include "net/nuv_snps_listen_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "tests/support/event_log.h"
#include "tests/support/loopback.h"
#include "tests/support/raised.h"

namespace nuv {
namespace {

using Clock = std::chrono::steady_clock;

std::string N(const UnicodeString& s) { return NarrowU(s); }
UnicodeString U(const std::string& s) { return WidenA(s); }

using test::MachineHasIPv6;

// One accepted connection as the handler received it, with text narrowed for comparison. The kind
// starts at -1, which differs from the 0 and 3 that the tests expect.
struct Accepted {
    std::string peer, local, name;
    int peerPort = 0, localPort = 0, kind = -1;
};

// Everything the listener reports, in order, with a wait on a condition.
class Recorder {
public:
    // The callbacks keep a bare pointer to this recorder, so it must outlive the listener. Each
    // callback becomes one line of text whose first word names the event; tests count and wait on
    // those beginnings.
    void Attach(TSynapseListenerThread& l) {
        l.OnListenError = [this](TSynapseListenerThread*, TSynapseBinding* b, const std::exception& e) {
            Add("ListenError " + N(b->Address) + " " + e.what());
        };
        l.OnListenerOpened = [this](TSynapseListenerThread*, TSynapseBinding* b) { Add("Opened " + N(b->Address)); };
        l.OnListenerClosed = [this](TSynapseListenerThread*, TSynapseBinding* b) { Add("Closed " + N(b->Address)); };
        l.OnError = [this](TSynapseListenerThread*, const UnicodeString& t) { Add("Error " + N(t)); };
        l.OnTerminated = [this](TSynapseListenerThread*) { Add("Terminated"); };
        l.OnListenStopped = [this](TSynapseListenerThread*) { Add("Stopped"); };
        l.OnListenStarted = [this](TSynapseListenerThread*) { Add("Started"); };
        l.OnAcceptDropped = [this] { Add("Dropped"); };
    }
    // Builds the handler that a binding calls with a new connection. The descriptor belongs to the
    // handler, which closes it at once because only the reported addresses matter here.
    TSynapseAcceptEvent Handler() {
        return [this](int32_t fd, const AnsiString& peer, int32_t peerPort, const AnsiString& local, int32_t localPort,
                      int32_t kind, const UnicodeString& name) {
            ::close(fd);
            {
                // The lock covers just the list; the event log is written after it is released.
                std::lock_guard<std::mutex> g(mu_);
                accepted_.push_back({peer, local, N(name), peerPort, localPort, kind});
            }
            // Logged last on purpose: a test woken by the "Accept" event must already find the
            // matching entry in the accepted list.
            Add("Accept");
        };
    }
    void Add(const std::string& e) { log_.Add(e); }
    bool WaitCount(const std::string& prefix, int n, int timeoutMs = 10000) {
        return log_.WaitCount(prefix, n, timeoutMs);
    }
    int Count(const std::string& prefix) { return log_.Count(prefix); }
    std::vector<std::string> Events() { return log_.Events(); }
    Clock::time_point TimeOf(const std::string& prefix, int n = 0) { return log_.TimeOf(prefix, n); }
    // Returns a copy made under the lock, so a test can read it while the handler goes on
    // appending.
    std::vector<Accepted> AcceptedList() {
        std::lock_guard<std::mutex> g(mu_);
        return accepted_;
    }

private:
    test::EventLog log_;
    std::mutex mu_;
    std::vector<Accepted> accepted_;
};

// A blocking connect to address:port; the client's own port in clientPort.
int ConnectTo(const std::string& address, int port, int& clientPort) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    // A colon occurs only in IPv6 text, so it is enough to choose the family.
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof(*a);
    }
    int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(s);
        return -1;
    }
    sockaddr_storage me{};
    socklen_t ml = sizeof(me);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &ml);
    // The kernel picked this port during connect. Tests compare it with the peer port given to the
    // handler, to show that both ends describe the same connection.
    clientPort = ntohs(me.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&me)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&me)->sin_port);
    // The caller owns the descriptor and must close it; -1 means that no connection was made.
    return s;
}

// Local addresses (as the kernel's hex text) of the sockets listening on a
// port, from /proc/net/tcp and /proc/net/tcp6.
std::vector<std::string> ListeningAddresses(int port) {
    std::vector<std::string> r;
    char portHex[8];
    // The kernel prints ports as four uppercase hex digits, so 10022 has to become "2726" to
    // match.
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            const size_t colon = local.find(':');
            // State 0A is LISTEN. Without this test, established connections on the same port
            // would be counted too. A local field such as "0100007F:2726" is split at the colon
            // into address and port.
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex)
                r.push_back(local.substr(0, colon));
        }
    }
    return r;
}

// Fixture that owns the recorder. Each test keeps its listener in a local variable, so the
// listener is destroyed before the recorder its callbacks point to.
class ListenerTest : public ::testing::Test {
protected:
    Recorder rec_;
    // Option bit 0 turns on the open reports, so the default of 1 makes "Opened" events appear;
    // one test passes 0 to see them absent.
    std::unique_ptr<TSynapseListenerThread> Make(int32_t options = 1) {
        auto l = std::make_unique<TSynapseListenerThread>(options);
        rec_.Attach(*l);
        return l;
    }
};

TEST_F(ListenerTest, LoopbackBindingsAcceptOnEveryFamilyWithTheirAddresses) {
    const bool v6 = MachineHasIPv6();
    if (!v6) std::printf("no IPv6 loopback on this machine: IPv4 only\n");
    const int port = test::FreeLoopbackPort();
    auto l = Make();
    l->AddLoopbackBindings(u"Command", U(std::to_string(port)), v6 ? ipver_46 : ipver_4, rec_.Handler());
    EXPECT_EQ(l->BindingCount(), v6 ? 2 : 1);
    l->Start();
    l->StartListening();
    ASSERT_TRUE(rec_.WaitCount("Started", 1));
    EXPECT_TRUE(l->Listening());
    // The whole log is compared, which fixes the order: the IPv6 binding opens before the IPv4
    // one, and "Started" follows only after both.
    std::vector<std::string> expected;
    if (v6) expected.push_back("Opened ::1");
    expected.push_back("Opened 127.0.0.1");
    expected.push_back("Started");
    EXPECT_EQ(rec_.Events(), expected);

    struct Case {
        const char* address;
        int kind;
    } cases[] = {{"127.0.0.1", 0}, {"::1", 3}};
    int n = 0;
    for (const auto& c : cases) {
        if (c.kind == 3 && !v6) continue;
        SCOPED_TRACE(c.address);
        int clientPort = 0;
        int s = ConnectTo(c.address, port, clientPort);
        ASSERT_GE(s, 0);
        // Event counts add up over the test, so the n-th connection waits for n accepts.
        // Connecting one at a time makes the last list entry belong to this connection.
        ASSERT_TRUE(rec_.WaitCount("Accept", ++n));
        const Accepted a = rec_.AcceptedList().back();
        EXPECT_EQ(a.peer, c.address);
        EXPECT_EQ(a.peerPort, clientPort);
        EXPECT_EQ(a.local, c.address);
        EXPECT_EQ(a.localPort, port);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.name, "Command");
        ::close(s);
    }
    l->TerminateAndWake();
    // Once the thread has ended no more events can arrive, so the checks below need no waiting.
    // "Terminated" must come after the "Closed" events.
    l->WaitFor();
    EXPECT_EQ(rec_.Count("Closed"), v6 ? 2 : 1);
    EXPECT_EQ(rec_.Events().back(), "Terminated");
    EXPECT_EQ(rec_.Count("Error"), 0);
}

TEST_F(ListenerTest, NothingListensBeyondLoopback) {
    const bool v6 = MachineHasIPv6();
    const int port = test::FreeLoopbackPort();
    auto l = Make();
    l->AddLoopbackBindings(u"Amplitude", U(std::to_string(port)), v6 ? ipver_46 : ipver_4, rec_.Handler());
    l->Start();
    l->StartListening();
    ASSERT_TRUE(rec_.WaitCount("Started", 1));
    const auto addresses = ListeningAddresses(port);
    EXPECT_EQ(addresses.size(), v6 ? 2u : 1u);
    for (const auto& a : addresses)
        EXPECT_TRUE(a == "0100007F" || a == "00000000000000000000000001000000") << "listening on " << a;

    struct Case {
        UnicodeString address;
    } refused[] = {{u"0.0.0.0"}, {u"::"}, {u"192.0.2.1"}, {u"::ffff:127.0.0.1"}, {u"localhost"}, {u""}};
    // This listener is never started, so a refusal can only come from the address. The wildcards,
    // a mapped loopback address, the name "localhost" and empty text are all turned down, and none
    // leaves a binding behind.
    auto idle = Make();
    for (const auto& c : refused) {
        SCOPED_TRACE(N(c.address));
        EXPECT_EQ(test::Catch([&] { idle->AddBinding(u"X", c.address, u"4000", false, false, nullptr); }).message,
                  "Not a loopback address: \"" + N(c.address) + "\" (listener \"X\")");
    }
    EXPECT_EQ(idle->BindingCount(), 0);
    // The address is acceptable here, so the refusal comes from the listening state alone:
    // bindings have to be added before listening starts.
    EXPECT_EQ(test::MessageOf([&] { l->AddBinding(u"Late", u"127.0.0.1", u"4000", false, false, nullptr); }),
              "Already listening");
    EXPECT_EQ(l->BindingCount(), v6 ? 2 : 1);
}

TEST_F(ListenerTest, APortInUseFailsOneBindingAndTheOthersListen) {
    int port = 0;
    const int busy = test::ListenLoopback(port);  // 127.0.0.1:port is taken
    ASSERT_GE(busy, 0);
    auto l = Make();
    const UnicodeString p = U(std::to_string(port));
    l->AddBinding(u"Command", u"127.0.0.1", p, false, false, rec_.Handler());
    l->AddBinding(u"Command", u"127.0.0.2", p, false, false, rec_.Handler());
    l->Start();
    l->StartListening();
    ASSERT_TRUE(rec_.WaitCount("Started", 1));
    const auto ev = rec_.Events();
    ASSERT_EQ(ev.size(), 3u);
    // rfind with position 0 tests for a beginning only, because the system's error text after the
    // number may differ between machines.
    EXPECT_EQ(ev[0].rfind("ListenError 127.0.0.1 Bind: Socket error (" + std::to_string(EADDRINUSE) + "): ", 0), 0u)
        << ev[0];
    EXPECT_EQ(ev[1], "Opened 127.0.0.2");
    int clientPort = 0;
    int s = ConnectTo("127.0.0.2", port, clientPort);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(rec_.WaitCount("Accept", 1));
    EXPECT_EQ(rec_.AcceptedList()[0].local, "127.0.0.2");
    ::close(s);
    ::close(busy);
}

TEST_F(ListenerTest, NoBindingOpensThenTheListenerGoesIdle) {
    int port = 0;
    const int busy = test::ListenLoopback(port);
    ASSERT_GE(busy, 0);
    auto l = Make();
    l->AddBinding(u"Command", u"127.0.0.1", U(std::to_string(port)), false, false, rec_.Handler());
    l->Start();
    l->StartListening();
    ASSERT_TRUE(rec_.WaitCount("ListenError", 1));
    // No event marks the change to idle, so the flag is polled, for at most five seconds so that a
    // failure cannot hang the test.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (l->ListenRequested() && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(l->ListenRequested());
    EXPECT_FALSE(l->Listening());
    EXPECT_EQ(rec_.Count("Started"), 0);
    ::close(busy);
}

TEST_F(ListenerTest, SixtyBindingsAcceptStopAndStartAgain) {
    const int port = test::FreeLoopbackPort();
    auto l = Make();
    const UnicodeString p = U(std::to_string(port));
    for (int i = 1; i <= 60; ++i)
        l->AddBinding(U("B" + std::to_string(i)), U("127.0.0." + std::to_string(i)), p, false, false, rec_.Handler());
    l->Start();
    l->StartListening();
    ASSERT_TRUE(rec_.WaitCount("Started", 1));
    EXPECT_EQ(rec_.Count("Opened"), 60);
    EXPECT_EQ(rec_.Count("ListenError"), 0);
    for (int i = 1; i <= 60; ++i) {
        int clientPort = 0;
        int s = ConnectTo("127.0.0." + std::to_string(i), port, clientPort);
        ASSERT_GE(s, 0) << i;
        ASSERT_TRUE(rec_.WaitCount("Accept", i));
        const Accepted a = rec_.AcceptedList().back();
        EXPECT_EQ(a.local, "127.0.0." + std::to_string(i));
        EXPECT_EQ(a.name, "B" + std::to_string(i));
        ::close(s);
    }
    l->StopListening();
    // Stopping happens on the listener's thread, so the test waits for "Stopped" before it counts
    // closed sockets and looks for the port in the kernel tables.
    ASSERT_TRUE(rec_.WaitCount("Stopped", 1));
    EXPECT_EQ(rec_.Count("Closed"), 60);
    EXPECT_FALSE(l->Listening());
    EXPECT_TRUE(ListeningAddresses(port).empty());
    // The same thread and bindings are used again. Counts carry on from the first round: the
    // second "Started", 120 opens, and later the 61st accept.
    l->StartListening();
    ASSERT_TRUE(rec_.WaitCount("Started", 2));
    EXPECT_EQ(rec_.Count("Opened"), 120);
    int clientPort = 0;
    int s = ConnectTo("127.0.0.33", port, clientPort);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(rec_.WaitCount("Accept", 61));
    ::close(s);
}

TEST_F(ListenerTest, WithoutAHandlerTheConnectionIsClosedAtOnce) {
    const int port = test::FreeLoopbackPort();
    auto l = Make(0);
    l->AddBinding(u"Command", u"127.0.0.1", U(std::to_string(port)), false, false, nullptr);
    l->Start();
    l->StartListening();
    ASSERT_TRUE(rec_.WaitCount("Started", 1));
    EXPECT_EQ(rec_.Count("Opened"), 0) << "no open reports without option bit 0";
    int clientPort = 0;
    int s = ConnectTo("127.0.0.1", port, clientPort);
    ASSERT_GE(s, 0);
    char c;
    // recv blocks until the other end acts; 0 means an orderly close without any data, whereas an
    // error would give -1.
    EXPECT_EQ(::recv(s, &c, 1, 0), 0) << "the listener closes it";
    ::close(s);
}

// Out of descriptors, accept fails: the listener closes its sockets and
// opens them again only after its pause, instead of spinning.
TEST_F(ListenerTest, AcceptErrorPausesBeforeReopening) {
    const int port = test::FreeLoopbackPort();
    auto l = Make();
    l->RelistenPauseMs = 500;
    l->AddBinding(u"Command", u"127.0.0.1", U(std::to_string(port)), false, false, rec_.Handler());
    l->Start();
    l->StartListening();
    ASSERT_TRUE(rec_.WaitCount("Started", 1));
    // Created before the limit drops, since afterwards the process cannot open a socket.
    // Connecting an existing one needs no new descriptor.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free number: with the limit there no descriptor can be had.
    const int lowestFree = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    // The limit is one above the highest number allowed. If the lowest free number is 12, a limit
    // of 12 permits 0 to 11, which are all in use.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen queue, so connect succeeds although
    // accept fails. Both results are kept and asserted only after the limit is restored, because a
    // failing ASSERT leaves the function and would keep the tight limit for later tests.
    const int rc = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const bool failed = rec_.WaitCount("Error accept: ", 1);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(rec_.WaitCount("Opened", 2));
    const auto ev = rec_.Events();
    // Exactly one EMFILE report shows that the listener did not retry accept in a loop while
    // descriptors were short.
    EXPECT_EQ(rec_.Count("Error accept: Socket error (" + std::to_string(EMFILE) + "): "), 1);
    // The index counts from zero, so 1 is the second "Opened", the one after the error. The gap
    // must be at least the 500 ms set above.
    EXPECT_GE(rec_.TimeOf("Opened", 1) - rec_.TimeOf("Error accept"), std::chrono::milliseconds(500));
    EXPECT_EQ(rec_.Count("Closed"), 1);
    EXPECT_EQ(rec_.Count("Stopped"), 0) << "a reopen is no stop";
    ::close(client);
    // Listening again.
    int clientPort = 0;
    int s = ConnectTo("127.0.0.1", port, clientPort);
    ASSERT_GE(s, 0);
    // The first connection was never handed to the handler, so this one produces the first
    // "Accept" event.
    ASSERT_TRUE(rec_.WaitCount("Accept", 1));
    ::close(s);
}

}  // namespace
}  // namespace nuv
