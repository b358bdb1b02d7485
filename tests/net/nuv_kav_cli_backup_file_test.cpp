/*
 * Checks how backup server entries are saved, looked up and loaded as text lines of main host,
 * port, backup host, port and time stamp, separated by bars behind a fixed header. The tests
 * mostly put raw bytes into a file in a temporary folder, call SaveBackupServerEntry(),
 * FindBackupServerEntry() or LoadBackupServerFile(), and compare the results and the bytes left on
 * disk. A look-up is not read-only: loading reports whether the file needs cleaning, and the
 * look-up then writes it back.
 */
#include "net/nuv_kav_cli_backup_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/nuv_datetime.h"
#include "foundation/nuv_fileutils.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

UnicodeString U(const std::string& s) { return Utf8ToUnicodeIconv(s); }
std::string A(const UnicodeString& s) { return UnicodeToUtf8Iconv(s); }

// Checks the form only, 14 digits. A stamp with an impossible month, such as 20241399000000,
// passes here, though the loader replaces it.
bool IsStamp(const std::string& s) {
    if (s.size() != 14) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Gives each test a system_ whose program and working folders are both the temporary folder, so
// the default file name leads to file_.
class BackupFileTest : public test::TempDirTest {
protected:
    BackupFileTest() : TempDirTest("nuv_backup_file") {}
    void SetUp() override {
        TempDirTest::SetUp();
        SystemCharsetName = "UTF-8";
        system_.ExeDir = U(dir_);
        system_.WriteDir = U(dir_);
        file_ = dir_ + "/backupserver1.dat";
    }
    std::string Header() const { return BackupServerFileHeader; }

    // Passes the caller's values in as well as out, so that a test can see whether a failed
    // look-up left them alone.
    bool Find(const std::string& host, int32_t port, std::string& backup, int32_t& backupPort) {
        UnicodeString b = U(backup);
        const bool found = FindBackupServerEntry(system_, U(host), port, b, backupPort);
        backup = A(b);
        return found;
    }

    TKAVSystemParameters system_;
    std::string file_;
};

TEST_F(BackupFileTest, WrittenAndReadBack) {
    SaveBackupServerEntry(system_, u"Main.Example.ORG", u"Backup.example.org", 8100, 8101);
    SaveBackupServerEntry(system_, u"second.example", u"\u0442\u0435\u0441\u0442.example", 8200, 8201);
    const std::string content = Get(file_);
    // The offsets of 65 below depend on this length, so the test stops here if the header changes.
    ASSERT_EQ(Header().size(), 65u);
    ASSERT_EQ(content.compare(0, 65, Header()), 0);
    // A file created by the save is readable and writable by its owner only.
    EXPECT_EQ(Mode(file_), 0600u);

    TBackupServerArray entries;
    // Starts with the opposite of the expected value, so the check fails if the loader does not
    // set the flag.
    bool rewrite = true;
    LoadBackupServerFile(file_, entries, rewrite);
    EXPECT_FALSE(rewrite);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].MainHost, u"main.example.org");
    EXPECT_EQ(entries[0].MainPort, 8100);
    EXPECT_EQ(entries[0].BackupHost, u"backup.example.org");
    EXPECT_EQ(entries[0].BackupPort, 8101);
    EXPECT_TRUE(IsStamp(entries[0].TimeStamp));
    EXPECT_EQ(entries[1].BackupHost, u"\u0442\u0435\u0441\u0442.example");
    // The second save read the first entry back (lower-cased); UTF-8, one
    // LF per line.
    EXPECT_EQ(content.substr(65), "main.example.org|8100|backup.example.org|8101|" + entries[0].TimeStamp +
                                      "\nsecond.example|8200|\xd1\x82\xd0\xb5\xd1\x81\xd1\x82.example|8201|" +
                                      entries[1].TimeStamp + "\n");
    // A new entry is written as given.
    SaveBackupServerEntry(system_, u"Third.Example", u"B.Example", 1, 2);
    // The capitals stay in the file until the next load and save, as lower-casing happens on
    // reading.
    EXPECT_NE(Get(file_).find("\nThird.Example|1|B.Example|2|"), std::string::npos);
    // Nothing left behind by the safe rewrite.
    EXPECT_EQ(Entries(), std::vector<std::string>{"backupserver1.dat"});
}

TEST_F(BackupFileTest, ReadingRules) {
    const std::string stamp = "20240131235959";
    // The cases show three grades of treatment. Capitals, blanks, comments and extra fields are
    // accepted and do not ask for a rewrite. An encoded IDNA host or a missing or impossible time
    // stamp is repaired, which does ask for one. A bad port, an empty host, a control character or
    // too few fields drops the line, also with a rewrite, and the lines after it are still read.
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> entries;  // main|port|backup|port as read
        bool rewrite;
        bool freshStamp;  // the entry got the current time
    } cases[] = {
        {"good line", "a.org|1|b.org|2|" + stamp + "\n", {"a.org|1|b.org|2"}, false, false},
        {"byte-order mark", "\xEF\xBB\xBF" "a.org|1|b.org|2|" + stamp + "\n", {"a.org|1|b.org|2"}, false, false},
        {"comments, blanks, CR LF", "# c\r\n; c\r\n\r\n  \r\n a.org | 1 | b.org | 2 | " + stamp + " \r\n",
         {"a.org|1|b.org|2"}, false, false},
        {"no end of line", "a.org|1|b.org|2|" + stamp, {"a.org|1|b.org|2"}, false, false},
        {"capitals lower-cased", "A.ORG|1|B.Org|2|" + stamp + "\n", {"a.org|1|b.org|2"}, false, false},
        {"UTF-8 host", "\xd1\x82.org|1|b.org|2|" + stamp + "\n", {"\xd1\x82.org|1|b.org|2"}, false, false},
        {"IDNA host", "xn--e1aybc.org|1|b.org|2|" + stamp + "\n",
         {"\xd1\x82\xd0\xb5\xd1\x81\xd1\x82.org|1|b.org|2"}, true, false},
        {"four fields", "a.org|1|b.org|2\n", {"a.org|1|b.org|2"}, true, true},
        {"time not a date", "a.org|1|b.org|2|20241399000000\n", {"a.org|1|b.org|2"}, true, true},
        {"time too short", "a.org|1|b.org|2|2024\n", {"a.org|1|b.org|2"}, true, true},
        {"port 0 dropped", "a.org|0|b.org|2|" + stamp + "\nc.org|3|d.org|4|" + stamp + "\n",
         {"c.org|3|d.org|4"}, true, false},
        {"port 65536 dropped", "a.org|1|b.org|65536|" + stamp + "\n", {}, true, false},
        {"port not a number", "a.org|x1|b.org|2|" + stamp + "\n", {}, true, false},
        {"empty backup host", "a.org|1||2|" + stamp + "\n", {}, true, false},
        {"three fields", "a.org|1|b.org\n", {}, true, false},
        {"control character", "a.org|1|b\x01.org|2|" + stamp + "\n", {}, true, false},
        {"extra fields kept quiet", "a.org|1|b.org|2|" + stamp + "|x|y\n", {"a.org|1|b.org|2"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(file_, c.content);
        TBackupServerArray entries;
        // Set to the wrong answer beforehand, so a loader that leaves the flag alone fails in each
        // case.
        bool rewrite = !c.rewrite;
        LoadBackupServerFile(file_, entries, rewrite);
        EXPECT_EQ(rewrite, c.rewrite);
        std::vector<std::string> got;
        for (const auto& e : entries)
            got.push_back(A(e.MainHost) + "|" + std::to_string(e.MainPort) + "|" + A(e.BackupHost) + "|" +
                          std::to_string(e.BackupPort));
        EXPECT_EQ(got, c.entries);
        for (const auto& e : entries) {
            EXPECT_TRUE(IsStamp(e.TimeStamp)) << e.TimeStamp;
            // A fresh stamp depends on the clock, so just its form is checked; otherwise the stamp
            // must come through unchanged.
            if (!c.freshStamp) {
                EXPECT_EQ(e.TimeStamp, stamp);
            }
        }
    }
    // A missing file reads as empty.
    TBackupServerArray entries{{}};
    bool rewrite = true;
    LoadBackupServerFile(dir_ + "/none.dat", entries, rewrite);
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(rewrite);
}

TEST_F(BackupFileTest, LookupRules) {
    // The order and stamps are chosen to tell the rules apart. The entry for other.org has the
    // newest stamp of all, so a look-up of main.org that ignored the host when comparing stamps
    // would return it. The two 2023 entries are equal, so only their order in the file decides
    // between them.
    Put(file_,
        Header() +
            "main.org|8100|exact.org|1|20200101000000\n"
            "main.org|8200|newer.org|2|20230101000000\n"
            "main.org|8300|older.org|3|20210101000000\n"
            "main.org|8400|tie-later.org|4|20230101000000\n"
            "other.org|8100|other-backup.org|5|20250101000000\n");
    // The host main.or checks that the whole name is compared, not a prefix. Port 8300 checks that
    // an exact port wins over an entry with a newer stamp.
    struct Case {
        const char* host;
        int32_t port;
        bool found;
        const char* backup;
        int32_t backupPort;
    } cases[] = {
        {"main.org", 8100, true, "exact.org", 1},
        {"MAIN.Org", 8300, true, "older.org", 3},      // ASCII case ignored, exact port first
        {"main.org", 9999, true, "newer.org", 2},      // newest; the first of equal stamps
        {"other.org", 1, true, "other-backup.org", 5},
        {"unknown.org", 8100, false, "", 0},
        {"main.or", 8100, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        // These values cannot come from the file, so they show that a miss leaves both outputs
        // unwritten.
        std::string backup = "untouched";
        int32_t port = -1;
        EXPECT_EQ(Find(c.host, c.port, backup, port), c.found);
        if (c.found) {
            EXPECT_EQ(backup, c.backup);
            EXPECT_EQ(port, c.backupPort);
        } else {
            EXPECT_EQ(backup, "untouched");
            EXPECT_EQ(port, -1);
        }
    }
    // A host that differs beyond ASCII does not match.
    Put(file_, Header() + "\xc3\xa4.org|1|b.org|2|20200101000000\n");
    std::string backup;
    int32_t port = 0;
    // The two names differ only in the case of a letter outside ASCII (U+00C4 and U+00E4), which
    // is not folded. The next look-up differs from the entry in ASCII letters only and succeeds.
    EXPECT_FALSE(Find("\xc3\x84.org", 1, backup, port));
    EXPECT_TRUE(Find("\xc3\xa4.ORG", 1, backup, port));
}

TEST_F(BackupFileTest, AFileThatNeedsItIsRewrittenOnLookupAndSave) {
    const std::string good = "keep.org|1|b.org|2|20200101000000\n";
    // The port of 0 and the encoded host each call for a rewrite; by the reading rules above, the
    // byte-order mark alone would not.
    Put(file_, "\xEF\xBB\xBF" + good + "bad.org|0|b.org|2|20200101000000\nxn--e1aybc.org|3|c.org|4|20200101000000\n");
    std::string backup;
    int32_t port = 0;
    EXPECT_TRUE(Find("keep.org", 1, backup, port));
    // The look-up of an untouched entry has cleaned the whole file: the header is added, the mark
    // and the bad line are gone, and the encoded host is written as UTF-8. The old stamps are
    // kept, because repairing a host does not make its entry newer.
    EXPECT_EQ(Get(file_), Header() + good + "\xd1\x82\xd0\xb5\xd1\x81\xd1\x82.org|3|c.org|4|20200101000000\n");
    // The entry is now found under its decoded name, which is also how it stands in the file.
    EXPECT_TRUE(Find("\xd1\x82\xd0\xb5\xd1\x81\xd1\x82.org", 3, backup, port));
    EXPECT_EQ(backup, "c.org");

    // A save for a host given with capitals updates its entry in place.
    SaveBackupServerEntry(system_, u"KEEP.ORG", u"new.org", 1, 9);
    TBackupServerArray entries;
    bool rewrite = false;
    LoadBackupServerFile(file_, entries, rewrite);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].MainHost, u"keep.org");
    EXPECT_EQ(entries[0].BackupHost, u"new.org");
    EXPECT_EQ(entries[0].BackupPort, 9);
    // Updating an entry renews its stamp, which matters for look-ups that fall back to the newest
    // entry of a host.
    EXPECT_NE(entries[0].TimeStamp, "20200101000000");
    // Another port of the same host is an entry of its own.
    SaveBackupServerEntry(system_, u"keep.org", u"x.org", 2, 3);
    LoadBackupServerFile(file_, entries, rewrite);
    EXPECT_EQ(entries.size(), 3u);
}

TEST_F(BackupFileTest, ALineTheWriterWouldRefuseIsDroppedAndBlocksNoSave) {
    const std::string good = "c.org|3|d.org|4|20200101000000\n";
    // The overlong cases hide a separator in a two-byte sequence: C0 8D gives 0 * 64 + 13, a CR;
    // C0 8A gives 10, an LF; C1 BC gives 1 * 64 + 60 = 124, the bar. The raw line holds no such
    // byte inside the host, so splitting it into lines and fields does not notice; the character
    // appears only when the host is decoded.
    struct Case {
        const char* name;
        std::string damaged;
    } cases[] = {
        {"CR in the main host", "a\rb.org|1|b.org|2|20200101000000\n"},
        {"overlong CR in a host", "a.org|1|b\xC0\x8D\xC3\xA4.org|2|20200101000000\n"},
        {"overlong LF in a host", "a.org|1|\xC3\xA4\xC0\x8A.org|2|20200101000000\n"},
        {"overlong bar in a host", "a.org|1|\xC3\xA4\xC1\xBC.org|2|20200101000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The good line stands before the damaged one, so that its bytes can be compared at a
        // fixed place after the save.
        Put(file_, Header() + good + c.damaged);
        std::string backup;
        int32_t port = 0;
        EXPECT_FALSE(Find("a.org", 1, backup, port));
        EXPECT_TRUE(Find("c.org", 3, backup, port));
        // The save writes out all the entries it has loaded, so a damaged one that was kept would
        // make the writer refuse and block an unrelated host.
        const auto r = test::Catch([&] { SaveBackupServerEntry(system_, u"e.org", u"f.org", 5, 6); });
        EXPECT_FALSE(r.raised) << r.message;
        const std::string content = Get(file_);
        // The neighbour of the dropped line must survive byte for byte, its old stamp included.
        EXPECT_EQ(content.substr(0, Header().size() + good.size()), Header() + good);
        EXPECT_EQ(content.find('\r', Header().size()), std::string::npos);
        EXPECT_TRUE(Find("e.org", 5, backup, port));
        EXPECT_EQ(backup, "f.org");
    }
}

TEST_F(BackupFileTest, RefusalsAndTheFileNameSetting) {
    SaveBackupServerEntry(system_, u"a.org", u"b.org", 1, 2);
    const std::string before = Get(file_);
    // Written as given, these hosts would change the meaning of the file. The first would make the
    // line a.org|1|evil.org|1|x.org|2|..., which reads back as backup evil.org with port 1 and
    // x.org in the place of the stamp. The second would end the line early and start another
    // entry, for x.org.
    struct Case {
        const char* name;
        const char16_t* main;
        const char16_t* backup;
    } cases[] = {
        {"bar in the announced backup", u"a.org", u"evil.org|1|x.org"},
        {"line break in the backup", u"a.org", u"evil.org\nx.org|1|y.org|2|20200101000000"},
        {"bar in the main host", u"a|b", u"b.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = test::Catch([&] { SaveBackupServerEntry(system_, c.main, c.backup, 1, 2); });
        EXPECT_TRUE(r.raised);
        // The message has to name the file concerned, and the refusal must come before anything on
        // disk has changed.
        EXPECT_NE(r.message.find(file_), std::string::npos) << r.message;
        EXPECT_EQ(Get(file_), before);
    }

    // An empty file-name setting: the look-up says no, the save names the fault.
    system_.BackupServersFileName.clear();
    std::string backup;
    int32_t port = 0;
    EXPECT_FALSE(Find("a.org", 1, backup, port));
    // Unlike the look-up, which treats a missing name as nothing found, the save must raise, or
    // the caller would believe the entry was stored.
    EXPECT_EQ(test::MessageOf([&] { SaveBackupServerEntry(system_, u"a.org", u"b.org", 1, 2); }),
              "no file name");
    // A relative setting lives in the working folder.
    system_.BackupServersFileName = u"sub/servers.dat";
    ::mkdir((dir_ + "/sub").c_str(), 0700);
    // Both folders in system_ are the same here, so this shows that the name is resolved against
    // that folder, not the process's current one.
    SaveBackupServerEntry(system_, u"a.org", u"b.org", 1, 2);
    EXPECT_TRUE(Find("a.org", 1, backup, port));
    EXPECT_NE(Get(dir_ + "/sub/servers.dat").find("a.org|1|b.org|2|"), std::string::npos);
}

// Mode 0640 is chosen because it differs from the 0600 of a newly created file. A rewrite that put
// a new file in place without carrying the mode over would be caught.
TEST_F(BackupFileTest, AnExistingFileKeepsItsMode) {
    Put(file_, Header());
    ::chmod(file_.c_str(), 0640);
    SaveBackupServerEntry(system_, u"a.org", u"b.org", 1, 2);
    EXPECT_EQ(Mode(file_), 0640u);
}

}  // namespace
}  // namespace nuv
