/*
 * Walks a RIFF/WAVE stream chunk by chunk, keeping chunk headers and the fmt and fact bodies in
 * one fixed buffer and leaving the stream at the first data byte. The field accessors read from
 * that buffer through positions recorded by Open. Open calls the virtual CheckFormat before it
 * marks the reader open; decoders put their format rules there and deliver samples through
 * ReadBlocks. The probe runs the same Open on the plain base class, then judges data size, rate
 * and channels itself.
 */
#include "audio/nuv_wave_file.h"

#include <cstring>

namespace nuv {

namespace {

// The bytes are widened before shifting, so a top byte of 0x80 or more does not land in a signed
// int's sign bit, and the result does not depend on the host's byte order.
uint32_t LeU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

[[noreturn]] void Corrupted() { throw EWaveFileErrorWaveCorrupted("WAVE file is corrupted"); }
[[noreturn]] void TooLong() { throw EWaveFileErrorHeaderIsTooLong("WAVE file header is too long"); }

// Chunk identifiers that may follow an odd-sized chunk without its pad
// byte: some writers leave the pad out, so an identifier found right after
// the chunk is taken as it stands.
bool IsKnownChunkId(const uint8_t* id) {
    static const char* const kIds[] = {"fmt ", "fact", "data", "LIST", "JUNK", "PAD ",
                                       "PEAK", "cue ", "bext", "smpl", "inst", "id3 "};
    for (const char* k : kIds)
        if (std::memcmp(id, k, 4) == 0) return true;
    return false;
}

[[noreturn]] void NoImplementation(const char* op) {
    throw Exception(FormatA("TWaveFile.%s: no implementation", op));
}

}  // namespace

void TWaveFile::RequireOpen() const {
    if (!opened_) throw Exception("File is not opened");
}

// Also answers 0 when no fmt chunk was found. FmtU8, FmtU16 and FmtU32 do not ask for an open
// file, because CheckFormat uses them while opened_ is still false.
uint8_t TWaveFile::FmtU8(int32_t offset) const {
    if (fmtBodyPos_ < 0 || offset + 1 > fmtBodySize_) return 0;
    return header_[fmtBodyPos_ + offset];
}

uint16_t TWaveFile::FmtU16(int32_t offset) const {
    if (fmtBodyPos_ < 0 || offset + 2 > fmtBodySize_) return 0;
    const uint8_t* p = header_ + fmtBodyPos_ + offset;
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t TWaveFile::FmtU32(int32_t offset) const {
    if (fmtBodyPos_ < 0 || offset + 4 > fmtBodySize_) return 0;
    return LeU32(header_ + fmtBodyPos_ + offset);
}

uint16_t TWaveFile::Channels() { RequireOpen(); return FmtU16(2); }
int32_t TWaveFile::BytesPerSample() { RequireOpen(); return FmtU16(14) / 8; }
int32_t TWaveFile::SampleRate() { RequireOpen(); return static_cast<int32_t>(FmtU32(4)); }
uint16_t TWaveFile::FormatTag() { RequireOpen(); return FmtU16(0); }
uint16_t TWaveFile::BlockAlign() { return FmtU16(12); }
int32_t TWaveFile::_get_BytesPerBlock() { NoImplementation("_get_BytesPerBlock"); }
int32_t TWaveFile::_get_SamplesPerBlock() { NoImplementation("_get_SamplesPerBlock"); }
int32_t TWaveFile::ReadBlocks(void*, int32_t) { NoImplementation("ReadBlocks"); }

// Read may deliver fewer bytes than asked, so the loop collects until n is reached; a result of
// zero or less before that raises. With n 0, as for an empty chunk, the stream is not touched.
void TWaveFile::ReadExact(void* to, int32_t n) {
    int32_t got = 0;
    while (got < n) {
        int32_t r = stream_->Read(static_cast<uint8_t*>(to) + got, n - got);
        if (r <= 0) Corrupted();
        got += r;
    }
}

void TWaveFile::ReadChunkHeader(bool afterOddChunk) {
    // Skipped chunks also use 8 bytes here, so the buffer bounds their number: RIFF/WAVE plus a
    // 16-byte fmt chunk fill 36 of 128 bytes, which leaves room for 11 more headers, data
    // included.
    if (fill_ + 8 > kWaveHeaderBufferSize) TooLong();
    uint8_t* h = header_ + fill_;
    ReadExact(h, 8);
    // Example: after an odd chunk, 00 'd' 'a' 't' 'a' and three size bytes arrive. The shift drops
    // the 00, and one more read supplies the fourth size byte.
    if (afterOddChunk && !IsKnownChunkId(h)) {
        // The first byte was the pad byte of the chunk before.
        std::memmove(h, h + 1, 7);
        ReadExact(h + 7, 1);
    }
    fill_ += 8;
}

void TWaveFile::Open(TStream* stream) {
    if (opened_) throw Exception("already opened");
    TSoundReader::Open(stream);
    fill_ = 0;
    fmtBodyPos_ = factBodyPos_ = dataHeaderPos_ = -1;
    fmtBodySize_ = factBodySize_ = 0;
    dataLeft_ = 0;

    ReadExact(header_, 8);
    fill_ = 8;
    if (std::memcmp(header_, "RIFF", 4) != 0) throw EWaveFileErrorNotRiff("File is not RIFF");
    ReadExact(header_ + fill_, 4);
    if (std::memcmp(header_ + fill_, "WAVE", 4) != 0) throw EWaveFileErrorNotWave("File is not WAVE");
    fill_ += 4;

    bool odd = false;
    for (;;) {
        ReadChunkHeader(odd);
        const uint8_t* h = header_ + fill_ - 8;
        uint32_t size = LeU32(h + 4);
        bool isFmt = std::memcmp(h, "fmt ", 4) == 0;
        bool isFact = std::memcmp(h, "fact", 4) == 0;
        if (std::memcmp(h, "data", 4) == 0) {
            if (size & 0x80000000u)
                throw EWaveFileErrorHeaderIsTooLong("WAVE file data is too long");
            dataHeaderPos_ = fill_ - 8;
            dataLeft_ = static_cast<int32_t>(size);
            break;
        }
        if (isFmt || isFact) {
            if (isFmt && fmtBodyPos_ >= 0) Corrupted();
            if ((size & 0x80000000u) || fill_ + static_cast<int64_t>(size) > kWaveHeaderBufferSize)
                TooLong();
            ReadExact(header_ + fill_, static_cast<int32_t>(size));
            if (isFmt) {
                fmtBodyPos_ = fill_;
                fmtBodySize_ = static_cast<int32_t>(size);
            } else {
                factBodyPos_ = fill_;
                factBodySize_ = static_cast<int32_t>(size);
            }
            fill_ += static_cast<int32_t>(size);
        } else {
            if (size & 0x80000000u) TooLong();
            stream_->Seek(static_cast<int64_t>(size), TSeekOrigin::soCurrent);
        }
        odd = (size & 1) != 0;
    }
    // The walk stops at data, so a fmt or fact chunk behind it is not seen: fmt must come first.
    if (fmtBodyPos_ < 0 || dataHeaderPos_ < 0) Corrupted();
    CheckFormat();
    // Set last, so that an exception from a step above leaves the reader closed and Open can be
    // called again.
    opened_ = true;
}

void TWaveFile::Close() { opened_ = false; }

// The order of the tests decides which reason wins: data size, then rate, then channels. A 44100
// Hz mono PCM file with data gives 1 with allowResample and kProbeRateNot8000 without it.
int32_t ProbeWaveStream(TStream* stream, bool allowResample, int32_t& sampleRate) {
    TWaveFile reader;
    int64_t position = stream->GetPosition();
    int32_t result;
    try {
        reader.Open(stream);
    } catch (const std::exception&) {
        stream->SetPosition(position);
        return kProbeUnknownFormat;
    }
    int32_t rate = reader.SampleRate();
    if (reader.DataBytesLeft() == 0) {
        result = kProbeNoData;
    } else {
        sampleRate = rate;
        if (allowResample) {
            double ratio = rate > 0 ? 8000.0 / rate : 0.0;
            if (rate < 8000) result = kProbeRateTooLow;
            else if (rate > 48000) result = kProbeRateTooHigh;
            else if (ratio < 1.0 / 256 || ratio > 256) result = kProbeRatioInvalid;
            else result = 0;
        } else {
            result = rate != 8000 ? kProbeRateNot8000 : 0;
        }
        if (result == 0) result = reader.Channels() == 0 ? kProbeNoChannels : reader.FormatTag();
    }
    reader.Close();
    stream->SetPosition(position);
    return result;
}

}  // namespace nuv
