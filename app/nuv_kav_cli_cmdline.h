// The command line of the program: its options, the 80 commands with the
// flag word that drives every later step of the main program, the alias
// words that reach them, and the usage block, banner and full help.
// Everything here runs in the main thread of one invocation; the tables are
// constant data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// Command codes, one per command.
enum TKAVCommandCode : uint8_t {
    kc_checkrate = 1,
    kc_checkrateconfig = 2,
    kc_checkinput = 3,
    kc_audiolevel = 4,
    kc_audiolevelgain = 5,
    kc_audiospeedcfg = 6,
    kc_setauthpass = 7,
    kc_setmanager = 8,
    kc_register = 9,
    kc_dynpass = 10,
    kc_radio = 11,
    kc_down = 12,
    kc_audio = 13,
    kc_audioconfig = 14,
    kc_public = 15,
    kc_private = 16,
    kc_carrieron = 17,
    kc_carrieroff = 18,
    kc_amplitudeport = 19,
    kc_inaudio = 20,
    kc_outaudio = 21,
    kc_dynpassfilename = 22,
    kc_backupfilename = 23,
    kc_serverlevel = 24,
    kc_daemon = 25,
    kc_pidfilename = 26,
    kc_stop = 27,
    kc_deletepidfile = 28,
    kc_reopenlog = 29,
    kc_pid = 30,
    kc_ptton = 31,
    kc_pttoff = 32,
    kc_pttstatus = 33,
    kc_coson = 34,
    kc_cosoff = 35,
    kc_cosstatus = 36,
    kc_radioon = 37,
    kc_radiooff = 38,
    kc_radiostatus = 39,
    kc_disconnect = 40,
    kc_connenable = 41,
    kc_conndisable = 42,
    kc_connstatus = 43,
    kc_talkenable = 44,
    kc_talkdisable = 45,
    kc_talkstatus = 46,
    kc_move = 47,
    kc_movetemp = 48,
    kc_rightadd = 49,
    kc_rightdel = 50,
    kc_rightmark = 51,
    kc_rightunmark = 52,
    kc_adminadd = 53,
    kc_admindel = 54,
    kc_mute = 55,
    kc_mutetemp = 56,
    kc_unmute = 57,
    kc_block = 58,
    kc_blocktemp = 59,
    kc_unblock = 60,
    kc_noticeset = 61,
    kc_noticeclear = 62,
    kc_commandport = 63,
    kc_getparameter = 64,
    kc_setparameter = 65,
    kc_delparameter = 66,
    kc_clearparameter = 67,
    kc_run = 68,
    kc_debug = 69,
    kc_help = 70,
    kc_list = 71,
    kc_dreopenlog = 72,
    kc_dstop = 73,
    kc_uptime = 74,
    kc_logtext = 75,
    kc_dpid = 76,
    kc_networks = 77,
    kc_network = 78,
    kc_serverid = 79,
    kc_logfilename = 80,
};

// Bit n of the flag word (bits 1..40 are used).
constexpr uint64_t CmdFlag(int n) { return uint64_t{1} << n; }

// What each bit of the flag word means.
enum : int {
    cf_LoadConfig = 1,        // load the configuration file
    cf_LightRun = 2,          // run object without the engine
    cf_LogFile = 4,           // write the log file
    cf_Param1NotEmpty = 5,
    cf_SkipServerCheck = 9,
    cf_Param2NotEmpty = 10,
    cf_ConfigParam1 = 11,     // optional configuration as parameter 1
    cf_ConfigParam2 = 12,     // one parameter required; configuration as parameter 2
    cf_SkipManagerCheck = 13,
    cf_SkipProxyCheck = 14,
    cf_SkipWorkDirCheck = 15,
    cf_ManagerRequired = 16,
    cf_ConfigParam3 = 17,     // two parameters required; configuration as parameter 3
    cf_CheckAccount = 26,
    cf_LoaderOption1 = 27,
    cf_LoaderOption2 = 28,
    cf_CheckCommandPorts = 29,
    cf_NeedCommandChannel = 30,
    cf_ChannelOff = 31,
    cf_Banner = 32,
    cf_CheckRadioWires = 33,
    cf_CheckSettings = 34,
    cf_ConfigParam4 = 35,     // three parameters required; configuration as parameter 4
    cf_Param3NotEmpty = 36,
    cf_AtLeastOneParam = 38,
    cf_Param1Duration = 39,
    cf_WarnNoSoundList = 40,
};

struct TCommandRecord {
    uint8_t Code;
    const char16_t* Name;  // canonical name
    uint64_t Flags;        // CommandFlags
};

struct TKAVCommandLineCommandDetectRec {
    const char16_t* Word;
    uint8_t Code;
};

inline constexpr int kCommandCount = 80;
inline constexpr int kCommandAliasCount = 193;
extern const TCommandRecord kCommandTable[kCommandCount];
extern const TKAVCommandLineCommandDetectRec kCommandAliases[kCommandAliasCount];

// The record of a code 1..80, else nullptr.
const TCommandRecord* FindCommandRecord(uint8_t code);

struct TKAVCLICommandLineOptions {
    int32_t Width = 66;
    uint8_t MeterFlag = 1;
    int64_t Time = 0;                 // seconds, from parameter 1 of the timed commands
    char16_t Delimiter = u';';
    uint8_t DelimiterGiven = 0;
    UnicodeString AudioInitCatchStd;  // -9, --audio-init-catch-std
    uint8_t PidFileFlag = 0;          // -p
    uint8_t OutputCharsetMode = 0;    // 1 after -u
    UnicodeString CommandWord;
    UnicodeString Params[4];          // parameters 1 to 4
    UnicodeString ConfigFileName;     // -c, trimmed
    int32_t ConfigParamIndex = 0;     // 0, or the word position 2..5 of the configuration
    UnicodeString ErrorText;
};

// Parses the words after the program name. False on an unknown option, a
// missing value, a bad -w or a second -u (ErrorText says which when the
// check has a text of its own).
bool ParseCommandLineOptions(const std::vector<AnsiString>& args, int32_t& nonOptionCount,
                             TKAVCLICommandLineOptions& options);

// The command code of an alias word (exact, case-sensitive), or 0.
uint8_t FindCommandAlias(const UnicodeString& word);

// Resolves the command word and applies the parameter rules of its flag
// word. No command word gives debug.
bool ResolveCommand(int32_t nonOptionCount, TKAVCLICommandLineOptions& options, uint8_t& code,
                    UnicodeString& name, uint64_t& flags);

// The configuration file parameter the flag word names (empty when absent).
UnicodeString ConfigParameterOf(const TKAVCLICommandLineOptions& options, uint64_t flags);

// "tressel (<platform>) revision 7094" of this build.
UnicodeString ProgramTitle();
// "<os>-<machine>" of this build, such as "Linux-x86_64".
UnicodeString BuildPlatformName();

// Printers: every line goes through TextToOutputBytes (the converter, or
// the console charset when it is nullptr), raw, and ends with one LF.
// programName is the program's file name as invoked, without directory.
void PrintHelpLine(std::FILE* out, const TAnsiUnicodeConverter* converter, const UnicodeString& line);
void PrintCommandLineFormat(std::FILE* out, const TAnsiUnicodeConverter* converter,
                            const UnicodeString& programName);
void PrintUseHelpHint(std::FILE* out, const TAnsiUnicodeConverter* converter);
void PrintUsageError(std::FILE* out, const TAnsiUnicodeConverter* converter,
                     const UnicodeString& programName, const UnicodeString* title,
                     const UnicodeString* errorText);
void PrintFullHelp(std::FILE* out, const TAnsiUnicodeConverter* converter,
                   const UnicodeString& programName);
void PrintBanner(std::FILE* out, const TAnsiUnicodeConverter* converter, const UnicodeString* title);

// The help lines after the command-line format block, in order.
extern const char16_t* const kFullHelpLines[];
extern const int kFullHelpLineCount;

}  // namespace nuv
