// The connection maker: clamped time-outs, the use-proxy choice, and the
// system proxy read from the environment.
#include "net/nuv_kav_conn_mk.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/nuv_kav_exception.h"

namespace nuv {
namespace {

struct InternetSection {
    UnicodeString ProxyAddress = u"cfg.proxy";
    UnicodeString ProxyCharsetName = u"UTF-8";
    UnicodeString ProxyUsername = u"cfguser";
    UnicodeString ProxyPassword = u"cfgpass";
    int32_t ConnectTimeout = 0;
    int32_t ProxyConnectTimeout = 0;
    int32_t ActivityTimeout = 0;
    int32_t ProxyPort = 1080;
    uint8_t ProxyType = KAV_PROXY_TYPE_NONE;
    bool PreferIPV4 = true;
};

// Sets (or with nullptr unsets) both proxy variables for one test.
class ProxyEnv {
public:
    ProxyEnv(const char* upper, const char* lower) {
        Set("HTTP_PROXY", upper);
        Set("http_proxy", lower);
    }
    ~ProxyEnv() {
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("http_proxy");
    }

private:
    static void Set(const char* name, const char* v) {
        if (v)
            ::setenv(name, v, 1);
        else
            ::unsetenv(name);
    }
};

TEST(ConnectionMaker, ClampTable) {
    struct Case {
        int32_t connect, proxy, activity;
        int32_t connectMs, proxyMs, activityMs;
    } cases[] = {
        {0, 0, 0, 10000, 5000, 8000},      {-1, -1, -1, 10000, 5000, 8000}, {1, 1, 1, 1000, 1000, 3000},
        {31, 25, 45, 30000, 20000, 30000}, {2, 2, 2, 2000, 2000, 3000},     {30, 20, 30, 30000, 20000, 30000},
    };
    for (const auto& c : cases) {
        InternetSection s;
        s.ConnectTimeout = c.connect;
        s.ProxyConnectTimeout = c.proxy;
        s.ActivityTimeout = c.activity;
        TKAVConnectionMaker m(s, nullptr);
        TKAVConnectionParams p;
        m.FillConnectionParams(p, 0);
        EXPECT_EQ(p.ConnectTimeoutMs, c.connectMs) << c.connect;
        EXPECT_EQ(p.ProxyConnectTimeoutMs, c.proxyMs) << c.proxy;
        EXPECT_EQ(p.ReadTimeoutMs, c.activityMs) << c.activity;
        EXPECT_EQ(p.WriteTimeoutMs, c.activityMs) << c.activity;
    }
}

TEST(ConnectionMaker, ActivityTimeoutChangesReachTheNextParameters) {
    InternetSection s;
    TKAVConnectionMaker m(s, nullptr);
    m.SetActivityTimeout(12);
    EXPECT_EQ(m.ActivityTimeoutSec, 12);
    TKAVConnectionParams p;
    m.FillConnectionParams(p, 0);
    EXPECT_EQ(p.ReadTimeoutMs, 12000);
}

TEST(ConnectionMaker, UseProxySettingChoosesTheProxy) {
    struct Case {
        uint8_t configured, useProxy, expected;
    } cases[] = {
        {KAV_PROXY_TYPE_SOCKS5, 0, KAV_PROXY_TYPE_SOCKS5}, {KAV_PROXY_TYPE_SOCKS5, 2, KAV_PROXY_TYPE_SOCKS5},
        {KAV_PROXY_TYPE_SOCKS5, 1, KAV_PROXY_TYPE_NONE},   {KAV_PROXY_TYPE_HTTP, 7, KAV_PROXY_TYPE_NONE},
        {KAV_PROXY_TYPE_SOCKS4, 0, KAV_PROXY_TYPE_SOCKS4}, {KAV_PROXY_TYPE_HTTP, 2, KAV_PROXY_TYPE_HTTP},
    };
    for (const auto& c : cases) {
        InternetSection s;
        s.ProxyType = c.configured;
        TKAVConnectionMaker m(s, nullptr);
        TKAVConnectionParams p;
        m.FillConnectionParams(p, c.useProxy);
        EXPECT_EQ(p.ProxyType, c.expected);
        if (c.expected == KAV_PROXY_TYPE_NONE) {
            EXPECT_TRUE(p.ProxyHost.empty());
        } else {
            EXPECT_EQ(p.ProxyHost, u"cfg.proxy");
            EXPECT_EQ(p.ProxyPort, 1080);
            EXPECT_EQ(p.ProxyUser, u"cfguser");
            EXPECT_EQ(p.ProxyPassword, u"cfgpass");
        }
    }
}

TEST(ConnectionMaker, InvalidConfiguredTypeRaises) {
    InternetSection s;
    s.ProxyType = 5;
    TKAVConnectionMaker m(s, nullptr);
    TKAVConnectionParams p;
    EXPECT_THROW(m.FillConnectionParams(p, 0), EKAVErrorInvalidProxyType);
    EXPECT_NO_THROW(m.FillConnectionParams(p, 1));  // that server goes past any proxy
}

struct EnvCase {
    const char* name;
    const char* upper;
    const char* lower;
    // Expected: 0 direct, 1 HTTP proxy at host:port, 2 EKAVErrorInvalidDefaultProxy.
    int outcome;
    const char16_t* host;
    int32_t port;
    const char16_t* user;  // credentials expected in the parameters
};

class SystemProxyTable : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SystemProxyTable, Resolves) {
    const EnvCase& c = GetParam();
    ProxyEnv env(c.upper, c.lower);
    InternetSection s;
    s.ProxyType = KAV_PROXY_TYPE_SYSTEM;
    s.ProxyUsername = u"";
    s.ProxyPassword = u"";
    TKAVConnectionMaker m(s, nullptr);
    TKAVConnectionParams p;
    if (c.outcome == 2) {
        try {
            m.FillConnectionParams(p, 2);
            FAIL() << c.name << ": no exception";
        } catch (const EKAVErrorInvalidDefaultProxy& e) {
            EXPECT_EQ(e.Message(), "Invalid default proxy");
        }
        return;
    }
    m.FillConnectionParams(p, 2);
    if (c.outcome == 0) {
        EXPECT_EQ(p.ProxyType, KAV_PROXY_TYPE_NONE) << c.name;
        return;
    }
    EXPECT_EQ(p.ProxyType, KAV_PROXY_TYPE_HTTP) << c.name;
    EXPECT_EQ(p.ProxyHost, c.host) << c.name;
    EXPECT_EQ(p.ProxyPort, c.port) << c.name;
    EXPECT_EQ(p.ProxyUser, c.user) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemProxyTable,
    ::testing::Values(
        EnvCase{"unset", nullptr, nullptr, 0, u"", 0, u""},
        EnvCase{"both_empty", "", "", 0, u"", 0, u""},
        EnvCase{"lower_scheme_upper_var", "http://proxy.local:3128", nullptr, 1, u"proxy.local", 3128, u""},
        EnvCase{"upper_empty_lower_set", "", "cache.lan:8080", 1, u"cache.lan", 8080, u""},
        EnvCase{"upper_wins", "a.lan:1", "b.lan:2", 1, u"a.lan", 1, u""},
        EnvCase{"mixed_case_scheme", "HtTp://p.lan:81", nullptr, 1, u"p.lan", 81, u""},
        EnvCase{"trailing_slash", "http://proxy.local:3128/", nullptr, 1, u"proxy.local", 3128, u""},
        EnvCase{"credentials", "http://joe:pa%3Ass@proxy.local:3128", nullptr, 1, u"proxy.local", 3128, u"joe"},
        EnvCase{"ipv6_in_brackets", "http://[::1]:3128/", nullptr, 1, u"::1", 3128, u""},
        EnvCase{"colon_and_port_only", ":8080", nullptr, 2, u"", 0, u""},
        EnvCase{"port_zero", "proxy.local:0", nullptr, 2, u"", 0, u""},
        EnvCase{"no_port", "http://proxy.local/", nullptr, 2, u"", 0, u""},
        EnvCase{"port_not_number", "proxy.local:abc", nullptr, 2, u"", 0, u""},
        EnvCase{"port_too_big", "proxy.local:65536", nullptr, 2, u"", 0, u""},
        EnvCase{"other_scheme", "socks5://proxy.local:1080", nullptr, 2, u"", 0, u""},
        EnvCase{"bare_ipv6", "::1:3128", nullptr, 2, u"", 0, u""},
        EnvCase{"path_after_port", "proxy.local:3128/path", nullptr, 2, u"", 0, u""},
        EnvCase{"path_after_trailing_slash", "http://proxy.local:3128//", nullptr, 2, u"", 0, u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionMaker, EnvironmentCredentialsYieldToConfiguredOnes) {
    ProxyEnv env("http://envuser:envpass@proxy.local:3128", nullptr);
    InternetSection s;
    s.ProxyType = KAV_PROXY_TYPE_SYSTEM;
    TKAVConnectionMaker m(s, nullptr);
    TKAVConnectionParams p;
    m.FillConnectionParams(p, 0);
    EXPECT_EQ(p.ProxyUser, u"cfguser");
    EXPECT_EQ(p.ProxyPassword, u"cfgpass");

    s.ProxyUsername.clear();
    TKAVConnectionMaker m2(s, nullptr);
    m2.FillConnectionParams(p, 0);
    EXPECT_EQ(p.ProxyUser, u"envuser");
    EXPECT_EQ(p.ProxyPassword, u"envpass");
}

TEST(ConnectionMaker, ParseSystemProxyKeepsValuesOnFailure) {
    {
        ProxyEnv env("proxy.local:3128/", nullptr);
        UnicodeString host = u"keep";
        int32_t port = 7;
        EXPECT_TRUE(TKAVConnSNPS::ParseSystemProxy(host, port));
        EXPECT_EQ(host, u"proxy.local");
        EXPECT_EQ(port, 3128);
    }
    for (const char* bad : {"proxy.local:x", "proxy.local:3128/path"}) {
        SCOPED_TRACE(bad);
        ProxyEnv env(bad, nullptr);
        UnicodeString host = u"keep";
        int32_t port = 7;
        EXPECT_FALSE(TKAVConnSNPS::ParseSystemProxy(host, port));
        EXPECT_EQ(host, u"keep");
        EXPECT_EQ(port, 7);
    }
}

TEST(ConnectionMaker, NewConnectionCarriesTheParameters) {
    InternetSection s;
    s.ProxyType = KAV_PROXY_TYPE_SOCKS5;
    s.ProxyConnectTimeout = 3;
    TKAVConnectionMaker m(s, nullptr);
    auto c = m.NewConnection(true);
    EXPECT_TRUE(c->RaiseOnPeerClose);
    EXPECT_EQ(c->Params.ProxyType, KAV_PROXY_TYPE_SOCKS5);
    EXPECT_EQ(c->Socket->SocksIP, u"cfg.proxy");
    EXPECT_EQ(c->Socket->SocksTimeout, 3000);
    EXPECT_EQ(c->Params.ReadTimeoutMs, 8000);
}

}  // namespace
}  // namespace nuv
