/*
 * Turns WAV49 data into 16-bit samples in three steps: stream bytes go into a ring, whole blocks
 * come out of it, and gsm_ decodes each into the caller's buffer. The ring bridges short reads
 * that end inside a block. raw_ serves both transfers, which works because refilling is finished
 * before blocks are taken out.
 */
#include "audio/nuv_wave_file_gsm.h"

#include <algorithm>

namespace nuv {

namespace {
constexpr int32_t kRawSize = 16380;  // 252 blocks of 65 bytes
constexpr int32_t kRingSize = 32760;
constexpr int32_t kMaxBlocks = 252;
}  // namespace

TWaveFileGsm::TWaveFileGsm() : raw_(kRawSize), ring_(kRingSize) {}

void TWaveFileGsm::CheckFormat() {
    if (FmtSize() != 20)
        throw EWaveGsmFileErrorCorrupted("Header of wave gsm 610 file is corrupted");
    if (FmtU16(0) != WAVE_FORMAT_GSM610) throw EWaveGsmFileErrorNotGSM("Not GSM format");
    if (FmtU16(2) != 1) throw EWaveGsmFileErrorInvalidChannelsNumber("Not mono sound");
    if (FmtU32(4) != 8000) throw EWaveGsmFileErrorInvalidSampleRate("Sample rate is not 8000 Hz");
    if (FmtU16(12) != GSM_BLOCK_BYTES) throw EWaveGsmFileErrorNotGSM("Not GSM format");
    // Offset 16 holds the size of the extra fields, 2 bytes, and offset 18 the samples per block:
    // 320, hence 640 output bytes.
    if (FmtU16(16) != 2 || FmtU16(18) != 320)
        throw EWaveGsmFileErrorCorrupted("Unknown format of header of wave gsm 610 file");
    if (!HasFact() || FactSize() != 4)
        throw EWaveGsmFileErrorNoFactChunk("No \"fact\" chunk in wave");
}

void TWaveFileGsm::Open(TStream* stream) {
    TWaveFile::Open(stream);
    endOfData_ = false;
    ring_.Clear();
    gsm_.ResetChain();
}

void TWaveFileGsm::Close() {
    TWaveFile::Close();
    endOfData_ = false;
    ring_.Clear();
}

int32_t TWaveFileGsm::ReadBlocks(void* dest, int32_t count) {
    uint8_t* out = static_cast<uint8_t*>(dest);
    int32_t done = 0;
    while (done < count && !Aborted()) {
        while (!endOfData_ && ring_.Size() - ring_.Count() >= kRawSize) {
            // Capping at dataLeft_ keeps chunks behind the sound data out of the decoder.
            int32_t want = std::min(dataLeft_, kRawSize);
            int32_t got = want > 0 ? stream_->Read(raw_.data(), want) : 0;
            if (got <= 0) {
                endOfData_ = true;
                break;
            }
            if (Aborted()) break;
            ring_.Write(raw_.data(), got);
            dataLeft_ -= got;
        }
        if (Aborted()) break;
        // Less than one block gives n 0 and ends the call, so a partial last block is dropped.
        // kMaxBlocks keeps the read within raw_.
        int32_t n = std::min({ring_.Count() / GSM_BLOCK_BYTES, count - done, kMaxBlocks});
        if (n == 0) break;
        ring_.Read(raw_.data(), n * GSM_BLOCK_BYTES);
        for (int32_t b = 0; b < n && !Aborted(); ++b) {
            // A block that does not decode is skipped.
            if (gsm_.DecodeBlock(raw_.data() + b * GSM_BLOCK_BYTES,
                                 reinterpret_cast<int16_t*>(out + done * 640)))
                ++done;
        }
    }
    return done;
}

}  // namespace nuv
