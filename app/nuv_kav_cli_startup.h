// The start-up checks of the main program: the account, server, manager,
// proxy and command-channel settings of a loaded configuration, and the
// write permission of the working and log folders. Each check that fails
// raises EKAVHaltException with the exit code the program ends with; a
// configuration check's message begins with "Config: " (code 2).
//
// Main thread only, before any other thread exists; no state of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_types.h"

namespace nuv {

// Exit codes of the start-up.
inline constexpr int32_t kExitConfig = 2;
inline constexpr int32_t kExitLogDir = 6;
inline constexpr int32_t kExitCommand = 16;
inline constexpr int32_t kExitWorkDir = 18;

[[noreturn]] void HaltWithCode(int32_t exitCode, const AnsiString& message);
[[noreturn]] void HaltConfigError(const AnsiString& text);

// Converts the account texts in place (through the [Auth] charset), then
// refuses a callsign with name, city, country, e-mail, static password or
// band text without a significant character. The password is shown as
// asterisks only.
void CheckAccountSettings(TKAVSetupData& setup);
// Server address and port, and the forced backup server when that mode is
// on.
void CheckServerSettings(const TKAVSetupData& setup);
// The manager's address and port, when dynamic passwords are in use or the
// command needs the manager anyway.
void CheckManagerSettings(const TKAVSetupData& setup, bool managerNeeded);
// Proxy address and port for the HTTP, SOCKS4 and SOCKS5 proxies.
void CheckProxySettings(const TKAVSetupData& setup);

// What the command's flag word asks of the [Command] section.
struct TKAVCommandChannelChecks {
    bool NeedsChannel = false;    // a control command: the channel must be on
    bool SwitchOff = false;       // a tool or local command: no listener
    bool CheckPorts = false;      // a daemon run: valid, distinct ports
};
// configFileName names the file in the "disabled" message.
void CheckCommandChannel(TKAVSetupData& setup, const TKAVCommandChannelChecks& checks,
                         const UnicodeString& configFileName);

// A write probe: true when the path (file or folder) can be written, else
// false and the system's reason.
using TKAVWriteProbe = std::function<bool(const UnicodeString& path, UnicodeString& error)>;

// The working folder: a probe file in it, then the folder itself (18).
void CheckWorkDirWritable(const TKAVSetupData& setup, const TKAVWriteProbe& probeFile,
                          const TKAVWriteProbe& probeDir);
// The log file's folder (6); then the log file is created when missing
// (its open failure raises the file error).
void CheckLogFileWritable(const UnicodeString& logFileName, const TKAVWriteProbe& probeFile);

// The checks a loaded configuration goes through before the command runs,
// as the command's flag word selects them, in this order: account, server,
// manager, proxy, working folder, command channel. The working folder is
// probed with the program's write probes.
void RunStartupChecks(uint64_t flags, TKAVSetupData& setup, const UnicodeString& configFileName);

}  // namespace nuv
