// Exception classes of the connection and protocol layers, one raise
// routine per way in which each is raised. Handlers tell failures apart by
// class; everything else becomes "ClassName: message".
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EKAVError, Exception);

// Connection errors.
NUV_DECLARE_EXCEPTION(EKAVErrorConnection, EKAVError);
NUV_DECLARE_EXCEPTION(EKAVErrorConnectError, EKAVErrorConnection);
NUV_DECLARE_EXCEPTION(EKAVErrorReadTimedout, EKAVErrorConnection);
NUV_DECLARE_EXCEPTION(EKAVErrorWriteTimedout, EKAVErrorConnection);
NUV_DECLARE_EXCEPTION(EKAVErrorRead, EKAVErrorConnection);
NUV_DECLARE_EXCEPTION(EKAVErrorWrite, EKAVErrorConnection);
NUV_DECLARE_EXCEPTION(EKAVErrorPeerDisconnected, EKAVErrorConnection);

// Errors of a proxy; ProxyType is the proxy kind (2 HTTP, 3 SOCKS4,
// 4 SOCKS5).
class EKAVErrorConnectionProxy : public EKAVErrorConnection {
public:
    using EKAVErrorConnection::EKAVErrorConnection;
    const char* ClassName() const noexcept override { return "EKAVErrorConnectionProxy"; }
    uint8_t ProxyType = 0;
};

class EKAVErrorProxyConnectError : public EKAVErrorConnectionProxy {
public:
    EKAVErrorProxyConnectError(uint8_t proxyType, AnsiString message)
        : EKAVErrorConnectionProxy(std::move(message)) {
        ProxyType = proxyType;
    }
    const char* ClassName() const noexcept override { return "EKAVErrorProxyConnectError"; }
};

// Protocol errors.
NUV_DECLARE_EXCEPTION(EKAVErrorKAVProtocol, EKAVError);
NUV_DECLARE_EXCEPTION(EKAVErrorInvalidServerVersion, EKAVErrorKAVProtocol);
NUV_DECLARE_EXCEPTION(EKAVErrorInvalidServerResponse, EKAVErrorKAVProtocol);

// A refused login; ServerMessage is the server's message of the answer.
class EKAVErrorProtocolAnswerBlocked : public EKAVErrorKAVProtocol {
public:
    using EKAVErrorKAVProtocol::EKAVErrorKAVProtocol;
    const char* ClassName() const noexcept override { return "EKAVErrorProtocolAnswerBlocked"; }
    UnicodeString ServerMessage;
};
class EKAVErrorProtocolAnswerDupl : public EKAVErrorKAVProtocol {
public:
    using EKAVErrorKAVProtocol::EKAVErrorKAVProtocol;
    const char* ClassName() const noexcept override { return "EKAVErrorProtocolAnswerDupl"; }
    UnicodeString ServerMessage;
};
class EKAVErrorProtocolAnswerError : public EKAVErrorKAVProtocol {
public:
    using EKAVErrorKAVProtocol::EKAVErrorKAVProtocol;
    const char* ClassName() const noexcept override { return "EKAVErrorProtocolAnswerError"; }
    UnicodeString ServerMessage;
};
// Also carries the refused password, for the wrong-password event only; it
// is never part of the message.
class EKAVErrorProtocolAnswerWrong : public EKAVErrorKAVProtocol {
public:
    using EKAVErrorKAVProtocol::EKAVErrorKAVProtocol;
    const char* ClassName() const noexcept override { return "EKAVErrorProtocolAnswerWrong"; }
    UnicodeString Password;
    UnicodeString ServerMessage;
};

// Configuration of the proxy.
NUV_DECLARE_EXCEPTION(EKAVErrorInvalidDefaultProxy, EKAVError);
NUV_DECLARE_EXCEPTION(EKAVErrorInvalidProxyType, EKAVError);

// Messages are composed as UTF-16 and converted to the system charset.
[[noreturn]] void RaiseConnectError(const UnicodeString& text);
[[noreturn]] void RaisePeerDisconnected();
[[noreturn]] void RaisePeerDisconnectedText(const UnicodeString& text);
[[noreturn]] void RaiseReadTimedout();
[[noreturn]] void RaiseWriteTimedout();
[[noreturn]] void RaiseReadError(const UnicodeString& socketErrorText);
[[noreturn]] void RaiseWriteError(const UnicodeString& socketErrorText);
[[noreturn]] void RaiseProxyConnectError(uint8_t proxyType, const UnicodeString& text);
// The version text is quoted byte for byte (each byte one unit).
[[noreturn]] void RaiseInvalidServerVersion(const AnsiString& version);
// "Invalid server response: <reason>", then ": \"<line>\"" when the line is
// not empty (quoted byte for byte).
[[noreturn]] void RaiseInvalidServerResponse(const UnicodeString& reason, const AnsiString& line);
[[noreturn]] void RaiseAnswerWrong(const UnicodeString& message, const UnicodeString& password,
                                   const UnicodeString& serverMessage);
[[noreturn]] void RaiseAnswerBlocked(const UnicodeString& message, const UnicodeString& serverMessage);
[[noreturn]] void RaiseAnswerDupl(const UnicodeString& message, const UnicodeString& serverMessage);
[[noreturn]] void RaiseAnswerError(const UnicodeString& message, const UnicodeString& serverMessage);
[[noreturn]] void RaiseInvalidDefaultProxy();
[[noreturn]] void RaiseInvalidProxyType();

}  // namespace nuv
