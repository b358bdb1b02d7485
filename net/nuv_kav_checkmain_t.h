// The command queue of the server availability checker: the engine's thread
// pushes one-byte commands, the checker's thread takes them. Each item is a
// heap byte owned by the queue until it is popped, then by the taker, who
// frees it with FreeCommand.
#pragma once

#include <cstdint>

#include "foundation/nuv_fifo_ts.h"

namespace nuv {

// Commands of the checker; values from 3 up are ignored by the taker.
inline constexpr uint8_t CHECKER_CMD_START = 0;
inline constexpr uint8_t CHECKER_CMD_STOP = 2;

class TKAVCLICheckerQueue : public TFifoThreadSafe {
public:
    explicit TKAVCLICheckerQueue(int32_t chunkCapacity) : TFifoThreadSafe(chunkCapacity) {}
    ~TKAVCLICheckerQueue() override;

    // Appends one command; nothing stays allocated when it raises.
    void PushCommand(uint8_t command);
    // The command of a popped item.
    static uint8_t CommandOf(const void* item) noexcept { return *static_cast<const uint8_t*>(item); }
    // Frees a popped item.
    static void FreeCommand(void* item) noexcept;

protected:
    void DeleteData(void* item) override;
};

}  // namespace nuv
