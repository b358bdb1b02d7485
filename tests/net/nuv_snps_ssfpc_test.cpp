// ctest: threaded
#include "net/nuv_snps_ssfpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "foundation/nuv_sock.h"

namespace nuv {
namespace {

// Builds an IPv6 address with port 0. inet_pton fills only the 16 address bytes, so the family has
// to be set by hand, after ClearAddress. A mistyped literal makes inet_pton return something other
// than 1 and fails the test here, though the helper still returns.
SocketAddress V6(const char* text) {
    SocketAddress a;
    ClearAddress(a);
    a.in6.sin6_family = AF_INET6;
    EXPECT_EQ(1, inet_pton(AF_INET6, text, &a.in6.sin6_addr));
    return a;
}

TEST(SocketAddressText, IPv4IPv6AndMapped) {
    struct Case {
        const char* in;
        const char* out;
        uint8_t kind;
    };
    // Hex digits are expected in upper case, and the longest run of zero groups is shortened:
    // 1:0:0:2:0:0:0:3 has runs of two and three, so the second becomes "::". An IPv4-mapped
    // address prints as the bare dotted form and has kind 1, against 3 for the other IPv6 rows and
    // 0 for a real IPv4 address below.
    const Case cases[] = {
        {"2001:db8::1", "2001:DB8::1", 3},
        {"::ffff:192.0.2.1", "192.0.2.1", 1},
        {"::1", "::1", 3},
        {"::", "::", 3},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 3},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", 3},  // the first of equal runs
        {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6::8", 3},  // a single zero group too
        {"fe80::abcd:ef01", "FE80::ABCD:EF01", 3},
    };
    for (const auto& c : cases) {
        SocketAddress a = V6(c.in);
        EXPECT_EQ(c.out, SocketAddressText(a)) << c.in;
        EXPECT_EQ(c.kind, SocketAddressKind(a)) << c.in;
        // The mapped address also takes the full IPv6 size: the size follows the stored family,
        // not the way the address prints.
        EXPECT_EQ(28u, AddressSize(a));
    }
    SocketAddress v4;
    ClearAddress(v4);
    v4.in4.sin_family = AF_INET;
    // Both fields hold network byte order; the port must come back in host order as 10022.
    v4.in4.sin_addr.s_addr = htonl(0x7F000001);
    v4.in4.sin_port = htons(10022);
    EXPECT_EQ("127.0.0.1", SocketAddressText(v4));
    EXPECT_EQ(10022, SocketAddressPort(v4));
    EXPECT_EQ(0, SocketAddressKind(v4));
    EXPECT_EQ(16u, AddressSize(v4));
    // A cleared address has no family, so it gives an empty text and size 0 instead of an error.
    SocketAddress none;
    ClearAddress(none);
    EXPECT_EQ("", SocketAddressText(none));
    EXPECT_EQ(0u, AddressSize(none));
}

TEST(FillSocketAddress, LiteralsLocalhostAndFamilies) {
    struct Case {
        const char* host;
        int32_t family;
        bool preferIP4;
        int32_t result;
        const char* text;
        int32_t outFamily;
    };
    const Case cases[] = {
        {"LocalHost", AF_INET, true, 0, "127.0.0.1", AF_INET},
        {"localhost", AF_UNSPEC, true, 0, "127.0.0.1", AF_INET},
        {"localhost", AF_UNSPEC, false, 0, "::1", AF_INET6},
        {"0.0.0.0", AF_INET, true, 0, "0.0.0.0", AF_INET},
        {"::0", AF_INET6, true, 0, "::", AF_INET6},
        {"192.0.2.7", AF_UNSPEC, false, 0, "192.0.2.7", AF_INET},  // IPv6 step fails, IPv4 serves
        {"2001:db8::5", AF_UNSPEC, true, 0, "2001:DB8::5", AF_INET6},
        {"192.0.2.7", AF_INET6, true, SockErrHostNotFound, "", 0},
        {"2001:db8::5", AF_INET, true, SockErrHostNotFound, "", 0},
    };
    for (const auto& c : cases) {
        SocketAddress a;
        EXPECT_EQ(c.result, FillSocketAddress(a, c.host, "10022", c.family, IPPROTO_TCP, SOCK_STREAM, c.preferIP4))
            << c.host;
        EXPECT_EQ(c.text, SocketAddressText(a)) << c.host;
        EXPECT_EQ(c.outFamily, AddressFamily(a)) << c.host;
        // This holds for the failing rows too: the port stays in the address even when the host is
        // not found.
        EXPECT_EQ(10022, SocketAddressPort(a));
    }
}

TEST(FillSocketAddress, PortsNeverWrap) {
    struct Case {
        const char* port;
        int32_t result;
        uint16_t value;
    };
    // Cut to 16 bits, 65536 would become 0, and both 65537 and 4294967297 (2^32 + 1) would become
    // 1, a valid port; hence EINVAL for all three. A service name is accepted as well as a number.
    const Case cases[] = {
        {"65535", 0, 65535}, {"1", 0, 1}, {"0", 0, 0}, {"http", 0, 80},
        {"65536", EINVAL, 0}, {"65537", EINVAL, 0}, {"4294967297", EINVAL, 0},
    };
    for (const auto& c : cases) {
        SocketAddress a;
        EXPECT_EQ(c.result, FillSocketAddress(a, "127.0.0.1", c.port, AF_INET, IPPROTO_TCP, SOCK_STREAM, true))
            << c.port;
        // On failure the port is not compared, so the 0 in the EINVAL rows is only a filler.
        if (c.result == 0) {
            EXPECT_EQ(c.value, SocketAddressPort(a)) << c.port;
        }
    }
    // The two failures differ: a number out of range gives -1, an unknown service name gives 0.
    EXPECT_EQ(-1, ResolveServicePort("65536", AF_INET, IPPROTO_TCP, SOCK_STREAM));
    EXPECT_EQ(0, ResolveServicePort("no-such-service", AF_INET, IPPROTO_TCP, SOCK_STREAM));
}

TEST(ResolveNameToList, LiteralsAndNothingForUnknownNames) {
    // One list serves all the calls, and each check compares it whole, so a call has to replace
    // what the call before it left.
    std::vector<AnsiString> list;
    // With no family asked for, both loopbacks are listed, IPv4 first.
    ResolveNameToList("localhost", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, list);
    EXPECT_EQ((std::vector<AnsiString>{"127.0.0.1", "::1"}), list);
    // An IPv6 literal comes back with all eight groups at four digits, unlike the short "::1"
    // listed for localhost, so the two texts do not compare equal.
    ResolveNameToList("::1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, list);
    EXPECT_EQ((std::vector<AnsiString>{"0000:0000:0000:0000:0000:0000:0000:0001"}), list);
    ResolveNameToList("10.1.2.3", AF_INET, IPPROTO_TCP, SOCK_STREAM, list);
    EXPECT_EQ((std::vector<AnsiString>{"10.1.2.3"}), list);
    // A label over 63 bytes fails in the resolver itself, without a query.
    const AnsiString unknown = "a" + AnsiString(63, 'b') + ".invalid";
    ResolveNameToList(unknown, AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, list);
    EXPECT_TRUE(list.empty()) << "no loopback stands in for an unknown name";
    SocketAddress a;
    EXPECT_EQ(SockErrHostNotFound, FillSocketAddress(a, unknown, "80", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, true));
    EXPECT_EQ("", SocketAddressText(a));
}

}  // namespace
}  // namespace nuv
