// Command table, option parsing, command resolution and the printed texts.
#include "app/nuv_kav_cli_cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "foundation/nuv_ansi_unicode_converter.h"

namespace nuv {
namespace {

// Converts to UTF-8 so that texts can be compared with narrow literals and shown readably when a
// check fails.
std::string U8(const UnicodeString& s) {
    TAnsiUnicodeConverter c;
    c.SetCharset(u"UTF-8");
    return c.UnicodeToAnsi(s);
}

// Runs a printer into a memory stream and returns what it wrote.
template <class F>
std::string Capture(F print) {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    print(f);
    // buf and size are only certain to be up to date after a flush or close, so the stream is
    // closed before they are read. The buffer belongs to the caller and is freed after the copy.
    std::fclose(f);
    std::string out(buf, size);
    std::free(buf);
    return out;
}

TEST(CommandTable, CodesNamesAndAliasesAreConsistent) {
    std::set<std::u16string> names;
    for (int i = 0; i < kCommandCount; ++i) {
        // A command's code is its position in the table plus one, so inserting a record in the
        // middle shifts the codes of those behind it.
        EXPECT_EQ(kCommandTable[i].Code, i + 1);
        // insert reports false for a name already in the set, which makes a repeated canonical
        // name fail here.
        EXPECT_TRUE(names.insert(kCommandTable[i].Name).second);
        // Every canonical name is an alias of its own command.
        EXPECT_EQ(FindCommandAlias(kCommandTable[i].Name), kCommandTable[i].Code);
    }
    std::set<std::u16string> words;
    for (const auto& a : kCommandAliases) {
        words.insert(a.Word);
        // An alias must lead to an existing record; the assertion ends the test at the first one
        // that doesn't.
        ASSERT_NE(FindCommandRecord(a.Code), nullptr);
    }
    // The set counts different words, so a word listed twice counts once. Adding or removing an
    // alias means changing this number.
    EXPECT_EQ(words.size(), 192u);
}

// Looks each command up by an alias, which needn't be its canonical name, and compares its
// complete flag word.
TEST(CommandTable, FlagWordsOfSampleCommands) {
    struct Case {
        const char16_t* word;
        uint8_t code;
        std::vector<int> bits;
    } cases[] = {
        {u"checkrate", kc_checkrate, {5, 6, 7, 9, 13, 14, 15, 31}},
        {u"deamon", kc_daemon, {1, 4, 11, 26, 29, 32, 33, 34, 40}},
        {u"nostdout", kc_run, {1, 4, 11, 26, 29, 32, 33, 34, 40}},
        {u"debug", kc_debug, {1, 11, 26, 29, 32, 33, 34, 40}},
        {u"tempclientmove", kc_movetemp, {1, 2, 3, 5, 6, 7, 9, 10, 13, 14, 15, 29, 30, 35, 36, 39}},
        {u"clientid", kc_serverid, {2, 5, 31, 38}},
        {u"paramdelete", kc_delparameter, {5, 9, 10, 13, 14, 15, 17}},
        {u"help", kc_help, {2, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.word));
        // Has to stop the test on a mismatch, because the flags compared below belong to the
        // expected code and would say nothing about the word.
        ASSERT_EQ(FindCommandAlias(c.word), c.code);
        uint64_t want = 0;
        // The listed numbers are combined into one mask and compared for equality, so a surplus
        // flag fails just as a missing one does: {2, 32} must give CmdFlag(2) | CmdFlag(32) and
        // nothing else.
        for (int b : c.bits) want |= CmdFlag(b);
        EXPECT_EQ(FindCommandRecord(c.code)->Flags, want);
    }
}

std::vector<AnsiString> Words(std::initializer_list<const char*> w) {
    return std::vector<AnsiString>(w.begin(), w.end());
}

// Runs each row through both stages, parsing the options and then resolving the command from what
// is left. A row may fail in either stage, and an empty error column demands an empty error text,
// not just any failure. The rows also fix that an option after the command word is an ordinary
// parameter: "debug -c" resolves with "-c" as its configuration.
TEST(CommandLine, ParseAndResolve) {
    struct Case {
        const char* name;
        std::vector<AnsiString> args;
        bool parsed;
        bool resolved;
        uint8_t code;
        const char16_t* error;
        const char16_t* config;  // the configuration parameter, when resolved
    } cases[] = {
        {"no words means debug", {}, true, true, kc_debug, u"", u""},
        {"capitals are unknown", Words({"DAEMON"}), true, false, 0, u"", u""},
        {"demon runs the daemon", Words({"demon"}), true, true, kc_daemon, u"", u""},
        {"-w 0", Words({"-w", "0", "audiolevel"}), false, false, 0, u"Invalid width value", u""},
        {"-w word", Words({"-w", "wide"}), false, false, 0, u"Invalid width value", u""},
        {"-u twice", Words({"-u", "--utf8"}), false, false, 0, u"Multiple charset definitions", u""},
        {"valid -w, unknown word", Words({"-w", "40", "nonsense"}), true, false, 0, u"", u""},
        {"unknown option", Words({"-x", "debug"}), false, false, 0, u"", u""},
        {"missing value", Words({"debug", "-c"}), true, true, kc_debug, u"", u"-c"},
        {"-c without value", Words({"-c"}), false, false, 0, u"", u""},
        {"-h wins over later words", Words({"-h", "mute", "x", "y", "z"}), true, true, kc_help, u"", u""},
        {"mute without client", Words({"mute"}), true, false, 0, u"", u""},
        {"mute with a configuration", Words({"mute", "ID1", "my.cfg"}), true, true, kc_mute, u"", u"my.cfg"},
        {"mute with config and -c", Words({"-c", "a.cfg", "mute", "ID1", "my.cfg"}), true, false, 0,
         u"Ambiguous config file name", u""},
        {"-c before daemon", Words({"-c", " a.cfg ", "daemon"}), true, true, kc_daemon, u"", u""},
        {"mutetemp 1H 30M", Words({"mutetemp", "1H 30M", "ID1"}), true, true, kc_mutetemp, u"", u""},
        {"mutetemp no duration", Words({"mutetemp", "soon", "ID1"}), true, false, 0, u"Invalid time", u""},
        {"setparameter empty value", Words({"setparameter", "Auth", "Password", ""}), true, true,
         kc_setparameter, u"", u""},
        {"setparameter missing value", Words({"setparameter", "Auth", "Password"}), true, false, 0, u"", u""},
        {"serverid needs one", Words({"serverid"}), true, false, 0, u"", u""},
        {"getparameter with config", Words({"getparam", "A", "B", "c.cfg"}), true, true, kc_getparameter,
         u"", u"c.cfg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets new options, so no flag or error text carries over from the row before.
        TKAVCLICommandLineOptions o;
        int32_t count = -1;
        const bool parsed = ParseCommandLineOptions(c.args, count, o);
        EXPECT_EQ(parsed, c.parsed);
        if (!parsed) {
            EXPECT_EQ(U8(o.ErrorText), U8(c.error));
            // Nothing is left to resolve after a failed parse, so the code and config columns of
            // such rows are not looked at.
            continue;
        }
        uint8_t code = 0;
        UnicodeString name;
        uint64_t flags = 0;
        // Uses the word count and the options just filled by the parser, so the two calls belong
        // together in this order.
        const bool resolved = ResolveCommand(count, o, code, name, flags);
        EXPECT_EQ(resolved, c.resolved);
        // Resolving can fail with a message or without one: "mutetemp soon ID1" gives "Invalid
        // time", while "mute" without a client leaves the text empty.
        EXPECT_EQ(U8(o.ErrorText), U8(c.error));
        if (resolved) {
            EXPECT_EQ(code, c.code);
            // The name returned is the canonical one of the record, not the alias typed, as with
            // "demon" for the daemon command.
            EXPECT_EQ(U8(name), U8(FindCommandRecord(c.code)->Name));
            // This is the configuration given as a command parameter. With "-c a.cfg" before
            // "daemon" it stays empty.
            EXPECT_EQ(U8(ConfigParameterOf(o, flags)), U8(c.config));
        }
    }
}

TEST(CommandLine, OptionValues) {
    TKAVCLICommandLineOptions o;
    int32_t count = 0;
    // Covers flags alone, options with values and the words after them in one line. The assertion
    // is needed because the checks below read what the parser has stored.
    ASSERT_TRUE(ParseCommandLineOptions(
        Words({"-p", "--deli", "\\x09", "-w", "80", "-m", "q", "-9", "x y", "-c", "  /etc/k.cfg ",
               "mutetemp", "1H 30M", "ID"}),
        count, o));
    EXPECT_EQ(o.PidFileFlag, 1);
    EXPECT_EQ(o.DelimiterGiven, 1);
    // The argument is the four characters \x09, which the parser turns into one tab.
    EXPECT_EQ(o.Delimiter, u'\t');
    EXPECT_EQ(o.Width, 80);
    EXPECT_EQ(o.MeterFlag, 1);
    EXPECT_EQ(U8(o.AudioInitCatchStd), "x y");
    // The blanks around the file name in the argument are gone.
    EXPECT_EQ(U8(o.ConfigFileName), "/etc/k.cfg");
    // Only the command and its two parameters are counted; the options and their values are not.
    EXPECT_EQ(count, 3);
    uint8_t code = 0;
    UnicodeString name;
    uint64_t flags = 0;
    ASSERT_TRUE(ResolveCommand(count, o, code, name, flags));
    // Time is checked after resolving, which reads the duration parameter: 1H 30M is 3600 + 1800 =
    // 5400 seconds.
    EXPECT_EQ(o.Time, 5400);
}

TEST(CommandLine, UsageBlockAndHelp) {
    // Title and error text are passed by pointer and both are optional. The first call gives both;
    // the second passes null for each, which drops the title line and the colon with the text
    // after it.
    const UnicodeString title = ProgramTitle();
    const UnicodeString error = u"Invalid time";
    EXPECT_EQ(Capture([&](std::FILE* f) { PrintUsageError(f, nullptr, u"tressel", &title, &error); }),
              U8(title) +
                  "\nERROR: wrong command or flags or parameters: Invalid time\n"
                  "Command line format:\n"
                  "  tressel [flags ...] [command [parameters ...]]\n"
                  "Use \"help\" command for full help\n");
    EXPECT_EQ(Capture([&](std::FILE* f) { PrintUsageError(f, nullptr, u"tr", nullptr, nullptr); }),
              "ERROR: wrong command or flags or parameters\n"
              "Command line format:\n"
              "  tr [flags ...] [command [parameters ...]]\n"
              "Use \"help\" command for full help\n");

    const std::string help = Capture([&](std::FILE* f) { PrintFullHelp(f, nullptr, u"tressel"); });
    EXPECT_EQ(kFullHelpLineCount, 85);  // plus the two-line format block: the 86 items
    // rfind with position 0 can match only at the very start, so this checks how the help begins.
    EXPECT_EQ(help.rfind("Command line format:\n  tressel [flags ...]", 0), 0u);
    struct Line {
        const char* text;
    } lines[] = {
        {"\nFlags:\n -w, --width <width> - width of scale for audiolevel, audiolevelgain and serverlevel "
         "commands\n"},
        {"\n checkinput interfacetype:devicename[:inputwire] [config] - check input wires; input audio "
         "must be set\n     example: checkinput COM:/dev/cuau0\n"},
        {"\n setparameter <section> <parameter> \"new text value\" [config] - set \"new text value\" for "
         "<parameter> in <section>\n"},
        {"\n carrieroff [config] - turn carrier off with radio infterface CTRL\n"},
        {"\n uptime [config] - show uptime for running daemon\n serverid <email> - calculate Quillmar "
         "server ID for <email>\n"},
    };
    // Most of the texts start and end with a line break, so a match covers whole lines; the one
    // with an example also fixes the indented line below it.
    for (const auto& l : lines) {
        SCOPED_TRACE(l.text);
        EXPECT_NE(help.find(l.text), std::string::npos);
    }
    // 61 is the length of this last line with its leading blank and its line break, so nothing may
    // follow it. A change to the text needs a new number.
    EXPECT_EQ(help.substr(help.size() - 61), " serverid <email> - calculate Quillmar server ID for <email>\n");
    // Commands without a help line.
    for (const char* word : {" connstatus", " talkstatus", " move ", " movetemp", " commandport", " amplitudeport"})
        EXPECT_EQ(help.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace nuv
