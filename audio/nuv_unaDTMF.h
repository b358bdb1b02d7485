// DTMF decoder for the 8000 Hz audio captured from the radio: eight
// Goertzel filters over blocks of 200 samples with 50 % overlap, a quality
// figure per block, and a small state machine that reports each key press
// once through OnDigit. Created, reset, fed and freed by the audio thread
// only; it allocates nothing after construction.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EunaDspDTMFDecoderError, Exception);

// Digit table, index = row + 4 x (column - 1), 1..16.
extern const char DTMF_DIGITS[18];  // " 147*2580369#ABCD" (index 0 unused)

// What one analysis block measured.
struct TunaDTMFBlockSet {
    double Rows[4] = {};
    double Cols[4] = {};
    double RowE = 0.0;
    double ColE = 0.0;
    double Total = 0.0;
    double Level = 0.0;
    int32_t BestRow = 1;  // 1..4
    int32_t BestCol = 1;  // 1..4
    float K1 = 0.0f, K2 = 0.0f, K3 = 0.0f, K4 = 0.0f, K5 = 0.0f;
    float K = 0.0f;
    int32_t DigitIndex() const { return BestRow + 4 * (BestCol - 1); }
};

class unaDspDTMFDecoder {
public:
    static constexpr int32_t BUF_SAMPLES = 1000;
    static constexpr int32_t BLOCK_LEN = 200;

    unaDspDTMFDecoder();

    // "Invalid arguments" for rate <= 0, bits < 8 or channels <= 0.
    void setFormat(int32_t rate, int32_t bits, int32_t channels);
    void SetQualityThreshold(int32_t q);
    void ResetDecoder();
    // Feeds n samples; raises on a format other than 8000 Hz, 16 bits, mono.
    void WriteI(const int16_t* samples, int32_t n);

    int32_t ConfirmCount = 1;
    int32_t SilenceThreshold = 500;
    // Digit character and the quality it was recognised with.
    TNuvEvent<void(char digit, float quality)> OnDigit;

    int32_t QualityThreshold() const { return qualityThreshold_; }
    int32_t DecoderState() const { return decoderState_; }
    const TunaDTMFBlockSet& Current() const { return cur_; }

private:
    void processDTMFBuf_I();
    void Run_G(const int16_t* x);
    void Run_K(TunaDTMFBlockSet& set);
    void Decod_DTMF();
    void ComputeCoefficients();
    void Report(int32_t index, float quality);

    int32_t rate_ = 8000;
    int32_t bits_ = 16;
    int32_t channels_ = 1;
    int16_t buf_[BUF_SAMPLES] = {};
    int32_t bufCount_ = 0;
    int32_t bufPos_ = 0;
    int32_t blockLen_ = BLOCK_LEN;
    double rowCoef_[4] = {};
    double colCoef_[4] = {};
    int32_t countdown_ = 1;
    int32_t qualityThreshold_ = 25;
    float qualityTenth_ = 2.5f;
    int32_t decoderState_ = 0;
    int32_t lastDigit_ = -1;
    TunaDTMFBlockSet cur_;
    TunaDTMFBlockSet prev_;
};

}  // namespace nuv
