/*
 * Checks the text name of a protocol state and the rights mask of an access level, each against a
 * small table that ends with a bare number instead of a named constant.
 */
#include "net/nuv_kav_cli_proto_types.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(ProtoTypes, StateNamesFollowTheValues) {
    struct Case { uint8_t state; const char16_t* name; } cases[] = {
        {PROTO_STATE_DISCONNECTED, u"PROTO_STATE_DISCONNECTED"},
        {PROTO_STATE_LOGIN_P2, u"PROTO_STATE_LOGIN_P2"},
        {PROTO_STATE_TX_REQ_WAITS_APPROVE, u"PROTO_STATE_TX_REQ_WAITS_APPROVE"},
        {PROTO_STATE_IDLE, u"PROTO_STATE_IDLE"},
        {12, u"PROTO_STATE_12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        EXPECT_EQ(ProtocolStateName(c.state), UnicodeString(c.name));
    }
}

TEST(ProtoTypes, RightsOfEachAccessLevel) {
    // The masks nest, as bit 1 is part of 7, and level 9 gets no rights at all.
    struct Case { uint8_t level; uint32_t rights; } cases[] = {
        {clpr_USER, 0}, {clpr_ADMIN, 1}, {clpr_NETOWNER, 7}, {clpr_SERVOWNER, 7}, {9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.level));
        EXPECT_EQ(ClientPrivilegeRights(c.level), c.rights);
    }
}

}  // namespace
}  // namespace nuv
