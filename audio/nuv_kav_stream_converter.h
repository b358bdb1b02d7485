// One direction's sample-rate converter for an open audio stream: the
// card's rate to 8000 Hz (capture) or 8000 Hz to the card's rate
// (playback), by the converter the quality selects. Each call takes
// exactly one device buffer's input frames and yields exactly its output
// frames: output a call makes beyond that, and input the converter did not
// take, wait for the next call, so the stream never gets zeros or loses
// samples in its middle. Only the first buffer(s) start with zeros, for
// the converter's delay. Owned and used by one thread (the audio thread);
// everything is allocated when it is made, nothing per call.
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <vector>

#include "audio/nuv_kav_resample.h"
#include "audio/nuv_kav_sample_convert.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EKAVConverterError, Exception);

class TKAVStreamConverter {
public:
    // Converts inRate -> outRate in calls of inFrames input frames; the
    // output per call is inFrames x outRate / inRate, which must be whole.
    // Raises EKAVConverterError: "resample_open: " or "SRC_new: " + the
    // converter's text, or a text naming the rates for a ratio that gives
    // no whole frame count.
    TKAVStreamConverter(TKAVAudioConvertQuality quality, int32_t inRate, int32_t outRate,
                        int32_t inFrames);
    ~TKAVStreamConverter();
    TKAVStreamConverter(const TKAVStreamConverter&) = delete;
    TKAVStreamConverter& operator=(const TKAVStreamConverter&) = delete;

    // Reads InFrames() samples (nullptr: silence, so that the converter's
    // history stays continuous) and writes OutFrames() samples, the
    // converter's float output multiplied by gain first. Returns 0, or the
    // converter's error status: out then holds silence and ErrorText()
    // the converter's text.
    int32_t Process(const int16_t* in, int16_t* out, float gain = 1.0f);

    int32_t ConverterKind() const { return choice_.ConverterKind; }
    int32_t InFrames() const { return inFrames_; }
    int32_t OutFrames() const { return outFrames_; }
    double Ratio() const { return ratio_; }
    const AnsiString& ErrorText() const { return errorText_; }
    // Zero frames put before the first converted frame (the converter's
    // delay plus a small reserve against the one-frame jitter of its
    // output count); known once the first call has run.
    int32_t LeadFrames() const { return leadTotal_; }
    // Frames after the first fill that had to be made up with zeros
    // because the converter fell short; 0 in a sound stream.
    int64_t ShortFrames() const { return shortFrames_; }
    // Input frames dropped because the converter stopped taking input for
    // longer than a call; 0 in a sound stream.
    int64_t DroppedInFrames() const { return droppedIn_; }

private:
    int32_t Convert(int32_t count);
    void Push(const float* p, int32_t n);

    TKAVConverterChoice choice_{};
    double ratio_ = 1.0;
    int32_t inFrames_ = 0;
    int32_t outFrames_ = 0;
    TResampler* resampler_ = nullptr;
    SRC_STATE* src_ = nullptr;
    SRC_DATA srcData_{};
    std::vector<float> inF_;  // input the converter has not taken, then the new input
    int32_t inPending_ = 0;
    std::vector<float> work_;
    std::vector<float> ring_;
    std::vector<float> outF_;
    size_t ringHead_ = 0;
    size_t ringCount_ = 0;
    bool primed_ = false;
    int32_t lead_ = 0;
    int32_t leadTotal_ = 0;
    int64_t shortFrames_ = 0;
    int64_t droppedIn_ = 0;
    AnsiString errorText_;
};

}  // namespace nuv
