/*
 * Queues UTF-16 lines as heap strings in the pointer FIFO of the base class and, with a limit,
 * counts the lines that did not fit. Both Push forms hand a new string to PushOwned, which decides
 * whether it goes in; Pop takes the string out and deletes it. With a limit, boundLock_ keeps the
 * queue length and dropped_ consistent across the several base calls of one push or pop.
 */
#include "foundation/nuv_fifo_string_u_ts.h"

#include <memory>

#include "foundation/nuv_types.h"

namespace nuv {

TFifoStringThreadSafeU::~TFifoStringThreadSafeU() { ClearNoThrow(); }

UnicodeString TFifoStringThreadSafeU::DroppedLinesText(int64_t n) {
    return Int64ToStrU(n) + (n == 1 ? u" line dropped" : u" lines dropped");
}

bool TFifoStringThreadSafeU::PushOwned(UnicodeString* p) {
    std::unique_ptr<UnicodeString> line(p);
    if (maxLines_ <= 0) {
        // Released only after the base Push returns, so a line whose append raises is still freed
        // here.
        TFifoThreadSafe::Push(line.get());
        line.release();
        return true;
    }
    std::lock_guard<std::mutex> g(boundLock_);
    // A pending count goes in first and takes a place of its own.
    const int32_t needed = dropped_.load() > 0 ? 2 : 1;
    // With a limit of 3, two lines queued and a pending count, 2 + 2 > 3 drops this line as well;
    // with one line queued, 1 + 2 fits.
    if (TFifoThreadSafe::Count() + needed > maxLines_) {
        dropped_.fetch_add(1);
        return false;
    }
    if (needed == 2) {
        std::unique_ptr<UnicodeString> note(new UnicodeString(DroppedLinesText(dropped_.load())));
        TFifoThreadSafe::Push(note.get());
        note.release();
        dropped_.store(0);
    }
    TFifoThreadSafe::Push(line.get());
    line.release();
    return true;
}

bool TFifoStringThreadSafeU::Push(const UnicodeString& s) {
    return PushOwned(s.empty() ? nullptr : new UnicodeString(s));
}

bool TFifoStringThreadSafeU::Push(UnicodeString&& s) {
    return PushOwned(s.empty() ? nullptr : new UnicodeString(std::move(s)));
}

bool TFifoStringThreadSafeU::Pop(UnicodeString& s) {
    std::unique_lock<std::mutex> g(boundLock_, std::defer_lock);
    if (maxLines_ > 0) g.lock();
    void* item = nullptr;
    if (!TFifoThreadSafe::Pop(item)) {
        if (dropped_.load() == 0) return false;
        s = DroppedLinesText(dropped_.load());
        dropped_.store(0);
        return true;
    }
    std::unique_ptr<UnicodeString> p(static_cast<UnicodeString*>(item));
    if (p)
        s = std::move(*p);
    else
        s.clear();
    return true;
}

void TFifoStringThreadSafeU::Clear() {
    std::lock_guard<std::mutex> g(boundLock_);
    TFifoThreadSafe::Clear();
    dropped_.store(0);
}

void TFifoStringThreadSafeU::DeleteData(void* item) { delete static_cast<UnicodeString*>(item); }

}  // namespace nuv
