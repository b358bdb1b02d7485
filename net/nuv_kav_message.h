// A text message between clients of a network: received from the server,
// or to be sent (from the local command channel or as the automatic
// answer). One thread uses a message at a time; it changes hands only
// through a queue or a command record, and whoever holds it owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_mngr_queue.h"
#include "net/nuv_kav_types.h"

namespace nuv {

enum : uint8_t {
    KAV_MESSAGE_RECEIVED = 0,
    KAV_MESSAGE_CHANNEL = 1,     // from the local command channel
    KAV_MESSAGE_AUTO_REPLY = 3,  // the automatic answer to a private message
};

// The run-time's range error (an index outside a list).
NUV_DECLARE_EXCEPTION(ERangeError, Exception);

// The raw text kept of a received message: the loop locker's key.
constexpr int32_t kKAVMessageRawTextLimit = 200;

// A message travels in the Owned field of the records of codes 25 and 27.
class TKAVMessage;
// Takes over the message a record owns; null, and owned untouched, when
// it holds none.
std::unique_ptr<TKAVMessage> TakeOwnedMessage(std::unique_ptr<TKAVOwnedObject>& owned);

class TKAVMessage : public TKAVOwnedObject {
public:
    explicit TKAVMessage(uint8_t kind) : Kind(kind) {}
    ~TKAVMessage() override { Clear(); }
    TKAVMessage(const TKAVMessage&) = delete;
    TKAVMessage& operator=(const TKAVMessage&) = delete;

    uint8_t Kind;
    AnsiString RawText;  // received text lines joined, at most 200 bytes
    std::vector<UnicodeString> Lines;
    UnicodeString PeerId;        // receiver of a message to send; empty: public
    TKAVClientRec PeerRecord;    // sender (Id always set) or receiver
    bool Private = false;
    bool AutoReplyAllowed = false;  // the loop locker's verdict on a private one
    bool KeepAfterSend = false;     // the sender does not free it after writing

    void AddLine(const UnicodeString& text) { Lines.push_back(text); }
    // As many of the bytes as fit below the limit; the rest is dropped.
    void AppendRawText(const char* p, int32_t len);
    int32_t LineCount() const { return static_cast<int32_t>(Lines.size()); }
    // Raises ERangeError "Invalid line index" outside 0..LineCount-1.
    const UnicodeString& GetLine(int32_t index) const;
    // Empties PeerId, RawText, PeerRecord and Lines.
    void Clear();
};

// PeerId the trimmed id, Private when it is not empty, one line of the
// text's first 500 units, trimmed.
std::unique_ptr<TKAVMessage> CreateTextMessage(uint8_t kind, const UnicodeString& peerId, const UnicodeString& text);

}  // namespace nuv
