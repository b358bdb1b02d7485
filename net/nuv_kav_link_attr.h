// The connect attributes the engine hands to the protocol thread: the
// server to connect to, the login identity, the configured network, the
// announced client version and the client's capability word, which the
// login line offers to the server in its "CEF" tag.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

class TKAVServer;
class TKAVLoginInfo;

// How the server sends its client list (bits 0-1 of the capability word).
enum TKAVProtoListFormat : uint8_t { fplf_KAV = 0, fplf_NOLIST = 1, fplf_COUNT = 2, fplf_DIFF = 3 };

// Bits the client ever offers: 0-4 and 7-11. Bit 5 is unused, CompressList
// (6) and Extender1 (12) are never offered.
constexpr uint32_t PROTO_OPT_OFFER_MASK = 0xF9F;

// The word to offer as "CEF": the capability word made consistent with its
// list format, then masked. 0 means no "CEF" tag at all.
uint32_t OfferedProtoOptions(uint32_t options);

// No lock: the engine writes the fields on its own thread before it queues
// a connect; the protocol thread reads them (and writes ClientVersion) only
// while it connects and shakes hands. The capability word is set once,
// right after construction.
class TKAVLinkAttr {
public:
    TKAVLinkAttr() = default;

    // Capability setters; a Boolean one sets its bit when true, clears it
    // when false.
    void SetListFormat(uint32_t value);    // bits 0-1 := value and 3
    void SetSoundAck(bool value);          // 0x4
    void SetUnicode(bool value);           // 0x8
    void SetShortFrames(bool value);       // 0x10
    void SetCompressList(bool value);      // 0x40
    void SetSpeakerInfo(bool value);       // 0x80 and 0x800 together
    void SetTempMuteBlock(bool value);     // 0x100
    void SetNetChangeInfo(bool value);     // 0x200
    void SetMoveClient(bool value);        // 0x400
    void SetExtender1(bool value);         // clears 0x1000 whatever the value

    TKAVServer* Server = nullptr;        // not owned; set by the engine
    TKAVLoginInfo* LoginInfo = nullptr;  // not owned; set by the engine
    uint32_t ProtoOptions = 0;           // the capability word
    int32_t ClientVersion = 0;           // announced in "VX"
    UnicodeString Network;               // the configured network name

private:
    void SetBits(uint32_t bits, bool on) { ProtoOptions = on ? (ProtoOptions | bits) : (ProtoOptions & ~bits); }
};

}  // namespace nuv
