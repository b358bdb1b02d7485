/*
 * Readies a reader for a stream, clearing an earlier abort request.
 */
#include "audio/nuv_sound_file.h"

namespace nuv {

void TSoundReader::Open(TStream* stream) {
    stream_ = stream;
    aborted_.store(false, std::memory_order_relaxed);
}

}  // namespace nuv
