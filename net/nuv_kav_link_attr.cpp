/*
 * Edits the client's capability word bit by bit and derives the word to offer from it. The setters
 * change ProtoOptions in place and leave the other bits alone; masking waits until the offer is
 * computed, so a bit set here can still be missing there.
 */
#include "net/nuv_kav_link_attr.h"

#include "net/nuv_kav_tag_markup.h"

namespace nuv {

uint32_t OfferedProtoOptions(uint32_t options) {
    // The mask comes last, so a word that normalises to 0x48 is offered as 0x8.
    return NormalizeProtoOptions(options) & PROTO_OPT_OFFER_MASK;
}

void TKAVLinkAttr::SetListFormat(uint32_t value) {
    // A value of 7 is cut to 3 and cannot spill into bit 2.
    ProtoOptions = (ProtoOptions & ~uint32_t(PROTO_OPT_LIST_FORMAT_MASK)) | (value & PROTO_OPT_LIST_FORMAT_MASK);
}

void TKAVLinkAttr::SetSoundAck(bool value) { SetBits(PROTO_OPT_SOUND_ACK, value); }
void TKAVLinkAttr::SetUnicode(bool value) { SetBits(PROTO_OPT_UTF8, value); }
void TKAVLinkAttr::SetShortFrames(bool value) { SetBits(PROTO_OPT_SHORT_FRAMES, value); }
void TKAVLinkAttr::SetCompressList(bool value) { SetBits(PROTO_OPT_COMPRESS_LIST, value); }
void TKAVLinkAttr::SetSpeakerInfo(bool value) { SetBits(PROTO_OPT_SPEAKER_INFO | PROTO_OPT_CACHE_LIST, value); }
void TKAVLinkAttr::SetTempMuteBlock(bool value) { SetBits(PROTO_OPT_TEMP_MUTE_BLOCK, value); }
void TKAVLinkAttr::SetNetChangeInfo(bool value) { SetBits(PROTO_OPT_NET_CHANGE_INFO, value); }
void TKAVLinkAttr::SetMoveClient(bool value) { SetBits(PROTO_OPT_MOVE_CLIENT, value); }

void TKAVLinkAttr::SetExtender1(bool) {
    // Never offered, whatever the configuration says.
    SetBits(PROTO_OPT_EXTENDER1, false);
}

}  // namespace nuv
