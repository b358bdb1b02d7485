/*
 * Carries a framed block through PCM samples and recovers it at the other end. EncodePassBlock
 * joins marker, block and CRC and spreads the bytes over samples; Feed turns captured samples back
 * into bytes, and Extract searches them for a record. Call Extract until it returns nullptr before
 * the next Feed, since leftover bytes count against the feed limit.
 */
#include "net/nuv_kav_gsm_pass_codec.h"

#include <cstring>

#include "foundation/nuv_crc.h"
#include "foundation/nuv_str_base.h"

namespace nuv {

const uint8_t GSM_PASS_MARKER[GSM_PASS_MARKER_BYTES] = {0x0A, 0x00, 0xFE, 0x00, 0x87, 0x00, 0x12, 0x00};

namespace {

constexpr int32_t kCrcOffset = GSM_PASS_MARKER_BYTES + GSM_PASS_BLOCK_BYTES;  // 73
constexpr int32_t kFeedLimit = 320;

uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void EmbedBytes(int16_t* samples, const uint8_t* bytes, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // The byte fills bits 5 to 12 and the constant bits 13 to 15, so they never overlap. Byte
        // 0x0A at position 0 gives 0xE140, which is -7872.
        const uint16_t high = (i & 1) == 0 ? 0xE000 : 0x2000;
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[i] * 32) | high);
    }
}

void ExtractBytes(uint8_t* bytes, const int16_t* samples, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        int32_t s = samples[i];
        // Keeps the quotient below within -1023 to 1023; unclamped, 32767 would round to 1024 and
        // give byte 0 instead of 255.
        if (s >= 32751) s = 32750;
        else if (s < -32751) s = -32751;
        // Half a step away from zero makes the truncation round to nearest: -7872 becomes -7888, /
        // 32 gives -246, and its low 8 bits are 10 again.
        s += s >= 0 ? 16 : -16;
        bytes[i] = static_cast<uint8_t>(s / 32);  // C++ division truncates toward zero
    }
}

void EncodePassBlock(const uint8_t* block, int16_t* samples) {
    uint8_t record[GSM_PASS_RECORD_BYTES];
    std::memcpy(record, GSM_PASS_MARKER, GSM_PASS_MARKER_BYTES);
    std::memcpy(record + GSM_PASS_MARKER_BYTES, block, GSM_PASS_BLOCK_BYTES);
    const uint32_t crc = Crc32Update(GSM_PASS_CRC_START, record, kCrcOffset);
    // Low byte first, the order in which LoadLe32 reads it back.
    for (int i = 0; i < 4; ++i) record[kCrcOffset + i] = static_cast<uint8_t>(crc >> (8 * i));
    std::memset(samples, 0, sizeof(int16_t) * GSM_PASS_PCM_SAMPLES);
    EmbedBytes(samples + GSM_PASS_RECORD_FIRST_SAMPLE, record, GSM_PASS_RECORD_BYTES);
}

void TGsmPassExtractor::Feed(const int16_t* samples) {
    if (fill_ > kFeedLimit) throw Exception("GSM extractor overflow");
    ExtractBytes(buf_ + fill_, samples, GSM_PASS_PCM_SAMPLES);
    fill_ += GSM_PASS_PCM_SAMPLES;
    room_ = fill_ <= kFeedLimit;
}

void TGsmPassExtractor::Keep(int32_t from, int32_t count) {
    if (count > 0 && from > 0) std::memmove(buf_, buf_ + from, size_t(count));
    fill_ = count;
    room_ = fill_ <= kFeedLimit;
}

const uint8_t* TGsmPassExtractor::Extract() {
    int32_t pos = 0;
    for (;;) {
        const char* base = reinterpret_cast<const char*>(buf_);
        const char* lf = FindLineFeed(base + pos, fill_ - pos);
        if (lf == nullptr) {
            // The marker starts with a line feed, so without one no held byte can begin a record.
            Keep(0, 0);
            return nullptr;
        }
        const int32_t at = static_cast<int32_t>(lf - base);
        const int32_t rest = fill_ - at;
        if (rest < GSM_PASS_MARKER_BYTES) {
            Keep(at, rest);
            return nullptr;
        }
        if (std::memcmp(buf_ + at, GSM_PASS_MARKER, GSM_PASS_MARKER_BYTES) != 0) {
            // Moves on by one byte only, because a real marker may start inside the bytes just
            // rejected; a wrong CRC is handled the same way.
            pos = at + 1;
            continue;
        }
        if (rest < GSM_PASS_RECORD_BYTES) {
            Keep(at, rest);
            return nullptr;
        }
        if (Crc32Update(GSM_PASS_CRC_START, buf_ + at, kCrcOffset) != LoadLe32(buf_ + at + kCrcOffset)) {
            pos = at + 1;
            continue;
        }
        std::memcpy(out_, buf_ + at + GSM_PASS_MARKER_BYTES, GSM_PASS_BLOCK_BYTES);
        // The block must be copied out first, as this shifts the remaining bytes over it.
        Keep(at + GSM_PASS_RECORD_BYTES, rest - GSM_PASS_RECORD_BYTES);
        return out_;
    }
}

}  // namespace nuv
