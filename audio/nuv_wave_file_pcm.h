// PCM WAV decoder: 8, 16, 24 or 32-bit samples, any number of channels,
// mixed down to mono and converted to the target rate with libsamplerate.
// Created once by the sound player and reused for every sound.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/nuv_wave_file.h"
#include "foundation/nuv_buffer_tus.h"

typedef struct SRC_STATE_tag SRC_STATE;

namespace nuv {

class TWaveFilePcm : public TWaveFile {
public:
    // targetRate 0 or less: no conversion.
    explicit TWaveFilePcm(int32_t targetRate);
    ~TWaveFilePcm() override;

    int32_t _get_BytesPerBlock() override { return BlockAlign(); }
    int32_t _get_SamplesPerBlock() override { return 1; }
    void CheckFormat() override;
    void Open(TStream* stream) override;
    void Close() override;
    // dest: int16_t samples; count: mono samples wanted at the target rate.
    int32_t ReadBlocks(void* dest, int32_t count) override;

private:
    void Refill();
    void DecodeFrames(const uint8_t* src, int32_t frames, int16_t* dst) const;
    int32_t HandOut(int16_t* dst, int32_t wanted);
    void Convert(int32_t frames, bool endOfInput);
    void DeleteConverter();

    int32_t targetRate_;
    std::vector<uint8_t> raw_;
    TNuvBufferThreadUnSafe ring_;
    std::vector<int16_t> scratch_;
    std::vector<float> floatIn_;
    std::vector<float> floatOut_;
    int32_t readChunk_ = 0;
    int32_t blockAlign_ = 0;
    int32_t bytesPerSample_ = 0;
    int32_t channels_ = 0;
    bool endOfData_ = false;
    bool flushed_ = false;
    SRC_STATE* converter_ = nullptr;
    double ratio_ = 1.0;
    int32_t largestStep_ = 0;
    int32_t outPos_ = 0;
    int32_t outCount_ = 0;
};

}  // namespace nuv
