// Decides whether a received private message may get the automatic answer,
// so that two stations answering each other automatically cannot loop: the
// same text from the same sender gets at most one answer per lock time.
// Used by the protocol thread only (check while reading a message, purge in
// the idle waits); no lock.
#pragma once

#include <cstdint>

#include "foundation/nuv_kav_classes.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

struct TSection_Message;

class TKAVCLILoopLocker;

// One sender-and-text entry of the table.
class TKAVCLILoopLockerData {
public:
    explicit TKAVCLILoopLockerData(TKAVCLILoopLocker* owner) : Owner(owner) {}
    TKAVCLILoopLocker* Owner;
    int32_t HitCount = 1;  // kept, not read
    bool Locked = false;
    uint32_t Time = 0;     // tick of the last lock or release
};

class TKAVCLILoopLocker {
public:
    // Release time [Message] LoopDetectionTime, lock time LoopProtectionTime
    // (both seconds), and the detection count LoopDetectionCount, which is
    // kept but decides nothing.
    explicit TKAVCLILoopLocker(const TSection_Message& settings);
    TKAVCLILoopLocker(uint32_t releaseTimeMs, uint32_t lockTimeMs, int32_t detectionCount);
    ~TKAVCLILoopLocker();
    TKAVCLILoopLocker(const TKAVCLILoopLocker&) = delete;
    TKAVCLILoopLocker& operator=(const TKAVCLILoopLocker&) = delete;

    // True when the automatic answer to this text from this sender may go.
    bool Check(const UnicodeString& senderId, const AnsiString& rawText, uint32_t now);
    // Releases entries locked for the lock time and forgets entries released
    // for the release time. Times are tick differences modulo 2^32.
    void Purge(uint32_t now);

    uint32_t ReleaseTimeMs() const { return releaseTime_; }
    uint32_t LockTimeMs() const { return lockTime_; }
    int32_t DetectionCount() const { return detectionCount_; }
    int32_t Count() const { return table_.Count(); }
    // The entry of a sender and text, or null (for tests).
    const TKAVCLILoopLockerData* Find(const UnicodeString& senderId, const AnsiString& rawText) const;

private:
    void MakeKey(const UnicodeString& senderId, const AnsiString& rawText) const;
    TKAVCLILoopLockerData* EntryAt(int32_t i) const { return static_cast<TKAVCLILoopLockerData*>(table_.Object(i)); }

    TKAVSortedAnsiStringList table_;  // its entries are owned here
    uint32_t releaseTime_;
    uint32_t lockTime_;
    int32_t detectionCount_;
    mutable AnsiString raw_;  // key building space, reused
    mutable AnsiString key_;
};

}  // namespace nuv
