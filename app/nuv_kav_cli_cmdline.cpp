/*
 * Turns the words of one invocation into a command, its flag word and its checked parameters, and
 * prints the usage, banner and help text. ParseCommandLineOptions runs first and fills the options
 * structure; ResolveCommand then looks the command word up through kCommandAliases, fetches the
 * matching row of kCommandTable and applies the parameter rules its bits encode. ConfigParameterOf
 * uses the same flag word to pick the positional configuration name. Apart from constant tables
 * nothing is shared: state travels in the options structure and the reference arguments. A false
 * result leaves either a specific ErrorText or an empty one, and PrintUsageError words both cases.
 */
#include "app/nuv_kav_cli_cmdline.h"

#include <climits>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_kav_classes.h"
#include "foundation/nuv_tgetopt.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {
// Shorthand that keeps the rows below readable; it yields a mask, not a bit number, so B(5) is 32.
// The shift happens on a 64-bit one, which bits 32 to 40 need. Being constexpr, it lets the table
// be constant data that needs no code to run at start-up.
constexpr uint64_t B(int n) { return CmdFlag(n); }
}  // namespace

// Row order is part of the contract: FindCommandRecord indexes by code minus one and does not
// search, so the row for code n must stand at position n-1. A row carries at most one of the bits
// 11, 12, 17 and 35, which place the configuration parameter. As an example, mutetemp has 17 (two
// parameters required, configuration third), 5 and 10 (neither of them empty) and 39 (the first is
// a duration).
const TCommandRecord kCommandTable[kCommandCount] = {
    {kc_checkrate, u"checkrate", B(5) | B(6) | B(7) | B(9) | B(13) | B(14) | B(15) | B(31)},
    {kc_checkrateconfig, u"checkrateconfig", B(1) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(31)},
    {kc_checkinput, u"checkinput", B(1) | B(5) | B(7) | B(8) | B(9) | B(12) | B(13) | B(14) | B(15) | B(18) | B(19) | B(20) | B(27) | B(31) | B(37)},
    {kc_audiolevel, u"audiolevel", B(1) | B(7) | B(8) | B(9) | B(11) | B(13) | B(14) | B(15) | B(18) | B(19) | B(20) | B(27) | B(31)},
    {kc_audiolevelgain, u"audiolevelgain", B(1) | B(7) | B(8) | B(9) | B(11) | B(13) | B(14) | B(15) | B(18) | B(19) | B(20) | B(27) | B(31)},
    {kc_audiospeedcfg, u"audiospeedcfg", B(1) | B(2) | B(3) | B(6) | B(7) | B(8) | B(9) | B(11) | B(13) | B(14) | B(15) | B(18) | B(19) | B(20) | B(27) | B(31)},
    {kc_setauthpass, u"setauthpass", B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(31)},
    {kc_setmanager, u"setmanager", B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(10) | B(13) | B(14) | B(15) | B(17) | B(31)},
    {kc_register, u"register", B(1) | B(3) | B(7) | B(9) | B(11) | B(15) | B(16) | B(26) | B(31)},
    {kc_dynpass, u"dynpass", B(1) | B(3) | B(7) | B(11) | B(16) | B(26) | B(31)},
    {kc_radio, u"radio", B(2) | B(31)},
    {kc_down, u"down", B(1) | B(2) | B(9) | B(11) | B(13) | B(14) | B(15) | B(31) | B(33)},
    {kc_audio, u"audio", B(2) | B(6) | B(31)},
    {kc_audioconfig, u"audioconfig", B(2) | B(6) | B(31)},
    {kc_public, u"public", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_private, u"private", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(10) | B(13) | B(14) | B(15) | B(17) | B(29) | B(30)},
    {kc_carrieron, u"carrieron", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_carrieroff, u"carrieroff", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_amplitudeport, u"amplitudeport", B(1) | B(9) | B(11) | B(13) | B(14) | B(15)},
    {kc_inaudio, u"inaudio", B(2) | B(6) | B(31)},
    {kc_outaudio, u"outaudio", B(2) | B(6) | B(31)},
    {kc_dynpassfilename, u"dynpassfilename", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(28) | B(31)},
    {kc_backupfilename, u"backupfilename", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(28) | B(31)},
    {kc_serverlevel, u"serverlevel", B(1) | B(7) | B(8) | B(9) | B(11) | B(13) | B(14) | B(15) | B(18) | B(27) | B(31)},
    {kc_daemon, u"daemon", B(1) | B(4) | B(11) | B(26) | B(29) | B(32) | B(33) | B(34) | B(40)},
    {kc_pidfilename, u"pidfilename", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(28) | B(31)},
    {kc_stop, u"stop", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(28) | B(31)},
    {kc_deletepidfile, u"deletepidfile", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(28) | B(31)},
    {kc_reopenlog, u"reopenlog", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(28) | B(31)},
    {kc_pid, u"pid", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(28) | B(31)},
    {kc_ptton, u"ptton", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_pttoff, u"pttoff", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_pttstatus, u"pttstatus", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_coson, u"coson", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_cosoff, u"cosoff", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_cosstatus, u"cosstatus", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_radioon, u"radioon", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_radiooff, u"radiooff", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_radiostatus, u"radiostatus", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_disconnect, u"disconnect", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_connenable, u"connenable", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_conndisable, u"conndisable", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_connstatus, u"connstatus", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_talkenable, u"talkenable", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_talkdisable, u"talkdisable", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_talkstatus, u"talkstatus", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_move, u"move", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(10) | B(13) | B(14) | B(15) | B(17) | B(29) | B(30)},
    {kc_movetemp, u"movetemp", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(10) | B(13) | B(14) | B(15) | B(29) | B(30) | B(35) | B(36) | B(39)},
    {kc_rightadd, u"rightadd", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_rightdel, u"rightdel", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_rightmark, u"rightmark", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_rightunmark, u"rightunmark", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_adminadd, u"adminadd", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_admindel, u"admindel", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_mute, u"mute", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_mutetemp, u"mutetemp", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(10) | B(13) | B(14) | B(15) | B(17) | B(29) | B(30) | B(39)},
    {kc_unmute, u"unmute", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_block, u"block", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_blocktemp, u"blocktemp", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(10) | B(13) | B(14) | B(15) | B(17) | B(29) | B(30) | B(39)},
    {kc_unblock, u"unblock", B(1) | B(2) | B(3) | B(5) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_noticeset, u"noticeset", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_noticeclear, u"noticeclear", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_commandport, u"commandport", B(1) | B(9) | B(11) | B(13) | B(14) | B(15)},
    {kc_getparameter, u"getparameter", B(5) | B(9) | B(10) | B(13) | B(14) | B(15) | B(17)},
    {kc_setparameter, u"setparameter", B(5) | B(9) | B(10) | B(13) | B(14) | B(15) | B(35)},
    {kc_delparameter, u"delparameter", B(5) | B(9) | B(10) | B(13) | B(14) | B(15) | B(17)},
    {kc_clearparameter, u"clearparameter", B(5) | B(9) | B(10) | B(13) | B(14) | B(15) | B(17)},
    {kc_run, u"run", B(1) | B(4) | B(11) | B(26) | B(29) | B(32) | B(33) | B(34) | B(40)},
    {kc_debug, u"debug", B(1) | B(11) | B(26) | B(29) | B(32) | B(33) | B(34) | B(40)},
    {kc_help, u"help", B(2) | B(32)},
    {kc_list, u"list", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_dreopenlog, u"dreopenlog", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_dstop, u"dstop", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_uptime, u"uptime", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_logtext, u"logtext", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(12) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_dpid, u"dpid", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_networks, u"networks", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_network, u"network", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(29) | B(30)},
    {kc_serverid, u"serverid", B(2) | B(5) | B(31) | B(38)},
    {kc_logfilename, u"logfilename", B(1) | B(2) | B(3) | B(6) | B(7) | B(9) | B(11) | B(13) | B(14) | B(15) | B(27) | B(28) | B(31)},
};

// This is the sole route from a typed word to a command; the Name column of kCommandTable is not
// searched, so a new command needs a row here even for its canonical name. Each code must lie in
// 1..80, because ResolveCommand dereferences the record it leads to without a null test. Keep
// kCommandAliasCount equal to the number of rows: too many rows do not compile, and too few leave
// trailing entries with a null Word for the search to compare against.
const TKAVCommandLineCommandDetectRec kCommandAliases[kCommandAliasCount] = {
    {u"checkrate", kc_checkrate},
    {u"checkrateconfig", kc_checkrateconfig},
    {u"checkratecfg", kc_checkrateconfig},
    {u"checkinput", kc_checkinput},
    {u"checkradio", kc_checkinput},
    {u"audiolevel", kc_audiolevel},
    {u"audiolevelgain", kc_audiolevelgain},
    {u"audiospeedcfg", kc_audiospeedcfg},
    {u"audiospeedconfig", kc_audiospeedcfg},
    {u"setauthpass", kc_setauthpass},
    {u"setmanager", kc_setmanager},
    {u"register", kc_register},
    {u"dynpass", kc_dynpass},
    {u"radio", kc_radio},
    {u"down", kc_down},
    {u"audio", kc_audio},
    {u"audioconfig", kc_audioconfig},
    {u"public", kc_public},
    {u"private", kc_private},
    {u"carrieron", kc_carrieron},
    {u"caron", kc_carrieron},
    {u"carron", kc_carrieron},
    {u"oncar", kc_carrieron},
    {u"oncarr", kc_carrieron},
    {u"oncarrier", kc_carrieron},
    {u"carrieroff", kc_carrieroff},
    {u"caroff", kc_carrieroff},
    {u"offcar", kc_carrieroff},
    {u"offcarrier", kc_carrieroff},
    {u"amplitudeport", kc_amplitudeport},
    {u"portamplitude", kc_amplitudeport},
    {u"portamp", kc_amplitudeport},
    {u"ampport", kc_amplitudeport},
    {u"inaudio", kc_inaudio},
    {u"inputaudio", kc_inaudio},
    {u"outaudio", kc_outaudio},
    {u"outputaudio", kc_outaudio},
    {u"dynpassfilename", kc_dynpassfilename},
    {u"dynpasswordfilename", kc_dynpassfilename},
    {u"dynamicpassfilename", kc_dynpassfilename},
    {u"dynamicpasswordfilename", kc_dynpassfilename},
    {u"backupfilename", kc_backupfilename},
    {u"backupserverfilename", kc_backupfilename},
    {u"serverlevel", kc_serverlevel},
    {u"daemon", kc_daemon},
    {u"deamon", kc_daemon},
    {u"demon", kc_daemon},
    {u"pidfilename", kc_pidfilename},
    {u"stop", kc_stop},
    {u"deletepidfile", kc_deletepidfile},
    {u"reopenlog", kc_reopenlog},
    {u"reopenlogfile", kc_reopenlog},
    {u"pid", kc_pid},
    {u"ptton", kc_ptton},
    {u"pttenable", kc_ptton},
    {u"enableptt", kc_ptton},
    {u"onptt", kc_ptton},
    {u"pttoff", kc_pttoff},
    {u"pttdisable", kc_pttoff},
    {u"disableptt", kc_pttoff},
    {u"offptt", kc_pttoff},
    {u"pttstatus", kc_pttstatus},
    {u"statusptt", kc_pttstatus},
    {u"coson", kc_coson},
    {u"cosenable", kc_coson},
    {u"enablecos", kc_coson},
    {u"oncos", kc_coson},
    {u"cosoff", kc_cosoff},
    {u"cosdisable", kc_cosoff},
    {u"disablecos", kc_cosoff},
    {u"offcos", kc_cosoff},
    {u"cosstatus", kc_cosstatus},
    {u"statuscos", kc_cosstatus},
    {u"radioon", kc_radioon},
    {u"radioenable", kc_radioon},
    {u"enableradio", kc_radioon},
    {u"onradio", kc_radioon},
    {u"radiooff", kc_radiooff},
    {u"radiodisable", kc_radiooff},
    {u"disableradio", kc_radiooff},
    {u"offradio", kc_radiooff},
    {u"radiostatus", kc_radiostatus},
    {u"statusradio", kc_radiostatus},
    {u"disconnect", kc_disconnect},
    {u"connenable", kc_connenable},
    {u"connectenable", kc_connenable},
    {u"enableconn", kc_connenable},
    {u"enableconnect", kc_connenable},
    {u"conndisable", kc_conndisable},
    {u"connectdisable", kc_conndisable},
    {u"disableconn", kc_conndisable},
    {u"disableconnect", kc_conndisable},
    {u"connstatus", kc_connstatus},
    {u"connectstatus", kc_connstatus},
    {u"statusconn", kc_connstatus},
    {u"statusconnect", kc_connstatus},
    {u"talkenable", kc_talkenable},
    {u"enabletalk", kc_talkenable},
    {u"talkdisable", kc_talkdisable},
    {u"disabletalk", kc_talkdisable},
    {u"talkstatus", kc_talkstatus},
    {u"statustalk", kc_talkstatus},
    {u"move", kc_move},
    {u"clientmove", kc_move},
    {u"moveclient", kc_move},
    {u"movetemp", kc_movetemp},
    {u"tempmove", kc_movetemp},
    {u"moveclienttemp", kc_movetemp},
    {u"clientmovetemp", kc_movetemp},
    {u"tempmoveclient", kc_movetemp},
    {u"tempclientmove", kc_movetemp},
    {u"rightadd", kc_rightadd},
    {u"addright", kc_rightadd},
    {u"rightdel", kc_rightdel},
    {u"rightdelete", kc_rightdel},
    {u"delright", kc_rightdel},
    {u"deleteright", kc_rightdel},
    {u"rightmark", kc_rightmark},
    {u"markright", kc_rightmark},
    {u"rightunmark", kc_rightunmark},
    {u"unmarkright", kc_rightunmark},
    {u"adminadd", kc_adminadd},
    {u"addadmin", kc_adminadd},
    {u"admindel", kc_admindel},
    {u"admindelete", kc_admindel},
    {u"deladmin", kc_admindel},
    {u"deleteadmin", kc_admindel},
    {u"mute", kc_mute},
    {u"mutetemp", kc_mutetemp},
    {u"tempmute", kc_mutetemp},
    {u"unmute", kc_unmute},
    {u"block", kc_block},
    {u"blocktemp", kc_blocktemp},
    {u"tempblock", kc_blocktemp},
    {u"unblock", kc_unblock},
    {u"noticeset", kc_noticeset},
    {u"setnotice", kc_noticeset},
    {u"noticeclear", kc_noticeclear},
    {u"clearnotice", kc_noticeclear},
    {u"noticeclr", kc_noticeclear},
    {u"clrnotice", kc_noticeclear},
    {u"commandport", kc_commandport},
    {u"cmdport", kc_commandport},
    {u"portcommand", kc_commandport},
    {u"portcmd", kc_commandport},
    {u"getparameter", kc_getparameter},
    {u"getparam", kc_getparameter},
    {u"parameterget", kc_getparameter},
    {u"paramget", kc_getparameter},
    {u"setparameter", kc_setparameter},
    {u"parameterset", kc_setparameter},
    {u"paramset", kc_setparameter},
    {u"delparameter", kc_delparameter},
    {u"delparam", kc_delparameter},
    {u"deleteparameter", kc_delparameter},
    {u"deleteparam", kc_delparameter},
    {u"parameterdel", kc_delparameter},
    {u"paramdel", kc_delparameter},
    {u"parameterdelete", kc_delparameter},
    {u"paramdelete", kc_delparameter},
    {u"clearparameter", kc_clearparameter},
    {u"parameterclear", kc_clearparameter},
    {u"parameterclr", kc_clearparameter},
    {u"paramclear", kc_clearparameter},
    {u"paramclr", kc_clearparameter},
    {u"clrparameter", kc_clearparameter},
    {u"clearparam", kc_clearparameter},
    {u"clrparam", kc_clearparameter},
    {u"run", kc_run},
    {u"nostdout", kc_run},
    {u"debug", kc_debug},
    {u"help", kc_help},
    {u"list", kc_list},
    {u"listnet", kc_list},
    {u"netlist", kc_list},
    {u"listall", kc_list},
    {u"alllist", kc_list},
    {u"dreopenlog", kc_dreopenlog},
    {u"dreopenlogfile", kc_dreopenlog},
    {u"dstop", kc_dstop},
    {u"uptime", kc_uptime},
    {u"logtext", kc_logtext},
    {u"dpid", kc_dpid},
    {u"networks", kc_networks},
    {u"rooms", kc_networks},
    {u"nets", kc_networks},
    {u"network", kc_network},
    {u"room", kc_network},
    {u"net", kc_network},
    {u"serverid", kc_serverid},
    {u"clientid", kc_serverid},
    {u"logfilename", kc_logfilename},
    // One word stands twice in the table; the search takes the first.
    {u"debug", kc_debug},
};

// Hand-written text, not generated from the tables, so a change to a command or its parameters has
// to be made here as well. The words shown may be aliases: deleteparameter, for instance, reaches
// kc_delparameter through kCommandAliases. Square brackets mark the optional configuration
// parameter, whose position must agree with the cf_ConfigParam bit of the command's row.
const char16_t* const kFullHelpLines[] = {
    u"Flags:",
    u" -w, --width <width> - width of scale for audiolevel, audiolevelgain and serverlevel commands",
    u" -p, --pidfile - explicitly create PID-file on run and debug commands",
    u" -r <c>, --deli <c>: delimiter char <c> for lists",
    u" -u, --utf8: use UTF8 encoding for text output",
    u"Commands:",
    u" help - this help",
    u" audio - list of supported audio devices",
    u" inaudio - list of supported input(capture) audio devices",
    u" outaudio - list of supported output(playback) audio devices",
    u" audioconfig - list of supported audio devices; for configuration file",
    u" audiolevel [config] - check input audio levels with settings from configuration file",
    u" audiolevelgain [config] - check input audio gained levels with settings from configuration file",
    u" serverlevel [config] - check audio levels for server with full audio settings from configuration file",
    u" radio - list of supported interfaces for radio",
    u" checkrate audiodevicename - check samplerates for certain audio device",
    u" checkrateconfig [config] - check samplerates for audio devices from configuration file",
    u" audiospeedconfig [config] - measure audio start/stop time for audio devices from configuration file",
    u" checkinput interfacetype:devicename[:inputwire] [config] - check input wires; input audio must be set",
    u"     example: checkinput COM:/dev/cuau0",
    u"     example: checkinput COM:/dev/cuaU0:CTS",
    u"     example: checkinput VOX:250",
    u"     example: checkinput CM108:/dev/hidraw0:VOLDN",
    u"     example: checkinput CTRL:CTRL",
    u" debug [config] - debug running",
    u" run [config] - debug running without stdout",
    u" register [config] - [re]register KAV account",
    u" daemon [config] - run as daemon",
    u" pidfilename [config] - show fact PID-file name",
    u" stop [config] - stop the running daemon, sends SIGTERM",
    u" reopenlog [config] - reopen log file for the running daemon; sends reopen signal",
    u" deletepidfile [config] - delete saved PID-file",
    u" pid [config] - show PID of the daemon from PID-file",
    u" logfilename [config] - show fact LOG-file name",
    u" dynpassfilename [config] - show fact dynamic password file name",
    u" backupfilename [config] - show fact backup servers file name",
    u" setauthpass password [config] - update static password",
    u" setmanager address port [config] - update manager address and port",
    u" dynpass [config] - forced request for dynamic password",
    u" down [config] - forced deactivate output control lines PTT,LIGHT,STATIC,CONNECT",
    u" public \"public text\" [config] - send a public message to the connected network",
    u" private <clientid> \"private text\" [config] - send a private message to the client <clientid> on the connected network",
    u" dstop [config] - stop the running client",
    u" dreopenlog [config] - reopen log file of the running client",
    u" dpid [config] - show PID of the running client",
    u" list [config] - get list of clients on connected network(room)",
    u" mute <clientid> [config] - mute the client <clientid> on connected network(room)",
    u" mutetemp <time> <clientid> [config] - mute the client <clientid> on time <time>",
    u" unmute <clientid> [config] - unmute the client <clientid>",
    u" block <clientid> [config] - block the client <clientid>",
    u" blocktemp <time> <clientid> [config] - block the client <clientid> on time <time>",
    u" unblock <clientid> [config] - unblock the client <clientid>",
    u" adminadd <clientid> [config] - add the client <clientid> into list of admins",
    u" admindel <clientid> [config] - delete the client <clientid> from list of admins",
    u" connenable [config] - enable connect only for the clients from access list",
    u" conndisable [config] - disable connect only for the clients from access list",
    u" talkenable [config] - enable to speak only marked clients from access list",
    u" talkdisable [config] - disable to speak only marked clients from access list",
    u" rightadd <email> [config] - add <email> into access list",
    u" rightdel <email> [config] - delete <email> from access list",
    u" rightmark <email> [config] - mark <email> on access list",
    u" rightunmark <email> [config] - unmark <email> on access list",
    u" noticeset \"access info\" [config] - set access info notice",
    u" noticeclear [config] - clear access info notice",
    u" logtext \"text to log\" [config] - write any text to log file",
    u" disconnect [config] - disconnect from server and reconnect",
    u" setparameter <section> <parameter> \"new text value\" [config] - set \"new text value\" for <parameter> in <section>",
    u" clearparameter <section> <parameter> [config] - clear <parameter> in <section>",
    u" deleteparameter <section> <parameter> [config] - delete <parameter> from <section>",
    u" getparameter <section> <parameter> [config] - get text value of <parameter> from <section>",
    u" cosdisable [config] - stop carrier detection on running daemon",
    u" cosenable [config] - start carrier detection on running daemon",
    u" cosstatus [config] - get carrier detection status on running daemon",
    u" pttdisable [config] - stop PTT control on running daemon",
    u" pttenable [config] - start PTT control on running daemon",
    u" pttstatus [config] - get PTT control status on running daemon",
    u" radiodisable [config] - stop carrier detection and PTT control on running daemon",
    u" radioenable [config] - start carrier detection and PTT control on running daemon",
    u" radiostatus [config] - get carrier detection and PTT control status on running daemon",
    u" carrieron [config] - turn carrier on with radio infterface CTRL",
    u" carrieroff [config] - turn carrier off with radio infterface CTRL",
    u" networks [config] - show list of networks(rooms) on the server",
    u" network [config] - show actual network(room) on the server",
    u" uptime [config] - show uptime for running daemon",
    u" serverid <email> - calculate Quillmar server ID for <email>",
};
// Computed here because the header declares the array without a bound, so sizeof cannot be applied
// to it in other source files. Adding or removing a help line needs no change to this count.
const int kFullHelpLineCount = static_cast<int>(sizeof(kFullHelpLines) / sizeof(kFullHelpLines[0]));

// Constant-time lookup that relies on the table being in code order.
const TCommandRecord* FindCommandRecord(uint8_t code) {
    // Code 0, which FindCommandAlias returns for an unknown word, is caught here too; without the
    // lower bound it would index element -1.
    if (code < 1 || code > kCommandCount) return nullptr;
    return &kCommandTable[code - 1];
}

// Linear scan in table order, so when a word occurs twice the earlier row decides.
uint8_t FindCommandAlias(const UnicodeString& word) {
    for (const auto& alias : kCommandAliases)
        if (word == alias.Word) return alias.Code;
    // No command has code 0, which leaves it free to mean "not found".
    return 0;
}

// Options are handled strictly in the order typed. A repeated -w, -c, -r or -9 simply overwrites
// the earlier value, while a repeated -u is an error. On false the structure keeps whatever had
// been set up to that point and nonOptionCount is still 0.
bool ParseCommandLineOptions(const std::vector<AnsiString>& args, int32_t& nonOptionCount,
                             TKAVCLICommandLineOptions& options) {
    // Puts back the defaults of the member initialisers, such as width 66 and delimiter ';', so a
    // structure that was used before carries nothing over.
    options = TKAVCLICommandLineOptions{};
    nonOptionCount = 0;
    // A colon after a letter means that the option takes a value, so h, u and p stand alone. The
    // long names map onto the same letters, which means that both spellings reach the same case
    // below and a new long name needs no new case if its letter exists.
    TGetopt getopt("r:c:w:m:9:hup",
                   TLongopts{{"pidfile", 'p', 0},
                             {"deli", 'r', 0},
                             {"delimiter", 'r', 0},
                             {"utf", 'u', 0},
                             {"utf8", 'u', 0},
                             {"cfg", 'c', 0},
                             {"config", 'c', 0},
                             {"width", 'w', 0},
                             {"meter", 'm', 0},
                             {"audio-init-catch-std", '9', 0},
                             {"help", 'h', 0}},
                   args);
    try {
        while (getopt.Next()) {
            // Converted once for the cases that want Unicode text; -c goes back to the raw bytes
            // instead because it trims before converting.
            const UnicodeString value = SystemCharsetToUnicode(getopt.OptArg);
            switch (getopt.OptOpt) {
                case '9':
                    options.AudioInitCatchStd = value;
                    break;
                case 'c':
                    // A value of blanks alone ends up empty, and ResolveCommand treats an empty
                    // name as if -c had not been given.
                    options.ConfigFileName = SystemCharsetToUnicode(TrimA(getopt.OptArg));
                    break;
                case 'h':
                    // Help wins over everything that follows it.
                    options.CommandWord = u"help";
                    // Mimics a command line whose only word is "help", so ResolveCommand needs no
                    // special case. Options typed before -h stay in effect, later ones are not
                    // even parsed: "-u -h" prints help with UTF-8 selected, "-h -u" without. An
                    // error in an earlier option still wins, since it has already returned.
                    nonOptionCount = 1;
                    return true;
                case 'm':
                    break;
                case 'p':
                    options.PidFileFlag = 1;
                    break;
                case 'r':
                    // Recorded separately because the character itself cannot show it: "-r ;"
                    // gives the same delimiter as the default.
                    options.DelimiterGiven = 1;
                    options.Delimiter = ParseDelimiterChar(value, u';');
                    break;
                case 'u':
                    // Mode 1 doubles as the "already seen" mark. All spellings count together, so
                    // "-u --utf8" is refused just like "-u -u".
                    if (options.OutputCharsetMode == 1) {
                        options.ErrorText = u"Multiple charset definitions";
                        return false;
                    }
                    options.OutputCharsetMode = 1;
                    break;
                case 'w': {
                    int64_t width = 0;
                    // The number is parsed as 64 bits and range-checked before the cast, so
                    // 2147483648 is rejected where narrowing would have changed its value. The
                    // accepted range is 1 to 2147483647; zero and negative widths fail.
                    if (!TryStrToInt64U(TrimU(value), width) || width <= 0 || width > INT32_MAX) {
                        options.ErrorText = u"Invalid width value";
                        return false;
                    }
                    options.Width = static_cast<int32_t>(width);
                    break;
                }
                default:
                    // ErrorText stays empty here, which makes PrintUsageError fall back to its
                    // general wording.
                    return false;
            }
        }
    } catch (const EGetoptException&) {
        // Parser exceptions raised inside the loop stop here and become the same plain failure as
        // an unhandled option letter, so the caller has one error path to deal with.
        return false;
    }
    // The command word itself is counted, which is why the thresholds in ResolveCommand are one
    // higher than the number of parameters: "mute 42" gives 2.
    nonOptionCount = static_cast<int32_t>(getopt.NonOptions.size());
    options.CommandWord = SystemCharsetToUnicode(getopt.GetNonOption(0));
    // Params[i] holds parameter i+1, which is word i+2 of the non-option words. A fifth parameter
    // is not stored, though it still adds to nonOptionCount.
    for (int i = 0; i < 4; ++i) options.Params[i] = SystemCharsetToUnicode(getopt.GetNonOption(i + 1));
    return true;
}

// Needs the count and options left by a successful ParseCommandLineOptions. The outputs are
// written before the rules are checked, so after a false result they describe the debug command if
// the word was unknown, and otherwise the command that was found but wrongly used. The checks run
// in a fixed order and the first one to fail ends the function.
bool ResolveCommand(int32_t nonOptionCount, TKAVCLICommandLineOptions& options, uint8_t& code,
                    UnicodeString& name, uint64_t& flags) {
    // The dereference relies on kc_debug, 69, lying inside the table's range.
    const TCommandRecord& debug = *FindCommandRecord(kc_debug);
    code = debug.Code;
    name = debug.Name;
    flags = debug.Flags;
    options.ConfigParamIndex = 0;
    // With no command word there are no parameters to check. The debug record is already in place,
    // and a file named with -c still stands in ConfigFileName.
    if (options.CommandWord.empty()) return true;

    const uint8_t found = FindCommandAlias(options.CommandWord);
    // Returns without an ErrorText, so an unknown word is reported in the general form.
    if (found == 0) return false;
    const TCommandRecord& record = *FindCommandRecord(found);
    code = record.Code;
    name = record.Name;
    flags = record.Flags;

    // Number of non-option words including the command. The block below turns it into the word
    // position of the configuration name, or leaves 0 when none was typed. Words beyond that
    // position are not rejected: "mute 42 a.cfg extra" still yields position 3.
    const int32_t b = nonOptionCount;
    int32_t index = 0;
    // Here the configuration is the only parameter and optional: "list" leaves 0, and "list a.cfg"
    // gives 2.
    if (flags & B(cf_ConfigParam1)) {
        if (b >= 2) index = 2;
    }
    // One parameter is mandatory. "mute" alone (b = 1) fails, "mute 42" (b = 2) passes without a
    // configuration, and "mute 42 a.cfg" (b = 3) puts it at position 3.
    if (flags & B(cf_ConfigParam2)) {
        if (b < 2) return false;
        if (b > 2) index = 3;
    }
    // Two parameters are mandatory, as for private: "private 42 hello" has b = 3 and no
    // configuration, and a further word gives b = 4 and position 4.
    if (flags & B(cf_ConfigParam3)) {
        if (b < 3) return false;
        if (b > 3) index = 4;
    }
    // Three parameters are mandatory, as for setparameter, where section, name and value make b =
    // 4 and a configuration at position 5 makes b = 5. That is the last word for which Params has
    // room.
    if (flags & B(cf_ConfigParam4)) {
        if (b < 4) return false;
        if (b > 4) index = 5;
    }
    options.ConfigParamIndex = index;
    // A name given with -c and another given as a parameter are refused instead of letting one
    // silently override the other. "-c a.cfg mute 42" is fine, because the index is still 0; "-c
    // a.cfg mute 42 b.cfg" is not.
    if (index > 0 && !options.ConfigFileName.empty()) {
        options.ErrorText = u"Ambiguous config file name";
        return false;
    }
    // The word counts above cannot see a quoted empty argument: for mute "" b is 2, yet Params[0]
    // is empty. These bits catch that. Commands such as noticeset and logtext require the
    // parameter but do not set the bit, so they accept an empty text.
    if ((flags & B(cf_Param1NotEmpty)) && options.Params[0].empty()) return false;
    if ((flags & B(cf_Param2NotEmpty)) && options.Params[1].empty()) return false;
    // movetemp sets this bit and setparameter does not, so an empty value can be set with
    // setparameter as long as the argument is present.
    if ((flags & B(cf_Param3NotEmpty)) && options.Params[2].empty()) return false;
    // Commands without a configuration bit get no count check above; serverid uses this bit to
    // demand its argument.
    if ((flags & B(cf_AtLeastOneParam)) && b < 2) return false;
    // Applies to mutetemp, blocktemp and movetemp, whose first parameter is a length of time. It
    // comes after the count and emptiness rules, so a missing duration is reported in the general
    // form and "Invalid time" is left for text that is present but unusable.
    if (flags & B(cf_Param1Duration)) {
        TDurationParts parts{};
        // Starting at -1 lets a failed parse fall into the same range test as a bad result. Zero
        // seconds passes, and the upper limit is INT32_MAX although Time itself is 64 bits wide.
        int64_t seconds = -1;
        if (ParseDuration(options.Params[0], parts)) seconds = DurationToSeconds(parts);
        if (seconds < 0 || seconds > INT32_MAX) {
            options.ErrorText = u"Invalid time";
            return false;
        }
        // Stored only once the value has passed the check, so Time keeps its default of 0 on
        // failure.
        options.Time = seconds;
    }
    return true;
}

// Works from the flag word alone and ignores both the word count and -c, so callers that want the
// -c name must read ConfigFileName. For a command that ResolveCommand accepted with a non-zero
// ConfigParamIndex, the parameter chosen here is that index minus one: position 3 is parameter 2,
// Params[1].
UnicodeString ConfigParameterOf(const TKAVCLICommandLineOptions& options, uint64_t flags) {
    // Zero stands for a command that takes no configuration parameter, such as help or radio. The
    // chain stops at the first bit found whereas ResolveCommand lets the last one win, so both
    // agree only while a table row sets no more than one of these bits.
    int param = 0;
    if (flags & B(cf_ConfigParam1)) param = 1;
    else if (flags & B(cf_ConfigParam2)) param = 2;
    else if (flags & B(cf_ConfigParam3)) param = 3;
    else if (flags & B(cf_ConfigParam4)) param = 4;
    return param > 0 ? options.Params[param - 1] : UnicodeString();
}

// Both halves are fixed by preprocessor macros at build time, so the result describes the target
// the program was built for and not the machine it runs on: a 32-bit x86 build reports i386 on a
// 64-bit system as well. An unlisted system or processor falls back to "Unix" or "unknown" and
// does not break the build.
UnicodeString BuildPlatformName() {
#if defined(__linux__)
    const char* os = "Linux";
#elif defined(__FreeBSD__)
    const char* os = "FreeBSD";
#else
    const char* os = "Unix";
#endif
#if defined(__x86_64__)
    const char* machine = "x86_64";
#elif defined(__aarch64__)
    const char* machine = "aarch64";
#elif defined(__arm__)
    const char* machine = "arm";
#elif defined(__i386__)
    const char* machine = "i386";
#else
    const char* machine = "unknown";
#endif
    // The first operand has to become an AnsiString, because two plain char pointers cannot be
    // added.
    return DefaultAnsiToUnicode(AnsiString(os) + "-" + machine);
}

UnicodeString ProgramTitle() { return u"tressel (" + BuildPlatformName() + u") revision 7094"; }

// Single exit for all text printed by the functions below, which keeps the charset conversion in
// one place. It does not flush; that is left to the function or caller that finishes a block of
// output.
void PrintHelpLine(std::FILE* out, const TAnsiUnicodeConverter* converter, const UnicodeString& line) {
    WriteTextLine(out, TextToOutputBytes(converter, line));
}

// Shared by the usage error and the full help, so both show the same syntax. Like the hint below
// it does not flush, since its callers print more afterwards.
void PrintCommandLineFormat(std::FILE* out, const TAnsiUnicodeConverter* converter,
                            const UnicodeString& programName) {
    PrintHelpLine(out, converter, u"Command line format:");
    PrintHelpLine(out, converter, u"  " + programName + u" [flags ...] [command [parameters ...]]");
}

void PrintUseHelpHint(std::FILE* out, const TAnsiUnicodeConverter* converter) {
    PrintHelpLine(out, converter, u"Use \"help\" command for full help");
}

// Complete error report, flushed at the end. Both pointers are optional: a null title drops that
// line, and a null or empty errorText selects the general message. ErrorText can therefore be
// passed on as it is, whether or not the failing check had filled it. With "Invalid time" the line
// ends in "parameters: Invalid time".
void PrintUsageError(std::FILE* out, const TAnsiUnicodeConverter* converter,
                     const UnicodeString& programName, const UnicodeString* title,
                     const UnicodeString* errorText) {
    if (title != nullptr) PrintHelpLine(out, converter, *title);
    if (errorText != nullptr && !errorText->empty())
        PrintHelpLine(out, converter, u"ERROR: wrong command or flags or parameters: " + *errorText);
    else
        PrintHelpLine(out, converter, u"ERROR: wrong command or flags or parameters");
    PrintCommandLineFormat(out, converter, programName);
    PrintUseHelpHint(out, converter);
    FlushTextOutput(out);
}

// Prints the syntax block first because kFullHelpLines continues from it with the flags and
// commands. One flush at the end covers all the lines.
void PrintFullHelp(std::FILE* out, const TAnsiUnicodeConverter* converter,
                   const UnicodeString& programName) {
    PrintCommandLineFormat(out, converter, programName);
    for (int i = 0; i < kFullHelpLineCount; ++i) PrintHelpLine(out, converter, kFullHelpLines[i]);
    FlushTextOutput(out);
}

// Unlike PrintUsageError and PrintFullHelp this does not flush, so a caller that needs the banner
// visible before other output must do so itself. A null title leaves out only the first line.
void PrintBanner(std::FILE* out, const TAnsiUnicodeConverter* converter, const UnicodeString* title) {
    if (title != nullptr) PrintHelpLine(out, converter, *title);
    PrintHelpLine(out, converter, u"Site: tressel voice network client");
    PrintHelpLine(out, converter, u"Origin: built from source");
    PrintHelpLine(out, converter, u"E-Mail: ask the operator of your voice network");
}

}  // namespace nuv
