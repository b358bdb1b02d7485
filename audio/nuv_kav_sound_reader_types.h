// The sound player's command queue: thread-safe, filled by the engine
// thread, emptied by the player thread. Items are heap-held 3-byte records;
// a dropped item is freed.
#pragma once

#include <cstdint>

#include "foundation/nuv_fifo_ts.h"

namespace nuv {

enum TKAVSoundReaderCommand : uint8_t {
    srcmd_Stop = 0,
    srcmd_Resume = 1,
    srcmd_External = 2,
    srcmd_ServiceSound = 3,
};

struct TKAVSoundReaderCmd {
    uint8_t Command;
    uint8_t Arg1;
    uint8_t Arg2;
};

class TKAVSoundReaderQueue : public TFifoThreadSafe {
public:
    TKAVSoundReaderQueue() : TFifoThreadSafe(32) {}
    ~TKAVSoundReaderQueue() override { ClearNoThrow(); }
    void PushCommand(uint8_t command, uint8_t arg1 = 0, uint8_t arg2 = 0);

protected:
    void DeleteData(void* item) override;
};

}  // namespace nuv
