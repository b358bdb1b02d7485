// The server's lists and records: client lists and their changes, received text messages,
// speaker and cache records, the loop locker and network changes.

#include "net/nuv_kav_cli_proto.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_proto_impl.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "net/nuv_kav_texts.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

// Replaces the whole client list. The new list is parsed completely before propLock_ is taken, so
// an exception while reading leaves the old list in place, and the lock covers just the pointer
// swap.
void TKAVProtocol::ReadFullClientList() {
    uint8_t b[2];
    ReadPayload(b, 2);  // a number the client does not use
    ConnLineSource src(*conn_);
    auto list = std::make_shared<const TKAVClientsArray>(ReadClientListTags(src, converter_));
    {
        std::lock_guard<std::mutex> g(propLock_);
        clientList_ = std::move(list);
    }
    QueueClientListSnapshot();
}

void TKAVProtocol::QueueClientListSnapshot() {
    entry_.Cmd = QCMD_CLIENTSLIST;
    entry_.Clients.Clients = clientList_;
    ring_.TryPush(entry_);
    // entry_ is a member reused for later queue commands; without this reset it would keep a
    // reference to the list after a newer one has replaced it.
    entry_.Clients.Clients.reset();
    Fire(OnClientListChanged);
}

void TKAVProtocol::ReadClientListCompact() {
    uint8_t b[2];
    ReadPayload(b, 2);
    ConnLineSource src(*conn_);
    // The nuv:: qualifier is required: inside this method the plain name would find the method
    // itself, not the free parser function.
    auto list = std::make_shared<const TKAVClientsArray>(nuv::ReadClientListCompact(src, converter_));
    {
        std::lock_guard<std::mutex> g(propLock_);
        clientList_ = std::move(list);
    }
    QueueClientListSnapshot();
}

// Applies a set of changes to a copy of the current list, then swaps the copy in as the two full
// readers do. clientList_ must already point to a list, if only an empty one, because it is
// dereferenced here.
void TKAVProtocol::ReadClientListChanges() {
    uint8_t b[2];
    ReadPayload(b, 2);
    ConnLineSource src(*conn_);
    // Snapshots already handed out keep the old list; the changes go to a copy.
    auto list = std::make_shared<TKAVClientsArray>(*clientList_);
    try {
        nuv::ReadClientListChanges(src, *list, converter_);
    } catch (...) {
        // The lines applied before the failing one stay applied.
        std::lock_guard<std::mutex> g(propLock_);
        clientList_ = std::move(list);
        // The rethrow skips QueueClientListSnapshot, so a partly applied list becomes current
        // without a snapshot or a change event.
        throw;
    }
    {
        std::lock_guard<std::mutex> g(propLock_);
        clientList_ = std::move(list);
    }
    QueueClientListSnapshot();
}

// Linear search that copies the first match into rec. rec stays untouched when nothing matches,
// and an empty id is refused at once so that it cannot match a record without an id.
bool TKAVProtocol::FindClientById(const UnicodeString& id, TKAVClientRec& rec) const {
    if (id.empty()) return false;
    for (const TKAVClientRec& c : *clientList_) {
        if (c.Id == id) {
            rec = c;
            return true;
        }
    }
    return false;
}

void TKAVProtocol::ReadTextMessage(bool utf8) {
    ConnLineSource src(*conn_);
    const uint32_t features = ServerFeatures();
    TKAVMessageReadContext ctx;
    ctx.Converter = &converter_;
    // Two separate flags: the first follows the feature bit the server announced, the second is
    // what the caller says about this message.
    ctx.Utf8Sender = (features & PROTO_OPT_UTF8) != 0;
    ctx.Utf8Text = utf8;
    const uint32_t format = features & PROTO_OPT_LIST_FORMAT_MASK;
    if (format == 1 || format == 2) {
        // No full list: the messenger record names the sender.
        ctx.FindSender = [this](const UnicodeString&, TKAVClientRec& rec) {
            if (!messengerValid_) return false;
            rec = messenger_;
            return true;
        };
    } else {
        ctx.FindSender = [this](const UnicodeString& id, TKAVClientRec& rec) { return FindClientById(id, rec); };
    }
    ctx.Locker = settings_.LoopProtection ? locker_.get() : nullptr;
    ctx.Now = GetTickMs();
    std::unique_ptr<TKAVMessage> m = nuv::ReadTextMessage(src, ctx);
    // No message object means there is nothing to deliver, so neither OnMessage nor
    // OnMessageDropped fires.
    if (!m) return;
    if (receivedMessages_->Push(std::move(m)))
        Fire(OnMessage);
    else
        Fire(OnMessageDropped);
}

void TKAVProtocol::Report(const TClientReport& event, const TKAVClientRec& rec) {
    if (!LogCache || !event) return;
    // The sequence number goes into a copy, so the stored record is not altered. reportCounter_ is
    // shared with the cache reports and advances only when an event is really fired.
    TKAVClientRec copy = rec;
    copy.Sequence = ++reportCounter_;
    event(copy);
}

void TKAVProtocol::ReadSpeakerRecord(bool messenger) {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    TKAVClientRec& rec = messenger ? messenger_ : speaker_;
    // Parses straight into the stored record. The valid flag is set afterwards, so an exception
    // here leaves the flag as it was.
    ParseClientLineTLV(lineBuf_.data(), static_cast<int32_t>(lineBuf_.size()), rec, &converter_);
    (messenger ? messengerValid_ : speakerValid_) = true;
    Report(messenger ? OnMessenger : OnSpeaker, rec);
}

void TKAVProtocol::ReadCacheElement() {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    const int32_t len = static_cast<int32_t>(lineBuf_.size());
    int32_t used = 0;
    // The line begins with the slot index; used receives the bytes it took, and the client fields
    // are parsed from there. With used at 3 in a line of 50 bytes, 47 remain.
    const int32_t index = ParseCacheIndex(lineBuf_.data(), len, static_cast<int32_t>(cache_.size()), used);
    TKAVCLIClientCacheRec& entry = cache_[size_t(index)];
    ParseClientLineTLV(lineBuf_.data() + used, len - used, entry.Client, &converter_);
    entry.Set = true;
    // speaker_ and messenger_ are copies, not references into the cache. When the slot they were
    // taken from is rewritten, they have to be refreshed here.
    if (index == speakerIndex_) {
        CopyClientRecFields(speaker_, entry.Client);
        speakerValid_ = true;
    }
    if (index == messengerIndex_) {
        CopyClientRecFields(messenger_, entry.Client);
        messengerValid_ = true;
    }
    if (LogCache && OnCacheElement) {
        TKAVClientRec copy = entry.Client;
        copy.Sequence = ++reportCounter_;
        cacheText_.Length = 0;
        OnCacheElement(index, copy, cacheText_);
    }
}

// Makes a cached client the current speaker or messenger. The slot is checked before anything is
// changed, and its index is remembered so that ReadCacheElement can refresh the copy later.
void TKAVProtocol::CacheToRecord(bool messenger) {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    int32_t used = 0;
    const int32_t index = ParseCacheIndex(lineBuf_.data(), static_cast<int32_t>(lineBuf_.size()),
                                          static_cast<int32_t>(cache_.size()), used);
    const TKAVCLIClientCacheRec& entry = cache_[size_t(index)];
    if (!entry.Set) throw Exception("Cache value is not set");
    TKAVClientRec& rec = messenger ? messenger_ : speaker_;
    CopyClientRecFields(rec, entry.Client);
    (messenger ? messengerValid_ : speakerValid_) = true;
    (messenger ? messengerIndex_ : speakerIndex_) = index;
    const TCacheReport& event = messenger ? OnMessengerCacheElement : OnSpeakerCacheElement;
    if (LogCache && event) {
        TKAVClientRec copy = rec;
        copy.Sequence = ++reportCounter_;
        event(index, copy);
    }
}

void TKAVProtocol::PurgeLockerWhenDue() {
    if (!settings_.LoopProtection) return;
    const uint32_t now = GetTickMs();
    // Unsigned subtraction stays right when the tick counter wraps: now 5 and last tick 4294967290
    // give 11.
    if (now - lockerPurgeTick_ < 10000u) return;
    // Advances by one period instead of jumping to now, so the schedule does not drift. After a
    // gap of 35000 ms the next three calls each purge once.
    lockerPurgeTick_ += 10000u;
    locker_->Purge(now);
}

void TKAVProtocol::ReadNetChange() {
    AnsiString line;
    conn_->ReadLine(line, kMaxLineBytes);
    conn_->RaiseIfReadTimedOut();
    TagElement elements[64];
    TagElementTable table;
    table.Elements = elements;
    table.Capacity = 64;
    // A line that cannot be parsed counts as one without tags, which ParseLoginAnswer then rejects
    // because the access level is missing.
    if (ParseTagElements(table, line.data(), static_cast<int32_t>(line.size())) < 0) table.Count = 0;
    ParseLoginAnswer(table, line);
    // Reached only when ParseLoginAnswer accepted the line; a refusal such as WRONG or BLOCK
    // leaves by exception before this.
    netChangePending_ = true;
}

}  // namespace nuv
