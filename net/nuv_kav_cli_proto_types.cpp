/*
 * Gives protocol states a printable name and account levels their rights bits; values outside the
 * known ones still get an answer.
 */
#include "net/nuv_kav_cli_proto_types.h"

#include "foundation/nuv_types.h"

namespace nuv {

// Indexed by the state's value, so the order must follow the enum: entry 8 is PROTO_STATE_RX.
const char16_t* const KAVProtocolStateNames[PROTO_STATE_COUNT] = {
    u"PROTO_STATE_DISCONNECTED",
    u"PROTO_STATE_DISCONNECTING",
    u"PROTO_STATE_CONNECTING",
    u"PROTO_STATE_CONNECTING_IN_PROGRESS",
    u"PROTO_STATE_HANDSHAKING",
    u"PROTO_STATE_LOGIN_P1",
    u"PROTO_STATE_LOGIN_P2",
    u"PROTO_STATE_LOGIN_SEQ",
    u"PROTO_STATE_RX",
    u"PROTO_STATE_TX_REQ_WAITS_APPROVE",
    u"PROTO_STATE_TX",
    u"PROTO_STATE_IDLE",
};

UnicodeString ProtocolStateName(uint8_t state) {
    if (state < PROTO_STATE_COUNT) return KAVProtocolStateNames[state];
    return u"PROTO_STATE_" + IntToStrU(state);
}

// Owners get 7, which is 1 + 2 + 4; unknown levels get no rights.
uint32_t ClientPrivilegeRights(uint8_t level) {
    switch (level) {
        case clpr_ADMIN: return 1;
        case clpr_NETOWNER:
        case clpr_SERVOWNER: return 7;
        default: return 0;
    }
}

}  // namespace nuv
