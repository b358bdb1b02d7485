// Announcements, DTMF digits and the commands they run.

#include "engine/nuv_kav_cli_mngr.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "engine/nuv_kav_cli_cmd_thread.h"
#include "engine/nuv_kav_cli_listener.h"
#include "engine/nuv_kav_command_common.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_datetime.h"
#include "foundation/nuv_process_run.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_backup_file.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_types.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

// ---- Announcements and DTMF -----------------------------------------------------------------

void TKAVManager::InitAnnouncementsAndDtmf() {
    // A setup section may be absent, in which case its pointer is null and these local defaults
    // take its place.
    const TKAVHoursParameters hoursDefaults{};
    TKAVInformerCfgParams informerDefaults{};
    SetInformerDefaults(informerDefaults);
    Ann.Init(sections_.Hours ? *sections_.Hours : hoursDefaults,
             sections_.Informer ? *sections_.Informer : informerDefaults, Tick());
    Dtmf.SetDtmfTimeout(dtmfTimeoutSec_);
    const TKAVSoundParameters& snd = Sounds();
    // Without its setting, no sound table object is created here and the pointer is left as it
    // was. The error event is set right after creation, before anything else in this method uses
    // the object.
    if (snd.ConnectSoundCfgEnabled) {
        connectSounds_ = std::make_unique<TKAVConnectSounds>(ExpandConfiguredPath(snd.ConnectSoundCfgFileName));
        connectSounds_->OnError = Logger(u"ERROR: CONNECT SOUND: ");
    }
    if (snd.RogerSoundCfgEnabled) {
        rogerSounds_ = std::make_unique<TKAVRogerSounds>(ExpandConfiguredPath(snd.RogerSoundCfgFileName));
        rogerSounds_->OnError = Logger(u"ERROR: ROGER SOUND: ");
    }
}

void TKAVManager::SetDtmfCommands(const UnicodeString& text) {
    // The nuv:: prefix is required: inside the class the plain name finds this method itself,
    // which hides the free function.
    nuv::SetDtmfCommands(Dtmf.DtmfCommands, text, System().ExeDir);
}

// Gives the time of day in milliseconds that the announcement schedule is asked about. A set
// LocalTimeSource replaces the system clock. The CTCSS wake time counts only with the radio on and
// a positive setting, which also makes the unsigned cast harmless. With audio_ null there is no
// play buffer to round to, so a setting of 300 is passed on as 300.
int32_t TKAVManager::CorrectedNow() const {
    const TDateTime t = LocalTimeSource ? LocalTimeSource() : Now();
    uint32_t wake = 0;
    if (RadioEnabled() && ctcssWakeTime_ > 0)
        wake = audio_ ? audio_->RoundToPlayBufferMs(uint32_t(ctcssWakeTime_)) : uint32_t(ctcssWakeTime_);
    return CorrectedMsOfDay(t, Ann.HoursCorrection, wake);
}

void TKAVManager::AnnouncementPass() {
    if (!Ann.HoursEnabled && !Ann.Informer.Enabled && !Ann.Informer.SilenceEnabled) return;
    // The test comes before AnnouncementTick, so while LA_BUSY is set the schedule is not asked
    // and no step is taken from it and lost.
    if (HasAttr(LA_BUSY)) return;
    const TKAVAnnouncementStep step = Ann.AnnouncementTick(CorrectedNow(), now_, false);
    if (step.Kind == ann_Hour)
        PlayHour(step.HourName);
    else if (step.Kind == ann_Informer)
        PlayInformer();
}

// Plays the file for one hour name. It may cut into service, roger and announcement sounds,
// whereas PlayInformer starts from msm_Normal alone.
void TKAVManager::PlayHour(const UnicodeString& name) {
    const uint8_t mode = soundMode_.load();
    if (mode != msm_Normal && mode != msm_Service && mode != msm_RadioEOT && mode != msm_Annon &&
        mode != msm_AnnonExt)
        return;
    if (HasAttr(LA_BUSY)) return;
    // The executor's OnFinished sets this flag to true, so it is cleared before the script starts.
    // Clearing it afterwards could wipe out the signal of a script that ends at once.
    executorDone_.store(false);
    if (Ann.HoursExtEnabled)
        StartScript(ExpandPathFrom(Ann.HoursExtScript, System().ExeDir),
                    AnnouncementTempDir(Ann.HoursExtTempDir, System()), u"HOURS", name);
    const UnicodeString file = Ann.HourFilePath(System().ExeDir, name);
    if (mode != msm_Normal) {
        // The running sound is cut for the time.
        StopPlayer();
        // Blocks already handed to the audio side would otherwise still be heard ahead of the
        // time.
        if (audio_) audio_->ClearQueue();
    }
    soundReader_->AddExternalFile(file);
    StartExternalFiles(msm_Hour);
}

void TKAVManager::PlayInformer() {
    // An informer never interrupts: any running sound or a busy link makes this call do nothing.
    if (soundMode_.load() != msm_Normal || HasAttr(LA_BUSY)) return;
    std::vector<UnicodeString> files;
    ListInformerFiles(Ann.InformerFolder(System().ExeDir), files);
    UnicodeString file;
    // With no file to choose, the method leaves before it touches executorDone_ or starts the
    // script.
    if (!Ann.ChooseInformerFile(files, file)) return;
    executorDone_.store(false);
    if (Ann.Informer.ExtEnabled)
        StartScript(ExpandPathFrom(Ann.Informer.ExtScript, System().ExeDir),
                    AnnouncementTempDir(Ann.Informer.ExtTempDir, System()), u"INFORMER", {});
    // The file is queued whether or not the script was started; the script runs beside the sound,
    // not in its place.
    soundReader_->AddExternalFile(file);
    StartExternalFiles(msm_Annon);
}

void TKAVManager::HandleDtmfDigit(char digit) {
    const TKAVSystemParameters& sys = System();
    if (sys.LogDtmfTones) LogLine(UnicodeString(kDtmfToneLogText) + char16_t(uint8_t(digit)));
    // A null result means that this digit completed no command, so there is nothing to run yet.
    const TKAVCLIDtmfCommand* c = Dtmf.HandleDtmfDigit(digit, Tick());
    if (!c) return;
    // Working on a copy keeps the command intact through the later calls on Dtmf, whatever happens
    // to the object behind the pointer.
    const TKAVCLIDtmfCommand command = *c;
    if (sys.LogDtmfCommands) LogLine(kDtmfDetectedLogText + DtmfCommandToText(command));
    switch (command.Kind) {
        case dck_RESET: break;
        case dck_NETWORK:
        case dck_CONNECT:
            // Received audio is dropped from now on; the switch waits for
            // the end sound of the user's transmission.
            protocol_->DisableReceive();
            if (sys.LogDtmfCommands) LogLine(kDtmfDeferredLogText + DtmfCommandToText(command));
            // The present host and port go along with the command. ExecuteDeferredDtmf later takes
            // Server, Port and Network from what Dtmf gives back.
            Dtmf.DeferDtmfCommand(command, protocol_->ServerHost, protocol_->ServerPort);
            break;
        case dck_EXECUTE: {
            UnicodeString line;
            const bool started = RunDtmfScript(command, configFileName_, int32_t(getpid()), line);
            // A script that failed to start is logged even with logExec_ off.
            if (!started || logExec_) LogLine(EscapeControlCharsU(line));
            break;
        }
        default: throw EInvalidDTMFCommandCode("Invalid DTMF command code");
    }
}

// Returns false when no switch is waiting, so the caller can tell whether the connection was
// changed.
bool TKAVManager::ExecuteDeferredDtmf() {
    TKAVCLIDtmfCommand command;
    if (!Dtmf.TakeDeferredDtmf(command)) return false;
    if (System().LogDtmfCommands) LogLine(kDtmfExecuteDeferredLogText + DtmfCommandToText(command));
    SwitchServer(command.Server, command.Port, command.Network);
    return true;
}

// Moves the engine to another server: the new addresses and network are stored first, then the
// link is dropped, and the pause before the reconnect starts last.
void TKAVManager::SwitchServer(const UnicodeString& host, int32_t port, const UnicodeString& network) {
    Fire(OnSwitchServer, host, port, network);
    if (mainServer_) {
        UnicodeString backupHost;
        int32_t backupPort = 0;
        bool found = false;
        try {
            // If the lookup throws, found stays false. The error is logged and the switch goes on
            // with the host as its own backup.
            found = FindBackupServerEntry(System(), host, port, backupHost, backupPort);
        } catch (const std::exception& e) {
            LogLine(u"ERROR: KAV main loop: " + WidenA(e.what()));
        }
        // A host the file does not know is its own backup.
        mainServer_->BackupHost = found ? backupHost : host;
        mainServer_->BackupPort = found ? backupPort : port;
        mainServer_->Host = host;
        mainServer_->Port = port;
    }
    SetNetworkName(network);
    Disconnect();
    ResetPasswordSource();
    // A DTMF interval of zero or less means the ordinary one: with 0 and 30 the pause is started
    // with 30.
    StartReconnectPause(dtmfReconnectInterval_ > 0 ? dtmfReconnectInterval_.load() : reconnectInterval_.load());
}

}  // namespace nuv
