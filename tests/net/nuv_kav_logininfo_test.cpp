/*
 * Checks how an account becomes the login line sent to the server. TKAVLoginInfo keeps a copy of
 * the account, its getters trim, strip and cut the texts, and BuildLoginLine converts them with
 * the given charset converter and wraps them in tags. Depending on the capability word, the line
 * also gets a CEF element and a U8TF block that repeats the texts in UTF-8. The tests compare
 * whole lines where the layout matters and single tag values where one field's limits or cleaning
 * are at stake.
 */
#include "net/nuv_kav_logininfo.h"

#include <gtest/gtest.h>

#include "net/nuv_kav_tag_markup.h"

namespace nuv {
namespace {

TKAVAccount GatewayAccount() {
    TKAVAccount a;
    // The spaces are deliberate: the expected lines hold "N0CALL, Ann", so they also prove the
    // trimming.
    a.Callsign = u" N0CALL ";
    a.OperatorName = u"Ann";
    a.EMailAddress = u"ann@example.org";
    a.City = u"Springfield";
    a.CityPart = u"North";
    a.Country = u"Freedonia";
    // Differs from the LoginPassword values set in the tests, because the line must carry
    // LoginPassword and not this one.
    a.Password = u"s3cret";
    a.DynamicPassword = u"dyn0";
    a.Description = u"Repeater";
    a.BandChannel = u"145.500FM";
    a.CharsetName = u"UTF-8";
    a.ClientType = clt_GATEWAY;
    return a;
}

struct Utf8Converter {
    TAnsiUnicodeConverter c;
    Utf8Converter() { c.SetCharset(u"UTF-8"); }
};

// The value of the first element with this tag in a login line, or "(none)".
AnsiString TagValue(const AnsiString& line, const AnsiString& tag) {
    // Missing and unclosed tags return bracketed words that no test expects as a value, so they
    // can't be mistaken for an empty element.
    const AnsiString open = "<" + tag + ">", close = "</" + tag + ">";
    const size_t a = line.find(open);
    if (a == AnsiString::npos) return "(none)";
    const size_t b = line.find(close, a + open.size());
    if (b == AnsiString::npos) return "(unclosed)";
    return line.substr(a + open.size(), b - a - open.size());
}

TEST(LoginLine, AnonymousProbeLine) {
    TKAVLoginInfo info(GatewayAccount());
    // Filled in beforehand so that the check below can tell whether MakeAnonymous really clears
    // it.
    info.LoginPassword = u"old";
    info.MakeAnonymous();
    EXPECT_EQ(info.Account().EMailAddress, u"@");
    EXPECT_EQ(info.Account().CharsetName, u"ASCII");
    EXPECT_EQ(info.Account().ClientType, clt_PC);
    EXPECT_TRUE(info.Account().Callsign.empty());
    EXPECT_TRUE(info.Account().Password.empty());
    EXPECT_TRUE(info.LoginPassword.empty());
    TAnsiUnicodeConverter conv;
    conv.SetCharset(u"ASCII");
    // Empty fields keep their tags, so the server still gets the full set of elements; with a
    // capability word of 0 there is no CEF element.
    EXPECT_EQ(BuildLoginLine(2014004, info, u"", 0, conv),
              "CT:<VX>2014004</VX><EA>@</EA><PW></PW><ON></ON><CL>2</CL><BC>PC Only</BC><DS></DS><NN></NN>"
              "<CT></CT><NT></NT>\r\n");
}

TEST(LoginLine, GatewayLineWithAndWithoutCapabilities) {
    TKAVLoginInfo info(GatewayAccount());
    info.LoginPassword = u"pw";
    Utf8Converter u8;
    const AnsiString base =
        "CT:<VX>7</VX><EA>ann@example.org</EA><PW>pw</PW><ON>N0CALL, Ann</ON><CL>1</CL><BC>145.500FM</BC>"
        "<DS>Repeater</DS><NN>Freedonia</NN><CT>Springfield - North</CT><NT>Net</NT>";
    struct Case { uint32_t caps; AnsiString extra; };
    // CEF is the capability word in decimal, 0x114 giving 276, and is left out for 0. Bit 0x8 adds
    // the U8TF block, where each text follows an index digit and its byte length in two hex
    // digits: "613" is element 6 with 0x13 = 19 bytes, "Springfield - North".
    const Case cases[] = {
        {0, ""},
        {0x114, "<CEF>276</CEF>"},
        {0x40000000, "<CEF>1073741824</CEF>"},
        {0x9, "<CEF>9</CEF><U8TF>1" "00F" "ann@example.org" "102pw" "20B" "N0CALL, Ann" "309145.500FM"
               "408Repeater" "509Freedonia" "613Springfield - North" "703Net</U8TF>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildLoginLine(7, info, u"Net", c.caps, u8.c), base + c.extra + "\r\n") << c.caps;
    }
}

TEST(LoginLine, PasswordIsMaskedInTheDisplayCopy) {
    TKAVLoginInfo info(GatewayAccount());
    info.LoginPassword = u"Top-Secret-42";
    Utf8Converter u8;
    for (uint32_t caps : {0u, 0x8u}) {
        AnsiString shown;
        const AnsiString line = BuildLoginLine(1, info, u"", caps, u8.c, &shown);
        EXPECT_EQ(TagValue(line, "PW"), "Top-Secret-42");
        EXPECT_EQ(TagValue(shown, "PW"), LOGIN_PASSWORD_MASK);
        EXPECT_EQ(shown.find("Top-Secret"), AnsiString::npos) << shown;
        // With bit 0x8 the password occurs a second time inside the U8TF block and must be masked
        // there too. Its length prefix changes from 0D for 13 bytes to 03 for the mask, so the
        // copy doesn't give away the real length.
        if (caps != 0) {
            EXPECT_NE(line.find("10DTop-Secret-42"), AnsiString::npos);
            EXPECT_NE(shown.find("103***"), AnsiString::npos) << shown;
        }
        // Apart from the password the copy is the line itself.
        AnsiString expect = line;
        // The prefixed form has to be replaced first. The plain replacement would also hit the
        // password inside the block and leave the old length 0D in front of the mask.
        size_t at;
        while ((at = expect.find("10DTop-Secret-42")) != AnsiString::npos) expect.replace(at, 16, "103***");
        while ((at = expect.find("Top-Secret-42")) != AnsiString::npos) expect.replace(at, 13, "***");
        EXPECT_EQ(shown, expect);
    }
    // No password: nothing to mask, the copy equals the line.
    info.LoginPassword.clear();
    AnsiString shown;
    EXPECT_EQ(BuildLoginLine(1, info, u"", 8, u8.c, &shown), shown);
    EXPECT_EQ(TagValue(shown, "PW"), "");
}

TEST(LoginLine, MarkupInAccountTextsIsRemoved) {
    // Known tags and the bar character are taken out while the text between tags stays, so
    // "<NT>evil</NT> desc" becomes "evil desc". Otherwise an account text could add elements to
    // the line.
    TKAVAccount a = GatewayAccount();
    a.Callsign = u"N0<PW>CALL|";
    a.Description = u"<NT>evil</NT> desc";
    a.Country = u"</CEF>Land";
    TKAVLoginInfo info(a);
    Utf8Converter u8;
    const AnsiString line = BuildLoginLine(1, info, u"<U8TF>Net|", 0x9, u8.c);
    EXPECT_EQ(TagValue(line, "ON"), "N0CALL, Ann");
    EXPECT_EQ(TagValue(line, "DS"), "evil desc");
    EXPECT_EQ(TagValue(line, "NN"), "Land");
    EXPECT_EQ(TagValue(line, "NT"), "Net");
    // The line still parses into exactly its own elements.
    const AnsiString body = line.substr(3, line.size() - 5);
    TagElement elems[64];
    TagElementTable t;
    t.Elements = elems;
    t.Capacity = 64;
    // Ten plain elements plus CEF and U8TF. The table has room for 64, so an extra element would
    // show up in the count.
    EXPECT_EQ(ParseTagElements(t, body.data(), int32_t(body.size())), 12);
}

TEST(LoginLine, BandTextByClientType) {
    struct Case { uint8_t type; const char16_t* band; AnsiString sent; AnsiString cl; };
    // The band setting counts for gateways alone; the other two types send a fixed text. A gateway
    // whose band, once trimmed, equals one of those fixed texts gets the placeholder "000.000FM
    // #00", so it can't pass for another client type.
    const Case cases[] = {
        {clt_CROSSLINK, u"145.500FM", "Crosslink", "0"},
        {clt_PC, u"145.500FM", "PC Only", "2"},
        {clt_GATEWAY, u"PC Only", "000.000FM #00", "1"},
        {clt_GATEWAY, u" Crosslink ", "000.000FM #00", "1"},
        {clt_GATEWAY, u"438.800 FM CTCSS 88.5 Hz wide", "438.800 FM CTCSS 88.5 ", "1"},  // 22-byte limit, not trimmed
    };
    Utf8Converter u8;
    for (const Case& c : cases) {
        TKAVAccount a = GatewayAccount();
        a.ClientType = c.type;
        a.BandChannel = c.band;
        const AnsiString line = BuildLoginLine(1, TKAVLoginInfo(a), u"", 0, u8.c);
        EXPECT_EQ(TagValue(line, "BC"), c.sent);
        EXPECT_EQ(TagValue(line, "CL"), c.cl);
    }
}

TEST(LoginLine, UnknownClientTypeRaises) {
    TKAVAccount a = GatewayAccount();
    // A value other than the three client types used above. Building the info accepts it, and the
    // exception comes from BuildLoginLine.
    a.ClientType = 3;
    Utf8Converter u8;
    TKAVLoginInfo info(a);
    try {
        BuildLoginLine(1, info, u"", 0, u8.c);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unknown Account.ClientType");
    }
}

// Each limited field, filled past its limit with two-byte characters and
// with three-byte ones: the value is the complete conversion of a shorter
// text, never a character cut in half.
TEST(LoginLine, ByteLimitsCutOnWholeUnits) {
    struct Field { const char* tag; int32_t limit; };
    const Field fields[] = {{"ON", 37}, {"BC", 22}, {"DS", 50}, {"NN", 64}, {"CT", 43}, {"NT", 20}};
    struct Char { const char16_t* unit; AnsiString utf8; };
    const Char chars[] = {{u"\u00E9", "\xC3\xA9"}, {u"\u20AC", "\xE2\x82\xAC"}, {u"a", "a"}};
    Utf8Converter u8;
    for (const Field& f : fields) {
        for (const Char& ch : chars) {
            SCOPED_TRACE(testing::Message() << f.tag << " " << ch.utf8.size() << "-byte");
            UnicodeString text;
            // Forty units exceed every limit in the two-byte and three-byte runs. In the one-byte
            // run DS, NN and CT stay below theirs and must come through uncut.
            for (int i = 0; i < 40; ++i) text += ch.unit;
            TKAVAccount a = GatewayAccount();
            UnicodeString network;
            const AnsiString tag = f.tag;
            // The second part is cleared so that no ", " is added, and for CT no " - ", which
            // would use up bytes of the limit.
            if (tag == "ON") { a.Callsign = text; a.OperatorName.clear(); }
            if (tag == "BC") a.BandChannel = text;
            if (tag == "DS") a.Description = text;
            if (tag == "NN") a.Country = text;
            if (tag == "CT") { a.City = text; a.CityPart.clear(); }
            if (tag == "NT") network = text;
            const AnsiString line = BuildLoginLine(1, TKAVLoginInfo(a), network, 0, u8.c);
            // Characters kept: as many whole ones as fit, and never more
            // than the field's character cut (36 for BC, 32 for NT, 40 here).
            int32_t chars = f.limit / int32_t(ch.utf8.size());
            if (tag == "BC") chars = std::min(chars, 36);
            if (tag == "NT") chars = std::min(chars, 32);
            chars = std::min(chars, 40);
            AnsiString expect;
            for (int i = 0; i < chars; ++i) expect += ch.utf8;
            EXPECT_EQ(TagValue(line, tag), expect);
        }
    }
}

TEST(LoginLine, SingleByteCharsetLimitsCountBytes) {
    TAnsiUnicodeConverter cp;
    cp.SetCharset(u"CP1251");
    TKAVAccount a = GatewayAccount();
    a.Callsign = u"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416"
                 u"\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416";
    a.OperatorName.clear();
    const AnsiString line = BuildLoginLine(1, TKAVLoginInfo(a), u"", 0, cp);
    // In CP1251 this letter is the single byte C6, so 37 of them fit; in UTF-8 it takes two bytes
    // and 18 would.
    EXPECT_EQ(TagValue(line, "ON"), AnsiString(37, '\xC6'));
}

TEST(LoginLine, LongUtf8BlockElementsTakeTheLongPrefix) {
    TKAVAccount a = GatewayAccount();
    a.Description.clear();
    for (int i = 0; i < 75; ++i) a.Description += u"\u00E9";  // cut to 70 characters, 140 bytes
    Utf8Converter u8;
    const AnsiString line = BuildLoginLine(1, TKAVLoginInfo(a), u"", 0x8, u8.c);
    // Element 4 with 70 * 2 = 140 bytes, 0x8C, which ends the longer prefix.
    AnsiString element = "4818C";
    for (int i = 0; i < 70; ++i) element += "\xC3\xA9";
    // The "5" that starts the next element proves that the text stops after exactly 70 characters.
    // The block is checked because the DS element is already cut at 50 bytes.
    EXPECT_NE(TagValue(line, "U8TF").find(element + "5"), AnsiString::npos);
}

TEST(LoginInfo, GettersShapeTheAccountTexts) {
    TKAVAccount a = GatewayAccount();
    // Trimming must come before the cut to 64 characters: cutting first would count the two
    // leading spaces and leave 62 letters.
    a.EMailAddress = u"  " + UnicodeString(70, u'x') + u"@y ";
    a.Password = u" <PW>pass|word ";
    // The cut to 70 characters leaves 69 letters and a space, and that space must go too, so this
    // text is trimmed after the cut as well.
    a.Description = UnicodeString(69, u'd') + u" tail";
    a.City = u" Springfield ";
    // Without a city part the " - " separator is dropped too.
    a.CityPart.clear();
    TKAVLoginInfo info(a);
    EXPECT_EQ(info.GetEMail(), UnicodeString(64, u'x'));
    EXPECT_EQ(info.GetPassword(), u"password");
    EXPECT_EQ(info.GetCallsignAndName(), u"N0CALL, Ann");
    EXPECT_EQ(info.GetDescription(), UnicodeString(69, u'd'));
    EXPECT_EQ(info.GetCityText(), u"Springfield");
    EXPECT_EQ(info.GetCountry(), u"Freedonia");
    EXPECT_EQ(info.GetBandChannelText(), u"145.500FM");
    // The account is a copy: changing the source changes nothing.
    a.Country = u"Other";
    EXPECT_EQ(info.GetCountry(), u"Freedonia");
}

TEST(LoginInfo, DynamicPasswordsFallBackToTheAccount) {
    TKAVLoginInfo info(GatewayAccount());
    EXPECT_EQ(info.PasswordServerPort, 0);
    EXPECT_TRUE(info.PasswordServerHost.empty());
    // Both dynamic passwords are still empty here, so the getters return the account's
    // DynamicPassword. Once set, their own values win and are cleaned like the other texts.
    EXPECT_EQ(info.GetServerDynamicPassword(), u"dyn0");
    EXPECT_EQ(info.GetLatestDynamicPassword(), u"dyn0");
    info.ServerDynamicPassword = u" srv|1 ";
    info.LatestDynamicPassword = u"<PW>latest";
    EXPECT_EQ(info.GetServerDynamicPassword(), u"srv1");
    EXPECT_EQ(info.GetLatestDynamicPassword(), u"latest");
}

}  // namespace
}  // namespace nuv
