#include "net/nuv_kav_cli_loop_locker.h"

#include <memory>

#include "net/nuv_kav_cli_setup.h"

namespace nuv {

TKAVCLILoopLocker::TKAVCLILoopLocker(const TSection_Message& settings)
    : TKAVCLILoopLocker(static_cast<uint32_t>(settings.LoopDetectionTime) * 1000u,
                        static_cast<uint32_t>(settings.LoopProtectionTime) * 1000u, settings.LoopDetectionCount) {}

TKAVCLILoopLocker::TKAVCLILoopLocker(uint32_t releaseTimeMs, uint32_t lockTimeMs, int32_t detectionCount)
    : table_(false), releaseTime_(releaseTimeMs), lockTime_(lockTimeMs), detectionCount_(detectionCount) {}

TKAVCLILoopLocker::~TKAVCLILoopLocker() {
    for (int32_t i = 0; i < table_.Count(); ++i) delete EntryAt(i);
}

void TKAVCLILoopLocker::MakeKey(const UnicodeString& senderId, const AnsiString& rawText) const {
    raw_.clear();
    raw_.reserve(senderId.size() * 2 + 1 + rawText.size());
    for (char16_t c : senderId) {
        raw_.push_back(static_cast<char>(c & 0xFF));
        raw_.push_back(static_cast<char>(c >> 8));
    }
    // Keeps the id apart from the text, so "ab"+"c" and "a"+"bc" differ.
    raw_.push_back('\x03');
    raw_.append(rawText);
    MakeWordPaddedKey(key_, raw_);
}

bool TKAVCLILoopLocker::Check(const UnicodeString& senderId, const AnsiString& rawText, uint32_t now) {
    MakeKey(senderId, rawText);
    int32_t index = 0;
    if (!table_.Find(key_, index)) {
        auto entry = std::make_unique<TKAVCLILoopLockerData>(this);
        entry->Locked = true;
        entry->Time = now;
        table_.Add(key_, entry.get());
        entry.release();
        return true;
    }
    TKAVCLILoopLockerData* e = EntryAt(index);
    if (!e->Locked) {
        e->Locked = true;
        e->Time = now;
        return true;
    }
    if (now - e->Time >= lockTime_) {
        e->Time = now;
        return true;
    }
    return false;
}

void TKAVCLILoopLocker::Purge(uint32_t now) {
    for (int32_t i = table_.Count() - 1; i >= 0; --i) {
        TKAVCLILoopLockerData* e = EntryAt(i);
        if (e->Locked) {
            if (now - e->Time >= lockTime_) {
                e->Locked = false;
                e->Time = now;
                e->HitCount = 1;
            }
        } else if (now - e->Time >= releaseTime_) {
            table_.Delete(i);
            delete e;
        }
    }
}

const TKAVCLILoopLockerData* TKAVCLILoopLocker::Find(const UnicodeString& senderId, const AnsiString& rawText) const {
    MakeKey(senderId, rawText);
    int32_t index = 0;
    return table_.Find(key_, index) ? EntryAt(index) : nullptr;
}

}  // namespace nuv
