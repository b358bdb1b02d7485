/*
 * Turns the results of system calls on raw descriptors into an errno value plus output parameters,
 * and builds error, address and host texts. Receive and send loop over interrupted calls and
 * report would-block as success with a count of 0, so a caller must look at both the code and the
 * count. Host lookups copy what the resolver returns into an entry the caller owns, with names
 * passed through IdnToUnicode. No state is shared between the routines.
 */
#include "foundation/nuv_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "foundation/nuv_idna.h"
#include "foundation/nuv_str_base.h"

namespace nuv {

namespace {

// Makes one unit from each char, which is right only for ASCII; the callers pass decimal digits
// from std::to_string.
UnicodeString WidenAscii(const std::string& s) {
    return UnicodeString(s.begin(), s.end());
}

}  // namespace

UnicodeString FormatSocketError(int32_t code, const UnicodeString& systemText) {
    if (code == SockErrHostNotFound) return u"Socket error: Host not found";
    return u"Socket error (" + WidenAscii(std::to_string(code)) + u"): " + systemText;
}

AnsiString FormatSocketErrorA(int32_t code, const AnsiString& systemText) {
    if (code == SockErrHostNotFound) return "Socket error: Host not found";
    return "Socket error (" + std::to_string(code) + "): " + systemText;
}

AnsiString FormatSocketErrorCodeA(int32_t code) {
    return FormatSocketErrorA(code, OsErrorText(code));
}

AnsiString OsErrorText(int32_t code) {
    char buf[256];
    // The GNU form returns either buf or a static text.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? AnsiString(text) : AnsiString();
}

int SockRecv(int32_t fd, void* buffer, int32_t length, int32_t flags, int32_t& count) noexcept {
    count = 0;
    // A negative length counts as 0; cast directly to size_t it would become a huge one.
    size_t len = length > 0 ? static_cast<size_t>(length) : 0;
    for (;;) {
        ssize_t n = recv(fd, buffer, len, flags);
        if (n > 0) {
            count = static_cast<int32_t>(n);
            return 0;
        }
        // End of stream sets no errno, so a code is supplied here; a result of 0 with count 0 is
        // thereby left to mean would-block.
        if (n == 0) return ECONNRESET;
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) {
            // A request for 0 bytes reads as closed (the BSD answer, which
            // callers expect), whether data waits or not; this kernel says
            // would-block when nothing waits.
            return len == 0 ? ECONNRESET : 0;
        }
        return e;
    }
}

int SockSend(int32_t fd, const void* buffer, int32_t length, int32_t flags, int32_t& count) noexcept {
    count = 0;
    size_t len = length > 0 ? static_cast<size_t>(length) : 0;
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a stream closed by the peer raises SIGPIPE, which by
        // default ends the process; with it the call fails with EPIPE.
        ssize_t n = send(fd, buffer, len, flags | MSG_NOSIGNAL);
        if (n >= 0) {
            count = static_cast<int32_t>(n);
            return 0;
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) return 0;
        return e;
    }
}

int SockPendingError(int32_t fd, int32_t& error) noexcept {
    int value = 0;
    socklen_t len = sizeof value;
    // Reading SO_ERROR also clears it, so a second call no longer sees the same error.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return errno;
    error = value;
    return 0;
}

int SockClose(int32_t fd) noexcept {
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Not repeated on EINTR: on this platform the descriptor is gone then.
    if (close(fd) != 0) return errno;
    return 0;
}

int SockCloseAndReset(int32_t& fd) noexcept {
    if (fd == -1) return 0;
    int r = SockClose(fd);
    // Reset even when close failed: the number may soon belong to another descriptor, which a
    // second close would hit.
    fd = -1;
    return r;
}

void CloseFdAndReset(int32_t& fd) noexcept {
    if (fd == -1) return;
    close(fd);
    fd = -1;
}

int SetFdNonBlocking(int32_t fd) noexcept {
    // F_SETFL replaces the status flags as a whole, so the current ones are read first and kept.
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1) return errno;
    if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) == -1) return errno;
    return 0;
}

UnicodeString FormatHostPort(const UnicodeString& host, int32_t port) {
    UnicodeString p = WidenAscii(std::to_string(port));
    // The brackets keep the port apart from the colons of the address: ::1 with port 80 gives
    // [::1]:80.
    if (host.find(u':') != UnicodeString::npos) return u"[" + host + u"]:" + p;
    return host + u":" + p;
}

std::unique_ptr<TNUVHostEntry> LookupHostEntry(const AnsiString& name) {
    if (name.empty()) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_INET;  // IPv4 only, so no mapped addresses
    hints.ai_socktype = SOCK_STREAM;  // one result per address
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        if (res) freeaddrinfo(res);
        return nullptr;
    }
    // Frees the resolver's list also when copying raises.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
    auto entry = std::make_unique<TNUVHostEntry>();
    // The resolver puts the canonical name in the first result only, so it is read before the
    // loop.
    const char* canon = res->ai_canonname ? res->ai_canonname : name.c_str();
    entry->HostName = IdnToUnicode(canon);
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr ||
            ai->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in)))
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        entry->Addresses.push_back(sin->sin_addr.s_addr);
    }
    if (entry->Addresses.empty()) return nullptr;
    return entry;
}

std::unique_ptr<TNUVHostEntry> HostEntryFromHostent(const struct hostent* he) {
    if (he == nullptr) return nullptr;
    auto entry = std::make_unique<TNUVHostEntry>();
    if (he->h_name) entry->HostName = IdnToUnicode(he->h_name);
    if (he->h_aliases)
        for (char** a = he->h_aliases; *a; ++a) entry->Aliases.push_back(IdnToUnicode(*a));
    // For another address family the entry is still returned, with its names but no addresses,
    // unlike LookupHostEntry, which gives nullptr when it finds none.
    if (he->h_addrtype == AF_INET && he->h_length == 4 && he->h_addr_list)
        for (char** a = he->h_addr_list; *a; ++a) {
            uint32_t v;
            memcpy(&v, *a, 4);
            entry->Addresses.push_back(v);
        }
    return entry;
}

}  // namespace nuv
