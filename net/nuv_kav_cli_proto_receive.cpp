// Received voice: the talker of a packet, the reception it starts and ends, the latency
// limiter and the decoding into the received-audio ring.

#include "net/nuv_kav_cli_proto.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_proto_impl.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "net/nuv_kav_texts.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

namespace {

// Stands for the talker when the list format carries no ids.
const TKAVClientRec& AnonymousTalker() {
    // A function-local static is built once, on first use, so the returned reference stays valid
    // until the program ends.
    static const TKAVClientRec rec = [] {
        TKAVClientRec r;
        r.Id = u"-";
        return r;
    }();
    return rec;
}

}  // namespace

// ---- Receive ------------------------------------------------------------------------

const TKAVClientRec& TKAVProtocol::TalkerFor(int32_t index, TKAVClientsArrayRef& keep) const {
    // Finds who is speaking. The returned reference may point into the client list, so keep holds
    // that list alive; the caller must not let go of keep while it uses the talker.
    const uint32_t f = ServerFeatures();
    const uint32_t format = f & PROTO_OPT_LIST_FORMAT_MASK;
    if (format == 0 || format == 3) {
        keep = clientList_;
        // An index outside the list, such as -1 from a packet that carries 0, gives the anonymous
        // talker instead of an error.
        if (index >= 0 && index < int32_t(keep->size())) return (*keep)[size_t(index)];
        return AnonymousTalker();
    }
    // Without lists the server names the speaker in a record of its own.
    if ((f & (PROTO_OPT_SPEAKER_INFO | PROTO_OPT_CACHE_LIST)) != 0 && speakerValid_) return speaker_;
    return AnonymousTalker();
}

bool TKAVProtocol::TalkerIgnored(const UnicodeString& id) const {
    // Cheap exit before any key is built; an empty id is never looked up.
    if (ignoreList_.Count() == 0 || id.empty()) return false;
    const uint32_t f = ServerFeatures();
    const uint32_t format = f & PROTO_OPT_LIST_FORMAT_MASK;
    // The anonymous talker of a format without ids is nobody in particular.
    if (format != 0 && format != 3 && (f & (PROTO_OPT_SPEAKER_INFO | PROTO_OPT_CACHE_LIST)) == 0) return false;
    AnsiString key;
    MakeWordPaddedKey(key, UnicodeToUtf8(id));
    return ignoreList_.IndexOf(key) >= 0;
}

// Handles one voice packet of one block (short form) or five. It finds the talker, brings the
// state to RX if need be, and passes the blocks to DecodePacket unless the limiter or the ignore
// list holds them back.
void TKAVProtocol::VoicePacket(bool shortForm) {
    const int32_t n = shortForm ? 1 : 5;
    ReadPayload(packet_, 2 + n * GSM_BLOCK_BYTES);
    if (OnRxBlockProbe) packetReadNs_ = SteadyNowNs();
    const uint32_t arrival = now_;
    // Checked only after the payload has been read: the bytes must leave the stream in any case,
    // or the next marker would be read from the middle of this packet.
    if (!rxActive_) return;
    // The index is sent high byte first and counts from 1: bytes 01 02 give 258 and so index 257,
    // while 00 00 gives -1, meaning no list entry.
    const int32_t index = ((int32_t(packet_[0]) << 8) | packet_[1]) - 1;
    TKAVClientsArrayRef keep;
    const TKAVClientRec& talker = TalkerFor(index, keep);
    const uint8_t s = State();
    if (s < PROTO_STATE_LOGIN_SEQ) {
        FireWarning((shortForm ? UnicodeString(u"Got marker SOUND_SHORT(81H) in state ")
                               : UnicodeString(u"Got marker SOUND(2) in state ")) +
                    ProtocolStateName(s));
        return;
    }
    switch (s) {
        case PROTO_STATE_LOGIN_SEQ:
            return;
        case PROTO_STATE_RX:
            // A new talker may follow without a stop in between, so the old reception is closed
            // before the next one begins.
            if (talker.Id != currentTalkerId_) {
                EndReception();
                BeginReception(talker, arrival);
            }
            break;
        // Incoming voice ends our own pending request, and in the next case our own transmission,
        // before the reception starts.
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
            TxReject(false);
            BeginReception(talker, arrival);
            break;
        case PROTO_STATE_TX:
            TxAbortedByServer();
            BeginReception(talker, arrival);
            break;
        case PROTO_STATE_IDLE:
            BeginReception(talker, arrival);
            break;
        default:
            return;
    }
    // Counted before the limiter and the ignore check, so this is the number of blocks received,
    // not played.
    statBlockCount_.fetch_add(n);
    // An ignored talker's blocks stay out of the ring: the engine would play
    // them after the reception before.
    if (LimiterPasses(shortForm, arrival) && !ignoreTalker_) DecodePacket(packet_ + 2, n);
}

void TKAVProtocol::BeginReception(const TKAVClientRec& talker, uint32_t arrival) {
    SetState(PROTO_STATE_RX);
    limiterAudioMs_ = 0;
    limiterSkip_ = 0;
    statStartTick_ = static_cast<int32_t>(arrival);
    statEndTick_ = static_cast<int32_t>(arrival);
    statBlockCount_ = 0;
    statPassCount_ = 0;
    statIdlePassCount_ = 0;
    currentTalkerId_ = talker.Id;
    // A talker on the ignore list is muted: not played, not recorded. Its
    // reception still runs here, so its end and the next talker are seen.
    ignoreTalker_ = TalkerIgnored(talker.Id);
    // An ignored talker gets no recording, no PLAY_START and no OnRxStart; EndReception skips the
    // matching stop steps for the same reason.
    if (ignoreTalker_) return;
    if (RecordingServer()) {
        Recorder->SetTalker(talker.Id);
        Recorder->Prepare(0, talker.BandChannel, talker.Description, talker.Name, talker.City, talker.Country);
        Recorder->Approve();
    }
    entry_.Cmd = QCMD_PLAY_START;
    entry_.Talker = talker;
    ring_.TryPush(entry_);
    Fire(OnRxStart);
}

// Counterpart of BeginReception. The talker id is cleared, and the ignore flag is dropped so that
// it cannot carry over to the next talker.
void TKAVProtocol::EndReception() {
    SetState(PROTO_STATE_IDLE);
    currentTalkerId_.clear();
    if (ignoreTalker_) {
        ignoreTalker_ = false;  // nothing was recorded or queued for it
        return;
    }
    if (RecordingServer()) Recorder->Stop();
    QueuePlayStop();
}

void TKAVProtocol::QueuePlayStop() {
    statEndTick_ = static_cast<int32_t>(GetTickMs());
    TKAVTxStats st;
    GetTxStats(st);
    entry_.Cmd = QCMD_PLAY_STOP;
    entry_.Stats = {st.DurationMs, st.AudioMs, st.PassCount, st.IdlePassCount};
    // A PLAY_STOP that does not fit raises an error, unlike PLAY_START, whose push result is not
    // checked; OnRxStop does not fire then.
    if (!ring_.TryPush(entry_)) throw Exception("Command queue overflowed");
    Fire(OnRxStop);
}

// Drops packets when more time has passed since the start than audio was let through. With
// RxAlignTime 200, 1000 ms passed and 570 ms let through, the excess is 430: 10 blocks are to be
// skipped and 400 ms are booked. This packet is dropped already, and so is the next one of five
// blocks.
bool TKAVProtocol::LimiterPasses(bool shortForm, uint32_t arrival) {
    if (!settings_.RxAlignEnabled) return true;
    if (limiterSkip_ < 1) {
        const int32_t behind = static_cast<int32_t>(arrival - static_cast<uint32_t>(statStartTick_.load()));
        if (behind > limiterAudioMs_) {
            int32_t excess = behind - limiterAudioMs_;
            if (excess >= settings_.RxAlignTime) {
                limiterSkip_ = excess / 40;
                excess = limiterSkip_ * 40;
                // Skipped time is booked as if it had been played, so the same delay is not
                // skipped twice.
                limiterAudioMs_ += excess;
                if (OnRxSkip) OnRxSkip(excess);
            }
        }
    }
    if (limiterSkip_ < 1) {
        limiterAudioMs_ += shortForm ? 40 : 200;
        return true;
    }
    // Whole packets are dropped, so the count may go below zero: 3 left minus 5 gives -2, and the
    // next packet is examined afresh.
    limiterSkip_ -= shortForm ? 1 : 5;
    return false;
}

int32_t TKAVProtocol::RecordableBlocks(int32_t n) {
    // The budget outlives the reception, so a storm of short receptions
    // gets no fresh margin with each one. Milliseconds of the 64-bit
    // monotonic clock: the last recorded packet may lie months back.
    const int64_t nowMs = SteadyNowNs() / 1000000;
    const int64_t passed = nowMs - recordCreditAtMs_;
    recordCreditAtMs_ = nowMs;
    recordCreditMs_ = int32_t(std::min<int64_t>(recordCreditMs_ + std::max<int64_t>(passed, 0), kRecordAheadMs));
    // One block is 40 ms. A credit of 100 ms allows two blocks and leaves 20 ms for later.
    const int32_t take = std::min(n, recordCreditMs_ / 40);
    recordCreditMs_ -= take * 40;
    return take;
}

void TKAVProtocol::DecodePacket(const uint8_t* blocks, int32_t n) {
    // All or nothing: if fewer than n buffers are free, those taken go back and the whole packet
    // is dropped.
    const int32_t got = pool_.FreeList().PopMany(rxBuffers_, n);
    if (got < n) {
        if (got > 0) pool_.FreeList().PushMany(rxBuffers_, got);
        DrainTxInput();
        if (OnPoolUnderflow) OnPoolUnderflow(n);
        return;
    }
    bool bad = false;
    int32_t i = 0;
    int32_t record = RecordingServer() ? RecordableBlocks(n) : 0;
    int32_t ringFull = 0;
    if (RecordingServer() && record < n && OnRecordSkip) OnRecordSkip(n - record);
    try {
        for (; i < n; ++i) {
            void* buf = rxBuffers_[i];
            int16_t* samples = static_cast<int16_t*>(buf);
            const uint8_t* block = blocks + i * GSM_BLOCK_BYTES;
            bool good = true;
            if (passExtractor_) {
                EncodePassBlock(block, samples);
            } else {
                good = gsm_->DecodeBlock(block, samples);
            }
            // A bad block costs only itself: its buffer returns to the pool, the decoder chain is
            // reset and the loop goes on. It uses up none of the recording allowance.
            if (!good) {
                pool_.ReturnBuffer(buf);
                rxBuffers_[i] = nullptr;
                gsm_->ResetChain();
                bad = true;
                continue;
            }
            if (record > 0) {
                // Recorder and probe use the buffer before it is queued; after a successful push
                // it belongs to the reader of the ring.
                Recorder->WriteData(buf, GSM_BLOCK_SAMPLES * 2);
                --record;
            }
            if (OnRxBlockProbe) OnRxBlockProbe(&buf, 1, packetReadNs_);
            entry_.Cmd = QCMD_PLAY_DATA;
            entry_.Buffer = buf;
            // Cleared before the push, so the cleanup below cannot return a buffer that was
            // already handed over.
            rxBuffers_[i] = nullptr;
            if (!ring_.TryPush(entry_)) {
                pool_.ReturnBuffer(buf);
                ++ringFull;
            }
            entry_.Buffer = nullptr;
            Fire(OnRxBlock);
        }
    } catch (...) {
        if (ringFull > 0 && OnRxRingFull) OnRxRingFull(ringFull);
        // Buffers of the current and later blocks that are still held here go back to the pool;
        // slots already cleared are skipped.
        for (int32_t j = i; j < n; ++j)
            if (rxBuffers_[j]) {
                pool_.ReturnBuffer(rxBuffers_[j]);
                rxBuffers_[j] = nullptr;
            }
        throw;
    }
    if (ringFull > 0 && OnRxRingFull) OnRxRingFull(ringFull);
    if (bad) FireWarning(u"Bad GSM blocks");
}

}  // namespace nuv
