// The engine's thread: its loop, its stop, and the link-state table. The
// other concerns of the class are in nuv_kav_cli_mngr_*.cpp (see the header).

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

namespace {

// Indexed by the numeric link state, so the rows must stay in the order of the states, and a new
// state needs its row at the matching position.
constexpr uint32_t kAttrTable[] = {
    LA_NO_CARRIER_SAMPLING | LA_BUSY,                                    // LS_NONE
    0,                                                                   // LS_OFFLINE
    0,                                                                   // LS_DISCONNECTING
    0,                                                                   // LS_GETTING_PASSWORD
    0,                                                                   // LS_CONNECTING
    LA_ONLINE | LA_TX_ALLOWED,                                           // LS_ONLINE
    LA_ONLINE | LA_BUSY | LA_TX | LA_CARRIER_ENDS_CAPTURE,               // LS_TX
    LA_ONLINE | LA_NO_CARRIER_SAMPLING | LA_BUSY | LA_TX,                // LS_TX_ENDING
    LA_ONLINE | LA_BUSY | LA_TX | LA_CARRIER_ENDS_CAPTURE,               // LS_TX_REQUESTED
    LA_ONLINE | LA_RX | LA_NO_CARRIER_SAMPLING | LA_RX_HOLD | LA_BUSY,   // LS_RX_ENDING
    LA_ONLINE | LA_RX | LA_NO_CARRIER_SAMPLING | LA_BUSY,                // LS_RX
};

}  // namespace

uint32_t LinkStateAttributes(uint8_t state) noexcept {
    // A state past the end of the table has no attributes, so it counts as not online.
    return state < std::size(kAttrTable) ? kAttrTable[state] : 0;
}

// Loops and waits are printed per second of the period. With 2000 ms, 100 loops, 80 waits and 1500
// ms of audio the text is "LP=50.0; WT=40.0; PT=2.000; ST=1.50". A period of 0 prints INF instead
// of dividing by zero.
UnicodeString FormatLoopStatistics(uint32_t periodMs, int32_t audioMs, int32_t loops, int32_t waits) {
    const float pt = float(periodMs) / 1000.0f;
    const float st = float(audioMs) / 1000.0f;
    char buf[160];
    if (pt < 0.001f)
        snprintf(buf, sizeof buf, "LP=INF; WT=INF; PT=%0.3f; ST=%0.2f", double(pt), double(st));
    else
        snprintf(buf, sizeof buf, "LP=%0.1f; WT=%0.1f; PT=%0.3f; ST=%0.2f", double(float(loops) / pt),
                 double(float(waits) / pt), double(pt), double(st));
    return WidenA(buf);
}

// ---- Stop ----------------------------------------------------------------------------

void TKAVManager::RequestStop(const UnicodeString& reason) {
    {
        std::lock_guard<std::mutex> g(textLock_);
        // The first reason is kept; later requests do not overwrite it.
        if (stopReason_.empty()) stopReason_ = reason;
    }
    if (!Terminated()) {
        Terminate();
        // Wakes the loop from its wait, so the stop does not have to sit out the wait time.
        if (waiter_) waiter_->Signal();
    }
}

UnicodeString TKAVManager::StopReason() const {
    std::lock_guard<std::mutex> g(textLock_);
    // The copy is made while the lock is still held, so a caller on another thread gets a whole
    // string.
    return stopReason_;
}

UnicodeString TKAVManager::RegisteredEMail() const {
    std::lock_guard<std::mutex> g(textLock_);
    return registeredEMail_;
}

void TKAVManager::TerminateAndWait() {
    if (Finished()) return;
    Terminate();
    waiter_->Signal();
    // The stop sequence still fires events: serve them while waiting.
    while (!Finished()) {
        // Calls handed over by Synchronize run on the main thread, so that thread has to keep
        // serving them here. A plain wait could leave the engine thread blocked in such a call.
        if (IsMainThread())
            CheckSynchronize(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Finished is set inside Execute before the thread has really ended, so the join is still
    // needed.
    WaitFor();
}

void TKAVManager::WaitThreadsStarted() {
    // A thread object that does not exist counts as up. One that has already finished does not, so
    // an early death ends in the exception below, after 300 rounds of about 10 ms.
    auto up = [](const TNuvThread* t) { return !t || (t->Running() && !t->Finished()); };
    for (int i = 0; i < 300; ++i) {
        if (up(audio_.get()) && up(this) && up(checker_.get()) && up(soundReader_.get()) && up(dynPass_.get()) &&
            up(protocol_.get()) && up(recorder_.get()) && up(executor_.get()))
            return;
        if (IsMainThread())
            CheckSynchronize(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw Exception("Threads are not started in time");
}

// ---- Thread body ------------------------------------------------------------------------

void TKAVManager::Execute() {
    SetRunning(true);
    std::exception_ptr failure;
    try {
        MainLoop();
    } catch (...) {
        // Held back so that the flags are set and OnTerminated runs before the exception leaves
        // the thread body.
        failure = std::current_exception();
    }
    // Finished goes up before Running goes down, so between these two lines the thread does not
    // look as if it had not yet started.
    SetFinished(true);
    SetRunning(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (OnTerminated) {
        try {
            Synchronize([this] { OnTerminated(); });
        } catch (...) {
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void TKAVManager::MainLoop() {
    // Read before the stamps below are set from it, so that no timer looks overdue on the first
    // pass.
    now_ = Tick();
    audioProgressTick_ = uptimeTick_ = now_;
    pttRefreshTick_ = lightRefreshTick_ = staticRefreshTick_ = connectRefreshTick_ = now_;
    protoActivityTick_ = now_;
    // The receiver's squelch may still be settling when the station starts.
    StartSquelchGuard();
    if (audio_) audio_->CaptStartBack();
    StartCommandChannel();
    timedOut_ = false;
    // The slot running at start-up is not announced.
    Ann.SetHourSlot(CorrectedNow());
    while (!Terminated()) {
        try {
            LoopPass();
        } catch (const std::exception& e) {
            // A failed pass is logged and the loop goes on. The steps left in that pass are
            // skipped, and the next pass starts again from the top.
            LogLine(u"ERROR: KAV main loop: " + WidenA(e.what()));
        }
    }
    // The stop: nothing stays keyed.
    try {
        ReleasePtt();
    } catch (...) {
    }
    if (!(createFlags_ & KAV_MNGR_NO_ABORT_TEXT)) {
        try {
            LogLine(u"Aborting ...");
        } catch (...) {
        }
    }
    // The lines are dropped on both sides of StopWorkers, because queued events are still
    // dispatched while the workers stop and could set a line again. The radio lines are closed
    // last, since both calls still need them.
    signaler_.AllLinesOff(Tick());
    StopWorkers();
    signaler_.AllLinesOff(Tick());
    CloseRadioLines();
}

void TKAVManager::LoopPass() {
    // Read once per pass, so the steps that use now_ all compare against the same moment.
    // ExpireGuards follows at once, before any step looks at a stamp.
    now_ = Tick();
    ExpireGuards();
    Dtmf.CheckDtmfTimeout(now_);
    const uint32_t up = TickElapsed(uptimeTick_, now_);
    if (up >= 1000) {
        uptimeSeconds_.fetch_add(up / 1000, std::memory_order_acq_rel);
        // Moves on by whole seconds only, which keeps the remainder: after 2350 ms, 2 s are
        // counted and 350 ms carry over to the next pass.
        uptimeTick_ += up / 1000 * 1000;
    }
    if (rxRing_->Count() > 0) ReadRing();
    if (queue_->Count() > 0) DispatchQueue();
    SummariseRepeats();
    // timedOut_ comes from the wait at the end of the previous pass, so lines are refreshed only
    // when that wait ran out without a signal.
    if (timedOut_) RefreshLines();
    if (!(createFlags_ & KAV_MNGR_NO_HOURS)) AnnouncementPass();
    signaler_.PollDevices(now_);
    if (NetworkEnabled()) NetworkStep();
    if (!(createFlags_ & KAV_MNGR_NO_AUDIO)) AudioWatchdog();
    SessionStep();
    timedOut_ = waiter_->WaitForSignal(kLoopWaitMs) == wr_Timeout;
    if (soundMode_.load() != msm_Normal && soundReader_->ReadyBlockCount() > 0) PumpReaderBlocks();
}

// A stored stamp read with TickSince reads as new once more than 2^31 ms
// old, and the station may sit quiet for months: no guard or pending time is
// left to get that old. Every pass disarms a guard whose time has passed and
// holds a pending or periodic time that has run out at its length, so it
// still reads as run out. now_ is later than every stamp of earlier passes.
void TKAVManager::ExpireGuards() {
    if (scriptGuardArmed_ && TickSince(scriptGuardTick_, now_) >= uint32_t(guardTimeMs_)) scriptGuardArmed_ = false;
    // The squelch guard ends at the first sample past its time (a capture
    // stream that opens later starts it again), so it is held, not disarmed.
    if (squelchRemaining_ != 0) TickHoldDue(squelchStart_, now_, uint32_t(squelchRemaining_));
    if (resetPending_) TickHoldDue(resetTick_, now_, uint32_t(resetCosDelayMs_));
    if (catchPending_) TickHoldDue(catchTick_, now_, uint32_t(carrierCatchMs_));
    if (lostPending_) TickHoldDue(lostTick_, now_, uint32_t(carrierLostMs_));
    for (uint32_t* t : {&staticRefreshTick_, &pttRefreshTick_, &lightRefreshTick_, &connectRefreshTick_})
        TickHoldDue(*t, now_, uint32_t(kLineRefreshMs));
    // A negative timeout is raised to 0 first; cast directly to unsigned it would become a huge
    // length.
    TickHoldDue(protoActivityTick_, now_, uint32_t(std::max(connectionMaker_->ActivityTimeoutMs.load(), 0)));
    if (Ann.Informer.Interval > 0) TickHoldDue(Ann.InformerLastTick, now_, uint32_t(Ann.Informer.Interval));
    if (Ann.Informer.SilenceInterval > 0)
        TickHoldDue(Ann.LastTrafficTick, now_, uint32_t(Ann.Informer.SilenceInterval));
}

void TKAVManager::RefreshLines() {
    if (TickSince(staticRefreshTick_, now_) >= uint32_t(kLineRefreshMs)) {
        // ExpireGuards has already pulled an overdue stamp to exactly one period behind now_, so
        // this step lands on now_. A long stretch without refreshes is therefore followed by one
        // refresh, not a burst. The three blocks below work the same way.
        staticRefreshTick_ += kLineRefreshMs;
        signaler_.RefreshStaticLines();
    }
    if (TickSince(pttRefreshTick_, now_) >= uint32_t(kLineRefreshMs)) {
        pttRefreshTick_ += kLineRefreshMs;
        signaler_.RefreshLine(ist_PTT);
    }
    if (TickSince(lightRefreshTick_, now_) >= uint32_t(kLineRefreshMs)) {
        lightRefreshTick_ += kLineRefreshMs;
        signaler_.RefreshLine(ist_LIGHT);
    }
    if (TickSince(connectRefreshTick_, now_) >= uint32_t(kLineRefreshMs)) {
        connectRefreshTick_ += kLineRefreshMs;
        signaler_.RefreshLine(ist_CONNECT);
    }
}

// Acts in two situations: offline it waits out the pause and connects, and online it watches for a
// silent server. The states in between have neither LS_OFFLINE nor LA_ONLINE, so nothing is done
// for them here.
void TKAVManager::NetworkStep() {
    const uint8_t ls = LinkState();
    if (ls == LS_OFFLINE) {
        if (pauseActive_ && TickSince(pauseStart_, now_) >= uint32_t(pauseLength_)) pauseActive_ = false;
        if (!pauseActive_) {
            // The password is fetched again before each attempt made here, so a dynamic password
            // that changed during the pause is picked up.
            if (loginInfo_) {
                loginInfo_->LoginPassword =
                    DynamicPasswordsInUse() ? loginInfo_->GetLatestDynamicPassword() : loginInfo_->GetPassword();
            }
            Connect();
        }
    } else if ((LinkStateAttributes(ls) & LA_ONLINE) != 0) {
        const int32_t limit = connectionMaker_->ActivityTimeoutMs.load();
        // A limit of 0 or less switches this check off.
        if (limit > 0 && TickSince(protoActivityTick_, now_) >= uint32_t(limit)) {
            // Restarted before the steps below, so the same silence is not reported again on the
            // next pass if one of them throws.
            protoActivityTick_ = now_;
            Fire(OnServerTimeoutHard);
            protocol_->DisconnectQuietly();
            TrTimeout();
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
        }
    }
}

void TKAVManager::AudioWatchdog() {
    const uint32_t t = now_;
    if (audioDead_.load()) {
        // Declaring the audio dead does not move the stamp, so this interval also counts from the
        // last progress. With a timeout of 5000 ms, an interval of 60000 ms and no progress, the
        // flag goes up at 5000 and comes down at 60000, not 65000.
        if (TickSince(audioProgressTick_, t) >= uint32_t(audioDeadIntervalMs_)) {
            // Gives the audio a full timeout to show progress before it can be declared dead
            // again.
            audioProgressTick_ = t;
            audioDead_.store(false);
        }
    } else if (TickSince(audioProgressTick_, t) >= uint32_t(audioDeadTimeoutMs_)) {
        // The transmitter is released first, so stalled audio does not hold it keyed while the
        // event is handled.
        ReleasePtt();
        if (audio_) audio_->SetNotResponding(true);
        audioDead_.store(true);
        Fire(OnAudioNotResponding);
    }
}

void TKAVManager::SessionStep() {
    // A remaining time of 0 or less means nothing is being counted. It also makes expiry happen
    // once, since the count is below 1 from then on.
    if (!loggedIn_ || sessionRemaining_ <= 0) return;
    const uint32_t el = TickSince(sessionTick_, now_);
    if (el < 1000) return;
    // Whole seconds are taken off and the rest is carried: with 5 s left and 2300 ms elapsed, 3 s
    // remain and 300 ms count towards the next step.
    sessionRemaining_ -= int32_t(el / 1000);
    sessionTick_ += el / 1000 * 1000;
    if (sessionRemaining_ < 1) {
        TrSessionExpired();
        Disconnect();
        ResetPasswordSource();
        StartReconnectPause(reconnectInterval_);
    }
}

// A reduced pass for the stop sequence: it dispatches queued events, writes the log and waits
// briefly, with no network, audio or announcement work.
void TKAVManager::Pump() {
    if (queue_->Count() > 0) {
        try {
            DispatchQueue();
        } catch (const std::exception& e) {
            LogLine(u"ERROR: KAV main loop: " + WidenA(e.what()));
        }
    }
    if (logTexts_.Count() > 0) FlushLog();
    waiter_->WaitForSignal(10);
}

// There is no time limit, so the condition must be certain to come true. The extra Pump afterwards
// serves what a worker queued just before it finished.
template <class Done>
void TKAVManager::PumpUntil(const Done& done) {
    while (!done()) Pump();
    Pump();
}

void TKAVManager::StopWorkers() {
    // Each step is caught on its own, so a failure in one does not keep the later workers from
    // being stopped.
    auto step = [this](auto&& fn) {
        try {
            fn();
        } catch (...) {
        }
        try {
            Pump();
        } catch (...) {
        }
    };
    step([this] {
        if (!listener_) return;
        // The listener goes first, so no new connections arrive while the threads behind it are
        // stopped.
        listener_->StopListening();
        PumpUntil([this] { return !listener_->Listening(); });
        listener_->TerminateAndWake();
        PumpUntil([this] { return listener_->Finished(); });
        listener_->WaitFor();
    });
    step([this] {
        protocol_->DisconnectQuietly();
        protocol_->Shutdown();
        // A thread that was never started will not report Finished, so Started is tested as well;
        // otherwise this wait would not end. The later steps with the same test need it for the
        // same reason.
        PumpUntil([this] { return !protocol_->Started() || protocol_->Finished(); });
    });
    step([this] {
        if (!commandThread_) return;
        commandThread_->TerminateAndWake();
        PumpUntil([this] { return commandThread_->Finished(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Destroyed only after it has finished, and the one worker that is released here; the
        // other objects stay.
        commandThread_.reset();
    });
    step([this] {
        soundReader_->TerminateAndWake();
        PumpUntil([this] { return !soundReader_->Started() || soundReader_->Finished(); });
    });
    step([this] {
        if (!audio_) return;
        audio_->TerminateAndWake();
        // Audio marked as not responding may be stuck and not finish, so that mark also ends the
        // wait.
        PumpUntil([this] { return audio_->Finished() || audio_->NotResponding(); });
    });
    step([this] {
        recorder_->TerminateAndWake();
        PumpUntil([this] { return !recorder_->Started() || recorder_->Finished(); });
    });
    step([this] {
        executor_->TerminateAndWake();
        PumpUntil([this] { return !executor_->Started() || executor_->Finished(); });
    });
    step([this] {
        dynPass_->TerminateAndAbort();
        PumpUntil([this] { return !dynPass_->Started() || dynPass_->Finished(); });
    });
    step([this] {
        checker_->TerminateAndAbort();
        PumpUntil([this] { return !checker_->Started() || checker_->Finished(); });
    });
    rxRing_->Clear();
}

}  // namespace nuv
