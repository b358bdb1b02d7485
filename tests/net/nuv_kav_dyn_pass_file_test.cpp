/*
 * Checks the text file that keeps dynamic passwords, one "e-mail|server|password|time" line per
 * entry, by writing raw bytes to it and reading entries back, and the other way round. The fixture
 * points the system parameters at a temporary directory; saves and look-ups go through those
 * parameters, while LoadDynPassFile and WriteDynPassFile are also called directly on a path. A
 * look-up may itself rewrite the file, when an entry lacks its time, so the tests compare file
 * content and mode after look-ups as well as after saves.
 */
#include "net/nuv_kav_dyn_pass_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// These two convert between UTF-8 and UnicodeString, so the tables can hold file bytes and
// expected values in the same narrow form.
UnicodeString U(const std::string& s) { return Utf8ToUnicodeIconv(s); }
std::string A(const UnicodeString& s) { return UnicodeToUtf8Iconv(s); }

class DynPassFileTest : public test::TempDirTest {
protected:
    DynPassFileTest() : TempDirTest("nuv_dyn_pass_file") {}
    // The base class goes first, because the lines below build on its dir_. Both directories are
    // the same, so it does not matter here which of them a file name is resolved against.
    void SetUp() override {
        TempDirTest::SetUp();
        SystemCharsetName = "UTF-8";
        system_.ExeDir = U(dir_);
        system_.WriteDir = U(dir_);
        file_ = dir_ + "/dynpass1.dat";
    }
    // newest / exact for (e-mail, server).
    std::pair<std::string, std::string> Find(const std::string& email, const std::string& server) {
        // The outputs start as "x", so a look-up that left one untouched would not pass for
        // "nothing found", which has to be an empty string.
        UnicodeString newest = u"x", exact = u"x";
        FindDynamicPasswordEntry(system_, U(email), U(server), newest, exact);
        return {A(newest), A(exact)};
    }
    TKAVSystemParameters system_;
    std::string file_;
};

using Found = std::pair<std::string, std::string>;

TEST_F(DynPassFileTest, SavedPrivateAndReadBack) {
    SaveDynamicPasswordEntry(system_, u"op@example.org", u"kav.example.org", u"s3cr\u00e9t");
    SaveDynamicPasswordEntry(system_, u"op@example.org", u"", u"other");
    EXPECT_EQ(Mode(file_), 0600u);
    TDynPassArray entries;
    // False means that no entry needs a rewrite: the saves already wrote both times.
    EXPECT_FALSE(LoadDynPassFile(file_, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].EMail, u"op@example.org");
    EXPECT_EQ(entries[0].Server, u"kav.example.org");
    EXPECT_EQ(entries[0].Password, u"s3cr\u00e9t");
    EXPECT_EQ(entries[0].TimeStamp.size(), 14u);
    // The times come from the clock, so they are taken from the loaded entries; every other byte
    // is fixed. The "é" is stored as the UTF-8 bytes C3 A9, and an empty server leaves two bars
    // side by side.
    EXPECT_EQ(Get(file_), "op@example.org|kav.example.org|s3cr\xc3\xa9t|" + entries[0].TimeStamp +
                              "\nop@example.org||other|" + entries[1].TimeStamp + "\n");
    // The directory holds the password file alone, so a save must leave no helper file behind.
    EXPECT_EQ(Entries(), std::vector<std::string>{"dynpass1.dat"});

    // A file others could read is made private by the next save.
    ::chmod(file_.c_str(), 0644);
    SaveDynamicPasswordEntry(system_, u"op@example.org", u"kav.example.org", u"next");
    EXPECT_EQ(Mode(file_), 0600u);
    // The writer on its own creates the file private too.
    WriteDynPassFile(dir_ + "/direct.dat", entries);
    EXPECT_EQ(Mode(dir_ + "/direct.dat"), 0600u);
}

TEST_F(DynPassFileTest, ReadingRules) {
    const std::string t = "20240131235959";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> entries;  // e-mail|server|password
        // The value LoadDynPassFile should return: true when an accepted entry had no usable time
        // and the file should be written again.
        bool rewrite;
    } cases[] = {
        {"full line", "a@x|srv|pw|" + t + "\n", {"a@x|srv|pw"}, false},
        {"blanks, CR LF, comments", "# c\r\n;c\r\n\r\n a@x | srv | pw | " + t + " \r\n", {"a@x|srv|pw"}, false},
        {"three fields, no time", "a@x|srv|pw\n", {"a@x|srv|pw"}, true},
        {"time of another length", "a@x|srv|pw|2024\n", {"a@x|srv|pw"}, true},
        {"any 14 characters are a time", "a@x|srv|pw|abcdefghijklmn\n", {"a@x|srv|pw"}, false},
        {"empty server", "a@x||pw|" + t + "\n", {"a@x||pw"}, false},
        {"fields after the fourth ignored", "a@x|srv|pw|" + t + "|more|x\n", {"a@x|srv|pw"}, false},
        {"one bar: skipped", "a@x|pw\n", {}, false},
        {"no e-mail: skipped", "|srv|pw|" + t + "\n", {}, false},
        {"no password: skipped", "a@x|srv| |" + t + "\n", {}, false},
        {"CR inside a field: skipped", "a@x|s\rrv|pw|" + t + "\n", {}, false},
        {"UTF-8 fields", "\xc3\xa4@x|srv|p\xc3\xa4|" + t + "\n", {"\xc3\xa4@x|srv|p\xc3\xa4"}, false},
        {"byte-order mark", "\xEF\xBB\xBF" "a@x|srv|pw|" + t + "\n", {"a@x|srv|pw"}, false},
    };
    // A time is judged by its length alone: "2024" has 4 characters and is replaced, while
    // "abcdefghijklmn" has 14 and is kept. Skipped lines do not ask for a rewrite by themselves.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(file_, c.content);
        TDynPassArray entries;
        EXPECT_EQ(LoadDynPassFile(file_, entries), c.rewrite);
        std::vector<std::string> got;
        for (const auto& e : entries) {
            got.push_back(A(e.EMail) + "|" + A(e.Server) + "|" + A(e.Password));
            // Holds for entries without a time in the file too, so loading has to fill one in.
            EXPECT_EQ(e.TimeStamp.size(), 14u);
        }
        EXPECT_EQ(got, c.entries);
    }
    // Starts with one element to show that loading empties the array even when the file does not
    // exist.
    TDynPassArray entries(1);
    EXPECT_FALSE(LoadDynPassFile(dir_ + "/none.dat", entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(DynPassFileTest, LookupRules) {
    Put(file_,
        "op@x.org|one.org|first|20200101000000\n"
        "op@x.org|two.org|newest|20230101000000\n"
        "op@x.org|three.org|tie|20230101000000\n"
        "op@x.org||empty-server|20100101000000\n"
        "\xc3\xa4@x.org|one.org|umlaut|20200101000000\n"
        "other@x.org|one.org|other|20250101000000\n");
    // The first result is the latest password for the e-mail on any server; the second needs the
    // server to match too. For "third.org" that gives "newest" and an empty string. Case is
    // ignored for ASCII letters only, so "Ä" does not find "ä", while "X.ORG" still finds "x.org".
    struct Case {
        const char* email;
        const char* server;
        Found expected;  // newest, exact
    } cases[] = {
        {"op@x.org", "one.org", {"newest", "first"}},
        {"OP@X.ORG", "One.Org", {"newest", "first"}},   // ASCII case ignored
        {"op@x.org", "third.org", {"newest", ""}},      // no exact entry
        {"op@x.org", "", {"newest", "empty-server"}},   // the empty server is a server too
        {"\xc3\x84@x.org", "one.org", {"", ""}},         // case beyond ASCII counts
        {"\xc3\xa4@X.ORG", "ONE.ORG", {"umlaut", "umlaut"}},
        {"nobody@x.org", "one.org", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.email) + "/" + c.server);
        EXPECT_EQ(Find(c.email, c.server), c.expected);
    }
}

TEST_F(DynPassFileTest, SaveKeepsPlacesAndRewritesDropSkippedLines) {
    Put(file_,
        "a@x|one|old-a|20200101000000\n"
        "broken line without bars\n"
        "b@x|two|old-b|20200101000000\n");
    // Differs from the stored names only in ASCII case, so it has to update the first entry
    // instead of adding a third.
    SaveDynamicPasswordEntry(system_, u"A@X", u"ONE", u"new-a");
    TDynPassArray entries;
    LoadDynPassFile(file_, entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].EMail, u"a@x");  // the entry keeps its place and its names
    EXPECT_EQ(entries[0].Password, u"new-a");
    EXPECT_NE(entries[0].TimeStamp, "20200101000000");
    EXPECT_EQ(entries[1].Password, u"old-b");
    // A save writes back the entries it could parse, so a line that is no entry disappears with
    // the first rewrite.
    EXPECT_EQ(Get(file_).find("broken"), std::string::npos);

    // An odd character in an entry already in the file does not block
    // saving another one; the entry stays as it was.
    const std::string odd = "odd@x|one|p\tw\x01x|20200101000000\n";
    Put(file_, odd);
    SaveDynamicPasswordEntry(system_, u"b@x", u"two", u"new-b");
    // The entry has its time, so it has to come back byte for byte, tab and control character
    // included.
    EXPECT_EQ(Get(file_).substr(0, odd.size()), odd);
    EXPECT_EQ(Find("odd@x", "one"), Found("p\tw\x01x", "p\tw\x01x"));

    // A look-up rewrites a file whose lines lack their time.
    Put(file_, "a@x|one|pw\n");
    EXPECT_EQ(Find("a@x", "one"), Found("pw", "pw"));
    const std::string content = Get(file_);
    // Only the length is compared, because the 14-character time that was added depends on the
    // clock. The next check covers the 11 bytes before it, "a@x|one|pw|".
    ASSERT_EQ(content.size(), std::string("a@x|one|pw|20200101000000\n").size());
    EXPECT_EQ(content.compare(0, 11, "a@x|one|pw|"), 0);
    EXPECT_EQ(Mode(file_), 0600u);
}

TEST_F(DynPassFileTest, ALineTheWriterWouldRefuseIsDroppedAndBlocksNoSave) {
    const std::string good = "c@x|three|ok|20200101000000\n";
    struct Case {
        const char* name;
        std::string damaged;
    } cases[] = {
        {"CR in the e-mail", "a\rb@x|one|pw|20200101000000\n"},
        {"CR in the server", "a@x|o\rne|pw|20200101000000\n"},
        {"CR in the password", "a@x|one|p\rw|20200101000000\n"},
        {"CR in the password, no time", "a@x|one|p\rw\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The healthy line stands first, so after the save its bytes can be checked at the start
        // of the file. The last case also lacks its time, which in a valid line would call for a
        // rewrite during the look-up.
        Put(file_, good + c.damaged);
        EXPECT_EQ(Find("a@x", "one"), Found("", ""));
        EXPECT_EQ(Find("c@x", "three"), Found("ok", "ok"));
        // The save must not fail over a line that was already in the file: a CR there costs that
        // one entry and not the new one.
        const auto r = test::Catch([&] { SaveDynamicPasswordEntry(system_, u"d@x", u"four", u"new"); });
        EXPECT_FALSE(r.raised) << r.message;
        const std::string content = Get(file_);
        EXPECT_EQ(content.substr(0, good.size()), good);
        EXPECT_EQ(content.find('\r'), std::string::npos);
        EXPECT_EQ(Find("d@x", "four"), Found("new", "new"));
    }
}

// Bars and line breaks are the file's own separators. "Zq9|ss" would be read back as password
// "Zq9" with "ss" as its time, and the text with a line break would add a whole entry for b@x.
// Such values are refused before anything is written.
TEST_F(DynPassFileTest, AValueThatWouldShiftTheFieldsIsRefused) {
    SaveDynamicPasswordEntry(system_, u"a@x", u"one", u"good");
    const std::string before = Get(file_);
    struct Case {
        const char* name;
        const char16_t* email;
        const char16_t* server;
        const char16_t* password;
    } cases[] = {
        {"bar in the password", u"a@x", u"one", u"Zq9|ss"},
        {"line break in the password", u"a@x", u"one", u"Zq9\nb@x|one|stolen|20200101000000"},
        {"bar in the server", u"a@x", u"one|two", u"pw"},
        {"bar in the e-mail", u"a|b@x", u"one", u"pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = test::Catch([&] { SaveDynamicPasswordEntry(system_, c.email, c.server, c.password); });
        EXPECT_TRUE(r.raised);
        // The message has to name the file, so that the user can tell which one was meant.
        EXPECT_NE(r.message.find(file_), std::string::npos) << r.message;
        // The message never shows the password.
        EXPECT_EQ(r.message.find("Zq9"), std::string::npos) << r.message;
        // The earlier entry has to survive a refused save unchanged, its time included.
        EXPECT_EQ(Get(file_), before);
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"dynpass1.dat"});
}

TEST_F(DynPassFileTest, FileNameSettingAndLabel) {
    // An empty setting falls back to "dynpass1.dat".
    system_.DynamicPasswordFileName.clear();
    SaveDynamicPasswordEntry(system_, u"a@x", u"one", u"pw");
    EXPECT_NE(Get(dir_ + "/dynpass1.dat").find("a@x|one|pw|"), std::string::npos);
    system_.DynamicPasswordFileName = u"other.dat";
    // Entries are looked up in the configured file only, so what was saved under the default name
    // is not found here.
    EXPECT_EQ(Find("a@x", "one"), Found("", ""));
    SaveDynamicPasswordEntry(system_, u"a@x", u"one", u"pw2");
    EXPECT_EQ(Find("a@x", "one"), Found("pw2", "pw2"));
    EXPECT_EQ(Mode(dir_ + "/other.dat"), 0600u);
    EXPECT_EQ(DynPassEntryLabel(u"a@x", u"kav.org"), u"[a@x/kav.org]");
    // The slash stays even without a server.
    EXPECT_EQ(DynPassEntryLabel(u"a@x", u""), u"[a@x/]");
}

}  // namespace
}  // namespace nuv
