/*
 * Checks a loaded configuration before the program acts on it and ends the start-up at the first
 * setting or folder that cannot be used. Every refusal leaves as an EKAVHaltException carrying an
 * exit code and a message, so a check that returns has passed and later problems stay unreported
 * until the first is cured. RunStartupChecks picks the checks from the command's flag word and
 * passes one setup object through them. Two of them also change that object: the account check
 * converts its texts, and the command-channel check can switch the channel off.
 */
#include "app/nuv_kav_cli_startup.h"

#include "app/nuv_kav_cli_cmdline.h"
#include "app/nuv_kav_cli_params.h"
#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_fileutils.h"
#include "net/nuv_kav_cli_types.h"

namespace nuv {

namespace {

// Halt messages are AnsiString, so configuration texts and paths go through the system charset
// before they are joined to one.
AnsiString A(const UnicodeString& text) { return UnicodeToSystemCharset(text); }

void RequireSignificant(const UnicodeString& value, const char* message, bool hide = false) {
    if (CountSignificantChars(value) > 0) return;
    // One asterisk per character of the value replaces a hidden text, so the password itself never
    // gets into the exception message.
    const UnicodeString shown = hide ? UnicodeString(value.size(), u'*') : value;
    HaltConfigError(AnsiString(message) + "\"" + A(shown) + "\"");
}

}  // namespace

void HaltWithCode(int32_t exitCode, const AnsiString& message) { throw EKAVHaltException(exitCode, message); }

void HaltConfigError(const AnsiString& text) { throw EKAVHaltException(kExitConfig, "Config: " + text); }

void CheckAccountSettings(TKAVSetupData& setup) {
    // The conversion must come before the checks: they judge the converted texts, and the caller's
    // setup keeps them for whatever runs next.
    TAnsiUnicodeConverter converter;
    converter.SetCharset(setup.Auth.CharsetName);
    ConvertAccountTexts(setup.Auth, converter);
    const TKAVAccount& a = setup.Auth;
    // The joined or cleaned form is tested rather than the raw field, so a value that cleaning
    // reduces to nothing is refused just like an empty one.
    RequireSignificant(JoinCallsignNameText(a.Callsign, a.OperatorName),
                       "Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are empty or wrong: ");
    RequireSignificant(JoinCityText(a.City, a.CityPart),
                       "Effective [Auth].City & [Auth].CityPart: City and city part are empty or wrong: ");
    RequireSignificant(CleanCountryText(a.Country), "Effective [Auth].Country: Country is empty or wrong: ");
    RequireSignificant(CleanEMailText(a.EMailAddress),
                       "Effective [Auth].EMailAddress: E-mail address is empty or wrong: ");
    RequireSignificant(CleanAccountText(a.Password),
                       "Effective [Auth].Password: static password is empty or wrong: ", true);
    RequireSignificant(GetAccountBandText(a), "Effective [Auth].BandChannel: Band & Channel is empty or wrong: ");
}

void CheckServerSettings(const TKAVSetupData& setup) {
    const TKAVServerParameters& s = setup.Server;
    if (s.ServerAddress.empty()) HaltConfigError("[Server].ServerAddress: KAV server address is not defined");
    if (s.ServerPort < 1) HaltConfigError("[Server].ServerPort: KAV server port is not defined");
    // The forced backup address and port matter in this mode alone; in any other mode they may
    // stay empty.
    if (s.BackupServerMode != bsm_FORCED) return;
    if (s.ForcedBackupServerAddress.empty())
        HaltConfigError("[Server].ForcedBackupServerAddress: Forced backup server address is not defined");
    if (s.ForcedBackupServerPort < 1)
        HaltConfigError("[Server].ForcedBackupServerPort: Forced backup server port is not defined");
}

void CheckManagerSettings(const TKAVSetupData& setup, bool managerNeeded) {
    const TSection_Manager& m = setup.Manager;
    // managerNeeded overrides the mode: with dpm_NO a command that talks to the manager still
    // needs its address and port.
    if (!managerNeeded && m.DynamicPasswordMode == dpm_NO) return;
    if (m.ManagerAddress.empty())
        HaltConfigError("[Manager].ManagerAddress: KAVSystemManager address is not defined");
    if (m.ManagerPort < 1) HaltConfigError("[Manager].ManagerPort: KAVSystemManager port is not defined");
}

void CheckProxySettings(const TKAVSetupData& setup) {
    const TKAVInternetParameters& i = setup.Internet;
    // Any other proxy type returns here, so leftover address or port values are not looked at.
    if (i.ProxyType != KAV_PROXY_TYPE_HTTP && i.ProxyType != KAV_PROXY_TYPE_SOCKS4 &&
        i.ProxyType != KAV_PROXY_TYPE_SOCKS5)
        return;
    if (i.ProxyAddress.empty()) HaltConfigError("[Internet]: Proxy server address is not defined");
    if (i.ProxyPort < 1) HaltConfigError("[Internet]: Proxy server port is not defined");
}

void CheckCommandChannel(TKAVSetupData& setup, const TKAVCommandChannelChecks& checks,
                         const UnicodeString& configFileName) {
    TSection_Command& c = setup.Command;
    // Tested before SwitchOff, which clears CommandEnabled: in the other order a command with both
    // flags would always be refused.
    if (checks.NeedsChannel && !c.CommandEnabled)
        HaltWithCode(kExitCommand, "Command channel is disabled in section [Command] of configuration file \"" +
                                       A(configFileName) + "\"");
    if (checks.SwitchOff) {
        // Written into the caller's setup, so later code sees both channels off; the port checks
        // below then have nothing to refuse.
        c.CommandEnabled = false;
        c.AmplitudeEnabled = false;
    }
    if (!checks.CheckPorts) return;
    if (c.CommandEnabled && c.CommandPort < 1)
        HaltWithCode(kExitCommand, "Invalid command port value in section [Command]");
    if (c.AmplitudeEnabled && c.AmplitudePort < 1)
        HaltWithCode(kExitCommand, "Invalid amplitude port value in section [Command]");
    // Equal ports clash only when both channels are on: 7000 and 7000 is refused, but passes with
    // the amplitude channel disabled.
    if (c.CommandEnabled && c.AmplitudeEnabled && c.CommandPort == c.AmplitudePort)
        HaltWithCode(kExitCommand, "Command port and amplitude port are equal in section [Command]");
}

void CheckWorkDirWritable(const TKAVSetupData& setup, const TKAVWriteProbe& probeFile,
                          const TKAVWriteProbe& probeDir) {
    const UnicodeString dir = GetWorkDir(setup.System);
    UnicodeString error;
    // The folder is probed only if the file probe succeeds, so error holds the reason of the probe
    // that failed.
    const bool ok = probeFile(GetWorkFilePath(setup.System, u"checking_write_permissinos"), error) &&
                    probeDir(dir, error);
    if (!ok)
        HaltWithCode(kExitWorkDir,
                     "Checking write permissions for working directory \"" + A(dir) + "\": " + A(error));
}

void CheckLogFileWritable(const UnicodeString& logFileName, const TKAVWriteProbe& probeFile) {
    UnicodeString error;
    const AnsiString name = A(logFileName);
    if (!probeFile(logFileName, error)) {
        AnsiString dir = ExtractFilePathA(name);
        // Drops the trailing slash for the message, \"/var/log/\" becoming \"/var/log\"; the
        // length test keeps a bare \"/\" from turning into an empty name.
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        HaltWithCode(kExitLogDir, "Checking write permissions for LOG directory: " + dir + ": " + A(error));
    }
    TTextFile f;
    AssignAppendOrRewriteText(f, name);
    TryCloseText(f);
}

// The skip flags are negative and the others positive: a flag word of 0 runs the server, manager,
// proxy and working-folder checks, while the account check is left out and the command-channel
// call changes and refuses nothing. Without cf_CheckAccount the account texts also stay
// unconverted.
void RunStartupChecks(uint64_t flags, TKAVSetupData& setup, const UnicodeString& configFileName) {
    const auto has = [flags](int bit) { return (flags & CmdFlag(bit)) != 0; };
    if (has(cf_CheckAccount)) CheckAccountSettings(setup);
    if (!has(cf_SkipServerCheck)) CheckServerSettings(setup);
    if (!has(cf_SkipManagerCheck)) CheckManagerSettings(setup, has(cf_ManagerRequired));
    if (!has(cf_SkipProxyCheck)) CheckProxySettings(setup);
    if (!has(cf_SkipWorkDirCheck)) CheckWorkDirWritable(setup, ProbeFileWritable, ProbeDirWritable);
    CheckCommandChannel(setup,
                        TKAVCommandChannelChecks{has(cf_NeedCommandChannel), has(cf_ChannelOff),
                                                 has(cf_CheckCommandPorts)},
                        configFileName);
}

}  // namespace nuv
