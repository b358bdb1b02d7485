/*
 * Checks the DTMF command engine from configuration text to action. Item lists are parsed into a
 * TKAVCLIDtmfState, single digits with millisecond ticks are fed to HandleDtmfDigit, and whatever
 * matches is compared as text, deferred as a server or network switch, or run as a script. Time
 * comes in as a parameter, so time-outs are exercised without sleeping. The script tests start
 * real processes in a temporary folder, and the last test synthesises tones with sox and sends
 * them through the real decoder into the same digit entry.
 */
#include "engine/nuv_kav_cli_dtmf.h"

#include "audio/nuv_unaDTMF.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_process_run.h"
#include "foundation/nuv_types.h"
#include "tests/support/arg_script.h"
#include "tests/support/peers.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

std::string A(const UnicodeString& s) { return UnicodeToUtf8Iconv(s); }
UnicodeString U(const std::string& s) { return Utf8DecodeRtl(s); }

// Comparing through DtmfCommandToText checks order, fields and normalised spelling together: an
// item typed as "12:R" must come back as "12:RESET", since the text form carries the full keyword.
std::vector<std::string> Texts(const TKAVCLIDtmfCommands& list) {
    std::vector<std::string> out;
    for (const TKAVCLIDtmfCommand& c : list) out.push_back(A(DtmfCommandToText(c)));
    return out;
}

// The first accepted code wins, whichever is longer: after "12", "123" is refused because keying
// 1, 2 would already match, and after "123", "23" is refused because both would end on the same
// digit. Only accepted items block others, so "2:sta" leaves "23" free. Keywords come in fixed
// spellings, not free prefixes: N, NET and NETWORK load, NETW does not. Ports tolerate surrounding
// blanks but not 0, 65536 or trailing letters, and relative scripts resolve against the folder
// passed in, so "../up.sh" under /opt/kav becomes /opt/up.sh.
TEST(DtmfCommandList, ParsesItemsAndSkipsWhatDoesNotQualify) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> loaded;
    } cases[] = {
        {"a code inside a later one skips the later", "12:NETWORK:Net1;123:RESET", {"12:NETWORK:Net1"}},
        {"a code around an earlier one is skipped too", "123:R;23:R;1234:R", {"123:RESET"}},
        {"star and hash codes both load", "*1:R;#1:N:Net2", {"*1:RESET", "#1:NETWORK:Net2"}},
        {"lower-case keyword and code", "a1:connect:voice.example:5200:Net",
         {"A1:CONNECT:voice.example:5200:Net"}},
        {"connect with port 0 or without network", "1:C:h:0:Net;2:C:h:5200;3:C:h:5200: ;4:C::5200:Net",
         {}},
        {"connect with a port that is no port", "1:C:h:65536:N;2:C:h:80a:N;3:C:h: 80 :N",
         {"3:CONNECT:h:80:N"}},
        {"status in the middle is skipped, the rest loads", "1:RESET;2:STATUS;3:N:Net3",
         {"1:RESET", "3:NETWORK:Net3"}},
        {"a skipped status item blocks no later code", "2:sta;23:R;4:S", {"23:RESET"}},
        {"blanks and empty items", " ; 4 : RESET ;; 5 : NET : Net 5 ;", {"4:RESET", "5:NETWORK:Net 5"}},
        {"unknown, missing or abbreviated keyword", "5:FOO;6;7:;8:NETW:N;9:EXECUT:x", {}},
        {"network and script must be named", "6:NET:;7:E: ", {}},
        {"a code that cannot be keyed blocks nothing", "x1:R;E2:R;\u01311:R;1:R", {"1:RESET"}},
        {"empty code", ":RESET;  :N:Net", {}},
        {"keywords of every kind", "1:RES;2:N:x;3:NETWORK:y;4:CONN:h:1:z;5:EXECUTE:/bin/true",
         {"1:RESET", "2:NETWORK:x", "3:NETWORK:y", "4:CONNECT:h:1:z", "5:EXECUTE:/bin/true"}},
        {"script resolved against the program's folder", "9:EXEC:bin/run me.sh;8:E:../up.sh",
         {"9:EXECUTE:/opt/kav/bin/run me.sh", "8:EXECUTE:/opt/up.sh"}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVCLIDtmfCommands list{TKAVCLIDtmfCommand{}};  // replaced, not added to
        SetDtmfCommands(list, U(c.text), u"/opt/kav");
        EXPECT_EQ(Texts(list), c.loaded);
    }
}

TEST(DtmfCommandList, KindOutsideTheEnumerationIsRefused) {
    TKAVCLIDtmfCommand c;
    c.Code = "1";
    // The cast forges a kind that no parsed item could carry, to reach the branch that raises
    // instead of returning text.
    c.Kind = static_cast<TKAVCLIDtmfCommandKind>(5);
    const test::Raised r = test::Catch([&] { DtmfCommandToText(c); });
    EXPECT_EQ(r.className, "EInvalidDTMFCommandCode");
    EXPECT_EQ(r.message, "Invalid DTMF command code");

    // STATUS still has a text form although SetDtmfCommands never loads it, so the refusal above
    // concerns only unknown kinds.
    c.Kind = dck_STATUS;
    EXPECT_EQ(A(DtmfCommandToText(c)), "1:STATUS");
}

// Digits keyed at given ticks; after each, the command that matched ("" for
// none). '!' is a TX request (ends the entry), '?' the main loop's time-out
// check.
TEST(DtmfDigitEntry, MatchesTheEndOfTheKeyedDigits) {
    struct Step {
        char digit;
        // Milliseconds after the case's startTick, not after the previous step.
        uint32_t at;
        const char* match;
    };
    struct Case {
        const char* name;
        const char* list;
        int32_t timeoutSeconds;
        uint32_t startTick;
        std::vector<Step> steps;
    } cases[] = {
        {"5 star 1 matches star-1", "*1:R;#1:N:Net", 15, 1000, {{'5', 0, ""}, {'*', 300, ""}, {'1', 600, "*1:RESET"}}},
        {"hash-1 beside star-1", "*1:R;#1:N:Net", 15, 1000, {{'#', 0, ""}, {'1', 300, "#1:NETWORK:Net"}}},
        {"just inside the time-out", "12:R", 15, 1000, {{'1', 0, ""}, {'2', 14999, "12:RESET"}}},
        {"a digit after the time-out starts a new entry", "12:R", 15, 1000, {{'1', 0, ""}, {'2', 15000, ""}}},
        {"the loop's check ends the entry", "12:R", 2, 1000,
         {{'1', 0, ""}, {'?', 2000, ""}, {'2', 2001, ""}, {'1', 2100, ""}, {'2', 2200, "12:RESET"}}},
        {"the time-out counts from the first digit", "123:R", 2, 1000,
         {{'1', 0, ""}, {'2', 1900, ""}, {'3', 2000, ""}}},
        {"a TX request ends the entry", "12:R", 15, 1000, {{'1', 0, ""}, {'!', 100, ""}, {'2', 200, ""}}},
        {"a match ends the entry", "12:R;21:R", 15, 1000,
         {{'1', 0, ""}, {'2', 100, "12:RESET"}, {'1', 200, ""}, {'1', 300, ""}, {'2', 400, "12:RESET"}}},
        {"the tick wraps inside an entry", "12:R", 15, 0xFFFFFF00u, {{'1', 0, ""}, {'2', 1000, "12:RESET"}}},
        {"digits that match nothing", "12:R", 15, 1000, {{'3', 0, ""}, {'4', 100, ""}, {'D', 200, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVCLIDtmfState s;
        SetDtmfCommands(s.DtmfCommands, U(c.list), u"/opt/kav");
        s.SetDtmfTimeout(c.timeoutSeconds);
        for (const Step& st : c.steps) {
            SCOPED_TRACE(std::string(1, st.digit) + " at +" + std::to_string(st.at));
            // Unsigned addition wraps on purpose: 0xFFFFFF00 + 1000 gives 744, and the entry must
            // still count 1000 ms as elapsed, not a huge or negative span.
            const uint32_t now = c.startTick + st.at;
            if (st.digit == '!') {
                s.EndDtmfEntry();
                continue;
            }
            // A '?' step expects the entry to be closed afterwards, so it may stand only where the
            // time-out has already been reached. The match field is not looked at for '?' and '!'
            // steps.
            if (st.digit == '?') {
                s.CheckDtmfTimeout(now);
                EXPECT_FALSE(s.DtmfCollecting);
                continue;
            }
            const TKAVCLIDtmfCommand* m = s.HandleDtmfDigit(st.digit, now);
            EXPECT_EQ(m ? A(DtmfCommandToText(*m)) : std::string(), st.match);
        }
    }
}

// The parser drops STATUS items, so the command is pushed straight into the list to show that the
// digit matcher refuses it by itself.
TEST(DtmfDigitEntry, StatusNeverMatchesEvenInAHandMadeList) {
    TKAVCLIDtmfState s;
    TKAVCLIDtmfCommand status;
    status.Kind = dck_STATUS;
    status.Code = "7";
    s.DtmfCommands.push_back(status);
    EXPECT_EQ(s.HandleDtmfDigit('7', 0), nullptr);
    EXPECT_FALSE(s.DeferredPending);
}

// A negative value selects the default (15 s, 2000 ms) instead of the lower bound, while 0 s is
// raised to 1. The ranges are 1 to 60 s and 500 to 300000 ms; the last row shows that values
// inside them pass unchanged.
TEST(DtmfDigitEntry, TimeoutAndReconnectIntervalAreClamped) {
    struct Case {
        int32_t in, seconds, reconnectIn, reconnect;
    } cases[] = {{-1, 15, -1, 2000}, {0, 1, 100, 500}, {61, 60, 400000, 300000}, {20, 20, 1500, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        TKAVCLIDtmfState s;
        s.SetDtmfTimeout(c.in);
        s.SetDtmfReconnectInterval(c.reconnectIn);
        EXPECT_EQ(s.DtmfTimeout, c.seconds);
        EXPECT_EQ(s.DtmfTimeoutMs, c.seconds * 1000);
        EXPECT_EQ(s.DtmfReconnectInterval, c.reconnect);
    }
}

TEST(DtmfDeferredSwitch, NetworkKeepsTheServerConnectNamesItsOwnAndTheLastMatchWins) {
    TKAVCLIDtmfState s;
    SetDtmfCommands(s.DtmfCommands, u"51:N:Net5;52:C:other.example:5300:Net6;53:R", u"/");
    TKAVCLIDtmfCommand taken;
    EXPECT_FALSE(s.TakeDeferredDtmf(taken));

    const TKAVCLIDtmfCommand* m = nullptr;
    // Each digit overwrites m, so only the result of the final digit is kept; the assertion after
    // the loop guards the dereference.
    for (char d : std::string("51")) m = s.HandleDtmfDigit(d, 0);
    ASSERT_NE(m, nullptr);
    // A NETWORK command names no server, so the caller supplies the current one to be stored
    // beside the new network.
    s.DeferDtmfCommand(*m, u"voice.example", 5200);
    ASSERT_TRUE(s.DeferredPending);
    EXPECT_EQ(A(s.DeferredServer), "voice.example");
    EXPECT_EQ(s.DeferredPort, 5200);
    EXPECT_EQ(A(s.DeferredNetwork), "Net5");

    for (char d : std::string("52")) m = s.HandleDtmfDigit(d, 100);
    ASSERT_NE(m, nullptr);
    // Deferred again before the first was taken: the pending switch is replaced, not queued. The
    // same current server is passed, but CONNECT must keep its own other.example:5300.
    s.DeferDtmfCommand(*m, u"voice.example", 5200);

    ASSERT_TRUE(s.TakeDeferredDtmf(taken));
    EXPECT_FALSE(s.DeferredPending);
    EXPECT_EQ(A(DtmfCommandToText(taken)), "52:CONNECT:other.example:5300:Net6");
    // Taking clears the pending mark, so a switch is carried out once.
    EXPECT_FALSE(s.TakeDeferredDtmf(taken));

    for (char d : std::string("53")) m = s.HandleDtmfDigit(d, 200);
    ASSERT_NE(m, nullptr);
    // RESET has nowhere to switch to and is refused by an exception, which must not leave a
    // half-filled switch pending.
    EXPECT_EQ(test::Catch([&] { s.DeferDtmfCommand(*m, u"h", 1); }).className, "EInvalidDTMFCommandCode");
    EXPECT_FALSE(s.DeferredPending);
}

// As the daemon runs: SIGCHLD ignored, so a script started without waiting
// is reaped by the kernel and leaves nothing behind.
class DtmfScript : public test::TempDirTest {
protected:
    DtmfScript() : TempDirTest("dtmf_script") {}
    void SetUp() override {
        TempDirTest::SetUp();
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ign, &oldChld_);
    }
    void TearDown() override {
        // The disposition is process-wide. Left ignored, it would break later tests that need a
        // child's exit code, because waiting then fails with ECHILD.
        sigaction(SIGCHLD, &oldChld_, nullptr);
        TempDirTest::TearDown();
    }

private:
    struct sigaction oldChld_ {};
};

TEST_F(DtmfScript, StartsWithCodeConfigAndPidAndQuotesABlankInTheLog) {
    const std::string script = P("run me.sh");
    test::WriteArgsScript(script, P("args"));
    TKAVCLIDtmfState s;
    SetDtmfCommands(s.DtmfCommands, U("*9:EXEC:run me.sh"), U(dir_));
    const TKAVCLIDtmfCommand* m = nullptr;
    for (char d : std::string("*9")) m = s.HandleDtmfDigit(d, 0);
    ASSERT_NE(m, nullptr);

    UnicodeString line;
    ASSERT_TRUE(RunDtmfScript(*m, u"/etc/kav client.cfg", 4321, line));
    // Quotes appear only in the log line, around arguments holding a blank; the script itself must
    // receive the bare argument, as the check of its recorded arguments shows.
    EXPECT_EQ(A(line), "EXEC: \"" + script + "\" *9 \"/etc/kav client.cfg\" 4321");
    // RunDtmfScript returns without waiting for the script, so the arguments may be read only once
    // the file has appeared.
    ASSERT_TRUE(test::WaitForFile(P("args")));
    EXPECT_EQ(test::ReadArgs(P("args")), (std::vector<std::string>{"*9", "/etc/kav client.cfg", "4321"}));
}

TEST_F(DtmfScript, AScriptThatCannotStartIsAnExecError) {
    TKAVCLIDtmfCommand c;
    c.Kind = dck_EXECUTE;
    c.Code = "1";
    c.Script = U(P("missing.sh"));
    UnicodeString line;
    EXPECT_FALSE(RunDtmfScript(c, u"kav.cfg", 1, line));
    const std::string text = A(line);
    // rfind with position 0 is a prefix test. The rest of the message is left open except that it
    // must name the script's path.
    EXPECT_EQ(text.rfind("ERROR: EXEC: ", 0), 0u) << text;
    EXPECT_NE(text.find(P("missing.sh")), std::string::npos) << text;
}

// Keys made by sox as a radio user sends them (100 ms tones at 0.3 of full
// scale, 100 ms apart), decoded by the audio thread's decoder and fed to the
// entry with the tick their samples stand for.
class DtmfFromTones : public test::TempDirTest {
protected:
    DtmfFromTones() : TempDirTest("dtmf_tones") {}

    // False when sox could not make a tone.
    bool AddKeys(const std::string& keys) {
        test::WriteScript(P("tone.sh"),
                          "exec sox -n -r 8000 -b 16 -c 1 -e signed-integer -L -t raw \"$1\" "
                          "synth 0.1 sine \"$2\" sine \"$3\" remix 1v0.3,2v0.3\n");
        static const char* const rows[4] = {"697", "770", "852", "941"};
        static const char* const cols[4] = {"1209", "1336", "1477", "1633"};
        // Stored column by column, four keys each, so i % 4 picks the row tone and i / 4 the
        // column tone. For '5', i is 5, giving 770 and 1336 Hz. Letters must be upper case here;
        // an unknown key returns false.
        const std::string table = "147*2580369#ABCD";
        for (char k : keys) {
            const size_t i = table.find(k);
            if (i == std::string::npos) return false;
            const std::string raw = P("key.raw");
            UnicodeString error;
            int32_t exitCode = -1;
            if (RunProgramAndWait(error, U(P("tone.sh")), 3, {U(raw), U(rows[i % 4]), U(cols[i / 4])},
                                  &exitCode) != 0 ||
                exitCode != 0)
                return false;
            std::ifstream in(raw, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // Samples are little-endian, low byte first: 0x34, 0x12 becomes 0x1234. Without the
            // casts to uint8_t a negative char would sign-extend and overwrite the high byte. An
            // odd last byte is ignored.
            for (size_t b = 0; b + 1 < bytes.size(); b += 2)
                samples_.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[b]) |
                                                        (static_cast<uint8_t>(bytes[b + 1]) << 8)));
            Pause(100);
        }
        return true;
    }
    // At 8000 samples a second one millisecond is 8 samples, so 100 ms adds 800 zeros.
    void Pause(int ms) { samples_.insert(samples_.end(), static_cast<size_t>(ms) * 8, 0); }

    // Every match as the count of digits decoded so far and its text.
    std::vector<std::pair<int, std::string>> Run(TKAVCLIDtmfState& s) {
        std::vector<std::pair<int, std::string>> matches;
        unaDspDTMFDecoder d;
        d.ResetDecoder();
        int digits = 0;
        size_t pos = 0;
        // pos is captured by reference, so a digit gets the tick at which the block being written
        // starts. Blocks of 320 samples make that 40 ms steps, fine enough for a time-out of a
        // second.
        d.OnDigit = [&](char c, float) {
            ++digits;
            const uint32_t tick = 5000 + static_cast<uint32_t>(pos / 8);
            // Checked before the digit is handled, so an entry that ran out during silence is
            // closed first.
            s.CheckDtmfTimeout(tick);
            if (const TKAVCLIDtmfCommand* m = s.HandleDtmfDigit(c, tick))
                matches.emplace_back(digits, A(DtmfCommandToText(*m)));
        };
        for (; pos < samples_.size(); pos += 320)
            d.WriteI(samples_.data() + pos, static_cast<int32_t>(std::min<size_t>(320, samples_.size() - pos)));
        return matches;
    }

    // Grows with each AddKeys and Pause call, so their order is the timeline that Run plays.
    std::vector<int16_t> samples_;
};

TEST_F(DtmfFromTones, DecodedKeysMatchConfiguredCodesAndAPauseEndsTheEntry) {
    UnicodeString error;
    int32_t exitCode = -1;
    const bool sox = RunProgramAndWait(error, u"sox", 1, {u"--version"}, &exitCode) == 0 && exitCode == 0;
    TRESSEL_NEED_PEER(sox, "sox is not installed");

    TKAVCLIDtmfState s;
    SetDtmfCommands(s.DtmfCommands, u"*1:R;#ab:connect:second.example:5300:Net2;D0:N:Net3", u"/");
    s.SetDtmfTimeout(1);
    Pause(200);
    ASSERT_TRUE(AddKeys("5*1#ABD"));
    // D starts at 1400 ms and the next 0 at 2800 ms, past the 1 s limit. Were D kept, "D0" would
    // match at digit 8; instead it matches at digit 10, at the end of "0D0".
    Pause(1200);  // the D is forgotten: the next 0 starts a new entry
    ASSERT_TRUE(AddKeys("0D0"));
    const std::vector<std::pair<int, std::string>> want = {
        {3, "*1:RESET"}, {6, "#AB:CONNECT:second.example:5300:Net2"}, {10, "D0:NETWORK:Net3"}};
    EXPECT_EQ(Run(s), want);
}

}  // namespace
}  // namespace nuv
