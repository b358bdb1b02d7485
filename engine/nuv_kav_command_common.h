// What both ends of the local command channel share, and its client side.
//
// The channel: one request line ("00" + letter + ':' + body + CR LF) on the
// daemon's loopback command port, one answer word or a counted list of
// lines back. The daemon side is engine/nuv_kav_cli_cmd_thread; this unit
// holds the answer words, the peer-owner check both sides make, and the
// command-line client (TKAVCommandCommunicator, one per request, the
// request builders and the printing of outcomes).
//
// Threads: the client runs in the command-line process's main thread; the
// free functions hold no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_waiter2_socket.h"
#include "net/nuv_kav_cli_proto_types.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_conn_params.h"

namespace nuv {

class TTCPBlockSocket;
class TBlockSocket;

// ---- Answers --------------------------------------------------------------

// The bytes the daemon writes for an answer code, CR LF included; nullptr
// for the codes without a word (1, 2, 4, 11) and for values above 17.
const char* ChannelAnswerWireWord(uint8_t answer) noexcept;
// The whole (already trimmed) line equals a wire word without its CR LF.
bool MatchAnswerWord(const AnsiString& line, TKAVChannelCommandAnswer& answer);
// "OK", "No answer", ... ; "Unknown answer" above 17.
const char* ChannelAnswerText(uint8_t answer) noexcept;
int32_t AnswerExitCode(uint8_t answer) noexcept;

// Writes "-BUSY\r\n" (result ignored) and closes the descriptor (-1 after).
void SendBusyAndClose(int32_t& descriptor) noexcept;

// ---- Peer owner -----------------------------------------------------------
// A loopback TCP port is open to every local account and TCP carries no
// credentials, so each end looks up who owns the socket at the other end of
// its connection: the socket whose local address is our peer's and whose
// peer is our local address.

// Through the sock_diag netlink interface; false when it is not there or
// knows no such socket.
bool FindPeerOwnerBySockDiag(int32_t descriptor, uint32_t& uid);
// Through /proc/net/tcp or /proc/net/tcp6; false when not found.
bool FindPeerOwnerByProcNet(int32_t descriptor, uint32_t& uid);
// The first of the two that finds the owner.
bool FindPeerSocketOwner(int32_t descriptor, uint32_t& uid);

struct TChannelPeerCheck {
    bool Allowed = false;  // the owner is this process's effective uid or root
    bool Found = false;    // an owner was found at all
    uint32_t Uid = 0;      // valid when Found
};
TChannelPeerCheck CheckChannelPeer(int32_t descriptor);

// ---- Client side ----------------------------------------------------------

using TKAVChannelCommandAnswerList = std::vector<AnsiString>;

// Counted list answers above this many lines are not believed.
inline constexpr int32_t MaxChannelListLines = 100000;
// Time each line of a list answer adds to the read time-out.
inline constexpr int32_t ChannelListLineMs = 10;

// One exchange with the daemon's command port: created from the [Command]
// section, used once, freed.
class TKAVCommandCommunicator {
public:
    explicit TKAVCommandCommunicator(const TSection_Command& section);
    ~TKAVCommandCommunicator();
    TKAVCommandCommunicator(const TKAVCommandCommunicator&) = delete;
    TKAVCommandCommunicator& operator=(const TKAVCommandCommunicator&) = delete;

    // Each returns the socket error code (0: answer is valid). A port held
    // by another user gives ksca_Denied and sends nothing.
    int32_t ExchangeOne(const AnsiString& requestLine, TKAVChannelCommandAnswer& answer);
    int32_t ExchangeList(const AnsiString& requestLine, TKAVChannelCommandAnswer& answer,
                         TKAVChannelCommandAnswerList& lines);

    TKAVConnectionParams Params;
    int32_t Port = 0;
    bool SectionPreferIPv4 = true;
    uint8_t IPVersion = 0;

private:
    // Steps up to the sent request; false when the exchange ends there
    // (error set, or answer set to ksca_Denied).
    bool ConnectAndSend(const AnsiString& requestLine, bool hookReads, int32_t& error,
                        TKAVChannelCommandAnswer& answer);
    bool HookWait(uint8_t mask, uint32_t timeout, int32_t& err);
    void HookSocketCreated(int32_t descriptor);
    void UnregisterSocket();

    std::unique_ptr<TWaiter2Socket> waiter_;
    std::unique_ptr<TTCPBlockSocket> socket_;
    TWaiter2Resource* waitResource_ = nullptr;
};

int32_t SendCommandOne(const TSection_Command& section, const AnsiString& requestLine,
                       TKAVChannelCommandAnswer& answer);
int32_t SendCommandList(const TSection_Command& section, const AnsiString& requestLine,
                        TKAVChannelCommandAnswer& answer, TKAVChannelCommandAnswerList& lines);

// The length-prefixed field of the UTF-8 form of the first maxChars
// characters (maxChars < 0: all). Characters beyond U+FFFF become U+FFFD
// first: the daemon takes no 4-byte UTF-8 character.
AnsiString ChannelTextField(const UnicodeString& text, int32_t maxChars = -1);

// Builders: each makes its request line and runs its exchange; the result
// is the socket error code (-1: a value that is not sent).
using TCmdSection = TSection_Command;
using TCmdAnswer = TKAVChannelCommandAnswer;
using TCmdLines = TKAVChannelCommandAnswerList;
int32_t BuildNetworkNameRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines);
int32_t BuildNetworksRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines);
int32_t BuildRadioStatusRequest(const TCmdSection& s, uint8_t which, TCmdAnswer& answer, TCmdLines& lines);
int32_t BuildRadioControlRequest(const TCmdSection& s, uint8_t value, TCmdAnswer& answer);
int32_t BuildMessageRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& recipient,
                            const UnicodeString& text, TCmdAnswer& answer);
int32_t BuildCarrierRequest(const TCmdSection& s, bool on, TCmdAnswer& answer);
int32_t BuildLogTextRequest(const TCmdSection& s, const UnicodeString& text, TCmdAnswer& answer);
int32_t BuildDisconnectRequest(const TCmdSection& s, const UnicodeString& reserved1, const UnicodeString& reserved2,
                               TCmdAnswer& answer);
int32_t BuildMuteRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                         int32_t seconds, TCmdAnswer& answer);
int32_t BuildBlockRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                          int32_t seconds, TCmdAnswer& answer);
int32_t BuildUnmuteRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                           TCmdAnswer& answer);
int32_t BuildUnblockRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                            TCmdAnswer& answer);
int32_t BuildAdminAddRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                             TCmdAnswer& answer);
int32_t BuildAdminDelRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& clientId,
                             TCmdAnswer& answer);
int32_t BuildRightAddRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& email,
                             TCmdAnswer& answer);
int32_t BuildRightDelRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& email,
                             TCmdAnswer& answer);
int32_t BuildRightMarkRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& email,
                              TCmdAnswer& answer);
int32_t BuildRightUnmarkRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& email,
                                TCmdAnswer& answer);
int32_t BuildConnEnableRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer);
int32_t BuildConnDisableRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer);
int32_t BuildConnStatusRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer,
                               TCmdLines& lines);
int32_t BuildTalkEnableRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer);
int32_t BuildTalkDisableRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer);
int32_t BuildTalkStatusRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer,
                               TCmdLines& lines);
int32_t BuildMoveRequest(const TCmdSection& s, const UnicodeString& clientId, const UnicodeString& reserved,
                         const UnicodeString& network, int32_t seconds, TCmdAnswer& answer);
int32_t BuildNoticeRequest(const TCmdSection& s, const UnicodeString& reserved, const UnicodeString& text,
                           TCmdAnswer& answer);
int32_t BuildNoticeClearRequest(const TCmdSection& s, const UnicodeString& reserved, TCmdAnswer& answer);
int32_t BuildPidRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines);
int32_t BuildUptimeRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines);
int32_t BuildClientListRequest(const TCmdSection& s, TCmdAnswer& answer, TCmdLines& lines);
int32_t BuildReopenLogRequest(const TCmdSection& s, TCmdAnswer& answer);
int32_t BuildStopRequest(const TCmdSection& s, TCmdAnswer& answer);

// Prints "<what>: <socket error or answer text>" to `stream` (the main
// program's error text stream) in the output charset and returns the exit
// code; nothing for an OK answer (0).
int32_t PrintCommandOutcome(int32_t socketError, uint8_t answer, const UnicodeString& what,
                            TConverterPlatformObject platformObject, const UnicodeString& charsetName,
                            std::FILE* stream = stdout);
// Each line, decoded from UTF-8, in the output charset with LF; 0. A write
// error raises the file-write exception.
int32_t PrintAnswerList(const TKAVChannelCommandAnswerList& lines, TConverterPlatformObject platformObject,
                        const UnicodeString& charsetName, std::FILE* stream = stdout);
// Each line of a client-list answer as one row of the columns status, muted,
// LO, name, city, band and channel, description, country and id, separated
// by the delimiter, in the output charset with LF; 0. A line that does not
// parse or a write error stops the printing with "ERROR: list: " and the
// reason on errorStream; 17.
int32_t PrintClientList(const TKAVChannelCommandAnswerList& lines, char16_t delimiter,
                        TConverterPlatformObject platformObject, const UnicodeString& charsetName,
                        std::FILE* stream = stdout, std::FILE* errorStream = stdout);

}  // namespace nuv
