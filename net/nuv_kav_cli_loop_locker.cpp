/*
 * Keeps a table of sender-and-text keys, each locked or released with a tick. Check adds or
 * relocks an entry when it grants an answer, while Purge moves expired locks to released and later
 * erases them. Check, Purge and Find take no lock, and Check and Find share one key buffer, so
 * calls must not overlap.
 */
#include "net/nuv_kav_cli_loop_locker.h"

#include "net/nuv_kav_cli_setup.h"

namespace nuv {

TKAVCLILoopLocker::TKAVCLILoopLocker(const TSection_Message& settings)
    : TKAVCLILoopLocker(static_cast<uint32_t>(settings.LoopDetectionTime) * 1000u,
                        static_cast<uint32_t>(settings.LoopProtectionTime) * 1000u, settings.LoopDetectionCount) {}

TKAVCLILoopLocker::TKAVCLILoopLocker(uint32_t releaseTimeMs, uint32_t lockTimeMs, int32_t detectionCount,
                                     int64_t maxTableBytes)
    : releaseTime_(releaseTimeMs), lockTime_(lockTimeMs), detectionCount_(detectionCount),
      maxTableBytes_(maxTableBytes) {}

TKAVCLILoopLocker::~TKAVCLILoopLocker() = default;

// Each id character gives two bytes, low byte first: id "ab" with text "hi" makes 7 bytes, which
// EntryBytes counts as 103.
void TKAVCLILoopLocker::MakeKey(const UnicodeString& senderId, const AnsiString& rawText) const {
    key_.clear();
    key_.reserve(senderId.size() * 2 + 1 + rawText.size());
    for (char16_t c : senderId) {
        key_.push_back(static_cast<char>(c & 0xFF));
        key_.push_back(static_cast<char>(c >> 8));
    }
    // Keeps the id apart from the text, so "ab"+"c" and "a"+"bc" differ.
    key_.push_back('\x03');
    key_.append(rawText);
}

bool TKAVCLILoopLocker::Check(const UnicodeString& senderId, const AnsiString& rawText, uint32_t now) {
    MakeKey(senderId, rawText);
    // One search serves both as lookup and as insertion hint.
    auto it = table_.lower_bound(key_);
    if (it == table_.end() || it->first != key_) {
        const int64_t bytes = EntryBytes(key_);
        // Only new keys meet this limit; entries already in the table are still judged when it is
        // full.
        if (tableBytes_ + bytes > maxTableBytes_) {
            ++refused_;
            return false;
        }
        it = table_.emplace_hint(it, key_, TKAVCLILoopLockerData(this));
        tableBytes_ += bytes;
        it->second.Locked = true;
        it->second.Time = now;
        return true;
    }
    TKAVCLILoopLockerData& e = it->second;
    if (!e.Locked) {
        e.Locked = true;
        e.Time = now;
        return true;
    }
    if (now - e.Time >= lockTime_) {
        e.Time = now;
        return true;
    }
    // Time stays unchanged here, so repeats don't prolong the lock: with a 60000 ms lock from tick
    // 1000, a repeat at 61000 passes.
    return false;
}

void TKAVCLILoopLocker::Purge(uint32_t now) {
    for (auto it = table_.begin(); it != table_.end();) {
        TKAVCLILoopLockerData& e = it->second;
        if (e.Locked) {
            if (now - e.Time >= lockTime_) {
                e.Locked = false;
                // The release time counts from this purge, not from the end of the lock.
                e.Time = now;
                e.HitCount = 1;
            }
        } else if (now - e.Time >= releaseTime_) {
            // Must precede the erase, which destroys the key being measured.
            tableBytes_ -= EntryBytes(it->first);
            it = table_.erase(it);
            continue;
        }
        ++it;
    }
}

int64_t TKAVCLILoopLocker::TakeRefused() {
    const int64_t n = refused_;
    refused_ = 0;
    return n;
}

const TKAVCLILoopLockerData* TKAVCLILoopLocker::Find(const UnicodeString& senderId, const AnsiString& rawText) const {
    MakeKey(senderId, rawText);
    const auto it = table_.find(key_);
    return it == table_.end() ? nullptr : &it->second;
}

}  // namespace nuv
