// The station account the protocol, engine and command-channel tests log
// in with; each test picks its own password and charset.
#pragma once

#include "net/nuv_kav_types.h"

namespace nuv::test {

inline TKAVAccount StationAccount(const char16_t* password, const char16_t* charset) {
    TKAVAccount a;
    a.Callsign = u"R1ABC";
    a.OperatorName = u"Ann";
    a.EMailAddress = u"ann@example.org";
    a.City = u"Town";
    a.Country = u"Land";
    a.Password = password;
    a.CharsetName = charset;
    a.ClientType = clt_PC;
    return a;
}

}  // namespace nuv::test
