/*
 * Drives the INI class through real files in a scratch folder: a test writes bytes, loads them
 * into an object, reads or edits, and then compares the bytes on disk or a fresh load. Destroying
 * a modified object saves it, so most tests hold the object in an inner scope and look at the file
 * after that scope has closed. Calls that should fail are run through Catch, which hands back the
 * class name and message for comparison. One group forks a process that saves in a loop and is
 * killed, to show that a save is all or nothing. The last tests cover the string list, the raw
 * byte conversions and the text line reader on their own.
 */
#include "foundation/nuv_inifile_utf8.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "tests/support/kill_rounds.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

class IniTest : public test::TempDirTest {
protected:
    IniTest() : TempDirTest("nuv_ini") {}
    // The base runs first because path_ is built from dir_.
    void SetUp() override {
        TempDirTest::SetUp();
        path_ = dir_ + "/kavconsole.cfg.unix";
    }
    // The configuration file itself; Put(path, content) and Get(path) for others.
    using TempDirTest::Put;
    // Declaring this one-argument form would hide the inherited two-argument Put it calls, which
    // is why the using-declaration above is needed.
    void Put(const AnsiString& content) const { Put(path_, content); }
    AnsiString Content() const { return Get(path_); }

    AnsiString path_;
};

using test::Catch;
using test::Raised;

// Passed as the default to ReadRaw, which tells an absent key from one with an empty value; no
// test file may use this text as a value.
const UnicodeString kMissing = u"<missing>";

// The environment variable wins over the compiled-in folder. The test is for null, so a variable
// that is set but empty still counts and gives "/ini/" plus the name.
std::string DataPath(const std::string& name) {
    const char* dir = std::getenv("TRESSEL_TEST_DATA");
    return std::string(dir != nullptr ? dir : TRESSEL_TEST_DATA_DIR) + "/ini/" + name;
}

// ---- Loading ------------------------------------------------------------------

TEST_F(IniTest, LineRules) {
    struct Case {
        const char* what;
        AnsiString file;
        const char16_t* section;
        const char16_t* key;
        UnicodeString raw;  // kMissing when absent
    } cases[] = {
        {"byte order mark on line 1", "\xEF\xBB\xBF[Auth]\nUser=a\n", u"Auth", u"User", u"a"},
        {"mark on line 2 hides the header", "[A]\n\xEF\xBB\xBF[B]\nk=v\n", u"A", u"k", u"v"},
        {"mark on line 2: no section B", "[A]\n\xEF\xBB\xBF[B]\nk=v\n", u"B", u"k", kMissing},
        {"key and value spacing", "[S]\n  Callsign  =  X1Y \n", u"S", u"Callsign", u"  X1Y "},
        {"tab before '='", "[S]\nKey\t=v\n", u"S", u"Key", u"v"},
        {"first '=' splits", "[S]\nk=a=b\n", u"S", u"k", u"a=b"},
        {"empty value", "[S]\nk=\n", u"S", u"k", u""},
        {"'=' first is ignored", "[S]\n=x\n", u"S", u"", kMissing},
        {"no '=' is ignored", "[S]\nlonely\n", u"S", u"lonely", kMissing},
        {"before any section", "k=v\n[S]\n", u"S", u"k", kMissing},
        {"comment ';'", "[S]\n ;k=v\n", u"S", u";k", kMissing},
        {"comment '#'", "[S]\n\t#k=v\n", u"S", u"#k", kMissing},
        {"no comment after a value", "[S]\nk=v ; note\n", u"S", u"k", u"v ; note"},
        {"text after ']'", "[S] trailing\nk=v\n", u"S", u"k", u"v"},
        {"lone '[' keeps the section", "[S]\n[\nk=v\n", u"S", u"k", u"v"},
        {"'[' without ']' keeps the section", "[S]\n[Other\nk=v\n", u"S", u"k", u"v"},
        {"repeated key: last wins", "[S]\nKey=1\nkey=2\n", u"S", u"KEY", u"2"},
        {"sections merge ignoring case", "[ Radio ]\na=1\n[x]\n[radio]\nb=2\n", u"RADIO", u"b",
         u"2"},
        {"CR LF", "[S]\r\nk=v\r\n", u"S", u"k", u"v"},
        {"CR CR LF", "[S]\r\nk=v\r\r\n", u"S", u"k", u"v"},
        {"last line without LF", "[S]\nk=v", u"S", u"k", u"v"},
        {"TAB allowed", "[S]\nk=a\tb\n", u"S", u"k", u"a\tb"},
        {"UTF-8", "[S]\nName=\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n", u"S", u"name",
         u"\u041f\u0440\u0438\u0432\u0435\u0442"},
    };
    for (const auto& c : cases) {
        Put(c.file);
        TIniFileUTF8 ini(path_, true);
        EXPECT_EQ(ini.ReadRaw(c.section, c.key, kMissing), c.raw) << c.what;
        // Loading must not count as an edit, or the destructor would rewrite a file that was
        // merely read.
        EXPECT_FALSE(ini.Modified);
    }
}

// The second header and the second "key" merge into the first ones, so the spellings "Radio" and
// "Key" stay while the value becomes 2. Blanks inside the brackets are not part of the name.
TEST_F(IniTest, NamesKeepTheirFirstSpelling) {
    Put("[ Radio ]\nKey=1\n[radio]\nkey=2\nother=3\n");
    TIniFileUTF8 ini(path_, true);
    ASSERT_EQ(ini.Sections.Count(), 1);
    EXPECT_EQ(ini.Sections.Get(0), u"Radio");
    // Each entry of Sections carries its list of keys as the attached object, hence the cast.
    auto* keys = static_cast<TUnicodeStringList*>(ini.Sections.GetObject(0));
    ASSERT_EQ(keys->Count(), 2);
    EXPECT_EQ(keys->Get(0), u"Key");
    EXPECT_EQ(ini.ReadRaw(u"radio", u"KEY", u""), u"2");
}

TEST_F(IniTest, BadLinesAreReportedWithTheirNumber) {
    struct Case {
        // A counted string rather than a char pointer, since one row holds a zero byte. Its length
        // of 10 is given by hand: 4 bytes for the header line, then k, =, a, the zero, b and LF.
        AnsiString file;
        const char* cls;
        const char* message;
    } cases[] = {
        {"[S]\n\n;c\n\n\n\nk=\x0Bv\n", "EIniFileUTF8ExceptionInvalidCharacters",
         "Invalid characters on text line 7"},
        {"[S]\nk=v\n[  ]\n", "EIniFileUTF8ExceptionWrongFormat", "Wrong format on text line 3"},
        {"[S]\nk=a\rb\n", "EIniFileUTF8ExceptionInvalidCharacters",
         "Invalid characters on text line 2"},
        {AnsiString("[S]\nk=a\0b\n", 10), "EIniFileUTF8ExceptionInvalidCharacters",
         "Invalid characters on text line 2"},
        {"[S]\n; comment \x1F\n", "EIniFileUTF8ExceptionInvalidCharacters",
         "Invalid characters on text line 2"},
        {"[S]\nk=v\nx=a\x04y\nz=1\n", "EIniFileUTF8ExceptionInvalidCharacters",
         "Invalid characters on text line 3"},
        {"[S]\nk=v\n\x04", "EIniFileUTF8ExceptionInvalidCharacters",
         "Invalid characters on text line 3"},
    };
    for (const auto& c : cases) {
        Put(c.file);
        // The constructor throws, so the object never exists and no destructor runs that could
        // save over the refused file.
        Raised r = Catch([&] { TIniFileUTF8 ini(path_, true); });
        EXPECT_EQ(r.className, c.cls) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(IniTest, MissingFile) {
    {
        // With false a missing file gives an empty, unloaded object; leaving the scope unmodified
        // must not create the file.
        TIniFileUTF8 ini(path_, false);
        EXPECT_FALSE(ini.Loaded);
        EXPECT_EQ(ini.Sections.Count(), 0);
    }
    EXPECT_TRUE(Entries().empty());  // nothing to save, nothing created
    Raised r = Catch([&] { TIniFileUTF8 ini(path_, true); });
    EXPECT_EQ(r.className, "EFileExceptionOpenError");
    EXPECT_EQ(r.message,
              "error [2] of opening file \"" + path_ + "\": " + AnsiString(std::strerror(ENOENT)));
}

TEST_F(IniTest, ReadErrorRaisesInsteadOfLoadingPart) {
    // A folder opens for reading but every read fails: the loader must
    // report it, not start from an empty (or partial) file that a later
    // save would write back.
    fs::create_directories(path_);
    // The flag excuses a file that is absent, not one that cannot be read, so both values must
    // raise the same error.
    for (bool mustExist : {true, false}) {
        Raised r = Catch([&] { TIniFileUTF8 ini(path_, mustExist); });
        EXPECT_EQ(r.className, "EFileException");
        EXPECT_EQ(r.message, "error [" + std::to_string(EISDIR) + "] of reading file \"" + path_ +
                                 "\": " + AnsiString(std::strerror(EISDIR)));
    }
}

// ---- Typed readers -------------------------------------------------------------------

TEST_F(IniTest, StringReaders) {
    // The blanks around the values are deliberate: the readers below differ in which side they
    // trim and in what they do when nothing is left.
    Put("[S]\nsp=  X1Y \nempty=\nblank=   \nnum=  42 \n");
    TIniFileUTF8 ini(path_, true);
    EXPECT_EQ(ini.ReadString(u"S", u"sp", u"d"), u"X1Y");
    EXPECT_EQ(ini.ReadStringTrimLeft(u"S", u"sp", u"d"), u"X1Y ");
    EXPECT_EQ(ini.ReadString(u"S", u"empty", u"d"), u"d");
    // The default comes back untrimmed here but trimmed for the absent key in the next line. Both
    // fit one order of steps: take the raw value or the default, trim it, and if nothing is left
    // return the default as given. That also explains the three blanks two lines down.
    EXPECT_EQ(ini.ReadString(u"S", u"blank", u" d "), u" d ");
    EXPECT_EQ(ini.ReadString(u"S", u"none", u" d "), u"d");
    EXPECT_EQ(ini.ReadString(u"S", u"none", u"   "), u"   ");
    EXPECT_EQ(ini.ReadStringTrimLeft(u"S", u"none", u"  d "), u"d ");
    // Unlike ReadString, an empty value is a valid result here and does not fall back to the
    // default.
    EXPECT_EQ(ini.ReadStringTrimLeft(u"S", u"empty", u"d"), u"");
    // The first default stands for an absent key, the second for a value that is empty after
    // trimming.
    EXPECT_EQ(ini.ReadStringDefaults(u"S", u"none", u"m", u"e"), u"m");
    EXPECT_EQ(ini.ReadStringDefaults(u"S", u"blank", u"m", u"e"), u"e");
    EXPECT_EQ(ini.ReadStringDefaults(u"S", u"sp", u"m", u"e"), u"X1Y");
    // The three defaults are, in order, for an absent key, a blank value and text that is no
    // number: "X1Y" gives 3.
    EXPECT_EQ(ini.ReadIntegerEx(u"S", u"num", 1, 2, 3), 42);
    EXPECT_EQ(ini.ReadIntegerEx(u"S", u"none", 1, 2, 3), 1);
    EXPECT_EQ(ini.ReadIntegerEx(u"S", u"blank", 1, 2, 3), 2);
    EXPECT_EQ(ini.ReadIntegerEx(u"S", u"sp", 1, 2, 3), 3);
    EXPECT_EQ(ini.ReadRaw(u"none", u"sp", u"d"), u"d");
}

TEST_F(IniTest, NumberAndBooleanReaders) {
    Put("[S]\nyes=yes\ntwo=2\nzero=0\nmaybe=maybe\nbig=2147483648\nneg= -7 \n"
        "i64=9223372036854775807\noff= off\nf=1.5\nfc=1,5\nexp=-2.5e3\ninf=inf\n");
    TIniFileUTF8 ini(path_, true);
    struct BoolCase {
        const char16_t* key;
        // def is chosen opposite to the expected result where the value decides. "maybe" appears
        // with both defaults, which shows that an unknown word yields the default and not a fixed
        // answer.
        bool def, viaBool, viaBoolOrInt;
    } bools[] = {
        {u"yes", false, true, true},     {u"two", false, true, true},
        {u"zero", true, false, false},   {u"maybe", true, true, true},
        {u"maybe", false, false, false}, {u"none", true, true, true},
        {u"off", true, false, true},  // untrimmed " off" is neither a number nor a word
    };
    for (const auto& c : bools) {
        EXPECT_EQ(ini.ReadBool(u"S", c.key, c.def), c.viaBool);
        EXPECT_EQ(ini.ReadBoolOrInteger(u"S", c.key, c.def), c.viaBoolOrInt);
    }
    EXPECT_EQ(ini.ReadInteger(u"S", u"neg", 0), -7);
    // 2147483648 is one more than a 32-bit integer holds, so the default 5 comes back instead of a
    // wrapped number; ReadInt64 reads the same key in full.
    EXPECT_EQ(ini.ReadInteger(u"S", u"big", 5), 5);
    EXPECT_EQ(ini.ReadInt64(u"S", u"big", 5), 2147483648LL);
    EXPECT_EQ(ini.ReadInt64(u"S", u"i64", 5), INT64_MAX);
    EXPECT_EQ(ini.ReadInt64(u"S", u"yes", 5), 5);
    // Exactly the configured separator is accepted: "1,5" is 1.5 with the comma settings and the
    // default 9 with the dot settings, and "1.5" the other way round.
    TFormatSettings dot, comma;
    comma.DecimalSeparator = ',';
    EXPECT_FLOAT_EQ(ini.ReadFloat(u"S", u"f", 9, dot), 1.5f);
    EXPECT_FLOAT_EQ(ini.ReadFloat(u"S", u"fc", 9, comma), 1.5f);
    EXPECT_FLOAT_EQ(ini.ReadFloat(u"S", u"fc", 9, dot), 9.0f);
    EXPECT_FLOAT_EQ(ini.ReadFloat(u"S", u"f", 9, comma), 9.0f);
    EXPECT_FLOAT_EQ(ini.ReadFloat(u"S", u"exp", 9, dot), -2500.0f);
    // The word "inf" counts as no number, so callers get the default and not an infinity.
    EXPECT_FLOAT_EQ(ini.ReadFloat(u"S", u"inf", 9, dot), 9.0f);
    EXPECT_FLOAT_EQ(ini.ReadFloat(u"S", u"none", 9, dot), 9.0f);
    EXPECT_EQ(BoolToText(true), u"TRUE");
    EXPECT_EQ(BoolToText(false), u"FALSE");
    EXPECT_EQ(BoolToYesNo(true), u"Yes");
    EXPECT_EQ(BoolToYesNo(false), u"No");
}

// ---- Writing ---------------------------------------------------------------------------

TEST_F(IniTest, EditKeepsCommentsBlankLinesAndSpacing) {
    Put("; tressel configuration\n"
        "\n"
        "[Auth]\n"
        "  Callsign  =  X1Y \n"
        "# the operator\n"
        "Name=Old\n"
        "Gone=1\n"
        "\n"
        "; radio part\n"
        "[Radio]\n"
        "Ptt=COM\n"
        "\n"
        "[auth]\n"
        "City=Town\n");
    {
        TIniFileUTF8 ini(path_, true);
        // Lookup ignores case, and the line keeps its own spelling: the file ends up with "Name=",
        // not "name=".
        ini.WriteString(u"AUTH", u"name", u"New \u00c4");
        // Auth is split over two places in the file. A new key goes after the last key of the last
        // part, so Country follows City and not Callsign.
        ini.WriteString(u"Auth", u"Country", u"DE");
        // The new line goes directly after Ptt, ahead of the blank line that separates the
        // sections.
        ini.WriteString(u"Radio", u"Cos", u"VOX");
        // An unknown section is added at the end of the file with a blank line before its header.
        ini.WriteString(u"Audio", u"Card", u"0");
        EXPECT_TRUE(ini.DeleteKey(u"Auth", u"GONE"));
        // The same key again: the first call has removed it, so there is nothing left to delete
        // and the result is false.
        EXPECT_FALSE(ini.DeleteKey(u"Auth", u"Gone"));
        EXPECT_FALSE(ini.DeleteKey(u"Nope", u"x"));
        EXPECT_TRUE(ini.Modified);
    }
    EXPECT_EQ(Content(),
              "; tressel configuration\n"
              "\n"
              "[Auth]\n"
              "  Callsign  =  X1Y \n"
              "# the operator\n"
              "Name=New \xC3\x84\n"
              "\n"
              "; radio part\n"
              "[Radio]\n"
              "Ptt=COM\n"
              "Cos=VOX\n"
              "\n"
              "[auth]\n"
              "City=Town\n"
              "Country=DE\n"
              "\n"
              "[Audio]\n"
              "Card=0\n");
    TIniFileUTF8 again(path_, true);
    EXPECT_EQ(again.ReadRaw(u"Auth", u"Callsign", u""), u"  X1Y ");
    EXPECT_EQ(again.ReadRaw(u"Auth", u"Name", u""), u"New \u00c4");
}

TEST_F(IniTest, NewFileFormatAndPrivateMode) {
    // With the mask cleared, a mode of 0600 can come only from the save itself. The mask belongs
    // to the whole process, so it is put back, but not before the scope has closed and the
    // destructor has created the file.
    mode_t old = ::umask(0);
    {
        TIniFileUTF8 ini(path_, false);
        ini.WriteString(u"Empty", u"k", u"v");
        // Leaves the section without keys; its header must then not be written.
        ini.DeleteKey(u"Empty", u"k");
        ini.WriteString(u"A", u"k", u" v ");
        ini.WriteString(u"B", u"x", u"");
        // Same section and key as "A" and "k" apart from case, so this replaces the value " v "
        // and adds no line.
        ini.WriteString(u"a", u"K", u"w");
    }
    ::umask(old);
    EXPECT_EQ(Content(), "[A]\nk=w\n\n[B]\nx=\n");
    EXPECT_EQ(Mode(path_), 0600u);
    // The single entry also shows that the save left no temporary sibling behind.
    EXPECT_EQ(Entries(), (std::vector<AnsiString>{"kavconsole.cfg.unix"}));
}

TEST_F(IniTest, RewriteKeepsTheFilesMode) {
    Put("[S]\nk=1\n");
    ::chmod(path_.c_str(), 0640);
    {
        // The mode set above differs from the 0600 of a new file, so a save that replaced the file
        // without carrying its mode over would show up as 0600.
        TIniFileUTF8 ini(path_, true);
        ini.WriteString(u"S", u"k", u"2");
    }
    EXPECT_EQ(Content(), "[S]\nk=2\n");
    EXPECT_EQ(Mode(path_), 0640u);
}

TEST_F(IniTest, DeletingEveryKeyDropsTheHeaderAndRepeatedLines) {
    Put("[Only]\nk=1\n; note\n[Other]\nx=1\n[only]\nK=2\n");
    {
        TIniFileUTF8 ini(path_, true);
        // One call must remove both k=1 and K=2. If just the last line went, the earlier value
        // would come back at the next load. Both headers then have no keys and go too, while the
        // comment between them stays.
        EXPECT_TRUE(ini.DeleteKey(u"only", u"k"));
    }
    EXPECT_EQ(Content(), "; note\n[Other]\nx=1\n");
    TIniFileUTF8 ini(path_, true);
    EXPECT_EQ(ini.ReadRaw(u"Only", u"k", kMissing), kMissing);
}

TEST_F(IniTest, UnchangedObjectIsNotSaved) {
    // CR LF line ends are used so that a save that normalised them would be noticed in the byte
    // comparison.
    Put("[S]\r\nk=1\r\n");
    { TIniFileUTF8 ini(path_, true); }
    EXPECT_EQ(Content(), "[S]\r\nk=1\r\n");
}

TEST_F(IniTest, Utf8ValuesRoundTrip) {
    // The delimiters in the fifth value are harmless because everything after the first '=' is the
    // value, and the outer blanks of the fourth are kept by ReadRaw.
    const UnicodeString values[] = {
        u"\u041f\u0440\u0438\u0432\u0435\u0442",
        u"\u00e4\u00f6\u00fc \u00df",
        u"\U0001F4FB radio",
        u"  spaced  ",
        u"a=b;c#d[e]",
        u"tab\there",
        u"",
    };
    {
        TIniFileUTF8 ini(path_, false);
        // Numbers the keys k0, k1 and so on. The name has a single digit, so the table can hold at
        // most ten values, and both loops must walk it in the same order.
        int i = 0;
        for (const auto& v : values) ini.WriteString(u"\u0421\u0435\u043a\u0446\u0438\u044f",
                                                     u"k" + UnicodeString(1, u'0' + i++), v);
    }
    TIniFileUTF8 ini(path_, true);
    int i = 0;
    for (const auto& v : values)
        EXPECT_EQ(ini.ReadRaw(u"\u0421\u0435\u043a\u0446\u0438\u044f",
                              u"k" + UnicodeString(1, u'0' + i++), kMissing),
                  v);
}

TEST_F(IniTest, NamesAndValuesThatWouldBreakTheFileAreRefused) {
    Put("[S]\nk=1\n");
    {
        TIniFileUTF8 ini(path_, true);
        // Each row would change the file's structure or not load back as written: a line break
        // starts a new line, '=' in a key moves the split, ';' turns the key into a comment, and
        // ']' ends the header early. One literal is split before "b" because b is a hex digit and
        // would otherwise join the escape.
        struct Case {
            const char16_t *section, *key, *value;
            const char* cls;
        } cases[] = {
            {u"S", u"k", u"1\n[Evil]\nx=y", "EIniFileUTF8ExceptionInvalidCharacters"},
            {u"S", u"k", u"1\rx=y", "EIniFileUTF8ExceptionInvalidCharacters"},
            {u"S", u"k", u"bell\a", "EIniFileUTF8ExceptionInvalidCharacters"},
            {u"S", u"k\nx", u"1", "EIniFileUTF8ExceptionInvalidCharacters"},
            {u"S\n", u"k", u"1", "EIniFileUTF8ExceptionInvalidCharacters"},
            {u"S", u"a=b", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            {u"S", u"  ", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            {u"S", u";k", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            {u"S", u"[k", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            {u"a]b", u"k", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            {u" ", u"k", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            // The loader trims names: these would be written and never found.
            {u"\u00e9\t", u"k", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            {u" S", u"k", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            {u"S", u"key ", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            {u"S", u"\tkey", u"1", "EIniFileUTF8ExceptionWrongFormat"},
            // A lone surrogate has no UTF-8 form; it would come back as "?".
            {u"S", u"k", u"a\xD800" u"b", "EIniFileUTF8ExceptionInvalidCharacters"},
            {u"S", u"k", u"a\xDC00", "EIniFileUTF8ExceptionInvalidCharacters"},
            {u"S", u"k\xD83D", u"1", "EIniFileUTF8ExceptionInvalidCharacters"},
        };
        for (const auto& c : cases) {
            Raised r = Catch([&] { ini.WriteString(c.section, c.key, c.value); });
            EXPECT_EQ(r.className, c.cls) << r.message;
            // The refused text may itself hold a line break; the message must still stay on one
            // line.
            EXPECT_EQ(r.message.find('\n'), AnsiString::npos) << r.message;
        }
        // A refused write leaves the object unmodified, so its destructor has nothing to save and
        // the file keeps its bytes.
        EXPECT_FALSE(ini.Modified);
        EXPECT_EQ(ini.ReadRaw(u"S", u"k", u""), u"1");
    }
    EXPECT_EQ(Content(), "[S]\nk=1\n");
}

// What the file means survives a save: the fixtures under tests/data/ini are
// files on which an earlier save changed the meaning or wrote a file that
// no longer loaded.
TEST_F(IniTest, SaveKeepsWhatTheFileMeans) {
    struct Case {
        const char* fixture;
        const char* rule;
    } cases[] = {
        {"bom_on_line_2.ini", "a mark that is not skipped stays not skipped when its line comes first"},
        {"two_boms.ini", "a second mark behind the skipped one is kept"},
    };
    // Flattens the object to "section|key=value" entries in list order. The comparison of two
    // snapshots therefore also notices a changed order, not just changed values.
    auto snapshot = [](const TIniFileUTF8& ini) {
        std::vector<UnicodeString> r;
        for (int32_t s = 0; s < ini.Sections.Count(); ++s) {
            auto* keys = static_cast<TUnicodeStringList*>(ini.Sections.GetObject(s));
            for (int32_t k = 0; k < keys->Count(); ++k)
                r.push_back(ini.Sections.Get(s) + u"|" + keys->Get(k) + u"=" +
                            ini.ReadRaw(ini.Sections.Get(s), keys->Get(k), kMissing));
        }
        return r;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        SCOPED_TRACE(c.rule);
        Put(test::GetFile(DataPath(c.fixture)));
        std::vector<UnicodeString> before;
        {
            TIniFileUTF8 ini(path_, true);
            before = snapshot(ini);
            ini.UpdateFile();  // as after an edit elsewhere
        }
        {
            TIniFileUTF8 ini(path_, true);
            EXPECT_EQ(snapshot(ini), before);
            // The second round adds a real edit and lets the destructor do the saving; the
            // snapshot has to be taken after the edit so that the third load can be compared with
            // it.
            ini.WriteString(u"New", u"k", u"v");
            before = snapshot(ini);
        }
        TIniFileUTF8 ini(path_, true);
        EXPECT_EQ(snapshot(ini), before);
    }
}

TEST_F(IniTest, LeftoverSiblingOfAnInterruptedSaveIsReplaced) {
    Put("[S]\nk=1\n");
    const AnsiString sibling = dir_ + "/.kavconsole.cfg.unix.$new";
    const AnsiString victim = dir_ + "/victim";
    Put(victim, "untouched");
    // The leftover is a link to another file. Opening it for writing would follow the link and
    // overwrite the victim, so the save has to replace the link itself.
    ASSERT_EQ(::symlink(victim.c_str(), sibling.c_str()), 0);
    {
        TIniFileUTF8 ini(path_, true);
        ini.WriteString(u"S", u"k", u"2");
    }
    EXPECT_EQ(Content(), "[S]\nk=2\n");
    EXPECT_EQ(Get(victim), "untouched");
    EXPECT_EQ(Entries(), (std::vector<AnsiString>{"kavconsole.cfg.unix", "victim"}));
}

TEST_F(IniTest, FailedSaveRaisesAndKeepsTheObjectModified) {
    fs::create_directories(dir_ + "/sub");
    const AnsiString p = dir_ + "/sub/x.ini";
    Put(p, "[S]\nk=1\n");
    TIniFileUTF8 ini(p, true);
    ini.WriteString(u"S", u"k", u"2");
    // Without its folder the temporary sibling cannot be created, which is the first step of the
    // save to fail.
    fs::remove_all(dir_ + "/sub");
    Raised r = Catch([&] { ini.UpdateFile(); });
    EXPECT_EQ(r.message, "Error [2] of creating file \"" + dir_ + "/sub/.x.ini.$new\": " +
                             AnsiString(std::strerror(ENOENT)));
    // The flag must survive the failure: it records that the edit is not yet on disk, and the
    // retry below needs the same object to write it.
    EXPECT_TRUE(ini.Modified);
    fs::create_directories(dir_ + "/sub");
    ini.UpdateFile();  // works again once the folder is back
    EXPECT_FALSE(ini.Modified);
    EXPECT_EQ(Get(p), "[S]\nk=2\n");
    ini.WriteString(u"S", u"k", u"3");  // a second save edits the saved lines
    ini.WriteString(u"S", u"n", u"4");
    ini.UpdateFile();
    EXPECT_EQ(Get(p), "[S]\nk=3\nn=4\n");
}

TEST_F(IniTest, DestructorDuringUnwindingDropsItsOwnFailure) {
    fs::create_directories(dir_ + "/sub");
    const AnsiString p = dir_ + "/sub/x.ini";
    Put(p, "[S]\nk=1\n");
    try {
        TIniFileUTF8 ini(p, true);
        ini.WriteString(u"S", u"k", u"2");
        // The object is modified and can no longer be saved when the throw below destroys it. An
        // exception leaving a destructor during unwinding ends the process through std::terminate,
        // so the save error has to be swallowed and "first" must arrive.
        fs::remove_all(dir_ + "/sub");
        throw std::runtime_error("first");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

// A writer killed at any moment leaves the file old or new, never missing,
// empty or mixed.
class KilledRewriter : public IniTest {
protected:
    // A two-letter number in base 26: 0 gives KeyAa, 27 gives KeyBb and the last one used, 59,
    // gives KeyCh. Names stay distinct up to 675.
    static UnicodeString KeyName(int i) {
        return u"Key" + UnicodeString(1, u'A' + i / 26) + UnicodeString(1, u'a' + i % 26);
    }
    // Spreads the keys over four sections in turn, so 60 keys make 15 in each.
    static UnicodeString SectionName(int i) { return u"Section" + UnicodeString(1, u'A' + i % 4); }
    // Turns every value A into B or every value B into A.
    void Flip(TIniFileUTF8& ini) const {
        // The first key alone decides the direction, which works because the file holds a single
        // value throughout.
        const UnicodeString next =
            ini.ReadRaw(SectionName(0), KeyName(0), u"") == valueA_ ? valueB_ : valueA_;
        for (int i = 0; i < kKeys; ++i) ini.WriteString(SectionName(i), KeyName(i), next);
    }
    // A child that loads the file once, then edits and saves back to back,
    // writing one byte to `ready` as each save begins.
    pid_t StartRewriter(int ready[2]) const {
        // The parent returns with the read end. The child does not return into the test: it loops
        // until it is killed or leaves through _exit, which skips the exit handlers it inherited
        // from the test program.
        pid_t pid = ::fork();
        if (pid != 0) {
            ::close(ready[1]);
            return pid;
        }
        ::close(ready[0]);
        try {
            TIniFileUTF8 ini(path_, true);
            for (;;) {
                Flip(ini);
                // Sent before the save, so that the parent can aim its kill at the time in which
                // the file is being replaced.
                if (::write(ready[1], "s", 1) != 1) ::_exit(4);
                ini.UpdateFile();
            }
        } catch (...) {
        }
        ::_exit(3);
    }
    // The child is also reaped here, so none pile up over the rounds. If it ended by itself, with
    // code 3 or 4, no save was interrupted and the round counts as a failure.
    static void Stop(pid_t pid) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriter failed on its own";
    }

    static constexpr int kKeys = 60;
    // The values differ in length as well as in letters: 60 of them make 180000 bytes for A and
    // 240000 for B. A cut or mixed file thus matches neither, and a save takes long enough to be
    // hit.
    const UnicodeString valueA_ = UnicodeString(3000, u'a');
    const UnicodeString valueB_ = UnicodeString(4000, u'b');
};

TEST_F(KilledRewriter, LeavesOldOrNewContent) {
    {
        TIniFileUTF8 ini(path_, false);
        for (int i = 0; i < kKeys; ++i) ini.WriteString(SectionName(i), KeyName(i), valueA_);
    }
    const AnsiString contentA = Content();
    {
        TIniFileUTF8 ini(path_, true);
        // The second content is produced by the same edit the child runs, so its bytes are what an
        // uninterrupted save would leave.
        Flip(ini);
    }
    const AnsiString contentB = Content();
    ASSERT_NE(contentA, contentB);

    auto check = [&](int round) {
        const AnsiString now = Content();
        ASSERT_TRUE(now == contentA || now == contentB)
            << "round " << round << ": " << now.size() << " bytes";
    };
    int rounds = 0;
    test::KillInsideRewrites([this](int ready[2]) { return StartRewriter(ready); }, Stop, check, 4711,
                             std::chrono::seconds(6), rounds);
    // A fatal assertion in a helper leaves just that helper, so the test has to stop here by
    // itself.
    if (HasFatalFailure()) return;
    // Without at least one completed round the checks above would have proved nothing.
    EXPECT_GT(rounds, 0);
}

// ---- Companions -------------------------------------------------------------------------

TEST(UnicodeStringList, InsertionOrderAndCaseRules) {
    TUnicodeStringList l;
    EXPECT_EQ(l.Add(u"Beta"), 0);
    EXPECT_EQ(l.Add(u"alpha"), 1);
    // An unsorted list accepts a name that differs only in case; IndexOf then reports the first
    // match, 0, until CaseSensitive makes it 2.
    EXPECT_EQ(l.Add(u"BETA"), 2);
    EXPECT_EQ(l.IndexOf(u"beta"), 0);
    EXPECT_EQ(l.IndexOf(u"ALPHA"), 1);
    EXPECT_EQ(l.IndexOf(u"gamma"), -1);
    EXPECT_EQ(l.IndexOf(u"\u00c4"), -1);
    l.CaseSensitive = true;
    EXPECT_EQ(l.IndexOf(u"BETA"), 2);
    l.Delete(0);
    EXPECT_EQ(l.Get(0), u"alpha");

    TUnicodeStringList s;
    // Sorted changes Add as well: names go to their place regardless of case, and "ALPHA" is
    // dropped as a duplicate, which leaves four entries from five calls.
    s.Sorted = true;
    for (const char16_t* n : {u"delta", u"Alpha", u"charlie", u"bravo", u"ALPHA"}) s.Add(n);
    ASSERT_EQ(s.Count(), 4);
    EXPECT_EQ(s.Get(0), u"Alpha");
    EXPECT_EQ(s.Get(3), u"delta");
    int32_t at = -1;
    EXPECT_TRUE(s.Find(u"CHARLIE", at));
    EXPECT_EQ(at, 2);
    // On a miss the position is where the name would be inserted: "c" belongs before "charlie" at
    // 2, and "zulu" after the last entry at 4.
    EXPECT_FALSE(s.Find(u"c", at));
    EXPECT_EQ(at, 2);
    EXPECT_FALSE(s.Find(u"zulu", at));
    EXPECT_EQ(at, 4);
}

TEST(UnicodeStringList, RawBytes) {
    // Two bytes per unit, low byte first: A is 41 00 and U+0416 is 16 04. The length is explicit
    // because of the zero byte.
    EXPECT_EQ(UnicodeToRawBytes(u"A\u0416"), AnsiString("A\0\x16\x04", 4));
    // The fifth byte is half a unit and is dropped.
    EXPECT_EQ(RawBytesToUnicode(AnsiString("A\0\x16\x04\x7f", 5)), u"A\u0416");
    EXPECT_EQ(RawBytesToUnicode(""), u"");
}

TEST_F(IniTest, ReadTextLineGrowsAndStopsBeforeEot) {
    // Far longer than both the 100-byte file buffer and the initial 16 of the line, so one read
    // has to refill the first many times and grow the second.
    AnsiString longLine(20000, 'x');
    Put(longLine + "\r\r\nsecond\x04rest\nlast\r");
    TTextFile f;
    std::vector<char> buf(100);
    AssignResetTextBuf(f, path_, buf.data(), 100);
    TStringBldA line;
    line.Init(16);
    ASSERT_EQ(ReadTextLine(f, line), 0);
    EXPECT_EQ(AnsiString(line.Data, static_cast<size_t>(line.Length)), longLine);
    EXPECT_EQ(line.Data[line.Length], '\0');
    ASSERT_EQ(ReadTextLine(f, line), 0);
    EXPECT_EQ(AnsiString(line.Data, static_cast<size_t>(line.Length)), "second");
    // At a 0x04 the reader returns success with an empty line and does not advance. A caller has
    // to look at the buffer and step over the byte itself, as done below, or it would get empty
    // lines forever.
    ASSERT_EQ(ReadTextLine(f, line), 0);
    EXPECT_EQ(line.Length, 0);  // the 0x04 stays unread
    EXPECT_EQ(f.Buffer[f.BufPos], '\x04');
    ++f.BufPos;
    ASSERT_EQ(ReadTextLine(f, line), 0);
    EXPECT_EQ(AnsiString(line.Data, static_cast<size_t>(line.Length)), "rest");
    ASSERT_EQ(ReadTextLine(f, line), 0);
    // A CR is stripped only in front of an LF; here the file ends first, so it stays part of the
    // line.
    EXPECT_EQ(AnsiString(line.Data, static_cast<size_t>(line.Length)), "last\r");
    EXPECT_TRUE(EofText(f));
    TryCloseText(f);
    EXPECT_EQ(ReadTextLine(f, line), kIoErrorFileNotOpen);
    Raised r = Catch([&] { ReadTextLineOrRaise(f, line); });
    // The path is still reported although the file has been closed.
    EXPECT_EQ(r.message, "error [103] of reading file \"" + path_ + "\": File not open");
}

}  // namespace
}  // namespace nuv
