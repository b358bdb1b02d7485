// Hook scripts, and received speech from the ring to the audio thread.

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

// ---- Hook scripts ----------------------------------------------------------------------------

void TKAVManager::RunRxScript(bool start, int32_t number) {
    // One RXSTOP for each RXSTART: a reception whose end was played and that
    // is then reported cut by the link's end stops once; one never started
    // does not stop.
    if (!start && !rxStopOwed_) return;
    rxStopOwed_ = start;
    if (rxTxHookScript_.empty()) return;
    const UnicodeString texts[] = {talker_.Name, talker_.City, talker_.Country, talker_.BandChannel,
                                   talker_.Description, talker_.Id};
    RunHookScript(start ? u"RXSTART" : u"RXSTOP", texts, number);
}

void TKAVManager::RunTxScript(bool start, int32_t number) {
    if (rxTxHookScript_.empty()) return;
    UnicodeString texts[6];
    if (loginInfo_) {
        texts[0] = loginInfo_->GetCallsignAndName();
        texts[1] = loginInfo_->GetCityText();
        texts[2] = loginInfo_->GetCountry();
        texts[3] = loginInfo_->GetBandChannelText();
        texts[4] = loginInfo_->GetDescription();
    }
    texts[5] = ownClientId_;
    RunHookScript(start ? u"TXSTART" : u"TXSTOP", texts, number);
}

void TKAVManager::RunHookScript(const char16_t* word, const UnicodeString* texts, int32_t number) {
    // Server texts go to the script unchanged, as one argument each; no
    // shell sees them.
    const UnicodeString pid = IntToStrU(int32_t(getpid()));
    const UnicodeString args[] = {word,     configFileName_, pid,      texts[0], texts[1],
                                  texts[2], texts[3],        texts[4], texts[5], IntToStrU(number)};
    UnicodeString err;
    if (RunProgram(err, rxTxHookScript_, int32_t(std::size(args)), std::span<const UnicodeString>(args)) != 0) {
        UnicodeString text;
        ExecErrorText(text, rxTxHookScript_, err);
        LogLine(u"ERROR: EXEC: " + text);
        return;
    }
    if (!logExec_) return;
    UnicodeString line, q;
    QuoteArgument(q, rxTxHookScript_);
    line = q + u" " + word;
    QuoteArgument(q, configFileName_);
    line += u" " + q + u" " + pid;
    for (int i = 0; i < 6; ++i) {
        QuoteArgument(q, texts[i]);
        line += u" " + q;
    }
    line += u" " + IntToStrU(number);
    // A line break in a talker's name must not start a forged log line.
    LogLine(u"EXEC: " + EscapeControlCharsU(line));
}

// ---- Received-audio ring ---------------------------------------------------------------------

void TKAVManager::TakeClientLists() {
    int32_t n = 0;
    TKAVQueueFlatCmd e;
    for (const TKAVQueueFlatCmd* head = rxRing_->PeekRun(n); head && head->Cmd == QCMD_CLIENTSLIST;
         head = rxRing_->PeekRun(n)) {
        if (!rxRing_->Pop(e)) break;
        clientCount_ = e.Clients.Clients ? int32_t(e.Clients.Clients->size()) : 0;
        if (OnClientList) {
            clientLists_->TrimTo(kClientListsKept - 1);
            clientLists_->Push(e.Clients.Clients);
        }
    }
    if (clientLists_->Count() == 0) return;
    if (OnClientList)
        Fire(OnClientList);
    else
        clientLists_->Clear();
}

void TKAVManager::ReadRing() {
    TakeClientLists();
    // At most what is there now: a server that sends faster than real time
    // refills the ring as fast as it is read, and the rest of the pass (the
    // queue, the timers, the audio watchdog) must still run.
    for (int32_t left = rxRing_->Count(); left > 0; --left) {
        if (HasAttr(LA_RX_HOLD)) return;
        const uint8_t mode = soundMode_.load();
        if (mode == msm_Service || mode == msm_RadioBOT || mode == msm_Conn || mode == msm_ConnExt ||
            mode == msm_Transit)
            return;
        if (!RingStep()) return;
    }
}

bool TKAVManager::RingStep() {
    int32_t n = 0;
    const TKAVQueueFlatCmd* head = rxRing_->PeekRun(n);
    if (!head) return false;
    switch (head->Cmd) {
        case QCMD_CLIENTSLIST: TakeClientLists(); return true;
        case QCMD_NONE: rxRing_->Drop(n); return true;
        case QCMD_PLAY_START:
            rxRing_->Pop(current_);
            RxStartReceived();
            return true;
        case QCMD_PLAY_STOP: {
            TKAVQueueFlatCmd e;
            rxRing_->Pop(e);
            rxStats_[0] += e.Stats.DurationMs;
            rxStats_[1] += e.Stats.AudioMs;
            rxStats_[2] += e.Stats.PassCount;
            rxStats_[3] += e.Stats.IdlePassCount;
            NoteTraffic(uint32_t(std::max(e.Stats.AudioMs, 0)));
            RxStopReceived();
            return rxRing_->Count() > 0;
        }
        case QCMD_PLAY_DATA: PlayRxBlocks(n); return true;
        default: throw Exception("unknown queue cmd");
    }
}

void TKAVManager::RxStartReceived() {
    const uint8_t prev = LinkState();
    if ((LinkStateAttributes(prev) & LA_ONLINE) == 0) return;  // a session the engine has ended already
    if (prev == LS_TX_REQUESTED) protocol_->StopTx();
    if (audio_) audio_->ClearQueue();
    if (soundMode_.load() != msm_Normal) {
        StopPlayer();
        if (audio_) audio_->ClearQueue();
        soundMode_.store(msm_Normal);
        Fire(OnExternalSoundAborted);
    }
    squelchRemaining_ = 0;
    if ((LinkStateAttributes(prev) & LA_RX) != 0) {
        SetLinkState(LS_RX);
        ResetCarrierDetector();
        StartRxPlayback(false);
        return;
    }
    rxStartTick_ = Tick();
    ClearAgcActive();
    if (audio_) audio_->Stop();
    SetLinkState(LS_RX);
    ResetCarrierDetector();
    // With a start sound, playback of the received audio follows its end.
    if (StartSoundMode(msm_RadioBOT, csnd_RadioBOT)) return;
    const bool wasKeyed = PttKeyed();
    SetPtt(true);
    SetLight(false);
    StartRxPlayback(true, wasKeyed);
}

void TKAVManager::StartRxPlayback(bool start, bool wasKeyed) {
    soundMode_.store(msm_Normal);
    RestartVoiceDsp(false);
    const int32_t limit = int32_t(TickElapsed(rxStartTick_, Tick())) +
                          ClampOutBufferLimitTime(sections_.Audio ? sections_.Audio->OutBufferLimitTime : -1);
    if (audio_) {
        if (start)
            // A transmitter keyed already needs no time to wake.
            audio_->PlayStart((RadioEnabled() && !wasKeyed) ? ctcssWakeTime_.load() : 0, limit, 0);
        else
            audio_->SetPlayLatencyLimit(limit);
    }
    talker_ = current_.Talker;
    if (talker_.Id != talkerId_) {
        talkerId_ = talker_.Id;
        rxStats_[0] = rxStats_[1] = rxStats_[2] = rxStats_[3] = 0;
        RunRxScript(true, 0);
        Fire(OnRxStarted, talker_);
    }
}

void TKAVManager::PlayRxBlocks(int32_t n) {
    const uint8_t ls = LinkState();
    TKAVQueueFlatCmd entries[64];
    if (ls != LS_RX && ls != LS_RX_ENDING) {
        rxRing_->Drop(n);  // buffers back to the pool unplayed
        return;
    }
    const int32_t want = std::min<int32_t>(n, 64);
    const int32_t got = rxRing_->PopMany(entries, want);
    void* blocks[64];
    int32_t k = 0;
    bool mixed = false;
    for (int32_t i = 0; i < got; ++i) {
        if (entries[i].Cmd == QCMD_PLAY_DATA)
            blocks[k++] = entries[i].Buffer;
        else
            mixed = true;
    }
    ProcessVoiceBlocks(blocks, k, false);
    if (audio_)
        audio_->PlayPCMArray(blocks, k);
    else
        for (int32_t i = 0; i < k; ++i) pool_->ReturnBuffer(blocks[i]);
    if (got < want) throw Exception("Got unsynchonous command queue");
    if (mixed) throw Exception("Got unsynchonous command queue");
}

void TKAVManager::RxStopReceived() {
    const bool playing = audio_ && audio_->Mode() == AMODE_PLAY && !audio_->QueueDrained();
    if (playing) {
        if (rxRing_->Count() == 0) SetLinkState(LS_RX_ENDING);
        return;
    }
    if (rxRing_->Count() == 0) {
        if (soundReader_->IsSoundEnabled(csnd_RadioEOT)) {
            EndServerTalker();
            PlayRogerSound();
        } else {
            TrPlayStop();
        }
    }
}

void TKAVManager::EndServerTalker() {
    talkerId_.clear();
    signaler_.ReleaseLine(ist_COS);
    Fire(OnRxStopped, rxStats_[0], rxStats_[1], rxStats_[2], rxStats_[3]);
    RunRxScript(false, rxStats_[1]);
    rxStats_[0] = rxStats_[1] = rxStats_[2] = rxStats_[3] = 0;
}

void TKAVManager::TrPlayStop() {
    ClearAgcActive();
    if (audio_) audio_->PlayStop();
    SetPtt(false);
    SetLight(false);
    PlayStopSoundStep(LinkState());
    StartSquelchGuard();
    if (audio_) audio_->CaptStartBack();
    // Read again: a deferred server switch may have taken the link down.
    const uint8_t ls = LinkState();
    if (ls == LS_RX_ENDING || ls == LS_RX) SetLinkState(LS_ONLINE);
}

void TKAVManager::RxAborted() {
    // The protocol ends an aborted reception with a PLAY_STOP, so a
    // PLAY_START at the head belongs to that aborted transmission: it, its
    // blocks and its PLAY_STOP go unplayed (no talker end, no roger).
    bool droppingAborted = false;
    for (;;) {
        int32_t n = 0;
        const TKAVQueueFlatCmd* head = rxRing_->PeekRun(n);
        if (!head) break;
        const TKAVQueueCommandType cmd = head->Cmd;
        if (cmd == QCMD_NONE || cmd == QCMD_PLAY_DATA) {
            rxRing_->Drop(n);
        } else if (cmd == QCMD_CLIENTSLIST) {
            TakeClientLists();
        } else if (cmd == QCMD_PLAY_START) {
            rxRing_->Drop(1);
            droppingAborted = true;
        } else if (cmd == QCMD_PLAY_STOP) {
            if (droppingAborted) {
                rxRing_->Drop(1);
            } else {
                RingStep();
            }
            break;
        } else {
            rxRing_->Drop(n);
        }
    }
    if (System().LogRx) Fire(OnRxAborted);
    RunRxScript(false, rxStats_[1]);
    rxStats_[0] = rxStats_[1] = rxStats_[2] = rxStats_[3] = 0;
}

}  // namespace nuv
