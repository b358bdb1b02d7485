// Thread-safe FIFO of UTF-16 lines: the log and event lines on their way to
// the main thread, and the output lines of external programs.
#pragma once

#include <atomic>
#include <mutex>

#include "foundation/nuv_fifo_ts.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// Each item is a heap-held UnicodeString owned by the queue (an empty line
// is queued as a null item). Use only the string forms of Push and Pop.
//
// With a line limit, a push that finds the queue full drops its line and
// counts it; the count comes out in place of the lost lines as one line
// "<n> lines dropped" ("1 line dropped"), before the next line that fits (or by itself once
// the queue has emptied), so a fast producer cannot grow the queue without
// bound and the reader still learns what it missed.
class TFifoStringThreadSafeU : public TFifoThreadSafe {
public:
    // maxLines 0: unbounded.
    explicit TFifoStringThreadSafeU(int32_t chunkCapacity, int32_t maxLines = 0)
        : TFifoThreadSafe(chunkCapacity), maxLines_(maxLines) {}
    ~TFifoStringThreadSafeU() override;

    // False when the line was dropped (the queue is full).
    bool Push(const UnicodeString& s);
    bool Push(UnicodeString&& s);
    // False when empty (s keeps its value); true with the oldest line.
    bool Pop(UnicodeString& s);
    // Lines waiting (at most the limit), the pending count of dropped lines
    // as one more.
    int32_t Count() const noexcept { return TFifoThreadSafe::Count() + (dropped_.load() > 0 ? 1 : 0); }
    // Empties the queue and forgets the dropped lines.
    void Clear();
    int32_t MaxLines() const noexcept { return maxLines_; }

    static UnicodeString DroppedLinesText(int64_t n);

protected:
    void DeleteData(void* item) override;

private:
    bool PushOwned(UnicodeString* p);  // takes p (null: an empty line)

    const int32_t maxLines_;
    std::mutex boundLock_;  // taken before the queue's own lock
    std::atomic<int64_t> dropped_{0};
};

}  // namespace nuv
