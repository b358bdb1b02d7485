// The start-up checks, one table per check: the configuration that fails,
// its exit code and its message; a configuration that passes changes
// nothing but what the check is meant to change.
#include "app/nuv_kav_cli_startup.h"

#include "app/nuv_kav_cli_cmdline.h"
#include "app/nuv_kav_cli_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/nuv_ascii_str.h"
#include "tests/app/test_setup.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// Lets the rows and checks below pass std::string paths and command names where the setup record
// takes a UnicodeString.
UnicodeString W(const std::string& s) { return WidenA(s); }

using test::GoodSetup;

// The exit code and message of a check, or -1 and "" when it passed.
std::pair<int32_t, std::string> Outcome(const std::function<void()>& check) {
    // Catches only the halt exception. Anything else a check throws escapes to GoogleTest and
    // fails the test, so it can't pass for an expected exit code.
    try {
        check();
    } catch (const EKAVHaltException& e) {
        return {e.ExitCode, e.Message()};
    }
    // -1 stands for "did not throw", so a row that expects a pass writes -1 and "" in the same
    // columns as a failing one.
    return {-1, ""};
}

// One row: change spoils a good setup in one respect, and the other fields hold what Outcome must
// return for it.
struct Case {
    const char* name;
    std::function<void(TKAVSetupData&)> change;
    int32_t exitCode;
    std::string message;
};

// Runs the check once per row and compares the whole message, so a changed word or quote in a
// message fails its row. The setup the check leaves behind is not looked at here.
void RunTable(const std::vector<Case>& cases, const std::function<void(TKAVSetupData&)>& check) {
    for (const Case& c : cases) {
        // The expectations below don't stop the loop, so the row's name is what tells one failure
        // from another.
        SCOPED_TRACE(c.name);
        // Built anew for each row, because both change and check may write to it and no fault may
        // carry over into the next row.
        TKAVSetupData s = GoodSetup();
        c.change(s);
        const auto [code, message] = Outcome([&] { check(s); });
        EXPECT_EQ(code, c.exitCode);
        EXPECT_EQ(message, c.message);
    }
}

// Callsign and operator name are judged as a pair: ".." with "-" fails and shows both joined as
// ".., -", while an empty callsign beside "Ann" passes. A city of two blanks is quoted as "", and
// the three characters of "#!%" appear as "***".
TEST(StartupChecks, Account) {
    const std::vector<Case> cases = {
        {"good", [](TKAVSetupData&) {}, -1, ""},
        {"punctuation-only callsign and name",
         [](TKAVSetupData& s) {
             s.Auth.Callsign = u"..";
             s.Auth.OperatorName = u"-";
         },
         2,
         "Config: Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are empty or wrong: "
         "\".., -\""},
        {"name alone is enough", [](TKAVSetupData& s) { s.Auth.Callsign = u""; }, -1, ""},
        {"city", [](TKAVSetupData& s) { s.Auth.City = u"  "; }, 2,
         "Config: Effective [Auth].City & [Auth].CityPart: City and city part are empty or wrong: \"\""},
        {"country", [](TKAVSetupData& s) { s.Auth.Country = u"?"; }, 2,
         "Config: Effective [Auth].Country: Country is empty or wrong: \"?\""},
        {"e-mail", [](TKAVSetupData& s) { s.Auth.EMailAddress = u""; }, 2,
         "Config: Effective [Auth].EMailAddress: E-mail address is empty or wrong: \"\""},
        {"password shows as asterisks", [](TKAVSetupData& s) { s.Auth.Password = u"#!%"; }, 2,
         "Config: Effective [Auth].Password: static password is empty or wrong: \"***\""},
        {"non-ASCII letters are significant", [](TKAVSetupData& s) { s.Auth.City = u"\u041c\u0438\u0440"; }, -1,
         ""},
    };
    RunTable(cases, [](TKAVSetupData& s) { CheckAccountSettings(s); });
}

TEST(StartupChecks, ServerManagerAndProxy) {
    // The checks run in this order and the first to throw ends the run, so a row has to leave the
    // other settings good to reach the message it expects. The false tells the manager check that
    // the command itself does not demand a manager.
    const auto all = [](TKAVSetupData& s) {
        CheckServerSettings(s);
        CheckManagerSettings(s, false);
        CheckProxySettings(s);
    };
    const std::vector<Case> cases = {
        {"good", [](TKAVSetupData&) {}, -1, ""},
        {"no server address", [](TKAVSetupData& s) { s.Server.ServerAddress.clear(); }, 2,
         "Config: [Server].ServerAddress: KAV server address is not defined"},
        {"no server port", [](TKAVSetupData& s) { s.Server.ServerPort = -1; }, 2,
         "Config: [Server].ServerPort: KAV server port is not defined"},
        {"forced backup without address", [](TKAVSetupData& s) { s.Server.BackupServerMode = bsm_FORCED; }, 2,
         "Config: [Server].ForcedBackupServerAddress: Forced backup server address is not defined"},
        {"forced backup without port",
         [](TKAVSetupData& s) {
             // The row before sets only this mode and is stopped at the address, although the port
             // is missing too. Here the address is given, so the check gets as far as the port.
             s.Server.BackupServerMode = bsm_FORCED;
             s.Server.ForcedBackupServerAddress = u"127.0.0.2";
         },
         2, "Config: [Server].ForcedBackupServerPort: Forced backup server port is not defined"},
        {"no manager address", [](TKAVSetupData& s) { s.Manager.ManagerAddress.clear(); }, 2,
         "Config: [Manager].ManagerAddress: KAVSystemManager address is not defined"},
        {"no manager port", [](TKAVSetupData& s) { s.Manager.ManagerPort = 0; }, 2,
         "Config: [Manager].ManagerPort: KAVSystemManager port is not defined"},
        {"manager unused without dynamic passwords",
         [](TKAVSetupData& s) {
             // The same cleared address fails in an earlier row; only the password mode set next
             // makes it acceptable.
             s.Manager.ManagerAddress.clear();
             s.Manager.DynamicPasswordMode = dpm_NO;
         },
         -1, ""},
        {"HTTP proxy without address", [](TKAVSetupData& s) { s.Internet.ProxyType = KAV_PROXY_TYPE_HTTP; }, 2,
         "Config: [Internet]: Proxy server address is not defined"},
        {"SOCKS5 proxy without port",
         [](TKAVSetupData& s) {
             // With type and address both set, the port is the one thing left to complain about.
             s.Internet.ProxyType = KAV_PROXY_TYPE_SOCKS5;
             s.Internet.ProxyAddress = u"127.0.0.1";
         },
         2, "Config: [Internet]: Proxy server port is not defined"},
        {"system proxy needs nothing", [](TKAVSetupData& s) { s.Internet.ProxyType = KAV_PROXY_TYPE_SYSTEM; }, -1,
         ""},
    };
    RunTable(cases, all);

    // register and dynpass need the manager even with dynamic passwords off.
    TKAVSetupData s = GoodSetup();
    // The same two changes pass in the table above, where the second argument is false; with true
    // they must halt with code 2.
    s.Manager.DynamicPasswordMode = dpm_NO;
    s.Manager.ManagerAddress.clear();
    EXPECT_EQ(Outcome([&] { CheckManagerSettings(s, true); }).first, 2);
}

TEST(StartupChecks, CommandChannel) {
    // Needs its own row type, since the outcome depends on the check flags as well as on the
    // setup. The last row has both channels on with equal ports 5 and 5, which the port check
    // would refuse; it passes because switching off comes first.
    struct ChannelCase {
        const char* name;
        bool enabled, ampEnabled;
        int32_t port, ampPort;
        TKAVCommandChannelChecks checks;
        int32_t exitCode;
        std::string message;
    } cases[] = {
        {"control command, channel off", false, false, 10022, 10020, {true, false, false}, 16,
         "Command channel is disabled in section [Command] of configuration file \"/etc/t.cfg\""},
        {"control command, channel on", true, false, 10022, 10020, {true, false, false}, -1, ""},
        {"daemon, equal ports", true, true, 10022, 10022, {false, false, true}, 16,
         "Command port and amplitude port are equal in section [Command]"},
        {"daemon, equal ports, amplitude off", true, false, 10022, 10022, {false, false, true}, -1, ""},
        {"daemon, bad command port", true, false, 0, 10020, {false, false, true}, 16,
         "Invalid command port value in section [Command]"},
        {"daemon, bad amplitude port", false, true, 10022, -1, {false, false, true}, 16,
         "Invalid amplitude port value in section [Command]"},
        {"tool: switched off, then nothing to check", true, true, 5, 5, {false, true, true}, -1, ""},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVSetupData s = GoodSetup();
        s.Command.CommandEnabled = c.enabled;
        s.Command.AmplitudeEnabled = c.ampEnabled;
        s.Command.CommandPort = c.port;
        s.Command.AmplitudePort = c.ampPort;
        // The path serves the message only: the "disabled" text names the configuration file.
        const auto [code, message] = Outcome([&] { CheckCommandChannel(s, c.checks, u"/etc/t.cfg"); });
        EXPECT_EQ(code, c.exitCode);
        EXPECT_EQ(message, c.message);
        // s is the record the check has just worked on, so this sees the change the check made and
        // not merely that it passed.
        if (c.checks.SwitchOff) {
            EXPECT_FALSE(s.Command.CommandEnabled || s.Command.AmplitudeEnabled);
        }
    }
}

class WritableFolders : public test::TempDirTest {
protected:
    WritableFolders() : TempDirTest("startup") {}
};

TEST_F(WritableFolders, WorkAndLogFolders) {
    TKAVSetupData s = GoodSetup();
    // WriteDir is still unset here, so the folder of the program is the one probed.
    s.System.ExeDir = W(dir_);
    EXPECT_EQ(Outcome([&] { CheckWorkDirWritable(s, ProbeFileWritable, ProbeDirWritable); }).first, -1);
    EXPECT_TRUE(Entries().empty()) << "the probes leave nothing behind";

    // ExeDir still names a good folder, so the failure below also shows that WriteDir, once set,
    // takes its place.
    s.System.WriteDir = W(P("missing"));
    const auto work = Outcome([&] { CheckWorkDirWritable(s, ProbeFileWritable, ProbeDirWritable); });
    EXPECT_EQ(work.first, 18);
    EXPECT_EQ(work.second, "Checking write permissions for working directory \"" + P("missing") +
                               "\": No such file or directory");

    // The missing part is the folder, and the message names "nolog" without the file name. The
    // exit code is 6, against 18 for the working folder.
    const auto log = Outcome([&] { CheckLogFileWritable(W(P("nolog/kavclient.log")), ProbeFileWritable); });
    EXPECT_EQ(log.first, 6);
    EXPECT_EQ(log.second,
              "Checking write permissions for LOG directory: " + P("nolog") + ": No such file or directory");

    EXPECT_EQ(Outcome([&] { CheckLogFileWritable(W(P("kavclient.log")), ProbeFileWritable); }).first, -1);
    // Compares the full listing, so it also shows that the failed probes created neither "missing"
    // nor "nolog".
    EXPECT_EQ(Entries(), std::vector<std::string>{"kavclient.log"}) << "the log file is created, empty";
    EXPECT_EQ(Get(P("kavclient.log")), "");
}

// The flag word of each command picks the checks: the same bad
// configuration stops one command and lets another through.
TEST_F(WritableFolders, CommandsPickTheirChecks) {
    // Most faults appear twice, with a command that must stop and one that must not. Only the
    // start of a message is held, which leaves out tails such as the system's error text for the
    // missing folder. The "mute" row changes nothing, as GoodSetup never turns the channel on.
    struct Row {
        const char* command;
        const char* fault;
        std::function<void(TKAVSetupData&)> change;
        int32_t exitCode;
        const char* messageStart;
    } rows[] = {
        {"debug", "punctuation callsign", [](TKAVSetupData& s) { s.Auth.Callsign = u"!"; s.Auth.OperatorName = u""; },
         2, "Config: Effective [Auth].Callsign"},
        {"audio", "punctuation callsign", [](TKAVSetupData& s) { s.Auth.Callsign = u"!"; s.Auth.OperatorName = u""; },
         -1, ""},
        {"debug", "forced backup without address", [](TKAVSetupData& s) { s.Server.BackupServerMode = bsm_FORCED; },
         2, "Config: [Server].ForcedBackupServerAddress"},
        {"down", "forced backup without address", [](TKAVSetupData& s) { s.Server.BackupServerMode = bsm_FORCED; },
         -1, ""},
        {"register", "no manager, dynamic passwords off",
         [](TKAVSetupData& s) {
             // Same fault as in the "debug" row that follows; "register" needs the manager
             // whatever the password mode.
             s.Manager.DynamicPasswordMode = dpm_NO;
             s.Manager.ManagerAddress.clear();
         },
         2, "Config: [Manager].ManagerAddress"},
        {"debug", "no manager, dynamic passwords off",
         [](TKAVSetupData& s) {
             s.Manager.DynamicPasswordMode = dpm_NO;
             s.Manager.ManagerAddress.clear();
         },
         -1, ""},
        {"mute", "channel off", [](TKAVSetupData&) {}, 16, "Command channel is disabled"},
        {"daemon", "equal ports",
         [](TKAVSetupData& s) {
             s.Command.CommandEnabled = s.Command.AmplitudeEnabled = true;
             // Copies the port instead of writing a number, so the two are equal whatever the
             // default is.
             s.Command.AmplitudePort = s.Command.CommandPort;
         },
         16, "Command port and amplitude port are equal"},
        {"debug", "working folder missing", [](TKAVSetupData& s) { s.System.WriteDir = u"/nonexistent/dir"; }, 18,
         "Checking write permissions for working directory \"/nonexistent/dir\": "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.command) + ": " + r.fault);
        const uint8_t code = FindCommandAlias(W(r.command));
        // Zero means the name is no known command. ASSERT ends the test here, before the record
        // looked up by this code is dereferenced below.
        ASSERT_NE(code, 0);
        TKAVSetupData s = GoodSetup();
        // Set before the row's change, so that each row starts with a writable working folder and
        // may still point WriteDir elsewhere.
        s.System.ExeDir = W(dir_);
        r.change(s);
        // The flags come from the real command record, so changing a command's flag word shows up
        // here.
        const auto [exitCode, message] = Outcome([&] { RunStartupChecks(FindCommandRecord(code)->Flags, s, u"/etc/t.cfg"); });
        EXPECT_EQ(exitCode, r.exitCode);
        // rfind from position 0 is a "starts with" test. An empty messageStart matches any text,
        // so in the passing rows it is the exit code of -1 that proves the pass.
        EXPECT_EQ(message.rfind(r.messageStart, 0), 0u) << message;
    }
}

}  // namespace
}  // namespace nuv
