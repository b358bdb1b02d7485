// Thin layer between the socket classes and the system's socket calls: the
// socket address record, call wrappers that return the system's plain
// result (-1 with errno on failure, never raising), and name resolution of
// host texts to address records and address texts.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

// An IPv4 or IPv6 socket address, 28 bytes, all unused bytes zero. An
// all-zero record is no address.
union SocketAddress {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
    uint8_t raw[28];
};
static_assert(sizeof(SocketAddress) == 28, "socket address record is 28 bytes");

// 16 for AF_INET, 28 for AF_INET6, else 0.
socklen_t AddressSize(const SocketAddress& a);
int32_t AddressFamily(const SocketAddress& a);
void ClearAddress(SocketAddress& a);

// errno of the calling thread.
int32_t SocketLastError();

// Descriptors are created close-on-exec.
int32_t SockCreate(int32_t family, int32_t type, int32_t protocol);
int32_t SockBind(int32_t s, const SocketAddress& a);
int32_t SockConnect(int32_t s, const SocketAddress& a);
int32_t SockListen(int32_t s, int32_t backlog);
int32_t SockAccept(int32_t s, SocketAddress& peer);
int32_t SockLocalName(int32_t s, SocketAddress& a);
int32_t SockPeerName(int32_t s, SocketAddress& a);
int32_t SockSendBuf(int32_t s, const void* buffer, int32_t length, int32_t flags);
int32_t SockRecvBuf(int32_t s, void* buffer, int32_t length, int32_t flags);
// sendto the address; recvfrom with the sender written to from.
int32_t SockSendTo(int32_t s, const void* buffer, int32_t length, int32_t flags, const SocketAddress& to);
int32_t SockRecvFrom(int32_t s, void* buffer, int32_t length, int32_t flags, SocketAddress& from);
int32_t SockShutdown(int32_t s, int32_t how);
int32_t SockSetOpt(int32_t s, int32_t level, int32_t name, const void* value, socklen_t length);
int32_t SockGetOpt(int32_t s, int32_t level, int32_t name, void* value, socklen_t& length);
int32_t SockIoctl(int32_t s, unsigned long request, void* argument);
int32_t SockCloseFd(int32_t s);
// Waits up to timeoutMs (-1: no limit) for the events (POLLIN, POLLOUT)
// on s: >0 ready, 0 timed out, -1 error (errno). An interrupted wait is
// resumed with the time left.
int32_t SockPoll(int32_t s, int16_t events, int32_t timeoutMs);
uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);
uint32_t HostToNet32(uint32_t v);
uint32_t NetToHost32(uint32_t v);
// The machine's host name (empty on failure).
AnsiString HostNameText();

// Address record from a host text and a port text (decimal or service
// name). family AF_INET, AF_INET6 or 0 (both, the preferred one first).
// Results: 0; -7 when the host has no address in the families tried (it
// never falls back to another host); EINVAL when the port is a decimal
// number above 65535.
int32_t FillSocketAddress(SocketAddress& a, const AnsiString& host, const AnsiString& port, int32_t family,
                          int32_t protocol, int32_t type, bool preferIP4);

// Address texts of a name: IPv4 first (dotted), then IPv6 (groups of four
// hex digits). Empty when the name resolves to nothing.
void ResolveNameToList(const AnsiString& name, int32_t family, int32_t protocol, int32_t type,
                       std::vector<AnsiString>& list);

// A decimal port text 0..65535 gives its number; a larger number -1; any
// other text is looked up in the services database for the protocol
// (IPPROTO_TCP: "tcp", IPPROTO_UDP: "udp"); 0 when it is not there.
int32_t ResolveServicePort(const AnsiString& port, int32_t family, int32_t protocol, int32_t type);

// Dotted IPv4; an IPv4-mapped IPv6 address dotted; other IPv6 in upper-case
// hex groups with the longest zero run as "::"; empty for other families.
AnsiString SocketAddressText(const SocketAddress& a);
uint16_t SocketAddressPort(const SocketAddress& a);
// 0 IPv4, 1 IPv4-mapped IPv6, 3 other IPv6.
uint8_t SocketAddressKind(const SocketAddress& a);

}  // namespace nuv
