/*
 * Reads integer PCM of 1 to 4 bytes per sample, averages the channels to mono and resamples when
 * the file's rate differs from a positive target. Refill moves stream bytes into a ring;
 * ReadBlocks takes whole frames out and either delivers them directly or passes them through
 * scratch_, floatIn_ and the converter into floatOut_, from which HandOut serves the caller.
 * Converted samples that a call does not need wait there for the next one. The later divisions and
 * buffer sizes rest on CheckFormat's limits, so Open must succeed before ReadBlocks.
 */
#include "audio/nuv_wave_file_pcm.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nuv {

namespace {

constexpr int32_t kRawSize = 65536;
constexpr int32_t kRingSize = 131072;
constexpr int32_t kMaxFrames = 4096;

// The sub-format of an extensible header that holds integer PCM.
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The range is symmetric, so a mix does not yield -32768, though plain mono 16-bit samples can
// pass through with that value.
int16_t Limit(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32767, 32767));
}

// Scales to 32 bits and keeps the top 16: 0.5 becomes 2^30, which shifted right by 16 gives 16384.
// The range tests come first because 1.0 would give 32768, which int16_t cannot hold.
int16_t FloatToInt16(float frame) {
    double v = static_cast<double>(frame) * 2147483648.0;
    if (v >= 2147483648.0) return 32767;
    if (v <= -2147483648.0) return -32768;
    return static_cast<int16_t>(std::llround(v) >> 16);
}

[[noreturn]] void BadField(const char* field, long value) {
    throw EWaveFileErrorWaveCorrupted(
        FormatA("Header of wave file is corrupted: %s %ld", field, value));
}

}  // namespace

TWaveFilePcm::TWaveFilePcm(int32_t targetRate)
    : targetRate_(targetRate),
      raw_(kRawSize),
      ring_(kRingSize),
      scratch_(kMaxFrames),
      floatIn_(kMaxFrames),
      floatOut_(kMaxFrames) {}

TWaveFilePcm::~TWaveFilePcm() { DeleteConverter(); }

void TWaveFilePcm::DeleteConverter() {
    if (converter_) converter_ = src_delete(converter_);
    converter_ = nullptr;
}

void TWaveFilePcm::CheckFormat() {
    if (FmtSize() < 16)
        throw EWaveFileErrorWaveCorrupted("Header of wave file is corrupted");
    uint16_t tag = FmtU16(0);
    if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_EXTENSIBLE)
        throw EWaveFileErrorNotWave("Not PCM wave");
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // Only integer PCM is read; a float or compressed sub-format would
        // go on the air as noise.
        uint8_t sub[16];
        for (int i = 0; i < 16; ++i) sub[i] = FmtU8(24 + i);
        if (FmtSize() < 40 || std::memcmp(sub, kPcmSubFormat, 16) != 0)
            throw EWaveFileErrorNotWave("Not PCM wave");
    }
    // Fields that would make the decoder divide by zero or read past its
    // buffers are refused here.
    uint16_t channels = FmtU16(2);
    uint32_t rate = FmtU32(4);
    uint16_t bits = FmtU16(14);
    uint16_t align = FmtU16(12);
    if (channels == 0) BadField("channels", 0);
    if (rate == 0 || rate > 0x7FFFFFFFu) BadField("sample rate", static_cast<long>(rate));
    if (bits / 8 < 1 || bits / 8 > 4) BadField("bits per sample", bits);
    // With the tests above, this makes the frame size at least 1 and, as a 16-bit field, at most
    // 65535. So kRawSize / blockAlign_ in Open and ReadBlocks neither divides by zero nor yields
    // 0.
    if (align != channels * (bits / 8)) BadField("block alignment", align);
}

void TWaveFilePcm::Open(TStream* stream) {
    TWaveFile::Open(stream);
    endOfData_ = false;
    flushed_ = false;
    blockAlign_ = BlockAlign();
    bytesPerSample_ = BytesPerSample();
    channels_ = Channels();
    // Whole frames only: 6-byte frames give 10922 * 6 = 65532.
    readChunk_ = blockAlign_ * (kRawSize / blockAlign_);
    outPos_ = outCount_ = 0;
    ring_.Clear();
    largestStep_ = 16384;
    DeleteConverter();
    int32_t fileRate = SampleRate();
    if (targetRate_ > 0 && targetRate_ != fileRate) {
        int error = 0;
        converter_ = src_new(SRC_SINC_FASTEST, 1, &error);
        if (!converter_) throw Exception(src_strerror(error));
        ratio_ = static_cast<double>(targetRate_) / fileRate;
        // largestStep_ counts input bytes. From 8000 to 48000 Hz with 2-byte frames, 8000 * 16384
        // / 48000 is 2730, less 4 is 2726, and rounding down to a multiple of 4 below gives 2724.
        if (fileRate < targetRate_)
            largestStep_ = static_cast<int32_t>(int64_t(fileRate) * 16384 / targetRate_) - 2 * blockAlign_;
    }
    largestStep_ = std::min(std::max(largestStep_, 0) / 4, 4096) * 4;
    if (largestStep_ < blockAlign_) largestStep_ = blockAlign_;
}

void TWaveFilePcm::Close() {
    TWaveFile::Close();
    endOfData_ = false;
    ring_.Clear();
    DeleteConverter();
}

void TWaveFilePcm::Refill() {
    // Runs until less than readChunk_ is free or the data ends, so a ring without a whole frame
    // after an unaborted refill means the end. A short read may leave a split frame, whose
    // remainder the next read appends.
    while (!endOfData_ && ring_.Size() - ring_.Count() >= readChunk_) {
        int32_t want = std::min(readChunk_, dataLeft_);
        int32_t got = want > 0 ? stream_->Read(raw_.data(), want) : 0;
        if (got <= 0) {
            endOfData_ = true;
            break;
        }
        if (Aborted()) return;
        ring_.Write(raw_.data(), got);
        dataLeft_ -= got;
        if (dataLeft_ <= 0) endOfData_ = true;
    }
}

void TWaveFilePcm::DecodeFrames(const uint8_t* src, int32_t frames, int16_t* dst) const {
    const int32_t ch = channels_;
    for (int32_t f = 0; f < frames; ++f) {
        int64_t sum = 0;
        switch (bytesPerSample_) {
        case 1:
            // 8-bit samples are unsigned: 128 becomes 0 and 255 becomes 32512.
            for (int32_t c = 0; c < ch; ++c) sum += int32_t(*src++) * 256 - 32768;
            dst[f] = ch == 1 ? static_cast<int16_t>(sum) : Limit(sum / ch);
            break;
        case 2:
            for (int32_t c = 0; c < ch; ++c, src += 2) sum += int16_t(src[0] | src[1] << 8);
            dst[f] = ch == 1 ? static_cast<int16_t>(sum) : Limit(sum / ch);
            break;
        case 3:
            for (int32_t c = 0; c < ch; ++c, src += 3) {
                // The bytes go into the top of the word so that the shift back extends the sign:
                // FF FF FF becomes -1.
                int32_t v = int32_t(uint32_t(src[0]) << 8 | uint32_t(src[1]) << 16 | uint32_t(src[2]) << 24) >> 8;
                sum += v;
            }
            dst[f] = Limit(sum / ch / 256);
            break;
        default:
            for (int32_t c = 0; c < ch; ++c, src += 4)
                sum += int32_t(uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 |
                               uint32_t(src[3]) << 24);
            dst[f] = Limit(sum / ch / 65536);
            break;
        }
    }
}

int32_t TWaveFilePcm::HandOut(int16_t* dst, int32_t wanted) {
    int32_t n = std::min(wanted, outCount_ - outPos_);
    for (int32_t i = 0; i < n; ++i) dst[i] = FloatToInt16(floatOut_[outPos_ + i]);
    outPos_ += n;
    return n;
}

// Overwrites floatOut_, so it may run only once HandOut has emptied it; ReadBlocks checks that
// first. Dividing by 32768 matches the scale of FloatToInt16.
void TWaveFilePcm::Convert(int32_t frames, bool endOfInput) {
    for (int32_t i = 0; i < frames; ++i) floatIn_[i] = scratch_[i] / 32768.0f;
    SRC_DATA data{};
    data.data_in = floatIn_.data();
    data.input_frames = frames;
    data.data_out = floatOut_.data();
    data.output_frames = kMaxFrames;
    data.end_of_input = endOfInput ? 1 : 0;
    data.src_ratio = ratio_;
    int error = src_process(converter_, &data);
    if (error != 0) throw Exception(src_strerror(error));
    // The next batch overwrites floatIn_, so input left unused would be lost; it raises instead.
    if (data.input_frames_used != frames)
        throw Exception(FormatA("input count does not match used count: %d <> %d", frames,
                                static_cast<int>(data.input_frames_used)));
    outPos_ = 0;
    outCount_ = static_cast<int32_t>(data.output_frames_gen);
}

int32_t TWaveFilePcm::ReadBlocks(void* dest, int32_t count) {
    int16_t* out = static_cast<int16_t*>(dest);
    int32_t done = 0;
    while (done < count && !Aborted()) {
        if (converter_ && outPos_ < outCount_) {
            done += HandOut(out + done, count - done);
            continue;
        }
        if (!endOfData_) Refill();
        if (Aborted()) break;
        int32_t frames = ring_.Count() / blockAlign_;
        if (frames == 0) {
            // The converter still holds the end of the sound in its filter:
            // tell it the input has ended and deliver that tail.
            if (converter_ && endOfData_ && !flushed_) {
                Convert(0, true);
                // One call may not empty the filter, so the flush repeats until it yields nothing;
                // flushed_ then lets the loop end.
                if (outCount_ == 0) flushed_ = true;
                continue;
            }
            break;
        }
        if (!converter_) {
            frames = std::min(frames, count - done);
            // On a little-endian host the file's bytes already are int16_t samples, so they are
            // copied straight to dest.
            if (bytesPerSample_ == 2 && channels_ == 1) {
                if (blockAlign_ != 2) throw Exception("Align must be 2");
                ring_.Read(out + done, frames * 2);
            } else {
                // Wide frames (many channels of wide samples) are decoded
                // through the raw buffer: never more than it holds.
                frames = std::min({frames, kMaxFrames, kRawSize / blockAlign_});
                ring_.Read(raw_.data(), frames * blockAlign_);
                DecodeFrames(raw_.data(), frames, out + done);
            }
            done += frames;
            continue;
        }
        frames = std::min(frames, largestStep_ / blockAlign_);
        // Keeps the output within floatOut_: at ratio 6, 4096 / 6 rounds to 683, less 1 is 682
        // frames, which make about 4092 samples.
        if (ratio_ > 1.0)
            frames = std::min(frames, static_cast<int32_t>(std::lround(kMaxFrames / ratio_)) - 1);
        // At least one frame is taken, so the loop still advances when a very large ratio brings
        // the limit above to 0 or less.
        frames = std::max(1, std::min({frames, kMaxFrames, kRawSize / blockAlign_}));
        ring_.Read(raw_.data(), frames * blockAlign_);
        DecodeFrames(raw_.data(), frames, scratch_.data());
        Convert(frames, false);
    }
    return done;
}

}  // namespace nuv
