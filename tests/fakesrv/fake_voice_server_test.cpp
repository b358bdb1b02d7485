// The fake voice server against a raw loopback client: the exact bytes it
// writes for each script command, what it records of the client's bytes, its
// failures, and the standalone program driven through its standard input.
// ctest: threaded
#include "tests/fakesrv/fake_voice_server.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

#include "net/nuv_gsmprocessor.h"
#include "tests/fakesrv/fake_voice_server_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace nuv::test {
namespace {

using Clock = std::chrono::steady_clock;

// What "answer-login newer OK" puts on the wire: a version line, then the tag line, each ended by
// CR LF. Tests read exactly strlen(kOkAnswer) = 38 bytes, so whatever the server sends next stays
// in the socket for the following read.
constexpr char kOkAnswer[] = "2014004\r\n<SV>2014004</SV><AL>OK</AL>\r\n";
// One complete login line. The value of PW is a word that occurs nowhere else in it, so a search
// of the event texts for "secret" shows whether the password got out.
constexpr char kLogin[] = "CT:<VX>2014004</VX><EA>@</EA><PW>secret</PW><ON></ON><CL>2</CL><NT></NT>\r\n";

// A blocking loopback client with reads bounded by a deadline.
class RawClient {
public:
    // The connection can succeed before the server accepts it, since it waits in the listen queue;
    // a test may therefore connect and send before expect-login has run.
    explicit RawClient(int port) : fd_(ConnectLoopback(port, false)) {}
    ~RawClient() { Close(); }
    bool Ok() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the descriptor as gone, so that the destructor after an early Close does not close
        // a number that may by then belong to another socket.
        fd_ = -1;
    }
    bool Send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it
            // SIGPIPE would end the whole test run.
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly n bytes, or what came before the deadline or the close.
    std::string Read(size_t n, int timeoutMs = 10000) {
        std::string r;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (r.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout goes back to the top, where the deadline check ends the loop.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            // Asks for no more than is still missing, so bytes past n remain in the socket and the
            // next Read starts exactly there.
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - r.size()), 0);
            if (got <= 0) break;
            r.append(buf, static_cast<size_t>(got));
        }
        return r;
    }
    // How the connection ended once nothing more was to read: 0 for an
    // orderly close, the errno of a failed read (ECONNRESET), -1 when it
    // had not ended by the deadline.
    int EndError(int timeoutMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return -1;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        // A byte that arrives means the connection has not ended, hence -1. The call has then
        // consumed that byte, so callers read the expected data first.
        return n == 0 ? 0 : n < 0 ? errno : -1;
    }
    // True when the server closed the connection before the deadline.
    bool SeesClose(int timeoutMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        // A reset makes recv return -1 and so counts as false; EndError is the one that tells a
        // reset from an orderly close.
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_;
};

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string r;
    // The bytes are taken as unsigned, because a negative char would index outside digits. 0x8E
    // gives "8E". Comparing in hex keeps zero bytes and control characters readable in a failure
    // message.
    for (unsigned char c : bytes) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

// The length is passed explicitly, so a zero byte in the block could not cut the string short.
std::string Silence() { return std::string(reinterpret_cast<const char*>(GSM_SILENCE_BLOCK), GSM_BLOCK_BYTES); }

// A server whose script answered kLogin on a connected client.
struct LoggedIn {
    // The server is declared before the client: its port must exist when the client connects, and
    // since members are destroyed in reverse order, the client closes first.
    FakeVoiceServer server;
    RawClient client{server.Port()};
    std::string answer;
    LoggedIn() {
        server.Post("expect-login\nanswer-login newer OK");
        // EXPECT is used throughout because the ASSERT macros return from the function, which does
        // not compile in a constructor. A failed login is reported, and the test body still runs.
        EXPECT_TRUE(client.Send(kLogin));
        EXPECT_TRUE(server.WaitDone());
        // The answer is taken off the socket here, so a test that uses this struct finds its own
        // command's bytes first.
        answer = client.Read(std::strlen(kOkAnswer));
        EXPECT_EQ(answer, kOkAnswer);
    }
};

// ---- Login ----------------------------------------------------------------

TEST(FakeVoiceServerLogin, AnswersTheLoginLineWithTheChosenLines) {
    // wire is the complete answer. Tags given in the command follow the default ones in the order
    // written, while a tag that has a default replaces it where it stands: SV=2013002 and
    // KP=12345x keep their places around AL. "newest=" is no tag but replaces the first line, so
    // "newest=abc" gives "abc" there.
    struct Case {
        const char* name;
        const char* command;
        std::string wire;
    } cases[] = {
        {"newer variant, user", "answer-login newer OK", "2014004\r\n<SV>2014004</SV><AL>OK</AL>\r\n"},
        {"newer variant, tags in order", "answer-login newer ADMIN SEF=24 NT=Net1 ID=77 MT=\"hello you\"",
         "2014004\r\n<SV>2014004</SV><AL>ADMIN</AL><SEF>24</SEF><NT>Net1</NT><ID>77</ID><MT>hello you</MT>\r\n"},
        {"older variant carries the control value", "answer-login older OWNER",
         "2014004\r\n<SV>2010002</SV><AL>OWNER</AL><KP>123456</KP>\r\n"},
        {"overrides replace defaults in place", "answer-login older NETOWNER SV=2013002 KP=12345x newest=abc",
         "abc\r\n<SV>2013002</SV><AL>NETOWNER</AL><KP>12345x</KP>\r\n"},
        {"backup server tags", "answer-login newer OK BN=backup.example BP=6100",
         "2014004\r\n<SV>2014004</SV><AL>OK</AL><BN>backup.example</BN><BP>6100</BP>\r\n"},
        {"refusal WRONG", "refuse WRONG MT=bad", "2014004\r\n<SV>2014004</SV><AL>WRONG</AL><MT>bad</MT>\r\n"},
        {"refusal BLOCK", "refuse BLOCK", "2014004\r\n<SV>2014004</SV><AL>BLOCK</AL>\r\n"},
        {"refusal DUPL", "refuse DUPL", "2014004\r\n<SV>2014004</SV><AL>DUPL</AL>\r\n"},
        {"refusal ERROR", "refuse ERROR", "2014004\r\n<SV>2014004</SV><AL>ERROR</AL>\r\n"},
        {"raw lines for a broken answer", "send-line 2014004\nsend-line <AL>OK</AL>", "2014004\r\n<AL>OK</AL>\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so Received() and LoginTags(), which look at the latest
        // connection, cannot show data of an earlier case.
        FakeVoiceServer server;
        server.Post(std::string("expect-login\n") + c.command);
        RawClient client(server.Port());
        ASSERT_TRUE(client.Ok());
        ASSERT_TRUE(client.Send(kLogin));
        EXPECT_EQ(client.Read(c.wire.size()), c.wire);
        ASSERT_TRUE(server.WaitDone());
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(server.Failures().empty()) << server.Failures().front();
        EXPECT_EQ(server.Received(), kLogin);
        const auto tags = server.LoginTags();
        // at throws when the tag is absent, which the test framework reports as a failure of this
        // test.
        EXPECT_EQ(tags.at("VX"), "2014004");
        EXPECT_EQ(tags.at("PW"), "secret");
        // The password stays out of the event texts.
        for (const auto& e : server.Events()) EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    }
}

TEST(FakeVoiceServerLogin, RefusesAnswersItCannotSend) {
    // why is a fragment of the failure text rather than the whole, so the rest of the wording may
    // change without breaking the test.
    struct Case {
        const char* name;
        const char* command;
        const char* why;
    } cases[] = {
        {"unknown variant", "answer-login middle OK", "variant"},
        {"unknown refusal", "refuse NOPE", "WRONG, BLOCK, DUPL or ERROR"},
        {"tag without value sign", "answer-login newer OK SEF", "TAG=value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVoiceServer server;
        server.Post(std::string("expect-login\n") + c.command);
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(kLogin));
        ASSERT_TRUE(server.WaitDone());
        // Exactly one failure: expect-login has to pass first, and the answer command behind it is
        // the one that fails.
        ASSERT_EQ(server.Failures().size(), 1u);
        EXPECT_NE(server.Failures()[0].find(c.why), std::string::npos) << server.Failures()[0];
    }
}

TEST(FakeVoiceServerLogin, ANewConnectionAfterTheClientGaveUpGetsTheNextLogin) {
    FakeVoiceServer server;
    // All four commands are queued before any client exists. The second expect-login has to accept
    // a new connection by itself after the first one has ended.
    server.Post("expect-login\nrefuse DUPL\nexpect-login\nanswer-login newer OK");
    {
        RawClient first(server.Port());
        ASSERT_TRUE(first.Send(kLogin));
        // Nine bytes are "2014004" and CR LF, so the tag line is left unread. Closing a socket
        // with unread data makes Linux send a reset, and the server has to count that as a closed
        // client just like an orderly end.
        EXPECT_EQ(first.Read(9), "2014004\r\n");
    }
    RawClient second(server.Port());
    ASSERT_TRUE(second.Send(kLogin));
    EXPECT_EQ(second.Read(std::strlen(kOkAnswer)), kOkAnswer);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_TRUE(server.Failures().empty());
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_TRUE(server.ClientClosed(1));
    // The numbered calls show that the two streams are kept apart and that the first stays
    // readable after the second connection has begun.
    EXPECT_EQ(server.Received(1), kLogin);
    EXPECT_EQ(server.Received(2), kLogin);
}

// Lines a client left unread before it closed (its keep-alive answers after
// a bad input) are no first line of the next login.
TEST(FakeVoiceServerLogin, LinesLeftOnAClosedConnectionAreSkipped) {
    FakeVoiceServer server;
    server.Post("expect-login\nanswer-login newer OK");
    {
        RawClient first(server.Port());
        ASSERT_TRUE(first.Send(kLogin));
        EXPECT_EQ(first.Read(std::strlen(kOkAnswer)), kOkAnswer);
        ASSERT_TRUE(first.Send("P\r\nP\r\n"));
        // The two "P" lines are 6 bytes. Waiting for them here makes sure they are in the record,
        // not consumed by a command, before the client goes away.
        ASSERT_TRUE(server.WaitForSize(std::strlen(kLogin) + 6));
    }
    // Without this wait the next expect-login could start while the old connection still looks
    // open, and the test would not reach the situation it is about.
    ASSERT_TRUE(server.WaitForClientClose());
    server.Post("expect-login\nanswer-login newer OK");
    RawClient second(server.Port());
    ASSERT_TRUE(second.Send(kLogin));
    EXPECT_EQ(second.Read(std::strlen(kOkAnswer)), kOkAnswer);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_TRUE(server.Failures().empty()) << server.Failures().front();
    EXPECT_EQ(server.Connections(), 2);
}

TEST(FakeVoiceServerLogin, AFirstLineThatIsNoLoginFails) {
    FakeVoiceServer server;
    server.Post("expect-login\nanswer-login newer OK");
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("HELLO\r\n"));
    ASSERT_TRUE(server.WaitDone());
    ASSERT_EQ(server.Failures().size(), 1u);
    // The event text holds the escaped form, a backslash followed by a letter, which is why the
    // backslashes are doubled here.
    EXPECT_NE(server.Failures()[0].find("not a login line: \"HELLO\\r\\n\""), std::string::npos);
    // The failure dropped the answer queued behind it.
    EXPECT_EQ(client.Read(1, 300), "");
}

TEST(FakeVoiceServerLogin, StopEndsAWaitAndLaterCommandsFail) {
    FakeVoiceServer server;
    // The wait is set to ten minutes. If Stop had to sit it out, the 60 second bound below would
    // be missed by far, while a slow machine still has ample room.
    server.Post("timeout 600000\nexpect-login");
    const auto start = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    // A timeout of 0 asks without waiting: the interrupted command must already count as finished
    // when Stop returns.
    EXPECT_TRUE(server.WaitDone(0));
    server.Post("send-line P");
    server.PostSend("P");
    EXPECT_TRUE(server.WaitDone(0));
    const auto failures = server.Failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1], "4 send \"P\": the server has stopped");
}

// Counts the entries Linux lists for this process. A descriptor needed for the listing itself
// would be part of both counts and cancel out.
size_t OpenDescriptors() { return FolderEntries("/proc/self/fd").size(); }

TEST(FakeVoiceServerLogin, LeavesNoDescriptorBehind) {
    const size_t before = OpenDescriptors();
    {
        // The inner block matters: both clients and the server must be destroyed before the second
        // count. The script makes the server close one connection itself and leaves the other open
        // for the destructor.
        LoggedIn s;
        s.server.Post("send-marker keepalive\nclose\nexpect-login\nanswer-login newer OK");
        EXPECT_EQ(Hex(s.client.Read(1)), "00");
        // The marker byte has been read before, so the next thing on the socket is the end of the
        // stream and not data.
        EXPECT_TRUE(s.client.SeesClose());
        RawClient again(s.server.Port());
        ASSERT_TRUE(again.Send(kLogin));
        EXPECT_EQ(again.Read(std::strlen(kOkAnswer)), kOkAnswer);
        ASSERT_TRUE(s.server.WaitDone());
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(FakeVoiceServerLogin, CloseAfterTheLoginLineEndsTheConnection) {
    FakeVoiceServer server;
    // No answer is queued, so the client must see the end of the stream without having received a
    // byte.
    server.Post("expect-login\nclose");
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(kLogin));
    EXPECT_TRUE(client.SeesClose());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_TRUE(server.Failures().empty());
}

// ---- Markers --------------------------------------------------------------

TEST(FakeVoiceServerMarkers, SendsEachMarkerWithItsPayload) {
    struct Case {
        // Numbers are decimal unless they start with 0x: "010" is ten and goes out as 00 0A, not
        // as octal eight. Two-byte values are big-endian, so 258 and 0x0102 both give 01 02.
        const char* command;
        // Values that contain zero bytes are built with a length, as a plain literal would end at
        // the first zero. Some literals are split in two because a hex escape takes in every hex
        // digit that follows: "\x052" would be the single byte 0x52, not 0x05 and then "2".
        std::string wire;
    } cases[] = {
        {"send-marker keepalive", std::string(1, '\0')},
        {"send-marker grant 258", std::string("\x01\x01\x02", 3)},
        {"send-marker grant 010", std::string("\x01\x00\x0A", 3)},
        {"send-marker grant 0x0102", std::string("\x01\x01\x02", 3)},
        {"approve-tx", std::string("\x01\x00\x00", 3)},
        {"approve-tx 3", std::string("\x01\x00\x03", 3)},
        {"abort-tx", std::string(1, '\0')},
        {"send-marker networks Net1 \"Net two\"", "\x05" "2\r\nNet1\r\nNet two\r\n"},
        {"send-marker networks", "\x05" "0\r\n"},
        {"send-marker clients <ID>a</ID><ON>Ann</ON>", std::string("\x03\x00\x00", 3) + "1\r\n<ID>a</ID><ON>Ann</ON>\r\n"},
        {"send-marker clients-count 3", "\x82" "3\r\n"},
        {"send-marker clients-diff 808031 80", std::string("\x83\x00\x00", 3) + "2\r\n808031\r\n80\r\n"},
        {"send-marker clients-change 0002=80", std::string("\x84\x00\x00", 3) + "1\r\n0002=80\r\n"},
        {"send-marker message 42 P hello \"two words\"", "\x04" "4\r\n42\r\nhello\r\ntwo words\r\nP\r\n"},
        {"send-marker message-utf8 42 A", "\x85" "2\r\n42\r\nA\r\n"},
        {"send-long-message 42 P 2 9", "\x04" "4\r\n42\r\nline 1 xx\r\nline 2 xx\r\nP\r\n"},
        {"send-long-message 42 A 1 1", "\x04" "3\r\n42\r\nline 1 \r\nA\r\n"},
        {"send-marker modes 0 5", "\x0A" "2\r\n0\r\n5\r\n"},
        {"send-marker admins <ID>7</ID>", "\x06" "1\r\n<ID>7</ID>\r\n"},
        {"send-marker access <AI>1</AI>", "\x07" "1\r\n<AI>1</AI>\r\n"},
        {"send-marker blocked", "\x08" "0\r\n"},
        {"send-marker muted x", "\x09" "1\r\nx\r\n"},
        {"send-marker blocked-compact 00", "\x86" "1\r\n00\r\n"},
        {"send-marker muted-compact 00", "\x87" "1\r\n00\r\n"},
        {"send-marker admins-compact 10", "\x88" "1\r\n10\r\n"},
        {"send-marker access-compact 10", "\x8B" "1\r\n10\r\n"},
        {"send-marker notices a", "\x0B" "1\r\na\r\n"},
        {"send-marker notices-utf8 a", "\x8A" "1\r\na\r\n"},
        {"send-marker nolist", "\x80"},
        {"send-marker soundack", "\x89"},
        {"send-marker speaker 80", "\x8E" "80\r\n"},
        {"send-marker messenger 80", "\x8F" "80\r\n"},
        {"send-marker netchange <NT>B</NT>", "\x90" "<NT>B</NT>\r\n"},
        {"send-marker cache-element 0180", "\x91" "0180\r\n"},
        {"send-marker cache-speaker 01", "\x92" "01\r\n"},
        {"send-marker cache-messenger 01", "\x93" "01\r\n"},
        {"send-marker 0x8C", "\x8C"},
        {"send-marker 255 \\x01\\x02", "\xFF\x01\x02"},
        {"send \\x00\\x01 \"a b\" \\r\\n", std::string("\x00\x01" "a b\r\n", 7)},
        {"send-line P", "P\r\n"},
        {"reject-tx 2", std::string("\x81\x00\x02", 3) + Silence()},
    };
    // The rows share one connection on purpose: an extra or missing byte in one row shifts the
    // stream and shows up in the next row.
    LoggedIn s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        s.server.Post(c.command);
        EXPECT_EQ(Hex(s.client.Read(c.wire.size())), Hex(c.wire));
        ASSERT_TRUE(s.server.WaitDone());
    }
    EXPECT_TRUE(s.server.Failures().empty()) << s.server.Failures().front();
    // Nothing more than the table asked for.
    EXPECT_EQ(s.client.Read(1, 200), "");
}

TEST(FakeVoiceServerMarkers, OnDemandBytesGoOutInOrderWithTheScript) {
    LoggedIn s;
    s.server.Post("send-marker keepalive");
    // The two ways of posting share one queue. If raw bytes overtook the script, 01 00 07 would
    // not stand between the two zero bytes below.
    s.server.PostSend(std::string("\x01\x00\x07", 3));
    s.server.Post("send-marker keepalive");
    EXPECT_EQ(Hex(s.client.Read(5)), "0001000700");
    ASSERT_TRUE(s.server.WaitDone());
}

// Noise for hostile-server tests: the same seed gives the same bytes, a
// reset reaches the client as ECONNRESET (an orderly close gives 0), and
// clock tells the server's time between two commands.
TEST(FakeVoiceServerMarkers, NoiseResetAndClock) {
    std::string noise[2];
    // Each round uses a new server and connection, so equal noise can come only from the seed 7
    // and not from state carried over.
    for (std::string& n : noise) {
        LoggedIn s;
        s.server.Post("send-random 4096 7\nclock\nsleep 50\nclock");
        n = s.client.Read(4096);  // all read: a reset drops what the client has not read
        s.server.Post("reset");
        // The reset has been carried out once this returns, so EndError looks at a connection that
        // the server has already dropped.
        ASSERT_TRUE(s.server.WaitDone());
        EXPECT_TRUE(s.server.Failures().empty());
        EXPECT_EQ(s.client.EndError(), ECONNRESET);
        std::vector<long long> clocks;
        for (const std::string& e : s.server.Events())
            if (e.rfind("clock ", 0) == 0) clocks.push_back(std::stoll(e.substr(6)));
        // The number follows the six characters "clock ". Two readings around "sleep 50" must
        // differ by at least 50, which also fixes the unit as milliseconds.
        ASSERT_EQ(clocks.size(), 2u);
        EXPECT_GE(clocks[1] - clocks[0], 50);
    }
    ASSERT_EQ(noise[0].size(), 4096u);
    EXPECT_EQ(noise[0], noise[1]);
    // In 4096 evenly spread bytes each of the 256 values is expected 16 times, so nearly all
    // occur; 200 leaves a wide margin yet catches constant or text-like output.
    EXPECT_GT(std::set<char>(noise[0].begin(), noise[0].end()).size(), 200u);
}

TEST(FakeVoiceServerMarkers, BadMarkerArgumentsFail) {
    // The rows cover two paths: a bad escape or an open quote is found while the line is split, so
    // that command is not run, whereas the other rows split properly and fail on their command
    // name or arguments.
    struct Case {
        const char* command;
        const char* why;
    } cases[] = {
        {"send-marker", "missing marker"},
        {"send-marker nonsense", "unknown marker"},
        {"send-marker 256", "unknown marker"},
        {"send-marker grant 65536", "0 to 65535"},
        {"send-marker message 42", "sender and a flag"},
        {"send-long-message 42", "sender and a flag"},
        {"send-long-message 42 A 1 0", "1 to 65536"},
        {"send-marker speaker a b", "one line"},
        {"send \\q", "unknown escape \\q"},
        {"send \"open", "unterminated quote"},
        {"fly away", "unknown command \"fly\""},
    };
    LoggedIn s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // One server takes the whole table, so the list of failures grows and the check is on its
        // increase. This works because a failure drops what is queued behind it but does not stop
        // later posts.
        const size_t before = s.server.Failures().size();
        s.server.Post(c.command);
        ASSERT_TRUE(s.server.WaitDone());
        const auto failures = s.server.Failures();
        ASSERT_EQ(failures.size(), before + 1);
        EXPECT_NE(failures.back().find(c.why), std::string::npos) << failures.back();
    }
    // The wrong commands must fail before they write anything; a marker byte sent ahead of the
    // argument check would appear here.
    EXPECT_EQ(s.client.Read(1, 200), "");
}

// ---- Voice ----------------------------------------------------------------

// Mean power of a 440 Hz tone against the rest, by a single DFT bin.
double ToneShare(const std::vector<int16_t>& pcm, int hz) {
    // re and im sum the samples against a cosine and a sine of the wanted frequency, and all sums
    // their squares.
    double re = 0, im = 0, all = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double a = 2 * M_PI * hz * double(i) / 8000.0;
        re += pcm[i] * std::cos(a);
        im += pcm[i] * std::sin(a);
        all += double(pcm[i]) * pcm[i];
    }
    // For a pure tone of amplitude A over N samples, re² + im² is about (A·N/2)² and all about
    // A²·N/2, so the result is close to 1. Other frequencies add to all alone and lower it.
    // Digital silence returns 0 and avoids a division by zero.
    return all == 0 ? 0 : 2 * (re * re + im * im) / double(pcm.size()) / all;
}

TEST(FakeVoiceServerVoice, SendsPacketsOfFiveOrOneEncodedBlocks) {
    // A block holds 320 samples, which is 40 ms at 8 kHz. 400 ms of tone are therefore 10 blocks:
    // two packets of five or ten packets of one.
    struct Case {
        const char* command;
        char marker;
        size_t packets;
        size_t blocks;  // per packet
        size_t toneBlocks;
    } cases[] = {
        {"send-voice 3 tone:440:400 5 burst", '\x02', 2, 5, 10},
        {"send-voice 3 tone:440:400 1 burst", '\x81', 10, 1, 10},
        // 120 ms of tone is three blocks; the packet is padded with silence blocks.
        {"send-voice 3 tone:440:120 burst", '\x02', 1, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        LoggedIn s;
        s.server.Post(c.command);
        // The 3 bytes are the marker and the two-byte index, so a packet takes 3 + 5·65 = 328
        // bytes or 3 + 65 = 68 bytes.
        const size_t packetBytes = 3 + c.blocks * GSM_BLOCK_BYTES;
        const std::string wire = s.client.Read(c.packets * packetBytes);
        ASSERT_EQ(wire.size(), c.packets * packetBytes);
        std::string blocks;
        for (size_t p = 0; p < c.packets; ++p) {
            EXPECT_EQ(wire[p * packetBytes], c.marker);
            EXPECT_EQ(wire.substr(p * packetBytes + 1, 2), std::string("\x00\x03", 2));
            blocks += wire.substr(p * packetBytes + 3, c.blocks * GSM_BLOCK_BYTES);
        }
        // Does nothing in the first two rows, whose packets are full. In the third it compares
        // blocks 3 and 4 with the silence block.
        for (size_t b = c.toneBlocks; b < c.packets * c.blocks; ++b)
            EXPECT_EQ(blocks.substr(b * GSM_BLOCK_BYTES, GSM_BLOCK_BYTES), Silence()) << "block " << b;
        std::vector<int16_t> pcm;
        // The blocks of all packets are joined and decoded in one go, because the codec state runs
        // through the stream across packet borders.
        ASSERT_TRUE(DecodeGsmBlocks(blocks.substr(0, c.toneBlocks * GSM_BLOCK_BYTES), pcm));
        // The first 320 samples are left out, since the decoder starts there without any history.
        // The codec is lossy, so the tone has to dominate with a share above 0.8 and not reach 1.
        EXPECT_GT(ToneShare(std::vector<int16_t>(pcm.begin() + 320, pcm.end()), 440), 0.8);
        ASSERT_TRUE(s.server.WaitDone());
        EXPECT_TRUE(s.server.Failures().empty());
    }
}

TEST(FakeVoiceServerVoice, PacedVoiceKeepsTheAudioSchedule) {
    LoggedIn s;
    // Taken before the command is posted, so the measured time can be longer than the schedule but
    // not shorter.
    const auto start = Clock::now();
    // 600 ms are 15 blocks or three packets of 200 ms each, due at 0, 200 and 400 ms.
    s.server.Post("send-voice 1 silence:600 5 paced");
    const size_t packetBytes = 3 + 5 * GSM_BLOCK_BYTES;
    ASSERT_EQ(s.client.Read(packetBytes).size(), packetBytes);
    ASSERT_EQ(s.client.Read(2 * packetBytes).size(), 2 * packetBytes);
    // The third packet is due 400 ms after the first; the server never sends early.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
    ASSERT_TRUE(s.server.WaitDone());
    const auto sent = s.server.Sent();
    ASSERT_EQ(sent.size(), 4u);  // the login answer, then the packets
    EXPECT_EQ(sent[0].bytes, kOkAnswer);
    for (size_t k = 1; k < 4; ++k) {
        EXPECT_EQ(sent[k].bytes.size(), packetBytes);
        EXPECT_EQ(sent[k].connection, 1);
        EXPECT_LE(sent[k - 1].atUs, sent[k].atUs);
    }
    // Uses the server's own clock, free of delays on the client's side. The login answer went out
    // before the first packet, so the distance to the third is at least 400,000 microseconds.
    EXPECT_GE(sent[3].atUs - sent[0].atUs, 400000);
}

TEST(FakeVoiceServerVoice, FloodSendsWholeTonePacketsAsFastAsTheClientReads) {
    LoggedIn s;
    // The echo runs after the flood command and so marks its end in the event list.
    s.server.Post("flood-voice 2 300\necho flooded");
    // The client reads everything until the server reports the flood's end:
    // the stream holds whole packets only, as many as the event counts.
    std::string wire;
    const auto end = Clock::now() + std::chrono::milliseconds(30000);
    for (;;) {
        const auto events = s.server.Events();
        if (std::find(events.begin(), events.end(), "echo flooded") != events.end()) break;
        ASSERT_LT(Clock::now(), end) << "the flood did not end";
        // The size is far above what 50 ms usually bring, so the read normally ends by time and
        // the loop soon looks at the events again. Reading must go on meanwhile, as the server can
        // write no further once the socket buffers are full.
        wire += s.client.Read(1 << 20, 50);
    }
    // When the echo appears, the last packets may still lie in the socket buffers; reading goes on
    // until 200 ms pass without data.
    for (std::string more = s.client.Read(1 << 20, 200); !more.empty(); more = s.client.Read(1 << 20, 200))
        wire += more;
    const size_t packetBytes = 3 + 5 * GSM_BLOCK_BYTES;
    ASSERT_EQ(wire.size() % packetBytes, 0u);
    const size_t packets = wire.size() / packetBytes;
    // Ten seconds of audio (five packets each) in 300 ms at least: far faster than real time.
    EXPECT_GT(packets, 5u * 10);
    std::string blocks;
    for (size_t p = 0; p < packets; ++p) {
        ASSERT_EQ(wire.substr(p * packetBytes, 3), std::string("\x02\x00\x02", 3)) << "packet " << p;
        // The first five packets, 25 blocks or one second of audio, are enough for the tone check
        // and keep the decoding short.
        if (p < 5) blocks += wire.substr(p * packetBytes + 3, 5 * GSM_BLOCK_BYTES);
    }
    std::vector<int16_t> pcm;
    ASSERT_TRUE(DecodeGsmBlocks(blocks, pcm));
    EXPECT_GT(ToneShare(std::vector<int16_t>(pcm.begin() + 320, pcm.end()), 440), 0.8);
    const auto events = s.server.Events();
    // The count in the event must equal the packets that really arrived, so nothing was lost or
    // counted twice.
    EXPECT_NE(std::find(events.begin(), events.end(), "flood-sent 2 packets=" + std::to_string(packets)), events.end());
    EXPECT_TRUE(s.server.Failures().empty());
    // Only the login answer and the finishing write are kept.
    EXPECT_LE(s.server.Sent().size(), 2u);
}

TEST(FakeVoiceServerVoice, ReadsVoiceFromPcmAndWavFiles) {
    TempDir dir("fakesrv_pcm");
    ASSERT_FALSE(dir.Path().empty());
    const std::string raw = dir.Path() + "/tone.raw", wav = dir.Path() + "/tone.wav";
    // 200 ms are 1600 samples, exactly five blocks, so the file fills one packet and no padding
    // takes part in the comparison.
    const std::vector<int16_t> tone = TonePcm(440, 200);
    std::string data(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);
    // Writes the lowest n bytes of v, least significant first, as WAV headers need them: 8000 is
    // 0x1F40 and gives 40 1F 00 00 for n = 4.
    auto le = [](uint32_t v, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += static_cast<char>((v >> (8 * i)) & 0xFF);
        return r;
    };
    // The header is 44 bytes long, and the RIFF size leaves out its first 8: with 3200 bytes of
    // samples it is 36 + 3200 = 3236. The format fields say PCM, one channel, 8000 samples and
    // 16000 bytes per second, 2 bytes per frame, 16 bits.
    const std::string header = "RIFF" + le(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) +
                               le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" +
                               le(static_cast<uint32_t>(data.size()), 4);
    PutFile(raw, data);
    PutFile(wav, header + data);
    // The same packet is expected for both files. If the WAV header were taken for sound, its 44
    // bytes would put 22 false samples in front and change the encoded blocks.
    const std::string expected = VoicePacket(9, EncodeGsmBlocks(tone));
    for (const auto& path : {raw, wav}) {
        SCOPED_TRACE(path);
        LoggedIn s;
        s.server.Post("send-voice 9 file:" + path + " burst");
        EXPECT_EQ(Hex(s.client.Read(expected.size())), Hex(expected));
        ASSERT_TRUE(s.server.WaitDone());
        EXPECT_TRUE(s.server.Failures().empty());
    }
    LoggedIn s;
    s.server.Post("send-voice 9 file:" + dir.Path() + "/missing.raw");
    ASSERT_TRUE(s.server.WaitDone());
    ASSERT_EQ(s.server.Failures().size(), 1u);
    // The message has to name the file, so that a wrong path in a script can be found from the
    // failure alone.
    EXPECT_NE(s.server.Failures()[0].find("missing.raw"), std::string::npos);
}

// ---- What the client sends -----------------------------------------------

TEST(FakeVoiceServerRecord, SplitsTheClientStreamIntoItems) {
    // one consists of LF bytes alone: a splitter that looked for line ends inside a packet would
    // break it into 65 lines, so the length must come from the "TX8" line.
    const std::string five(5 * GSM_BLOCK_BYTES, '\x11'), one(GSM_BLOCK_BYTES, '\n');
    const std::string filler = "U" + std::string(49, 'N');
    // A packet's length includes its 5-byte line: 5 + 325 = 330 and 5 + 65 = 70. "U" alone does
    // not settle the kind, as "UM:" begins an ordinary line and "UN" a filler. An unfinished rest
    // is returned as Partial and not dropped.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<ClientItem::Kind, size_t>> items;  // kind and length
    } cases[] = {
        {"lines", "TX0\r\nP\r\n", {{ClientItem::Line, 5}, {ClientItem::Line, 3}}},
        {"status and RX0", "ST:2\r\nRX0\r\n", {{ClientItem::Line, 6}, {ClientItem::Line, 5}}},
        {"five-block packet with line ends inside", "TX1\r\n" + five + "RX0\r\n",
         {{ClientItem::Voice, 330}, {ClientItem::Line, 5}}},
        {"one-block packet of LF bytes", "TX8\r\n" + one, {{ClientItem::Voice, 70}}},
        {"filler between lines", "P\r\n" + filler + "RX0\r\n",
         {{ClientItem::Line, 3}, {ClientItem::Filler, 50}, {ClientItem::Line, 5}}},
        {"unmute line is no filler", "UM:<IP>1</IP>\r\n", {{ClientItem::Line, 15}}},
        {"incomplete packet", "TX1\r\nabc", {{ClientItem::Partial, 8}}},
        {"incomplete line", "RX", {{ClientItem::Partial, 2}}},
        {"incomplete filler", "UNNN", {{ClientItem::Partial, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = SplitClientStream(c.bytes);
        ASSERT_EQ(items.size(), c.items.size());
        size_t offset = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].kind, c.items[i].first) << i;
            EXPECT_EQ(items[i].bytes.size(), c.items[i].second) << i;
            // Offsets must follow on without gap or overlap, so the items put together are the
            // whole stream again.
            EXPECT_EQ(items[i].offset, offset) << i;
            offset += items[i].bytes.size();
        }
    }
}

TEST(FakeVoiceServerRecord, TransmissionWithApprovalAndServerAbort) {
    LoggedIn s;
    // The whole exchange is queued first, and the server then steps through it as the client's
    // bytes come in. The doubled backslashes leave the escapes to the script, which turns them
    // into CR LF.
    s.server.Post("expect TX0\\r\\n\napprove-tx\nexpect-voice 2 TX1\nexpect-voice 1 TX8\nabort-tx\nexpect-line RX0");
    ASSERT_TRUE(s.client.Send("TX0\r\n"));
    EXPECT_EQ(Hex(s.client.Read(3)), "010000");
    // 440 ms are 11 blocks: ten go into two TX1 packets, and the last one, blocks[10], goes into
    // the TX8 packet.
    const std::vector<std::string> blocks = EncodeGsmBlocks(TonePcm(440, 440));
    std::string packets;
    for (int p = 0; p < 2; ++p) {
        packets += "TX1\r\n";
        for (int b = 0; b < 5; ++b) packets += blocks[static_cast<size_t>(p * 5 + b)];
    }
    packets += "TX8\r\n" + blocks[10];
    // One byte at a time: the record must not depend on how the bytes arrive.
    for (char ch : packets) ASSERT_TRUE(s.client.Send(std::string(1, ch)));
    // The abort byte can come only after both expect-voice commands are satisfied, so it also
    // shows that the packets were recognised from single bytes.
    EXPECT_EQ(Hex(s.client.Read(1)), "00");
    ASSERT_TRUE(s.client.Send("RX0\r\n"));
    ASSERT_TRUE(s.server.WaitDone());
    EXPECT_TRUE(s.server.Failures().empty()) << s.server.Failures().front();

    EXPECT_EQ(s.server.Received(), std::string(kLogin) + "TX0\r\n" + packets + "RX0\r\n");
    const auto items = s.server.Items();
    // The six are the login line, TX0, two TX1 packets, the TX8 packet and RX0, so voice starts at
    // index 2.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[2].Blocks(), 5);
    EXPECT_EQ(items[3].Blocks(), 5);
    EXPECT_EQ(items[4].Blocks(), 1);
    EXPECT_EQ(items[5].bytes, "RX0\r\n");
    for (size_t i = 1; i < items.size(); ++i) EXPECT_LE(items[i - 1].atUs, items[i].atUs);
    std::vector<int16_t> pcm;
    // Skipping 5 bytes removes "TX1" and CR LF. The two packets are decoded together because they
    // were cut from one encoded stream.
    ASSERT_TRUE(DecodeGsmBlocks(items[2].bytes.substr(5) + items[3].bytes.substr(5), pcm));
    EXPECT_GT(ToneShare(std::vector<int16_t>(pcm.begin() + 320, pcm.end()), 440), 0.8);
}

TEST(FakeVoiceServerRecord, WaitsOnTheRecordWithDeadlines) {
    LoggedIn s;
    const size_t loginEnd = std::strlen(kLogin);
    // The search starts behind the login line, so only bytes sent after the login can match.
    EXPECT_EQ(s.server.WaitForReceived("P\r\n", 100, loginEnd), std::string::npos);
    ASSERT_TRUE(s.client.Send("P\r\nP\r\n"));
    const size_t first = s.server.WaitForReceived("P\r\n", 10000, loginEnd);
    EXPECT_EQ(first, loginEnd + 3);
    // The result is the offset just past the match, so passing it back as from finds the next
    // occurrence: the first wait ends at loginEnd + 3, the second at loginEnd + 6.
    EXPECT_EQ(s.server.WaitForReceived("P\r\n", 10000, first), loginEnd + 6);
    EXPECT_TRUE(s.server.WaitForSize(loginEnd + 6));
    EXPECT_FALSE(s.server.WaitForSize(loginEnd + 7, 100));
    // The login line is an item too: with the two "P" lines there are three.
    EXPECT_TRUE(s.server.WaitForItems(ClientItem::Line, 3));
    // Short timeouts are used where the wait is meant to fail, since it then takes its full time.
    EXPECT_FALSE(s.server.WaitForItems(ClientItem::Voice, 1, 100));
    s.client.Close();
    EXPECT_TRUE(s.server.WaitForClientClose());
}

TEST(FakeVoiceServerRecord, ExpectationsFailOnTheirDeadlineOrOnAClose) {
    // send is what the client writes after the login, and "" means nothing. In the fourth row
    // "RX0" with a bare LF still ends a line, yet expect-line refuses it, as it compares the line
    // end as well.
    struct Case {
        const char* name;
        const char* script;
        const char* send;
        bool closeClient;
        const char* why;
    } cases[] = {
        {"expect times out", "timeout 200\nexpect TX0", "", false, "did not come within 200 ms"},
        {"expect sees the close", "expect TX0", "", true, "closed before \"TX0\""},
        {"expect-line differs", "expect-line RX0", "ST:1\r\n", false, "the line was \"ST:1\\r\\n\", not \"RX0\\r\\n\""},
        {"expect-line needs the exact end", "expect-line RX0", "RX0\n", false, "not \"RX0\\r\\n\""},
        {"expect-quiet hears the client", "expect-quiet 300", "P\r\n", false, "the client sent \"P\\r\\n\""},
        {"expect-close while the client stays", "timeout 200\nexpect-close", "", false, "did not close within 200 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedIn s;
        // The echo must not show up among the events: it would prove that the script went on after
        // the failed command.
        s.server.Post(std::string(c.script) + "\necho not reached");
        if (*c.send) {
            ASSERT_TRUE(s.client.Send(c.send));
        }
        // Closed after any sending, so a close meets an expectation that would otherwise go on
        // waiting.
        if (c.closeClient) s.client.Close();
        ASSERT_TRUE(s.server.WaitDone());
        const auto failures = s.server.Failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(c.why), std::string::npos) << failures[0];
        for (const auto& e : s.server.Events()) EXPECT_NE(e, "echo not reached");
    }
}

TEST(FakeVoiceServerRecord, ExpectVoiceChecksThePacketKind) {
    LoggedIn s;
    s.server.Post("expect-voice 1 TX8");
    // A complete packet of 5 + 325 = 330 bytes: the failure must come from its kind, not from
    // missing bytes.
    ASSERT_TRUE(s.client.Send("TX1\r\n" + std::string(325, 'a')));
    ASSERT_TRUE(s.server.WaitDone());
    ASSERT_EQ(s.server.Failures().size(), 1u);
    EXPECT_NE(s.server.Failures()[0].find("a TX1 packet came where TX8 was expected"), std::string::npos);
}

TEST(FakeVoiceServerRecord, QuietAndSleepLetTimePassWhileRecording) {
    LoggedIn s;
    const auto start = Clock::now();
    s.server.Post("expect-quiet 200\nsleep 100\nsend-marker keepalive");
    EXPECT_EQ(Hex(s.client.Read(1)), "00");
    // 200 ms of quiet and 100 ms of sleep run one after the other, so the marker cannot come
    // before 300 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_TRUE(s.server.WaitDone());
    EXPECT_TRUE(s.server.Failures().empty());
}

// ---- Script text ----------------------------------------------------------

TEST(FakeVoiceServerScript, SplitsLinesIntoTokens) {
    // Quotes may open in the middle of a token, so MT="hi there" stays one token and loses the
    // quotes. An empty pair of quotes gives an empty token, not none. "#" starts a comment at the
    // beginning of a token, while in "a#b" it is an ordinary character.
    struct Case {
        const char* line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"send-line P", {"send-line", "P"}},
        {"  send \"a b\"  c\t", {"send", "a b", "c"}},
        {"answer-login newer OK MT=\"hi there\"", {"answer-login", "newer", "OK", "MT=hi there"}},
        {"send \\x00\\xfF\\r\\n\\t\\\\\\\"", {"send", std::string("\x00\xff\r\n\t\\\"", 7)}},
        {"send \"\"", {"send", ""}},
        {"# a comment", {}},
        {"close # why", {"close"}},
        {"send a#b", {"send", "a#b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> tokens;
        std::string why;
        ASSERT_TRUE(SplitScriptLine(c.line, tokens, why)) << why;
        EXPECT_EQ(tokens, c.tokens);
    }
    // The bad lines are a hex escape with one digit, an unknown escape, an open quote and a
    // backslash with nothing after it.
    for (const char* bad : {"send \\x4", "send \\y", "send \"a", "send a\\"}) {
        SCOPED_TRACE(bad);
        std::vector<std::string> tokens;
        std::string why;
        EXPECT_FALSE(SplitScriptLine(bad, tokens, why));
        EXPECT_FALSE(why.empty());
    }
    // The input is eight bytes long. Hex digits come out in upper case, although the splitter also
    // reads lower case, as in \xfF above.
    EXPECT_EQ(EscapeBytes(std::string("a\"\\\r\n\t\x01\xff", 8)), "a\\\"\\\\\\r\\n\\t\\x01\\xFF");
}

// ---- Standalone program --------------------------------------------------

TEST(FakeVoiceServerProgram, RunsTheScriptFromItsInputAndReportsEvents) {
    FakeVoiceServerProcess program(FAKE_VOICE_SERVER_PROGRAM);
    const int port = program.Port();
    ASSERT_GT(port, 0) << program.Why();

    // The script has no final line end; Post adds it, and without it the program would be left
    // with an unfinished second line.
    ASSERT_TRUE(program.Post("expect-login\nanswer-login newer OK SEF=16"));
    RawClient client(port);
    ASSERT_TRUE(client.Send(kLogin));
    // The 38 bytes of the plain answer and 13 for the SEF tag make 51.
    EXPECT_EQ(client.Read(51), "2014004\r\n<SV>2014004</SV><AL>OK</AL><SEF>16</SEF>\r\n");
    // The event lists neither PW nor ON. EventStartingWith throws away the lines it skips, so
    // these calls must ask for the events in the order in which they occur.
    EXPECT_EQ(program.EventStartingWith("login "), "login 1 VX=\"2014004\" EA=\"@\" CL=\"2\" NT=\"\"");
    EXPECT_EQ(program.EventStartingWith("done "), "done 1 expect-login");
    EXPECT_EQ(program.EventStartingWith("done "), "done 2 answer-login newer OK SEF=16");

    // Commands fed later run in turn while the client stays connected.
    ASSERT_TRUE(program.Post("expect-line TX0\napprove-tx\n"));
    ASSERT_TRUE(client.Send("TX0\r\n"));
    EXPECT_EQ(Hex(client.Read(3)), "010000");
    // The text between the connection number and the line is not compared, so only the two ends of
    // the event are fixed.
    EXPECT_NE(program.EventStartingWith("client 1 ").find(" line \"TX0\\r\\n\""), std::string::npos);
    // The numbers continue over separate posts: the second script starts at 3.
    EXPECT_EQ(program.EventStartingWith("done "), "done 3 expect-line TX0");
    EXPECT_EQ(program.EventStartingWith("done "), "done 4 approve-tx");

    // The end of the input ends the program once its commands have run.
    client.Close();
    // Posted after the client has closed: expect-close must also succeed when the end came before
    // the command.
    ASSERT_TRUE(program.Post("expect-close"));
    program.CloseInput();
    EXPECT_EQ(program.EventStartingWith("end "), "end ok");
    EXPECT_EQ(program.Wait(), 0);
}

TEST(FakeVoiceServerProgram, ReportsAProgramThatDoesNotStart) {
    FakeVoiceServerProcess missing("/nonexistent/fake_voice_server");
    EXPECT_EQ(missing.Port(), 0);
    // The fork itself succeeds and execv fails in the child, so the reason is the missing port
    // line and not "cannot start"; the child's exit code 127 is what the next check sees.
    EXPECT_NE(missing.Why().find("\"/nonexistent/fake_voice_server\" told no port"), std::string::npos) << missing.Why();
    EXPECT_EQ(missing.Wait(), 127);
    FakeVoiceServerProcess usage(FAKE_VOICE_SERVER_PROGRAM, {"--bogus"});
    EXPECT_EQ(usage.Port(), 0);
    // A wrong option ends the program with 2, which sets it apart from 127 for a program that
    // could not be executed and from 1 for a failed command.
    EXPECT_EQ(usage.Wait(), 2);
}

TEST(FakeVoiceServerProgram, RunsAScriptFileRecordsTheBytesAndFailsOnAFailedCommand) {
    TempDir dir("fakesrv_prog");
    ASSERT_FALSE(dir.Path().empty());
    const std::string script = dir.Path() + "/script.txt", record = dir.Path() + "/rec";
    // The comment line takes no number, so expect-login is 1, answer-login 2, timeout 3 and expect
    // 4, the number in the failure text below.
    PutFile(script, "# the client logs in, then the server waits in vain\nexpect-login\nanswer-login newer OK\n"
                    "timeout 300\nexpect RX0\n");
    {
        FakeVoiceServerProcess program(FAKE_VOICE_SERVER_PROGRAM, {"--record", record, script});
        ASSERT_GT(program.Port(), 0) << program.Why();
        RawClient client(program.Port());
        ASSERT_TRUE(client.Send(kLogin));
        EXPECT_NE(program.EventStartingWith("fail ").find("4 expect RX0: \"RX0\" did not come within 300 ms"),
                  std::string::npos);
        EXPECT_EQ(program.EventStartingWith("end "), "end failed");
        // The input has not been closed at this point, so the failed command in the script file is
        // enough to end the program.
        EXPECT_EQ(program.Wait(), 1);
    }
    // Read after the block, when the program has ended. The suffix is the connection number, and
    // the file holds exactly the bytes that the client sent.
    EXPECT_EQ(GetFile(record + ".1"), kLogin);
}

}  // namespace
}  // namespace nuv::test
