/*
 * Returns the fixed words of event and log lines, one literal per function. Each call builds a new
 * string, so a caller may extend its copy without touching later results. The functions share no
 * state and need no order of calls; MsgNewStaticPasswordSent is the one that takes an argument.
 * Some texts end in a colon and a blank for the caller to append to, while others are bare words.
 */
#include "net/nuv_kav_texts.h"

namespace nuv {

// Login answers and password kinds.
UnicodeString MsgWrongAuthDataOrPassword() { return u"WRONG AUTH DATA OR PASSWORD"; }
UnicodeString MsgAccountIsBlocked() { return u"ACCOUNT IS BLOCKED"; }
UnicodeString MsgAccountIsAlreadyConnected() { return u"ACCOUNT IS ALREADY CONNECTED"; }
UnicodeString MsgAccountIsBlockedOrInvalidPassword() { return u"ACCOUNT IS BLOCKED or INVALID PASSWORD"; }
UnicodeString MsgUnknownServerError() { return u"UNKNOWN SERVER ERROR"; }
UnicodeString MsgStatic() { return u"Static"; }
UnicodeString MsgDynamic() { return u"Dynamic"; }

// Protocol and connection errors.
UnicodeString MsgNoServerVersionTag() { return u"No server version tag"; }
// The wording keeps an absent tag ("No ...") apart from a value that cannot be used ("Invalid
// ..."). Version and control value have both forms, the access level just the first.
UnicodeString MsgInvalidServerVersion() { return u"Invalid server version"; }
UnicodeString MsgNoAccessLevelTag() { return u"No access level tag"; }
UnicodeString MsgNoControlValueTag() { return u"No control value tag"; }
UnicodeString MsgInvalidControlValue() { return u"Invalid control value"; }
UnicodeString MsgInvalidDefaultProxy() { return u"Invalid default proxy"; }
UnicodeString MsgInvalidProxyType() { return u"Invalid proxy type"; }
UnicodeString MsgInvalidServerResponse() { return u"Invalid server response"; }
UnicodeString MsgPeerDisconnected() { return u"Peer disconnected"; }
UnicodeString MsgReadTimedOut() { return u"Read timed out"; }
UnicodeString MsgWriteTimedOut() { return u"Write timed out"; }

// Connection progress.
UnicodeString MsgConnectingToProxyServer() { return u"Connecting to proxy-server"; }
UnicodeString MsgConnectedToProxyServer() { return u"Connected to proxy-server"; }
// Proxy and server failures read "Error of connecting to ...", while the system manager's text
// ends in "error", so a log search for one wording misses the other.
UnicodeString MsgErrorOfConnectingToProxyServer() { return u"Error of connecting to proxy-server"; }
UnicodeString MsgConnectingToSystemManager() { return u"Connecting to KAV System Manager"; }
UnicodeString MsgConnectedToSystemManager() { return u"Connected to KAV System Manager"; }
UnicodeString MsgSystemManagerError() { return u"KAV System Manager error"; }
// ConnectingToServerText in net/nuv_kav_types.cpp adds ": ", the host and port and " ..." after
// this text; punctuation added here would show up twice there.
UnicodeString MsgConnectingToServer() { return u"Connecting to KAV Server"; }
UnicodeString MsgConnectedToServer() { return u"Connected to KAV Server"; }
UnicodeString MsgErrorOfConnectingToServer() { return u"Error of connecting to KAV Server"; }
// The " ..." belongs to the text itself, unlike MsgConnectingToServer, whose dots come from
// ConnectingToServerText.
UnicodeString MsgDisconnecting() { return u"Disconnecting ..."; }
UnicodeString MsgDisconnectedOk() { return u"Disconnected OK"; }
UnicodeString MsgProtocolIsInitiated() { return u"KAV protocol is initiated"; }
UnicodeString MsgProtocolExtensions() { return u"KAV protocol extensions"; }
UnicodeString MsgServerProtocolError() { return u"KAV server protocol error"; }
UnicodeString MsgServerAnswer() { return u"KAV server answer"; }
// The address is appended as passed, with no trimming or check; an empty one leaves the text
// ending in ": ".
UnicodeString MsgNewStaticPasswordSent(const UnicodeString& email) {
    return u"A new static password was sent to the email: " + email;
}

// Link time-outs and the connection time limit.
UnicodeString MsgServerTimedOut() { return u"Server timed out"; }
UnicodeString MsgSessionExpired() { return u"Session expired"; }
// Worded differently from MsgServerTimedOut, so the two can be told apart in a log.
UnicodeString MsgServerTimeoutHard() { return u"Server timeout HARD"; }

// Receiving and transmitting.
UnicodeString MsgRxIsStarted() { return u"RX is started: "; }
// Complete as it stands, while MsgRxIsStarted ends in ": " for a detail to follow.
UnicodeString MsgRxIsStopped() { return u"RX is stopped"; }
UnicodeString MsgRxIsAborted() { return u"RX is aborted"; }
UnicodeString MsgRxIsWaitingPlayStop() { return u"RX is waiting play stop"; }
UnicodeString MsgTxIsRequested() { return u"TX is requested"; }
UnicodeString MsgTxRequestIsDiscarded() { return u"TX request is discarded"; }
UnicodeString MsgTxIsRejected() { return u"TX is rejected"; }
UnicodeString MsgTxIsApprovedAndStarted() { return u"TX is approved and started"; }
UnicodeString MsgTxDataEnded() { return u"TX data ended"; }
UnicodeString MsgTxIsStopped() { return u"TX is stopped"; }
UnicodeString MsgTxHaveBeenAbortedByServer() { return u"TX have been aborted by server"; }
UnicodeString MsgTxStartedWaitEndOfTxData() { return u"TX started wait end of TX data"; }

// Radio, audio and sounds.
UnicodeString MsgInvalidRadioInterfaceConfiguration() { return u"Invalid radio interface configuration"; }
UnicodeString MsgInvalidRadioInterfaceType() { return u"Invalid radio interface type"; }
UnicodeString MsgInvalidWireMode() { return u"Invalid wire mode"; }
UnicodeString MsgCarrierOn() { return u"Carrier ON"; }
UnicodeString MsgCarrierOff() { return u"Carrier OFF"; }
UnicodeString MsgAudioEngineWasReinitialized() { return u"Audio engine was reinitialized"; }
// The prefixes "RX: " and "Audio: " are what tells the two underflow lines apart.
UnicodeString MsgRxBufferPoolUnderflow() { return u"RX: Buffer pool underflow"; }
UnicodeString MsgAudioBufferPoolUnderflow() { return u"Audio: Buffer pool underflow"; }
// "FATAL: " is just part of the text; calling this neither throws nor stops anything.
UnicodeString MsgAudioIsNotResponding() { return u"FATAL: Audio is not responding: check your sound card or power supply"; }
UnicodeString MsgPlayBufferIsEmpty() { return u"Play buffer is empty"; }
UnicodeString MsgSilentBlockIsInserted() { return u"Silent block is inserted"; }
UnicodeString MsgRecorderFileIsWritten() { return u"RECORDER: file is written"; }
UnicodeString MsgServiceSoundIsStarted() { return u"Service sound is started"; }
UnicodeString MsgServiceSoundIsStopped() { return u"Service sound is stopped"; }
UnicodeString MsgExternalSoundIsStarted() { return u"External sound is started"; }
UnicodeString MsgExternalSoundIsStopped() { return u"External sound is stopped"; }
UnicodeString MsgExternalSoundIsAborted() { return u"External sound is aborted"; }
UnicodeString MsgInternal() { return u"INTERNAL"; }
UnicodeString MsgStarted() { return u"Started"; }
UnicodeString MsgStopped() { return u"Stopped"; }

// Lists and text messages.
UnicodeString MsgNetworks() { return u"Networks"; }
UnicodeString MsgBlockedClients() { return u"Blocked clients"; }
UnicodeString MsgMutedClients() { return u"Muted clients"; }
UnicodeString MsgAdministrators() { return u"Administrators"; }
UnicodeString MsgAccessList() { return u"Access list"; }
UnicodeString MsgModes() { return u"Modes"; }
// Ends in ": ", while the other list words in this group have no ending of their own.
UnicodeString MsgNotices() { return u"Notices: "; }
UnicodeString MsgPublic() { return u"Public"; }
UnicodeString MsgPrivate() { return u"Private"; }
// Starts in lower case, so it fits after another word, as in "Private message from"; the caller
// puts in the blanks on both sides.
UnicodeString MsgMessageFrom() { return u"message from"; }
UnicodeString MsgAutomaticPrivateReplyIsSent() { return u"Automatic private reply is sent"; }
UnicodeString MsgSentPrivateMessageTo() { return u"Sent private message to"; }
// Complete in itself, while MsgSentPrivateMessageTo needs a recipient after it.
UnicodeString MsgSentPublicMessage() { return u"Sent public message"; }

}  // namespace nuv
