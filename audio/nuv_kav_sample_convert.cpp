/*
 * Stateless helpers around two sample rate converters: picking one for a quality, changing sample
 * scale and fetching error texts. For libsamplerate a caller fills the data record, runs the
 * conversion itself and then reads the frame counts back.
 */
#include "audio/nuv_kav_sample_convert.h"

#include <cmath>

#include "audio/nuv_kav_resample.h"

namespace nuv {

TKAVConverterChoice ConverterForQuality(TKAVAudioConvertQuality quality) {
    switch (quality) {
        case acq_NO: return {CONVERTER_SRC, SRC_ZERO_ORDER_HOLD};
        case acq_LOW: return {CONVERTER_SRC, SRC_LINEAR};
        case acq_MEDIUM: return {CONVERTER_RESAMPLE, 0};
        case acq_HIGH: return {CONVERTER_SRC, SRC_SINC_FASTEST};
        case acq_SUPER: return {CONVERTER_RESAMPLE, 1};
    }
    // Reached only by a value outside the five cases above.
    return {CONVERTER_NONE, 0};
}

int32_t SrcDataFill(SRC_DATA* data, const float* in, float* out, int32_t inFrames,
                    int32_t outFrames, int32_t endOfInput, double ratio) {
    if (data == nullptr) return 3;
    data->data_in = in;
    data->data_out = out;
    data->input_frames = inFrames;
    data->output_frames = outFrames;
    // Zeroed so that a record whose conversion never ran reads back as 0 frames used and 0
    // generated.
    data->input_frames_used = 0;
    data->output_frames_gen = 0;
    data->end_of_input = endOfInput;
    data->src_ratio = ratio;
    return 0;
}

int32_t SrcDataResult(const SRC_DATA* data, int32_t& inUsed, int32_t& outGenerated) {
    if (data == nullptr) return 3;
    inUsed = static_cast<int32_t>(data->input_frames_used);
    outGenerated = static_cast<int32_t>(data->output_frames_gen);
    return 0;
}

void Int16ToFloat(const int16_t* in, float* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = in[i];
}

void FloatToInt16Clip(const float* in, int16_t* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float x = in[i];
        // The limits come before the cast, since casting a float beyond the int16 range is
        // undefined. 2.5 gives 2, -40000 gives -32767.
        if (x >= 32767.0f) out[i] = 32767;
        else if (x <= -32767.0f) out[i] = -32767;
        else out[i] = static_cast<int16_t>(std::nearbyint(x));
    }
}

void ScaleFloats(float* data, int32_t n, float gain) {
    for (int32_t i = 0; i < n; ++i) data[i] *= gain;
}

void SrcFloatToInt16(const float* in, int16_t* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(in[i]) * 2147483648.0;
        if (s >= 2147483648.0) out[i] = 32767;
        else if (s <= -2147483648.0) out[i] = -32768;
        else {
            // The shift rounds down: 0.5 becomes 1073741824 and then 16384, while a tiny negative
            // s of -2 gives -1. The cap catches an s that rounds up to 2^31, which would shift to
            // 32768.
            const int64_t v = static_cast<int64_t>(std::llrint(s)) >> 16;
            out[i] = static_cast<int16_t>(v > 32767 ? 32767 : v);
        }
    }
}

AnsiString ResamplerErrorText(int32_t status) { return resample_error_text(status); }

AnsiString SrcErrorText(int32_t status) {
    const char* t = src_strerror(status);
    // A string must not be built from null, which src_strerror gives for an unknown code.
    return t != nullptr ? AnsiString(t) : AnsiString();
}

void FreeSrcState(SRC_STATE*& state) {
    if (state == nullptr) return;
    src_delete(state);
    state = nullptr;
}

}  // namespace nuv
