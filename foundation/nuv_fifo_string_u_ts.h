// Thread-safe FIFO of UTF-16 lines: the log and event lines on their way to
// the main thread, and the output lines of external programs.
#pragma once

#include "foundation/nuv_fifo_ts.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// Each item is a heap-held UnicodeString owned by the queue (an empty line
// is queued as a null item). Use only the string forms of Push and Pop.
class TFifoStringThreadSafeU : public TFifoThreadSafe {
public:
    explicit TFifoStringThreadSafeU(int32_t chunkCapacity) : TFifoThreadSafe(chunkCapacity) {}
    ~TFifoStringThreadSafeU() override;

    void Push(const UnicodeString& s);
    void Push(UnicodeString&& s);
    // False when empty (s keeps its value); true with the oldest line.
    bool Pop(UnicodeString& s);

protected:
    void DeleteData(void* item) override;
};

}  // namespace nuv
