/*
 * Allocates each command record and holds it in a unique_ptr until the push succeeds, so a
 * throwing push frees it.
 */
#include "audio/nuv_kav_sound_reader_types.h"

#include <memory>

namespace nuv {

void TKAVSoundReaderQueue::PushCommand(uint8_t command, uint8_t arg1, uint8_t arg2) {
    auto item = std::make_unique<TKAVSoundReaderCmd>(TKAVSoundReaderCmd{command, arg1, arg2});
    Push(item.get());
    item.release();
}

void TKAVSoundReaderQueue::DeleteData(void* item) { delete static_cast<TKAVSoundReaderCmd*>(item); }

}  // namespace nuv
