/*
 * Turns host and port texts into socket address records and back, and passes socket operations on
 * to the system calls. Resolving tries literal forms first and looks a name up only when they
 * don't match; the family field of a cleared SocketAddress stays 0 until an address has been
 * found. That field then drives AddressSize, which gives bind, connect and sendto the length that
 * fits the record. Failures of the call wrappers come back as -1 with errno, so SocketLastError
 * has to be read before another call changes it.
 */
#include "net/nuv_snps_ssfpc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_sock.h"
#include "net/nuv_snps_util.h"

namespace nuv {

namespace {

bool IsMapped(const uint8_t* a16) {
    static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a16, kPrefix, 12) == 0;
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Changes only A to Z, whatever the locale, and keeps bytes above 0x7F. It serves the "localhost"
// comparison; parsers and lookups still get the text as it was given.
AnsiString LowerAscii(const AnsiString& s) {
    AnsiString r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// IPv6 addresses of a name through the system's thread-safe resolver,
// without IPv4-mapped results.
void LookupIPv6(const AnsiString& name, size_t max, std::vector<in6_addr>& out) {
    // c_str() would end at an embedded zero byte and a shorter, different name would be looked up.
    if (name.empty() || name.find('\0') != AnsiString::npos) return;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Without a socket type the resolver returns each address once per type, and the list would be
    // full of repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return;
    // The limit counts entries already in out, not just the ones added here.
    for (addrinfo* p = res; p && out.size() < max; p = p->ai_next) {
        if (p->ai_family != AF_INET6 || p->ai_addrlen < sizeof(sockaddr_in6)) continue;
        in6_addr a = reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
        if (IsMapped(a.s6_addr) || AllZero(a.s6_addr, 16)) continue;
        bool dup = false;
        for (const auto& o : out) dup = dup || std::memcmp(&o, &a, 16) == 0;
        if (!dup) out.push_back(a);
    }
    freeaddrinfo(res);
}

// One family step of FillSocketAddress: 0 or -7.
int32_t ResolveHostFor(SocketAddress& a, const AnsiString& host, int32_t family) {
    // The record is written only on success, so a failed try for one family leaves it clean for
    // the other.
    const AnsiString lower = LowerAscii(host);
    if (family == AF_INET) {
        // The wildcard address needs its own branch because below a zero addr means "nothing
        // found".
        if (host == "0.0.0.0") {
            a.in4.sin_family = AF_INET;
            a.in4.sin_addr.s_addr = 0;
            return 0;
        }
        uint32_t addr = 0;  // network order
        if (lower == "localhost") {
            addr = htonl(INADDR_LOOPBACK);
        } else {
            uint8_t b[4];
            // A text that is not dotted IPv4 leaves addr at 0, and that is what starts the name
            // lookup.
            if (IPv4TextToBytes(host, b)) std::memcpy(&addr, b, 4);
            if (addr == 0) {
                auto he = LookupHostEntry(host);
                if (he) {
                    for (uint32_t x : he->Addresses)
                        if (x != 0) {
                            addr = x;
                            break;
                        }
                }
            }
        }
        // Zero entries of the host list were skipped, so 0 here means that neither the parser nor
        // the lookup gave a usable address.
        if (addr == 0) return SockErrHostNotFound;
        a.in4.sin_family = AF_INET;
        a.in4.sin_addr.s_addr = addr;
        return 0;
    }
    // AF_INET6
    if (host == "::0" || host == "::") {
        a.in6.sin6_family = AF_INET6;
        std::memset(&a.in6.sin6_addr, 0, 16);
        return 0;
    }
    uint8_t b[16] = {};
    if (lower == "localhost") {
        b[15] = 1;
    } else {
        // Sixteen zero bytes play the part that a zero addr plays for IPv4: they send the host on
        // to the lookup and, if still zero after it, mean not found.
        if (!IPv6TextToBytes(host, b)) std::memset(b, 0, 16);
        if (AllZero(b, 16)) {
            std::vector<in6_addr> found;
            LookupIPv6(host, 1, found);
            if (!found.empty()) std::memcpy(b, &found[0], 16);
        }
    }
    if (AllZero(b, 16)) return SockErrHostNotFound;
    a.in6.sin6_family = AF_INET6;
    std::memcpy(&a.in6.sin6_addr, b, 16);
    return 0;
}

// Eight groups of four upper-case hex digits; with compress, the longest
// zero run (the first of equal ones) becomes "::" and leading zeros go.
AnsiString IPv6GroupsText(const uint8_t* a16, bool compress) {
    uint16_t g[8];
    // Bytes are in network order, the high one first: 0x20, 0x01 gives the group 0x2001.
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a16[2 * i] << 8) | a16[2 * i + 1]);
    int bestStart = -1, bestLen = 0;
    if (compress) {
        for (int i = 0; i < 8;) {
            if (g[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && g[j] == 0) ++j;
            // The strict comparison keeps the first of equal runs. For 1:0:0:2:0:0:0:3 the run at
            // 1 has length 2, the run at 4 has length 3 and wins, and the text is "1::2::3" never,
            // but "1:0:0:2::3". A single zero group counts as a run too.
            if (j - i > bestLen) {
                bestStart = i;
                bestLen = j - i;
            }
            i = j;
        }
    }
    auto group = [&](int i) {
        char buf[8];
        std::snprintf(buf, sizeof(buf), compress ? "%X" : "%04X", g[i]);
        return AnsiString(buf);
    };
    AnsiString r;
    if (bestStart < 0) {
        for (int i = 0; i < 8; ++i) {
            if (i) r += ':';
            r += group(i);
        }
        return r;
    }
    // Either loop may run zero times: with seven leading zero groups and a final 1 the text is
    // "::1", and with eight zero groups just "::".
    for (int i = 0; i < bestStart; ++i) {
        if (i) r += ':';
        r += group(i);
    }
    r += "::";
    for (int i = bestStart + bestLen; i < 8; ++i) {
        if (i > bestStart + bestLen) r += ':';
        r += group(i);
    }
    return r;
}

AnsiString DottedText(const uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

}  // namespace

socklen_t AddressSize(const SocketAddress& a) {
    switch (a.sa.sa_family) {
        case AF_INET: return sizeof(sockaddr_in);
        case AF_INET6: return sizeof(sockaddr_in6);
        default: return 0;
    }
}

int32_t AddressFamily(const SocketAddress& a) { return a.sa.sa_family; }

void ClearAddress(SocketAddress& a) { std::memset(&a, 0, sizeof(a)); }

int32_t SocketLastError() { return errno; }

// Passing SOCK_CLOEXEC with the type sets the flag in the same step, so no other thread can fork
// and exec while the descriptor is still inheritable.
int32_t SockCreate(int32_t family, int32_t type, int32_t protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int32_t SockBind(int32_t s, const SocketAddress& a) { return ::bind(s, &a.sa, AddressSize(a)); }

int32_t SockConnect(int32_t s, const SocketAddress& a) {
    int r;
    do {
        r = ::connect(s, &a.sa, AddressSize(a));
        // A connect interrupted by a signal goes on in the background.
        if (r == -1 && errno == EINTR) {
            // Calling connect again would report EALREADY, so the interruption is shown as
            // EINPROGRESS. A caller handles it like a non-blocking connect: wait for POLLOUT, then
            // read SO_ERROR.
            errno = EINPROGRESS;
            break;
        }
    } while (false);
    return r;
}

int32_t SockListen(int32_t s, int32_t backlog) { return ::listen(s, backlog); }

// Unlike the send and receive wrappers, this one does not repeat on EINTR; the caller sees -1.
int32_t SockAccept(int32_t s, SocketAddress& peer) {
    ClearAddress(peer);
    socklen_t len = sizeof(peer);
    return ::accept4(s, &peer.sa, &len, SOCK_CLOEXEC);
}

int32_t SockLocalName(int32_t s, SocketAddress& a) {
    ClearAddress(a);
    socklen_t len = sizeof(a);
    return ::getsockname(s, &a.sa, &len);
}

int32_t SockPeerName(int32_t s, SocketAddress& a) {
    ClearAddress(a);
    socklen_t len = sizeof(a);
    return ::getpeername(s, &a.sa, &len);
}

// A negative length counts as 0, since the cast to size_t would make it huge. EINTR is reported
// only when nothing was sent, so repeating sends no byte twice. The result may be less than
// length.
int32_t SockSendBuf(int32_t s, const void* buffer, int32_t length, int32_t flags) {
    ssize_t n;
    do n = ::send(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags);
    while (n == -1 && errno == EINTR);
    return static_cast<int32_t>(n);
}

// With a positive length, 0 on a stream socket means that the peer has ended its sending side.
int32_t SockRecvBuf(int32_t s, void* buffer, int32_t length, int32_t flags) {
    ssize_t n;
    do n = ::recv(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags);
    while (n == -1 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t SockSendTo(int32_t s, const void* buffer, int32_t length, int32_t flags, const SocketAddress& to) {
    ssize_t n;
    do n = ::sendto(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags, &to.sa, AddressSize(to));
    while (n == -1 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t SockRecvFrom(int32_t s, void* buffer, int32_t length, int32_t flags, SocketAddress& from) {
    ssize_t n;
    do {
        // The record and len are set up again on each pass because recvfrom uses len both as the
        // capacity and as the returned size.
        ClearAddress(from);
        socklen_t len = sizeof(from);
        n = ::recvfrom(s, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags, &from.sa, &len);
    } while (n == -1 && errno == EINTR);
    return static_cast<int32_t>(n);
}

int32_t SockShutdown(int32_t s, int32_t how) { return ::shutdown(s, how); }

int32_t SockSetOpt(int32_t s, int32_t level, int32_t name, const void* value, socklen_t length) {
    return ::setsockopt(s, level, name, value, length);
}

int32_t SockGetOpt(int32_t s, int32_t level, int32_t name, void* value, socklen_t& length) {
    return ::getsockopt(s, level, name, value, &length);
}

int32_t SockIoctl(int32_t s, unsigned long request, void* argument) { return ::ioctl(s, request, argument); }

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just opened.
int32_t SockCloseFd(int32_t s) { return ::close(s); }

int32_t SockPoll(int32_t s, int16_t events, int32_t timeoutMs) {
    pollfd p{s, events, 0};
    const uint32_t start = GetTickMs();
    int32_t left = timeoutMs;
    for (;;) {
        int r = ::poll(&p, 1, left < 0 ? -1 : left);
        if (r >= 0 || errno != EINTR) return r;
        if (timeoutMs >= 0) {
            uint32_t el = TickElapsed(start, GetTickMs());
            if (el >= static_cast<uint32_t>(timeoutMs)) return 0;
            // Always counted from the original timeout, so repeated signals can't stretch the
            // wait: 1000 ms interrupted after 300 ms goes on with 700.
            left = timeoutMs - static_cast<int32_t>(el);
        }
    }
}

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }
uint32_t HostToNet32(uint32_t v) { return htonl(v); }
uint32_t NetToHost32(uint32_t v) { return ntohl(v); }

AnsiString HostNameText() {
    char buf[256];
    if (::gethostname(buf, sizeof(buf)) != 0) return {};
    // A name cut to the buffer's size may come without a terminator.
    buf[sizeof(buf) - 1] = '\0';
    return buf;
}

int32_t ResolveServicePort(const AnsiString& port, int32_t /*family*/, int32_t protocol, int32_t /*type*/) {
    if (!port.empty() && port.find_first_not_of("0123456789") == AnsiString::npos) {
        uint32_t v = 0;
        for (char c : port) {
            v = v * 10 + static_cast<uint32_t>(c - '0');
            // Checking after each digit keeps v small, so a long run of digits can't overflow:
            // 65536 stops here with -1.
            if (v > 65535) return -1;
        }
        // A numeric zero goes on to the services lookup and ends as 0 when there is no such entry.
        if (v != 0) return static_cast<int32_t>(v);
    }
    if (port.empty() || port.find('\0') != AnsiString::npos) return 0;
    // With a null protocol the lookup accepts an entry of any protocol.
    const char* proto = protocol == IPPROTO_TCP ? "tcp" : protocol == IPPROTO_UDP ? "udp" : nullptr;
    servent se;
    servent* res = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), proto, &se, buf, sizeof(buf), &res) != 0 || !res) return 0;
    return ntohs(static_cast<uint16_t>(res->s_port));
}

// The port is settled first, so a number that is too large returns before any host lookup. An
// unknown service name is no error and gives port 0.
int32_t FillSocketAddress(SocketAddress& a, const AnsiString& host, const AnsiString& port, int32_t family,
                          int32_t protocol, int32_t type, bool preferIP4) {
    ClearAddress(a);
    int32_t p = ResolveServicePort(port, family, protocol, type);
    if (p < 0) return EINVAL;
    const uint16_t netPort = htons(static_cast<uint16_t>(p));
    int32_t r;
    if (family == AF_INET || family == AF_INET6) {
        r = ResolveHostFor(a, host, family);
    } else {
        // Any family but the two is taken as "both": with preferIP4 IPv4 is tried first, and IPv6
        // only when that fails.
        int32_t first = preferIP4 ? AF_INET : AF_INET6;
        r = ResolveHostFor(a, host, first);
        if (r != 0) r = ResolveHostFor(a, host, first == AF_INET ? AF_INET6 : AF_INET);
    }
    // The port sits at the same place in both layouts.
    a.in4.sin_port = netPort;
    return r;
}

// With AF_UNSPEC both blocks run, but each skips its lookup for a literal of the other family, so
// a literal address gives exactly one entry.
void ResolveNameToList(const AnsiString& name, int32_t family, int32_t /*protocol*/, int32_t /*type*/,
                       std::vector<AnsiString>& list) {
    list.clear();
    const AnsiString lower = LowerAscii(name);
    if (family == AF_INET || family == AF_UNSPEC) {
        uint8_t b[4];
        if (lower == "localhost") {
            list.push_back("127.0.0.1");
        } else if (IPv4TextToBytes(name, b)) {
            list.push_back(DottedText(b));
        } else if (!IsIPv6Text(name)) {
            auto he = LookupHostEntry(name);
            if (he) {
                for (uint32_t x : he->Addresses) {
                    // The limit holds for each family by itself; the IPv6 lookup below has its own
                    // 255.
                    if (list.size() >= 255) break;
                    uint8_t xb[4];
                    std::memcpy(xb, &x, 4);
                    list.push_back(DottedText(xb));
                }
            }
        }
    }
    if (family == AF_INET6 || family == AF_UNSPEC) {
        uint8_t b[16];
        if (lower == "localhost") {
            list.push_back("::1");
        } else if (IPv6TextToBytes(name, b)) {
            // The groups are written in full here, while "localhost" gives the short "::1".
            list.push_back(IPv6GroupsText(b, false));
        } else if (!IsIPv4Text(name)) {
            std::vector<in6_addr> found;
            LookupIPv6(name, 255, found);
            for (const auto& x : found) list.push_back(IPv6GroupsText(x.s6_addr, false));
        }
    }
}

AnsiString SocketAddressText(const SocketAddress& a) {
    if (a.sa.sa_family == AF_INET) {
        uint8_t b[4];
        std::memcpy(b, &a.in4.sin_addr, 4);
        return DottedText(b);
    }
    if (a.sa.sa_family == AF_INET6) {
        const uint8_t* b = a.in6.sin6_addr.s6_addr;
        // The IPv4 address is the last four of the sixteen bytes.
        if (IsMapped(b)) return DottedText(b + 12);
        return IPv6GroupsText(b, true);
    }
    return {};
}

uint16_t SocketAddressPort(const SocketAddress& a) { return ntohs(a.in4.sin_port); }

// Every family but AF_INET is read through the IPv6 layout, so a cleared record gives 3.
uint8_t SocketAddressKind(const SocketAddress& a) {
    if (a.sa.sa_family == AF_INET) return 0;
    return IsMapped(a.in6.sin6_addr.s6_addr) ? 1 : 3;
}

}  // namespace nuv
