// GSM 06.10 full-rate codec in the WAV49 packing: one libgsm context that
// encodes and decodes 65-byte blocks of two 160-sample frames (320 samples,
// 40 ms at 8000 Hz). The WAV49 packing shares one half byte between the two
// frames, so the frames of a block are always coded in order, 1 then 2.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

struct gsm_state;

namespace nuv {

NUV_DECLARE_EXCEPTION(EGSMProcessorError, Exception);
NUV_DECLARE_EXCEPTION(EGSMProcessorInvalidOperation, EGSMProcessorError);
NUV_DECLARE_EXCEPTION(EGSMProcessorCanNotCreateContext, EGSMProcessorError);

// Samples per GSM frame and per block, bytes per block.
constexpr int32_t GSM_FRAME_SAMPLES = 160;
constexpr int32_t GSM_BLOCK_SAMPLES = 320;
constexpr int32_t GSM_BLOCK_BYTES = 65;
// Where each frame of a block starts: the encoder writes frame 2 from byte
// 32 (its first half byte completes byte 32), the decoder reads it from 33.
constexpr int32_t GSM_ENCODE_FRAME2_OFFSET = 32;
constexpr int32_t GSM_DECODE_FRAME2_OFFSET = 33;

// The 65-byte block of silence that pads the last packet of a transmission.
extern const uint8_t GSM_SILENCE_BLOCK[GSM_BLOCK_BYTES];

class TGSM49Processor {
public:
    // Creates the context and sets the WAV49 and frame-chain options;
    // raises EGSMProcessorCanNotCreateContext or EGSMProcessorInvalidOperation.
    TGSM49Processor();
    ~TGSM49Processor();
    TGSM49Processor(const TGSM49Processor&) = delete;
    TGSM49Processor& operator=(const TGSM49Processor&) = delete;

    // Sets the frame-chain option to 1 again, after a block that failed
    // to decode. Raises EGSMProcessorInvalidOperation on a codec refusal.
    void ResetChain();

    // The codec's own calls on the context, one frame each.
    void EncodeFrame(const int16_t* samples, uint8_t* frame);
    // 0 when the frame decoded, non-zero when the codec reports failure.
    int DecodeFrame(const uint8_t* frame, int16_t* samples);

    // One block: samples 0..159 into byte 0 on, samples 160..319 into
    // byte 32 on.
    void EncodeBlock(const int16_t* samples, uint8_t* block);
    // One block: frame 1 from byte 0, frame 2 from byte 33. Both calls are
    // always made so that the half-byte pairing never slips; true when
    // both succeeded.
    bool DecodeBlock(const uint8_t* block, int16_t* samples);

    // The libgsm handle (never null after construction).
    gsm_state* Context() const { return context_; }

private:
    gsm_state* context_ = nullptr;
};

}  // namespace nuv
