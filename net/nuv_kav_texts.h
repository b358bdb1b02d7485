// The fixed English words of the client's event and log lines. Each is
// used exactly as written, trailing blanks included.
#pragma once

#include "foundation/nuv_rtl.h"

namespace nuv {

// Login answers and password kinds.
UnicodeString MsgWrongAuthDataOrPassword();
UnicodeString MsgAccountIsBlocked();
UnicodeString MsgAccountIsAlreadyConnected();
// One text for two causes, so the line does not say which applied; MsgAccountIsBlocked names the
// first alone.
UnicodeString MsgAccountIsBlockedOrInvalidPassword();
UnicodeString MsgUnknownServerError();
// This and MsgDynamic are bare words; a caller that puts them in a sentence supplies the spacing.
UnicodeString MsgStatic();
UnicodeString MsgDynamic();

// Protocol and connection errors.
UnicodeString MsgNoServerVersionTag();
UnicodeString MsgInvalidServerVersion();
UnicodeString MsgNoAccessLevelTag();
UnicodeString MsgNoControlValueTag();
UnicodeString MsgInvalidControlValue();
UnicodeString MsgInvalidDefaultProxy();
UnicodeString MsgInvalidProxyType();
UnicodeString MsgInvalidServerResponse();
UnicodeString MsgPeerDisconnected();
UnicodeString MsgReadTimedOut();
UnicodeString MsgWriteTimedOut();

// Connection progress.
UnicodeString MsgConnectingToProxyServer();
// Names no host or port. For the start of a connection, ConnectingToProxyText supplies them after
// MsgConnectingToProxyServer.
UnicodeString MsgConnectedToProxyServer();
UnicodeString MsgErrorOfConnectingToProxyServer();
UnicodeString MsgConnectingToSystemManager();
UnicodeString MsgConnectedToSystemManager();
UnicodeString MsgSystemManagerError();
// ConnectingToServerText starts with this text and is the one to use when host and port are to be
// shown.
UnicodeString MsgConnectingToServer();
UnicodeString MsgConnectedToServer();
UnicodeString MsgErrorOfConnectingToServer();
UnicodeString MsgDisconnecting();
UnicodeString MsgDisconnectedOk();
UnicodeString MsgProtocolIsInitiated();
UnicodeString MsgProtocolExtensions();
UnicodeString MsgServerProtocolError();
UnicodeString MsgServerAnswer();
// The fixed text followed directly by the e-mail address.
UnicodeString MsgNewStaticPasswordSent(const UnicodeString& email);

// Link time-outs and the connection time limit.
UnicodeString MsgServerTimedOut();
UnicodeString MsgSessionExpired();
UnicodeString MsgServerTimeoutHard();

// Receiving and transmitting.
UnicodeString MsgRxIsStarted();
// Stopped and aborted are separate texts; choose by how the reception ended, as the text carries
// no further reason.
UnicodeString MsgRxIsStopped();
UnicodeString MsgRxIsAborted();
UnicodeString MsgRxIsWaitingPlayStop();
UnicodeString MsgTxIsRequested();
UnicodeString MsgTxRequestIsDiscarded();
UnicodeString MsgTxIsRejected();
UnicodeString MsgTxIsApprovedAndStarted();
UnicodeString MsgTxDataEnded();
UnicodeString MsgTxIsStopped();
UnicodeString MsgTxHaveBeenAbortedByServer();
// Has no blank or colon at the end, so a detail added after it needs its own separator.
UnicodeString MsgTxStartedWaitEndOfTxData();

// Radio, audio and sounds.
UnicodeString MsgInvalidRadioInterfaceConfiguration();
UnicodeString MsgInvalidRadioInterfaceType();
UnicodeString MsgInvalidWireMode();
UnicodeString MsgCarrierOn();
UnicodeString MsgCarrierOff();
UnicodeString MsgAudioEngineWasReinitialized();
UnicodeString MsgRxBufferPoolUnderflow();
UnicodeString MsgAudioBufferPoolUnderflow();
// Already begins with a severity word, so a caller should not put another in front.
UnicodeString MsgAudioIsNotResponding();
UnicodeString MsgPlayBufferIsEmpty();
UnicodeString MsgSilentBlockIsInserted();
UnicodeString MsgRecorderFileIsWritten();
UnicodeString MsgServiceSoundIsStarted();
UnicodeString MsgServiceSoundIsStopped();
UnicodeString MsgExternalSoundIsStarted();
UnicodeString MsgExternalSoundIsStopped();
UnicodeString MsgExternalSoundIsAborted();
UnicodeString MsgInternal();
// This and MsgStopped have no subject; the caller adds what was started or stopped.
UnicodeString MsgStarted();
UnicodeString MsgStopped();

// Lists and text messages.
UnicodeString MsgNetworks();
UnicodeString MsgBlockedClients();
UnicodeString MsgMutedClients();
UnicodeString MsgAdministrators();
UnicodeString MsgAccessList();
UnicodeString MsgModes();
// Append the items directly; a further colon or blank would be doubled.
UnicodeString MsgNotices();
UnicodeString MsgPublic();
UnicodeString MsgPrivate();
UnicodeString MsgMessageFrom();
UnicodeString MsgAutomaticPrivateReplyIsSent();
// Needs a blank before the recipient, as MsgMessageFrom does before the sender.
UnicodeString MsgSentPrivateMessageTo();
UnicodeString MsgSentPublicMessage();

}  // namespace nuv
