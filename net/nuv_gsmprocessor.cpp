/*
 * Wraps one libgsm context for coding speech in blocks of two frames. The block methods call the
 * frame methods twice on that shared context, which carries codec state from one frame to the
 * next, so calls must follow the order of the stream. Option failures raise, while decode failures
 * come back as results.
 */
#include "net/nuv_gsmprocessor.h"

#include <gsm.h>

namespace nuv {

namespace {

constexpr char kInvalidOperation[] = "Invalid GSM operation";
constexpr char kCanNotCreateContext[] = "Could not create GSM context";

// The library takes the value by address and returns a negative number on failure, so callers test
// for below zero.
int SetOption(gsm g, int option, int value) {
    return gsm_option(g, option, &value);
}

}  // namespace

const uint8_t GSM_SILENCE_BLOCK[GSM_BLOCK_BYTES] = {
    0x20, 0x48, 0x17, 0xD6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02,
    0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89,
    0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x09, 0x82, 0x74, 0x61, 0x4D, 0x28, 0x00,
    0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28,
    0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92,
};

TGSM49Processor::TGSM49Processor() {
    context_ = gsm_create();
    if (context_ == nullptr) throw EGSMProcessorCanNotCreateContext(kCanNotCreateContext);
    if (SetOption(context_, GSM_OPT_WAV49, 1) < 0 ||
        SetOption(context_, GSM_OPT_FRAME_CHAIN, 1) < 0) {
        // The destructor does not run for a constructor that raised, so the context is freed here.
        gsm_destroy(context_);
        context_ = nullptr;
        throw EGSMProcessorInvalidOperation(kInvalidOperation);
    }
}

TGSM49Processor::~TGSM49Processor() {
    if (context_ != nullptr) gsm_destroy(context_);
}

void TGSM49Processor::ResetChain() {
    if (SetOption(context_, GSM_OPT_FRAME_CHAIN, 1) < 0)
        throw EGSMProcessorInvalidOperation(kInvalidOperation);
}

void TGSM49Processor::EncodeFrame(const int16_t* samples, uint8_t* frame) {
    // libgsm reads the samples only; its prototype lacks the const.
    gsm_encode(context_, const_cast<gsm_signal*>(samples), frame);
}

int TGSM49Processor::DecodeFrame(const uint8_t* frame, int16_t* samples) {
    return gsm_decode(context_, const_cast<gsm_byte*>(frame), samples);
}

void TGSM49Processor::EncodeBlock(const int16_t* samples, uint8_t* block) {
    EncodeFrame(samples, block);
    // The second half starts at sample 160.
    EncodeFrame(samples + GSM_FRAME_SAMPLES, block + GSM_ENCODE_FRAME2_OFFSET);
}

bool TGSM49Processor::DecodeBlock(const uint8_t* block, int16_t* samples) {
    const int r1 = DecodeFrame(block, samples);
    const int r2 = DecodeFrame(block + GSM_DECODE_FRAME2_OFFSET, samples + GSM_FRAME_SAMPLES);
    // Both results are stored before this test; calling inside the && would skip frame 2 whenever
    // frame 1 failed.
    return r1 == 0 && r2 == 0;
}

}  // namespace nuv
