/*
 * Turns each kind of connection, protocol or proxy failure into a throw of its own exception
 * class. The message is put together as UTF-16 and passes through Msg just before the throw, so
 * conversion to the system charset happens in one place. Routines whose exception carries extra
 * fields build the object first, fill it and then throw it.
 */
#include "net/nuv_kav_exception.h"

#include "foundation/nuv_fileutils.h"
#include "net/nuv_kav_texts.h"

namespace nuv {

namespace {

AnsiString Msg(const UnicodeString& text) { return UnicodeToSystemCharset(text); }

// The cast matters where char is signed: byte 0xE9 becomes unit 0x00E9, while without it the sign
// would spread and give 0xFFE9.
UnicodeString WidenBytes(const AnsiString& s) {
    UnicodeString r;
    r.reserve(s.size());
    for (char c : s) r.push_back(static_cast<unsigned char>(c));
    return r;
}

}  // namespace

void RaiseConnectError(const UnicodeString& text) { throw EKAVErrorConnectError(Msg(text)); }

void RaisePeerDisconnected() { throw EKAVErrorPeerDisconnected(Msg(MsgPeerDisconnected())); }

// Same class as RaisePeerDisconnected, so a handler that goes by class treats both alike; only the
// text differs.
void RaisePeerDisconnectedText(const UnicodeString& text) {
    throw EKAVErrorPeerDisconnected(Msg(text));
}

void RaiseReadTimedout() { throw EKAVErrorReadTimedout(Msg(MsgReadTimedOut())); }

void RaiseWriteTimedout() { throw EKAVErrorWriteTimedout(Msg(MsgWriteTimedOut())); }

void RaiseReadError(const UnicodeString& socketErrorText) {
    throw EKAVErrorRead(Msg(u"Read error: " + socketErrorText));
}

void RaiseWriteError(const UnicodeString& socketErrorText) {
    throw EKAVErrorWrite(Msg(u"Write error: " + socketErrorText));
}

void RaiseProxyConnectError(uint8_t proxyType, const UnicodeString& text) {
    throw EKAVErrorProxyConnectError(proxyType, Msg(text));
}

void RaiseInvalidServerVersion(const AnsiString& version) {
    throw EKAVErrorInvalidServerVersion(
        Msg(MsgInvalidServerVersion() + u": \"" + WidenBytes(version) + u"\""));
}

void RaiseInvalidServerResponse(const UnicodeString& reason, const AnsiString& line) {
    UnicodeString text = MsgInvalidServerResponse() + u": " + reason;
    // An empty line adds nothing, so the message does not end in an empty pair of quotes.
    if (!line.empty()) text += u": \"" + WidenBytes(line) + u"\"";
    throw EKAVErrorInvalidServerResponse(Msg(text));
}

void RaiseAnswerWrong(const UnicodeString& message, const UnicodeString& password,
                      const UnicodeString& serverMessage) {
    EKAVErrorProtocolAnswerWrong e(Msg(message));
    // The password travels only in this field, apart from the message, so text made from the
    // message does not show it. The fields must be set before the throw, which copies the object.
    e.Password = password;
    e.ServerMessage = serverMessage;
    throw e;
}

void RaiseAnswerBlocked(const UnicodeString& message, const UnicodeString& serverMessage) {
    EKAVErrorProtocolAnswerBlocked e(Msg(message));
    e.ServerMessage = serverMessage;
    throw e;
}

void RaiseAnswerDupl(const UnicodeString& message, const UnicodeString& serverMessage) {
    EKAVErrorProtocolAnswerDupl e(Msg(message));
    e.ServerMessage = serverMessage;
    throw e;
}

void RaiseAnswerError(const UnicodeString& message, const UnicodeString& serverMessage) {
    EKAVErrorProtocolAnswerError e(Msg(message));
    e.ServerMessage = serverMessage;
    throw e;
}

void RaiseInvalidDefaultProxy() { throw EKAVErrorInvalidDefaultProxy(Msg(MsgInvalidDefaultProxy())); }

void RaiseInvalidProxyType() { throw EKAVErrorInvalidProxyType(Msg(MsgInvalidProxyType())); }

}  // namespace nuv
