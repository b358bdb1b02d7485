// Carrier sensing and the transmission it starts.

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

// ---- Carrier and transmission ------------------------------------------------------------------

void TKAVManager::SetCarrierTimes(int32_t catchMs, int32_t lostMs) {
    // A clamped time of 0 turns the delay off: CheckCos then acts on the edge itself.
    carrierCatchMs_ = ClampCarrierTime(catchMs);
    carrierLostMs_ = ClampCarrierTime(lostMs);
}

void TKAVManager::SetResetCosDetectorOnTxReject(bool on, int32_t delayMs) {
    resetCosOnTxReject_ = on;
    // Negative delays become 0, which makes TxRejected reset the detector at once instead of
    // waiting to ask again.
    resetCosDelayMs_ = std::max<int32_t>(delayMs, 0);
}

void TKAVManager::ReadVoiceSettings() {
    const TKAVAudioParams& a = sections_.Audio ? *sections_.Audio : defAudio_;
    // The creation flags outrank the settings: with KAV_MNGR_NO_AGC or KAV_MNGR_NO_HPF the stage
    // stays off in both directions, whatever the audio section says.
    const bool agcAllowed = !(createFlags_ & KAV_MNGR_NO_AGC);
    MakeAgcParams(agcAllowed, txAgcParams_, a.InAGC);
    MakeAgcParams(agcAllowed, rxAgcParams_, a.OutAGC);
    const bool hpfAllowed = !(createFlags_ & KAV_MNGR_NO_HPF);
    inHpfEnabled_ = hpfAllowed && a.InHpfEnabled;
    outHpfEnabled_ = hpfAllowed && a.OutHpfEnabled;
    inHpfOrder_ = ClampHpfOrder(a.InHpfOrder);
    outHpfOrder_ = ClampHpfOrder(a.OutHpfOrder);
    inHpfGain_ = a.InHpfGain;
}

bool TKAVManager::VoiceDspOn(bool transmit) const {
    return transmit ? (inHpfEnabled_ || txAgcParams_.Enabled) : (outHpfEnabled_ || rxAgcParams_.Enabled);
}

// Filters and levels the blocks in place and returns the highest peak among them, measured after
// processing. With both stages off the samples stay as they are and only the peak is taken; with n
// = 0 the result is 0.
int32_t TKAVManager::ProcessVoiceBlocks(void* const* blocks, int32_t n, bool transmit) {
    const bool hpfOn = transmit ? inHpfEnabled_ : outHpfEnabled_;
    const TKAVAgcParams& agcParams = transmit ? txAgcParams_ : rxAgcParams_;
    const bool agcOn = agcParams.Enabled;
    // One filter and one AGC state serve both directions: each side sets
    // them up again when the other one used them last.
    bool& designed = transmit ? inHpfDesigned_ : outHpfDesigned_;
    if (hpfOn && !designed) {
        // The configured gain applies to the transmit side; the receive side is designed with a
        // gain of 1.
        HpfDesign(hpf_, transmit ? inHpfOrder_ : outHpfOrder_, transmit ? inHpfGain_ : 1.0f);
        designed = true;
        (transmit ? outHpfDesigned_ : inHpfDesigned_) = false;
    }
    bool& active = transmit ? txAgcActive_ : rxAgcActive_;
    if (agcOn && !active) {
        AgcInit(agc_, agcParams);
        active = true;
        (transmit ? rxAgcActive_ : txAgcActive_) = false;
    }
    constexpr int32_t kSamples = TKAVAudioPA::kBlockSamples;
    int32_t peak = 0;
    for (int32_t i = 0; i < n; ++i) {
        int16_t* samples = static_cast<int16_t*>(blocks[i]);
        if (hpfOn && agcOn) {
            // The filter writes floats to the scratch block, the AGC brings
            // them back into the buffer.
            HpfProcessBlock(hpf_, TKAVDspBlock{samples, dspScratch_, kSamples, 1, 0});
            AgcProcessBlock(TKAVDspBlock{dspScratch_, samples, kSamples, 1, 0}, agc_);
        } else if (hpfOn) {
            HpfProcessBlock(hpf_, TKAVDspBlock{samples, nullptr, kSamples, 0, 0});
        } else if (agcOn) {
            AgcProcessBlock(TKAVDspBlock{samples, samples, kSamples, 0, 0}, agc_);
        }
        peak = std::max(peak, PeakLevel16(samples, kSamples));
    }
    return peak;
}

// Only marks the direction as not set up; the next ProcessVoiceBlocks call for it designs the
// filter and initialises the AGC afresh, so nothing carries over from earlier audio.
void TKAVManager::RestartVoiceDsp(bool transmit) {
    (transmit ? inHpfDesigned_ : outHpfDesigned_) = false;
    (transmit ? txAgcActive_ : rxAgcActive_) = false;
}

void TKAVManager::StartSquelchGuard() {
    // A settling time of 0 leaves the guard off, since HandleCaptureLevel tests for a non-zero
    // remainder.
    squelchRemaining_ = squelchSettlingTime_;
    squelchStart_ = Tick();
}

// lastCos_ is cleared too, so a signal that is still present afterwards counts as a new rising
// edge.
void TKAVManager::ResetCarrierDetector() {
    resetPending_ = carrierActive_ = lastCos_ = catchPending_ = lostPending_ = false;
    txOutcome_ = TXO_NONE;
}

// Takes the level from the low 24 bits and a flag from bit 24, then feeds the carrier detector.
// Samples that must not count reset the detector rather than being skipped, so no half-elapsed
// catch time survives them.
void TKAVManager::HandleCaptureLevel(int32_t value) {
    lastLevel_ = value & 0xFFFFFF;
    const uint8_t mode = soundMode_.load();
    if (!HasAttr(LA_NO_CARRIER_SAMPLING) && (mode == msm_Normal || mode == msm_Transit)) {
        // Right after playback the receiver's squelch may still be open on
        // our own signal: samples within the settling time are not taken.
        bool take = true;
        if (RadioEnabled() && squelchRemaining_ != 0) {
            // With a settling time of 300, a sample at 299 ms still resets the detector; the first
            // one at 300 ms or later ends the guard and is used.
            if (TickElapsed(squelchStart_, Tick()) < uint32_t(squelchRemaining_))
                take = false;
            else
                squelchRemaining_ = 0;
        }
        if (take)
            CheckCos(lastLevel_);
        else
            ResetCarrierDetector();
    } else {
        ResetCarrierDetector();
    }
    if ((value & 0x1000000) && HasAttr(LA_CARRIER_ENDS_CAPTURE) && mode != msm_Transit) PumpTxCapture();
    // In meter mode the captured blocks are taken off the queue as well, and lastLevel_ is the
    // level after processing from here on.
    if (meterMode_) PumpBackgroundCapture();
    if (commandThread_ && commandThread_->HasAmplitudeConnection())
        commandThread_->PostAmplitude((value & 0x1000000) ? 'C' : 'B', lastLevel_);
    Fire(OnCaptureLevel, lastLevel_);
}

// Debounces the COS line: a rise must hold for the catch time before the carrier counts, and a
// drop for the lost time before it ends. With a catch time of 200 and a rise at tick 1000, the
// sample at 1199 still waits and the one at 1200 reports the carrier.
void TKAVManager::CheckCos(int32_t level) {
    const uint32_t t = Tick();
    const bool cos = !CosDisabled() && RadioEnabled() && signaler_.ReadLine(ist_COS, level, t);
    // A carrier still there some time after a rejection asks again.
    if (carrierActive_ && resetCosOnTxReject_ && resetPending_ &&
        TickElapsed(resetTick_, t) >= uint32_t(resetCosDelayMs_)) {
        // CarrierCaught clears resetPending_, so each rejection leads to one new request. lastCos_
        // is not updated on this path, so a drop in this very sample is noticed at the next one.
        CarrierCaught();
        return;
    }
    const bool was = lastCos_;
    lastCos_ = cos;
    if (cos && !was) {
        // A signal that returns within the lost time cancels the pending loss, and the carrier
        // goes on without a second CarrierOn.
        lostPending_ = false;
        if (carrierActive_) return;
        // Capture for transmission starts at the edge, so the catch time's
        // audio is not lost.
        if (audio_) {
            try {
                audio_->CaptStart();
            } catch (const std::exception& e) {
                throw Exception(std::string("_CheckCos: ") + e.what());
            }
        }
        if (RadioEnabled() && carrierCatchMs_ != 0) {
            catchTick_ = t;
            catchPending_ = true;
        } else {
            CarrierCaught();
        }
    } else if (!cos && was) {
        // The signal fell before or after the catch time was over; a catch still pending is
        // dropped in either case.
        catchPending_ = false;
        if (carrierActive_) {
            if (RadioEnabled() && carrierLostMs_ != 0) {
                lostTick_ = t;
                lostPending_ = true;
            } else {
                CarrierGone();
            }
        } else if (audio_) {
            audio_->CaptStartBack();  // fell within the catch time: nothing is sent
        }
    } else if (cos) {
        if (!carrierActive_ && catchPending_ && TickElapsed(catchTick_, t) >= uint32_t(carrierCatchMs_))
            CarrierCaught();
    } else if (carrierActive_ && lostPending_ && TickElapsed(lostTick_, t) >= uint32_t(carrierLostMs_)) {
        CarrierGone();
    }
}

void TKAVManager::CarrierCaught() {
    catchPending_ = resetPending_ = false;
    // Set before CarrierOn asks for the transmission, because TxApproved stops one whose carrier
    // is not active.
    carrierActive_ = true;
    CarrierOn();
}

void TKAVManager::CarrierGone() {
    lostPending_ = resetPending_ = false;
    carrierActive_ = false;
    CarrierOff();
}

void TKAVManager::CarrierOn() {
    Fire(OnCarrierOn);
    RadioBotStep();
}

// Starts a request if the link allows one, both for a new carrier and after login for one already
// there. Otherwise the outcome is noted, and CarrierOff later picks the end sound from it.
void TKAVManager::RadioBotStep() {
    if (HasAttr(LA_TX_ALLOWED) && loggedIn_) {
        txRefused_ = false;
        RequestTxStart();
    } else {
        txOutcome_ = TXO_NO_CONNECTION;
        if (audio_) audio_->CaptStartBack();
    }
}

void TKAVManager::RequestTxStart() {
    if (!HasAttr(LA_ONLINE)) {
        txOutcome_ = TXO_NO_CONNECTION;
        return;
    }
    if (!HasAttr(LA_TX_ALLOWED)) {
        txOutcome_ = TXO_REJECTED;
        return;
    }
    // Counts as an error until the server answers: TxApproved clears the outcome and TxRejected
    // replaces it, so a request without an answer ends with the error sound.
    txOutcome_ = TXO_ERROR;
    finishAfterTransit_ = false;
    Dtmf.EndDtmfEntry();
    // The server start sound goes out first inside the TX stream; without
    // it only the pre-captured audio does.
    if (!StartTransitSound(csnd_ServerBOT) && audio_ && audio_->PreCapturedBlocks() > 0)
        txFifo_->TrimTo(audio_->PreCapturedBlocks());
    // The state changes before the request goes out, since TxApproved and TxRejected act on an
    // answer only in LS_TX_REQUESTED.
    SetLinkState(LS_TX_REQUESTED);
    protocol_->RequestTx(false);
    RestartVoiceDsp(true);
    if (audio_) {
        audio_->TrimToPreCaptured();
        // While the start sound is on its way, captured audio stays in the queue so that it does
        // not get in ahead of the sound.
        if (soundMode_.load() != msm_Transit) PumpTxCapture();
    }
    if (System().LogTx) Fire(OnTxRequested);
}

void TKAVManager::TxApproved() {
    if (ownClientId_.empty()) protocol_->GetOwnClientId(ownClientId_);
    // The carrier ended before the approval came, so there is nothing left to send and the
    // transmission is stopped again.
    if (!carrierActive_) {
        protocol_->StopTx();
        if (System().LogTx) Fire(OnTxRequestDiscarded);
        if (audio_) audio_->CaptStartBack();
    } else if (LinkState() == LS_TX_REQUESTED) {
        txOutcome_ = TXO_NONE;
        recorder_->Approve();
        SetLinkState(LS_TX);
        SetPtt(false);
        SetLight(true);
        if (audio_) {
            // With this setting the audio captured before the approval is thrown away; otherwise
            // it is sent as the beginning of the transmission.
            if (sections_.Audio && sections_.Audio->InCaptureAfterApproval) audio_->ClearQueue();
            audio_->CaptStart();
        }
        RunTxScript(true, 0);
        // An approval in any other state is stale and is stopped; a repeated one during LS_TX
        // changes nothing.
        if (System().LogTx) Fire(OnTxApproved);
    } else if (LinkState() != LS_TX) {
        protocol_->StopTx();
        if (System().LogTx) Fire(OnTxRequestDiscarded);
    }
}

void TKAVManager::TxRejected() {
    if (LinkState() != LS_TX_REQUESTED) return;
    SetLinkState(LS_ONLINE);
    txOutcome_ = TXO_REJECTED;
    if (resetCosOnTxReject_) {
        if (resetCosDelayMs_ > 0) {
            resetPending_ = true;
            resetTick_ = Tick();
        } else {
            // Forgetting the carrier makes the next sample with an open COS line a new rising
            // edge, so the station asks again without letting go of the key.
            resetPending_ = carrierActive_ = lastCos_ = catchPending_ = lostPending_ = false;
            txOutcome_ = TXO_NONE;
        }
    }
    if (System().LogTx) Fire(OnTxRejected);
    TxEndSound(csnd_Reject);
    // The mode is still normal, so no reject sound took over, and background capture has to resume
    // from here.
    if (soundMode_.load() == msm_Normal) {
        StartSquelchGuard();
        if (audio_) audio_->CaptStartBack();
    }
}

void TKAVManager::TxRequestRefused() {
    if (LinkState() != LS_TX_REQUESTED) return;
    // Remembered across the new request, because RequestTxStart does not clear it: if the carrier
    // then drops, CarrierOff plays the reject sound instead of ending silently.
    txRefused_ = true;
    if (carrierActive_) {
        if (soundReader_->IsSoundEnabled(csnd_ServerBOT)) {
            // A start sound cut here sends no finish report: its TRANSIT
            // mode would hold received speech back for good.
            StopPlayer();
            if (soundMode_.load() == msm_Transit) EndTransitSound();
        }
        if (audio_) audio_->TrimToPreCaptured();
        recorder_->Discard();
        RequestTxStart();  // in LS_TX_REQUESTED: the outcome becomes "rejected"
    } else {
        RestartVoiceDsp(true);
        if (audio_) audio_->TrimToPreCaptured();
        if (soundMode_.load() != msm_Transit) PumpTxCapture();
    }
}

// Chooses what follows the end of the carrier. A running transmission is brought to its end, an
// unanswered request is withdrawn, and in the other cases an end sound reflects the last outcome.
void TKAVManager::CarrierOff() {
    Fire(OnCarrierOff);
    const uint8_t ls = LinkState();
    if (ls == LS_TX || ls == LS_TX_ENDING) {
        // In LS_TX_ENDING the end step has already run and must not run twice.
        if (ls == LS_TX) TxEndStep();
        return;  // the end sound follows the end of the data
    }
    TKAVServiceSound sound;
    if (ls == LS_TX_REQUESTED) {
        protocol_->StopTx();
        SetLinkState(LS_ONLINE);
        if (!txRefused_) {
            if (System().LogTx) Fire(OnTxRequestDiscarded);
            return;
        }
        sound = csnd_Reject;
    } else if (HasAttr(LA_ONLINE)) {
        switch (txOutcome_) {
            case TXO_NO_CONNECTION: sound = csnd_NoConnection; break;
            case TXO_ERROR: sound = csnd_Error; break;
            case TXO_REJECTED: sound = csnd_Reject; break;
            default: sound = csnd_RadioEOT; break;
        }
    } else {
        sound = csnd_NoConnection;
    }
    // The roger of the last station received from the server.
    if (sound == csnd_RadioEOT && soundReader_->IsSoundEnabled(sound)) ChooseRogerFile();
    // Without an end sound there is nothing to wait for, so a deferred switch runs now.
    if (!TxEndSound(sound)) ExecuteDeferredDtmf();
}

void TKAVManager::TxEndStep() {
    // During a start sound the captured blocks are left in the queue, since they would otherwise
    // mix with the sound's own blocks.
    if (soundMode_.load() != msm_Transit) PumpTxCapture();  // the last captured blocks
    StartTransitSound(csnd_ServerEOT);
    // A sound sent inside the transmission (the end sound, or a start sound
    // still under way) must reach the server before the data may end: the
    // protocol would report the end as soon as its input runs dry, before
    // the player's blocks arrive, and the end would be lost. The finish
    // waits for the sound (EndTransitSound).
    if (soundMode_.load() == msm_Transit)
        finishAfterTransit_ = true;
    else
        protocol_->FinishTx();
    if (audio_) audio_->CaptStartBack();
    SetLinkState(LS_TX_ENDING);
    if (System().LogTx && System().LogTxWaitsDataEnded) LogLine(u"TX started wait end of TX data");
}

// Completes a transmission once its data is out. A report that arrives while a sound is still
// being sent is ignored; EndTransitSound calls FinishTx after the sound, and the end is taken from
// the report that follows.
void TKAVManager::TxDataEnded() {
    if (System().LogTxDataEnded) Fire(OnTxDataEnded);
    const uint8_t mode = soundMode_.load();
    if (mode > msm_Transit) throw Exception("Unknown sound mode (4)");
    if (LinkState() != LS_TX_ENDING || mode != msm_Normal) return;
    SetLinkState(LS_ONLINE);
    protocol_->StopTx();
    SetLight(false);
    StartSquelchGuard();
    TKAVTxStats st;
    protocol_->GetTxStats(st);
    // Limited to 0 before the conversion: -1 would otherwise become 4294967295.
    NoteTraffic(uint32_t(std::max(st.AudioMs, 0)));
    if (System().LogTx) Fire(OnTxStopped, st.DurationMs, st.AudioMs, st.PassCount, st.IdlePassCount);
    RunTxScript(false, st.AudioMs);
    ClearAgcActive();
    // If no courtesy sound plays, the squelch guard starts again from the present moment.
    if (!PlayCourtesySound()) StartSquelchGuard();
}

void TKAVManager::TxAbortedByServer() {
    // If the station is still keyed, CarrierOff will find this outcome and play the reject sound.
    txOutcome_ = TXO_REJECTED;
    if (HasAttr(LA_TX)) SetLinkState(LS_ONLINE);
    TKAVTxStats st;
    protocol_->GetTxStats(st);
    recorder_->Stop();
    const uint8_t mode = soundMode_.load();
    // Other sound modes are left to play on; only a normal or TRANSIT mode has voice of the broken
    // transmission to drop.
    if (mode == msm_Normal || mode == msm_Transit) AbortVoice();
    if (System().LogTx) Fire(OnTxAbortedByServer, st.DurationMs, st.AudioMs, st.PassCount, st.IdlePassCount);
    RunTxScript(false, st.AudioMs);
}

bool TKAVManager::TxEndSound(TKAVServiceSound kind) {
    // The receiver's squelch may answer our own sound: no carrier sample
    // counts until it has settled.
    StartSquelchGuard();
    if (soundReader_->IsSoundEnabled(kind)) ClearAgcActive();
    const bool played = PlayTxEndSound(kind);
    // Started a second time because stopping the audio and starting the sound take time, and the
    // settling time has to count from the later moment.
    StartSquelchGuard();
    return played;
}

// Takes up to 64 captured blocks, processes them and hands them to txFifo_, which owns them from
// then on; the protocol is woken to send them. Without an audio thread or with an empty queue
// nothing happens.
void TKAVManager::PumpTxCapture() {
    if (!audio_) return;
    void* blocks[64];
    const int32_t n = audio_->Queue().PopMany(blocks, 64);
    if (n <= 0) return;
    const int32_t peak = ProcessVoiceBlocks(blocks, n, true);
    // With the filter and AGC off, the level reported by the capture side already fits the audio
    // and is kept.
    if (VoiceDspOn(true)) lastLevel_ = peak;
    txFifo_->PushMany(blocks, n);
    protocol_->Wake();
}

// Processes captured blocks only to measure their level and returns them to the pool. It uses the
// transmit settings and their state, which RequestTxStart resets before real voice goes out.
void TKAVManager::PumpBackgroundCapture() {
    if (!audio_) return;
    void* blocks[64];
    const int32_t n = audio_->Queue().PopMany(blocks, 64);
    if (n <= 0) return;
    lastLevel_ = ProcessVoiceBlocks(blocks, n, true);
    pool_->FreeList().PushMany(blocks, n);
}

}  // namespace nuv
