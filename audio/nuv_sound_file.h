// The reader interface of the sound player: a decoder that turns a stream
// into 16-bit mono samples at 8000 Hz. Readers belong to the player thread
// and take no lock; only Abort may be called from another thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/nuv_mapped_memory_stream.h"

namespace nuv {

class TSoundReader {
public:
    virtual ~TSoundReader() = default;

    virtual uint16_t Channels() = 0;
    virtual int32_t BytesPerSample() = 0;
    virtual int32_t _get_BytesPerBlock() = 0;
    virtual int32_t SampleRate() = 0;
    virtual int32_t _get_SamplesPerBlock() = 0;
    virtual uint16_t FormatTag() = 0;
    virtual uint16_t BlockAlign() = 0;
    // Raises when the header does not suit the decoder.
    virtual void CheckFormat() = 0;
    // Reads the header; the stream then stands at the first sample byte.
    // The stream is not owned.
    virtual void Open(TStream* stream);
    // Ends the use of the stream; the stream itself stays open.
    virtual void Close() = 0;
    // Units delivered into dest (samples or blocks, by decoder).
    virtual int32_t ReadBlocks(void* dest, int32_t count) = 0;

    // Makes a running ReadBlocks return at its next check with what it has.
    void Abort() { aborted_.store(true, std::memory_order_relaxed); }
    bool Aborted() const { return aborted_.load(std::memory_order_relaxed); }

protected:
    TStream* stream_ = nullptr;

private:
    std::atomic<bool> aborted_{false};
};

}  // namespace nuv
