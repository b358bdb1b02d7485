// Sound modes: service, connect, roger, courtesy and external sounds.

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

// ---- Sound modes -------------------------------------------------------------------------------

const char16_t* SoundModeText(uint8_t mode) noexcept {
    // Indexed by the mode value, so the order must match the msm_ constants; a new mode needs its
    // name at the same position.
    static const char16_t* const names[] = {u"NORMAL", u"SERVICE",     u"RADIO_BOT", u"RADIO_EOT",
                                            u"HOUR",   u"HOUR_EXT",    u"ANNONCE",   u"ANNONCE_EXT",
                                            u"EXT_FILE", u"CONNECT",   u"CONNECT_EXT", u"TRANSIT"};
    // A value past the table, such as 12 with its 12 names, gives UNKNOWN instead of a read beyond
    // the end.
    return mode < std::size(names) ? names[mode] : u"UNKNOWN";
}

// Waits for the reader to stop, then moves to a new epoch and clears both progress flags. A caller
// that still needs to know whether a sound had started must save soundStarted_ first, as
// AbortConnectSound does.
void TKAVManager::StopPlayer() {
    soundReader_->StopAndWait();
    // Reports the player posted before it acknowledged the stop are stale.
    soundEpoch_.fetch_add(1);
    soundStarted_ = false;
    soundFinished_ = false;
}

bool TKAVManager::PlaybackActive() const {
    // Without an audio thread nothing queues: a started sound counts as
    // played and drained at once.
    return audio_ ? audio_->Mode() == AMODE_PLAY : soundStarted_;
}

// Returns true once the sound is handed to the reader, which is before it is heard: soundStarted_
// becomes true later, in ServiceSoundStarted. A disabled sound returns false and leaves the mode
// as it was, though both progress flags are already cleared.
bool TKAVManager::StartSoundMode(uint8_t mode, TKAVServiceSound sound) {
    soundFinished_ = false;
    soundStarted_ = false;
    if (soundReader_->IsSoundDisabled(sound)) return false;
    // Kept so that a failure while stopping, clearing or starting puts the former mode back before
    // the exception goes on to the caller.
    const uint8_t old = soundMode_.load();
    try {
        soundMode_.store(mode);
        serviceSound_ = uint8_t(sound);
        StopPlayer();
        if (audio_) {
            audio_->ClearQueue();
            audio_->SetPlayLatencyLimit(0);
        }
        // A drained report of what played before must not end this sound.
        ignoreDrained_ = true;
        soundReader_->PlayServiceSound(sound, 0);
    } catch (...) {
        soundMode_.store(old);
        throw;
    }
    return true;
}

void TKAVManager::StartExternalFiles(uint8_t mode) {
    // Nothing starts while the link is busy or the file list is empty, and the current mode then
    // stays untouched.
    if (HasAttr(LA_BUSY) || soundReader_->ExternalFileCount() == 0) return;
    soundFinished_ = false;
    soundMode_.store(mode);
    soundStarted_ = false;
    soundReader_->PlayNextExternalFile();
}

void TKAVManager::StartScript(const UnicodeString& script, const UnicodeString& tempDir, const UnicodeString& word,
                              const UnicodeString& arg) {
    executor_->TempDir = tempDir;
    try {
        executor_->Start(script, word, arg);
    } catch (const std::exception& e) {
        // A script that cannot start is logged and not passed on, so the sound that goes with it
        // still plays. executorDone_ is not set here, and SoundStep goes on without script files
        // when it finds the flag false.
        LogLine(u"ERROR: EXEC: " + WidenA(e.what()));
    }
}

void TKAVManager::PlayConnectSound() {
    UnicodeString file;
    if (connectSounds_) {
        UnicodeString network;
        protocol_->GetNetworkName(network);
        connectSounds_->FindSound(protocol_->ServerHost, protocol_->ServerPort, network, file);
    }
    // Set even when no match was found: the empty name replaces the file chosen for an earlier
    // server.
    soundReader_->SetConnectSoundFile(file);
    const TKAVSoundParameters& snd = Sounds();
    if (snd.ConnectSoundExtEnabled && !snd.ConnectSoundExtScript.empty()) {
        // Cleared before the script starts, so the end of an earlier run cannot pass for the end
        // of this one, and a quick script cannot have its completion wiped out.
        executorDone_.store(false);
        StartScript(ExpandPathFrom(snd.ConnectSoundExtScript, System().ExeDir), AnnouncementTempDir({}, System()),
                    u"CONNECT", {});
    }
    // The script runs while this sound plays. When the sound has ended, SoundStep looks whether
    // the script is done and then plays the files it named.
    StartSoundMode(msm_Conn, csnd_Connect);
}

void TKAVManager::AfterLoginSound() {
    if (soundReader_->IsSoundEnabled(csnd_Connect)) {
        // With supremacy the connect sound goes first; reception follows it.
        if (!Sounds().ConnectSoundSupremacy) protocol_->EnableReceive();
        PlayConnectSound();
    } else {
        protocol_->EnableReceive();
        // A carrier caught before the login has already passed its rising edge, so the
        // transmission is asked for here rather than at the next edge.
        if (carrierActive_) RadioBotStep();
    }
}

void TKAVManager::ServiceSoundStarted(uint8_t sound) {
    if (sound == csnd_ServerBOT || sound == csnd_ServerEOT) {
        // Sent to the server: nothing is played to the radio.
        soundStarted_ = false;
        Fire(OnServiceSoundStarted, sound);
        // With soundStarted_ false the pump sends the blocks into the transmission instead of the
        // playback queue, so the flag has to be cleared before this call.
        PumpReaderBlocks();
        return;
    }
    soundStarted_ = true;
    StartSoundPlayback();
    Fire(OnServiceSoundStarted, sound);
}

void TKAVManager::StartSoundPlayback() {
    // Read before SetPtt(true) changes it; it decides below whether the transmitter needs its wake
    // time.
    const bool wasKeyed = PttKeyed();
    if (audio_ && (audio_->Mode() == AMODE_CAPT_BACK || audio_->Mode() == AMODE_CAPT)) audio_->CaptStop();
    SetPtt(true);
    SetLight(false);
    // When playback already runs, the queue is left alone and the new blocks simply follow those
    // still waiting.
    if (audio_ && audio_->Mode() != AMODE_PLAY) {
        audio_->ClearQueue();
        // A transmitter keyed already needs no time to wake.
        audio_->PlayStart((!RadioEnabled() || wasKeyed) ? 0 : ctcssWakeTime_.load(), 0, 0);
    }
}

void TKAVManager::ExternalSoundStarted() {
    // Fires once per file, but only the first file of a run switches the radio to playback; the
    // later ones find soundStarted_ set.
    if (!soundStarted_) {
        soundStarted_ = true;
        if (soundMode_.load() != msm_Transit) StartSoundPlayback();
    }
    Fire(OnExternalSoundStarted);
    PumpReaderBlocks();
}

// The reader has delivered its last block, which is earlier than the last block being heard. A
// started sound with an audio thread therefore does not advance here but waits for the drained
// report in HandlePlayLevel.
void TKAVManager::HandleSoundFinished() {
    soundFinished_ = true;
    if (soundMode_.load() == msm_Transit) Fire(OnServiceSoundStopped, serviceSound_);
    // Nothing went to playback, so no drained report will follow and the mode has to advance now.
    if (!soundStarted_) {
        SoundStep();
    } else if (!audio_) {
        // Nothing queues without an audio thread: the sound has drained.
        PumpReaderBlocks();
        SoundStep();
    }
}

// Moves the reader's blocks to where the current sound belongs: to playback once soundStarted_ is
// set, otherwise into the transmission. Up to 64 are taken per pass, until the reader has no more.
void TKAVManager::PumpReaderBlocks() {
    void* blocks[64];
    if (soundStarted_) {
        for (int32_t n; (n = soundReader_->PopBlocks(blocks, 64)) > 0;) {
            if (audio_)
                audio_->PlayPCMArray(blocks, n);
            else
                for (int32_t i = 0; i < n; ++i) pool_->ReturnBuffer(blocks[i]);
        }
        return;
    }
    const uint8_t ls = LinkState();
    // Outside a transmission the blocks are not taken from the reader at all.
    if (ls != LS_TX && ls != LS_TX_ENDING && ls != LS_TX_REQUESTED) return;
    for (int32_t n; (n = soundReader_->PopBlocks(blocks, 64)) > 0;) {
        int32_t sent = 0;
        if (soundMode_.load() == msm_Transit) {
            // Caps the sound at transitBlocks_. With 125 left, a pass of 64 sends 64 and leaves
            // 61; the next pass of 64 sends 61, ends the TRANSIT mode and leaves 3 unsent. Later
            // passes find another mode and send nothing.
            sent = std::min(transitBlocks_, n);
            if (sent > 0) {
                txFifo_->PushMany(blocks, sent);
                protocol_->Wake();
            }
            transitBlocks_ -= sent;
            if (transitBlocks_ <= 0) EndTransitSound();
        }
        // Blocks pushed to txFifo_ now belong to it; those not sent must go back to the pool here
        // or they would be lost to it.
        for (int32_t i = sent; i < n; ++i) pool_->ReturnBuffer(blocks[i]);
    }
}

// The low 24 bits carry the level and bit 24 says that the play queue ran empty: 0x1000005 is
// level 5 with the queue drained.
void TKAVManager::HandlePlayLevel(int32_t value) {
    if (commandThread_ && commandThread_->HasAmplitudeConnection()) {
        const uint8_t ls = LinkState();
        commandThread_->PostAmplitude(ls == LS_RX || ls == LS_RX_ENDING ? 'R' : 'P', value & 0xFFFFFF);
    }
    Fire(OnPlayLevel, value);
    if (value & 0x1000000) {
        Fire(OnPlayBufferEmpty);
        // The flag holds back drained reports that belong to earlier audio. The first report
        // without the drained bit shows that new audio plays, and clears it below.
        if (!ignoreDrained_) SoundStep();
    } else {
        ignoreDrained_ = false;
    }
}

// Picks the folder for the files a script names: the configured one, or a default by mode. For
// connect sounds the general sounds folder comes before the default.
UnicodeString TKAVManager::ScriptFilesFolder(uint8_t mode) const {
    UnicodeString dir;
    if (mode == msm_Hour) {
        dir = Ann.HoursExtDir.empty() ? UnicodeString(u"hours") : Ann.HoursExtDir;
    } else if (mode == msm_Annon) {
        dir = Ann.Informer.ExtDir.empty() ? UnicodeString(u"informer") : Ann.Informer.ExtDir;
    } else {
        const TKAVSoundParameters& snd = Sounds();
        dir = !snd.ConnectSoundExtDir.empty() ? snd.ConnectSoundExtDir
                                              : (!snd.SoundsDir.empty() ? snd.SoundsDir : UnicodeString(u"sounds"));
    }
    return ExpandConfiguredPath(dir);
}

// Trailing slashes are dropped before the path is resolved against the program's folder, so
// "hours//" becomes "hours"; a lone "/" is kept.
UnicodeString TKAVManager::ExpandConfiguredPath(UnicodeString path) const {
    while (path.size() > 1 && path.back() == u'/') path.pop_back();
    return ExpandPathFrom(path, System().ExeDir);
}

// Advances the current mode when its sound is over. It is driven by the drained report, or by
// HandleSoundFinished when there is nothing to drain. Most branches also test soundFinished_,
// because the queue can run empty while the reader still has blocks to deliver.
void TKAVManager::SoundStep() {
    const uint8_t mode = soundMode_.load();
    switch (mode) {
        case msm_Normal:
            if (LinkState() != LS_RX_ENDING) return;
            // A drained report posted before the last blocks were queued
            // (a burst read from the ring in one pass) must not end the
            // reception: stopping playback would drop them unplayed.
            if (audio_ && !audio_->QueueDrained()) return;
            // An empty ring means that the reception is over: the talker ends and the roger sound
            // follows, or playback finishes at once if no roger starts. Otherwise more has arrived
            // meanwhile, and the link goes back to LS_RX to play it.
            if (rxRing_->Count() == 0) {
                SetLinkState(LS_ONLINE);
                EndServerTalker();
                if (!PlayRogerSound()) FinishSoundMode();
            } else {
                SetLinkState(LS_RX);
                ReadRing();
            }
            return;
        case msm_RadioBOT:
            if (!soundFinished_) return;
            if (soundStarted_) Fire(OnServiceSoundStopped, serviceSound_);
            // The start sound was only a lead-in, so the received speech begins now.
            StartRxPlayback(false);
            return;
        case msm_Hour:
        case msm_Annon:
        case msm_Conn: {
            if (!soundFinished_) return;
            const bool ext = mode == msm_Hour   ? Ann.HoursExtEnabled
                             : mode == msm_Annon ? Ann.Informer.ExtEnabled
                                                 : Sounds().ConnectSoundExtEnabled;
            // Both are needed: the script enabled and its run completed by the time the built-in
            // sound ends. A script still running then is cancelled in the other branch, and its
            // files are not played.
            if (ext && executorDone_.load()) {
                if (mode == msm_Conn && soundStarted_) Fire(OnServiceSoundStopped, serviceSound_);
                const UnicodeString folder = ScriptFilesFolder(mode);
                UnicodeString name;
                while (executor_->PopLine(name)) {
                    // Names shorter than four characters are compared whole. "ten" becomes
                    // "ten.wav", while "ten.WAV" stays as it is because the comparison ignores
                    // case.
                    const UnicodeString tail = name.size() >= 4 ? name.substr(name.size() - 4) : name;
                    if (AsciiUpperU(tail) != u".WAV") name += u".wav";
                    soundReader_->AddExternalFile(folder + u"/" + name);
                }
                // Each of these modes is followed directly by its EXT mode, as HOUR by HOUR_EXT.
                // Placing another constant between such a pair would break this step.
                soundMode_.store(uint8_t(mode + 1));
                soundFinished_ = false;
                soundStarted_ = false;
                soundReader_->PlayNextExternalFile();
            } else {
                executor_->Cancel();
                FinishSoundMode();
                // With supremacy, AfterLoginSound held reception back; it opens now that the
                // connect sound is over.
                if (mode == msm_Conn) protocol_->EnableReceive();
            }
            return;
        }
        case msm_ConnExt:
            if (soundFinished_) FinishSoundMode();
            protocol_->EnableReceive();
            return;
        case msm_Transit: EndTransitSound(); return;
        case msm_Service:
        case msm_RadioEOT:
        case msm_HourExt:
        case msm_AnnonExt:
        case msm_ExtFile:
            if (soundFinished_) FinishSoundMode();
            return;
        default: throw Exception("Unknown sound mode (3)");
    }
}

// Reports the end of a sound whose start was reported. It reads soundStarted_, so callers must
// clear that flag after this call, not before.
void TKAVManager::FireSoundStopped(uint8_t mode) {
    if (!soundStarted_) return;
    switch (mode) {
        case msm_Service:
        case msm_RadioEOT:
        case msm_Conn: Fire(OnServiceSoundStopped, serviceSound_); break;
        case msm_Hour:
        case msm_HourExt:
        case msm_Annon:
        case msm_AnnonExt:
        case msm_ExtFile:
        case msm_ConnExt: Fire(OnExternalSoundStopped); break;
        default: break;
    }
}

void TKAVManager::AbortConnectSound(uint8_t mode) {
    // Saved first, because StopPlayer clears the flag that decides about the event below.
    const bool started = soundStarted_;
    StopPlayer();
    if (audio_) audio_->ClearQueue();
    soundMode_.store(msm_Normal);
    // The log shows the sound that started as ended.
    if (started) {
        if (mode == msm_Conn)
            Fire(OnServiceSoundStopped, serviceSound_);
        else
            Fire(OnExternalSoundAborted);
    }
}

// Ends the current mode in one of three ways: speech waiting in the ring is played, running
// playback is stopped, or the mode simply returns to normal.
void TKAVManager::FinishSoundMode() {
    const uint8_t mode = soundMode_.load();
    if (rxRing_->Count() > 0) {
        // A transmission came in during the sound: it plays now.
        if (mode >= msm_Transit) throw Exception("Unknown sound mode (2)");
        if (mode != msm_Normal && mode != msm_RadioBOT) {
            FireSoundStopped(mode);
            soundMode_.store(msm_Normal);
            soundStarted_ = false;
            soundFinished_ = false;
        }
        // RingStep must take at least one entry. If the count is unchanged the ring cannot
        // advance, and the exception reports that instead of leaving the reception stuck.
        const int32_t before = rxRing_->Count();
        RingStep();
        if (rxRing_->Count() == before) throw Exception("No commands{1}");
        return;
    }
    if (PlaybackActive()) {
        // Set before the stop, so a drained report caused by the stop itself does not advance the
        // mode again.
        ignoreDrained_ = true;
        TrPlayStop();
        // The end of playback may have run a deferred server switch whose
        // disconnect sound has just started: it is not ended here.
        if (soundMode_.load() != msm_Normal) return;
    }
    soundMode_.store(msm_Normal);
    soundStarted_ = false;
}

void TKAVManager::PlayStopSoundStep(uint8_t linkState) {
    const uint8_t mode = soundMode_.load();
    switch (mode) {
        case msm_Normal:
            if (linkState == LS_RX_ENDING || linkState == LS_RX) EndServerTalker();
            break;
        case msm_Service:
        case msm_RadioEOT:
            // The mode returns to normal before the deferred switch runs: a sound started by that
            // switch sets its own mode, which must not be overwritten afterwards.
            soundMode_.store(msm_Normal);
            soundFinished_ = false;
            FireSoundStopped(mode);
            soundStarted_ = false;
            // The user has heard the end sound of the old link: a deferred
            // network or server switch runs now.
            ExecuteDeferredDtmf();
            break;
        // The mode stays RADIO_BOT, since the speech that the start sound introduces is still to
        // come; only soundStarted_ is cleared below.
        case msm_RadioBOT: break;
        case msm_Conn:
        case msm_Hour:
        case msm_HourExt:
        case msm_Annon:
        case msm_AnnonExt:
        case msm_ExtFile:
        case msm_ConnExt:
            if (mode != msm_Conn) ignoreDrained_ = true;
            soundMode_.store(msm_Normal);
            soundFinished_ = false;
            FireSoundStopped(mode);
            break;
        // TRANSIT blocks go to the server and not to playback, so stopping playback in this mode
        // means that the state is inconsistent.
        case msm_Transit: throw Exception("TKAVManager.tr_PlayStop: f_Sound_Mode=TRANSIT");
        default: throw Exception("Unknown sound mode (1)");
    }
    soundStarted_ = false;
}

void TKAVManager::ChooseRogerFile() {
    UnicodeString file;
    // Without a talker or a match the name stays empty, and passing it on clears the file chosen
    // for the previous station.
    if (rogerSounds_ && !talker_.Id.empty()) rogerSounds_->FindSound(talker_.Id, file);
    soundReader_->SetRogerSoundFile(file);
}

bool TKAVManager::PlayRogerSound() {
    if (soundReader_->IsSoundDisabled(csnd_RadioEOT)) return false;
    ChooseRogerFile();
    return StartSoundMode(msm_RadioEOT, csnd_RadioEOT);
}

// Returns false when the sound is disabled, after putting capture back into the background;
// otherwise it stops the audio, keys the transmitter and plays. Callers use the result to decide
// whether work waiting for the sound may run at once.
bool TKAVManager::PlayTxEndSound(TKAVServiceSound sound) {
    if (soundReader_->IsSoundDisabled(sound)) {
        if (audio_) audio_->CaptStartBack();
        return false;
    }
    if (audio_) audio_->Stop();
    SetPtt(true);
    SetLight(false);
    PlayServiceSoundNow(sound);
    return true;
}

bool TKAVManager::PlayCourtesySound() {
    TKAVServiceSound sound;
    switch (txOutcome_) {
        case TXO_NONE:
            // The empty-net sound is used with a client count of 0 or 1 and only if it is enabled;
            // otherwise the normal courtesy sound is taken.
            sound = clientCount_ <= 1 && soundReader_->IsSoundEnabled(csnd_CourtesyEmptyNet) ? csnd_CourtesyEmptyNet
                                                                                           : csnd_Courtesy;
            break;
        case TXO_NO_CONNECTION: sound = csnd_NoConnection; break;
        case TXO_REJECTED: sound = csnd_Reject; break;
        default: sound = csnd_Error; break;
    }
    if (soundReader_->IsSoundDisabled(sound)) {
        if (audio_) audio_->CaptStartBack();
        // No sound will be played, so a deferred switch has nothing to wait for.
        ExecuteDeferredDtmf();
        return false;
    }
    if (audio_) audio_->Stop();
    if (courtesyDelay_ > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(courtesyDelay_));
        // The sleep blocks this thread, so the time kept in now_ is out of date by the courtesy
        // delay and is read again.
        now_ = Tick();
    }
    PlayServiceSoundNow(sound);
    return true;
}

bool TKAVManager::StartTransitSound(TKAVServiceSound sound) {
    if (soundReader_->IsSoundDisabled(sound)) return false;
    // The reports of a sound still under way (a start sound as the
    // transmission ends) must not end this one.
    StopPlayer();
    soundMode_.store(msm_Transit);
    // Upper limit for the blocks of one sound sent into the transmission; PumpReaderBlocks counts
    // it down and ends the mode at zero.
    transitBlocks_ = 125;
    soundStarted_ = false;
    serviceSound_ = uint8_t(sound);
    soundReader_->PlayServiceSound(sound, 0);
    return true;
}

// Reached when the sound has finished, when its block limit is used up, or when a refused request
// cuts it short. TxEndStep sets finishAfterTransit_ if the transmission is waiting to end behind
// the sound.
void TKAVManager::EndTransitSound() {
    soundMode_.store(msm_Normal);
    if (!finishAfterTransit_) return;
    finishAfterTransit_ = false;
    // The sound's blocks are in the TX input: the data ends after them.
    if (LinkState() == LS_TX_ENDING) protocol_->FinishTx();
}

}  // namespace nuv
