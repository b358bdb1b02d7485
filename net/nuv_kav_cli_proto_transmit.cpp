// Sent voice: the transmit request, the server's answers to it, and captured blocks encoded
// and sent at the pace of the audio.

#include "net/nuv_kav_cli_proto.h"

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

const char kTx0[] = "TX0\r\n";

}  // namespace

// ---- Transmit -----------------------------------------------------------------------

void TKAVProtocol::ReturnTxBatch() {
    if (txBatchCount_ > 0) pool_.FreeList().PushMany(txBatch_, txBatchCount_);
    txBatchCount_ = 0;
    txBatchIndex_ = 0;
}

void TKAVProtocol::DrainTxInput() {
    void* items[64];
    for (;;) {
        const int32_t n = txInput_.PopMany(items, 64);
        if (n <= 0) break;
        pool_.FreeList().PushMany(items, n);
    }
}

void TKAVProtocol::ResetTxInput() {
    ReturnTxBatch();
    DrainTxInput();
    txPacketCount_ = 0;
    firstBlock_ = false;
}

void TKAVProtocol::TxRequest(bool dropInput) {
    const uint8_t s = State();
    if (s == PROTO_STATE_TX) return;
    if (s != PROTO_STATE_IDLE && s != PROTO_STATE_TX_REQ_WAITS_APPROVE) {
        TxReject(true);
        return;
    }
    if (dropInput) ReturnTxBatch();
    firstBlock_ = true;
    const uint32_t t = GetTickMs();
    statStartTick_ = static_cast<int32_t>(t);
    statEndTick_ = static_cast<int32_t>(t);
    statBlockCount_ = 0;
    statPassCount_ = 0;
    statIdlePassCount_ = 0;
    finishState_ = 0;
    if (RecordingRadio() && LinkAttr && LinkAttr->LoginInfo) {
        const TKAVLoginInfo& info = *LinkAttr->LoginInfo;
        Recorder->Prepare(1, info.GetBandChannelText(), info.GetDescription(), info.GetCallsignAndName(),
                          info.GetCityText(), info.GetCountry());
    }
    if (s == PROTO_STATE_IDLE) SetState(PROTO_STATE_TX_REQ_WAITS_APPROVE);
    if (SendBytes(kTx0, 5) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
}

void TKAVProtocol::TxApproved() {
    SetState(PROTO_STATE_TX);
    try {
        Fire(OnTxApproved);
    } catch (const Exception& e) {
        FireError(MessageU(e));
        TxReject(false);
    }
}

void TKAVProtocol::TxReject(bool refusedCommand) {
    // A request refused during a reception leaves the reception and its
    // recording alone: nothing of the transmission had started.
    const bool untouched = refusedCommand && State() < PROTO_STATE_TX_REQ_WAITS_APPROVE;
    if (!untouched) SetState(PROTO_STATE_IDLE);
    ResetTxInput();
    if (!untouched && RecordingRadio()) Recorder->Stop();
    Fire(OnTxRejected);
}

void TKAVProtocol::TxAbortedByServer() {
    Post(PCMD_RX0);
    SetState(PROTO_STATE_IDLE);
    statEndTick_ = static_cast<int32_t>(lastReceive_);
    ResetTxInput();
    if (RecordingRadio()) Recorder->Stop();
    Fire(OnTxAbortedByServer);
}

void TKAVProtocol::TxStop() {
    ResetTxInput();
    // Only a transmission's own recording ends here: a stop that comes
    // during a reception must not cut the recording of what is received.
    const uint8_t s = State();
    if ((s == PROTO_STATE_TX || s == PROTO_STATE_TX_REQ_WAITS_APPROVE) && RecordingRadio()) Recorder->Stop();
    // Outside a session there is nothing to stop on the server's side, and
    // the state must stay what the connect or login made it.
    if (s == PROTO_STATE_TX || s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_IDLE) {
        SetState(PROTO_STATE_IDLE);
        SendRx0();
    }
}

void TKAVProtocol::SendTxPacket() {
    const int32_t len = 5 + txPacketCount_ * GSM_BLOCK_BYTES;
    txPacketCount_ = 0;
    if (SendBytes(txPacket_, len) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
        if (!(ServerFeatures() & PROTO_OPT_SOUND_ACK)) lastReceive_ = now_;
    }
}

void TKAVProtocol::TxPump() {
    const bool shortFrames = txPacket_[2] == '8';
    if (firstBlock_) {
        if (txInput_.Count() == 0) {
            // A transmission that ends before any block was captured has no
            // last packet to wait for: its data has ended now, or the engine
            // would wait for the report for ever.
            const uint8_t s = State();
            if (finishState_ == 1 && (s == PROTO_STATE_TX || s == PROTO_STATE_TX_REQ_WAITS_APPROVE)) {
                finishState_ = 2;
                statEndTick_ = static_cast<int32_t>(GetTickMs());
                Fire(OnTxDataEnded);
            }
            return;
        }
        txClock_ = now_ - (shortFrames ? 40u : 200u);
        firstBlock_ = false;
    }
    const int32_t due = static_cast<int32_t>(now_ - txClock_);
    if (due < 0) return;
    const int32_t slots = due / 40;
    int32_t sent = 0;
    auto active = [this] {
        const uint8_t s = State();
        return s == PROTO_STATE_TX || s == PROTO_STATE_TX_REQ_WAITS_APPROVE;
    };
    while (sent < slots && active()) {
        if (txBatchIndex_ >= txBatchCount_) {
            ReturnTxBatch();
            txBatchCount_ = txInput_.PopMany(txBatch_, 64);
            txBatchIndex_ = 0;
            if (txBatchCount_ <= 0) {
                txBatchCount_ = 0;
                break;
            }
        }
        uint8_t* slot = txPacket_ + 5 + txPacketCount_ * GSM_BLOCK_BYTES;
        if (!passExtractor_) {
            const int16_t* samples = static_cast<const int16_t*>(txBatch_[txBatchIndex_]);
            gsm_->EncodeBlock(samples, slot);
            if (RecordingRadio()) Recorder->WriteData(samples, GSM_BLOCK_SAMPLES * 2);
            ++txBatchIndex_;
        } else {
            bool fed = false;
            if (passExtractor_->Room()) {
                passExtractor_->Feed(static_cast<const int16_t*>(txBatch_[txBatchIndex_]));
                ++txBatchIndex_;
                fed = true;
            }
            const uint8_t* block = passExtractor_->Extract();
            if (!block) {
                if (!fed && !passExtractor_->Room()) break;
                continue;
            }
            std::memcpy(slot, block, GSM_BLOCK_BYTES);
        }
        ++txPacketCount_;
        statBlockCount_.fetch_add(1);
        ++sent;
        if (txPacketCount_ >= (shortFrames ? 1 : 5)) SendTxPacket();
    }
    if (txBatchCount_ == 0 && finishState_ == 1 && active()) {
        // Pass mode too: a last packet left short would never go out, and
        // the transmission would never end.
        while (sent < slots && txPacketCount_ > 0) {
            std::memcpy(txPacket_ + 5 + txPacketCount_ * GSM_BLOCK_BYTES, GSM_SILENCE_BLOCK, GSM_BLOCK_BYTES);
            ++txPacketCount_;
            statBlockCount_.fetch_add(1);
            ++sent;
            if (txPacketCount_ >= 5) SendTxPacket();
        }
        if (txPacketCount_ == 0) {
            finishState_ = 2;
            statEndTick_ = static_cast<int32_t>(GetTickMs());
            Fire(OnTxDataEnded);
        }
    }
    if (sent > 0) txClock_ += static_cast<uint32_t>(sent) * 40u;
}

}  // namespace nuv
