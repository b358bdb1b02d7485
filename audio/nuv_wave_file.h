// RIFF/WAVE header reading shared by the PCM and GSM decoders, and the
// format probe the player runs before it hands a stream to a decoder.
// Used by the sound player thread only.
#pragma once

#include <cstdint>

#include "audio/nuv_sound_file.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EWaveFileError, Exception);
NUV_DECLARE_EXCEPTION(EWaveFileErrorNotRiff, EWaveFileError);
NUV_DECLARE_EXCEPTION(EWaveFileErrorNotWave, EWaveFileError);
NUV_DECLARE_EXCEPTION(EWaveFileErrorWaveCorrupted, EWaveFileError);
NUV_DECLARE_EXCEPTION(EWaveFileErrorHeaderIsTooLong, EWaveFileError);
NUV_DECLARE_EXCEPTION(EWaveGsmFileError, EWaveFileError);
NUV_DECLARE_EXCEPTION(EWaveGsmFileErrorCorrupted, EWaveGsmFileError);
NUV_DECLARE_EXCEPTION(EWaveGsmFileErrorNoFactChunk, EWaveGsmFileError);
NUV_DECLARE_EXCEPTION(EWaveGsmFileErrorNotGSM, EWaveGsmFileError);
NUV_DECLARE_EXCEPTION(EWaveGsmFileErrorInvalidChannelsNumber, EWaveGsmFileError);
NUV_DECLARE_EXCEPTION(EWaveGsmFileErrorInvalidSampleRate, EWaveGsmFileError);

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_GSM610 = 49;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
inline constexpr int32_t kWaveHeaderBufferSize = 128;

class TWaveFile : public TSoundReader {
public:
    TWaveFile() = default;

    uint16_t Channels() override;
    int32_t BytesPerSample() override;
    int32_t _get_BytesPerBlock() override;
    int32_t SampleRate() override;
    int32_t _get_SamplesPerBlock() override;
    uint16_t FormatTag() override;
    uint16_t BlockAlign() override;
    void CheckFormat() override {}
    void Open(TStream* stream) override;
    void Close() override;
    int32_t ReadBlocks(void* dest, int32_t count) override;

    bool Opened() const { return opened_; }
    // Data bytes not yet handed to a decoder.
    int32_t DataBytesLeft() const { return dataLeft_; }

protected:
    // The fmt body's fields (little-endian WAVEFORMATEX), 0 past its end.
    uint8_t FmtU8(int32_t offset) const;
    uint16_t FmtU16(int32_t offset) const;
    uint32_t FmtU32(int32_t offset) const;
    int32_t FmtSize() const { return fmtBodySize_; }
    bool HasFact() const { return factBodyPos_ >= 0; }
    int32_t FactSize() const { return factBodySize_; }
    void RequireOpen() const;

    int32_t dataLeft_ = 0;
    bool opened_ = false;

private:
    void ReadExact(void* to, int32_t n);
    // Reads the next chunk header into the buffer; false at a clean end
    // of the stream is never accepted, so this raises on a short read.
    void ReadChunkHeader(bool afterOddChunk);

    uint8_t header_[kWaveHeaderBufferSize] = {};
    int32_t fill_ = 0;
    int32_t fmtBodyPos_ = -1, fmtBodySize_ = 0;
    int32_t factBodyPos_ = -1, factBodySize_ = 0;
    int32_t dataHeaderPos_ = -1;
};

// Probe results besides the format tag.
inline constexpr int32_t kProbeUnknownFormat = 0;
inline constexpr int32_t kProbeRateNot8000 = -1;
inline constexpr int32_t kProbeNoChannels = -2;
inline constexpr int32_t kProbeFileNotFound = -3;  // given by the player
inline constexpr int32_t kProbeRateTooLow = -4;
inline constexpr int32_t kProbeRateTooHigh = -5;
inline constexpr int32_t kProbeRatioInvalid = -6;
inline constexpr int32_t kProbeNoData = -7;

// The format tag of the stream's WAV header, or a negative reason; the
// file's sample rate in sampleRate when the header was read. The stream's
// position is restored.
int32_t ProbeWaveStream(TStream* stream, bool allowResample, int32_t& sampleRate);

}  // namespace nuv
