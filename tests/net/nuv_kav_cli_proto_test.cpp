// ctest: threaded
#include "net/nuv_kav_cli_proto.h"

#include <gtest/gtest.h>

#include "tests/support/station_account.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_gsm_pass_codec.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/loopback.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

using namespace std::chrono_literals;

// The fixture's destructor expects exactly this many buffers back on the free list. A test that
// takes buffers out by hand must return them or pass them to txInput_ before it ends.
constexpr int kPoolCount = 750;
// Upper bound for one wait, not a delay: the polling loops and condition waits end as soon as
// their condition holds, so only a failing test spends the full 10 seconds.
constexpr int kWaitMs = 10000;

std::string Narrow(const UnicodeString& s) {
    std::string r;
    for (char16_t c : s) r += c < 128 ? char(c) : '?';
    return r;
}

// The server end of the sessions: the scripted fake voice server, read and
// written byte for byte from the test thread.
class ServerPeer {
public:
    int Port() const { return srv_.Port(); }
    test::FakeVoiceServer& Server() { return srv_; }

    // The next connection of the client.
    bool Accept(int timeoutMs = kWaitMs) {
        // cursor_ counts the bytes read on the current connection, so it starts again at 0 here.
        // Call Accept once for each Connect: connections_ is raised on every call, and the wait is
        // for that total, so a skipped or doubled call would put all later waits out of step.
        cursor_ = 0;
        srv_.Post("expect-login");
        return srv_.WaitForConnections(++connections_, timeoutMs);
    }
    // The next n bytes the client sent, or what came before the time-out.
    std::string Read(size_t n, int timeoutMs = kWaitMs) {
        // Polls the received bytes until n new ones lie behind cursor_. The unsigned tick
        // difference stays right across a wrap of the tick. With a time-out of 0 the loop body
        // does not run and the call returns only what is already there.
        const uint32_t start = GetTickMs();
        std::string got = srv_.Received();
        while (got.size() < cursor_ + n && int(GetTickMs() - start) < timeoutMs) {
            std::this_thread::sleep_for(1ms);
            got = srv_.Received();
        }
        // substr throws when its start lies past the end, hence the min. After a time-out the
        // result is shorter than n, and cursor_ advances only by what was returned, so a
        // comparison fails with the bytes that did arrive and nothing is skipped.
        const std::string out = got.substr(std::min(cursor_, got.size()), n);
        cursor_ += out.size();
        return out;
    }
    // Up to and including the next LF.
    std::string ReadLine(int timeoutMs = kWaitMs) {
        // The result is the position just past the LF. With cursor_ at 10 and the LF at 14 it is
        // 15, so five bytes are read, and no further waiting is needed because they have all
        // arrived. A time-out gives an empty string and leaves cursor_ alone.
        const size_t end = srv_.WaitForReceived("\n", timeoutMs, cursor_);
        if (end == std::string::npos) return std::string();
        return Read(end - cursor_, 0);
    }
    // Nothing past what was read arrives within ms (bytes that came before
    // the call count too, so the verdict does not depend on timing).
    bool Quiet(int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // Bytes that a test has not yet read make this false, so read all expected output before
        // asking for quiet. Several tests end with it to show that nothing was sent beyond the
        // lines they compared.
        return srv_.Received().size() == cursor_;
    }
    bool Closed(int ms = kWaitMs) { return srv_.WaitForClientClose(ms); }
    void Write(const std::string& bytes) {
        srv_.PostSend(bytes);
        srv_.WaitDone();
    }
    void Close() {
        srv_.Post("close");
        srv_.WaitDone();
    }
    size_t Cursor() const { return cursor_; }

private:
    test::FakeVoiceServer srv_;
    int connections_ = 0;
    size_t cursor_ = 0;
};

// Remembers what the protocol tells, in order; the test waits for words.
class EventLog {
public:
    // Called from the protocol's handlers while the test thread waits, so the list is only touched
    // under m_. notify_all makes each waiting search run again with the new entry.
    void Add(std::string e) {
        std::lock_guard<std::mutex> g(m_);
        all_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Waits until an event starting with word is logged at or after index
    // from; returns its index, or -1 after the time-out.
    int WaitFor(const std::string& word, size_t from = 0, int timeoutMs = kWaitMs) {
        // The match is on the start of an entry, so "Disconnected" does not find
        // "PeerDisconnected", but "Networks" would also find "NetworksAccepted". Where numbers
        // follow a word, callers include the colon: "Reply1:" does not match "Reply10:0". The
        // returned index lets a test compare the order of two events.
        std::unique_lock<std::mutex> g(m_);
        int found = -1;
        cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < all_.size(); ++i)
                if (all_[i].rfind(word, 0) == 0) {
                    found = int(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    // Waits until n events start with word.
    bool WaitCount(const std::string& word, int n, int timeoutMs = kWaitMs) {
        // Counts over the whole log since the last Clear, not since the call. A test that repeats
        // a step therefore asks for its earlier count plus one, as in Count("ClientList") + 1.
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            int k = 0;
            for (auto& e : all_)
                if (e.rfind(word, 0) == 0) ++k;
            return k >= n;
        });
    }
    int Count(const std::string& word) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (auto& e : all_)
            if (e.rfind(word, 0) == 0) ++n;
        return n;
    }
    size_t Size() {
        std::lock_guard<std::mutex> g(m_);
        return all_.size();
    }
    // Positions taken earlier from Size() or WaitFor() mean nothing after this. The looping tests
    // clear only after Destroy(), when the protocol thread can no longer add a late entry.
    void Clear() {
        std::lock_guard<std::mutex> g(m_);
        all_.clear();
    }
    std::vector<std::string> All() {
        std::lock_guard<std::mutex> g(m_);
        return all_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> all_;
};

class RecordingWriter : public TKAVSoundWriterIntf {
public:
    void Prepare(uint8_t direction, const UnicodeString&, const UnicodeString&, const UnicodeString& name,
                 const UnicodeString&, const UnicodeString&) override {
        // Only the direction and the name are kept, which is what the tests compare:
        // "Prepare0:Bob" is the recording of a reception from Bob.
        Add("Prepare" + std::to_string(direction) + ":" + Narrow(name));
    }
    void Approve() override { Add("Approve"); }
    // The count is in bytes. One decoded block is 320 samples of two bytes, so each recorded block
    // appears as "Data640", and counting these entries counts the blocks.
    void WriteData(const void*, int32_t count) override { Add("Data" + std::to_string(count)); }
    void Stop() override { Add("Stop"); }
    // enabled is atomic because the test thread sets it while the protocol may ask for it from its
    // own thread.
    bool Enabled() const noexcept override { return enabled; }
    bool RecordServerAllowed() const override { return true; }
    bool RecordRadioAllowed() const override { return true; }
    void SetTalker(const UnicodeString& talker) override { Add("Talker:" + Narrow(talker)); }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }
    int Count(const std::string& word) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (auto& c : calls_)
            if (c.rfind(word, 0) == 0) ++n;
        return n;
    }

    // Off, the real recorder takes every call and writes nothing.
    std::atomic<bool> enabled{true};

private:
    void Add(std::string s) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(std::move(s));
    }
    std::mutex m_;
    std::vector<std::string> calls_;
};

class ChannelReplies : public TKAVChannelReplyIntf {
public:
    explicit ChannelReplies(EventLog& log) : log_(log) {}
    void PostChannelReplyCode(uint8_t code, void*, int32_t requestNumber) override {
        // The request number is the row index that the test put into Int2, so each answer can be
        // matched to its row. Text answers get a different word, "ReplyText", which the prefix
        // "Reply3:" does not match.
        log_.Add("Reply" + std::to_string(requestNumber) + ":" + std::to_string(code));
    }
    void PostChannelReplyText(void*, int32_t requestNumber, const AnsiString& text) override {
        log_.Add("ReplyText" + std::to_string(requestNumber) + ":" + text);
    }

private:
    EventLog& log_;
};

TKAVAccount TestAccount() { return test::StationAccount(u"pw-secret-77", u"CP1251"); }

// A protocol thread wired to a recording engine, with the pool checked
// when the test ends.
class ProtoTest : public ::testing::Test {
protected:
    // The ring capacity is a parameter so that a derived fixture can provoke a full ring. log_ has
    // no initializer of its own but is declared before replies_, which keeps a reference to it.
    explicit ProtoTest(int32_t ringCapacity = 1500)
        : pool_(1288, kPoolCount),
          txInput_(pool_, 64),
          ring_(ringCapacity, pool_),
          maker_(u"", KAV_PROXY_TYPE_NONE, u"", 0, u"", u"", 5, true, 5, 3, nullptr),
          replies_(log_),
          info_(TestAccount()) {
        info_.LoginPassword = u"pw-secret-77";
        attr_.Server = &server_;
        attr_.LoginInfo = &info_;
        attr_.SetListFormat(fplf_KAV);
        attr_.SetUnicode(true);
    }

    void Make(const TKAVProtocolSettings& settings = {}, const UnicodeString& ignoreList = {}) {
        // The maker is chosen here, so a proxy test has to fill proxyMaker_ before it calls
        // Make(). The handlers are all set before the first Connect(), so no event of a session is
        // missed.
        proto_ = std::make_unique<TKAVProtocol>(settings, txInput_, pool_, ring_, &replies_,
                                                proxyMaker_ ? *proxyMaker_ : maker_, ignoreList);
        TKAVProtocol& p = *proto_;
        p.Recorder = &writer_;
        p.LinkAttr = &attr_;
        p.ServerHost = u"127.0.0.1";
        p.ServerPort = peer_.Port();
        p.UseProxy = 1;
        p.RequestedNetwork = u"Second";
        // These helpers turn an event name into a handler. They capture the const char* itself,
        // not a copy of the text, so the name must outlive the protocol; the string literals used
        // below do.
        auto n = [this](const char* name) { return [this, name] { log_.Add(name); }; };
        auto t = [this](const char* name) {
            return [this, name](const UnicodeString& text) { log_.Add(std::string(name) + ":" + Narrow(text)); };
        };
        auto tick = [this](const char* name) { return [this, name](uint32_t) { log_.Add(name); }; };
        p.OnErrorText = t("Error");
        p.OnWarningText = t("Warning");
        p.OnConnecting = [this](const UnicodeString&, int32_t) { log_.Add("Connecting"); };
        p.OnConnected = n("Connected");
        p.OnConnectError = t("ConnectError");
        p.OnProxyConnecting = [this](uint8_t kind, const UnicodeString&, int32_t) {
            log_.Add("ProxyConnecting:" + std::to_string(kind));
        };
        p.OnProxyConnected = n("ProxyConnected");
        p.OnProxyError = [this](uint8_t kind, const UnicodeString& text) {
            log_.Add("ProxyError:" + std::to_string(kind) + ":" + Narrow(text));
        };
        p.OnProtocolError = [this](int32_t code, const UnicodeString& m, const UnicodeString& d) {
            log_.Add("ProtocolError:" + std::to_string(code) + ":" + Narrow(m) + "|" + Narrow(d));
        };
        p.OnLoginWrong = [this](const UnicodeString& password, const UnicodeString& m) {
            log_.Add("LoginWrong:" + Narrow(password) + ":" + Narrow(m));
        };
        p.OnLoginBlocked = t("LoginBlocked");
        p.OnLoginDupl = t("LoginDupl");
        p.OnLoginError = t("LoginError");
        p.OnPeerDisconnected = n("PeerDisconnected");
        p.OnDisconnecting = n("Disconnecting");
        p.OnDisconnected = n("Disconnected");
        p.OnLoginLine = [this](int32_t v, const UnicodeString& line) {
            log_.Add("LoginLine:" + std::to_string(v) + ":" + Narrow(line));
        };
        p.OnServerAnswer = [this](int32_t newest, int32_t sv, const UnicodeString&) {
            log_.Add("ServerAnswer:" + std::to_string(newest) + ":" + std::to_string(sv));
        };
        p.OnLoginPhase1Done = [this](uint8_t level) { log_.Add("Phase1Done:" + std::to_string(level)); };
        p.OnLoginRx0 = n("LoginRx0");
        p.OnNetworksAccepted = n("NetworksAccepted");
        p.OnLoggedIn = n("LoggedIn");
        p.OnNetworks = tick("Networks");
        p.OnModes = tick("Modes");
        p.OnNotices = tick("Notices");
        p.OnAdmins = tick("Admins");
        p.OnBlockedClients = tick("Blocked");
        p.OnMutedClients = tick("Muted");
        p.OnAccessList = tick("AccessList");
        p.OnClientListChanged = n("ClientList");
        p.OnKeepAlive = n("KeepAlive");
        p.OnUnknownMarker = [this](uint8_t m) { log_.Add("UnknownMarker:" + std::to_string(m)); };
        p.OnRxStart = n("RxStart");
        p.OnRxBlock = n("RxBlock");
        p.OnRxStop = n("RxStop");
        p.OnRxAborted = n("RxAborted");
        p.OnRxSkip = [this](int32_t ms) { log_.Add("RxSkip:" + std::to_string(ms)); };
        p.OnPoolUnderflow = [this](int32_t blocks) { log_.Add("PoolUnderflow:" + std::to_string(blocks)); };
        p.OnRxRingFull = [this](int32_t blocks) { log_.Add("RingFull:" + std::to_string(blocks)); };
        p.OnRecordSkip = [this](int32_t blocks) { log_.Add("RecordSkip:" + std::to_string(blocks)); };
        p.OnTxApproved = n("TxApproved");
        p.OnTxRejected = n("TxRejected");
        p.OnTxWait = n("TxWait");
        p.OnTxAbortedByServer = n("TxAbortedByServer");
        p.OnTxDataEnded = n("TxDataEnded");
        p.OnSilenceTimeout = n("SilenceTimeout");
    }

    ~ProtoTest() override {
        // The order matters. The protocol has to be gone before the ring and the input are
        // emptied, otherwise it could still take or queue buffers while they are counted. Only
        // then must all 750 be on the free list, which makes each test of this fixture a check for
        // lost buffers too.
        Destroy();
        DrainRing();
        txInput_.Clear();
        EXPECT_EQ(pool_.FreeList().Count(), kPoolCount) << "pool buffers lost";
    }

    // Ends the protocol thread and frees it.
    void Destroy() {
        // Does nothing when Make() was not called or the protocol is already gone, so tests may
        // call Destroy() themselves between two rounds and the destructor can repeat it.
        if (!proto_) return;
        // Shutdown only asks for the end; the loop below waits for Finished(). The expectation
        // afterwards turns a thread that hangs into a named failure before the object is freed.
        proto_->Shutdown();
        const uint32_t start = GetTickMs();
        while (!proto_->Finished() && GetTickMs() - start < uint32_t(kWaitMs)) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(proto_->Finished());
        proto_.reset();
    }

    // Takes every ring entry; PLAY_DATA buffers go back to the pool.
    std::vector<TKAVQueueFlatCmd> DrainRing() {
        std::vector<TKAVQueueFlatCmd> out;
        TKAVQueueFlatCmd e;
        while (ring_.Pop(e)) {
            // Only PLAY_DATA entries carry a pool buffer. The returned entries still hold the
            // pointer, and its bytes stay readable only until something takes that buffer from the
            // pool again, so tests compare them before they send more voice.
            if (e.Cmd == QCMD_PLAY_DATA) pool_.ReturnBuffer(e.Buffer);
            out.push_back(e);
        }
        return out;
    }

    std::string ExpectedLoginLine() {
        TAnsiUnicodeConverter conv;
        conv.SetCharset(u"CP1251");
        // The expected line comes from the same BuildLoginLine that is under test elsewhere, so
        // comparing with it shows which inputs the session used (version, account, requested
        // network, masked options), not that the line's format is right.
        return BuildLoginLine(KAV_DEFAULT_ANNOUNCED_VERSION, info_, u"Second",
                              NormalizeProtoOptions(attr_.ProtoOptions) & PROTO_OPT_OFFER_MASK, conv);
    }

    // Connect, read the login line, answer with the two lines.
    void Handshake(const std::string& line2, const std::string& line1 = "2014004") {
        // A login starts with one line from the client, which the server answers with two: line1
        // carries the newest client version, line2 the tags. A failed ASSERT in here leaves only
        // this helper; the calling test goes on, so the first failure reported is the one to look
        // at.
        proto_->Connect();
        ASSERT_TRUE(peer_.Accept());
        EXPECT_EQ(peer_.ReadLine(), ExpectedLoginLine());
        peer_.Write(line1 + "\r\n" + line2 + "\r\n");
    }

    // A whole login with the newer variant, up to OnLoggedIn.
    void Login(uint32_t sef = 0x8, const std::string& al = "OK", const std::string& extra = "") {
        // Taken before the handshake, because the log may still hold "LoggedIn" from an earlier
        // session of the same protocol object. Without it a repeated login would be satisfied by
        // the old entry.
        const size_t from = log_.Size();
        Handshake("<SV>2014000</SV><SEF>" + std::to_string(sef) + "</SEF><AL>" + al + "</AL>" + extra);
        // A status other than 0 is announced with its own "ST:" line before "RX0", as
        // StatusAndRx0Lines shows. With status 0 the "RX0" comes first, so reading six bytes here
        // would eat into it.
        const uint8_t status = proto_->StatusDigit();
        if (status != 0) {
            ASSERT_EQ(peer_.Read(6), "ST:" + std::to_string(status) + "\r\n");
        }
        ASSERT_EQ(peer_.Read(5), "RX0\r\n");
        // The literal is split after the escape because a hex escape takes all hex digits that
        // follow: "\x052" would be the single byte 0x52. Marker 5 then carries a count and that
        // many network names. "second" differs from the requested "Second" only in case.
        peer_.Write(std::string("\x05") + "2\r\nFirst\r\nsecond\r\n");
        ASSERT_GE(log_.WaitFor("LoggedIn", from), 0) << Dump();
        ASSERT_EQ(proto_->State(), PROTO_STATE_IDLE);
    }

    // Waits until the protocol is in state s.
    bool WaitState(TKAVProtocolState s, int timeoutMs = kWaitMs) {
        // Polls once per millisecond, so a state held for less than that can be missed. Use it for
        // states the protocol rests in, such as idle, disconnected or a connect that hangs.
        const uint32_t start = GetTickMs();
        while (proto_->State() != s) {
            if (int(GetTickMs() - start) > timeoutMs) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::string Dump() {
        std::string s;
        for (auto& e : log_.All()) s += e + "\n";
        return s;
    }

    // The declaration order is the construction order: pool_ must exist before txInput_ and ring_,
    // and log_ before replies_. proto_ comes last and is therefore destroyed first, while
    // everything it refers to is still alive.
    TNuvPoolBuffers pool_;
    TNuvPoolFifo txInput_;
    TKAVQueueFlat ring_;
    TKAVConnectionMaker maker_;
    EventLog log_;
    ChannelReplies replies_;
    RecordingWriter writer_;
    TKAVServer server_;
    TKAVLoginInfo info_;
    TKAVLinkAttr attr_;
    ServerPeer peer_;
    std::unique_ptr<TKAVConnectionMaker> proxyMaker_;
    std::unique_ptr<TKAVProtocol> proto_;
};

// ---- Login ----------------------------------------------------------------------

TEST_F(ProtoTest, NewerLoginReachesIdleWithEveryAccessLevel) {
    struct Case { const char* al; uint8_t level; } cases[] = {
        {"OK", clpr_USER}, {"admin", clpr_ADMIN}, {"OWNER", clpr_SERVOWNER}, {"NETOWNER", clpr_NETOWNER},
        {"GUEST", clpr_USER},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.al);
        // All five logins run on one protocol object and one log, so each round looks only at
        // entries from this index on.
        const size_t from = log_.Size();
        // Each tag ends in one of the checks below: TT 120 is the talk time limit, UT 99 the
        // uptime, EM "n" gives server mode 1, and the MTU text is read as UTF-8, so the two bytes
        // C3 A9 become one character.
        Login(0x8, c.al, "<NT></NT><ID>77</ID><MTU>Welcome \xC3\xA9</MTU><TT>120</TT><EM>n</EM><UT>99</UT>");
        EXPECT_EQ(proto_->AccessLevel(), c.level);
        EXPECT_EQ(proto_->TalkTimeLimit(), 120);
        EXPECT_EQ(proto_->ServerMode(), 1);
        EXPECT_EQ(proto_->ServerUptime(), 99);
        EXPECT_EQ(proto_->ServerMessage(), u"Welcome \u00e9");
        UnicodeString net, id;
        proto_->GetNetworkName(net);
        proto_->GetOwnClientId(id);
        EXPECT_EQ(net, u"second") << "the requested network, found without regard to case";
        EXPECT_EQ(id, u"77");
        EXPECT_EQ(server_.Network, u"second");
        EXPECT_GE(log_.WaitFor("Phase1Done:" + std::to_string(c.level), from), 0);
        EXPECT_GE(log_.WaitFor("LoginRx0", from), 0);
        proto_->Disconnect();
        EXPECT_TRUE(peer_.Closed());
        EXPECT_GE(log_.WaitFor("Disconnected", from), 0);
        EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
        // The server side is closed before the next round, so the next Accept() deals with a fresh
        // connection.
        peer_.Close();
    }
}

TEST_F(ProtoTest, LoginLineShownWithoutPassword) {
    Make();
    Login();
    const int i = log_.WaitFor("LoginLine:2014004:");
    ASSERT_GE(i, 0);
    const std::string shown = log_.All()[size_t(i)];
    EXPECT_EQ(shown.find("pw-secret-77"), std::string::npos) << shown;
    // Shows that the check above means something: the line that really goes to the server does
    // contain the password, and only the one handed to the handler lacks it.
    EXPECT_NE(ExpectedLoginLine().find("pw-secret-77"), std::string::npos);
    // The first number is the server's first line, the second its SV tag.
    EXPECT_EQ(log_.Count("ServerAnswer:2014004:2014000"), 1);
}

TEST_F(ProtoTest, OlderLoginAnswersTheControlValue) {
    Make();
    // SV 2011002 leads to the older login, in which the server sends a six-digit control value in
    // KP and the client answers with a line of its own before "RX0". The backup host is given in
    // mixed case and expected in lower case.
    Handshake("<SV>2011002</SV><AL>OK</AL><KP>123456</KP><BN>Backup.Example.org</BN><BP>5300</BP>", "x");
    EXPECT_EQ(peer_.Read(7), ControlValueResponseLine("123456"));
    EXPECT_EQ(peer_.Read(5), "RX0\r\n");
    // Two adjacent literals are joined only after their escapes are decoded, so the marker byte 5
    // stays separate from the digit "1".
    peer_.Write("\x05" "1\r\nOnly\r\n");
    ASSERT_GE(log_.WaitFor("LoggedIn"), 0) << Dump();
    EXPECT_EQ(proto_->NewestClientVersion(), 9999999) << "a first line that is no number";
    EXPECT_EQ(server_.BackupHost, u"backup.example.org");
    EXPECT_EQ(server_.BackupPort, 5300);
    UnicodeString net;
    proto_->GetNetworkName(net);
    EXPECT_EQ(net, u"Only") << "the first network when the requested one is missing";
}

TEST_F(ProtoTest, ControlValueResponseIsFiveDigitsAndCrLf) {
    for (const char* kp : {"000000", "123456", "999999"}) {
        // Only the form is checked, at both ends of the six-digit range and in between: the answer
        // has to keep its five digits, leading zeros included, because the server side reads a
        // line of seven bytes.
        const AnsiString line = ControlValueResponseLine(kp);
        ASSERT_EQ(line.size(), 7u) << kp;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << kp;
        EXPECT_EQ(line.substr(5), "\r\n");
    }
}

TEST(ProtoLoginVariant, ChosenByServerVersion) {
    struct Case { int32_t sv, announced, variant; } cases[] = {
        {2011002, 2014004, 2010002}, {2012000, 2014004, 2012000}, {2013002, 2014004, 2012000},
        {2013002, 2011002, 2010002}, {2013000, 2014004, 2010002}, {2014000, 2011002, 2012000},
        {2020000, 2014004, 2012000}, {0, 2014004, 2010002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sv);
        // The choice is not a plain threshold on the server version. Server 2012000 gets the newer
        // variant, 2013000 the older one, and 2013002 the newer one only when the client announces
        // 2014004; with 2011002 announced it falls back to 2010002. Server 2014000 gets the newer
        // variant even then.
        EXPECT_EQ(ChooseLoginVariant(c.sv, c.announced), c.variant);
    }
}

TEST_F(ProtoTest, RefusalsAreReportedOnceWithTheSessionReset) {
    struct Case { const char* al; const char* event; } cases[] = {
        {"WRONG", "LoginWrong:pw-secret-77:go away"},
        {"BLOCK", "LoginBlocked:go away"},
        {"DUPL", "LoginDupl:go away"},
        {"error", "LoginError:go away"},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.al);
        const size_t from = log_.Size();
        // MT comes before AL here, and its text is what each refusal event carries. The word
        // "error" in lower case shows that the access word is compared without regard to case.
        Handshake(std::string("<SV>2014000</SV><MT>go away</MT><AL>") + c.al + "</AL>");
        ASSERT_GE(log_.WaitFor(c.event, from), 0) << Dump();
        EXPECT_TRUE(peer_.Closed());
        EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
        EXPECT_FALSE(proto_->IsLoggedIn());
        peer_.Close();
    }
    // Each reported once; none is followed by a disconnect report, and the
    // password appears only in the wrong-password event.
    for (const Case& c : cases) EXPECT_EQ(log_.Count(c.event), 1) << c.al;
    // A refusal is itself the report of the session's end. If a "Disconnected" followed, the
    // receiver of these events would be told twice about one failed login.
    EXPECT_EQ(log_.Count("Disconnected"), 0) << Dump();
    for (const std::string& e : log_.All())
        if (e.rfind("LoginWrong", 0) != 0) {
            EXPECT_EQ(e.find("pw-secret-77"), std::string::npos) << e;
        }
}

TEST_F(ProtoTest, BadAnswersAreProtocolErrors) {
    struct Case { const char* line2; const char* error; } cases[] = {
        {"<AL>OK</AL>", "ProtocolError:-1:Invalid server response: No server version tag: \"<AL>OK</AL>\"|2014004: <AL>OK</AL>"},
        {"<SV>20x</SV><AL>OK</AL>", "ProtocolError:-1:Invalid server version: \"20x\""},
        {"<SV>2014000</SV>", "ProtocolError:-1:Invalid server response: No access level tag"},
        {"<SV>2011002</SV><AL>OK</AL><KP>12345</KP>", "ProtocolError:-1:Invalid server response: Invalid control value"},
        {"<SV>2011002</SV><AL>OK</AL><KP>12a456</KP>", "ProtocolError:-1:Invalid server response: Invalid control value"},
        {"<SV>2011002</SV><AL>OK</AL>", "ProtocolError:-1:Invalid server response: No control value tag"},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line2);
        const size_t from = log_.Size();
        // The rows differ in what is missing or malformed: the version, the access level, or the
        // control value, which the older login needs with exactly six digits ("12345" is one
        // short, "12a456" has a letter). WaitFor compares only the start, so just the first row
        // also pins the detail text with both answer lines.
        Handshake(c.line2);
        ASSERT_GE(log_.WaitFor(c.error, from), 0) << Dump();
        // Unlike a refusal by the access word, a malformed answer is followed by both closing
        // events.
        EXPECT_GE(log_.WaitFor("Disconnecting", from), 0);
        EXPECT_GE(log_.WaitFor("Disconnected", from), 0);
        EXPECT_TRUE(peer_.Closed());
        EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
        peer_.Close();
    }
}

TEST_F(ProtoTest, EmptyNetworksListEndsTheLogin) {
    Make();
    Handshake("<SV>2014000</SV><AL>OK</AL>");
    ASSERT_EQ(peer_.Read(5), "RX0\r\n");
    // A count of 0 is well formed, yet a session needs a network: the login ends with an error and
    // "LoggedIn" is not reported.
    peer_.Write("\x05" "0\r\n");
    EXPECT_GE(log_.WaitFor("Error:Invalid server response: networks: \"empty network list\""), 0) << Dump();
    EXPECT_TRUE(peer_.Closed());
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
    EXPECT_EQ(log_.Count("LoggedIn"), 0);
}

TEST_F(ProtoTest, ServerClosingAfterTheLoginLine) {
    Make();
    proto_->Connect();
    ASSERT_TRUE(peer_.Accept());
    EXPECT_EQ(peer_.ReadLine(), ExpectedLoginLine());
    // The connection was made but no answer line came, so this still counts as a failed connect:
    // "ConnectError" and no "Disconnected", since no session had begun.
    peer_.Close();
    EXPECT_GE(log_.WaitFor("ConnectError:"), 0) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
    EXPECT_EQ(log_.Count("Disconnected"), 0);
}

TEST_F(ProtoTest, ServerThatNeverAnswersTimesOut) {
    Make();
    proto_->Connect();
    ASSERT_TRUE(peer_.Accept());
    EXPECT_EQ(peer_.ReadLine(), ExpectedLoginLine());
    // The client's own read time-out must expire within kWaitMs for this to pass, so raising it to
    // ten seconds or more would need a longer wait here.
    EXPECT_GE(log_.WaitFor("ConnectError:Connect error: Read timed out"), 0) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
}

TEST_F(ProtoTest, RefusedConnectIsAConnectError) {
    Make();
    const test::RefusingLoopbackPort refusing;
    // Set after Make(), which had entered the fake server's port.
    proto_->ServerPort = refusing.Port();
    proto_->Connect();
    EXPECT_GE(log_.WaitFor("ConnectError:"), 0) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
    EXPECT_EQ(log_.Count("Disconnected"), 0);
}

TEST_F(ProtoTest, ConnectNeedsTheServerRecord) {
    Make();
    proto_->LinkAttr = nullptr;
    // The check runs in the calling thread and throws to the caller, instead of becoming an event.
    // Both links are tried: no LinkAttr at all, then a LinkAttr without a Server.
    EXPECT_THROW(proto_->Connect(), Exception);
    attr_.Server = nullptr;
    proto_->LinkAttr = &attr_;
    EXPECT_THROW(proto_->Connect(), Exception);
}

// ---- Session -----------------------------------------------------------------------

TEST_F(ProtoTest, KeepAliveAnswersMarkersAfter450ms) {
    Make();
    Login();
    // The networks marker came right after "RX0": no keep-alive then.
    EXPECT_TRUE(peer_.Quiet(600));
    peer_.Write(std::string(1, '\0'));
    // More than 450 ms have passed since "RX0" was written, so the marker is answered. The next
    // one follows at once and is not, because the "P" line was itself a write. Both markers are
    // still reported through OnKeepAlive.
    EXPECT_EQ(peer_.Read(3), "P\r\n");
    // A second marker at once: less than 450 ms since the last write.
    peer_.Write(std::string(1, '\0'));
    EXPECT_TRUE(peer_.Quiet(300));
    EXPECT_EQ(log_.Count("KeepAlive"), 2);
}

TEST_F(ProtoTest, SilenceEndsTheSession) {
    Make();
    Login();
    // The server sends nothing after the login. The time-out fires "SilenceTimeout" first and
    // "Disconnected" after it, without "Disconnecting". Longer tests have to send a zero byte now
    // and then for this reason.
    ASSERT_GE(log_.WaitFor("SilenceTimeout", 0, 8000), 0) << Dump();
    const int i = log_.WaitFor("Disconnected");
    EXPECT_GT(i, log_.WaitFor("SilenceTimeout"));
    EXPECT_EQ(log_.Count("Disconnecting"), 0);
    EXPECT_TRUE(peer_.Closed());
}

TEST_F(ProtoTest, PeerCloseIsReported) {
    Make();
    Login();
    peer_.Close();
    EXPECT_GE(log_.WaitFor("PeerDisconnected"), 0) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
}

// A marker that ends the session says why, then reports the end itself
// (once), so the engine goes offline at once and reconnects after its pause.
TEST_F(ProtoTest, UnknownMarkerEndsTheSession) {
    Make();
    // The SEF value is 0 on purpose. With bit 0x4, as in
    // ListMarkersAreConsumedAndTheSessionGoesOn, the same byte 0x89 is accepted as a keep-alive;
    // without it the marker is unknown and ends the session.
    Login(0);
    peer_.Write("\x89");
    EXPECT_GE(log_.WaitFor("UnknownMarker:137"), 0);
    const int error = log_.WaitFor("Error:Unknown marker: 137");
    EXPECT_GE(error, 0) << Dump();
    // The search starts at the error entry, so the comparison proves the order: the reason comes
    // first, the end of the session after it. The max only keeps a -1 from turning into a huge
    // index when the error was not found.
    EXPECT_GT(log_.WaitFor("Disconnected", size_t(std::max(error, 0))), error) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
    EXPECT_TRUE(peer_.Closed());
    EXPECT_EQ(log_.Count("Disconnected"), 1) << Dump();
    EXPECT_EQ(log_.Count("PeerDisconnected"), 0) << Dump();
}

// An error handler that raises fails that step, but the end of the session
// is reported all the same: without it the engine would never go offline
// and reconnect. The protocol logs in again afterwards.
TEST_F(ProtoTest, ARaisingErrorHandlerStillReportsTheSessionsEnd) {
    Make();
    // Replaced before the first Connect(), so the protocol is not calling the handler while it is
    // exchanged. It logs first and throws afterwards; otherwise the test could not see that it
    // ran.
    proto_->OnErrorText = [this](const UnicodeString& text) {
        log_.Add("Error:" + Narrow(text));
        throw Exception("handler failed");
    };
    Login(0);
    peer_.Write("\x15");
    const int error = log_.WaitFor("Error:Unknown marker: 21");
    ASSERT_GE(error, 0) << Dump();
    EXPECT_GT(log_.WaitFor("Disconnected", size_t(error)), error) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
    EXPECT_TRUE(peer_.Closed());
    EXPECT_EQ(log_.Count("Disconnected"), 1) << Dump();
    peer_.Close();
    // A second full login on the same object shows that the exception ended only the session and
    // not the protocol's thread.
    Login(0);
}

TEST_F(ProtoTest, ListMarkersAreConsumedAndTheSessionGoesOn) {
    Make();
    Login(0x8 | 0x4);
    // Full client list, blocked, muted, admins, access list, modes, notices,
    // a message, sound-ack keep-alive; then a keep-alive the client answers.
    peer_.Write(std::string("\x03\x00\x01", 3) + "2\r\n<ID>1</ID>\r\n<ID>2</ID>\r\n");
    peer_.Write("\x08" "1\r\n<ID>x</ID>\r\n" "\x09" "0\r\n" "\x06" "1\r\n<ID>a</ID>\r\n" "\x07" "0\r\n");
    peer_.Write("\x0A" "2\r\n0\r\n5\r\n" "\x8A" "1\r\nNotice \xC3\xA9\r\n" "\x04" "3\r\nfrom\r\nhello\r\nA\r\n");
    peer_.Write("\x89");
    // The 0x89 is written last and markers are handled in order, so once its keep-alive is logged
    // all the lists before it have been read. Had one of them been consumed one byte too short or
    // too long, the next byte would have been taken for a wrong marker.
    ASSERT_GE(log_.WaitFor("KeepAlive"), 0) << Dump();
    EXPECT_GE(log_.WaitFor("Blocked"), 0);
    EXPECT_GE(log_.WaitFor("Muted"), 0);
    EXPECT_GE(log_.WaitFor("Admins"), 0);
    EXPECT_GE(log_.WaitFor("AccessList"), 0);
    EXPECT_GE(log_.WaitFor("Modes"), 0);
    EXPECT_GE(log_.WaitFor("Notices"), 0);
    EXPECT_FALSE(proto_->ConnectionsEnabled());
    EXPECT_TRUE(proto_->TalkEnabled());
    EXPECT_EQ(proto_->Notices(), TKAVNoticesArray{u"Notice \u00e9"});
    EXPECT_EQ(proto_->State(), PROTO_STATE_IDLE);
    EXPECT_EQ(log_.Count("Error"), 0) << Dump();
}

// ---- Receive -------------------------------------------------------------------------

const std::string kTwoClients = std::string("\x03\x00\x00", 3) +
                                "2\r\n<ID>101</ID><ON>Bob</ON><S>1</S>\r\n<ID>102</ID><ON>Eve</ON><BC>PC Only</BC>\r\n";

// One block is 40 ms of sound, which is 320 samples or 640 bytes of PCM. A usual packet of five
// blocks is therefore 200 ms, and the durations and counts in the tests below follow from that.
std::vector<std::string> Blocks(int n, int hz = 700) { return test::EncodeGsmBlocks(test::TonePcm(hz, n * 40)); }

// What the ring holds, one letter per entry: S start, D data, E stop, L list.
std::string Kinds(const std::vector<TKAVQueueFlatCmd>& entries) {
    std::string k;
    // The command value is the index into the string: 1 gives S, 2 E, 3 D and 4 L, and 0 gives a
    // blank. A new command value needs its letter here, or the index runs past the known ones.
    for (auto& e : entries) k += " SEDL"[e.Cmd];
    return k;
}

TEST_F(ProtoTest, VoiceIsDecodedIntoTheRingBetweenStartAndStop) {
    Make();
    Login();
    peer_.Write(kTwoClients);
    ASSERT_GE(log_.WaitFor("ClientList"), 0);
    // Without this call voice is read and thrown away, as VoiceWhileReceiveIsOffIsDropped shows.
    proto_->EnableReceive();
    // Six blocks despite the name: five for the first packet and one for the second. They are
    // encoded in one run because the GSM codec carries state from block to block.
    const std::vector<std::string> five = Blocks(6);
    const std::vector<std::string> one(five.begin() + 5, five.end());
    peer_.Write(test::VoicePacket(1, {five.begin(), five.begin() + 5}));
    peer_.Write(test::VoicePacket(1, one));
    peer_.Write(std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("RxStop"), 0) << Dump();

    std::vector<int16_t> expected;
    // All six blocks are decoded in one pass for comparison. The ring can only match if the
    // protocol keeps its decoder's state from the first packet to the second; a restart in between
    // would change the sixth block.
    ASSERT_TRUE(test::DecodeGsmBlocks(five[0] + five[1] + five[2] + five[3] + five[4] + one[0], expected));
    const std::vector<TKAVQueueFlatCmd> entries = DrainRing();
    // The client list comes first, then the start, six data entries and the stop, so the start is
    // entry 1, the data entries are 2 to 7 and the stop is entry 8.
    ASSERT_EQ(Kinds(entries), "LSDDDDDDE");
    EXPECT_EQ(entries[1].Talker.Id, u"101");
    EXPECT_EQ(entries[1].Talker.Name, u"Bob");
    EXPECT_EQ(entries[1].Talker.Status, vs_NotAvailable);
    for (int b = 0; b < 6; ++b) {
        SCOPED_TRACE(b);
        // The buffers went back to the pool in DrainRing but keep their bytes.
        EXPECT_EQ(std::memcmp(entries[size_t(2 + b)].Buffer, expected.data() + b * 320, 640), 0);
    }
    // Six blocks of 40 ms each.
    EXPECT_EQ(entries[8].Stats.AudioMs, 240);
    EXPECT_EQ(proto_->State(), PROTO_STATE_IDLE);
    const std::vector<std::string> calls = writer_.Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(writer_.Count("Prepare0:Bob"), 1);
    EXPECT_EQ(writer_.Count("Approve"), 1);
    EXPECT_EQ(writer_.Count("Data640"), 6);
}

TEST_F(ProtoTest, AnotherTalkerEndsTheReceptionAndStartsOne) {
    Make();
    Login();
    peer_.Write(kTwoClients);
    proto_->EnableReceive();
    ASSERT_GE(log_.WaitFor("ClientList"), 0);
    peer_.Write(test::VoicePacket(1, Blocks(1)));
    peer_.Write(test::VoicePacket(2, Blocks(1)));
    // Talker indexes count from 1, and the list has two entries, so 9 matches nobody. The
    // reception still runs, with "-" as the talker's id, so sound is not lost when the list lags
    // behind.
    peer_.Write(test::VoicePacket(9, Blocks(1)));
    peer_.Write(std::string(1, '\0'));
    ASSERT_TRUE(log_.WaitCount("RxStop", 3)) << Dump();
    const std::vector<TKAVQueueFlatCmd> entries = DrainRing();
    // There is only one end marker, after the third packet. The first two stops come from the
    // change of talker, which puts an end before the next start: entries 1, 4 and 7 are the
    // starts.
    ASSERT_EQ(Kinds(entries), "LSDESDESDE");
    EXPECT_EQ(entries[1].Talker.Id, u"101");
    EXPECT_EQ(entries[4].Talker.Id, u"102");
    // The client type comes from the band text "PC Only" in the list entry.
    EXPECT_EQ(entries[4].Talker.ClientType, clt_PC);
    EXPECT_EQ(entries[7].Talker.Id, u"-") << "an index outside the list";
}

// Talker a1 "Ann", then b2 "Ben" named by the server without a client list:
// its speaker record, or a cache element made the speaker.
struct SpeakerCase {
    const char* name;
    uint32_t sef;
    std::string a1, b2;  // the bytes that make each one the speaker
};
// A record starts with two digits and then has fields of a tag digit, a two-digit hex length and
// the text: "802a1" is the id "a1", "203Ann" the name "Ann". In the second case marker 0x91 stores
// the record at cache index 01 and marker 0x92 makes that index the speaker.
const SpeakerCase kSpeakerCases[] = {
    {"NOLIST with speaker info", 0x1 | 0x8 | 0x80, "\x8E" "00802a1" "203Ann\r\n", "\x8E" "00802b2" "203Ben\r\n"},
    {"COUNT with the cache list", 0x2 | 0x8 | 0x800, "\x91" "01" "00802a1" "203Ann\r\n" "\x92" "01\r\n",
     "\x91" "02" "00802b2" "203Ben\r\n" "\x92" "02\r\n"},
};

TEST_F(ProtoTest, SpeakerRecordNamesTheTalkerWithoutLists) {
    for (const SpeakerCase& c : kSpeakerCases) {
        SCOPED_TRACE(c.name);
        Make();
        Login(c.sef);
        proto_->EnableReceive();
        const size_t from = log_.Size();
        // A change of speaker within one transmission ends one reception and
        // starts the next.
        peer_.Write(c.a1 + test::VoicePacket(0, Blocks(1)) + test::VoicePacket(0, Blocks(1)));
        peer_.Write(c.b2 + test::VoicePacket(0, Blocks(1)) + std::string(1, '\0'));
        ASSERT_TRUE(log_.WaitCount("RxStop", 2)) << Dump();
        // With a time-out of 0 this only looks at what is already logged, from this round's start
        // on.
        EXPECT_EQ(log_.WaitFor("Error", from, 0), -1) << Dump();
        const std::vector<TKAVQueueFlatCmd> entries = DrainRing();
        // Two packets of a1 and one of b2 give S D D E and S D E without an L, because neither
        // list format sends clients here. The second start is therefore entry 4.
        ASSERT_EQ(Kinds(entries), "SDDESDE");
        EXPECT_EQ(entries[0].Talker.Id, u"a1");
        EXPECT_EQ(entries[0].Talker.Name, u"Ann");
        EXPECT_EQ(entries[4].Talker.Id, u"b2");
        EXPECT_EQ(entries[4].Talker.Name, u"Ben");
        // The recordings carry the talkers' names.
        const std::vector<std::string> want = {"Talker:a1", "Prepare0:Ann", "Approve", "Data640", "Data640",
                                               "Stop",      "Talker:b2",    "Prepare0:Ben", "Approve", "Data640",
                                               "Stop"};
        // Compared as a whole, which fixes the order as well: the talker is set before the
        // recording is prepared, and the first recording is stopped before the second talker is
        // named.
        EXPECT_EQ(writer_.Calls(), want);
        Destroy();
        peer_.Close();  // the next session is a new connection
        writer_.Clear();
        log_.Clear();
    }
}

TEST_F(ProtoTest, ListedTalkerIsNeitherQueuedNorRecorded) {
    test::TempDir dir("ignore");
    const std::string list = dir.Path() + "/nosound.txt";
    // The file starts with a UTF-8 byte order mark and a comment line. "  101 " counts without its
    // blanks, while "#102" is a comment, so 102 remains an unlisted talker. "a1" is the listed one
    // for the session without a client list.
    test::PutFile(list, "\xEF\xBB\xBF; muted stations\n  101 \n#102\na1\n");
    struct Case {
        const char* name;
        uint32_t sef;
        std::string prelude, listed, unlisted;  // the bytes of one packet of each talker
    } cases[] = {
        {"full client list", 0x8, kTwoClients, test::VoicePacket(1, Blocks(1)), test::VoicePacket(2, Blocks(1))},
        {kSpeakerCases[0].name, kSpeakerCases[0].sef, "", kSpeakerCases[0].a1 + test::VoicePacket(0, Blocks(1)),
         kSpeakerCases[0].b2 + test::VoicePacket(0, Blocks(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make({}, WidenA(list));
        Login(c.sef);
        proto_->EnableReceive();
        peer_.Write(c.prelude);
        // Listed, unlisted, listed again, then the end of the transmission.
        peer_.Write(c.listed + c.listed + c.unlisted + c.unlisted + c.listed + std::string(1, '\0'));
        ASSERT_GE(log_.WaitFor("RxStop"), 0) << Dump();
        // "RxStop" is already logged when the unlisted talker's part ends, with a listed packet
        // still to come. Waiting for idle makes sure that packet and the end marker have been
        // handled before anything is counted.
        ASSERT_TRUE(WaitState(PROTO_STATE_IDLE)) << Dump();
        std::string kinds = Kinds(DrainRing());
        // Only the first case sends a client list, so its entry is removed to let both cases
        // compare with the same text.
        kinds.erase(std::remove(kinds.begin(), kinds.end(), 'L'), kinds.end());
        EXPECT_EQ(kinds, "SDDE") << "only the unlisted talker";
        EXPECT_EQ(log_.Count("RxStart"), 1);
        EXPECT_EQ(log_.Count("RxStop"), 1);
        const std::vector<std::string> calls = writer_.Calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& s) { return s.rfind("Prepare0", 0) == 0; }), 1)
            << "one recording";
        EXPECT_EQ(writer_.Count("Data640"), 2);
        EXPECT_EQ(writer_.Count("Stop"), 1);
        // A listed talker's reception cut by the end of the session ends
        // quietly too.
        peer_.Write(c.listed);
        // The protocol does enter the receive state for a listed talker; only the reports are left
        // out. That is why the disconnect below has a running reception to cut.
        ASSERT_TRUE(WaitState(PROTO_STATE_RX)) << Dump();
        proto_->Disconnect();
        ASSERT_GE(log_.WaitFor("Disconnected"), 0);
        EXPECT_EQ(log_.Count("RxAborted"), 0);
        EXPECT_EQ(Kinds(DrainRing()), "");
        EXPECT_EQ(log_.Count("Error"), 0) << Dump();
        Destroy();
        peer_.Close();  // the next session is a new connection
        writer_.Clear();
        log_.Clear();
    }
}

TEST_F(ProtoTest, VoiceWhileReceiveIsOffIsDropped) {
    Make();
    Login();
    // The payload has to be read in full although nobody wants it. The keep-alive logged for the
    // following zero byte shows that reading went on at the right place, since leftover voice
    // bytes would have been taken for markers.
    peer_.Write(test::VoicePacket(1, Blocks(5)));
    peer_.Write(std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("KeepAlive"), 0);
    EXPECT_EQ(proto_->State(), PROTO_STATE_IDLE);
    EXPECT_EQ(ring_.Count(), 0);
    EXPECT_EQ(log_.Count("RxStart"), 0);
}

TEST_F(ProtoTest, LatencyLimiterDropsWhatTheStreamFellBehind) {
    TKAVProtocolSettings settings;
    settings.RxAlignEnabled = true;
    settings.RxAlignTime = 600;
    Make(settings);
    Login();
    proto_->EnableReceive();
    // A burst from the start is never behind: it hands on 1000 ms. After a
    // stall of 2000 ms the late packets are dropped in whole blocks.
    for (int i = 0; i < 5; ++i) peer_.Write(test::VoicePacket(1, Blocks(5)));
    ASSERT_GE(log_.WaitFor("RxStart"), 0);
    std::this_thread::sleep_for(2000ms);
    // The first five packets were 1000 ms of sound, sent in a burst. After the pause these ten
    // bring another 2000 ms, so 75 blocks are sent in all and at most these 50 can be dropped.
    for (int i = 0; i < 10; ++i) peer_.Write(test::VoicePacket(1, Blocks(5)));
    peer_.Write(std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("RxStop"), 0) << Dump();
    const int skip = log_.WaitFor("RxSkip:");
    ASSERT_GE(skip, 0) << Dump();
    // Seven characters are the length of "RxSkip:". The value is a whole number of 40 ms blocks
    // and at least the 600 ms set as RxAlignTime.
    const int skippedMs = std::stoi(log_.All()[size_t(skip)].substr(7));
    EXPECT_GE(skippedMs, 600);
    EXPECT_EQ(skippedMs % 40, 0);
    const std::vector<TKAVQueueFlatCmd> entries = DrainRing();
    const int data = int(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.Cmd == QCMD_PLAY_DATA; }));
    const int dropped = 75 - data;
    EXPECT_EQ(dropped % 5, 0);
    // The skip is spent in whole packets of five blocks, so it is rounded up. 1000 ms are 25
    // blocks and drop 25; 1040 ms are 26 blocks and drop 30. The min covers a skip larger than the
    // ten late packets.
    EXPECT_EQ(dropped, std::min(50, (skippedMs / 40 + 4) / 5 * 5)) << "whole packets until the skip is spent";
    EXPECT_EQ(log_.Count("RxSkip"), 1);
}

TEST_F(ProtoTest, PoolUnderflowDropsThePacket) {
    Make();
    Login();
    proto_->EnableReceive();
    std::vector<void*> held(static_cast<size_t>(kPoolCount));
    // Leaves three free buffers where the packet needs five. The count of 3 checked below shows
    // that the packet is dropped as a whole and the buffers it could have had are not used up.
    ASSERT_EQ(pool_.FreeList().PopMany(held.data(), kPoolCount - 3), kPoolCount - 3);
    peer_.Write(test::VoicePacket(1, Blocks(5)));
    EXPECT_GE(log_.WaitFor("PoolUnderflow"), 0) << Dump();
    EXPECT_EQ(pool_.FreeList().Count(), 3);
    // Put back before the test ends, or the fixture's count would fail.
    pool_.FreeList().PushMany(held.data(), kPoolCount - 3);
    peer_.Write(std::string(1, '\0'));
    EXPECT_GE(log_.WaitFor("RxStop"), 0);
    // The reception itself took place, so start and stop are there without any data between them.
    EXPECT_EQ(Kinds(DrainRing()), "SE");
}

// The sum of the numbers after "<word>:" in the log.
int SumOf(EventLog& log, const std::string& word) {
    int sum = 0;
    for (const std::string& e : log.All())
        if (e.rfind(word + ":", 0) == 0) sum += std::stoi(e.substr(word.size() + 1));
    return sum;
}

// A burst far ahead of real time: the recording takes the reception's wall
// time plus the margin, and the rest is counted, not silently lost. The
// ring still gets every block.
TEST_F(ProtoTest, TheRecordingOfABurstIsHeldToRealTimeAndTheRestCounted) {
    Make();
    Login();
    proto_->EnableReceive();
    constexpr int kPackets = 20;  // 4000 ms of audio
    const uint32_t start = GetTickMs();
    std::string burst;
    for (int i = 0; i < kPackets; ++i) burst += test::VoicePacket(1, Blocks(5));
    peer_.Write(burst + std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("RxStop"), 0) << Dump();
    // Measured from before the write until the stop was seen, so it is at least as long as the
    // reception. That makes it usable as an upper bound for what the recording was allowed to
    // take.
    const int spanMs = int(GetTickMs() - start);
    const int recorded = writer_.Count("Data640"), skipped = SumOf(log_, "RecordSkip");
    // Each of the 100 blocks has to be either recorded or counted as skipped; a sum below 100
    // would mean that blocks vanished without a report.
    EXPECT_EQ(recorded + skipped, kPackets * 5) << Dump();
    EXPECT_GE(recorded, TKAVProtocol::kRecordAheadMs / 40);
    // The allowance is the fixed margin plus the time that passed, in blocks of 40 ms, with one
    // more for rounding. A span of 80 ms, for example, allows two blocks beyond the margin, and
    // then the one.
    EXPECT_LE(recorded, (TKAVProtocol::kRecordAheadMs + spanMs) / 40 + 1) << "spanned " << spanMs << " ms";
    std::string kinds = Kinds(DrainRing());
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'D'), kPackets * 5);

    // The margin comes back at real time's pace: after a pause as long as
    // the margin, a paced reception is recorded whole. Markers between
    // receptions keep the session from the silence time-out meanwhile.
    for (int waited = 0; waited < TKAVProtocol::kRecordAheadMs; waited += 500) {
        peer_.Write(std::string(1, '\0'));
        std::this_thread::sleep_for(500ms);
    }
    writer_.Clear();
    const size_t from = log_.Size();
    for (int i = 0; i < 3; ++i) {
        peer_.Write(test::VoicePacket(1, Blocks(5)));
        // Each packet is 200 ms of sound and is followed by 200 ms of waiting, so the stream does
        // not run ahead. All 15 blocks must be recorded, and the sum of skipped blocks must stay
        // what the burst left.
        std::this_thread::sleep_for(200ms);
    }
    peer_.Write(std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("RxStop", from), 0) << Dump();
    EXPECT_EQ(writer_.Count("Data640"), 15);
    EXPECT_EQ(SumOf(log_, "RecordSkip"), skipped);
    DrainRing();
}

// Many short receptions at once, each well within the margin: the budget
// carries from one to the next, so the recording as a whole keeps to the
// storm's wall time plus the margin, and the rest is counted.
TEST_F(ProtoTest, AStormOfShortReceptionsIsRecordedNoFasterThanRealTime) {
    Make();
    Login();
    proto_->EnableReceive();
    constexpr int kReceptions = 40, kPackets = 3;  // 600 ms each, 24 s in all
    std::string storm;
    for (int r = 0; r < kReceptions; ++r) {
        for (int i = 0; i < kPackets; ++i) storm += test::VoicePacket(1, Blocks(5));
        storm += std::string(1, '\0');
    }
    const uint32_t start = GetTickMs();
    peer_.Write(storm);
    // The budget is checked over all 40 receptions together. If each reception started with a full
    // margin of its own, 600 ms pieces would pass unhindered, and the upper bound below would be
    // broken.
    ASSERT_TRUE(log_.WaitCount("RxStop", kReceptions)) << Dump();
    const int spanMs = int(GetTickMs() - start);
    const int recorded = writer_.Count("Data640"), skipped = SumOf(log_, "RecordSkip");
    EXPECT_EQ(recorded + skipped, kReceptions * kPackets * 5) << Dump();
    EXPECT_GE(recorded, TKAVProtocol::kRecordAheadMs / 40);
    EXPECT_LE(recorded, (TKAVProtocol::kRecordAheadMs + spanMs) / 40 + 1) << "spanned " << spanMs << " ms";
    // Each reception ends its recording, also one whose blocks were all held back.
    EXPECT_EQ(writer_.Count("Stop"), kReceptions);
    const std::string kinds = Kinds(DrainRing());
    // The budget applies to the recording alone: playback gets all 600 blocks.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'D'), kReceptions * kPackets * 5);
}

// With the recorder off nothing is recorded, so nothing is held back from
// the recording either: a flood counts no skipped blocks.
TEST_F(ProtoTest, ARecorderThatIsOffCountsNoBlocksAhead) {
    writer_.enabled = false;
    Make();
    Login();
    proto_->EnableReceive();
    constexpr int kPackets = 40;  // 8000 ms of audio
    std::string burst;
    for (int i = 0; i < kPackets; ++i) burst += test::VoicePacket(1, Blocks(5));
    peer_.Write(burst + std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("RxStop"), 0) << Dump();
    EXPECT_EQ(log_.Count("RecordSkip"), 0) << Dump();
    const std::string kinds = Kinds(DrainRing());
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'D'), kPackets * 5);
}

// A small ring that nobody reads: the blocks it has no room for go back to
// the pool and are counted.
class ProtoSmallRingTest : public ProtoTest {
protected:
    // Eight entries, so with the start in front there is room for seven blocks, while one packet
    // already brings five.
    ProtoSmallRingTest() : ProtoTest(8) {}
};

TEST_F(ProtoSmallRingTest, BlocksTheRingHasNoRoomForAreCounted) {
    Make();
    Login();
    proto_->EnableReceive();
    std::string burst;
    for (int i = 0; i < 5; ++i) burst += test::VoicePacket(1, Blocks(5));
    peer_.Write(burst);
    ASSERT_GE(log_.WaitFor("RxStart"), 0) << Dump();
    // Every block either waits in the ring (behind the start) or was counted.
    const uint32_t start = GetTickMs();
    // The subtraction takes the start entry out of the ring's count. At the end 18 blocks are
    // counted as refused and the ring holds 8 entries: 18 + 8 - 1 = 25, the number sent. Waiting
    // for this sum avoids draining the ring while blocks still arrive, which would make room for
    // more.
    while (SumOf(log_, "RingFull") + ring_.Count() - 1 < 25 && GetTickMs() - start < uint32_t(kWaitMs))
        std::this_thread::sleep_for(1ms);
    const std::string kinds = Kinds(DrainRing());
    EXPECT_EQ(kinds, "S" + std::string(7, 'D'));
    EXPECT_EQ(SumOf(log_, "RingFull"), 25 - 7) << Dump();
    // Sent only after the ring was emptied, so the stop entry finds room. The last DrainRing()
    // takes it out.
    peer_.Write(std::string(1, '\0'));
    EXPECT_GE(log_.WaitFor("RxStop"), 0) << Dump();
    DrainRing();
}

TEST_F(ProtoTest, DisconnectDuringReceptionStopsIt) {
    Make();
    Login();
    proto_->EnableReceive();
    peer_.Write(test::VoicePacket(1, Blocks(5)));
    ASSERT_GE(log_.WaitFor("RxStart"), 0);
    proto_->Disconnect();
    ASSERT_GE(log_.WaitFor("Disconnected"), 0);
    EXPECT_GE(log_.WaitFor("RxAborted"), 0);
    // The stop entry is written although the server sent no end marker. Whoever plays the ring
    // relies on an E for each S.
    EXPECT_EQ(Kinds(DrainRing()), "SDDDDDE");
}

TEST_F(ProtoTest, ServerClosingDuringReceptionStillEndsIt) {
    Make();
    Login();
    proto_->EnableReceive();
    peer_.Write(test::VoicePacket(1, Blocks(5)));
    ASSERT_GE(log_.WaitFor("RxStart"), 0);
    peer_.Close();
    ASSERT_GE(log_.WaitFor("PeerDisconnected"), 0) << Dump();
    EXPECT_GE(log_.WaitFor("RxAborted"), 0) << "the engine must not keep playing";
    EXPECT_EQ(Kinds(DrainRing()), "SDDDDDE");
    EXPECT_EQ(log_.Count("Disconnected"), 0) << "one closing report";
}

// ---- Transmit --------------------------------------------------------------------------

class ProtoTxTest : public ProtoTest {
protected:
    // Puts n captured blocks of a tone into the TX input; returns their PCM.
    std::vector<int16_t> Capture(int n, int hz = 900) {
        const std::vector<int16_t> pcm = test::TonePcm(hz, n * 40);
        for (int i = 0; i < n; ++i) {
            void* b = nullptr;
            EXPECT_EQ(pool_.FreeList().PopMany(&b, 1), 1);
            std::memcpy(b, pcm.data() + i * 320, 640);
            txInput_.Push(b);
        }
        return pcm;
    }
    std::vector<test::ClientItem> VoiceItems() {
        std::vector<test::ClientItem> v;
        // Keeps only the voice packets among the items the fake server parsed. Their arrival times
        // let a test check the pacing, which the raw bytes cannot show.
        for (auto& i : peer_.Server().Items())
            if (i.kind == test::ClientItem::Voice) v.push_back(i);
        return v;
    }
    bool WaitVoice(size_t n) { return peer_.Server().WaitForItems(test::ClientItem::Voice, n); }
};

TEST_F(ProtoTxTest, FiveBlockPacketsArePacedAndTheLastIsPadded) {
    Make();
    Login();
    // Thirteen blocks make two full packets and a rest of three, so the third packet needs two
    // blocks of silence.
    const std::vector<int16_t> pcm = Capture(13);
    proto_->RequestTx(false);
    // The finish is posted before the server has even approved. It must not cut off the captured
    // blocks: they are all sent first, and the end of the data is reported after the last packet.
    proto_->FinishTx();
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    // The talker grant is marker 1 and two more bytes. Until it arrives a session with this SEF
    // value sends only "TX0".
    peer_.Write(std::string("\x01\x00\x00", 3));
    ASSERT_GE(log_.WaitFor("TxApproved"), 0) << Dump();
    ASSERT_GE(log_.WaitFor("TxDataEnded"), 0) << Dump();
    proto_->StopTx();
    ASSERT_TRUE(WaitVoice(3));
    std::vector<std::string> blocks = test::EncodeGsmBlocks(pcm);
    blocks.emplace_back(reinterpret_cast<const char*>(GSM_SILENCE_BLOCK), GSM_BLOCK_BYTES);
    blocks.emplace_back(reinterpret_cast<const char*>(GSM_SILENCE_BLOCK), GSM_BLOCK_BYTES);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        std::string expected = "TX1\r\n";
        for (int b = 0; b < 5; ++b) expected += blocks[size_t(k * 5 + b)];
        // A packet is five bytes of "TX1" line and five blocks of 65 bytes, 330 in all.
        EXPECT_EQ(peer_.Read(330), expected);
    }
    EXPECT_EQ(peer_.Read(5), "RX0\r\n");
    EXPECT_EQ(proto_->State(), PROTO_STATE_IDLE);
    // Not faster than the audio: three packets span at least two packet times.
    const std::vector<test::ClientItem> v = VoiceItems();
    ASSERT_EQ(v.size(), 3u);
    // Three packets have two gaps of 200 ms between them. 40 ms are taken off as tolerance, so at
    // least 360 ms must lie between the first and the last arrival.
    EXPECT_GE(v[2].atUs - v[0].atUs, 2 * 200000 - 40000);
    TKAVTxStats st;
    proto_->GetTxStats(st);
    // The padding counts as sent audio: 15 blocks of 40 ms, not 13.
    EXPECT_EQ(st.AudioMs, 15 * 40);
}

TEST_F(ProtoTxTest, PassModeSendsTheCapturedRecordsUnchangedAndPadsTheLastPacket) {
    TKAVProtocolSettings settings;
    settings.GsmPassMode = true;
    Make(settings);
    Login();
    // Three captured blocks, each carrying a record of a block that is no
    // GSM at all: nothing encodes or checks it.
    std::string blocks;
    for (int k = 0; k < 3; ++k) {
        uint8_t block[GSM_BLOCK_BYTES];
        // Values that wrap at 256 and differ from block to block, so a swapped, re-encoded or
        // altered block shows up in the comparison.
        for (int j = 0; j < GSM_BLOCK_BYTES; ++j) block[j] = uint8_t(k * 101 + j * 7);
        blocks.append(reinterpret_cast<const char*>(block), GSM_BLOCK_BYTES);
        void* b = nullptr;
        ASSERT_EQ(pool_.FreeList().PopMany(&b, 1), 1);
        // Packs the 65 coded bytes into a buffer that otherwise holds PCM. The record travels the
        // same way as captured sound, and in this mode the protocol unpacks it instead of
        // encoding.
        EncodePassBlock(block, static_cast<int16_t*>(b));
        txInput_.Push(b);
    }
    proto_->RequestTx(false);
    proto_->FinishTx();
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    peer_.Write(std::string("\x01\x00\x00", 3));
    // The short last packet is padded with silence, so the data ends.
    ASSERT_GE(log_.WaitFor("TxDataEnded"), 0) << Dump();
    proto_->StopTx();
    const std::string silence(reinterpret_cast<const char*>(GSM_SILENCE_BLOCK), GSM_BLOCK_BYTES);
    // Three records as they were given, then two blocks of silence to fill the packet of five.
    EXPECT_EQ(peer_.Read(330), "TX1\r\n" + blocks + silence + silence);
    EXPECT_EQ(peer_.Read(5), "RX0\r\n");
}

TEST_F(ProtoTxTest, ShortFramesSendEachBlockAtOnce) {
    Make();
    // Bit 0x10 selects the short frames: a "TX8" line with a single block, 70 bytes. The test
    // sends no talker grant at all, so the blocks must go out right behind "TX0".
    Login(0x8 | 0x10);
    const std::vector<int16_t> pcm = Capture(3);
    proto_->RequestTx(false);
    proto_->FinishTx();
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    ASSERT_GE(log_.WaitFor("TxDataEnded"), 0) << Dump();
    const std::vector<std::string> blocks = test::EncodeGsmBlocks(pcm);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(peer_.Read(70), "TX8\r\n" + blocks[size_t(k)]) << k;
    // One block is a complete frame here, so a short rest needs no padding.
    EXPECT_TRUE(peer_.Quiet(200)) << "no silence after the last block";
    proto_->StopTx();
    EXPECT_EQ(peer_.Read(5), "RX0\r\n");
}

TEST_F(ProtoTxTest, FinishWithoutACapturedBlockReportsTheEndAtOnce) {
    Make();
    Login();
    proto_->RequestTx(false);
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    peer_.Write(std::string("\x01\x00\x00", 3));
    ASSERT_GE(log_.WaitFor("TxApproved"), 0) << Dump();
    // Approval has come but the input is empty. If the end were reported only after a last packet,
    // the report would never come in this case, and the transmission would stay open.
    proto_->FinishTx();
    // Nothing was captured: no packet to pad, the data has ended.
    ASSERT_GE(log_.WaitFor("TxDataEnded"), 0) << Dump();
    proto_->StopTx();
    EXPECT_EQ(peer_.Read(5), "RX0\r\n");
    EXPECT_TRUE(VoiceItems().empty());
}

TEST_F(ProtoTxTest, VoiceFromTheServerRejectsAPendingRequest) {
    Make();
    Login();
    proto_->EnableReceive();
    Capture(2);
    proto_->RequestTx(false);
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    peer_.Write(test::VoicePacket(1, Blocks(1)));
    ASSERT_GE(log_.WaitFor("RxStart"), 0) << Dump();
    // The rejected request has to be reported before the reception starts, so that the receiver of
    // the events leaves its transmit state first.
    EXPECT_LT(log_.WaitFor("TxRejected"), log_.WaitFor("RxStart"));
    EXPECT_EQ(proto_->State(), PROTO_STATE_RX);
    EXPECT_EQ(txInput_.Count(), 0) << "the captured audio went back to the pool";
}

TEST_F(ProtoTxTest, TheServerEndsTheTransmission) {
    Make();
    Login();
    // Forty blocks are 1600 ms of sound. The transmission is paced, so it is still running when
    // the server's end marker arrives after the first packet.
    Capture(40);
    proto_->RequestTx(false);
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    peer_.Write(std::string("\x01\x00\x00", 3));
    ASSERT_GE(log_.WaitFor("TxApproved"), 0);
    ASSERT_TRUE(WaitVoice(1));
    peer_.Write(std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("TxAbortedByServer"), 0) << Dump();
    // Searches all the received bytes instead of reading the next five, because an unknown number
    // of voice packets may lie before this "RX0". The buffers not yet sent are covered by the
    // fixture's count.
    EXPECT_NE(peer_.Server().WaitForReceived("RX0\r\n"), std::string::npos);
    EXPECT_EQ(proto_->State(), PROTO_STATE_IDLE);
}

TEST_F(ProtoTxTest, NoKeepAliveWhileARequestWaits) {
    Make();
    Login();
    proto_->RequestTx(false);
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    // Longer than the 450 ms after which an idle session would answer the marker with "P". While a
    // request waits, the same marker is reported as "TxWait" and nothing is written.
    std::this_thread::sleep_for(500ms);
    peer_.Write(std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("TxWait"), 0);
    EXPECT_TRUE(peer_.Quiet(300));
    EXPECT_EQ(proto_->State(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
    // A second request sends "TX0" again.
    proto_->RequestTx(false);
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    proto_->Disconnect();
    EXPECT_GE(log_.WaitFor("TxRejected"), 0) << "a disconnect rejects the pending request";
    EXPECT_GE(log_.WaitFor("Disconnected"), 0);
}

TEST_F(ProtoTxTest, StopDuringReceptionKeepsItsRecording) {
    // A request answered by another station's voice: the engine may still
    // send its stop once the reception runs.
    Make();
    Login();
    proto_->EnableReceive();
    proto_->RequestTx(false);
    EXPECT_EQ(peer_.Read(5), "TX0\r\n");
    peer_.Write(test::VoicePacket(1, Blocks(5)));
    ASSERT_GE(log_.WaitFor("RxStart"), 0) << Dump();
    // The rejection of the request already stopped the recording once, so the later check compares
    // with this number, not with zero.
    const int stopsBefore = writer_.Count("Stop");  // the rejected request's
    proto_->StopTx();
    // Commands run before the next marker is read: the stop is done when the
    // end arrives.
    peer_.Write(test::VoicePacket(1, Blocks(5)) + std::string(1, '\0'));
    ASSERT_GE(log_.WaitFor("RxStop"), 0) << Dump();
    EXPECT_EQ(writer_.Count("Stop") - stopsBefore, 1) << "only the reception's end stops its recording";
    EXPECT_EQ(writer_.Count("Data640"), 10);
}

TEST_F(ProtoTxTest, RequestDuringReceptionIsRefused) {
    Make();
    Login();
    proto_->EnableReceive();
    peer_.Write(test::VoicePacket(1, Blocks(5)));
    ASSERT_GE(log_.WaitFor("RxStart"), 0);
    Capture(3);
    proto_->RequestTx(true);
    // The protocol refuses the request itself, without asking the server, and stays in the
    // reception. No "Stop" reaches the recorder, since that would end the recording of the talker
    // who is being heard.
    ASSERT_GE(log_.WaitFor("TxRejected"), 0);
    EXPECT_EQ(proto_->State(), PROTO_STATE_RX);
    EXPECT_EQ(writer_.Count("Stop"), 0) << "the reception's recording goes on";
    EXPECT_TRUE(peer_.Quiet(100)) << "no TX0";
}

// ---- Command queue -----------------------------------------------------------------------

TEST_F(ProtoTest, StatusAndRx0Lines) {
    Make();
    Login();
    proto_->SetStatus(vs_Absent);
    EXPECT_EQ(peer_.Read(6), "ST:2\r\n");
    proto_->RequestRx0();
    // With a status other than 0 the request for "RX0" repeats the status line before it; after
    // the return to 0 the "RX0" goes out alone.
    EXPECT_EQ(peer_.Read(11), "ST:2\r\nRX0\r\n");
    proto_->SetStatus(vs_Available);
    EXPECT_EQ(peer_.Read(6), "ST:0\r\n");
    proto_->RequestRx0();
    EXPECT_EQ(peer_.Read(5), "RX0\r\n");
    auto filler = std::make_unique<TKAVCLIManagerQueueRecord>();
    filler->Code = PCMD_FILLER;
    proto_->PostCommand(std::move(filler));
    EXPECT_EQ(peer_.Read(50), "U" + std::string(49, 'N'));
    auto unknown = std::make_unique<TKAVCLIManagerQueueRecord>();
    // No command has this code. It must end in an error event only, with the session still idle
    // afterwards.
    unknown->Code = 36;
    proto_->PostCommand(std::move(unknown));
    EXPECT_GE(log_.WaitFor("Error:Unknown protocol queue command"), 0);
    EXPECT_EQ(proto_->State(), PROTO_STATE_IDLE);
}

TEST_F(ProtoTest, AtMost32CommandsAPass) {
    Make();
    Login();
    // Hold the thread inside a voice packet's payload, queue 40 status
    // commands, then complete the packet and send a talker grant: the next
    // pass runs 32 commands and reads the grant ("RX0"), the one after runs
    // the other 8.
    const std::string packet = test::VoicePacket(1, Blocks(5));
    peer_.Write(packet.substr(0, 20));
    // Gives the thread time to take the first 20 bytes and block in the payload. The 40 commands
    // queued next are then all waiting when the packet is completed.
    std::this_thread::sleep_for(1000ms);
    for (int i = 0; i < 40; ++i) proto_->SetStatus(vs_Available);
    peer_.Write(packet.substr(20) + std::string("\x01\x00\x00", 3));
    // No keep-alive after the packet: the pass took its time before the wait.
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += "ST:0\r\n";
    expected += "RX0\r\n";
    for (int i = 0; i < 8; ++i) expected += "ST:0\r\n";
    // The position of "RX0" after 32 status lines shows the limit. The grant was not asked for, so
    // the client gives the turn back with that line; without a limit it would stand behind all 40.
    EXPECT_EQ(peer_.Read(expected.size()), expected);
}

TEST_F(ProtoTest, StatusToggleFlipsOnEveryFullList) {
    TKAVProtocolSettings settings;
    settings.StatusToggle = true;
    settings.StatusDigit = vs_Absent;
    Make(settings);
    // Login() takes the first status from the protocol itself, so this test pins only what
    // follows: "ST:1" after the first full list and "ST:0" after the second.
    Login();
    EXPECT_EQ(peer_.Read(0), "");
    peer_.Write(kTwoClients);
    EXPECT_EQ(peer_.Read(6), "ST:1\r\n");
    peer_.Write(kTwoClients);
    EXPECT_EQ(peer_.Read(6), "ST:0\r\n");
}

struct ChannelCase {
    // code, on, int1, text1 and text2 go into the record as they are. int1 is the time for mute,
    // block and move, and the mode for the two mode commands, where -1 asks for the current one.
    uint8_t code;
    uint8_t on;
    int32_t int1;
    const char16_t* text1;
    const char16_t* text2;
    const char* line;  // what goes to the server; "" for nothing
    const char* reply; // "Reply<n>:<code>" or "ReplyText<n>:<text>" with <n> the row
};

class ProtoChannelTest : public ProtoTest {
protected:
    void Run(const std::vector<ChannelCase>& cases) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const ChannelCase& c = cases[i];
            SCOPED_TRACE(testing::Message() << "row " << i << " code " << int(c.code));
            auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
            r->Code = c.code;
            r->ByteArg = c.on;
            r->Int1 = c.int1;
            // The row index is the request number and comes back in the answer, so '#' in the
            // expected reply is replaced by it below. A row without '#' would make that replace
            // throw.
            r->Int2 = int32_t(i);
            r->Text1 = c.text1;
            r->Text2 = c.text2;
            proto_->PostCommand(std::move(r));
            const std::string reply = std::string(c.reply).replace(std::string(c.reply).find('#'), 1, std::to_string(i));
            ASSERT_GE(log_.WaitFor(reply), 0) << Dump();
            // The answer is awaited first, then the line is compared. An empty line reads nothing,
            // so a line sent by mistake is noticed in the next row that expects one, or by the
            // Quiet() at the end.
            EXPECT_EQ(peer_.Read(std::strlen(c.line), std::strlen(c.line) ? kWaitMs : 0), c.line);
        }
        // Every request answered exactly once.
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(log_.Count("Reply" + std::to_string(i) + ":") + log_.Count("ReplyText" + std::to_string(i) + ":"), 1)
                << i;
        }
        EXPECT_TRUE(peer_.Quiet(100));
    }
};

TEST_F(ProtoChannelTest, AdministratorWithTempMuteAndMove) {
    Make();
    // The two extra SEF bits allow a timed mute and a move; the owner test runs without them and
    // gets answer 5 for both. An administrator may mute and block, while the owner's commands are
    // answered with 13. A block time of -1 is written as an unsigned 32-bit number, 4294967295.
    Login(0x8 | 0x100 | 0x400, "ADMIN");
    Run({
        {PCMD_CH_MUTE, 1, 0, u"101", u"", "MC:<IP>101</IP>\r\n", "Reply#:0"},
        {PCMD_CH_MUTE, 1, 30, u"101", u"", "MC:<IP>101</IP><TI>30</TI>\r\n", "Reply#:0"},
        {PCMD_CH_MUTE, 0, 30, u"101", u"", "UM:<IP>101</IP>\r\n", "Reply#:0"},
        {PCMD_CH_BLOCK, 1, -1, u"\u00e9", u"", "BC:<IP>\xC3\xA9</IP><TI>4294967295</TI>\r\n", "Reply#:0"},
        {PCMD_CH_BLOCK, 0, 0, u"7", u"", "UC:<IP>7</IP>\r\n", "Reply#:0"},
        {PCMD_CH_ADMIN, 1, 0, u"101", u"", "", "Reply#:13"},
        {PCMD_CH_NOTICE, 0, 0, u"hi", u"", "", "Reply#:13"},
        {PCMD_CH_MOVE, 0, 60, u"101", u"Net", "", "Reply#:13"},
        // A request without a message is no success.
        {PCMD_CH_SEND_MESSAGE, 0, 0, u"", u"", "", "Reply#:15"},
        {PCMD_CH_CLIENT_LIST, 0, 0, u"", u"", "", "ReplyText#:+0\r\n"},
    });
}

TEST_F(ProtoChannelTest, UserAccountHasNoRights) {
    Make();
    // The level "OK" gives answer 12 for mute and block, which an administrator may do, and 13 for
    // the commands that need more than an administrator.
    Login(0x8, "OK");
    Run({
        {PCMD_CH_MUTE, 1, 0, u"101", u"", "", "Reply#:12"},
        {PCMD_CH_BLOCK, 1, 0, u"101", u"", "", "Reply#:12"},
        {PCMD_CH_NOTICE, 0, 0, u"hi", u"", "", "Reply#:13"},
        {PCMD_CH_ADMIN, 1, 0, u"101", u"", "", "Reply#:13"},
        {PCMD_CH_CONN_MODE, 0, -1, u"", u"", "", "Reply#:13"},
    });
}

TEST_F(ProtoChannelTest, OwnerWithoutOptionalFeatures) {
    Make();
    // Mode 7 is out of range and answered with 5 without a line. The session has the UTF-8 bit, so
    // texts are written twice, each with its length: the notice "Hi" becomes "02Hi02Hi", and an
    // empty one "0000", which still goes out.
    Login(0x8, "OWNER");
    peer_.Write(kTwoClients);
    ASSERT_GE(log_.WaitFor("ClientList"), 0);
    Run({
        {PCMD_CH_MUTE, 1, 30, u"101", u"", "", "Reply#:5"},
        {PCMD_CH_MOVE, 0, 60, u"101", u"Net", "", "Reply#:5"},
        {PCMD_CH_CONN_MODE, 0, -1, u"", u"", "", "ReplyText#:+1\r\n0\r\n"},
        {PCMD_CH_TALK_MODE, 0, 1, u"", u"", "TXR:1\r\n", "Reply#:0"},
        {PCMD_CH_TALK_MODE, 0, 7, u"", u"", "", "Reply#:5"},
        {PCMD_CH_CONN_MODE, 1, 0, u"", u"", "ENA:0\r\n", "Reply#:0"},
        {PCMD_CH_RIGHT, 1, 0, u"a@b", u"", "AT:<EA>a@b</EA><EAU>a@b</EAU>\r\n", "Reply#:0"},
        {PCMD_CH_RIGHT_MARK, 0, 0, u"a@b", u"", "RTX:<EA>a@b</EA><EAU>a@b</EAU>\r\n", "Reply#:0"},
        {PCMD_CH_NOTICE, 0, 0, u"Hi", u"", "AIU:02Hi02Hi\r\n", "Reply#:0"},
        {PCMD_CH_NOTICE, 0, 0, u"", u"", "AIU:0000\r\n", "Reply#:0"},
        {PCMD_CH_ADMIN, 1, 0, u"101", u"", "AA:<IP>101</IP>\r\n", "Reply#:0"},
        {PCMD_CH_ADMIN, 0, 0, u"101", u"", "DA:<IP>101</IP>\r\n", "Reply#:0"},
        {PCMD_CH_CLIENT_LIST, 0, 0, u"", u"", "",
         "ReplyText#:+2\r\nA1500600300203Bob803101400\r\n"
         "A0500600307PC Only203Eve803102400\r\n"},
    });
}

TEST_F(ProtoChannelTest, PlainLinesWithoutUnicodeAndTheModesMarker) {
    Make();
    Login(0x100 | 0x400, "OWNER");
    // The marker sets the connection mode to 1 and the talk mode to 0, and the two queries with -1
    // below are answered from these values without asking the server.
    peer_.Write("\x0A" "2\r\n1\r\n0\r\n");
    ASSERT_GE(log_.WaitFor("Modes"), 0);
    // The move time has a length prefix: 200 fits into one byte and becomes "81C8", 300 needs two
    // and becomes "82012C". The name before it shows the short form, "03" and "Net". Without the
    // UTF-8 bit, notice and rights use plain tags and leave out the second copy.
    Run({
        {PCMD_CH_CONN_MODE, 0, -1, u"", u"", "", "ReplyText#:+1\r\n1\r\n"},
        {PCMD_CH_TALK_MODE, 0, -1, u"", u"", "", "ReplyText#:+1\r\n0\r\n"},
        {PCMD_CH_NOTICE, 0, 0, u"", u"", "AI:<SMS></SMS>\r\n", "Reply#:0"},
        {PCMD_CH_RIGHT, 0, 0, u"a@b", u"", "DT:<EA>a@b</EA>\r\n", "Reply#:0"},
        {PCMD_CH_MOVE, 0, 200, u"101", u"Net", "MVU:0310103Net81C8\r\n", "Reply#:0"},
        {PCMD_CH_MOVE, 0, 300, u"101", u"Net", "MVU:0310103Net82012C\r\n", "Reply#:0"},
    });
    // The plain forms make no rights or feature checks and answer nobody.
    auto plain = std::make_unique<TKAVCLIManagerQueueRecord>();
    plain->Code = PCMD_MUTE;
    plain->ByteArg = 1;
    plain->Int1 = 10;
    plain->Text1 = u"5";
    proto_->PostCommand(std::move(plain));
    EXPECT_EQ(peer_.Read(std::strlen("MC:<IP>5</IP><TI>10</TI>\r\n")), "MC:<IP>5</IP><TI>10</TI>\r\n");
}

TEST_F(ProtoChannelTest, RequestsOutsideASessionAreAnsweredNotConnected) {
    Make();
    // Being offline is checked before anything else: the empty message request, which gets 15
    // inside a session, gets 10 here, and the owner's command gets 10 instead of 13.
    Run({
        {PCMD_CH_MUTE, 1, 0, u"101", u"", "", "Reply#:10"},
        {PCMD_CH_CLIENT_LIST, 0, 0, u"", u"", "", "Reply#:10"},
        {PCMD_CH_ADMIN, 1, 0, u"101", u"", "", "Reply#:10"},
        {PCMD_CH_SEND_MESSAGE, 0, 0, u"", u"", "", "Reply#:10"},
    });
}

// ---- Text messages to the server --------------------------------------------------------

std::unique_ptr<TKAVMessage> Message(uint8_t kind, const char16_t* peer, std::vector<UnicodeString> lines,
                                     bool priv) {
    // Sets the fields directly, so a test can also build combinations that contradict themselves,
    // such as a private message without a receiver.
    auto m = std::make_unique<TKAVMessage>(kind);
    m->PeerId = peer;
    m->Private = priv;
    m->Lines = std::move(lines);
    return m;
}

// Command 25: one message of the command channel, answered once; a channel
// message comes back through OnMessageSent with its receiver's record.
class ProtoMessageTest : public ProtoTest {
protected:
    void Make() {
        ProtoTest::Make();
        proto_->LogCache = true;
        proto_->OnSpeaker = [this](const TKAVClientRec& r) { log_.Add("Speaker:" + Narrow(r.Id)); };
        proto_->OnMessenger = [this](const TKAVClientRec& r) { log_.Add("Messenger:" + Narrow(r.Id)); };
        // The handler receives ownership of the message. It only logs three of its fields and
        // frees it on return. The texts are logged as UTF-8, because Narrow() would turn Cyrillic
        // into question marks.
        proto_->OnMessageSent = [this](std::unique_ptr<TKAVMessage> m) {
            log_.Add("Sent:" + UnicodeToUtf8(m->PeerRecord.Id) + "|" + UnicodeToUtf8(m->PeerRecord.Name) + "|" +
                     UnicodeToUtf8(m->GetLine(0)));
        };
    }
    struct Case {
        const char* name;
        // A function and not the message itself: a unique_ptr cannot be copied out of the braces
        // that fill the vector of cases. Each row makes its message when it is run.
        std::function<std::unique_ptr<TKAVMessage>()> make;
        std::string line;  // what reaches the server
        std::string sent;  // the OnMessageSent event; "" for none
    };
    void Run(const std::vector<Case>& cases) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            // Counted before the command is posted. A row that expects no event would otherwise
            // pick up the last event of the row before it.
            const int sentBefore = log_.Count("Sent:");
            auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
            r->Code = PCMD_CH_SEND_MESSAGE;
            r->Int2 = int32_t(i);
            r->Owned = c.make();
            proto_->PostCommand(std::move(r));
            ASSERT_GE(log_.WaitFor("Reply" + std::to_string(i) + ":0"), 0) << Dump();
            EXPECT_EQ(peer_.Read(c.line.size()), c.line);
            // The event fires before the answer.
            std::string last;
            if (log_.Count("Sent:") > sentBefore) {
                const auto all = log_.All();
                // Searches from the end, so it finds the newest "Sent:" entry, the one of this
                // row.
                last = *std::find_if(all.rbegin(), all.rend(), [](const std::string& e) { return e.rfind("Sent:", 0) == 0; });
            }
            EXPECT_EQ(last, c.sent);
            EXPECT_EQ(log_.Count("Reply" + std::to_string(i) + ":"), 1);
        }
        EXPECT_TRUE(peer_.Quiet(100));
    }
};

TEST_F(ProtoMessageTest, ChannelMessagesWithTheClientList) {
    Make();
    Login(0x8);
    peer_.Write(kTwoClients);
    ASSERT_GE(log_.WaitFor("ClientList"), 0);
    const UnicodeString long600(600, u'x');
    // A line holds the receiver, the text in the account's charset and the text in UTF-8, each
    // with a hex length. The two Cyrillic letters are 2 bytes in the first and 4 in the second.
    // 500 characters are 0x1F4, written as "8201F4". The receiver " 102 " is trimmed, and an
    // unknown one is still written but has an empty record.
    Run({
        {"private to a listed client", [] { return CreateTextMessage(KAV_MESSAGE_CHANNEL, u" 102 ", u"Hello"); },
         "TME:0310205Hello05Hello\r\n", "Sent:102|Eve|Hello"},
        {"public, trimmed", [] { return CreateTextMessage(KAV_MESSAGE_CHANNEL, u"", u"  hi  "); }, "TME:0002hi02hi\r\n",
         "Sent:||hi"},
        {"account charset and UTF-8", [] { return CreateTextMessage(KAV_MESSAGE_CHANNEL, u"101", u"\u0418\u0432"); },
         "TME:0310102\xC8\xE2" "04\xD0\x98\xD0\xB2\r\n", "Sent:101|Bob|\xD0\x98\xD0\xB2"},
        {"receiver nobody knows", [] { return CreateTextMessage(KAV_MESSAGE_CHANNEL, u"zz", u"x"); },
         "TME:02zz01x01x\r\n", "Sent:||x"},
        {"automatic answer: freed, not handed back",
         [] { return CreateTextMessage(KAV_MESSAGE_AUTO_REPLY, u"101", u"away"); }, "TME:0310104away04away\r\n", ""},
        {"600 characters and a second line: the first 500 of the first",
         [&] { return Message(KAV_MESSAGE_CHANNEL, u"", {long600, u"second"}, false); },
         "TME:00" "8201F4" + std::string(500, 'x') + "8201F4" + std::string(500, 'x') + "\r\n",
         "Sent:||" + std::string(600, 'x')},  // the message itself keeps its lines
    });
}

TEST_F(ProtoMessageTest, ChannelMessageReceiverFromTheSpeakerRecords) {
    // With speaker information the messenger, then the speaker record name
    // the receiver.
    Make();
    // The list format is 1, so there is no client list to look a receiver up in.
    Login(0x1 | 0x8 | 0x80 | 0x800);
    peer_.Write("\x8E" "00801s" "202So\r\n" "\x8F" "10801m" "202Mo\r\n");
    // The messenger record is sent after the speaker record, so once it is logged both are in
    // place.
    ASSERT_GE(log_.WaitFor("Messenger:m"), 0) << Dump();
    Run({
        {"messenger", [] { return CreateTextMessage(KAV_MESSAGE_CHANNEL, u"m", u"t"); }, "TME:01m01t01t\r\n",
         "Sent:m|Mo|t"},
        {"speaker", [] { return CreateTextMessage(KAV_MESSAGE_CHANNEL, u"s", u"t"); }, "TME:01s01t01t\r\n",
         "Sent:s|So|t"},
        {"neither", [] { return CreateTextMessage(KAV_MESSAGE_CHANNEL, u"x", u"t"); }, "TME:01x01t01t\r\n",
         "Sent:||t"},
    });
}

// Command 20: every queued message, oldest first.
TEST_F(ProtoTest, QueuedMessagesAreWrittenInOrder) {
    Make();
    Login(0x0);  // no UTF-8: the tag form in the account charset
    // Of the five messages two contradict themselves and only raise an error: a private one
    // without a receiver and a public one with one. The others go out in their order: only the
    // first line counts, blanks at its end are cut, and a message without lines is sent with an
    // empty text.
    proto_->SendTextMessage(Message(KAV_MESSAGE_AUTO_REPLY, u"", {u"first", u"not sent"}, false));
    proto_->SendTextMessage(Message(KAV_MESSAGE_AUTO_REPLY, u"", {u"x"}, true));
    proto_->SendTextMessage(Message(KAV_MESSAGE_AUTO_REPLY, u"7", {u"y"}, false));
    proto_->SendTextMessage(Message(KAV_MESSAGE_AUTO_REPLY, u"101", {u"\u0418\u0432  "}, true));
    proto_->SendTextMessage(Message(KAV_MESSAGE_AUTO_REPLY, u"101", {}, true));
    const std::string expected = "TM:<ID></ID><MS>first</MS>\r\n"
                                 "TM:<ID>101</ID><MS>\xC8\xE2</MS>\r\n"
                                 "TM:<ID>101</ID><MS></MS>\r\n";
    EXPECT_EQ(peer_.Read(expected.size()), expected);
    EXPECT_GE(log_.WaitFor("Error:Private message without recevier id"), 0) << Dump();
    EXPECT_GE(log_.WaitFor("Error:Public message with receiver id"), 0) << Dump();
    EXPECT_TRUE(peer_.Quiet(100));
}

TEST_F(ProtoTest, QueuedMessageOutsideASessionIsDropped) {
    Make();
    proto_->SendTextMessage(Message(KAV_MESSAGE_AUTO_REPLY, u"", {u"late"}, false));
    EXPECT_GE(log_.WaitFor("Error:Text message not sent: not logged in"), 0) << Dump();
    // The next session does not get it.
    Login(0x8);
    // If the message had stayed in the queue, this login would send it out, perhaps long after it
    // was meant.
    EXPECT_TRUE(peer_.Quiet(200));
}

// ---- Shutdown ---------------------------------------------------------------------------

TEST_F(ProtoTest, ShutdownBeforeAnyConnect) {
    Make();
    // The fixture calls Shutdown() again in its destructor, so the tests of this section also show
    // that a second call on a finished thread does no harm.
    proto_->Shutdown();
    const uint32_t start = GetTickMs();
    while (!proto_->Finished() && GetTickMs() - start < uint32_t(kWaitMs)) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(proto_->Finished());
}

TEST_F(ProtoTest, ShutdownWhileConnecting) {
    test::StuckListener stuck;
    if (stuck.port == 0) GTEST_SKIP() << "no listener with a full accept queue";
    Make();
    proto_->ServerPort = stuck.port;
    proto_->Connect();
    // Without this wait Shutdown() might arrive before the connect has begun, and the test would
    // repeat the one above instead of breaking off a connect that hangs.
    ASSERT_TRUE(WaitState(PROTO_STATE_CONNECTING_IN_PROGRESS));
    proto_->Shutdown();
    const uint32_t start = GetTickMs();
    while (!proto_->Finished() && GetTickMs() - start < uint32_t(kWaitMs)) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(proto_->Finished());
}

TEST_F(ProtoTest, ShutdownWhileWaitingForTheAnswer) {
    Make();
    proto_->Connect();
    ASSERT_TRUE(peer_.Accept());
    // The login line is out and the server stays silent, so the thread sits in its wait for the
    // answer when it is told to end.
    ASSERT_TRUE(WaitState(PROTO_STATE_HANDSHAKING));
    proto_->Shutdown();
    const uint32_t start = GetTickMs();
    while (!proto_->Finished() && GetTickMs() - start < uint32_t(kWaitMs)) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(proto_->Finished());
}

TEST_F(ProtoTest, DestroyedWhileLoggedInEndsTheSession) {
    Make();
    Login();
    proto_->EnableReceive();
    peer_.Write(test::VoicePacket(1, Blocks(5)));
    ASSERT_GE(log_.WaitFor("RxStart"), 0);
    // Freed without Shutdown() or a wait: the destructor itself has to end the session, close the
    // socket and return the buffers. The fixture's Destroy() then finds a null pointer and goes
    // straight on to the count.
    proto_.reset();
    EXPECT_TRUE(peer_.Closed());
    EXPECT_GE(log_.WaitFor("Disconnected"), 0);
}

TEST_F(ProtoTxTest, ShutdownWhileTransmittingReturnsEveryBuffer) {
    Make();
    Login();
    // Sixty blocks are 2400 ms of sound, so most of them are still waiting in the input when the
    // first packet has arrived and the shutdown begins.
    Capture(60);
    proto_->RequestTx(false);
    peer_.Write(std::string("\x01\x00\x00", 3));
    ASSERT_TRUE(WaitVoice(1));
    const size_t from = log_.Size();
    proto_->Shutdown();
    EXPECT_GE(log_.WaitFor("Disconnecting", from), 0);
    EXPECT_GE(log_.WaitFor("Disconnected", from), 0);
    EXPECT_TRUE(peer_.Closed());
    // The fixture checks Finished and counts the pool.
}

TEST_F(ProtoTest, ShutdownDuringReceptionEndsIt) {
    Make();
    Login();
    proto_->EnableReceive();
    peer_.Write(test::VoicePacket(1, Blocks(5)));
    ASSERT_GE(log_.WaitFor("RxStart"), 0);
    proto_->Shutdown();
    EXPECT_GE(log_.WaitFor("RxAborted"), 0);
    EXPECT_GE(log_.WaitFor("Disconnected"), 0);
}

// ---- Proxies --------------------------------------------------------------------------------

// Real peers must be there when the whole suite runs in CI.
bool PeersRequired() {
    // Either variable with the value "true" or "1" turns a proxy that cannot be started from a
    // skipped test into a failed one, so such a run does not pass without having tried the
    // proxies.
    for (const char* v : {"CI", "TRESSEL_REQUIRE_PEERS"}) {
        const char* e = std::getenv(v);
        if (e && (std::string(e) == "true" || std::string(e) == "1")) return true;
    }
    return false;
}

struct ProxyCase {
    const char* name;
    test::ProxyKind kind;
    // Given to the connection maker, and also the number expected in the "ProxyConnecting" event.
    uint8_t type;
    bool credentials;
};

class ProtoProxyTest : public ProtoTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProtoProxyTest, LogsInThroughTheProxy) {
    const ProxyCase& pc = GetParam();
    std::string why;
    auto proxy = test::ProxyProcess::Start(pc.kind, why);
    if (!proxy) {
        if (PeersRequired()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    proxyMaker_ = std::make_unique<TKAVConnectionMaker>(u"", pc.type, u"127.0.0.1", proxy->Port(),
                                                        pc.credentials ? u"tressel" : u"",
                                                        pc.credentials ? u"s3cret-pw" : u"", 5, true, 5, 3, nullptr);
    Make();
    // Make() sets UseProxy to 1; the proxy tests change it to 0 before they connect.
    proto_->UseProxy = 0;
    Login();
    EXPECT_GE(log_.WaitFor("ProxyConnecting:" + std::to_string(pc.type)), 0) << Dump();
    EXPECT_GE(log_.WaitFor("ProxyConnected"), 0);
    AnsiString address;
    proto_->GetPeerAddress(address);
    EXPECT_EQ(address, "") << "through a proxy the peer would be the proxy";
    proto_->Disconnect();
    EXPECT_TRUE(peer_.Closed());
    EXPECT_GE(log_.WaitFor("Disconnected"), 0);
}

INSTANTIATE_TEST_SUITE_P(RealProxies, ProtoProxyTest,
                         ::testing::Values(ProxyCase{"socks5", test::ProxyKind::Microsocks, KAV_PROXY_TYPE_SOCKS5, false},
                                           ProxyCase{"socks5auth", test::ProxyKind::MicrosocksAuth,
                                                     KAV_PROXY_TYPE_SOCKS5, true},
                                           ProxyCase{"http", test::ProxyKind::Tinyproxy, KAV_PROXY_TYPE_HTTP, false},
                                           ProxyCase{"httpauth", test::ProxyKind::TinyproxyAuth, KAV_PROXY_TYPE_HTTP,
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtoTest, RefusingProxyIsAProxyError) {
    std::string why;
    auto proxy = test::ProxyProcess::Start(test::ProxyKind::MicrosocksAuth, why);
    if (!proxy) {
        if (PeersRequired()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    // The password is wrong on purpose, and is a text that occurs nowhere else, so the search at
    // the end can tell whether any event repeats it.
    proxyMaker_ = std::make_unique<TKAVConnectionMaker>(u"", KAV_PROXY_TYPE_SOCKS5, u"127.0.0.1", proxy->Port(),
                                                        u"tressel", u"wrong-secret-77", 5, true, 5, 3, nullptr);
    Make();
    proto_->UseProxy = 0;
    proto_->Connect();
    ASSERT_GE(log_.WaitFor("ProxyError:4:"), 0) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
    EXPECT_EQ(log_.Count("Disconnected"), 0);
    for (const std::string& e : log_.All()) EXPECT_EQ(e.find("wrong-secret-77"), std::string::npos) << e;
}

// ---- Server lists and text messages --------------------------------------------------

// The ids of a client list, blank-separated, with a status digit each.
std::string ListText(const TKAVClientsArray& list) {
    std::string s;
    // Each entry ends in a blank, the last one too, and an entry without an id starts with the
    // colon: two such entries of status 0 read ":0 :0 ". An empty list gives an empty text.
    for (const auto& c : list) s += Narrow(c.Id) + ":" + std::to_string(c.Status) + " ";
    return s;
}

class ProtoListsTest : public ProtoTest {
protected:
    // The client-list snapshots the ring received, in order.
    std::vector<std::string> Snapshots() {
        std::vector<std::string> out;
        // Empties the ring, so each call returns only the lists queued since the last one, and
        // buffers of voice go back to the pool on the way. Calling it without using the result
        // discards older lists.
        for (const TKAVQueueFlatCmd& e : DrainRing())
            if (e.Cmd == QCMD_CLIENTSLIST && e.Clients.Clients) out.push_back(ListText(*e.Clients.Clients));
        return out;
    }
    // Writes the bytes and waits until the n-th event starting with word.
    void WriteAndWait(const std::string& bytes, const std::string& word, int n) {
        peer_.Write(bytes);
        // n is a total over the whole log, so callers that write several times pass the count so
        // far plus one.
        ASSERT_TRUE(log_.WaitCount(word, n)) << word << "\n" << Dump();
    }
};

TEST_F(ProtoListsTest, ClientListInEveryFormat) {
    const std::string prefix("\x00\x07", 2);  // read and ignored
    struct Step {
        const char* name;
        uint32_t sef;  // list format in bits 0-1, UTF-8 with 0x8
        std::string bytes;
        const char* list;
    } steps[] = {
        {"tag form", 0x8, "\x03" + prefix + "2\r\n<ID>101</ID><S>1</S>\r\n<ID>102</ID><S>6</S>\r\n", "101:1 102:1 "},
        {"count only", 0x2, "\x82" "3\r\n", ":0 :0 :0 "},
        {"count 0", 0x2, "\x82" "0\r\n", ""},
        {"compact, plain", 0x3, "\x83" + prefix + "2\r\n" "008033A1\r\n" "01803B22\r\n", "3A1:0 B22:1 "},
        {"compact, UTF-8", 0xB, "\x83" + prefix + "1\r\n" "8280477\xC3\xA9" "204\xD0\x98\xD0\xB2\r\n", "77?:2 "},
    };
    Make();
    // Some rows do not return what was sent: status 6 in the tag form comes out as 1, a bare count
    // of 3 gives three entries without an id, and the last byte pair of the UTF-8 id shows as '?'
    // because ListText() narrows it.
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        Login(st.sef);
        const int before = log_.Count("ClientList");
        WriteAndWait(st.bytes, "ClientList", before + 1);
        EXPECT_EQ(ListText(*proto_->ClientList()), st.list);
        const std::vector<std::string> snaps = Snapshots();
        ASSERT_EQ(snaps.size(), 1u);
        EXPECT_EQ(snaps[0], st.list);
        EXPECT_EQ(proto_->State(), PROTO_STATE_IDLE);
        proto_->Disconnect();
        EXPECT_TRUE(peer_.Closed());
        EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
        peer_.Close();
    }
    EXPECT_EQ(log_.Count("Error"), 0) << Dump();
}

TEST_F(ProtoListsTest, CompactListTextsAndCountOnlyEntries) {
    Make();
    Login(0xB);
    // After the two digits "9C" come the fields: "802id" is the id, "204" and four bytes the name
    // in UTF-8, "502RU" the country, "603Oms" the city, "307145.500" the band text and "401d" the
    // description. The literal is split behind the name because the digit 5 would otherwise join
    // the escape before it.
    WriteAndWait(std::string("\x83\x00\x00", 3) + "1\r\n" "9C" "802id" "204\xD0\x98\xD0\xB2" "502RU" "603Oms" "3" "07145.500" "401d\r\n",
                 "ClientList", 1);
    TKAVClientsArrayRef list = proto_->ClientList();
    ASSERT_EQ(list->size(), 1u);
    const TKAVClientRec& c = (*list)[0];
    EXPECT_EQ(c.Name, u"\u0418\u0432");
    EXPECT_EQ(Narrow(c.Id + u"|" + c.Country + u"|" + c.City + u"|" + c.BandChannel + u"|" + c.Description),
              "id|RU|Oms|145.500|d");
    EXPECT_EQ(c.Muted, 1);
    EXPECT_EQ(c.LoFlag, 1);
    EXPECT_EQ(c.ClientType, clt_GATEWAY);
    EXPECT_EQ(c.Utf8Texts, 1);

    // Count only: empty entries of client type 0.
    peer_.Write("\x82" "2\r\n");
    ASSERT_TRUE(log_.WaitCount("ClientList", 2));
    list = proto_->ClientList();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE((*list)[1].Id.empty());
    EXPECT_EQ((*list)[1].ClientType, clt_CROSSLINK);
}

TEST_F(ProtoListsTest, ChangeLinesUpdateTheListAndSnapshotOnce) {
    Make();
    Login(0x3);
    WriteAndWait(std::string("\x83\x00\x00", 3) + "4\r\n00801a\r\n00801b\r\n00801c\r\n00801d\r\n", "ClientList", 1);
    // Throws away the entry for the first list, so the comparison below sees only what the change
    // lines queued.
    Snapshots();
    const TKAVClientsArrayRef before = proto_->ClientList();
    // Lines are applied one after another, each to the result of the last. From a b c d, the first
    // replaces index 2 by C, the second inserts z in front, giving z a b C d, the third removes
    // one entry at index 4, and the last sets the status of index 1, now a, to 2.
    WriteAndWait(std::string("\x84\x00\x00", 3) + "4\r\n" "0002=00801C\r\n" "0000+00801z\r\n" "0004-1\r\n" "0001*02\r\n",
                 "ClientList", 2);
    EXPECT_EQ(ListText(*proto_->ClientList()), "z:0 a:2 b:0 C:0 ");
    EXPECT_EQ(Snapshots(), std::vector<std::string>{"z:0 a:2 b:0 C:0 "});
    EXPECT_EQ(ListText(*before), "a:0 b:0 c:0 d:0 ");  // a snapshot handed out earlier is unchanged
    EXPECT_EQ(log_.Count("Error"), 0) << Dump();
}

TEST_F(ProtoListsTest, BrokenListsEndTheSession) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
        const char* list;  // what the list holds afterwards
    } cases[] = {
        {"index past the end", std::string("\x84\x00\x00", 3) + "2\r\n0000-1\r\n00FF*00\r\n",
         "Error:Unknown client list format: Wrong index: 00FF*00", "b:0 "},
        {"insert past the end", std::string("\x84\x00\x00", 3) + "1\r\n0003+00801x\r\n",
         "Error:Unknown client list format: Wrong index: 0003+00801x", "a:0 b:0 "},
        {"too many entries", std::string("\x83\x00\x00", 3) + "100001\r\n", "Error:too many lines at list of client: 100001",
         "a:0 b:0 "},
        {"bad count", "\x82" "-1\r\n", "Error:invalid number of lines at list of client", "a:0 b:0 "},
        {"value past the line", std::string("\x83\x00\x00", 3) + "1\r\n00809ab\r\n", "Error:Invalid format client line",
         "a:0 b:0 "},
        {"long prefix above 84", std::string("\x83\x00\x00", 3) + "1\r\n00885000000000001\r\n", "Error:Invalid TLV",
         "a:0 b:0 "},
    };
    Make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Login(0x3);
        WriteAndWait(std::string("\x83\x00\x00", 3) + "2\r\n00801a\r\n00801b\r\n", "ClientList",
                     log_.Count("ClientList") + 1);
        const size_t from = log_.Size();
        peer_.Write(c.bytes);
        EXPECT_GE(log_.WaitFor(c.error, from), 0) << Dump();
        EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
        EXPECT_TRUE(peer_.Closed());
        // Change lines take effect one by one: in the first case a is removed before the bad index
        // ends the session, so b alone remains. A full list that breaks off leaves the previous
        // entries as they were. In the fifth case the length 09 reaches past the two characters
        // that follow.
        EXPECT_EQ(ListText(*proto_->ClientList()), c.list);
        DrainRing();
        peer_.Close();
    }
}

TEST_F(ProtoListsTest, BlockMuteAdminAndAccessLists) {
    Make();
    Login(0x8);
    // The id is expected without its blanks. The first entry has no band text and counts as a PC,
    // the second has "Crosslink" and CM 1 and counts as a gateway.
    peer_.Write("\x08" "2\r\n<ON>R1</ON><ID> 55 </ID><RT>42</RT>\r\n<BC>Crosslink</BC><CM>1</CM>\r\n");
    // In this compact line "B017" is field B with the one character 7, the RT number, and "C0299"
    // field C with the two characters 99. The literals are split where a hex digit follows an
    // escape.
    peer_.Write("\x87" "1\r\n" "11" "204\xD0\x98\xD0\xB2" "803id1" "B017" "C0299\r\n");
    peer_.Write("\x06" "1\r\n<ON>Op</ON><ID>9</ID>\r\n");
    peer_.Write("\x8B" "1\r\n" "10" "003id7" "202ab\r\n");
    // The access list was written last, so by the time it is reported the three lists before it
    // have been stored.
    ASSERT_GE(log_.WaitFor("AccessList"), 0) << Dump();
    const TKAVBlockMuteArray blocked = proto_->BlockedClients();
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[0].Id, "55");
    EXPECT_EQ(blocked[0].NumberRT, 42);
    EXPECT_EQ(blocked[0].ClientType, clt_PC);
    EXPECT_EQ(blocked[1].ClientType, clt_GATEWAY);
    const TKAVBlockMuteArray muted = proto_->MutedClients();
    ASSERT_EQ(muted.size(), 1u);
    EXPECT_EQ(muted[0].Name, u"\u0418\u0432");
    EXPECT_EQ(muted[0].Id, "id1");
    EXPECT_EQ(muted[0].NumberRT, 7);
    EXPECT_EQ(muted[0].NumberC, 99);
    EXPECT_EQ(muted[0].ClientType, clt_GATEWAY);
    const TKAVAdminsArray admins = proto_->Admins();
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins[0].Id, u"9");
    const TKAVRightsArray access = proto_->AccessList();
    ASSERT_EQ(access.size(), 1u);
    EXPECT_TRUE(access[0].FlagAI);
    EXPECT_EQ(access[0].Id, "id7");
    EXPECT_EQ(access[0].Name, u"ab");

    // A compact administrator list needs the UTF-8 bit, which this session has.
    peer_.Write("\x88" "1\r\n" "02" "801x\r\n");
    ASSERT_TRUE(log_.WaitCount("Admins", 2)) << Dump();
    EXPECT_EQ(proto_->Admins()[0].Id, u"x");
    // A broken compact line ends the session with the list's own words.
    peer_.Write("\x86" "1\r\n" "0300\r\n");
    EXPECT_GE(log_.WaitFor("Error:wrong client type"), 0) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
    EXPECT_EQ(proto_->BlockedClients().size(), 2u);  // the previous list stays
}

TEST_F(ProtoListsTest, TextMessagesInBothCharsets) {
    TKAVProtocolSettings settings;
    settings.LoopProtection = true;
    // One second keeps the test short: the third step must come within it to find the message
    // locked, and the 1100 ms pause further down outlasts it.
    settings.LoopProtectionTime = 1;  // seconds
    Make(settings);
    proto_->OnMessage = [this] { log_.Add("Message"); };
    Login(0x8);
    peer_.Write(kTwoClients);
    ASSERT_GE(log_.WaitFor("ClientList"), 0);
    struct Step {
        const char* name;
        std::string bytes;
        const char* sender;
        const char* senderName;
        const char16_t* text;
        bool priv;
        bool autoReply;
    } steps[] = {
        {"public, account charset", "\x04" "3\r\n101\r\n\xC8\xE2\r\nA\r\n", "101", "Bob", u"\u0418\u0432", false, false},
        {"private, UTF-8", "\x85" "3\r\n102\r\n\xD0\x98\xD0\xB2\r\nP\r\n", "102", "Eve", u"\u0418\u0432", true, true},
        {"the same again: locked", "\x85" "3\r\n102\r\n\xD0\x98\xD0\xB2\r\nP\r\n", "102", "Eve", u"\u0418\u0432", true,
         false},
        {"unknown sender, no text lines", "\x04" "2\r\nzz\r\nP\r\n", "zz", "", nullptr, true, true},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        // Marker 0x04 carries the account's charset and 0x85 UTF-8, and both must give the same
        // text. A public message allows no automatic answer. Of two equal private ones only the
        // first does, and the lock goes by sender and text, so the message from "zz" without any
        // text line is not held back.
        WriteAndWait(st.bytes, "Message", log_.Count("Message") + 1);
        std::unique_ptr<TKAVMessage> m = proto_->PopReceivedMessage();
        ASSERT_TRUE(m);
        EXPECT_EQ(Narrow(m->PeerRecord.Id), st.sender);
        EXPECT_EQ(Narrow(m->PeerRecord.Name), st.senderName);
        ASSERT_EQ(m->LineCount(), st.text ? 1 : 0);
        if (st.text) {
            EXPECT_EQ(m->GetLine(0), st.text);
        }
        EXPECT_EQ(m->Private, st.priv);
        EXPECT_EQ(m->AutoReplyAllowed, st.autoReply);
        // One event stands for one message: after it is taken the queue must be empty.
        EXPECT_EQ(proto_->PopReceivedMessage(), nullptr);
    }
    // After the lock time the same message may be answered again.
    std::this_thread::sleep_for(1100ms);
    WriteAndWait("\x85" "3\r\n102\r\n\xD0\x98\xD0\xB2\r\nP\r\n", "Message", log_.Count("Message") + 1);
    std::unique_ptr<TKAVMessage> again = proto_->PopReceivedMessage();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->AutoReplyAllowed);

    // Malformed messages are dropped and the session goes on.
    peer_.Write("\x04" "3\r\n101\r\nx\r\np\r\n" "\x04" "1\r\n" "\x04" "x\r\n");
    peer_.Write("\x04" "3\r\n101\r\nlast\r\nA\r\n");
    // Four steps, the repeated message and this last one make six. The three malformed ones, with
    // a small "p" as the kind, a count of 1 and a count that is no number, raise no event, and the
    // message popped next is already "last".
    ASSERT_TRUE(log_.WaitCount("Message", 6)) << Dump();
    std::unique_ptr<TKAVMessage> last = proto_->PopReceivedMessage();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->GetLine(0), u"last");
    EXPECT_EQ(proto_->State(), PROTO_STATE_IDLE);
    EXPECT_EQ(log_.Count("Error"), 0) << Dump();
}

TEST_F(ProtoListsTest, NoAutoReplyVerdictWithoutLoopProtection) {
    Make();
    proto_->OnMessage = [this] { log_.Add("Message"); };
    Login(0x8);
    WriteAndWait("\x04" "3\r\nx\r\nhi\r\nP\r\n", "Message", 1);
    std::unique_ptr<TKAVMessage> m = proto_->PopReceivedMessage();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Private);
    // The default settings have no loop protection. No verdict is made then, and the message must
    // say "not allowed" although it is private and new.
    EXPECT_FALSE(m->AutoReplyAllowed);
}

TEST_F(ProtoListsTest, SpeakerMessengerAndCache) {
    Make();
    proto_->LogCache = true;
    proto_->OnMessage = [this] { log_.Add("Message"); };
    auto rec = [this](const char* name) {
        return [this, name](const TKAVClientRec& r) {
            // The sequence number is logged as well. The values expected below, 1 and 2 for the
            // two records, then 4 and 6 for the picks from the cache, fit one counter that the two
            // cache elements in between advance too.
            log_.Add(std::string(name) + ":" + Narrow(r.Id) + ":" + std::to_string(r.Sequence));
        };
    };
    auto cache = [this](const char* name) {
        return [this, name](int32_t i, const TKAVClientRec& r) {
            log_.Add(std::string(name) + ":" + std::to_string(i) + ":" + Narrow(r.Id) + ":" + std::to_string(r.Sequence));
        };
    };
    proto_->OnSpeaker = rec("Speaker");
    proto_->OnMessenger = rec("Messenger");
    proto_->OnSpeakerCacheElement = cache("SpeakerCache");
    proto_->OnMessengerCacheElement = cache("MessengerCache");
    proto_->OnCacheElement = [this](int32_t i, const TKAVClientRec& r, TStringBldU& text) {
        // The handler receives a text builder to fill; here it adds the id only, which then
        // appears in the "Cache:" entry.
        text.AppendStr(r.Id);
        log_.Add("Cache:" + std::to_string(i) + ":" + Narrow(text.ToString()));
    };
    // List format NOLIST: the messenger record names a message's sender.
    Login(0x1 | 0x8 | 0x80 | 0x800);
    peer_.Write("\x8E" "00801s\r\n");
    ASSERT_GE(log_.WaitFor("Speaker:s:1"), 0) << Dump();
    peer_.Write("\x8F" "10801m" "202Mo\r\n");
    ASSERT_GE(log_.WaitFor("Messenger:m:2"), 0) << Dump();
    // The message names only "m" as its sender. The name and the gateway type checked below can
    // come only from the messenger record sent before, since this session has no client list.
    peer_.Write("\x04" "3\r\nm\r\nhi\r\nA\r\n");
    ASSERT_GE(log_.WaitFor("Message"), 0);
    std::unique_ptr<TKAVMessage> msg = proto_->PopReceivedMessage();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->PeerRecord.Name, u"Mo");
    EXPECT_EQ(msg->PeerRecord.ClientType, clt_GATEWAY);

    peer_.Write("\x91" "05" "00802c5\r\n");
    ASSERT_GE(log_.WaitFor("Cache:5:c5"), 0) << Dump();
    peer_.Write("\x92" "05\r\n");
    ASSERT_GE(log_.WaitFor("SpeakerCache:5:c5:4"), 0) << Dump();
    // An element for the speaker's index refreshes the speaker at once; the
    // messenger from the cache likewise.
    peer_.Write("\x91" "05" "00802C5\r\n" "\x93" "05\r\n");
    ASSERT_GE(log_.WaitFor("MessengerCache:5:C5:6"), 0) << Dump();
    peer_.Write("\x04" "3\r\nC5\r\nhi\r\nA\r\n");
    ASSERT_TRUE(log_.WaitCount("Message", 2));
    msg = proto_->PopReceivedMessage();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->PeerRecord.Id, u"C5");

    // Index 7 was never filled; index 32 is outside the cache.
    peer_.Write("\x92" "07\r\n");
    EXPECT_GE(log_.WaitFor("Error:Cache value is not set"), 0) << Dump();
    EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
    peer_.Close();
    Login(0x1 | 0x800);
    // Cache indexes are hexadecimal: "20" is 32, one past the last valid index 31.
    peer_.Write("\x91" "20" "00801x\r\n");
    EXPECT_GE(log_.WaitFor("Error:Cache index is out of cache range"), 0) << Dump();
}

TEST(ProtoSettings, LoopLockerTakesTheMessageSection) {
    TSection_Message m;
    m.PrivateAutoResponse = u"away";
    m.LoopProtection = true;
    m.LoopProtectionTime = 90;
    m.LoopDetectionTime = 8;
    m.LoopDetectionCount = 7;
    TKAVSetupSectionRefs refs;
    refs.Message = &m;
    // The settings are read from the section at the time of the call. The second call at the end,
    // after the answer text was cleared, therefore gives a different result from the same refs.
    const TKAVProtocolSettings s = ProtocolSettingsFromSetup(refs);
    EXPECT_TRUE(s.LoopProtection);
    EXPECT_EQ(s.LoopProtectionTime, 90);
    EXPECT_EQ(s.LoopDetectionTime, 8);
    EXPECT_EQ(s.LoopDetectionCount, 7);
    m.PrivateAutoResponse.clear();  // no automatic answer: nothing to protect
    EXPECT_FALSE(ProtocolSettingsFromSetup(refs).LoopProtection);
}

TEST_F(ProtoListsTest, ListMarkersScriptedByName) {
    // The fake server's own marker names give the same bytes as the table.
    Make();
    Login(0x3 | 0x8);
    test::FakeVoiceServer& srv = peer_.Server();
    srv.Post("send-marker clients-diff 00801a 10801b");
    // Applied in order: the entry at index 1, b, gets status 2, then the one at index 0 is
    // removed. Only "b:2" remains.
    srv.Post("send-marker clients-change 0001*02 0000-1");
    srv.Post("send-marker blocked-compact 01801q");
    srv.Post("send-marker notices-utf8 \"N \xC3\xA9\"");
    srv.Post("send-marker message-utf8 b P \xC3\xA9");
    srv.WaitDone();
    // Checked before any wait: a marker name that the script does not know is reported here at
    // once, instead of showing up as a time-out for an event that cannot come.
    ASSERT_TRUE(srv.Failures().empty());
    ASSERT_TRUE(log_.WaitCount("ClientList", 2)) << Dump();
    // The blocked list was sent before the notices, so this wait covers it too, and at(0) below
    // finds its entry.
    ASSERT_GE(log_.WaitFor("Notices"), 0) << Dump();
    EXPECT_EQ(ListText(*proto_->ClientList()), "b:2 ");
    EXPECT_EQ(proto_->BlockedClients().at(0).Id, "q");
    EXPECT_EQ(proto_->Notices(), TKAVNoticesArray{u"N \u00e9"});
    EXPECT_EQ(log_.Count("Error"), 0) << Dump();
}

}  // namespace
}  // namespace nuv
