#include "audio/nuv_kav_stream_converter.h"

#include <algorithm>
#include <cstring>

namespace nuv {

namespace {
// Frames kept in hand after the first fill: the converters' output count
// per call varies by a frame or two around the exact ratio.
constexpr int32_t RESERVE_FRAMES = 8;
}  // namespace

TKAVStreamConverter::TKAVStreamConverter(TKAVAudioConvertQuality quality, int32_t inRate,
                                         int32_t outRate, int32_t inFrames)
    : choice_(ConverterForQuality(quality)), inFrames_(inFrames) {
    if (inRate <= 0 || outRate <= 0 || inFrames <= 0)
        throw EKAVConverterError(FormatA("Invalid conversion %d Hz -> %d Hz, %d frames", inRate,
                                         outRate, inFrames));
    const int64_t scaled = static_cast<int64_t>(inFrames) * outRate;
    if (scaled % inRate != 0)
        throw EKAVConverterError(FormatA("Conversion %d Hz -> %d Hz gives no whole frame count for %d frames",
                                         inRate, outRate, inFrames));
    outFrames_ = static_cast<int32_t>(scaled / inRate);
    ratio_ = static_cast<double>(outRate) / static_cast<double>(inRate);

    if (choice_.ConverterKind == CONVERTER_RESAMPLE) {
        const int32_t st = resample_open(choice_.Parameter, ratio_, ratio_, &resampler_);
        if (st != RESAMPLE_OK) throw EKAVConverterError("resample_open: " + ResamplerErrorText(st));
    } else if (choice_.ConverterKind == CONVERTER_SRC) {
        int err = 0;
        src_ = src_new(choice_.Parameter, 1, &err);
        if (src_ == nullptr) throw EKAVConverterError("SRC_new: " + SrcErrorText(err));
    } else {
        throw EKAVConverterError(FormatA("Resample mode {%d}", static_cast<int>(quality)));
    }
    // Room for one call's input behind what an earlier call left.
    inF_.assign(2 * static_cast<size_t>(inFrames_), 0.0f);
    work_.assign(outFrames_ + 64, 0.0f);
    ring_.assign(2 * static_cast<size_t>(outFrames_) + work_.size() + 4096, 0.0f);
    outF_.assign(outFrames_, 0.0f);
}

TKAVStreamConverter::~TKAVStreamConverter() {
    if (resampler_ != nullptr) resample_free(&resampler_);
    FreeSrcState(src_);
}

void TKAVStreamConverter::Push(const float* p, int32_t n) {
    const size_t cap = ring_.size();
    // The ring holds two buffers' worth and more; a converter that ran
    // that far ahead has failed, and its oldest output goes.
    if (static_cast<size_t>(n) > cap - ringCount_) {
        const size_t drop = n - (cap - ringCount_);
        ringHead_ = (ringHead_ + drop) % cap;
        ringCount_ -= drop;
    }
    const size_t tail = (ringHead_ + ringCount_) % cap;
    const size_t first = std::min(static_cast<size_t>(n), cap - tail);
    std::memcpy(ring_.data() + tail, p, sizeof(float) * first);
    std::memcpy(ring_.data(), p + first, sizeof(float) * (n - first));
    ringCount_ += n;
}

// Runs the converter over the `count` input frames until it takes no more
// and has nothing more to give; what it left is kept for the next call.
// 0 or the converter's status.
int32_t TKAVStreamConverter::Convert(int32_t count) {
    const int32_t cap = static_cast<int32_t>(work_.size());
    int32_t pos = 0;
    for (;;) {
        int32_t used = 0;
        int32_t made = 0;
        if (choice_.ConverterKind == CONVERTER_RESAMPLE) {
            int32_t st = 0;
            made = resample_process(resampler_, ratio_, inF_.data() + pos, count - pos, 0, &used,
                                    work_.data(), cap, &st);
            if (made < 0) {
                errorText_ = ResamplerErrorText(st);
                return st;
            }
        } else {
            SrcDataFill(&srcData_, inF_.data() + pos, work_.data(), count - pos, cap, 0, ratio_);
            const int err = src_process(src_, &srcData_);
            if (err != 0) {
                errorText_ = SrcErrorText(err);
                return err;
            }
            SrcDataResult(&srcData_, used, made);
        }
        pos += used;
        Push(work_.data(), made);
        if (made < cap && (pos >= count || used == 0)) break;
    }
    // Never more than a call's worth waits: beyond that the converter has
    // stopped taking input, and the oldest goes.
    const int32_t left = std::min(count - pos, inFrames_);
    droppedIn_ += (count - pos) - left;
    std::memmove(inF_.data(), inF_.data() + (count - left), sizeof(float) * left);
    inPending_ = left;
    return 0;
}

int32_t TKAVStreamConverter::Process(const int16_t* in, int16_t* out, float gain) {
    const bool srcScale = choice_.ConverterKind == CONVERTER_SRC;
    float* fresh = inF_.data() + inPending_;
    if (in == nullptr) std::fill(fresh, fresh + inFrames_, 0.0f);
    else if (srcScale) src_short_to_float_array(in, fresh, inFrames_);
    else Int16ToFloat(in, fresh, inFrames_);

    const int32_t st = Convert(inPending_ + inFrames_);
    if (st != 0) {
        std::memset(out, 0, sizeof(int16_t) * outFrames_);
        return st;
    }
    if (!primed_) {
        primed_ = true;
        const int32_t want = outFrames_ + RESERVE_FRAMES;
        lead_ = ringCount_ < static_cast<size_t>(want) ? want - static_cast<int32_t>(ringCount_) : 0;
        leadTotal_ = lead_;
    }
    int32_t n = 0;
    const int32_t zeros = std::min(lead_, outFrames_);
    std::fill(outF_.begin(), outF_.begin() + zeros, 0.0f);
    lead_ -= zeros;
    n = zeros;
    const size_t cap = ring_.size();
    const size_t take = std::min(static_cast<size_t>(outFrames_ - n), ringCount_);
    const size_t first = std::min(take, cap - ringHead_);
    std::memcpy(outF_.data() + n, ring_.data() + ringHead_, sizeof(float) * first);
    std::memcpy(outF_.data() + n + first, ring_.data(), sizeof(float) * (take - first));
    ringHead_ = (ringHead_ + take) % cap;
    ringCount_ -= take;
    n += static_cast<int32_t>(take);
    if (n < outFrames_) {
        shortFrames_ += outFrames_ - n;
        std::fill(outF_.begin() + n, outF_.end(), 0.0f);
    }
    if (gain != 1.0f) ScaleFloats(outF_.data(), outFrames_, gain);
    if (srcScale) SrcFloatToInt16(outF_.data(), out, outFrames_);
    else FloatToInt16Clip(outF_.data(), out, outFrames_);
    return 0;
}

}  // namespace nuv
