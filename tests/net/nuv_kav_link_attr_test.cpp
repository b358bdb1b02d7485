/*
 * Checks how the link options are packed into the ProtoOptions word and which of them are then
 * offered to the server. The setters change bits of the stored word, and OfferedProtoOptions
 * derives the offered word from it, dropping options that the chosen list format or the Unicode
 * setting rules out. The setters are tested alone first, then all option combinations go through
 * both steps.
 */
#include "net/nuv_kav_link_attr.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(LinkAttr, StartsEmpty) {
    TKAVLinkAttr a;
    EXPECT_EQ(a.Server, nullptr);
    EXPECT_EQ(a.LoginInfo, nullptr);
    EXPECT_EQ(a.ProtoOptions, 0u);
    EXPECT_EQ(a.ClientVersion, 0);
    EXPECT_TRUE(a.Network.empty());
}

TEST(LinkAttr, EachSetterSetsAndClearsItsOwnBits) {
    struct Case { const char* name; void (TKAVLinkAttr::*set)(bool); uint32_t bits; };
    // SpeakerInfo owns two bits, 0x800 and 0x80, which must be set and cleared together.
    const Case cases[] = {
        {"SoundAck", &TKAVLinkAttr::SetSoundAck, 0x4},
        {"Unicode", &TKAVLinkAttr::SetUnicode, 0x8},
        {"ShortFrames", &TKAVLinkAttr::SetShortFrames, 0x10},
        {"CompressList", &TKAVLinkAttr::SetCompressList, 0x40},
        {"SpeakerInfo", &TKAVLinkAttr::SetSpeakerInfo, 0x880},
        {"TempMuteBlock", &TKAVLinkAttr::SetTempMuteBlock, 0x100},
        {"NetChangeInfo", &TKAVLinkAttr::SetNetChangeInfo, 0x200},
        {"MoveClient", &TKAVLinkAttr::SetMoveClient, 0x400},
    };
    for (const Case& c : cases) {
        // Zero shows that a setter adds its own bits alone, all ones that clearing leaves the
        // others, and 0x1235 mixes both. SpeakerInfo turns 0x1235 into 0x1AB5 and back.
        for (uint32_t start : {0u, 0xFFFFFFFFu, 0x1235u}) {
            TKAVLinkAttr a;
            a.ProtoOptions = start;
            (a.*c.set)(true);
            EXPECT_EQ(a.ProtoOptions, start | c.bits) << c.name;
            (a.*c.set)(false);
            // Clearing doesn't restore the start word: SoundAck on 0x1235 ends at 0x1231, because
            // bit 0x4 was set before.
            EXPECT_EQ(a.ProtoOptions, start & ~c.bits) << c.name;
        }
    }
}

TEST(LinkAttr, ListFormatAndExtender1) {
    TKAVLinkAttr a;
    a.ProtoOptions = 0x1FF0;
    for (uint32_t v : {0u, 1u, 2u, 3u, 7u, 0xFFu}) {
        a.SetListFormat(v);
        // Just the two low bits of the value are taken, so 7 and 0xFF both store 3 and can't spill
        // into neighbouring options.
        EXPECT_EQ(a.ProtoOptions, 0x1FF0u | (v & 3)) << v;
    }
    a.SetListFormat(fplf_COUNT);
    for (bool v : {true, false}) {
        // Set again before each call, since SetExtender1 clears the bit for true as well as for
        // false; the word goes from 0x1FF2 to 0xFF2.
        a.ProtoOptions |= 0x1000;
        a.SetExtender1(v);
        EXPECT_EQ(a.ProtoOptions & 0x1000u, 0u);
        EXPECT_EQ(a.ProtoOptions, 0xFF2u);
    }
}

// Every combination of the configured options, as the engine applies them.
struct Options {
    uint32_t format;
    bool soundAck, unicode, shortFrames, compress, speaker, tempMute, netChange, move, ext1;
};

uint32_t Offered(const Options& o) {
    TKAVLinkAttr a;
    a.SetListFormat(o.format);
    a.SetSoundAck(o.soundAck);
    a.SetUnicode(o.unicode);
    a.SetShortFrames(o.shortFrames);
    a.SetCompressList(o.compress);
    a.SetSpeakerInfo(o.speaker);
    a.SetTempMuteBlock(o.tempMute);
    a.SetNetChangeInfo(o.netChange);
    a.SetMoveClient(o.move);
    a.SetExtender1(o.ext1);
    return OfferedProtoOptions(a.ProtoOptions);
}

TEST(LinkAttr, OfferedWordFollowsTheListFormat) {
    // Nine mask bits, one per bool, times four formats give 2048 option sets.
    for (uint32_t mask = 0; mask < (1u << 9); ++mask) {
        for (uint32_t format = 0; format < 4; ++format) {
            const Options o{format, bool(mask & 1), bool(mask & 2), bool(mask & 4), bool(mask & 8), bool(mask & 16),
                            bool(mask & 32), bool(mask & 64), bool(mask & 128), bool(mask & 256)};
            SCOPED_TRACE(testing::Message() << "format " << format << " options " << mask);
            const uint32_t w = Offered(o);
            EXPECT_EQ(w & ~PROTO_OPT_OFFER_MASK, 0u);
            EXPECT_EQ(w & 0x40u, 0u);  // CompressList never offered
            EXPECT_EQ(w & 3u, format);
            Options flipped = o;
            flipped.compress = !o.compress;
            flipped.ext1 = !o.ext1;
            // Neither option may influence the offer, so flipping both must give the same word.
            EXPECT_EQ(Offered(flipped), w);
            // These three options are offered whether Unicode is on or off in the formats compared
            // exactly below.
            const uint32_t keep = (o.soundAck ? 0x4u : 0) | (o.shortFrames ? 0x10u : 0) | (o.tempMute ? 0x100u : 0);
            switch (format) {
                case fplf_KAV:
                    EXPECT_EQ(w, keep);  // 0x114 at most
                    break;
                case fplf_NOLIST:
                case fplf_COUNT:
                    if (o.unicode) {
                        // With every option on, fplf_COUNT gives 0xF9E.
                        const uint32_t all = format | keep | 0x8u | (o.speaker ? 0x880u : 0) |
                                             (o.netChange ? 0x200u : 0) | (o.move ? 0x400u : 0);
                        EXPECT_EQ(w, all);
                    } else {
                        // Speaker info, net change and move depend on Unicode, so they disappear
                        // together with bit 0x8.
                        EXPECT_EQ(w, format | keep);
                    }
                    break;
                case fplf_DIFF:
                    EXPECT_EQ(w & 0x8u, 0x8u);  // UTF8 even with Unicode off
                    EXPECT_EQ(w & 0x880u, 0u);  // no speaker info or cache
                    break;
            }
        }
    }
}

TEST(LinkAttr, NothingConfiguredOffersNothing) {
    EXPECT_EQ(OfferedProtoOptions(0), 0u);
    EXPECT_EQ(OfferedProtoOptions(0x40 | 0x1000 | 0x20), 0u);
}

}  // namespace
}  // namespace nuv
