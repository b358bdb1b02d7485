// Sample formats and the libsamplerate glue of the audio path: which
// converter each quality uses, int16 <-> float in the two scales the two
// converters work in (int16 scale for the program's resampler, -1.0..1.0
// for libsamplerate), a gain step, the libsamplerate data record helpers
// and the converters' error texts. Plain functions, safe from any thread.
#pragma once

#include <samplerate.h>

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_types.h"

namespace nuv {

// Which converter serves a quality: 1 the program's resampler, 2
// libsamplerate, 0 none (no quality maps to it).
constexpr int32_t CONVERTER_NONE = 0;
constexpr int32_t CONVERTER_RESAMPLE = 1;
constexpr int32_t CONVERTER_SRC = 2;
struct TKAVConverterChoice {
    int32_t ConverterKind;
    int32_t Parameter;  // resampler quality, or libsamplerate converter type
};
TKAVConverterChoice ConverterForQuality(TKAVAudioConvertQuality quality);

// 0, or 3 when given no record.
int32_t SrcDataFill(SRC_DATA* data, const float* in, float* out, int32_t inFrames,
                    int32_t outFrames, int32_t endOfInput, double ratio);
int32_t SrcDataResult(const SRC_DATA* data, int32_t& inUsed, int32_t& outGenerated);

void Int16ToFloat(const int16_t* in, float* out, int32_t n);
// Rounded to nearest (ties to even), clipped to -32767..32767.
void FloatToInt16Clip(const float* in, int16_t* out, int32_t n);
void ScaleFloats(float* data, int32_t n, float gain);
// libsamplerate's scale back to int16: x * 2^31 rounded, shifted right by
// 16; full scale gives 32767 and -32768.
void SrcFloatToInt16(const float* in, int16_t* out, int32_t n);

AnsiString ResamplerErrorText(int32_t status);
AnsiString SrcErrorText(int32_t status);
// src_delete of the state and clearing of the reference.
void FreeSrcState(SRC_STATE*& state);

}  // namespace nuv
