/*
 * Drives the command line parser TGetopt one option at a time: a call to Next fills OptOpt,
 * OptArg, IsLong and LongOptName, returns false when the options are over, and throws
 * EGetoptException on bad input. Parsing stops at the first word that is not an option or after a
 * double dash, and the words left over are then found in NonOptions. The parse and error tables
 * share the option set of MainParser; later tests build their own where they need one.
 */
#include "foundation/nuv_tgetopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nuv;

namespace {

using Args = std::vector<AnsiString>;

// The program's own option set.
TGetopt MainParser(Args args) {
    // A colon after a letter means that the option needs a value; h, u and p are plain flags. The
    // long names below only map to these letters, so --config needs a value because c does.
    TGetopt g("r:c:w:m:9:hup", {}, std::move(args));
    const std::pair<const char*, char> longs[] = {
        {"pidfile", 'p'}, {"deli", 'r'}, {"delimiter", 'r'}, {"utf", 'u'},
        {"utf8", 'u'},    {"cfg", 'c'},  {"config", 'c'},    {"width", 'w'},
        {"meter", 'm'},   {"audio-init-catch-std", '9'},     {"help", 'h'},
    };
    for (const auto& [name, c] : longs) g.AddLongOption(name, c);
    return g;
}

struct Seen {
    char opt;
    AnsiString arg;
};

// Runs the parser to the end and returns the options seen.
std::vector<Seen> Drain(TGetopt& g) {
    std::vector<Seen> seen;
    // The limit of 100 ends the loop if Next never returns false. Each option is copied at once,
    // since the next call overwrites OptOpt and OptArg.
    for (int guard = 0; guard < 100 && g.Next(); ++guard) seen.push_back({g.OptOpt, g.OptArg});
    return seen;
}

struct ParseCase {
    const char* name;
    Args args;
    std::vector<Seen> options;
    Args nonOptions;
};

class GetoptParse : public testing::TestWithParam<ParseCase> {};

TEST_P(GetoptParse, OptionsThenNonOptions) {
    const ParseCase& c = GetParam();
    TGetopt g = MainParser(c.args);
    const std::vector<Seen> seen = Drain(g);
    ASSERT_EQ(seen.size(), c.options.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].opt, c.options[i].opt) << "option " << i;
        EXPECT_EQ(seen[i].arg, c.options[i].arg) << "option " << i;
    }
    EXPECT_EQ(g.NonOptions, c.nonOptions);
    // The end is sticky: asking again changes nothing.
    EXPECT_FALSE(g.Next());
    EXPECT_EQ(g.NonOptions, c.nonOptions);
}

// In a group, flags are taken letter by letter until one needs a value, which gets the rest of the
// word or, if nothing is left, the next word: -hcfile is h and then c with "file". Only the first
// double dash is consumed; a second one is an ordinary word. The row names become test names, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, GetoptParse,
    testing::Values(
        ParseCase{"Empty", {}, {}, {}},
        ParseCase{"CommandOnly", {"run"}, {}, {"run"}},
        ParseCase{"SeparateValue", {"-c", "my.cfg", "run"}, {{'c', "my.cfg"}}, {"run"}},
        ParseCase{"AttachedValue", {"-cmy.cfg"}, {{'c', "my.cfg"}}, {}},
        ParseCase{"LongWithEquals", {"--config=x", "run"}, {{'c', "x"}}, {"run"}},
        ParseCase{"LongSeparate", {"--config", "x", "run"}, {{'c', "x"}}, {"run"}},
        ParseCase{"LongAlias", {"--cfg=a", "--delimiter", ";", "--utf8"},
                  {{'c', "a"}, {'r', ";"}, {'u', ""}}, {}},
        ParseCase{"ExtraDashesOnLongName", {"---help"}, {{'h', ""}}, {}},
        ParseCase{"Grouped", {"-hu", "x"}, {{'h', ""}, {'u', ""}}, {"x"}},
        ParseCase{"GroupEndsInValue", {"-huc", "f", "go"}, {{'h', ""}, {'u', ""}, {'c', "f"}},
                  {"go"}},
        ParseCase{"GroupRestIsValue", {"-hcfile"}, {{'h', ""}, {'c', "file"}}, {}},
        ParseCase{"DoubleDashEnds", {"--", "-h"}, {}, {"-h"}},
        ParseCase{"DoubleDashAfterOption", {"-h", "--", "--", "x"}, {{'h', ""}}, {"--", "x"}},
        ParseCase{"SingleDashIsNonOption", {"-", "-h"}, {}, {"-", "-h"}},
        ParseCase{"SingleCharNonOption", {"a", "-h"}, {}, {"a", "-h"}},
        ParseCase{"EmptyArgIsNonOption", {"", "-h"}, {}, {"", "-h"}},
        ParseCase{"StopsAtCommandWord", {"-u", "mute", "-h", "--config=x"}, {{'u', ""}},
                  {"mute", "-h", "--config=x"}},
        ParseCase{"ValueMayLookLikeOption", {"-c", "-", "cmd"}, {{'c', "-"}}, {"cmd"}},
        ParseCase{"EmptyEqualsTakesNextWord", {"--width=", "80"}, {{'w', "80"}}, {}}),
    [](const testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

struct ErrorCase {
    const char* name;
    Args args;
    int okBefore;  // options returned before the error
    const char* message;
    // The option is reported without dashes or value, and the argument is the whole word as given:
    // --nope=1 reports "nope" and "--nope=1".
    AnsiString option;
    AnsiString argument;
};

class GetoptError : public testing::TestWithParam<ErrorCase> {};

TEST_P(GetoptError, RaisesWithItsTextAndPlace) {
    const ErrorCase& c = GetParam();
    TGetopt g = MainParser(c.args);
    for (int i = 0; i < c.okBefore; ++i) ASSERT_TRUE(g.Next());
    try {
        g.Next();
        // FAIL returns from the test, so it is reached only when Next did not throw.
        FAIL() << "no exception";
    } catch (const EGetoptException& e) {
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_STREQ(e.ClassName(), "EGetoptException");
        EXPECT_EQ(e.Option, c.option);
        EXPECT_EQ(e.Argument, c.argument);
    }
}

// A required value is not taken from a word that looks like an option, so -c followed by -h
// raises, although a single dash is accepted as a value. In a group the error comes only when its
// letter is reached: -hz returns h first. The colon is syntax in the option string and never an
// option itself.
INSTANTIATE_TEST_SUITE_P(
    Table, GetoptError,
    testing::Values(
        ErrorCase{"MissingAtEnd", {"-c"}, 0, "Required argument missing!", "c", "-c"},
        ErrorCase{"MissingBeforeOption", {"-c", "-h"}, 0, "Required argument missing!", "c", "-c"},
        ErrorCase{"MissingGrouped", {"-hc"}, 1, "Required argument missing!", "c", "-hc"},
        ErrorCase{"LongMissing", {"--config"}, 0, "Required argument missing!", "config",
                  "--config"},
        ErrorCase{"LongMissingBeforeOption", {"--width", "--help"}, 0,
                  "Required argument missing!", "width", "--width"},
        ErrorCase{"UnknownLong", {"--nope=1"}, 0,
                  "Invalid long command line option encountered!", "nope", "--nope=1"},
        ErrorCase{"LongIsCaseSensitive", {"--Help"}, 0,
                  "Invalid long command line option encountered!", "Help", "--Help"},
        ErrorCase{"UnknownShort", {"-x"}, 0, "Invalid command line option encountered!", "x",
                  "-x"},
        ErrorCase{"UnknownInGroup", {"-hz"}, 1, "Invalid command line option encountered!", "z",
                  "-hz"},
        ErrorCase{"ColonIsNoOption", {"-:"}, 0, "Invalid command line option encountered!", ":",
                  "-:"},
        ErrorCase{"FlagWithValue", {"--help=yes"}, 0, "This long parameter expects no arguments!",
                  "help", "--help=yes"}),
    [](const testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST(Getopt, LongOptionsOfTheirOwnUseHasArg) {
    // The last number of an entry says whether it takes an argument: 0 none, 1 required, 2
    // optional. The 0 in the middle means there is no short letter, so OptOpt is 0 and LongOptName
    // has to tell the options apart.
    TLongopts longs = {{"flag", 0, 0}, {"need", 0, 1}, {"maybe", 0, 2}};
    TGetopt g("h", longs, Args{"--flag", "--need", "v", "--maybe=m", "--maybe", "-h", "cmd"});

    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptOpt, 0);
    EXPECT_TRUE(g.IsLong);
    EXPECT_EQ(g.LongOptName, "flag");
    EXPECT_EQ(g.OptArg, "");

    ASSERT_TRUE(g.Next());
    EXPECT_TRUE(g.IsLong);
    EXPECT_EQ(g.LongOptName, "need");
    EXPECT_EQ(g.OptArg, "v");

    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.LongOptName, "maybe");
    EXPECT_EQ(g.OptArg, "m");

    // Optional and followed by an option: no argument, no error.
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.LongOptName, "maybe");
    EXPECT_EQ(g.OptArg, "");

    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptOpt, 'h');
    EXPECT_FALSE(g.IsLong);
    // The name from the --maybe before it must not linger after a short option.
    EXPECT_EQ(g.LongOptName, "");

    EXPECT_FALSE(g.Next());
    EXPECT_EQ(g.NonOptions, Args{"cmd"});
}

TEST(Getopt, LongMappedToShortIsNotLong) {
    TGetopt g = MainParser({"--help"});
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptOpt, 'h');
    // IsLong is false although the word was written in long form, because the name was mapped to a
    // letter. Callers can switch on OptOpt alone for such options; LongOptName still holds the
    // name used.
    EXPECT_FALSE(g.IsLong);
    EXPECT_EQ(g.LongOptName, "help");
}

TEST(Getopt, ShortOptionalArgument) {
    // Two colons make the value optional: attached text is the value, while -o before another
    // option or at the end gives an empty OptArg instead of an error.
    TGetopt g("o::x", {}, Args{"-ofoo", "-o", "-x", "-o"});
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptArg, "foo");
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptOpt, 'o');
    EXPECT_EQ(g.OptArg, "");
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptOpt, 'x');
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptArg, "");
    EXPECT_FALSE(g.Next());
}

TEST(Getopt, FirstMatchInTheTableWins) {
    TLongopts longs = {{"dup", 'a', 0}, {"dup", 'b', 0}};
    TGetopt g("ab", longs, Args{"--dup"});
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptOpt, 'a');
}

TEST(Getopt, FromArgcArgvSkipsProgramName) {
    // The array has no null pointer at its end, so the count of 5 alone bounds the reading.
    const char* argv[] = {"tressel", "-c", "f.cfg", "daemon", "x"};
    TGetopt g("c:", {}, 5, argv);
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(g.OptArg, "f.cfg");
    EXPECT_FALSE(g.Next());
    EXPECT_EQ(g.NonOptions, (Args{"daemon", "x"}));
}

TEST(Getopt, NonOptionsAreTrimmedOnRequest) {
    TGetopt g = MainParser({"  mute\t", "\x01 x \r\n"});
    EXPECT_FALSE(g.Next());
    EXPECT_EQ(g.NonOptions[0], "  mute\t");  // stored as given
    EXPECT_EQ(g.GetNonOption(0), "mute");
    EXPECT_EQ(g.GetNonOption(1), "x");
    // An index out of range gives an empty string, which looks the same as an empty word; the size
    // of NonOptions tells them apart.
    EXPECT_EQ(g.GetNonOption(2), "");
    EXPECT_EQ(g.GetNonOption(-1), "");
}

}  // namespace
