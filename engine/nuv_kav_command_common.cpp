/*
 * Holds the client side of the command channel and the lookup of who owns the other end of a local
 * connection. The builders compose a request line and pass it to One or List, which use a new
 * TKAVCommandCommunicator for that single exchange. It connects to localhost, checks the owner of
 * the peer socket before sending, then reads a status line or a counted list. Two results come
 * back: the returned number is a socket error (or -1 for a value a builder rejects), and the
 * answer code has meaning only when that number is 0. The print functions turn both into text and
 * an exit code.
 */
#include "engine/nuv_kav_command_common.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_str_bld.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_lists.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_tag_markup.h"
#include "net/nuv_kav_types.h"
#include "net/nuv_snps_blcksock.h"

namespace nuv {

namespace {

// Pairs the line sent over the socket with the text shown to the user. A row without a wire word
// can't be recognised in a received line; ExchangeOne and ExchangeList set some of those codes
// themselves, for example when no answer comes.
struct AnswerRow {
    const char* Wire;  // nullptr: no wire word
    const char* Text;
};

// The row index is the numeric answer code: the lookups index by it and MatchAnswerWord casts it
// back to the enum. The rows must keep the order of the enum, and the 18 in the bounds checks and
// in the loop must change together with the table.
const AnswerRow kAnswers[18] = {
    {"+OK\r\n", "OK"},
    {nullptr, "No answer"},
    {nullptr, "Unknown answer"},
    {"-NONET\r\n", "Wrong network"},
    {nullptr, "Wrong parameter(s)"},
    {"-NOSUPPORT\r\n", "Not supported"},
    {"-NOCLIENT\r\n", "No client online"},
    {"-FAKE\r\n", "Fake"},
    {"-DENIED\r\n", "Operation denied"},
    {"-BUSY\r\n", "Busy"},
    {"-NOTCONNECTED\r\n", "Not connected"},
    {nullptr, "Answer timed out"},
    {"-NOTADMIN\r\n", "Not admin"},
    {"-NOTOWNER\r\n", "Not owner"},
    {"-NOLIST\r\n", "No clients list mode"},
    {"-ERROR\r\n", "Operation error"},
    {"-NOMANAGER\r\n", "KAV System Manager not found"},
    {"-TOOMANYMANAGERS\r\n", "Found too many KAV System Managers"},
};

// ---- Peer owner ----

struct AddressPair {
    // sockaddr_storage is large enough for both IPv4 and IPv6, so the family need not be known
    // before the ends are read.
    sockaddr_storage Local{};
    sockaddr_storage Peer{};
    int Family = AF_UNSPEC;
};

// Fails when the socket is not connected, since getpeername then has no peer to report, and for
// families other than IPv4 and IPv6. AddrBytes relies on that filter.
bool ReadAddressPair(int32_t fd, AddressPair& a) {
    socklen_t ll = sizeof(a.Local), pl = sizeof(a.Peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a.Local), &ll) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a.Peer), &pl) != 0) return false;
    if (a.Local.ss_family != a.Peer.ss_family) return false;
    a.Family = a.Local.ss_family;
    return a.Family == AF_INET || a.Family == AF_INET6;
}

// Address bytes (4 or 16) and port (host order) of one end.
const uint8_t* AddrBytes(const sockaddr_storage& s, int& len, uint16_t& port) {
    if (s.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&s);
        len = 4;
        port = ntohs(v4->sin_port);
        return reinterpret_cast<const uint8_t*>(&v4->sin_addr);
    }
    // What is not IPv4 is taken as IPv6; ReadAddressPair has let no other family through.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
    len = 16;
    port = ntohs(v6->sin6_port);
    return reinterpret_cast<const uint8_t*>(&v6->sin6_addr);
}

// Closes a descriptor at scope end.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

// The kernel's text of an address in /proc/net/tcp*: each 32-bit word of
// the address as the machine stores it, in hex, then ':' and the port.
AnsiString ProcAddressText(const sockaddr_storage& s) {
    int len = 0;
    uint16_t port = 0;
    const uint8_t* b = AddrBytes(s, len, port);
    // The longest text is IPv6: 4 words of 8 digits, ':' and 4 port digits with the closing NUL
    // make 38 bytes.
    char out[48];
    int n = 0;
    for (int i = 0; i < len; i += 4) {
        uint32_t w;
        std::memcpy(&w, b + i, 4);
        n += std::snprintf(out + n, sizeof(out) - static_cast<size_t>(n), "%08X", w);
    }
    std::snprintf(out + n, sizeof(out) - static_cast<size_t>(n), ":%04X", port);
    return out;
}

}  // namespace

// Gives nullptr both for a code outside the table and for a code without a wire word, so the
// caller must test the result before sending it.
const char* ChannelAnswerWireWord(uint8_t answer) noexcept {
    return answer < 18 ? kAnswers[answer].Wire : nullptr;
}

// Never gives nullptr: a code outside the table gets the text of ksca_Unknown.
const char* ChannelAnswerText(uint8_t answer) noexcept {
    return answer < 18 ? kAnswers[answer].Text : kAnswers[ksca_Unknown].Text;
}

// Expects a line already stripped of CR LF and compares it whole, so "-BUSY" matches but "-BUSY
// now" does not. `answer` is left alone when nothing matches, and the caller picks the fallback.
bool MatchAnswerWord(const AnsiString& line, TKAVChannelCommandAnswer& answer) {
    for (uint8_t i = 0; i < 18; ++i) {
        const char* w = kAnswers[i].Wire;
        if (!w) continue;
        const size_t n = std::strlen(w) - 2;  // without CR LF
        if (line.size() == n && line.compare(0, n, w, n) == 0) {
            answer = static_cast<TKAVChannelCommandAnswer>(i);
            return true;
        }
    }
    return false;
}

// Groups the answers into a few exit codes: the three refusals for lack of rights share 18 and the
// two for an unsupported function share 20. Answers without a case of their own, such as
// ksca_NoAnswer or ksca_Fake, end as 16, the code PrintCommandOutcome also uses for socket errors.
int32_t AnswerExitCode(uint8_t answer) noexcept {
    switch (answer) {
        case ksca_OK: return 0;
        case ksca_NotSupported:
        case ksca_NoListMode: return 20;
        case ksca_Denied:
        case ksca_NotAdmin:
        case ksca_NotOwner: return 18;
        case ksca_NotConnectedToServer: return 19;
        case ksca_Busy: return 21;
        default: return 16;
    }
}

// A negative descriptor is ignored. The result of the send is not looked at, because the
// connection is closed either way. The length 7 is "-BUSY" plus CR LF.
void SendBusyAndClose(int32_t& descriptor) noexcept {
    if (descriptor < 0) return;
    int32_t count = 0;
    SockSend(descriptor, "-BUSY\r\n", 7, 0, count);
    SockCloseAndReset(descriptor);
}

// Asks the kernel over netlink for the one TCP socket that forms the other end of this connection
// and takes its uid. That works only when the peer is on the same machine, since a remote socket
// is not in the local tables. `uid` is written only on success.
bool FindPeerOwnerBySockDiag(int32_t descriptor, uint32_t& uid) {
    AddressPair a;
    if (!ReadAddressPair(descriptor, a)) return false;
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    FdGuard guard{nl};
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } req{};
    req.Header.nlmsg_len = sizeof(req);
    req.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up the single socket described by the id instead of
    // listing its table.
    req.Header.nlmsg_flags = NLM_F_REQUEST;
    req.Header.nlmsg_seq = 1;
    req.Request.sdiag_family = static_cast<uint8_t>(a.Family);
    req.Request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state is accepted, so the state of the peer's socket does not narrow the search.
    req.Request.idiag_states = ~0u;
    // The socket sought has our peer's address as its own end.
    int len = 0;
    uint16_t port = 0;
    const uint8_t* src = AddrBytes(a.Peer, len, port);
    // For IPv4 only 4 of the 16 address bytes are filled. The rest stay zero from req{}, which the
    // full-width comparison of the reply relies on.
    std::memcpy(req.Request.id.idiag_src, src, static_cast<size_t>(len));
    req.Request.id.idiag_sport = htons(port);
    const uint8_t* dst = AddrBytes(a.Local, len, port);
    std::memcpy(req.Request.id.idiag_dst, dst, static_cast<size_t>(len));
    req.Request.id.idiag_dport = htons(port);
    // The cookie would name one particular socket instance; this value tells the kernel to match
    // by address and port alone.
    req.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) return false;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        // A lookup of one socket answers at once; never wait on a kernel
        // that does not.
        pollfd p{nl, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
        const ssize_t n = recv(nl, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const auto got = static_cast<size_t>(n);
        for (size_t off = 0; off + sizeof(nlmsghdr) <= got;) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
            // The length comes from the message itself, so it is checked against the bytes
            // received before it is used to step on or to read the payload. A length below the
            // header size could otherwise keep the loop from advancing.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - off) return false;
            off += NLMSG_ALIGN(h->nlmsg_len);
            // An error reply, for example when no such socket exists, ends this lookup;
            // FindPeerSocketOwner then tries /proc.
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The uid counts only if the reply names exactly the pair asked for. A listening
            // socket on the same port, for instance, has no such remote end and may belong to
            // somebody else.
            if (m->id.idiag_sport != req.Request.id.idiag_sport || m->id.idiag_dport != req.Request.id.idiag_dport ||
                std::memcmp(m->id.idiag_src, req.Request.id.idiag_src, sizeof(m->id.idiag_src)) != 0 ||
                std::memcmp(m->id.idiag_dst, req.Request.id.idiag_dst, sizeof(m->id.idiag_dst)) != 0)
                return false;
            uid = m->idiag_uid;
            return true;
        }
        if (n == 0) return false;
    }
}

// Finds the same owner by scanning the kernel's text table of TCP sockets. Slower than the netlink
// lookup because it reads line by line, but it needs no netlink socket.
bool FindPeerOwnerByProcNet(int32_t descriptor, uint32_t& uid) {
    AddressPair a;
    if (!ReadAddressPair(descriptor, a)) return false;
    // Seen from the peer's socket the ends are swapped: its local address is our peer and its
    // remote address is our local end.
    const AnsiString own = ProcAddressText(a.Peer);
    const AnsiString remote = ProcAddressText(a.Local);
    std::ifstream f(a.Family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!f) return false;
    std::string line;
    std::getline(f, line);  // the column titles
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, rem, st, queues, timer, retr;
        uint32_t owner = 0;
        // The owner's uid is the eighth column, so the seven before it are read as plain words. A
        // line that does not parse is skipped, not treated as a failure.
        if (!(in >> sl >> local >> rem >> st >> queues >> timer >> retr >> owner)) continue;
        if (local == own && rem == remote) {
            uid = owner;
            return true;
        }
    }
    return false;
}

// The netlink lookup goes first; /proc is read only if that gave no owner.
bool FindPeerSocketOwner(int32_t descriptor, uint32_t& uid) {
    return FindPeerOwnerBySockDiag(descriptor, uid) || FindPeerOwnerByProcNet(descriptor, uid);
}

// Accepts a peer that runs as root or as the same effective user as this process. With an
// effective uid of 1000, the owners 0 and 1000 pass and 1001 does not. An owner that could not be
// found is refused as well.
TChannelPeerCheck CheckChannelPeer(int32_t descriptor) {
    TChannelPeerCheck r;
    r.Found = FindPeerSocketOwner(descriptor, r.Uid);
    r.Allowed = r.Found && (r.Uid == 0 || r.Uid == static_cast<uint32_t>(geteuid()));
    return r;
}

// ---- Communicator ----

TKAVCommandCommunicator::TKAVCommandCommunicator(const TSection_Command& section)
    : Port(section.CommandPort),
      SectionPreferIPv4(section.CommandPreferIPv4),
      IPVersion(static_cast<uint8_t>(section.CommandIPVersion)) {
    Params.ConnectTimeoutMs = 3000;
    Params.ProxyConnectTimeoutMs = 3000;
    Params.ReadTimeoutMs = 2000;
    Params.WriteTimeoutMs = 2000;
    Params.ProxyType = KAV_PROXY_TYPE_NONE;
    // An explicit IP version overrides the preference in the section: ipver_4 gives true, ipver_6
    // gives false, and any other value leaves the section's own setting in force.
    Params.PreferIPv4 = IPVersion == ipver_4 ? true : (IPVersion == ipver_6 ? false : SectionPreferIPv4);
    socket_ = std::make_unique<TTCPBlockSocket>();
    waiter_ = std::make_unique<TWaiter2Socket>(1);
}

TKAVCommandCommunicator::~TKAVCommandCommunicator() {
    // The order matters: the registration is given back while the waiter still exists, and the
    // socket goes before the waiter that its hooks use.
    UnregisterSocket();
    socket_.reset();
    waiter_.reset();
}

// May be called repeatedly; after the first call waitResource_ is null and nothing happens.
void TKAVCommandCommunicator::UnregisterSocket() {
    if (waitResource_) {
        waiter_->Unregister(waitResource_);
        waitResource_ = nullptr;
    }
}

// Runs as the socket's hook for a new descriptor. An earlier registration is dropped first, so
// there is at most one and it belongs to the latest descriptor.
void TKAVCommandCommunicator::HookSocketCreated(int32_t descriptor) {
    UnregisterSocket();
    waitResource_ = waiter_->Register(this, descriptor);
}

// Waits until the registered descriptor is ready for the events in `mask` and translates the
// waiter's result into an errno value for the socket class. Without a registration there is
// nothing to wait on, and it fails at once with EINVAL.
bool TKAVCommandCommunicator::HookWait(uint8_t mask, uint32_t timeout, int32_t& err) {
    if (!waitResource_) {
        err = EINVAL;
        return false;
    }
    waiter_->SetEvents(waitResource_, mask);
    TWaiter2WaitParams p{};
    // Clamped before the cast: a timeout such as 0xFFFFFFFF would otherwise turn into -1 as a
    // signed number.
    p.TimeoutMs = timeout >= WaiterMaxTimeoutMs ? static_cast<int32_t>(WaiterMaxTimeoutMs)
                                                : static_cast<int32_t>(timeout);
    p.PassCount = 1;
    const TWaiterResult r = waiter_->WaitEx(p);
    // The events are armed just for this wait, so the next one starts from none and sets its own
    // mask.
    waiter_->SetEvents(waitResource_, 0);
    switch (r) {
        case wr_Descriptor: err = 0; return true;
        case wr_Timeout: err = ETIMEDOUT; return false;
        case wr_Interrupt: err = EINTR; return false;
        case wr_Error: err = waiter_->LastError(); return false;
    }
    err = EINVAL;
    return false;
}

// Shared first half of both exchanges. True means the request has been sent and the answer can be
// read. On false either `error` holds a socket error, or it is 0 and `answer` says ksca_Denied.
// The caller cleans up in both cases, because the socket may still be open and registered.
bool TKAVCommandCommunicator::ConnectAndSend(const AnsiString& requestLine, bool hookReads, int32_t& error,
                                             TKAVChannelCommandAnswer& answer) {
    TTCPBlockSocket& s = *socket_;
    ApplyConnectionParams(s, Params);
    // With exceptions off, failures show up only in LastError, hence the checks after connecting
    // and sending.
    s.RaiseExcept = false;
    // The hooks have to be in place before ConnectTo, which creates the socket and waits for the
    // connection.
    s.OnExtSocketCreated = [this](TBlockSocket*, int32_t fd) { HookSocketCreated(fd); };
    s.OnExtCanConnect = [this](TBlockSocket*, uint32_t t, int32_t& err) { return HookWait(WaiterWriteBits, t, err); };
    if (hookReads)
        s.OnExtCanRead = [this](TBlockSocket*, uint32_t t, int32_t& err) { return HookWait(WaiterReadBits, t, err); };
    s.SetReuseAddress(true);
    s.SetNoDelay(true);
    s.ClearLastError();
    s.SetNonBlocking(false);
    s.ConnectTo(u"localhost", IntToStrU(Port));
    if (s.LastError != 0) {
        error = s.LastError;
        return false;
    }
    // Whoever holds the port while the daemon is down would get the request
    // and could answer anything.
    if (!CheckChannelPeer(s.Handle).Allowed) {
        error = 0;
        answer = ksca_Denied;
        return false;
    }
    s.SendText(requestLine);
    if (s.LastError != 0) {
        error = s.LastError;
        return false;
    }
    return true;
}

// One request, one status line. If the returned error is not 0, `answer` has not been set here and
// must not be used.
int32_t TKAVCommandCommunicator::ExchangeOne(const AnsiString& requestLine, TKAVChannelCommandAnswer& answer) {
    int32_t error = 0;
    if (ConnectAndSend(requestLine, true, error, answer)) {
        TTCPBlockSocket& s = *socket_;
        AnsiString line = s.ReceiveLine(Params.ReadTimeoutMs);
        if (s.LastError != 0) {
            error = s.LastError;
        } else {
            line = TrimA(line);
            if (line.empty())
                answer = ksca_NoAnswer;
            else if (line[0] == '+')
                answer = ksca_OK;
            else if (!MatchAnswerWord(line, answer))
                answer = ksca_Unknown;
        }
    }
    // Unregistered before the close, so that the waiter does not keep a descriptor number that the
    // system may hand out again.
    UnregisterSocket();
    socket_->CloseConnection();
    return error;
}

namespace {
// Uses the steady clock, so a change of the system time cannot shorten or stretch a deadline.
int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// The first line is either a refusal word or '+' with the number of lines that follow. The list is
// all or nothing: after a timeout or a socket error `lines` is empty, so a caller never takes a
// partial list for a full one.
int32_t TKAVCommandCommunicator::ExchangeList(const AnsiString& requestLine, TKAVChannelCommandAnswer& answer,
                                              TKAVChannelCommandAnswerList& lines) {
    int32_t error = 0;
    lines.clear();
    if (ConnectAndSend(requestLine, false, error, answer)) {
        TTCPBlockSocket& s = *socket_;
        // Each read below is bounded as a whole, not per packet, so a
        // trickling peer cannot stretch the deadline.
        s.InterPacketTimeout = false;
        AnsiString first = TrimA(s.ReceiveLine(Params.ReadTimeoutMs));
        int32_t n = 0;
        if (s.LastError != 0) {
            error = s.LastError;
        } else if (first.empty()) {
            answer = ksca_NoAnswer;
        } else if (first[0] == '-') {
            // The count must be a number from 0 to MaxChannelListLines. "+OK" is no count and
            // gives ksca_Unknown, although ExchangeOne would take it as success.
            if (!MatchAnswerWord(first, answer)) answer = ksca_Unknown;
        } else if (first[0] != '+' || !TryStrToIntA(first, n) || n < 0 || n > MaxChannelListLines) {
            answer = ksca_Unknown;
        } else if (n == 0) {
            answer = ksca_OK;
        } else {
            // One deadline covers the whole list and grows with its length: 10 lines get ten times
            // ChannelListLineMs plus the 2000 ms read timeout. Widened to 64 bits before the
            // multiplication so that a long list cannot overflow.
            const int64_t deadline =
                MonotonicMs() + static_cast<int64_t>(n) * ChannelListLineMs + Params.ReadTimeoutMs;
            answer = ksca_OK;
            for (int32_t i = 0; i < n; ++i) {
                const int64_t left = deadline - MonotonicMs();
                if (left <= 0) {
                    answer = ksca_AnswerTimeout;
                    lines.clear();
                    break;
                }
                AnsiString line = s.ReceiveLine(static_cast<int32_t>(left));
                // Tested before the general error: running out of time within the list is reported
                // as an answer, with 0 returned, not as a socket error.
                if (s.LastError == ETIMEDOUT) {
                    answer = ksca_AnswerTimeout;
                    lines.clear();
                    break;
                }
                if (s.LastError != 0) {
                    error = s.LastError;
                    lines.clear();
                    break;
                }
                lines.push_back(std::move(line));
            }
        }
    }
    UnregisterSocket();
    socket_->CloseConnection();
    return error;
}

// The communicator lives for this call only, so each command has its own connection.
int32_t SendCommandOne(const TSection_Command& section, const AnsiString& requestLine,
                       TKAVChannelCommandAnswer& answer) {
    TKAVCommandCommunicator c(section);
    return c.ExchangeOne(requestLine, answer);
}

int32_t SendCommandList(const TSection_Command& section, const AnsiString& requestLine,
                        TKAVChannelCommandAnswer& answer, TKAVChannelCommandAnswerList& lines) {
    TKAVCommandCommunicator c(section);
    return c.ExchangeList(requestLine, answer, lines);
}

// ---- Builders ----

AnsiString ChannelTextField(const UnicodeString& text, int32_t maxChars) {
    // The parser refuses surrogates and characters of 4 UTF-8 bytes, so each one is replaced by
    // U+FFFD before encoding. An 'A', a surrogate pair and a 'B' are 4 units and become 3.
    UnicodeString t;
    t.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            // A pair (or a stray half) stands for one character beyond U+FFFF.
            if (c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
            t.push_back(u'\uFFFD');
        } else {
            t.push_back(c);
        }
    }
    // After the replacement each unit is one whole character, so the cut cannot split a pair. A
    // negative maxChars means no limit. At most 3 bytes come from each unit, so 500 characters
    // take at most 1500 bytes.
    if (maxChars >= 0 && t.size() > static_cast<size_t>(maxChars)) t.resize(static_cast<size_t>(maxChars));
    return EncodeLengthPrefixedField(UnicodeToUtf8(t));
}

namespace {

constexpr const char* kCrLf = "\r\n";

// The default body "00" is one empty field: "00f:" becomes "00f:00" plus CR LF, exactly the six
// bytes that ParseChannelRequest requires at the least.
AnsiString Line(const char* head, const AnsiString& body = "00") { return AnsiString(head) + body + kCrLf; }

// Always two digits, high half first: 0x41 gives d[4] and d[1], so "41". The parser compares these
// two characters literally.
AnsiString Hex2(uint8_t v) {
    static const char d[] = "0123456789ABCDEF";
    return AnsiString{d[v >> 4], d[v & 15]};
}

// For commands answered by a status line; List below is for those answered by a counted list. A
// builder that picks the wrong one would misread the reply.
int32_t One(const TCmdSection& s, const AnsiString& line, TCmdAnswer& answer) {
    return SendCommandOne(s, line, answer);
}

int32_t List(const TCmdSection& s, const AnsiString& line, TCmdAnswer& answer, TCmdLines& lines) {
    return SendCommandList(s, line, answer, lines);
}

// Body of the letters D and E. The order is fixed by the parser: reserved field, seconds, client
// id, flag.
AnsiString MuteBody(const UnicodeString& reserved, const UnicodeString& clientId, int32_t seconds, char flag) {
    AnsiString b = ChannelTextField(reserved);
    // The seconds travel as decimal text in a field of their own. Zero or less is sent as an empty
    // field, which the parser reads back as 0.
    b += seconds <= 0 ? AnsiString("00") : ChannelTextField(IntToStrU(seconds));
    b += ChannelTextField(clientId);
    b += flag;
    return b;
}

}  // namespace

int32_t BuildNetworkNameRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines) {
    return List(s, Line("00f:"), answer, lines);
}
int32_t BuildNetworksRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines) {
    return List(s, Line("00g:"), answer, lines);
}
int32_t BuildRadioStatusRequest(const TCmdSection& s, uint8_t which, TCmdAnswer& answer, TCmdLines& lines) {
    // A value out of range returns -1 before any connection is made; `answer` and `lines` are then
    // untouched.
    if (which > 3) return -1;
    return List(s, Line("00e:", Hex2(which)), answer, lines);
}
int32_t BuildRadioControlRequest(const TCmdSection& s, uint8_t value, TCmdAnswer& answer) {
    // Only the control values pass. The values 1 to 3 share the letter e but are answered with a
    // list, so they belong to BuildRadioStatusRequest.
    const bool known = (value >= 0x41 && value <= 0x43) || (value >= 0x81 && value <= 0x83);
    if (!known) return -1;
    return One(s, Line("00e:", Hex2(value)), answer);
}
// The limits keep the line short enough: 32 + 128 + 500 characters at 3 bytes each are 1980 bytes,
// well below MaxChannelLineLength even with the head and the prefixes.
int32_t BuildMessageRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& recipient,
                            const UnicodeString& text, TCmdAnswer& answer) {
    return One(s,
               Line("00U:", ChannelTextField(reserved, 32) + ChannelTextField(recipient, 128) +
                                ChannelTextField(text, 500)),
               answer);
}
int32_t BuildCarrierRequest(const TCmdSection& s, bool on, TCmdAnswer& answer) {
    return One(s, Line("00a:", on ? "01" : "00"), answer);
}
// The letter W has no reserved field; the text is the whole body.
int32_t BuildLogTextRequest(const TCmdSection& s, const UnicodeString& text, TCmdAnswer& answer) {
    return One(s, Line("00W:", ChannelTextField(text, 500)), answer);
}
int32_t BuildDisconnectRequest(const TCmdSection& s, const UnicodeString& reserved1, const UnicodeString& reserved2,
                               TCmdAnswer& answer) {
    // Two empty reserved fields give the literal "0000", the only body the parser accepts for T.
    if (reserved1.empty() && reserved2.empty()) return One(s, Line("00T:", "0000"), answer);
    return One(s, Line("00T:", ChannelTextField(reserved1) + ChannelTextField(reserved2)), answer);
}
// Mute and unmute share the letter D and differ in the final flag, '1' or '0'. Block and unblock
// do the same with E.
int32_t BuildMuteRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                         int32_t seconds, TCmdAnswer& answer) {
    return One(s, Line("00D:", MuteBody(reserved, clientId, seconds, '1')), answer);
}
int32_t BuildBlockRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                          int32_t seconds, TCmdAnswer& answer) {
    return One(s, Line("00E:", MuteBody(reserved, clientId, seconds, '1')), answer);
}
// Passes 0 seconds, because the parser expects the field even where no duration applies.
int32_t BuildUnmuteRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                           TCmdAnswer& answer) {
    return One(s, Line("00D:", MuteBody(reserved, clientId, 0, '0')), answer);
}
int32_t BuildUnblockRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                            TCmdAnswer& answer) {
    return One(s, Line("00E:", MuteBody(reserved, clientId, 0, '0')), answer);
}
// Adding and removing share the letter F; the last character, "1" or "0", decides. G and H below
// work the same way with an e-mail in place of the client id.
int32_t BuildAdminAddRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                             TCmdAnswer& answer) {
    return One(s, Line("00F:", ChannelTextField(reserved) + ChannelTextField(clientId) + "1"), answer);
}
int32_t BuildAdminDelRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                             TCmdAnswer& answer) {
    return One(s, Line("00F:", ChannelTextField(reserved) + ChannelTextField(clientId) + "0"), answer);
}
int32_t BuildRightAddRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& email,
                             TCmdAnswer& answer) {
    return One(s, Line("00G:", ChannelTextField(reserved) + ChannelTextField(email) + "1"), answer);
}
int32_t BuildRightDelRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& email,
                             TCmdAnswer& answer) {
    return One(s, Line("00G:", ChannelTextField(reserved) + ChannelTextField(email) + "0"), answer);
}
int32_t BuildRightMarkRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& email,
                              TCmdAnswer& answer) {
    return One(s, Line("00H:", ChannelTextField(reserved) + ChannelTextField(email) + "1"), answer);
}
int32_t BuildRightUnmarkRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& email,
                                TCmdAnswer& answer) {
    return One(s, Line("00H:", ChannelTextField(reserved) + ChannelTextField(email) + "0"), answer);
}
// The flag follows the reserved field directly as a bare character without a length prefix.
int32_t BuildConnEnableRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer) {
    return One(s, Line("00K:", ChannelTextField(reserved) + "1"), answer);
}
int32_t BuildConnDisableRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer) {
    return One(s, Line("00K:", ChannelTextField(reserved) + "0"), answer);
}
// The same letter with '?' for the flag asks for the state, and the reply is then a counted list
// instead of a status line.
int32_t BuildConnStatusRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer,
                               TCmdLines& lines) {
    return List(s, Line("00K:", ChannelTextField(reserved) + "?"), answer, lines);
}
int32_t BuildTalkEnableRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer) {
    return One(s, Line("00L:", ChannelTextField(reserved) + "1"), answer);
}
int32_t BuildTalkDisableRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer) {
    return One(s, Line("00L:", ChannelTextField(reserved) + "0"), answer);
}
int32_t BuildTalkStatusRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer,
                               TCmdLines& lines) {
    return List(s, Line("00L:", ChannelTextField(reserved) + "?"), answer, lines);
}
// Here the client id comes before the reserved field, unlike in the other requests. The seconds go
// out as a bare hex number at the end, not as the decimal text field of the mute request.
int32_t BuildMoveRequest(const TCmdSection& s, const UnicodeString& clientId, const UnicodeString& reserved,
                         const UnicodeString& network, int32_t seconds, TCmdAnswer& answer) {
    return One(s,
               Line("00S:", ChannelTextField(clientId) + ChannelTextField(reserved) + ChannelTextField(network) +
                                EncodeHexLengthNonNeg(seconds)),
               answer);
}
int32_t BuildNoticeRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& text,
                           TCmdAnswer& answer) {
    if (reserved.empty()) return One(s, Line("00I:", "00" + ChannelTextField(text)), answer);
    UnicodeString t = TrimU(text);
    // The cut can leave blanks at the new end, hence the second trim below. If it splits a
    // surrogate pair, ChannelTextField turns the remaining half into U+FFFD.
    if (t.size() > 500) t.resize(500);
    return One(s, Line("00I:", ChannelTextField(reserved) + ChannelTextField(TrimU(t))), answer);
}
int32_t BuildNoticeClearRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer) {
    if (reserved.empty()) return One(s, Line("00J:"), answer);
    return One(s, Line("00J:", ChannelTextField(reserved)), answer);
}
// This and the requests below carry no arguments; the letter alone tells them apart.
int32_t BuildPidRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines) {
    return List(s, Line("00X:"), answer, lines);
}
int32_t BuildUptimeRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines) {
    return List(s, Line("00R:"), answer, lines);
}
int32_t BuildClientListRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines) {
    return List(s, Line("00C:"), answer, lines);
}
int32_t BuildReopenLogRequest(const TCmdSection& s, TCmdAnswer& answer) { return One(s, Line("00M:"), answer); }
int32_t BuildStopRequest(const TCmdSection& s, TCmdAnswer& answer) { return One(s, Line("00B:"), answer); }

// ---- Printing ----

namespace {
// Used for messages, where a failed write is not reported. The newline is written only after the
// complete text.
void WriteOutputLine(std::FILE* stream, const TAnsiUnicodeConverter& conv, const UnicodeString& text) {
    const AnsiString bytes = conv.UnicodeToAnsi(text);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size()) std::fputc('\n', stream);
    std::fflush(stream);
}

UnicodeString WidenAscii(const char* p) {
    UnicodeString r;
    // The cast to unsigned keeps a byte above 0x7F from being sign-extended: where char is signed,
    // 0xE9 would become 0xFFE9.
    for (; *p; ++p) r.push_back(static_cast<unsigned char>(*p));
    return r;
}
}  // namespace

// Prints "what: reason" for a failure and nothing for success, and returns the exit code.
int32_t PrintCommandOutcome(int32_t socketError, uint8_t answer, const UnicodeString& what,
                            TConverterPlatformObject platformObject, const UnicodeString& charsetName,
                            std::FILE* stream) {
    TAnsiUnicodeConverter conv;
    conv.SetPlatformObject(platformObject);
    conv.SetCharset(charsetName);
    // Checked before the answer, which has no meaning when the exchange ended in a socket error.
    if (socketError != 0) {
        UnicodeString sys;
        Utf8StrToUnicode(sys, OsErrorText(socketError));
        WriteOutputLine(stream, conv, what + u": " + FormatSocketError(socketError, sys));
        return 16;
    }
    if (answer != ksca_OK) {
        WriteOutputLine(stream, conv, what + u": " + WidenAscii(ChannelAnswerText(answer)));
        return AnswerExitCode(answer);
    }
    return 0;
}

// Writes each line of the list in the output charset. Write errors are not caught here, unlike in
// PrintClientList, so the caller has to deal with them.
int32_t PrintAnswerList(const TKAVChannelCommandAnswerList& lines, TConverterPlatformObject platformObject,
                        const UnicodeString& charsetName, std::FILE* stream) {
    TAnsiUnicodeConverter conv;
    conv.SetPlatformObject(platformObject);
    conv.SetCharset(charsetName);
    for (const AnsiString& l : lines) {
        UnicodeString u;
        Utf8StrToUnicode(u, l);
        AnsiString bytes = conv.UnicodeToAnsi(u);
        bytes.push_back('\n');
        // A short write may leave errno at 0; EIO then stands in so that the error is never
        // reported as success.
        if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
            RaiseFileWriteError(errno ? errno : EIO, "standard output");
    }
    // The stream may be buffered, so a full disk or a closed pipe may show up only at the flush.
    // Without this check the loss would go unnoticed.
    if (std::fflush(stream) != 0) RaiseFileWriteError(errno ? errno : EIO, "standard output");
    return 0;
}

// Parses each received line into a record and prints it as one row with the given delimiter.
// Exceptions derived from std::exception end the list with a message on errorStream and exit code
// 17; rows already written stay written.
int32_t PrintClientList(const TKAVChannelCommandAnswerList& lines, char16_t delimiter,
                        TConverterPlatformObject platformObject, const UnicodeString& charsetName,
                        std::FILE* stream, std::FILE* errorStream) {
    TAnsiUnicodeConverter conv;
    conv.SetPlatformObject(platformObject);
    conv.SetCharset(charsetName);
    try {
        TStringBldU row;
        row.Init(256);
        for (const AnsiString& l : lines) {
            TKAVClientRec rec;
            // Cleared for each line before parsing, so that a field missing from the line shows as
            // empty.
            ClearClientRec(rec);
            ParseClientLineTLV(l.data(), static_cast<int32_t>(l.size()), rec, nullptr);
            // The builder is reused for all rows; resetting its length drops the previous row.
            row.Length = 0;
            FormatClientRec(row, rec, delimiter, "VMLOCBDNI");
            AnsiString bytes = conv.UnicodeToAnsi(row.ToString());
            bytes.push_back('\n');
            if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
                RaiseFileWriteError(errno ? errno : EIO, "standard output");
        }
        if (std::fflush(stream) != 0) RaiseFileWriteError(errno ? errno : EIO, "standard output");
    } catch (const std::exception& e) {
        UnicodeString why;
        Utf8StrToUnicode(why, e.what());
        WriteOutputLine(errorStream, conv, u"ERROR: list: " + why);
        return 17;
    }
    return 0;
}

}  // namespace nuv
