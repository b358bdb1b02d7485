// Connect-sound and roger-sound tables against files in a temporary folder.
#include "audio/nuv_kav_cli_net_sound_obj.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// Anything outside ASCII turns into one '?' per UTF-16 unit, so names can be compared and printed
// as plain strings.
std::string Narrow(const UnicodeString& s) {
    std::string r;
    for (char16_t c : s) r += c < 0x80 ? char(c) : '?';
    return r;
}

class SoundTables : public test::TempDirTest {
protected:
    SoundTables() : TempDirTest("tables") {}
    // A template because both table classes have their own OnError. Call it before the first
    // FindSound: that lookup reads the file and reports its bad lines. The handler captures the
    // fixture, which outlives the tables local to a test.
    template <class T>
    void Watch(T& t) {
        t.OnError = [this](const UnicodeString& e) { errors_.push_back(Narrow(e)); };
    }
    // Grows across lookups and tables, so a test that loops over cases clears it before each one.
    std::vector<std::string> errors_;
};

TEST_F(SoundTables, ConnectLookups) {
    test::PutFile(P("c.cfg"),
                  "\xEF\xBB\xBF# comment\n"
                  "; also a comment\n"
                  "\n"
                  "xn--bcher-kva.example|*|Net|buecher.wav\n"
                  "EXAMPLE.org | 10000 |Alpha| alpha.wav \n"
                  "*|*|Alpha|alpha-any.wav\n"
                  "*|0|x|port0.wav\n"
                  "*|70000|x|big.wav\n"
                  "*|*|x|\n"
                  "*|*|x\n"
                  "*|*||default.wav\n");
    TKAVConnectSounds t(WidenA(P("c.cfg")));
    Watch(t);
    struct Case {
        const char16_t* host;
        int32_t port;
        const char16_t* net;
        const char* file;
    } cases[] = {
        {u"example.ORG", 10000, u"alpha", "alpha.wav"},       // host and name in any ASCII case
        {u"example.org", 10001, u"Alpha", "alpha-any.wav"},   // port differs: next entry
        {u"b\u00fccher.example", 1, u"Net", "buecher.wav"},   // the xn-- form matches its Unicode form
        {u"other", 1, u"x", "default.wav"},                   // port 0/70000 and empty file were skipped
        {u"other", 1, u"", "default.wav"},
    };
    // All five lookups share one table. The four errors expected after the loop therefore also
    // show that an unchanged file is not read again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        UnicodeString f;
        ASSERT_TRUE(t.FindSound(c.host, c.port, c.net, f));
        EXPECT_EQ(Narrow(f), c.file);
    }
    // Each skipped line is reported once, on the reload that read it.
    EXPECT_EQ(errors_, (std::vector<std::string>{"line 7: Invalid format", "line 8: Invalid format",
                                                 "line 9: Invalid format", "line 10: Invalid format"}));
}

// A control byte inside a connect-sound line (TAB excepted) skips the
// line; the entries after it are still read.
TEST_F(SoundTables, ConnectLinesWithAControlByteAreSkipped) {
    struct Case {
        const char* name;
        // A std::string with an explicit length, since a plain literal would end at the NUL: nine
        // characters, the NUL and ".wav" make 14.
        std::string line;
        bool skipped;
    } cases[] = {
        {"NUL in the file", std::string("*|*|Net|a\0.wav", 14), true},
        {"byte 8 in the name", "*|*|N\x08t|a.wav", true},
        {"LF kept out, CR inside", "*|*|Net|a\r.wav", true},
        {"byte 31 in the host", "ex\x1f.org|*|Net|a.wav", true},
        {"byte 27 in the port", "*|1\x1b|Net|a.wav", true},
        {"TAB is allowed", "*|*|Net\t|a.wav", false},
        {"byte 127 is no control byte here", "*|*|Net\t|a\x7f.wav", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        // The catch-all on the second line lets the lookup succeed in every case, and finding it
        // shows that reading went on after a skipped line.
        test::PutFile(P("c2.cfg"), c.line + "\n*|*||default.wav\n");
        TKAVConnectSounds t(WidenA(P("c2.cfg")));
        Watch(t);
        UnicodeString f;
        // The name carries the same TAB as the two lines that are accepted.
        ASSERT_TRUE(t.FindSound(u"ex\x1f.org", 1, u"Net\t", f));
        if (c.skipped) {
            EXPECT_EQ(Narrow(f), "default.wav");
            EXPECT_EQ(errors_, std::vector<std::string>{"line 1: Invalid characters"});
        } else {
            EXPECT_NE(Narrow(f), "default.wav");
            EXPECT_TRUE(errors_.empty());
        }
    }
}

TEST_F(SoundTables, RogerLookupsAndFailures) {
    // Covers a duplicate key, where the first entry wins, a TAB as separator, and comments that
    // start with ; after a space or with # right behind the file name.
    test::PutFile(P("r.cfg"), "AB1CD beep.wav ;comment\nAB1CD second.wav\nxy\tz.wav#c\n");
    TKAVRogerSounds t(WidenA(P("r.cfg")));
    Watch(t);
    UnicodeString f;
    ASSERT_TRUE(t.FindSound(u"AB1CD", f));
    EXPECT_EQ(Narrow(f), "beep.wav");
    ASSERT_TRUE(t.FindSound(u"xy", f));
    EXPECT_EQ(Narrow(f), "z.wav");
    EXPECT_FALSE(t.FindSound(u"ab1cd", f));  // keys are case-sensitive
    EXPECT_TRUE(errors_.empty());

    struct Case {
        const char* content;
        const char* error;
        // Whether K1 is found: a good line ahead of the bad one stays in the table, while the
        // first case has no K1 at all.
        bool firstKept;
    } cases[] = {
        {"AB1CD\n", "line 1: Invalid format", false},
        {"K1 a.wav\nK2 ;x\n", "line 2: Invalid format", true},
        {"K1 a.wav\nK2\x01 b.wav\n", "line 2: Invalid characters", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        errors_.clear();
        test::PutFile(P("r2.cfg"), c.content);
        TKAVRogerSounds r(WidenA(P("r2.cfg")));
        Watch(r);
        // This lookup triggers the read, so it must come before the check of errors_.
        EXPECT_EQ(r.FindSound(u"K1", f), c.firstKept);
        EXPECT_EQ(errors_, std::vector<std::string>{c.error});
        // Not read again until the file changes.
        errors_.clear();
        r.FindSound(u"K1", f);
        EXPECT_TRUE(errors_.empty());
    }
}

TEST_F(SoundTables, EditsAreSeenAtOnceAndADeletedFileKeepsTheOldTable) {
    test::PutFile(P("r.cfg"), "K one.wav\n");
    TKAVRogerSounds t(WidenA(P("r.cfg")));
    Watch(t);
    UnicodeString f;
    ASSERT_TRUE(t.FindSound(u"K", f));
    EXPECT_EQ(Narrow(f), "one.wav");
    // Same size, same second: the nanoseconds and the inode of a file
    // renamed over it still tell the change.
    test::PutFile(P("new.cfg"), "K two.wav\n");
    // The rename swaps in the new content in one step under the old path, and the same table
    // object has to notice it.
    ASSERT_EQ(::rename(P("new.cfg").c_str(), P("r.cfg").c_str()), 0);
    ASSERT_TRUE(t.FindSound(u"K", f));
    EXPECT_EQ(Narrow(f), "two.wav");
    ASSERT_EQ(::unlink(P("r.cfg").c_str()), 0);
    ASSERT_TRUE(t.FindSound(u"K", f));
    EXPECT_EQ(Narrow(f), "two.wav");
    // errors_ is not cleared in this test, so a count of one also shows that the lookups before
    // the unlink reported nothing.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("r.cfg"), std::string::npos) << errors_[0];
    EXPECT_TRUE(t.FindSound(u"K", f));
    EXPECT_EQ(errors_.size(), 2u);  // reported at every lookup
}

}  // namespace
}  // namespace nuv
