// Small routines on raw descriptors that every layer shares: the one text
// form of a socket error, receive and send calls that fold the errno
// conventions of non-blocking descriptors into one error code and a byte
// count, the pending socket error, closing and resetting a descriptor
// variable, non-blocking mode, the system's error text, the host-and-port
// text, and the resolved host entry. Nothing here raises for a system
// error: each routine returns the errno value (0 = success).
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

// Code the socket layer uses for a host name without an address.
inline constexpr int32_t SockErrHostNotFound = -7;

// -7: "Socket error: Host not found" (the system text is not used); any
// other code: "Socket error (<code>): <system text>".
UnicodeString FormatSocketError(int32_t code, const UnicodeString& systemText);
AnsiString FormatSocketErrorA(int32_t code, const AnsiString& systemText);
// FormatSocketErrorA(code, OsErrorText(code)).
AnsiString FormatSocketErrorCodeA(int32_t code);
// The system's message for an errno value (thread-safe).
AnsiString OsErrorText(int32_t code);

// recv(). Data: count = n, 0. Peer closed (recv gave 0 bytes): count = 0,
// ECONNRESET; a length of 0 always gives that too. Would block (EAGAIN, EINPROGRESS):
// count = 0, 0. Other failure: count = 0, errno. An interrupted call is
// repeated.
int SockRecv(int32_t fd, void* buffer, int32_t length, int32_t flags, int32_t& count) noexcept;
// send() with MSG_NOSIGNAL added to flags. Success: count = n, 0. Would
// block (EAGAIN): count = 0, 0. Other failure: count = 0, errno. An
// interrupted call is repeated.
int SockSend(int32_t fd, const void* buffer, int32_t length, int32_t flags, int32_t& count) noexcept;
// getsockopt SO_ERROR: 0 and the pending error in `error`, or the errno of
// getsockopt (error untouched).
int SockPendingError(int32_t fd, int32_t& error) noexcept;
// Sets SO_REUSEADDR (result ignored), then closes: 0 or the errno of close.
int SockClose(int32_t fd) noexcept;
// -1: nothing, 0. Otherwise SockClose and fd = -1.
int SockCloseAndReset(int32_t& fd) noexcept;
// Unless -1: close() and fd = -1.
void CloseFdAndReset(int32_t& fd) noexcept;
// Adds O_NONBLOCK: 0 or the errno of the fcntl call that failed.
int SetFdNonBlocking(int32_t fd) noexcept;

// "[host]:port" for a host containing ':' (IPv6), else "host:port".
UnicodeString FormatHostPort(const UnicodeString& host, int32_t port);

// A resolved IPv4 host, owned by whoever asked for it.
class TNUVHostEntry {
public:
    UnicodeString HostName;              // official (canonical) name
    std::vector<UnicodeString> Aliases;  // in the system's order
    std::vector<uint32_t> Addresses;     // IPv4, network byte order, system's order
};

// Resolves an IPv4 host name (or dotted address) through the system's
// thread-safe resolver. IPv4 results only: never an IPv4-mapped address.
// None when the name does not resolve or is empty.
std::unique_ptr<TNUVHostEntry> LookupHostEntry(const AnsiString& name);
// Copies a system host record (IPv4 addresses only); none for none.
std::unique_ptr<TNUVHostEntry> HostEntryFromHostent(const struct hostent* he);

}  // namespace nuv
