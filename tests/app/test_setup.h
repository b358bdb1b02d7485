// A setup record that passes every start-up check: an account of plain
// values, a voice server and a system manager on the loopback. Shared by
// the tests of the start-up checks and of the tools.
#pragma once

#include "net/nuv_kav_cli_setup.h"

namespace nuv::test {

inline TKAVSetupData GoodSetup(const UnicodeString& password = u"pw", int32_t managerPort = 10025) {
    TKAVSetupData s;
    s.Auth.Callsign = u"N0CALL";
    s.Auth.OperatorName = u"Ann";
    s.Auth.EMailAddress = u"ann@example.org";
    s.Auth.City = u"Springfield";
    s.Auth.Country = u"Freedonia";
    s.Auth.BandChannel = u"145.500FM";
    s.Auth.Description = u"Repeater";
    s.Auth.Password = password;
    s.Auth.CharsetName = u"UTF-8";
    s.Auth.ClientType = clt_PC;
    s.Server.ServerAddress = u"127.0.0.1";
    s.Server.ServerPort = 5200;
    s.Manager.ManagerAddress = u"127.0.0.1";
    s.Manager.ManagerPort = managerPort;
    return s;
}

}  // namespace nuv::test
