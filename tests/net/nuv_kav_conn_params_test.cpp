// Putting connection parameters on a socket: time-outs, family preference
// and exactly one proxy (or none), never leftovers of an earlier record.
#include "net/nuv_kav_conn_params.h"

#include <gtest/gtest.h>

#include "net/nuv_snps_blcksock.h"

namespace nuv {
namespace {

TKAVConnectionParams Record(uint8_t type, const UnicodeString& user = u"", const UnicodeString& pass = u"") {
    TKAVConnectionParams p;
    p.ConnectTimeoutMs = 7000;
    p.ProxyConnectTimeoutMs = 4000;
    p.ProxyType = type;
    p.ProxyHost = u"proxy.example";
    p.ProxyPort = 3128;
    p.ProxyUser = user;
    p.ProxyPassword = pass;
    p.PreferIPv4 = false;
    return p;
}

void ExpectNoProxy(const TTCPBlockSocket& s) {
    EXPECT_TRUE(s.HTTPTunnelIP.empty());
    EXPECT_TRUE(s.HTTPTunnelUser.empty());
    EXPECT_TRUE(s.HTTPTunnelPass.empty());
    EXPECT_TRUE(s.SocksIP.empty());
    EXPECT_TRUE(s.SocksUsername.empty());
    EXPECT_TRUE(s.SocksPassword.empty());
    EXPECT_EQ(s.ProxyKind(), spt_NoProxy);
}

TEST(ApplyConnectionParams, HttpWithUserThenNoneLeavesNothingBehind) {
    TTCPBlockSocket s;
    ApplyConnectionParams(s, Record(KAV_PROXY_TYPE_HTTP, u"alice", u"pw"));
    EXPECT_EQ(s.HTTPTunnelIP, u"proxy.example");
    EXPECT_EQ(s.HTTPTunnelPort, u"3128");
    EXPECT_EQ(s.HTTPTunnelUser, u"alice");
    EXPECT_EQ(s.HTTPTunnelPass, u"pw");
    EXPECT_EQ(s.HTTPTunnelTimeout, 4000);
    EXPECT_EQ(s.ConnectionTimeout, 7000);
    EXPECT_FALSE(s.PreferIP4);
    EXPECT_FALSE(s.RaiseExcept);
    EXPECT_EQ(s.ProxyKind(), spt_HttpProxy);

    ApplyConnectionParams(s, Record(KAV_PROXY_TYPE_NONE));
    ExpectNoProxy(s);
}

TEST(ApplyConnectionParams, EmptyUserSetsNoCredentials) {
    for (uint8_t type : {KAV_PROXY_TYPE_HTTP, KAV_PROXY_TYPE_SOCKS4, KAV_PROXY_TYPE_SOCKS5}) {
        TTCPBlockSocket s;
        ApplyConnectionParams(s, Record(type, u"", u"ignored"));
        EXPECT_TRUE(s.HTTPTunnelUser.empty());
        EXPECT_TRUE(s.HTTPTunnelPass.empty());
        EXPECT_TRUE(s.SocksUsername.empty());
        EXPECT_TRUE(s.SocksPassword.empty());
    }
}

TEST(ApplyConnectionParams, SocksTypesAndTimeouts) {
    struct Case {
        uint8_t type;
        TSocksType expected;
    } cases[] = {{KAV_PROXY_TYPE_SOCKS4, ST_Socks4}, {KAV_PROXY_TYPE_SOCKS5, ST_Socks5}};
    for (const auto& c : cases) {
        TTCPBlockSocket s;
        s.HTTPTunnelIP = u"left.over";
        s.SocksResolver = false;
        ApplyConnectionParams(s, Record(c.type, u"bob", u"pw2"));
        EXPECT_EQ(s.SocksIP, u"proxy.example");
        EXPECT_EQ(s.SocksPort, u"3128");
        EXPECT_EQ(s.SocksType, c.expected);
        EXPECT_EQ(s.SocksUsername, u"bob");
        EXPECT_EQ(s.SocksPassword, u"pw2");
        EXPECT_EQ(s.SocksTimeout, 4000);
        EXPECT_TRUE(s.SocksResolver);
        EXPECT_TRUE(s.HTTPTunnelIP.empty());
        EXPECT_EQ(s.ConnectionTimeout, 7000);  // the target's, not the proxy's
        EXPECT_EQ(s.ProxyKind(), spt_SocksProxy);
    }
}

TEST(ApplyConnectionParams, SystemAndUnknownTypesConnectDirectly) {
    for (uint8_t type : {uint8_t(KAV_PROXY_TYPE_SYSTEM), uint8_t(9)}) {
        TTCPBlockSocket s;
        s.SocksIP = u"old";
        s.StopFlag = true;
        ApplyConnectionParams(s, Record(type, u"u", u"p"));
        ExpectNoProxy(s);
        EXPECT_FALSE(s.StopFlag);
    }
}

TEST(ApplyConnectionParams, CommandChannelClientRecord) {
    TKAVConnectionParams p;
    p.ConnectTimeoutMs = 3000;
    p.ProxyConnectTimeoutMs = 3000;
    p.ReadTimeoutMs = 2000;
    p.WriteTimeoutMs = 2000;
    p.PreferIPv4 = true;
    TTCPBlockSocket s;
    ApplyConnectionParams(s, p);
    ExpectNoProxy(s);
    EXPECT_EQ(s.ConnectionTimeout, 3000);
    EXPECT_TRUE(s.PreferIP4);
}

}  // namespace
}  // namespace nuv
