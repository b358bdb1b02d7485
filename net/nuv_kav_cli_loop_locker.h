// Decides whether a received private message may get the automatic answer,
// so that two stations answering each other automatically cannot loop: the
// same text from the same sender gets at most one answer per lock time.
// Used by the protocol thread only (check while reading a message, purge in
// the idle waits); no lock.
#pragma once

#include <cstdint>
#include <map>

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
    // What the table may hold, counting each entry's key and bookkeeping:
    // a server flooding new texts fills it within a lock time, and then
    // new texts get no automatic answer (see Check) until a purge makes room.
    static constexpr int64_t kMaxTableBytes = 16 * 1024 * 1024;
    static constexpr int64_t kEntryOverheadBytes = 96;

    // Release time [Message] LoopDetectionTime, lock time LoopProtectionTime
    // (both seconds), and the detection count LoopDetectionCount, which is
    // kept but decides nothing.
    explicit TKAVCLILoopLocker(const TSection_Message& settings);
    TKAVCLILoopLocker(uint32_t releaseTimeMs, uint32_t lockTimeMs, int32_t detectionCount,
                      int64_t maxTableBytes = kMaxTableBytes);
    ~TKAVCLILoopLocker();
    TKAVCLILoopLocker(const TKAVCLILoopLocker&) = delete;
    TKAVCLILoopLocker& operator=(const TKAVCLILoopLocker&) = delete;

    // True when the automatic answer to this text from this sender may go.
    // A new text that finds the table full gets false (no answer rather
    // than a table without bound); Refused counts those.
    bool Check(const UnicodeString& senderId, const AnsiString& rawText, uint32_t now);
    // Releases entries locked for the lock time and forgets entries released
    // for the release time. Times are tick differences modulo 2^32.
    void Purge(uint32_t now);

    uint32_t ReleaseTimeMs() const { return releaseTime_; }
    uint32_t LockTimeMs() const { return lockTime_; }
    int32_t DetectionCount() const { return detectionCount_; }
    int32_t Count() const { return int32_t(table_.size()); }
    int64_t TableBytes() const { return tableBytes_; }
    // New texts refused because the table was full, since the last call.
    int64_t TakeRefused();
    // The entry of a sender and text, or null (for tests).
    const TKAVCLILoopLockerData* Find(const UnicodeString& senderId, const AnsiString& rawText) const;

private:
    void MakeKey(const UnicodeString& senderId, const AnsiString& rawText) const;
    static int64_t EntryBytes(const AnsiString& key) { return int64_t(key.size()) + kEntryOverheadBytes; }

    // Ordered, so a check costs O(log n) whatever keys a peer chooses.
    std::map<AnsiString, TKAVCLILoopLockerData> table_;
    uint32_t releaseTime_;
    uint32_t lockTime_;
    int32_t detectionCount_;
    int64_t maxTableBytes_;
    int64_t tableBytes_ = 0;
    int64_t refused_ = 0;
    mutable AnsiString key_;  // key building space, reused
};

}  // namespace nuv
