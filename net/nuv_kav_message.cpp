/*
 * Builds messages to send, collects the raw text of received ones and recovers a message from a
 * record's generic owned object.
 */
#include "net/nuv_kav_message.h"

#include "foundation/nuv_ansi_unicode_converter.h"

namespace nuv {

void TKAVMessage::AppendRawText(const char* p, int32_t len) {
    // With 190 bytes held and 30 arriving, room is 10 and the last 20 are dropped.
    const int32_t room = kKAVMessageRawTextLimit - static_cast<int32_t>(RawText.size());
    if (len <= 0 || room <= 0) return;
    RawText.append(p, static_cast<size_t>(len < room ? len : room));
}

const UnicodeString& TKAVMessage::GetLine(int32_t index) const {
    if (index < 0 || index >= LineCount()) throw ERangeError("Invalid line index");
    return Lines[static_cast<size_t>(index)];
}

void TKAVMessage::Clear() {
    PeerId.clear();
    RawText.clear();
    ClearClientRec(PeerRecord);
    Lines.clear();
}

std::unique_ptr<TKAVMessage> CreateTextMessage(uint8_t kind, const UnicodeString& peerId, const UnicodeString& text) {
    auto m = std::make_unique<TKAVMessage>(kind);
    m->PeerId = TrimU(peerId);
    m->Private = !m->PeerId.empty();
    // Cutting precedes trimming, so leading blanks count towards the 500 units.
    m->AddLine(TrimU(text.substr(0, 500)));
    return m;
}

std::unique_ptr<TKAVMessage> TakeOwnedMessage(std::unique_ptr<TKAVOwnedObject>& owned) {
    auto* m = dynamic_cast<TKAVMessage*>(owned.get());
    // Released only after the cast succeeds; otherwise the record keeps its object.
    if (m) (void)owned.release();
    return std::unique_ptr<TKAVMessage>(m);
}

}  // namespace nuv
