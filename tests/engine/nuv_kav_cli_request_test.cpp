// The command channel's request-line parser: one row per rule of the line
// format and of each letter's body.

#include "engine/nuv_kav_cli_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "net/nuv_kav_tag_markup.h"

namespace nuv {
namespace {

// Feeds request lines to ParseChannelRequest and compares the outcome with what the row states. A
// row gives the line and whether it must be accepted; letter, flag, number and texts are compared
// just for accepted rows, and fields a row leaves out are expected to be zero or empty. The
// request is marked before the call, so a refused line that still changes the letter is noticed. A
// second test cuts valid lines at every length and leaves the judgement to AddressSanitizer.
struct Case {
    const char* name;
    std::string line;  // without CR LF
    bool ok;
    char letter = 0;
    // Where a letter carries an on/off digit this is 0 or 1; the query mark in "00K:00?" gives
    // 255, and for 'e' it is the hex byte itself, so "00e:83" gives 0x83.
    int flag = 0;
    // Seconds, written in two ways: 'D' sends decimal text, so "0260" is 60, while 'S' sends a hex
    // number behind a size mark, so "82012C" is 0x012C = 300. The number at the end of
    // "00U:000002hi8101" is accepted but not stored, so 0 is expected there.
    uint32_t number = 0;
    // The client for 'S' and the recipient for 'U'; the second text is then the network or the
    // message. An empty recipient means a public message, but an empty client or network refuses
    // the move.
    std::string text1 = {};
    std::string text2 = {};
};

TEST(ChannelRequestTest, Table) {
    // A text is a two-digit hex byte count followed by its bytes, so "00D:000A42949672950412341"
    // splits into an empty reserved text, ten digits of seconds, "1234" and the flag 1. The count
    // must fit the body: "09hello" claims nine bytes and has five. It covers the blanks that are
    // trimmed later, so " hello " is sent with 07.
    const Case cases[] = {
        {"pid", "00X:00", true, 'X'},
        {"pid with bytes after 00", "00X:00abc", true, 'X'},
        {"five bytes is too short", "00X:0", false},
        {"prefix must be 00", "01X:00", false},
        {"colon required", "00X;00", false},
        {"unknown letter", "00q:00", false},
        {"letters are case-sensitive", "00b:00", false},
        {"stop", "00B:00", true, 'B'},
        {"list", "00C:00", true, 'C'},
        {"list needs 00", "00C:01", false},
        {"disconnect", "00T:0000", true, 'T'},
        {"disconnect with one field", "00T:00", false},
        {"disconnect with more", "00T:00000", false},
        {"log text", "00W:05hello", true, 'W', 0, 0, "hello"},
        {"log text ignores the rest", "00W:05helloXYZ", true, 'W', 0, 0, "hello"},
        {"log text field too long for the body", "00W:09hello", false},
        {"control byte 0x1F", "00W:05he\x1Flo", false},
        {"TAB stays inside a text", "00W:05he\tlo", true, 'W', 0, 0, "he\tlo"},
        {"a text is trimmed", "00W:07 hello ", true, 'W', 0, 0, "hello"},
        {"invalid UTF-8", "00W:02\xC3\x28", false},
        {"a 4-byte character", "00W:04\xF0\x9F\x98\x80", false},
        {"overlong encoding", "00W:02\xC0\xAF", false},
        {"a 4-byte character with two cut bytes after it", "00W:06\xF0\xAA\xAA\xAA\xAA\xAA", false},
        {"3-byte character", "00W:03\xEF\xBF\xBD", true, 'W', 0, 0, "\xEF\xBF\xBD"},
        {"byte 127 and above allowed", "00W:03a\x7F" "b", true, 'W', 0, 0, "a\x7F" "b"},
        {"mute without time", "00D:00000412341", true, 'D', 1, 0, "1234"},
        {"mute 60 s", "00D:00026004" "12341", true, 'D', 1, 60, "1234"},
        {"unmute", "00D:0000041234" "0", true, 'D', 0, 0, "1234"},
        {"block", "00E:00000412341", true, 'E', 1, 0, "1234"},
        {"mute with a reserved text", "00D:01x000412341", false},
        {"mute with blanks as reserved", "00D:01 000412341", false},
        {"mute flag 2", "00D:00000412342", false},
        {"mute without flag", "00D:0000041234", false},
        {"mute with more after the flag", "00D:00000412341x", false},
        {"seconds at the top", "00D:000A4294967295" "0412341", true, 'D', 1, 4294967295u, "1234"},
        {"seconds above 32 bits", "00D:000A4294967296" "0412341", false},
        {"seconds not a number", "00D:00023x" "0412341", false},
        {"admin add", "00F:000191", true, 'F', 1, 0, "9"},
        {"admin del", "00F:000190", true, 'F', 0, 0, "9"},
        {"right add", "00G:0003a@b1", true, 'G', 1, 0, "a@b"},
        {"right unmark", "00H:0003a@b0", true, 'H', 0, 0, "a@b"},
        {"notice", "00I:0004 hi ", true, 'I', 0, 0, "hi"},
        {"notice with more", "00I:0002hix", false},
        {"notice clear", "00J:00", true, 'J'},
        {"notice clear with more", "00J:000", false},
        {"conn status", "00K:00?", true, 'K', 255},
        {"conn enable", "00K:001", true, 'K', 1},
        {"talk disable", "00L:000", true, 'L', 0},
        {"conn other flag", "00K:00x", false},
        {"conn two flags", "00K:0011", false},
        {"reopen log", "00M:00", true, 'M'},
        {"uptime", "00R:00", true, 'R'},
        {"move", "00S:02420004Room", true, 'S', 0, 0, "42", "Room"},
        {"move 300 s", "00S:02420004Room82012C", true, 'S', 0, 300, "42", "Room"},
        {"move empty client", "00S:00000004Room", false},
        {"move empty network", "00S:0242000000", false},
        {"move one stray byte", "00S:02420004Room8", false},
        {"move bad number", "00S:02420004Room85", false},
        {"move with more", "00S:02420004Room00x", false},
        {"public message", "00U:000002hi", true, 'U', 0, 0, "", "hi"},
        {"private message", "00U:0002ab02hi", true, 'U', 0, 0, "ab", "hi"},
        {"message with a number", "00U:000002hi8101", true, 'U', 0, 0, "", "hi"},
        {"message with a reserved text", "00U:01x0002hi", false},
        {"carrier on", "00a:01", true, 'a', 1},
        {"carrier off", "00a:00", true, 'a', 0},
        {"carrier 02", "00a:02", false},
        {"carrier 011", "00a:011", false},
        {"radio status", "00e:03", true, 'e', 0x03},
        {"cos disable", "00e:83", true, 'e', 0x83},
        {"ptt enable", "00e:41", true, 'e', 0x41},
        {"radio 04", "00e:04", false},
        {"radio 44", "00e:44", false},
        {"network name", "00f:00", true, 'f'},
        {"networks", "00g:00", true, 'g'},
        {"networks with more", "00g:000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVChannelRequest r;
        r.Letter = '?';
        const bool ok = ParseChannelRequest(c.line.data(), static_cast<int32_t>(c.line.size()), r);
        // A wrong verdict ends the whole test here and later rows are not run; the field checks
        // below record a failure and go on.
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(r.Letter, '?') << "a refused line leaves the request alone";
            continue;
        }
        EXPECT_EQ(r.Letter, c.letter);
        EXPECT_EQ(r.Flag, c.flag);
        EXPECT_EQ(r.Number, c.number);
        EXPECT_EQ(UnicodeToUtf8(r.Text1), c.text1);
        EXPECT_EQ(UnicodeToUtf8(r.Text2), c.text2);
    }
}

TEST(ChannelRequestTest, NeverReadsPastTheLine) {
    // Every prefix of valid lines: refused or accepted, never a read beyond
    // the given length (AddressSanitizer watches the exact-size copies).
    for (const std::string full : {"00S:02420004Room82012C", "00D:000A4294967295" "0412341", "00U:0002ab02hi8101"}) {
        // The bound is inclusive: n = 0 gives the empty line and n = full.size() the complete one.
        for (size_t n = 0; n <= full.size(); ++n) {
            std::unique_ptr<char[]> b(new char[n ? n : 1]);
            // No terminator is copied, so for n above 0 the byte after the prefix lies outside the
            // allocation and reading it is reported.
            std::memcpy(b.get(), full.data(), n);
            TKAVChannelRequest r;
            ParseChannelRequest(b.get(), static_cast<int32_t>(n), r);
        }
    }
}

}  // namespace
}  // namespace nuv
