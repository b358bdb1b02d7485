// The socket connection against real peers on loopback: direct and through
// every proxy kind (real proxy programs, with and without credentials,
// blocking and asynchronous), the refusals and their exception classes,
// answers only a scripted proxy gives, wake-ups and stops from another
// thread, and credentials kept out of every text.
// ctest: threaded
#include "net/nuv_kav_conn_snps.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_sock.h"
#include "net/nuv_kav_conn_mk.h"
#include "net/nuv_kav_exception.h"
#include "tests/support/loopback.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/repeater.h"

namespace nuv {
namespace {

using test::FakeProxy;
using test::FakeStep;
using test::ProxyKind;
using test::ProxyProcess;
using test::TargetServer;

UnicodeString U(const std::string& s) { return UnicodeString(s.begin(), s.end()); }

// Every text the connection hands to its events, to check for secrets.
struct EventLog {
    std::vector<UnicodeString> texts;
    void Attach(TKAVConnection& c) {
        c.OnConnecting = [this](const UnicodeString& h, int32_t) { texts.push_back(h); };
        c.OnSocketError = [this](const UnicodeString& t) { texts.push_back(t); };
        c.OnProxyConnecting = [this](uint8_t, const UnicodeString& h, int32_t) { texts.push_back(h); };
    }
    bool Mentions(const std::string& secret) const {
        for (const auto& t : texts)
            if (t.find(U(secret)) != UnicodeString::npos) return true;
        return false;
    }
};

std::unique_ptr<TKAVConnSNPS> MakeConn(uint8_t proxyType, int proxyPort, const std::string& user = "",
                                       const std::string& password = "", int proxyTimeoutSec = 10) {
    TKAVConnectionMaker maker(u"UTF-8", proxyType, u"127.0.0.1", proxyPort, U(user), U(password), 10, true,
                              proxyTimeoutSec, 10, nullptr);
    auto c = maker.NewConnection(true);
    return c;
}

// The owner's loop of an asynchronous connect; returns the final result.
uint8_t DriveAsync(TKAVConnection& c) {
    uint8_t r = c.ConnectAsyncStart();
    for (int pass = 0; r == KAV_CONNECT_PENDING && pass < 10000; ++pass) {
        TWaiterResult w = c.WaitFor(c.ConnectWaitMs() + 15, c.ConnectWaitEvents());
        if (w == wr_Descriptor) {
            c.SetAsyncReady(true);
        } else if (w == wr_Error) {
            c.ConnectAsyncReset();
            return KAV_CONNECT_FAILED;
        } else {
            c.SetAsyncReady(false);
            if (w == wr_Interrupt) c.ClearWake();
        }
        r = c.ConnectAsyncPoll(GetTickMs());
    }
    if (r == KAV_CONNECT_DONE)
        c.ConnectAsyncReset();
    else
        c.ConnectAsyncReportError(c.LastSocketError());
    return r;
}

void Connect(TKAVConnection& c, bool async) {
    if (async) {
        ASSERT_EQ(DriveAsync(c), KAV_CONNECT_DONE);
    } else {
        c.ConnectBlocking();
    }
}

// Greeting, then one echoed line, through whatever path the connection took.
void ExpectTargetDialog(TKAVConnection& c) {
    AnsiString line;
    c.ReadLine(line, 100);
    EXPECT_EQ(line, "HELLO");
    c.WriteAll("ping\r\n", 6);
    c.ReadLine(line, 100);
    EXPECT_EQ(line, "ECHO ping");
}

TEST(SocketConnection, DirectBlockingAndAsync) {
    TargetServer target;
    for (bool async : {false, true}) {
        auto c = MakeConn(KAV_PROXY_TYPE_NONE, 0);
        c->Host = u"127.0.0.1";
        c->Port = target.Port();
        int connected = 0;
        c->OnConnected = [&] { ++connected; };
        Connect(*c, async);
        EXPECT_TRUE(c->IsOpen());
        EXPECT_EQ(connected, async ? 0 : 1);
        EXPECT_EQ(c->PeerAddressText(), "127.0.0.1");
        ExpectTargetDialog(*c);
        c->CloseSocket();
        EXPECT_FALSE(c->IsOpen());
    }
}

TEST(SocketConnection, RefusedDirectConnectRaisesConnectError) {
    const test::RefusingLoopbackPort refusing;
    const int port = refusing.Port();
    auto c = MakeConn(KAV_PROXY_TYPE_NONE, 0);
    c->Host = u"127.0.0.1";
    c->Port = port;
    EXPECT_THROW(c->ConnectBlocking(), EKAVErrorConnectError);
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(DriveAsync(*c), KAV_CONNECT_FAILED);
}

struct ProxyCase {
    const char* name;
    ProxyKind kind;
    uint8_t type;
    bool credentials;
    bool async;
};

class RealProxyTable : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(RealProxyTable, ReachesTheTarget) {
    const ProxyCase& pc = GetParam();
    std::string why;
    auto proxy = ProxyProcess::Start(pc.kind, why);
    TRESSEL_NEED_PEER(proxy, why);
    TargetServer target;
    // A proxy time-out unlike the connect time-out, which must come back.
    auto c = pc.credentials ? MakeConn(pc.type, proxy->Port(), test::ProxyUser, test::ProxyPassword, 12)
                            : MakeConn(pc.type, proxy->Port(), "", "", 12);
    EventLog log;
    log.Attach(*c);
    int proxyConnected = 0;
    c->OnProxyConnected = [&] { ++proxyConnected; };
    int afterConnect = 0;
    c->Socket->OnAfterConnect = [&](TBlockSocket*) { ++afterConnect; };
    const int32_t connectTimeout = c->Socket->ConnectionTimeout;
    // SOCKS4a and the HTTP proxies get a name; SOCKS5 an address literal.
    c->Host = u"127.0.0.1";
    if (pc.kind == ProxyKind::Tinyproxy) c->Host = u"localhost";
    c->Port = target.Port();
    Connect(*c, pc.async);
    ExpectTargetDialog(*c);
    EXPECT_EQ(c->PeerAddressText(), "");
    EXPECT_EQ(target.Accepted(), 1);
    if (pc.type == KAV_PROXY_TYPE_HTTP || pc.async) {
        EXPECT_GE(proxyConnected, 1);
    }
    EXPECT_FALSE(log.Mentions(test::ProxyPassword));
    // The attempt is over: the connect time-out is the owner's again,
    // OnAfterConnect fired once, and the next socket error reaches the
    // owner's status handler (not the proxy's, which would raise).
    EXPECT_EQ(c->Socket->ConnectionTimeout, connectTimeout);
    EXPECT_EQ(afterConnect, 1);
    UnicodeString socketError;
    c->OnSocketError = [&](const UnicodeString& t) { socketError = t; };
    c->Socket->StopFlag = true;  // the next receive fails with ECONNABORTED
    char b;
    int32_t n = 0;
    EXPECT_NO_THROW(c->Receive(&b, 1, n));
    EXPECT_NE(socketError.find(U(std::to_string(ECONNABORTED))), UnicodeString::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, RealProxyTable,
    ::testing::Values(
        ProxyCase{"dante_socks4", ProxyKind::Dante, KAV_PROXY_TYPE_SOCKS4, false, false},
        ProxyCase{"dante_socks4_async", ProxyKind::Dante, KAV_PROXY_TYPE_SOCKS4, false, true},
        ProxyCase{"dante_socks5", ProxyKind::Dante, KAV_PROXY_TYPE_SOCKS5, false, false},
        ProxyCase{"dante_socks5_async", ProxyKind::Dante, KAV_PROXY_TYPE_SOCKS5, false, true},
        ProxyCase{"microsocks", ProxyKind::Microsocks, KAV_PROXY_TYPE_SOCKS5, false, false},
        ProxyCase{"microsocks_async", ProxyKind::Microsocks, KAV_PROXY_TYPE_SOCKS5, false, true},
        ProxyCase{"microsocks_auth", ProxyKind::MicrosocksAuth, KAV_PROXY_TYPE_SOCKS5, true, false},
        ProxyCase{"microsocks_auth_async", ProxyKind::MicrosocksAuth, KAV_PROXY_TYPE_SOCKS5, true, true},
        ProxyCase{"tinyproxy", ProxyKind::Tinyproxy, KAV_PROXY_TYPE_HTTP, false, false},
        ProxyCase{"tinyproxy_async", ProxyKind::Tinyproxy, KAV_PROXY_TYPE_HTTP, false, true},
        ProxyCase{"tinyproxy_auth", ProxyKind::TinyproxyAuth, KAV_PROXY_TYPE_HTTP, true, false},
        ProxyCase{"tinyproxy_auth_async", ProxyKind::TinyproxyAuth, KAV_PROXY_TYPE_HTTP, true, true},
        ProxyCase{"ncat_http", ProxyKind::NcatHttp, KAV_PROXY_TYPE_HTTP, false, false},
        ProxyCase{"ncat_http_async", ProxyKind::NcatHttp, KAV_PROXY_TYPE_HTTP, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the connect and returns the exception it raised (class and text).
struct Failure {
    std::string cls;
    std::string message;
    bool raised = false;
};

Failure ConnectFailure(TKAVConnection& c, bool async) {
    Failure f;
    try {
        if (async) {
            if (DriveAsync(c) == KAV_CONNECT_DONE) return f;
            f.raised = true;
            f.cls = "failed";
            return f;
        }
        c.ConnectBlocking();
    } catch (const Exception& e) {
        f.raised = true;
        f.cls = e.ClassName();
        f.message = e.Message();
    }
    return f;
}

TEST(ProxyRefusal, TinyproxyWithoutCredentialsAnswers407) {
    std::string why;
    auto proxy = ProxyProcess::Start(ProxyKind::TinyproxyAuth, why);
    TRESSEL_NEED_PEER(proxy, why);
    TargetServer target;
    for (bool async : {false, true}) {
        auto c = MakeConn(KAV_PROXY_TYPE_HTTP, proxy->Port());
        c->Host = u"127.0.0.1";
        c->Port = target.Port();
        Failure f = ConnectFailure(*c, async);
        ASSERT_TRUE(f.raised);
        EXPECT_EQ(f.cls, "EKAVErrorProxyConnectError");
        EXPECT_EQ(f.message.rfind("HTTP Proxy error 407: Proxy Authentication Required", 0), 0u) << f.message;
        EXPECT_FALSE(c->IsOpen());
    }
}

TEST(ProxyRefusal, WrongSocksPasswordNeverShowsTheSecret) {
    std::string why;
    auto proxy = ProxyProcess::Start(ProxyKind::MicrosocksAuth, why);
    TRESSEL_NEED_PEER(proxy, why);
    TargetServer target;
    for (bool async : {false, true}) {
        auto c = MakeConn(KAV_PROXY_TYPE_SOCKS5, proxy->Port(), test::ProxyUser, "wrong-secret-77");
        EventLog log;
        log.Attach(*c);
        c->Host = u"127.0.0.1";
        c->Port = target.Port();
        Failure f = ConnectFailure(*c, async);
        ASSERT_TRUE(f.raised);
        EXPECT_NE(f.cls, "");
        EXPECT_EQ(f.message.find("wrong-secret-77"), std::string::npos);
        EXPECT_FALSE(log.Mentions("wrong-secret-77"));
        EXPECT_EQ(target.Accepted(), 0);
    }
}

// ---- Scripted proxies ----------------------------------------------------------

struct HttpScriptCase {
    const char* name;
    std::vector<FakeStep> answer;  // after the request's headers
    const char* cls;               // expected exception class, or "" for success
    const char* messagePrefix;
};

class HttpScriptTable : public ::testing::TestWithParam<HttpScriptCase> {};

TEST_P(HttpScriptTable, Answer) {
    const HttpScriptCase& hc = GetParam();
    for (bool async : {false, true}) {
        std::vector<FakeStep> script = {FakeStep::Headers()};
        script.insert(script.end(), hc.answer.begin(), hc.answer.end());
        FakeProxy fake(script);
        auto c = MakeConn(KAV_PROXY_TYPE_HTTP, fake.Port(), "", "", 2);
        c->Host = u"server.example";
        c->Port = 4000;
        Failure f = ConnectFailure(*c, async);
        if (*hc.cls == '\0') {
            ASSERT_FALSE(f.raised) << hc.name << (async ? " async: " : ": ") << f.cls << " " << f.message;
            ExpectTargetDialog(*c);
        } else {
            ASSERT_TRUE(f.raised) << hc.name;
            if (!async || f.cls != "failed") {
                EXPECT_EQ(f.cls, hc.cls) << hc.name << (async ? " async" : "");
                EXPECT_EQ(f.message.rfind(hc.messagePrefix, 0), 0u) << hc.name << ": " << f.message;
            }
        }
    }
}

const std::string kEcho = "";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpScriptTable,
    ::testing::Values(
        HttpScriptCase{"gateway_timeout_504",
                       {FakeStep::Send("HTTP/1.1 504 Gateway Timeout\r\n\r\n")},
                       "EKAVErrorConnectError", "HTTP Proxy error 504: Gateway Timeout"},
        HttpScriptCase{"unavailable_503",
                       {FakeStep::Send("HTTP/1.1 503 Service Unavailable\r\n\r\n")},
                       "EKAVErrorConnectError", "HTTP Proxy error 503: Service Unavailable"},
        HttpScriptCase{"forbidden_403",
                       {FakeStep::Send("HTTP/1.0 403 Forbidden\r\n\r\n")},
                       "EKAVErrorProxyConnectError", "HTTP Proxy error 403: Forbidden"},
        HttpScriptCase{"status_line_of_11_chars",
                       {FakeStep::Send("HTTP/1.0 20\r\n\r\n")},
                       "EKAVErrorProxyConnectError", "HTTP Proxy error -1: "},
        HttpScriptCase{"not_http",
                       {FakeStep::Send("SSH-2.0-OpenSSH_9.2 banner\r\n")},
                       "EKAVErrorProxyConnectError", "HTTP Proxy error -1: "},
        HttpScriptCase{"reply_in_many_segments_and_bytes_behind",
                       {FakeStep::DripOut("HTTP/1.0 200 Connection established\r\nVia: fake\r\n\r\n", 5),
                        FakeStep::Send("HELLO\r\n"), FakeStep::EchoLines()},
                       "", ""},
        HttpScriptCase{"greeting_in_the_same_segment_as_the_reply",
                       {FakeStep::Send("HTTP/1.0 200 OK\r\n\r\nHELLO\r\n"), FakeStep::EchoLines()},
                       "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that drips its answer, one that never answers, and one whose
// header never ends must all fail within the proxy time-out.
TEST(HttpScript, StallingProxiesFailWithinTheDeadline) {
    const std::string longHeader = "X-Fill: " + std::string(20000, 'a') + "\r\n";
    std::string manyHeaders;
    for (int i = 0; i < 150; ++i) manyHeaders += "A: b\r\n";
    std::vector<std::vector<FakeStep>> scripts = {
        {FakeStep::Headers(), FakeStep::DripOut("HTTP/1.0 200 OK\r\nX-Slow: " + std::string(400, 'z'), 100)},
        {FakeStep::Headers(), FakeStep::HoldOpen()},
        {FakeStep::Headers(), FakeStep::Send("HTTP/1.0 200 OK\r\n" + longHeader), FakeStep::HoldOpen()},
        {FakeStep::Headers(), FakeStep::Send("HTTP/1.0 200 OK\r\n"), FakeStep::DripOut(manyHeaders, 1),
         FakeStep::HoldOpen()},
    };
    for (size_t i = 0; i < scripts.size(); ++i) {
        for (bool async : {false, true}) {
            FakeProxy fake(scripts[i]);
            auto c = MakeConn(KAV_PROXY_TYPE_HTTP, fake.Port(), "", "", 1);
            c->Host = u"server.example";
            c->Port = 4000;
            auto start = std::chrono::steady_clock::now();
            Failure f = ConnectFailure(*c, async);
            EXPECT_TRUE(f.raised) << "script " << i << (async ? " async" : "");
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "script " << i;
        }
    }
}

TEST(HttpScript, RequestCarriesBasicCredentialsAndBracketsIPv6) {
    FakeProxy fake({FakeStep::Headers(), FakeStep::Send("HTTP/1.0 200 OK\r\n\r\nHELLO\r\n"), FakeStep::EchoLines()});
    auto c = MakeConn(KAV_PROXY_TYPE_HTTP, fake.Port(), "Aladdin", "open sesame");
    c->Host = u"::1";
    c->Port = 4000;
    c->ConnectBlocking();
    ExpectTargetDialog(*c);
    EXPECT_EQ(fake.Received().substr(0, fake.Received().find("ping")),
              "CONNECT [::1]:4000 HTTP/1.0\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "\r\n");
}

// A target name without an ASCII form (its Punycode overflows) is never
// sent to the proxy in another shape: the connect fails as for a name
// without an address, with the error class of the path it took.
TEST(HttpScript, UnencodableTargetNameIsHostNotFound) {
    for (bool async : {false, true}) {
        FakeProxy fake({FakeStep::Headers(), FakeStep::Send("HTTP/1.0 200 OK\r\n\r\nHELLO\r\n"), FakeStep::EchoLines()});
        auto c = MakeConn(KAV_PROXY_TYPE_HTTP, fake.Port(), "", "", 2);
        c->Host = u"abc\u4E2D.example";
        c->Port = 4000;
        Failure f = ConnectFailure(*c, async);
        ASSERT_TRUE(f.raised) << (async ? "async" : "blocking");
        EXPECT_EQ(f.cls, async ? "EKAVErrorProxyConnectError" : "EKAVErrorConnectError");
        EXPECT_EQ(f.message, "Socket error: Host not found");
        EXPECT_EQ(fake.Received(), "");
    }
}

// SOCKS answers a real proxy does not give on demand.
struct SocksScriptCase {
    const char* name;
    uint8_t type;
    const char* user;
    std::vector<FakeStep> script;
    int32_t code;  // 0: connected; else the socket error code of the failure
};

// Code of a refused or malformed SOCKS negotiation.
constexpr int32_t kSocksFailed = -2;

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

class SocksScriptTable : public ::testing::TestWithParam<SocksScriptCase> {};

TEST_P(SocksScriptTable, Reply) {
    const SocksScriptCase& sc = GetParam();
    for (bool async : {false, true}) {
        FakeProxy fake(sc.script);
        auto c = MakeConn(sc.type, fake.Port(), sc.user, *sc.user ? "pw" : "", 2);
        c->Host = u"127.0.0.1";
        c->Port = 4000;
        Failure f = ConnectFailure(*c, async);
        if (sc.code == 0) {
            ASSERT_FALSE(f.raised) << sc.name << (async ? " async: " : ": ") << f.cls << " " << f.message;
            ExpectTargetDialog(*c);
        } else {
            // A blocking connect reports any failure as a connect error; the
            // asynchronous negotiation reports it as an error of the proxy.
            ASSERT_TRUE(f.raised) << sc.name << (async ? " async" : "");
            EXPECT_EQ(f.cls, async ? "EKAVErrorProxyConnectError" : "EKAVErrorConnectError");
            EXPECT_EQ(f.message, FormatSocketErrorA(sc.code, OsErrorText(sc.code)));
        }
    }
}

const std::string kV5Ok = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x0F, 0xA0});
const std::string kV4Ok = Bytes({0, 90, 0x0F, 0xA0, 127, 0, 0, 1});

INSTANTIATE_TEST_SUITE_P(
    Cases, SocksScriptTable,
    ::testing::Values(
        SocksScriptCase{"v5_reply_and_greeting_together", KAV_PROXY_TYPE_SOCKS5, "",
                        {FakeStep::Read(3), FakeStep::Send(Bytes({5, 0})), FakeStep::Read(10),
                         FakeStep::Send(kV5Ok + "HELLO\r\n"), FakeStep::EchoLines()},
                        0},
        SocksScriptCase{"v5_reply_in_single_bytes", KAV_PROXY_TYPE_SOCKS5, "",
                        {FakeStep::Read(3), FakeStep::DripOut(Bytes({5, 0}), 20), FakeStep::Read(10),
                         FakeStep::DripOut(kV5Ok, 20), FakeStep::Send("HELLO\r\n"), FakeStep::EchoLines()},
                        0},
        SocksScriptCase{"v5_name_reply", KAV_PROXY_TYPE_SOCKS5, "",
                        {FakeStep::Read(3), FakeStep::Send(Bytes({5, 0})), FakeStep::Read(10),
                         FakeStep::Send(Bytes({5, 0, 0, 3, 9}) + "proxy.lan" + Bytes({0, 80}) + "HELLO\r\n"),
                         FakeStep::EchoLines()},
                        0},
        SocksScriptCase{"v5_with_auth", KAV_PROXY_TYPE_SOCKS5, "user",
                        {FakeStep::Read(4), FakeStep::Send(Bytes({5, 2})), FakeStep::Read(1 + 1 + 4 + 1 + 2),
                         FakeStep::Send(Bytes({1, 0})), FakeStep::Read(10), FakeStep::Send(kV5Ok + "HELLO\r\n"),
                         FakeStep::EchoLines()},
                        0},
        SocksScriptCase{"v5_auth_reply_wrong_version", KAV_PROXY_TYPE_SOCKS5, "user",
                        {FakeStep::Read(4), FakeStep::Send(Bytes({5, 2})), FakeStep::Read(9),
                         FakeStep::Send(Bytes({5, 0})), FakeStep::HoldOpen()},
                        kSocksFailed},
        SocksScriptCase{"v5_auth_refused", KAV_PROXY_TYPE_SOCKS5, "user",
                        {FakeStep::Read(4), FakeStep::Send(Bytes({5, 2})), FakeStep::Read(9),
                         FakeStep::Send(Bytes({1, 1})), FakeStep::HoldOpen()},
                        kSocksFailed},
        SocksScriptCase{"v5_no_acceptable_method", KAV_PROXY_TYPE_SOCKS5, "",
                        {FakeStep::Read(3), FakeStep::Send(Bytes({5, 0xFF})), FakeStep::HoldOpen()}, kSocksFailed},
        SocksScriptCase{"v5_auth_not_offered", KAV_PROXY_TYPE_SOCKS5, "",
                        {FakeStep::Read(3), FakeStep::Send(Bytes({5, 2})), FakeStep::HoldOpen()}, kSocksFailed},
        SocksScriptCase{"v5_method_reply_wrong_version", KAV_PROXY_TYPE_SOCKS5, "",
                        {FakeStep::Read(3), FakeStep::Send(Bytes({4, 0})), FakeStep::HoldOpen()}, kSocksFailed},
        SocksScriptCase{"v5_reply_with_v4_grant_code", KAV_PROXY_TYPE_SOCKS5, "",
                        {FakeStep::Read(3), FakeStep::Send(Bytes({5, 0})), FakeStep::Read(10),
                         FakeStep::Send(Bytes({5, 90, 0, 1, 127, 0, 0, 1, 0, 80})), FakeStep::HoldOpen()},
                        kSocksFailed},
        SocksScriptCase{"v5_refused", KAV_PROXY_TYPE_SOCKS5, "",
                        {FakeStep::Read(3), FakeStep::Send(Bytes({5, 0})), FakeStep::Read(10),
                         FakeStep::Send(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})), FakeStep::HoldOpen()},
                        kSocksFailed},
        SocksScriptCase{"v5_never_answers", KAV_PROXY_TYPE_SOCKS5, "", {FakeStep::HoldOpen()}, ETIMEDOUT},
        SocksScriptCase{"v4_granted_with_greeting", KAV_PROXY_TYPE_SOCKS4, "",
                        {FakeStep::Read(9), FakeStep::Send(kV4Ok + "HELLO\r\n"), FakeStep::EchoLines()}, 0},
        SocksScriptCase{"v4_reply_with_v5_success_code", KAV_PROXY_TYPE_SOCKS4, "",
                        {FakeStep::Read(9), FakeStep::Send(Bytes({0, 0, 0, 80, 127, 0, 0, 1})), FakeStep::HoldOpen()},
                        kSocksFailed},
        SocksScriptCase{"v4_rejected_91", KAV_PROXY_TYPE_SOCKS4, "",
                        {FakeStep::Read(9), FakeStep::Send(Bytes({0, 91, 0, 0, 0, 0, 0, 0})), FakeStep::HoldOpen()},
                        kSocksFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// Fields longer than their length byte are refused before anything is sent.
TEST(SocksScript, OverlongFieldsAreErrorsNotTruncatedLengths) {
    const std::string longText(300, 'u');
    struct Case {
        std::string user, password;
        UnicodeString host;
    } cases[] = {{longText, "pw", u"127.0.0.1"}, {"user", longText, u"127.0.0.1"}, {"", "", U(std::string(300, 'h'))}};
    for (const auto& k : cases) {
        for (bool async : {false, true}) {
            FakeProxy fake({FakeStep::Read(3), FakeStep::Send(Bytes({5, 0})), FakeStep::HoldOpen()});
            auto c = MakeConn(KAV_PROXY_TYPE_SOCKS5, fake.Port(), k.user, k.password, 2);
            c->Host = k.host;
            c->Port = 4000;
            Failure f = ConnectFailure(*c, async);
            EXPECT_TRUE(f.raised);
            const std::string got = fake.Received();
            EXPECT_TRUE(got.empty() || got == Bytes({5, 1, 0})) << got.size();
            EXPECT_EQ(f.message.find(longText), std::string::npos);
        }
    }
}

// SOCKS4a: a name goes to the proxy behind the address 0.0.0.1 and the
// user id; SOCKS5 sends an IPv6 literal as address type 4.
TEST(SocksScript, RequestLayouts) {
    {
        FakeProxy fake({FakeStep::Read(2 + 2 + 4 + 4 + 1 + 11 + 1), FakeStep::Send(kV4Ok + "HELLO\r\n"),
                        FakeStep::EchoLines()});
        auto c = MakeConn(KAV_PROXY_TYPE_SOCKS4, fake.Port(), "user", "", 2);
        c->Host = u"server.test";
        c->Port = 4000;
        c->ConnectBlocking();
        ExpectTargetDialog(*c);
        EXPECT_EQ(fake.Received().substr(0, 25), Bytes({4, 1, 0x0F, 0xA0, 0, 0, 0, 1}) + "user" + Bytes({0}) +
                                                      "server.test" + Bytes({0}));
    }
    {
        FakeProxy fake({FakeStep::Read(3), FakeStep::Send(Bytes({5, 0})), FakeStep::Read(22),
                        FakeStep::Send(kV5Ok + "HELLO\r\n"), FakeStep::EchoLines()});
        auto c = MakeConn(KAV_PROXY_TYPE_SOCKS5, fake.Port(), "", "", 2);
        c->Host = u"::1";
        c->Port = 4000;
        c->ConnectBlocking();
        ExpectTargetDialog(*c);
        EXPECT_EQ(fake.Received().substr(0, 25),
                  Bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0F, 0xA0}));
    }
}

// ---- Wake, Abort and Shutdown -------------------------------------------------

// Runs fn every 50 ms in a thread until stopped; Stop tells whether it was
// still running (so the call under test ended on its own).
using test::Repeater;

// Wake during a blocking connect ends it at once with the fixed text of an
// interrupted connect, whether the socket waits for the TCP connect itself
// or for a proxy's answer, and OnConnected never fires.
TEST(WakeAndStop, WakeEndsABlockingConnect) {
    test::StuckListener stuck;  // a TCP connect to it stays pending
    ASSERT_NE(stuck.port, 0) << "accept queue never filled";
    FakeProxy fake({FakeStep::HoldOpen()});  // takes the connection, never answers
    struct Case {
        const char* name;
        uint8_t type;
        int proxyPort, targetPort;
    } cases[] = {
        {"direct, TCP connect pending", KAV_PROXY_TYPE_NONE, 0, stuck.port},
        {"SOCKS5 proxy never answers", KAV_PROXY_TYPE_SOCKS5, fake.Port(), 4000},
        {"HTTP proxy never answers", KAV_PROXY_TYPE_HTTP, fake.Port(), 4000},
    };
    const std::string expected = "SynaSock.TcpNoDelay: Socket error (" + std::to_string(EINTR) + "): ";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = MakeConn(k.type, k.proxyPort, "", "", 20);
        c->Host = u"127.0.0.1";
        c->Port = k.targetPort;
        int connected = 0;
        c->OnConnected = [&] { ++connected; };
        Repeater waker([&] { c->Wake(); });
        auto start = std::chrono::steady_clock::now();
        Failure f = ConnectFailure(*c, false);
        EXPECT_TRUE(waker.Stop()) << "the connect outlived the waker";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(f.cls, "EKAVErrorConnectError");
        EXPECT_EQ(f.message.rfind(expected, 0), 0u) << f.message;
        EXPECT_EQ(connected, 0);
        EXPECT_FALSE(c->IsOpen());
    }
}

// Wherever the wake lands, the connect through a proxy ends as interrupted:
// as the proxy is looked up (the wake-up ends the wait for the TCP connect
// to the proxy, whose errors go to the proxy's handler), or after the proxy
// is reached and before the request is sent (it stops that send, not a
// wait).
TEST(WakeAndStop, WakeBetweenProxyStepsEndsAsInterrupted) {
    struct Case {
        const char* name;
        uint8_t type;
        bool early;
    } cases[] = {
        {"HTTP, wake as the proxy is looked up", KAV_PROXY_TYPE_HTTP, true},
        {"HTTP, wake once the proxy is reached", KAV_PROXY_TYPE_HTTP, false},
    };
    const std::string expected = "SynaSock.TcpNoDelay: Socket error (" + std::to_string(EINTR) + "): ";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FakeProxy fake({FakeStep::HoldOpen()});
        auto c = MakeConn(k.type, fake.Port(), "", "", 20);
        c->Host = u"127.0.0.1";
        c->Port = 4000;
        if (k.early)
            c->OnProxyConnecting = [&](uint8_t, const UnicodeString&, int32_t) { c->Wake(); };
        else
            c->OnProxyConnected = [&] { c->Wake(); };
        Failure f = ConnectFailure(*c, false);
        EXPECT_EQ(f.cls, "EKAVErrorConnectError");
        EXPECT_EQ(f.message.rfind(expected, 0), 0u) << f.message;
        EXPECT_FALSE(c->IsOpen());
    }
}

TEST(WakeAndStop, WakeDuringReadAndWriteKeepsTheDeadline) {
    // A peer that neither sends nor reads.
    FakeProxy fake({FakeStep::Pause(60000)});
    auto c = MakeConn(KAV_PROXY_TYPE_NONE, 0);
    c->Host = u"127.0.0.1";
    c->Port = fake.Port();
    c->ConnectBlocking();
    c->Params.ReadTimeoutMs = 1000;
    c->Params.WriteTimeoutMs = 1000;
    Repeater waker([&] { c->Wake(); });
    AnsiString line;
    EXPECT_THROW(c->ReadLine(line, 100), EKAVErrorReadTimedout);
    std::vector<char> big(16 << 20, 'x');
    EXPECT_THROW(c->WriteAll(big.data(), static_cast<int32_t>(big.size())), EKAVErrorWriteTimedout);
    EXPECT_TRUE(waker.Stop()) << "an operation outlived the waker: its deadline restarted";
}

TEST(WakeAndStop, AbortAndShutdownFromAnotherThreadEndTheRead) {
    for (bool useAbort : {true, false}) {
        FakeProxy fake({FakeStep::Pause(60000)});
        auto c = MakeConn(KAV_PROXY_TYPE_NONE, 0);
        c->Host = u"127.0.0.1";
        c->Port = fake.Port();
        c->ConnectBlocking();
        c->Params.ReadTimeoutMs = 30000;
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (useAbort)
                c->Abort();
            else
                c->Shutdown();
        });
        auto start = std::chrono::steady_clock::now();
        AnsiString line;
        EXPECT_NO_THROW(c->ReadLine(line, 100));
        t.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_TRUE(c->StopFlag);
        // The owner closes and may connect again.
        c->CloseSocket();
        EXPECT_FALSE(c->IsOpen());
    }
}

TEST(WakeAndStop, ReconnectAfterAbortWorks) {
    TargetServer target;
    auto c = MakeConn(KAV_PROXY_TYPE_NONE, 0);
    c->Host = u"127.0.0.1";
    c->Port = target.Port();
    c->ConnectBlocking();
    c->Abort();
    EXPECT_TRUE(c->StopFlag);
    c->ConnectBlocking();
    EXPECT_FALSE(c->StopFlag);
    ExpectTargetDialog(*c);
}

}  // namespace
}  // namespace nuv
