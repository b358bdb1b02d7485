// SOCKS4, SOCKS4a and SOCKS5 client messages and their synchronous exchange.

#include "net/nuv_snps_blcksock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_md5.h"
#include "net/nuv_snps_ipaddr.h"
#include "net/nuv_snps_util.h"
#include "foundation/nuv_str_base.h"
#include "foundation/nuv_types.h"
#include "net/nuv_snps_blcksock_shared.h"

namespace nuv {

using namespace blcksock_detail;

namespace {

// High byte first, the order SOCKS uses for ports: 1080 (0x0438) becomes the bytes 04 38.
AnsiString PortBytes(uint16_t p) {
    AnsiString r;
    r.push_back(static_cast<char>(p >> 8));
    r.push_back(static_cast<char>(p & 0xFF));
    return r;
}

// The caller makes sure that r holds at + 1. The casts to uint8_t keep a byte of 0x80 or more from
// being sign-extended into the other one: 1F 90 gives 31 * 256 + 144 = 8080.
uint16_t PortFrom(const AnsiString& r, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(r[at]) << 8) | static_cast<uint8_t>(r[at + 1]));
}

AnsiString DottedText(const AnsiString& r, size_t at) {
    return std::to_string(static_cast<uint8_t>(r[at])) + "." + std::to_string(static_cast<uint8_t>(r[at + 1])) + "." +
           std::to_string(static_cast<uint8_t>(r[at + 2])) + "." + std::to_string(static_cast<uint8_t>(r[at + 3]));
}

}  // namespace

// ---- SOCKS negotiation ----------------------------------------------------------------
AnsiString TSocksBlockSocket::SocksEncodeAddress(const UnicodeString& host, const UnicodeString& port) {
    // Builds the destination part of a request. An empty result means that a field cannot be
    // encoded, and SocksSendRequest then fails before it writes anything.
    const uint16_t p = ResolvePortNumber(Narrow(port));
    // With SocksResolver set the proxy gets the name as it is and looks it up; otherwise the name
    // is resolved here and the address text goes on to the tests below.
    const AnsiString h = SocksResolver ? DefaultUnicodeToAnsi(host) : ResolveFirstAddress(host);
    uint8_t a4[4];
    uint8_t a6[16];
    AnsiString r;
    if (SocksType == ST_Socks4) {
        const AnsiString userId = DefaultUnicodeToAnsi(SocksUsername);
        // A zero byte would end the field early and shift the rest.
        if (userId.find('\0') != AnsiString::npos) return {};
        // SOCKS4 puts the port in front of the address, SOCKS5 behind it, so the two branches
        // cannot share this step.
        r = PortBytes(p);
        if (IPv4TextToBytes(h, a4)) {
            r.append(reinterpret_cast<const char*>(a4), 4);
            r += userId;
            r.push_back('\0');
        } else {
            if (h.empty() || h.find('\0') != AnsiString::npos) return {};
            // The length is passed because the literal holds zero bytes, at which a plain C string
            // append would stop.
            r.append("\0\0\0\1", 4);  // 0.0.0.1: the name follows
            r += userId;
            r.push_back('\0');
            r += h;
            r.push_back('\0');
        }
        return r;
    }
    // The first byte tells the proxy how to read the rest: 1 for four address bytes, 4 for
    // sixteen, 3 for a length byte and a name.
    if (IPv4TextToBytes(h, a4)) {
        r.push_back('\x01');
        r.append(reinterpret_cast<const char*>(a4), 4);
    } else if (IPv6TextToBytes(h, a6)) {
        r.push_back('\x04');
        r.append(reinterpret_cast<const char*>(a6), 16);
    } else {
        // The length has one byte: a name of 256 characters would be announced as 0.
        if (h.empty() || h.size() > kSocksFieldMax) return {};
        r.push_back('\x03');
        r.push_back(static_cast<char>(h.size()));
        r += h;
    }
    r += PortBytes(p);
    return r;
}

bool TSocksBlockSocket::SocksNegotiate() {
    return SocksNegotiateWithin(NowTick(), SocksTimeout);
}

// Greeting, method choice and, if asked for, the login share one deadline: each read gets what is
// left of limit since start. SocksActive turns true only on the paths that succeed. SOCKS4 has no
// such phase, so nothing is sent for it.
bool TSocksBlockSocket::SocksNegotiateWithin(uint32_t start, int32_t limit) {
    SocksActive = false;
    if (SocksType == ST_Socks4) {
        SocksActive = true;
        return true;
    }
    const AnsiString user = DefaultUnicodeToAnsi(SocksUsername);
    const AnsiString pass = DefaultUnicodeToAnsi(SocksPassword);
    if (user.size() > kSocksFieldMax || pass.size() > kSocksFieldMax) return false;
    // Version, number of methods, then the methods: without a user only 0 (no login), else 2 (user
    // and password) and 0. The explicit sizes keep the zero byte in the message.
    SendText(user.empty() ? AnsiString("\x05\x01\x00", 3) : AnsiString("\x05\x02\x02\x00", 4));
    if (LastError != 0) return false;
    const AnsiString r = ReceiveExactText(2, MsLeft(start, NowTick(), limit));
    if (LastError != 0 || r.size() < 2 || r[0] != '\x05') return false;
    if (r[1] == '\x00') {
        SocksActive = true;
        return true;
    }
    if (r[1] != '\x02' || user.empty()) return false;  // a method we did not offer
    if (!SocksSendCredentials(user, pass)) return false;
    return SocksReadAuthReply(start, limit);
}

// Both lengths must fit one byte, which SocksNegotiateWithin has checked. User "bob" with password
// "xy" goes out as 01 03 b o b 02 x y.
bool TSocksBlockSocket::SocksSendCredentials(const AnsiString& user, const AnsiString& pass) {
    AnsiString m;
    m.push_back('\x01');
    m.push_back(static_cast<char>(user.size()));
    m += user;
    m.push_back(static_cast<char>(pass.size()));
    m += pass;
    SendText(m);
    return LastError == 0;
}

bool TSocksBlockSocket::SocksReadAuthReply(uint32_t start, int32_t limit) {
    const AnsiString r = ReceiveExactText(2, MsLeft(start, NowTick(), limit));
    // The sub-negotiation has its own version number, 1.
    if (LastError != 0 || r.size() < 2 || r[0] != '\x01' || r[1] != '\x00') return false;
    SocksActive = true;
    return true;
}

// The address is encoded first, so that a field which does not fit leaves the connection
// untouched. The answer is read separately by SocksReadReply.
bool TSocksBlockSocket::SocksSendRequest(uint8_t command, const UnicodeString& host, const UnicodeString& port) {
    const AnsiString addr = SocksEncodeAddress(host, port);
    if (addr.empty()) return false;  // a field does not fit its length
    AnsiString m;
    m.push_back(SocksType == ST_Socks4 ? '\x04' : '\x05');
    m.push_back(static_cast<char>(command));
    // Reserved byte, which SOCKS4 requests do not have.
    if (SocksType == ST_Socks5) m.push_back('\x00');
    m += addr;
    SendText(m);
    return LastError == 0;
}

bool TSocksBlockSocket::SocksReadReply() { return SocksReadReplyWithin(NowTick(), SocksTimeout); }

// Collects the raw reply in r and hands it to SocksDecodeReply only if the proxy accepted. It
// reads exactly the bytes of the reply, so data that follows stays for the next read.
bool TSocksBlockSocket::SocksReadReplyWithin(uint32_t start, int32_t limit) {
    SocksReplyHost.clear();
    SocksReplyPort.clear();
    // Stays -1 unless a reply was read far enough to hold a valid code, which tells a broken
    // exchange from a refusal.
    SocksReplyCode = -1;
    auto read = [&](int32_t n) -> AnsiString {
        const int32_t left = MsLeft(start, NowTick(), limit);
        // ReceiveExactText would still take bytes already waiting when given 0 ms, so the deadline
        // is enforced here. A read of 0 bytes passes, as an empty name needs no time.
        if (left <= 0 && n > 0) {
            LastError = ETIMEDOUT;
            return {};
        }
        return ReceiveExactText(n, left);
    };
    AnsiString r;
    bool accepted;
    if (SocksType == ST_Socks4) {
        r = read(8);
        if (LastError != 0 || r.size() < 8 || r[0] != '\x00') return false;
        SocksReplyCode = static_cast<uint8_t>(r[1]);
        accepted = SocksReplyCode == 90;  // the only SOCKS4 grant
    } else {
        // The fixed head; its fourth byte, the address type, decides how much more to read.
        r = read(4);
        if (LastError != 0 || r.size() < 4 || r[0] != '\x05') return false;
        AnsiString addr;
        switch (r[3]) {
            case 1: addr = read(4); break;
            case 3: {
                const AnsiString n = read(1);
                if (LastError != 0 || n.size() != 1) return false;
                // The length byte stays in front of the name, because SocksDecodeReply looks for
                // it at index 4.
                addr = n + read(static_cast<uint8_t>(n[0]));
                break;
            }
            case 4: addr = read(16); break;
            default: return false;
        }
        if (LastError != 0) return false;
        r += addr;
        r += read(2);
        if (LastError != 0) return false;
        // Set before the test for acceptance, so after a refusal the caller still finds the
        // proxy's code here.
        SocksReplyCode = static_cast<uint8_t>(r[1]);
        accepted = SocksReplyCode == 0;  // the only SOCKS5 success
    }
    if (!accepted) return false;
    SocksDecodeReply(r);
    return true;
}

// Takes the whole reply from the version byte on. Each layout checks its own length; a reply that
// is too short or of unknown type gives an empty host and port "0".
void TSocksBlockSocket::SocksDecodeReply(const AnsiString& reply) {
    uint16_t port = 0;
    AnsiString host;
    if (SocksType == ST_Socks4) {
        if (reply.size() >= 8) {
            // SOCKS4 layout: version, code, port at 2 and 3, address at 4 to 7.
            port = PortFrom(reply, 2);
            host = DottedText(reply, 4);
        }
    } else if (reply.size() >= 4) {
        switch (reply[3]) {
            case 1:
                // Four head bytes, four address bytes and two port bytes make 10.
                if (reply.size() > 9) {
                    host = DottedText(reply, 4);
                    port = PortFrom(reply, 8);
                }
                break;
            case 3: {
                const size_t n = static_cast<uint8_t>(reply[4]);
                // Head 4, length byte 1, name n, port 2. A name of 5 bytes needs 12: the name is
                // at 5 to 9 and the port at 10 and 11.
                if (reply.size() >= n + 7) {
                    host = reply.substr(5, n);
                    port = PortFrom(reply, 5 + n);
                }
                break;
            }
            case 4:
                if (reply.size() >= 22) {
                    // Stored directly, without the Widen that the other address types go through
                    // at the end, hence the early return.
                    SocksReplyHost = IPv6RecordText(reinterpret_cast<const uint8_t*>(reply.data() + 4));
                    SocksReplyPort = DecimalU(PortFrom(reply, 20));
                    return;
                }
                break;
            default:
                break;
        }
    }
    SocksReplyHost = Widen(host);
    SocksReplyPort = DecimalU(port);
}

}  // namespace nuv
