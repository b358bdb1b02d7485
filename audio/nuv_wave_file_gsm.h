// GSM 06.10 WAV decoder (format 49, WAV49 packing, 8000 Hz mono): 65-byte
// blocks decoded into 320-sample blocks. Used by the sound player thread.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/nuv_wave_file.h"
#include "foundation/nuv_buffer_tus.h"
#include "net/nuv_gsmprocessor.h"

namespace nuv {

class TWaveFileGsm : public TWaveFile {
public:
    TWaveFileGsm();

    int32_t BytesPerSample() override { return 2; }
    int32_t _get_BytesPerBlock() override { return 640; }
    int32_t _get_SamplesPerBlock() override { return FmtU16(18); }
    uint16_t BlockAlign() override { return 640; }
    void CheckFormat() override;
    void Open(TStream* stream) override;
    void Close() override;
    // dest: count blocks of 640 bytes; the result is the whole blocks decoded.
    int32_t ReadBlocks(void* dest, int32_t count) override;

private:
    std::vector<uint8_t> raw_;
    TNuvBufferThreadUnSafe ring_;
    bool endOfData_ = false;
    TGSM49Processor gsm_;
};

}  // namespace nuv
