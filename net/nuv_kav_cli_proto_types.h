// The protocol thread's state and the small value types it shares with the
// engine: the access level of the account, the answer codes of the local
// command channel and the lists the server sends besides the client list.
// Plain values; no thread owns them.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

enum TKAVProtocolState : uint8_t {
    PROTO_STATE_DISCONNECTED = 0,
    PROTO_STATE_DISCONNECTING = 1,
    PROTO_STATE_CONNECTING = 2,
    PROTO_STATE_CONNECTING_IN_PROGRESS = 3,
    PROTO_STATE_HANDSHAKING = 4,
    PROTO_STATE_LOGIN_P1 = 5,
    PROTO_STATE_LOGIN_P2 = 6,
    PROTO_STATE_LOGIN_SEQ = 7,
    PROTO_STATE_RX = 8,
    PROTO_STATE_TX_REQ_WAITS_APPROVE = 9,
    PROTO_STATE_TX = 10,
    PROTO_STATE_IDLE = 11,
};
constexpr int32_t PROTO_STATE_COUNT = 12;

// "PROTO_STATE_DISCONNECTED" ... "PROTO_STATE_IDLE", by value.
extern const char16_t* const KAVProtocolStateNames[PROTO_STATE_COUNT];
// The name of a state; "PROTO_STATE_<n>" for a value outside the table.
UnicodeString ProtocolStateName(uint8_t state);

// Access level of the account, from the login answer.
enum TKAVClientPrivilege : uint8_t {
    clpr_USER = 0,
    clpr_ADMIN = 1,
    clpr_NETOWNER = 2,
    clpr_SERVOWNER = 3,
};

// Rights bits of an access level: 0x1 mute and block, 0x2 administrators,
// 0x4 the owner's requests.
uint32_t ClientPrivilegeRights(uint8_t level);

// Answers of the local command channel. The protocol thread names the few
// it gives by their fsca_ names; the channel itself (engine/
// nuv_kav_command_common) uses the whole ksca_ set.
enum TKAVChannelCommandAnswer : uint8_t {
    fsca_OK = 0,
    fsca_NotSupported = 5,
    fsca_NotConnectedToServer = 10,
    fsca_NotAdmin = 12,
    fsca_NotOwner = 13,
    fsca_NoListMode = 14,

    ksca_OK = 0,
    ksca_NoAnswer = 1,
    ksca_Unknown = 2,
    ksca_NoNetwork = 3,
    ksca_InvalidParameter = 4,
    ksca_NotSupported = 5,
    ksca_NoClientOnline = 6,
    ksca_Fake = 7,
    ksca_Denied = 8,
    ksca_Busy = 9,
    ksca_NotConnectedToServer = 10,
    ksca_AnswerTimeout = 11,
    ksca_NotAdmin = 12,
    ksca_NotOwner = 13,
    ksca_NoListMode = 14,
    ksca_OperationError = 15,
    ksca_NoManager = 16,
    ksca_TooManyManagers = 17,
};

// One network of the server.
struct TKAVNetworkRec {
    UnicodeString Name;
};
using TKAVNetworksArray = std::vector<TKAVNetworkRec>;
using TKAVModesArray = std::vector<int32_t>;
using TKAVNoticesArray = std::vector<UnicodeString>;

// Durations and counts of the current reception or transmission.
struct TKAVTxStats {
    int32_t DurationMs = 0;
    int32_t AudioMs = 0;
    int32_t PassCount = 0;
    int32_t IdlePassCount = 0;
};

}  // namespace nuv
