// GSM pass-through: a 65-byte GSM block carried unchanged through a PCM
// audio path. The block is framed with a marker and a CRC-32 into a 77-byte
// record, and each record byte becomes one large sample of alternating sign
// in the middle of an ordinary 320-sample PCM block. The far end feeds the
// PCM it captures to TGsmPassExtractor, which finds the records again.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

constexpr int32_t GSM_PASS_BLOCK_BYTES = 65;
constexpr int32_t GSM_PASS_PCM_SAMPLES = 320;
constexpr int32_t GSM_PASS_MARKER_BYTES = 8;
constexpr int32_t GSM_PASS_RECORD_BYTES = 77;  // marker, block, CRC-32
// The record occupies samples 120..196 of the PCM block; the rest is 0.
constexpr int32_t GSM_PASS_RECORD_FIRST_SAMPLE = 120;

extern const uint8_t GSM_PASS_MARKER[GSM_PASS_MARKER_BYTES];

// Start value of the record's CRC-32 in place of 0, so that an all-zero or
// plain-CRC-32 pattern in ordinary audio is not taken for a record. Every
// station that embeds or extracts must use the same value.
constexpr uint32_t GSM_PASS_CRC_START = 0x6A5D3C19u;

// n bytes to n samples: byte b at position i (from 0) becomes
// (b * 32) | 0xE000 when i is even and (b * 32) | 0x2000 when it is odd.
void EmbedBytes(int16_t* samples, const uint8_t* bytes, int32_t n);
// The inverse of EmbedBytes; tolerates a change of up to 15 in each sample.
void ExtractBytes(uint8_t* bytes, const int16_t* samples, int32_t n);
// Builds the record of one 65-byte block and writes the whole 320-sample
// PCM block that carries it.
void EncodePassBlock(const uint8_t* block, int16_t* samples);

// Finds records in a stream of captured 320-sample PCM blocks. Works in a
// fixed buffer; allocates nothing per block.
class TGsmPassExtractor {
public:
    TGsmPassExtractor() = default;

    // Appends the bytes of one 320-sample PCM block. Raises Exception
    // "GSM extractor overflow" when more than 320 bytes are already held.
    void Feed(const int16_t* samples);
    // The next record's 65-byte block (valid until the next call), or
    // nullptr when no complete record is held. Bytes before a record and
    // records with a wrong CRC are skipped; an incomplete record at the end
    // is kept for the next feed.
    const uint8_t* Extract();

    // True when one more PCM block fits (at most 320 bytes held). Clear
    // until the first Extract.
    bool Room() const { return room_; }
    int32_t FillCount() const { return fill_; }

private:
    // Keeps the count bytes from position from, moved to the start.
    void Keep(int32_t from, int32_t count);

    uint8_t out_[GSM_PASS_BLOCK_BYTES] = {};
    uint8_t buf_[1283] = {};
    int32_t fill_ = 0;
    bool room_ = false;
};

}  // namespace nuv
