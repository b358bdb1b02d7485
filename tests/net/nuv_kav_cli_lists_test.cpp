/*
 * Feeds literal protocol lines to the list parsers and compares the resulting records, or the
 * exact error text, with expected values. Single-line parsers get their bytes directly, while the
 * list and message readers pull from a VectorSource that plays the connection: a count line first,
 * then the entries, then silence or a time-out. A compact client line is a pair of hex digits for
 * the status followed by items, each a one-character tag, a hex length and that many bytes. The
 * fixture's converter is set to CP1251, so the same Cyrillic text can be sent in that charset and
 * in UTF-8 and must come out equal.
 */
#include "net/nuv_kav_cli_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/nuv_kav_cli_loop_locker.h"
#include "net/nuv_kav_exception.h"

using namespace nuv;

namespace {

std::string N(const UnicodeString& s) {
    std::string r;
    for (char16_t c : s) r += c < 128 ? char(c) : '?';
    return r;
}

// Lines handed out in order; past the end, empty lines as after a time-out.
class VectorSource : public TKAVListLineSource {
public:
    // The flag decides what a read past the last line means: an empty line from the peer, or one
    // left by a time-out.
    explicit VectorSource(std::vector<std::string> lines, bool timedOutAtEnd = false)
        : lines_(std::move(lines)), timeoutAtEnd_(timedOutAtEnd) {}
    // Does not raise on a time-out; it just hands out an empty line and remembers the state. Reads
    // past the end are counted too, so Reads() tells how often a reader asked, not how many lines
    // there were.
    void ReadLine(AnsiString& line) override {
        if (next_ < lines_.size()) {
            line = lines_[next_++];
            lastTimedOut_ = false;
        } else {
            line.clear();
            lastTimedOut_ = timeoutAtEnd_;
        }
        ++reads_;
    }
    // Separate from ReadLine(), so a reader that leaves this call out goes on to parse the empty
    // line and fails with its own message. The tests use this to tell the readers apart.
    void CheckTimedOut() override {
        if (lastTimedOut_) RaiseReadTimedout();
    }
    size_t Reads() const { return reads_; }

private:
    std::vector<std::string> lines_;
    size_t next_ = 0;
    size_t reads_ = 0;
    bool timeoutAtEnd_;
    bool lastTimedOut_ = false;
};

// Returns a marker text when nothing is thrown, so a missing error shows up as an ordinary
// mismatch. Exceptions of other types pass through and fail the test.
std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "<no exception>";
}

// Each test gets a converter set to CP1251, the charset that the high bytes in the lines are
// written in.
class ListsTest : public ::testing::Test {
protected:
    void SetUp() override { conv.SetCharset(u"CP1251"); }
    TAnsiUnicodeConverter conv;
};

TKAVClientRec Named(const char16_t* id) {
    TKAVClientRec r;
    r.Id = id;
    return r;
}

}  // namespace

// The pair is one byte: bits 0 and 1 are the status, bit 2 LoFlag, bit 3 Muted, bits 4 and 5 the
// client type, bit 7 the UTF-8 mark. For example 2e is 0010 1110: status 2, both flags set, type 2
// and no UTF-8. The value 3 is refused for the status and for the type, and hex digits may be in
// either case.
TEST(ClientStatusHex, BitsAndInvalidPairs) {
    struct Case {
        const char* pair;
        bool ok;
        int status, lo, muted, type, utf8;
    } cases[] = {
        {"80", true, vs_Available, 0, 0, clt_CROSSLINK, 1},
        {"00", true, vs_Available, 0, 0, clt_CROSSLINK, 0},
        {"2e", true, vs_Absent, 1, 1, clt_PC, 0},
        {"1a", true, vs_Absent, 0, 1, clt_GATEWAY, 0},
        {"E1", true, vs_NotAvailable, 0, 0, clt_PC, 1},
        {"40", true, vs_Available, 0, 0, clt_CROSSLINK, 0},  // bit 6 ignored
        {"33", false, 0, 0, 0, 0, 0},                        // status 3 and type 3
        {"30", false, 0, 0, 0, 0, 0},                        // type 3
        {"03", false, 0, 0, 0, 0, 0},                        // status 3
        {"G0", false, 0, 0, 0, 0, 0},
        {"0 ", false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair);
        TKAVClientRec r;
        // A status that no pair can give, so a write made before a failure is detected would show.
        r.Status = 9;
        const bool ok = ParseClientStatusHex(c.pair, r);
        EXPECT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(r.Status, 9);  // untouched
            continue;
        }
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.LoFlag, c.lo);
        EXPECT_EQ(r.Muted, c.muted);
        EXPECT_EQ(r.ClientType, c.type);
        EXPECT_EQ(r.Utf8Texts, c.utf8);
    }
}

TEST_F(ListsTest, CompactLineFieldsAndCharsets) {
    TKAVClientRec r;
    r.Name = u"kept";
    const std::string line = "808031233";  // status 80, item '8' length 03 "123"
    ParseClientLineTLV("80803123", 8, r, &conv);
    EXPECT_EQ(r.Status, vs_Available);
    EXPECT_EQ(r.ClientType, clt_CROSSLINK);
    EXPECT_EQ(r.Utf8Texts, 1);
    EXPECT_EQ(N(r.Id), "123");
    EXPECT_EQ(N(r.Name), "kept");  // fields no item names stay

    // UTF-8 values with bit 7; account charset (CP1251) without it.
    TKAVClientRec u;
    // 90 sets the UTF-8 mark and type 1. Lengths count bytes, not letters: the name has length 04
    // for two letters of two bytes each. The tag X is unknown, and its length lets the parser step
    // over "abc" and go on with the city.
    const std::string utf8 = std::string("90") + "204\xD0\x98\xD0\xB2" + "502RU" + "X03abc" + "602\xC3\xA9";
    ParseClientLineTLV(utf8.data(), int32_t(utf8.size()), u, &conv);
    EXPECT_EQ(u.Name, UnicodeString(u"\u0418\u0432"));
    EXPECT_EQ(N(u.Country), "RU");
    EXPECT_EQ(u.City, UnicodeString(u"\u00E9"));
    EXPECT_EQ(u.ClientType, clt_GATEWAY);

    TKAVClientRec a;
    // 22 is type 2 and status 2 without the UTF-8 mark, so the name goes through the converter.
    // The closing item 4 has length 00, which is valid even at the very end of the line.
    const std::string cp = std::string("22") + "202\xC8\xE2" + "4" + "00";
    ParseClientLineTLV(cp.data(), int32_t(cp.size()), a, &conv);
    EXPECT_EQ(a.Name, UnicodeString(u"\u0418\u0432"));
    EXPECT_EQ(a.Utf8Texts, 0);
    EXPECT_EQ(a.Status, vs_Absent);

    // No converter: bytes widened one for one.
    TKAVClientRec w;
    const std::string raw = std::string("00") + "202\xC8\xE2";
    ParseClientLineTLV(raw.data(), int32_t(raw.size()), w, nullptr);
    EXPECT_EQ(w.Name, UnicodeString(u"\u00C8\u00E2"));

    // A long prefix: 81 then one pair.
    TKAVClientRec l;
    const std::string longName(200, 'x');
    // 200 is C8 in hex. The first pair, 81, says that one more pair holds the length, so the item
    // is tag 2, 81, C8 and then 200 bytes.
    const std::string lp = "00" + std::string("281C8") + longName;
    ParseClientLineTLV(lp.data(), int32_t(lp.size()), l, &conv);
    EXPECT_EQ(l.Name.size(), 200u);
}

// A line that ends too early gives "Invalid format client line", while a length that cannot be
// read gives "Invalid TLV". In 80805123 the item claims 5 bytes and 3 are left. The prefix 84 is
// followed by FFFFFFFF, which exceeds a signed 32-bit integer and still has to be refused as too
// long, not wrap to a small or negative length. In 8080312345 the leftover 45 is taken as tag 4
// with half a length.
TEST_F(ListsTest, CompactLineErrorsNeverReadPastTheLine) {
    struct Case {
        const char* name;
        std::string line;
        const char* error;
    } cases[] = {
        {"empty", "", "Data is too short"},
        {"one byte", "8", "Data is too short"},
        {"status 33", "33", "Invalid status"},
        {"status 30", "30", "Invalid status"},
        {"last item too long", "80805123", "Invalid format client line"},
        {"prefix cut", "8080", "Invalid format client line"},
        {"tag alone", "808", "Invalid format client line"},
        {"long prefix cut", "808820", "Invalid format client line"},
        {"prefix not hex", "808zz", "Invalid TLV"},
        {"prefix above 84", "80885000000000001", "Invalid TLV"},
        {"huge 4-pair length", "80884FFFFFFFF", "Invalid format client line"},
        {"trailing garbage", "8080312345", "Invalid format client line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The line sits in its own heap block, so the sanitizer sees any
        // read past its end.
        std::vector<char> bytes(c.line.begin(), c.line.end());
        TKAVClientRec r;
        EXPECT_EQ(MessageOf([&] { ParseClientLineTLV(bytes.data(), int32_t(bytes.size()), r, &conv); }), c.error);
    }
}

// Without S the client is available. The values 5 and 6 set LoFlag on available and not available,
// 2 is absent, and an unknown 9 becomes absent with LoFlag. CL makes the client a gateway even
// beside a BC of "PC Only", while a blank BC leaves the type as it was. BC and ID are trimmed.
TEST_F(ListsTest, TagLineStatusTypeAndTexts) {
    struct Case {
        const char* name;
        const char* line;
        int status, lo, muted, type;
        const char* band;
        const char* id;
    } cases[] = {
        {"CL wins over BC", "<S>6</S><ON>R1ABC</ON><BC>PC Only</BC><CL>1</CL>", vs_NotAvailable, 1, 0, clt_GATEWAY,
         "PC Only", ""},
        {"no S", "<ID> 77 </ID>", vs_Available, 0, 0, 7, "", "77"},
        {"S 5", "<S>5</S>", vs_Available, 1, 0, 7, "", ""},
        {"S 2", "<S>2</S><M>1</M>", vs_Absent, 0, 1, 7, "", ""},
        {"S other", "<S>9</S><M>0</M>", vs_Absent, 1, 0, 7, "", ""},
        {"crosslink", "<BC> Crosslink </BC>", vs_Available, 0, 0, clt_CROSSLINK, "Crosslink", ""},
        {"gateway", "<BC>145.500</BC><CL>x</CL>", vs_Available, 0, 0, clt_GATEWAY, "145.500", ""},
        {"blank BC keeps type", "<BC>  </BC><M></M>", vs_Available, 0, 0, 7, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVClientRec r;
        r.ClientType = 7;  // shows when the type is left alone
        // Set beforehand to show that the tag form clears it: its texts come in the account's
        // charset.
        r.Utf8Texts = 1;
        ParseClientLineTags(c.line, int32_t(std::strlen(c.line)), r, conv);
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.LoFlag, c.lo);
        EXPECT_EQ(r.Muted, c.muted);
        EXPECT_EQ(r.ClientType, c.type);
        EXPECT_EQ(r.Utf8Texts, 0);
        EXPECT_EQ(N(r.BandChannel), c.band);
        EXPECT_EQ(N(r.Id), c.id);
    }
    TKAVClientRec r;
    r.Name = u"old";
    // A line without tags is no error, yet it empties the texts. The compact parser differs here
    // and keeps fields that no item names.
    ParseClientLineTags("no markup", 9, r, conv);
    EXPECT_TRUE(r.Name.empty());
    const std::string cyr = "<ON>\xC8\xE2</ON><NN>RU</NN><CT>Omsk</CT><DS>d</DS>";
    ParseClientLineTags(cyr.data(), int32_t(cyr.size()), r, conv);
    EXPECT_EQ(r.Name, UnicodeString(u"\u0418\u0432"));
    EXPECT_EQ(N(r.Country) + N(r.City) + N(r.Description), "RUOmskd");
}

// A change line is a four-digit hex index, a command character and its argument. For = and + the
// argument is a compact client line, for - a count, for * a status pair. So 0002=00803new replaces
// entry 2 by status 00 and the id "new". An insert at an index equal to the length appends, and *
// ignores what follows its pair.
TEST_F(ListsTest, ChangeLinesApplyInOrder) {
    auto make = [](int n) {
        TKAVClientsArray l;
        // The id is "c" and one digit made by adding to '0', so lists of up to 10 entries get
        // readable ids.
        for (int i = 0; i < n; ++i) l.push_back(Named((u"c" + UnicodeString(1, char16_t(u'0' + i))).c_str()));
        return l;
    };
    auto ids = [](const TKAVClientsArray& l) {
        std::string s;
        for (const auto& r : l) s += N(r.Id) + " ";
        return s;
    };
    struct Case {
        const char* name;
        int size;
        const char* line;
        const char* ids;
    } cases[] = {
        {"replace 2", 4, "0002=00803new", "c0 c1 new c3 "},
        {"delete 5 and 6", 8, "0005-2", "c0 c1 c2 c3 c4 c7 "},
        {"insert front", 2, "0000+0080200", "00 c0 c1 "},
        {"insert at end", 2, "0002+00801z", "c0 c1 z "},
        {"delete 0 entries", 2, "0001-0", "c0 c1 "},
        {"status only", 2, "0001*2Exx", "c0 c1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVClientsArray l = make(c.size);
        ApplyClientChangeLine(l, c.line, int32_t(std::strlen(c.line)), conv);
        EXPECT_EQ(ids(l), c.ids);
    }
    TKAVClientsArray l = make(2);
    ApplyClientChangeLine(l, "0001*2E", 7, conv);
    EXPECT_EQ(l[1].Status, vs_Absent);
    EXPECT_EQ(l[1].Muted, 1);
    EXPECT_EQ(l[1].ClientType, clt_PC);
    // With * a bad pair is skipped in silence, whereas the same 33 after = raises "Invalid
    // status", as the next test shows.
    ApplyClientChangeLine(l, "0001*33", 7, conv);  // invalid pair: unchanged
    EXPECT_EQ(l[1].Status, vs_Absent);
    // Unlike a bare compact parse, = starts from an empty record, so the old id is gone although
    // the line has no id item.
    ApplyClientChangeLine(l, "0000=10", 7, conv);  // emptied, then filled
    EXPECT_TRUE(l[0].Id.empty());
    EXPECT_EQ(l[0].ClientType, clt_GATEWAY);
}

// An insert may use the length as its index, the other commands must name an existing entry: with
// 3 entries 0004+ fails, and so do 0003=, 0003* and 0003-. 0002-2 would need entries 2 and 3 but
// the last is 2. In 0002--1 the second minus belongs to the number, which makes the count -1.
TEST_F(ListsTest, ChangeLineErrors) {
    struct Case {
        const char* name;
        int size;
        const char* line;
        const char* error;
    } cases[] = {
        {"short", 3, "0001", "Unknown client list format: Wrong length: 0001"},
        {"index not hex", 3, "00G1*00", "Unknown client list format: Wrong index: 00G1*00"},
        {"status index past end", 3, "00FF*00", "Unknown client list format: Wrong index: 00FF*00"},
        {"status at length", 3, "0003*00", "Unknown client list format: Wrong index: 0003*00"},
        {"status line short", 3, "0001*0", "Unknown client list format: Wrong length: 0001*0"},
        {"replace past end", 3, "0003=00", "Unknown client list format: Wrong index: 0003=00"},
        {"insert past end", 3, "0004+00", "Unknown client list format: Wrong index: 0004+00"},
        {"delete past end", 3, "0003-1", "Unknown client list format: Wrong index: 0003-1"},
        {"delete on empty", 0, "0000-1", "Unknown client list format: Wrong index: 0000-1"},
        {"delete count", 3, "0001-x", "Unknown client list format: Wrong delete count: 0001-x"},
        {"delete too many", 3, "0002-2", "Invalid delete count"},
        {"delete negative", 3, "0002--1", "Invalid delete count"},
        {"command", 3, "0001?00", "Unknown client list format: Wrong command: 0001?00"},
        {"bad compact line", 3, "0001=33", "Invalid status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVClientsArray l(size_t(c.size));
        EXPECT_EQ(MessageOf([&] { ApplyClientChangeLine(l, c.line, int32_t(std::strlen(c.line)), conv); }), c.error);
        // A refused line must not leave the list longer or shorter, since later change lines
        // address entries by index.
        EXPECT_EQ(l.size(), size_t(c.size));
    }
}

// Leading blanks and a plus sign are accepted, and 100000 is the last count allowed. 2147483647
// still parses as a number, so it fails on the limit and not on the format. The caller's name for
// the list becomes part of the message.
TEST_F(ListsTest, CountLinesAreBounded) {
    struct Case {
        const char* line;
        int expected;  // -1: raises
        const char* error;
    } cases[] = {
        {"0", 0, ""},
        {" +12", 12, ""},
        {"100000", 100000, ""},
        {"100001", -1, "too many lines at list of client: 100001"},
        {"2147483647", -1, "too many lines at list of client: 2147483647"},
        {"-1", -1, "invalid number of lines at list of client"},
        {"x", -1, "invalid number of lines at list of client"},
        {"", -1, "invalid number of lines at list of client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        VectorSource src({c.line});
        if (c.expected >= 0)
            EXPECT_EQ(ReadListCount(src, "list of client"), c.expected);
        else
            EXPECT_EQ(MessageOf([&] { ReadListCount(src, "list of client"); }), c.error);
    }
}

TEST_F(ListsTest, ClientListReadersAndTimeouts) {
    VectorSource tags({"2", "<ID>a</ID><S>1</S>", "<ID>b</ID>"});
    const TKAVClientsArray t = ReadClientListTags(tags, conv);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(N(t[0].Id) + N(t[1].Id), "ab");
    EXPECT_EQ(t[0].Status, vs_NotAvailable);

    VectorSource compact({"2", "00801a", "10801b"});
    const TKAVClientsArray c = ReadClientListCompact(compact, conv);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].ClientType, clt_GATEWAY);

    // The change reader stops at the first line that timed out.
    TKAVClientsArray l = c;
    // Three changes are announced and two arrive. The first deletes "a", the second replaces the
    // remaining "b" by "z", and the third read times out.
    VectorSource changes({"3", "0000-1", "0000=00801z"}, true);
    EXPECT_THROW(ReadClientListChanges(changes, l, conv), EKAVErrorReadTimedout);
    ASSERT_EQ(l.size(), 1u);  // the lines before it stay applied
    EXPECT_EQ(N(l[0].Id), "z");

    // The tag form and the change lines check the count line's time-out;
    // the compact form goes on with the short line.
    VectorSource silentTags({}, true);
    EXPECT_THROW(ReadClientListTags(silentTags, conv), EKAVErrorReadTimedout);
    TKAVClientsArray unchanged = c;
    VectorSource silentChanges({}, true);
    EXPECT_THROW(ReadClientListChanges(silentChanges, unchanged, conv), EKAVErrorReadTimedout);
    EXPECT_EQ(unchanged.size(), 2u);
    // The compact reader does not check the count line for a time-out, so the empty line is parsed
    // as a number and gives a format error instead of EKAVErrorReadTimedout.
    VectorSource silentCompact({}, true);
    EXPECT_EQ(MessageOf([&] { ReadClientListCompact(silentCompact, conv); }), "invalid number of lines at list of client");

    // A short compact list fails on the missing line with its own error.
    VectorSource shortList({"2", "00801a"}, true);
    EXPECT_EQ(MessageOf([&] { ReadClientListCompact(shortList, conv); }), "Data is too short");
}

TEST_F(ListsTest, BlockMuteTagAndCompactEntries) {
    // CM decides the type where present: 1 gives a gateway even beside a BC of Crosslink, and 0
    // gives a crosslink. The RT value 123456789012 needs more than 32 bits, and an RT that is not
    // a number becomes 0.
    VectorSource tags({"3", "<ON>R1</ON><ID> 55 </ID><RT>123456789012</RT><AI>x</AI>", "<BC>Crosslink</BC><CM>1</CM>",
                       "<CM>0</CM><RT>no</RT>"});
    const TKAVBlockMuteArray t = ReadBlockMuteTags(tags, conv);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(N(t[0].Name), "R1");
    EXPECT_EQ(t[0].Id, "55");
    EXPECT_EQ(t[0].NumberRT, 123456789012);
    EXPECT_EQ(N(t[0].InfoAI), "x");
    EXPECT_EQ(t[0].ClientType, clt_PC);  // no "BC"
    EXPECT_EQ(t[1].ClientType, clt_GATEWAY);
    EXPECT_EQ(t[2].ClientType, clt_CROSSLINK);
    EXPECT_EQ(t[2].NumberRT, 0);

    // The head here is two separate digits, not a status byte: the charset flag, where 1 means
    // UTF-8, and then the client type. B0242 is tag B, length 02 and the text "42", so numbers
    // travel as decimal digits.
    const std::string utf = std::string("11") + "204\xD0\x98\xD0\xB2" + "803id1" + "905plain" + "A00" + "B0242" + "C017";
    VectorSource compact({"2", utf, "00" "902ab" "A02cd"});
    const TKAVBlockMuteArray c = ReadBlockMuteCompact(compact, conv);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].Name, UnicodeString(u"\u0418\u0432"));
    EXPECT_EQ(c[0].Id, "id1");
    EXPECT_EQ(N(c[0].InfoAI), "plain");  // 'A' empty: '9' counts
    EXPECT_EQ(c[0].NumberRT, 42);
    EXPECT_EQ(c[0].NumberC, 7);
    EXPECT_EQ(c[0].ClientType, clt_GATEWAY);
    // With both tags filled, A wins over 9; the first entry has shown that an empty A does not.
    EXPECT_EQ(N(c[1].InfoAI), "cd");

    // The bad flag and the bad type come on lines of four characters, so that the length check
    // passes first. A cut item, an unreadable length and one that is too long share a message that
    // names the tag.
    struct Case {
        const char* line;
        const char* error;
    } errors[] = {
        {"00", "wrong length"},      {"2000", "wrong charset flag"},   {"0300", "wrong client type"},
        {"00zz1", "Invalid TLV for tag \"z\""}, {"00205ab", "Invalid TLV for tag \"2\""},
        {"00B0", "Invalid TLV for tag \"B\""},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.line);
        VectorSource src({"1", e.line});
        EXPECT_EQ(MessageOf([&] { ReadBlockMuteCompact(src, conv); }), e.error);
    }
    VectorSource bad({"z"});
    EXPECT_EQ(MessageOf([&] { ReadBlockMuteTags(bad, conv); }), "invalid number of lines at list of bans");
}

TEST_F(ListsTest, AdminAndAccessEntries) {
    VectorSource admins({"1", "<ON>Op</ON><ID>\xC8</ID><BC>PC Only</BC>"});
    const TKAVAdminsArray a = ReadAdminsTags(admins, conv);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Id, UnicodeString(u"\u0418"));  // converted, unlike the block list
    EXPECT_EQ(a[0].ClientType, clt_PC);

    // Same head as in the block list: charset flag 0, then type 2 for a PC. The item C03100 is tag
    // C, length 03 and the digits 100.
    VectorSource adminsC({"1", "02" "801x" "C03100"});
    const TKAVAdminsArray ac = ReadAdminsCompact(adminsC, conv);
    EXPECT_EQ(N(ac[0].Id), "x");
    EXPECT_EQ(ac[0].NumberC, 100);
    EXPECT_EQ(ac[0].ClientType, clt_PC);
    VectorSource adminsBad({"1", "0080"});
    EXPECT_EQ(MessageOf([&] { ReadAdminsCompact(adminsBad, conv); }),
              "Unknown blocks/mutes list format: Invalid TLV: \"0080\"");
    VectorSource adminsShort({"1", "00"});
    EXPECT_EQ(MessageOf([&] { ReadAdminsCompact(adminsShort, conv); }), "Unknown blocks/mutes list format: wrong length");

    // The flag is true when AI is missing, 0 or not a number, and false for 3.
    struct Case {
        const char* line;
        bool flag;
    } rights[] = {
        {"<ID>a</ID>", true}, {"<AI>0</AI>", true}, {"<AI>x</AI>", true}, {"<AI>3</AI>", false}, {"", true},
    };
    for (const auto& r : rights) {
        SCOPED_TRACE(r.line);
        VectorSource src({"1", r.line});
        EXPECT_EQ(ReadAccessTags(src, conv)[0].FlagAI, r.flag);
    }
    // The head differs from the other compact lists: the first digit is FlagAI and no client type
    // follows, so the 1 in 01200 leaves ClientType at 0. The second digit may be 0 or 1, and 0200
    // is refused below. The id has tag 0 here, not 8.
    VectorSource accessC({"2", "10" "003id7" "202ab", "01200"});
    const TKAVRightsArray rc = ReadAccessCompact(accessC, conv);
    EXPECT_TRUE(rc[0].FlagAI);
    EXPECT_EQ(rc[0].Id, "id7");
    EXPECT_EQ(N(rc[0].Name), "ab");
    EXPECT_FALSE(rc[1].FlagAI);
    EXPECT_EQ(rc[1].ClientType, 0);
    VectorSource accessShort({"1", "01"});
    EXPECT_EQ(MessageOf([&] { ReadAccessCompact(accessShort, conv); }), "Unknown access list format");
    VectorSource accessFlag({"1", "0200"});
    EXPECT_EQ(MessageOf([&] { ReadAccessCompact(accessFlag, conv); }), "Unknown access list format");
}

// The index is written like an item length. 1F80 gives 31 and uses 2 characters, leaving the 80 to
// the caller, while 8100 is the long form of 0 and uses 4. The size is an exclusive bound, so 20,
// which is 32, fails for a cache of 32, and an empty cache has no valid index.
TEST_F(ListsTest, CacheIndex) {
    struct Case {
        const char* line;
        int size;
        int index;  // -1: raises
        int used;
    } cases[] = {
        {"00", 32, 0, 2}, {"1F80", 32, 31, 2}, {"20", 32, -1, 0}, {"8100", 32, 0, 4},
        {"zz", 32, -1, 0}, {"0", 32, -1, 0},  {"00", 0, -1, 0},   {"85000000000000", 32, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        int32_t used = -1;
        if (c.index < 0) {
            EXPECT_EQ(MessageOf([&] { ParseCacheIndex(c.line, int32_t(std::strlen(c.line)), c.size, used); }),
                      "Cache index is out of cache range");
        } else {
            EXPECT_EQ(ParseCacheIndex(c.line, int32_t(std::strlen(c.line)), c.size, used), c.index);
            EXPECT_EQ(used, c.used);
        }
    }
}

// A message is a count line, the sender's id, the text lines and a flag line, so the count is the
// number of text lines plus 2. The flag must be exactly A or P; anything else drops the message,
// but its lines are still read. A count below 2 has no room for id and flag, and then nothing
// after the count is read.
TEST_F(ListsTest, TextMessages) {
    TKAVCLILoopLocker locker(6000, 60000, 3);
    TKAVMessageReadContext ctx;
    ctx.Converter = &conv;
    // Fills the record for one id only, so "s1" shows the other path, where the peer record gets
    // its id from the message.
    ctx.FindSender = [](const UnicodeString& id, TKAVClientRec& rec) {
        if (id != u"known") return false;
        rec.Id = id;
        rec.Name = u"Known Name";
        rec.Muted = 1;
        rec.Sequence = 9;
        return true;
    };
    ctx.Locker = &locker;
    ctx.Now = 1000;

    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool utf8Text;
        bool result;
        const char* text;  // lines joined by '|'
        bool priv;
        size_t reads;
    } cases[] = {
        {"count 2", {"2", "s1", "A"}, false, true, "", false, 3},
        {"count 1", {"1", "s1", "A"}, false, false, "", false, 1},
        {"count 0", {"0"}, false, false, "", false, 1},
        {"count x", {"x", "s1"}, false, false, "", false, 1},
        {"public", {"4", "s1", "hello", "world", "A"}, false, true, "hello|world", false, 5},
        {"lower p", {"3", "s1", "t", "p"}, false, false, "", false, 4},
        {"AP", {"3", "s1", "t", "AP"}, false, false, "", false, 4},
        {"cp1251", {"3", "s1", "\xC8\xE2", "A"}, false, true, "??", false, 4},
        {"utf8", {"3", "s1", "\xD0\x98\xD0\xB2", "P"}, true, true, "??", true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VectorSource src(c.lines);
        ctx.Utf8Text = c.utf8Text;
        auto m = ReadTextMessage(src, ctx);
        // Checked before the result, because a dropped message must use up its lines as well, or
        // the next read would start in the middle of it.
        EXPECT_EQ(src.Reads(), c.reads);
        ASSERT_EQ(m != nullptr, c.result);
        if (!m) continue;
        std::string joined;
        for (int32_t i = 0; i < m->LineCount(); ++i) joined += (i ? "|" : "") + N(m->GetLine(i));
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(m->Private, c.priv);
        EXPECT_EQ(m->Kind, KAV_MESSAGE_RECEIVED);
        EXPECT_EQ(N(m->PeerRecord.Id), "s1");
    }
    // Both charsets give the same text.
    VectorSource cp({"3", "s", "\xC8\xE2", "A"});
    VectorSource u8({"3", "s", "\xD0\x98\xD0\xB2", "A"});
    ctx.Utf8Text = false;
    auto a = ReadTextMessage(cp, ctx);
    ctx.Utf8Text = true;
    auto b = ReadTextMessage(u8, ctx);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetLine(0), UnicodeString(u"\u0418\u0432"));
    EXPECT_EQ(b->GetLine(0), a->GetLine(0));
    // The raw text keeps the bytes as received, before conversion.
    EXPECT_EQ(a->RawText, "\xC8\xE2");

    // A known sender's record is copied, without its report number.
    VectorSource known({"3", "known", "t", "A"});
    auto k = ReadTextMessage(known, ctx);
    ASSERT_TRUE(k);
    EXPECT_EQ(N(k->PeerRecord.Name), "Known Name");
    EXPECT_EQ(k->PeerRecord.Muted, 1);
    // FindSender set 9, so 0 shows that the reader resets the number after the lookup.
    EXPECT_EQ(k->PeerRecord.Sequence, 0);

    // Five lines of 60 bytes keep 200 bytes of raw text.
    std::vector<std::string> five = {"7", "s"};
    for (char ch = 'a'; ch < 'f'; ++ch) five.push_back(std::string(60, ch));
    five.push_back("A");
    VectorSource fiveSrc(five);
    auto f = ReadTextMessage(fiveSrc, ctx);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->LineCount(), 5);
    EXPECT_EQ(f->RawText, std::string(60, 'a') + std::string(60, 'b') + std::string(60, 'c') + std::string(20, 'd'));

    // A long message keeps its first lines up to the line and byte limits,
    // and a last line tells how many lines were cut; all lines are read.
    {
        // Two limits apply, on lines and on bytes, and whole lines are kept. In the third case the
        // count line equals the largest count allowed, 100000, so there are 99998 text lines;
        // 99966 are cut and 32 stay. For bytes, one line of 4096 fits and so do four of 1024.
        struct Cut {
            const char* name;
            int lines, bytes;  // text lines of that many bytes each
            int kept;          // -1: none cut
            const char* last;
        } cuts[] = {
            {"at the line limit", kKAVMaxMessageLines, 10, -1, ""},
            {"one line over", kKAVMaxMessageLines + 1, 10, kKAVMaxMessageLines, "... 1 line cut"},
            {"many lines", kKAVMaxListEntries - 2, 10, kKAVMaxMessageLines, "... 99966 lines cut"},
            {"bytes: one full-size line fits", 3, 4096, 1, "... 2 lines cut"},
            {"bytes: lines up to the limit", 8, 1024, 4, "... 4 lines cut"},
        };
        for (const Cut& c : cuts) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> lines = {std::to_string(c.lines + 2), "s"};
            // Neighbouring lines use different letters, so a wrong line at the cut would be
            // noticed.
            for (int i = 0; i < c.lines; ++i) lines.push_back(std::string(size_t(c.bytes), char('a' + i % 26)));
            lines.push_back("A");
            VectorSource longSrc(lines);
            auto m = ReadTextMessage(longSrc, ctx);
            ASSERT_TRUE(m);
            EXPECT_EQ(longSrc.Reads(), lines.size()) << "the rest is read, so the stream stays in step";
            if (c.kept < 0) {
                EXPECT_EQ(m->LineCount(), c.lines);
                continue;
            }
            // The extra line is the notice about the cut, which comes on top of the limit.
            ASSERT_EQ(m->LineCount(), c.kept + 1);
            // lines[0] is the count and lines[1] the sender, so text line k sits at k + 2. The
            // last one kept is k = kept - 1, hence kept + 1.
            EXPECT_EQ(N(m->GetLine(c.kept - 1)), lines[size_t(c.kept) + 1]) << "the first lines, in order";
            EXPECT_EQ(N(m->GetLine(c.kept)), c.last);
        }
    }

    // Too many lines is a protocol error; a read time-out inside drops it.
    VectorSource many({"100001"});
    EXPECT_EQ(MessageOf([&] { ReadTextMessage(many, ctx); }), "too many lines at message: 100001");
    VectorSource cut({"4", "s", "t"}, true);
    // A time-out inside a message gives a null result and does not reach the caller as an
    // exception, unlike in the list readers.
    EXPECT_EQ(ReadTextMessage(cut, ctx), nullptr);
}

// The clock is passed in through ctx.Now, so a minute passes without waiting. A private message at
// 1000 may be answered, one from the same sender at 2000 may not, and at 61000, 60000 ms after the
// first, a reply is allowed again. Public messages are delivered but get no permission.
TEST_F(ListsTest, LoopLockerVerdictOnPrivateMessagesOnly) {
    TKAVCLILoopLocker locker(6000, 60000, 3);
    TKAVMessageReadContext ctx;
    ctx.Converter = &conv;
    ctx.Locker = &locker;
    auto read = [&](const char* flag, uint32_t now) {
        VectorSource src({"3", "R1ABC", "ping", flag});
        ctx.Now = now;
        auto m = ReadTextMessage(src, ctx);
        EXPECT_TRUE(m);
        return m ? m->AutoReplyAllowed : false;
    };
    EXPECT_TRUE(read("P", 1000));
    EXPECT_FALSE(read("P", 2000));
    EXPECT_FALSE(read("A", 1000));
    EXPECT_TRUE(read("P", 61000));  // the lock time has passed
    ctx.Locker = nullptr;           // loop protection off
    // Without a locker the verdict is no, not yes: switching the protection off does not open
    // automatic replies.
    EXPECT_FALSE(read("P", 70000));
}
