// The command-line client of the command channel against a scripted fake
// daemon on 127.0.0.1: answers to outcomes and exit codes, counted lists,
// the request lines of the builders, the printed outcome, and the owner
// check of both ends.
// ctest: threaded

#include "engine/nuv_kav_command_common.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/nuv_sock.h"
#include "tests/support/line_server.h"
#include "tests/support/loopback.h"
#include "tests/support/nobody_child.h"

namespace nuv {
namespace {

using test::LineAnswer;
using test::LineServer;

// Drives the command client over loopback sockets and checks the request line a builder sends, the
// answer made of the reply, and the text and exit code printed from that answer. SectionFor points
// the client at the scripted server's port; a test then makes its call and waits for the recorded
// line before comparing it. A call has two results, read in order: the returned error first, and
// the answer if that is zero. The last tests look up who owns the other end of a connection and
// show that a foreign owner keeps the request from being sent.
TSection_Command SectionFor(int port) {
    TSection_Command s;
    s.CommandPort = port;
    s.CommandIPVersion = ipver_4;  // the fake daemon listens on 127.0.0.1
    return s;
}

// Returns everything written to the stream so far. The flush and rewind are needed because C
// requires a flush or a repositioning between writing and reading the same stream; afterwards the
// position is at the end.
std::string ReadAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string r;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.append(buf, n);
    return r;
}

// Ties the three views of an answer together: the word the daemon sends, the text the user sees
// and the exit code. A row without a wire word is an outcome that is not sent as a word of its
// own, such as a timeout. Number 18 lies past the last known answer and must fall back to "Unknown
// answer" with exit code 16.
TEST(CommandAnswerTest, WordsTextsAndExitCodes) {
    struct Case {
        uint8_t answer;
        const char* wire;  // nullptr: none
        const char* text;
        int exit;
    } cases[] = {
        {0, "+OK\r\n", "OK", 0},
        {1, nullptr, "No answer", 16},
        {2, nullptr, "Unknown answer", 16},
        {3, "-NONET\r\n", "Wrong network", 16},
        {4, nullptr, "Wrong parameter(s)", 16},
        {5, "-NOSUPPORT\r\n", "Not supported", 20},
        {6, "-NOCLIENT\r\n", "No client online", 16},
        {7, "-FAKE\r\n", "Fake", 16},
        {8, "-DENIED\r\n", "Operation denied", 18},
        {9, "-BUSY\r\n", "Busy", 21},
        {10, "-NOTCONNECTED\r\n", "Not connected", 19},
        {11, nullptr, "Answer timed out", 16},
        {12, "-NOTADMIN\r\n", "Not admin", 18},
        {13, "-NOTOWNER\r\n", "Not owner", 18},
        {14, "-NOLIST\r\n", "No clients list mode", 20},
        {15, "-ERROR\r\n", "Operation error", 16},
        {16, "-NOMANAGER\r\n", "KAV System Manager not found", 16},
        {17, "-TOOMANYMANAGERS\r\n", "Found too many KAV System Managers", 16},
        {18, nullptr, "Unknown answer", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* w = ChannelAnswerWireWord(c.answer);
        if (c.wire) {
            ASSERT_NE(w, nullptr);
            EXPECT_STREQ(w, c.wire);
            TKAVChannelCommandAnswer a = ksca_Unknown;
            // Drops the CR LF, since the match works on the bare line: "+OK\r\n" has five
            // characters and the word keeps three.
            const std::string word(c.wire, std::strlen(c.wire) - 2);
            EXPECT_TRUE(MatchAnswerWord(word, a));
            EXPECT_EQ(a, c.answer);
            // MatchAnswerWord does not trim. The client tests below do accept blanks around a
            // word, so the trimming has to happen before the match.
            EXPECT_FALSE(MatchAnswerWord(word + " ", a)) << "the whole line must match";
        } else {
            EXPECT_EQ(w, nullptr);
        }
        EXPECT_STREQ(ChannelAnswerText(c.answer), c.text);
        EXPECT_EQ(AnswerExitCode(c.answer), c.exit);
    }
}

// Any line that starts with '+' is a success here, even "+1", whose following line is not needed.
// A minus word must be a known one, and a line without a sign is unknown. Blanks are removed
// first, so a line of blanks alone counts as no answer.
TEST(CommandClientTest, OneLineAnswers) {
    struct Case {
        const char* name;
        LineAnswer reply;
        // When this is set the call must return a non-zero error, and the answer column is not
        // compared.
        bool socketError;
        TKAVChannelCommandAnswer answer;
        int exit;
    } cases[] = {
        {"+OK", LineAnswer::Text("+OK\r\n"), false, ksca_OK, 0},
        {"+1 counts as OK", LineAnswer::Text("+1\r\n5\r\n"), false, ksca_OK, 0},
        {"any + line", LineAnswer::Text("+whatever\r\n"), false, ksca_OK, 0},
        {"blanks only", LineAnswer::Text("   \t \r\n"), false, ksca_NoAnswer, 16},
        {"busy", LineAnswer::Text("-BUSY\r\n"), false, ksca_Busy, 21},
        {"not connected", LineAnswer::Text("  -NOTCONNECTED \r\n"), false, ksca_NotConnectedToServer, 19},
        {"no list", LineAnswer::Text("-NOLIST\r\n"), false, ksca_NoListMode, 20},
        {"not admin", LineAnswer::Text("-NOTADMIN\r\n"), false, ksca_NotAdmin, 18},
        {"denied", LineAnswer::Text("-DENIED\r\n"), false, ksca_Denied, 18},
        {"unknown minus word", LineAnswer::Text("-NOPE\r\n"), false, ksca_Unknown, 16},
        {"no sign", LineAnswer::Text("OK\r\n"), false, ksca_Unknown, 16},
        {"closed without answer", LineAnswer::Close(), true, ksca_OK, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineServer server({c.reply});
        TKAVChannelCommandAnswer answer = ksca_OK;
        const int32_t err = SendCommandOne(SectionFor(server.Port()), "00M:00\r\n", answer);
        // Just zero or non-zero is compared, since the row does not say which error a closed
        // connection gives; the value is printed if the check fails.
        EXPECT_EQ(err != 0, c.socketError) << err;
        if (!c.socketError) {
            EXPECT_EQ(answer, c.answer);
        }
        std::FILE* out = std::tmpfile();
        // For the closed connection the answer is of no use, and the error alone must lead to exit
        // code 16.
        EXPECT_EQ(PrintCommandOutcome(err, answer, u"ERROR: reopen", nullptr, u"UTF-8", out), c.exit);
        std::fclose(out);
        // The server records lines on its own side, so the wait must come before Lines()[0];
        // without it the list could still be empty.
        ASSERT_TRUE(server.WaitLines(1, 5000));
        EXPECT_EQ(server.Lines()[0], "00M:00\r\n");
    }
}

// The server takes the connection but stays silent. For a one-line command this comes back as the
// error ETIMEDOUT, whereas a list command that misses a line returns 0 and ksca_AnswerTimeout.
TEST(CommandClientTest, OneLineAnswerTooLateIsASocketError) {
    LineServer server({LineAnswer::HoldOpen()});
    TKAVChannelCommandAnswer answer = ksca_OK;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SendCommandOne(SectionFor(server.Port()), "00M:00\r\n", answer), ETIMEDOUT);
    // The lower bound of 1900 ms shows that the client really waited, with some slack for the
    // clock; there is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
}

// A list reply is "+" and a decimal count, then that many lines. Unlike the one-line form, a '+'
// alone is not enough: "+a", "++2" and "+-2" are unknown answers. The lines keep their blanks, so
// " net one " arrives unchanged, while the first line is trimmed. A connection that closes before
// all the lines are there is an error and delivers none of them.
TEST(CommandClientTest, ListAnswers) {
    struct Case {
        const char* name;
        LineAnswer reply;
        bool socketError;
        TKAVChannelCommandAnswer answer;
        std::vector<std::string> lines;
    } cases[] = {
        {"+0", LineAnswer::Text("+0\r\n"), false, ksca_OK, {}},
        {"two lines kept as sent", LineAnswer::Text("+2\r\n net one \r\nb\r\n"), false, ksca_OK, {" net one ", "b"}},
        {"minus word", LineAnswer::Text("-NOLIST\r\n"), false, ksca_NoListMode, {}},
        {"unknown minus word", LineAnswer::Text("-XYZ\r\n"), false, ksca_Unknown, {}},
        {"plus letter", LineAnswer::Text("+a\r\n"), false, ksca_Unknown, {}},
        {"second sign", LineAnswer::Text("++2\r\n"), false, ksca_Unknown, {}},
        {"plus minus", LineAnswer::Text("+-2\r\n"), false, ksca_Unknown, {}},
        {"other first byte", LineAnswer::Text("2\r\n"), false, ksca_Unknown, {}},
        {"blank", LineAnswer::Text(" \r\n"), false, ksca_NoAnswer, {}},
        {"huge count refused before any line",
         LineAnswer::SendHold("+2000000000\r\n"), false, ksca_Unknown, {}},
        {"just above the bound", LineAnswer::SendHold("+100001\r\n"), false, ksca_Unknown, {}},
        {"count beyond 32 bits", LineAnswer::SendHold("+99999999999\r\n"), false, ksca_Unknown, {}},
        {"closed in the middle", LineAnswer::Text("+3\r\na\r\n"), true, ksca_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineServer server({c.reply});
        TKAVChannelCommandAnswer answer = ksca_OK;
        // Starts with an old entry, so a row that expects an empty list also proves that the call
        // clears what the caller passed in.
        TKAVChannelCommandAnswerList lines{"stale"};
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t err = SendCommandList(SectionFor(server.Port()), "00g:00\r\n", answer, lines);
        EXPECT_EQ(err != 0, c.socketError) << err;
        if (!c.socketError) {
            EXPECT_EQ(answer, c.answer);
        }
        EXPECT_EQ(lines, c.lines);
        // Refusals come at once, not after a deadline.
        if (!c.socketError && c.answer != ksca_OK) {
            // The limit lies below the 2000 ms base of the list deadline. With "+100001" a client
            // that trusted the count would wait for lines that never come, so a quick refusal
            // shows that the count was checked before reading on.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        }
    }
}

TEST(CommandClientTest, ListMissingLineTimesOutAtTheDeadline) {
    // "+2" with one line: the deadline is 2 * 10 + 2000 ms.
    LineServer server({LineAnswer::SendHold("+2\r\nonly\r\n")});
    TKAVChannelCommandAnswer answer = ksca_OK;
    TKAVChannelCommandAnswerList lines;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SendCommandList(SectionFor(server.Port()), "00g:00\r\n", answer, lines), 0);
    // A missing line is an answer and not a socket error, which is why the call above returns 0.
    // The line that did arrive is discarded: the caller gets the whole list or nothing.
    EXPECT_EQ(answer, ksca_AnswerTimeout);
    EXPECT_TRUE(lines.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(PrintCommandOutcome(0, answer, u"ERROR: list of networks", nullptr, u"UTF-8", out), 16);
    EXPECT_EQ(ReadAll(out), "ERROR: list of networks: Answer timed out\n");
    std::fclose(out);
}

TEST(CommandClientTest, ManyLinesArriveWhole) {
    std::string reply = "+5000\r\n";
    // The reply grows to 68897 bytes. TCP keeps no line borders, so a line may be split between
    // two reads and has to be joined again; checking the count and the last entry shows that
    // nothing was lost or cut on the way.
    for (int i = 0; i < 5000; ++i) reply += "network-" + std::to_string(i) + "\r\n";
    LineServer server({LineAnswer::Text(reply)});
    TKAVChannelCommandAnswer answer = ksca_Unknown;
    TKAVChannelCommandAnswerList lines;
    EXPECT_EQ(SendCommandList(SectionFor(server.Port()), "00g:00\r\n", answer, lines), 0);
    EXPECT_EQ(answer, ksca_OK);
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_EQ(lines[4999], "network-4999");
}

// Runs each builder against a live server and compares the exact bytes sent. Counts below 128 take
// two hex digits; larger ones get a mark for the number of bytes that follow, so 128 is "8180" and
// 500 is "8201F4". A time of zero or less is sent as no time, as the rows with -5 and -1 show. The
// emoji becomes a three-byte U+FFFD, which with the "a" makes the count 04, because the daemon's
// parser refuses four-byte characters.
TEST(CommandClientTest, BuildersSendTheirLines) {
    // Longer than the 500 characters a message may have, so the row shows the cut; id200 does the
    // same for the 128 characters of a recipient.
    const UnicodeString text600(600, u'x');
    const UnicodeString id200(200, u'r');
    const std::string x500 = std::string(500, 'x');
    const std::string r128 = std::string(128, 'r');
    using S = const TSection_Command&;
    using A = TKAVChannelCommandAnswer&;
    using L = TKAVChannelCommandAnswerList&;
    struct Case {
        const char* name;
        // One shape for all the builders: those that expect a one-line answer ignore the list
        // argument.
        std::function<int32_t(S, A, L)> call;
        std::string line;
    } cases[] = {
        {"network name", [](S s, A a, L l) { return BuildNetworkNameRequest(s, a, l); }, "00f:00\r\n"},
        {"networks", [](S s, A a, L l) { return BuildNetworksRequest(s, a, l); }, "00g:00\r\n"},
        {"radio status", [](S s, A a, L l) { return BuildRadioStatusRequest(s, 3, a, l); }, "00e:03\r\n"},
        {"cos disable", [](S s, A a, L) { return BuildRadioControlRequest(s, 0x82, a); }, "00e:82\r\n"},
        {"ptt enable", [](S s, A a, L) { return BuildRadioControlRequest(s, 0x41, a); }, "00e:41\r\n"},
        {"message cut to 500, recipient to 128",
         [&](S s, A a, L) { return BuildMessageRequest(s, u"", id200, text600, a); },
         "00U:00" "8180" + r128 + "8201F4" + x500 + "\r\n"},
        {"public message", [](S s, A a, L) { return BuildMessageRequest(s, u"", u"", u"hi", a); },
         "00U:000002hi\r\n"},
        {"emoji becomes U+FFFD",
         [](S s, A a, L) { return BuildMessageRequest(s, u"", u"", u"a\U0001F600", a); },
         "00U:000004a\xEF\xBF\xBD\r\n"},
        {"carrier on", [](S s, A a, L) { return BuildCarrierRequest(s, true, a); }, "00a:01\r\n"},
        {"carrier off", [](S s, A a, L) { return BuildCarrierRequest(s, false, a); }, "00a:00\r\n"},
        {"log text", [](S s, A a, L) { return BuildLogTextRequest(s, u"hello", a); }, "00W:05hello\r\n"},
        {"disconnect", [](S s, A a, L) { return BuildDisconnectRequest(s, u"", u"", a); }, "00T:0000\r\n"},
        {"mute no time", [](S s, A a, L) { return BuildMuteRequest(s, u"", u"1234", 0, a); }, "00D:00000412341\r\n"},
        {"mute 60 s", [](S s, A a, L) { return BuildMuteRequest(s, u"", u"1234", 60, a); },
         "00D:000260" "0412341\r\n"},
        {"block", [](S s, A a, L) { return BuildBlockRequest(s, u"", u"77", -5, a); }, "00E:000002771\r\n"},
        {"unmute", [](S s, A a, L) { return BuildUnmuteRequest(s, u"", u"77", a); }, "00D:000002770\r\n"},
        {"unblock", [](S s, A a, L) { return BuildUnblockRequest(s, u"", u"77", a); }, "00E:000002770\r\n"},
        {"admin add", [](S s, A a, L) { return BuildAdminAddRequest(s, u"", u"9", a); }, "00F:0001" "91\r\n"},
        {"admin del", [](S s, A a, L) { return BuildAdminDelRequest(s, u"", u"9", a); }, "00F:0001" "90\r\n"},
        {"right add", [](S s, A a, L) { return BuildRightAddRequest(s, u"", u"a@b", a); }, "00G:0003a@b1\r\n"},
        {"right del", [](S s, A a, L) { return BuildRightDelRequest(s, u"", u"a@b", a); }, "00G:0003a@b0\r\n"},
        {"right mark", [](S s, A a, L) { return BuildRightMarkRequest(s, u"", u"a@b", a); }, "00H:0003a@b1\r\n"},
        {"right unmark", [](S s, A a, L) { return BuildRightUnmarkRequest(s, u"", u"a@b", a); },
         "00H:0003a@b0\r\n"},
        {"conn enable", [](S s, A a, L) { return BuildConnEnableRequest(s, u"", a); }, "00K:001\r\n"},
        {"conn disable", [](S s, A a, L) { return BuildConnDisableRequest(s, u"", a); }, "00K:000\r\n"},
        {"conn status", [](S s, A a, L l) { return BuildConnStatusRequest(s, u"", a, l); }, "00K:00?\r\n"},
        {"talk enable", [](S s, A a, L) { return BuildTalkEnableRequest(s, u"", a); }, "00L:001\r\n"},
        {"talk disable", [](S s, A a, L) { return BuildTalkDisableRequest(s, u"", a); }, "00L:000\r\n"},
        {"talk status", [](S s, A a, L l) { return BuildTalkStatusRequest(s, u"", a, l); }, "00L:00?\r\n"},
        {"move", [](S s, A a, L) { return BuildMoveRequest(s, u"42", u"", u"Room", 300, a); },
         "00S:02420004Room82012C\r\n"},
        {"move no time", [](S s, A a, L) { return BuildMoveRequest(s, u"42", u"", u"Room", -1, a); },
         "00S:02420004Room00\r\n"},
        {"notice", [](S s, A a, L) { return BuildNoticeRequest(s, u"", u" hi ", a); }, "00I:0004 hi \r\n"},
        {"notice clear", [](S s, A a, L) { return BuildNoticeClearRequest(s, u"", a); }, "00J:00\r\n"},
        {"pid", [](S s, A a, L l) { return BuildPidRequest(s, a, l); }, "00X:00\r\n"},
        {"uptime", [](S s, A a, L l) { return BuildUptimeRequest(s, a, l); }, "00R:00\r\n"},
        {"client list", [](S s, A a, L l) { return BuildClientListRequest(s, a, l); }, "00C:00\r\n"},
        {"reopen log", [](S s, A a, L) { return BuildReopenLogRequest(s, a); }, "00M:00\r\n"},
        {"stop", [](S s, A a, L) { return BuildStopRequest(s, a); }, "00B:00\r\n"},
    };
    // "+0" suits both kinds of call: a one-line command accepts any '+' line, and a list command
    // reads a count of zero and waits for nothing more.
    LineServer server({LineAnswer::Text("+0\r\n")});
    const TSection_Command section = SectionFor(server.Port());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVChannelCommandAnswer answer = ksca_Unknown;
        TKAVChannelCommandAnswerList lines;
        EXPECT_EQ(c.call(section, answer, lines), 0);
        EXPECT_EQ(answer, ksca_OK);
        ++n;
        // The server keeps the lines of all the cases, so n has to grow with them. Waiting for the
        // n-th line makes sure that back() is this case's request and not the one before it.
        ASSERT_TRUE(server.WaitLines(n, 5000));
        EXPECT_EQ(server.Lines().back(), c.line);
    }
}

// A value the daemon's parser would refuse is stopped in the builder with -1. 0x03 is valid for a
// status request but not for a control request, so the two builders must keep separate sets.
TEST(CommandClientTest, ValuesOutsideTheTableAreNotSent) {
    LineServer server({LineAnswer::Text("+OK\r\n")});
    const TSection_Command section = SectionFor(server.Port());
    TKAVChannelCommandAnswer answer = ksca_OK;
    TKAVChannelCommandAnswerList lines;
    EXPECT_EQ(BuildRadioStatusRequest(section, 4, answer, lines), -1);
    EXPECT_EQ(BuildRadioControlRequest(section, 0x44, answer), -1);
    EXPECT_EQ(BuildRadioControlRequest(section, 0x03, answer), -1);
    // The count of connections, not of lines, shows that the builders give up before they connect.
    EXPECT_EQ(server.Accepted(), 0);
}

TEST(CommandClientTest, NoDaemonPrintsTheSocketError) {
    const test::RefusingLoopbackPort refusing;
    TSection_Command section = SectionFor(refusing.Port());
    TKAVChannelCommandAnswer answer = ksca_OK;
    const int32_t err = BuildStopRequest(section, answer);
    // The error is the plain errno value, and the printed text below is made from it.
    EXPECT_EQ(err, ECONNREFUSED);
    std::FILE* out = std::tmpfile();
    // The answer was never received, so the outcome must be taken from the error; the message
    // joins the given title, a colon and the text of the error.
    EXPECT_EQ(PrintCommandOutcome(err, answer, u"ERROR: stop", nullptr, u"UTF-8", out), 16);
    EXPECT_EQ(ReadAll(out), "ERROR: stop: " + FormatSocketErrorCodeA(ECONNREFUSED) + "\n");
    std::fclose(out);
}

// Passes 0 as the error, so the answer alone decides. Success prints nothing at all, which keeps
// the output of a script's command empty unless something went wrong.
TEST(CommandClientTest, PrintedOutcomes) {
    struct Case {
        uint8_t answer;
        const char* printed;
        int exit;
    } cases[] = {
        {ksca_OK, "", 0},
        {ksca_NotConnectedToServer, "ERROR: mute: Not connected\n", 19},
        {ksca_Busy, "ERROR: mute: Busy\n", 21},
        {ksca_Denied, "ERROR: mute: Operation denied\n", 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        std::FILE* out = std::tmpfile();
        EXPECT_EQ(PrintCommandOutcome(0, c.answer, u"ERROR: mute", nullptr, u"UTF-8", out), c.exit);
        EXPECT_EQ(ReadAll(out), c.printed);
        std::fclose(out);
    }
}

TEST(CommandClientTest, PrintAnswerListDecodesUtf8) {
    std::FILE* out = std::tmpfile();
    // The entries come without a line end and each gets one "\n". The second entry is Cyrillic: it
    // is decoded from UTF-8 and encoded again for the output charset, so here the bytes must come
    // out as they went in.
    EXPECT_EQ(PrintAnswerList({"Client uptime: 1m / 60 seconds", "\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2"}, nullptr,
                              u"UTF-8", out),
              0);
    EXPECT_EQ(ReadAll(out), "Client uptime: 1m / 60 seconds\n\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2\n");
    std::fclose(out);
}

TEST(CommandClientTest, PrintClientListRows) {
    // Client lines as the daemon answers them: status byte, then items.
    const AnsiString bob = "A1" "500600300203Bob803101400";
    // After the two status digits an item is one digit for its kind, two hex digits for its length
    // in bytes and the value: "604Kyiv" is kind 6 with four bytes. The two Cyrillic letters count
    // as 04 since each takes two bytes. The literal is split after \xB2 because the "8" that
    // follows would otherwise be read as part of the escape.
    const AnsiString al = "9C" "502UA604Kyiv303145204\xD0\x98\xD0\xB2" "8017" "402hi";
    // The printed columns have a fixed order that does not follow the order of the items: kind 2
    // comes first after the status, then 6, 3, 4, 5 and 8. Items with length 00 still print as
    // empty columns, which gives Bob's row its run of bars. In the broken line "5FF" announces 255
    // bytes and one follows; rows before it stay printed, the row after it is not, and the result
    // is 17.
    struct Case {
        const char* name;
        TKAVChannelCommandAnswerList lines;
        const char16_t* charset;
        std::string printed;
        int result;
    } cases[] = {
        {"no clients", {}, u"UTF-8", "", 0},
        {"two clients", {bob, al}, u"UTF-8", "NA|||Bob|||||101\nAV|M|LO|\xD0\x98\xD0\xB2|Kyiv|145|hi|UA|7\n", 0},
        {"output charset", {al}, u"CP1251", "AV|M|LO|\xC8\xE2|Kyiv|145|hi|UA|7\n", 0},
        {"a broken line stops the printing", {bob, "A1" "5FFx", bob}, u"UTF-8",
         "NA|||Bob|||||101\nERROR: list: Invalid TLV\n", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* out = std::tmpfile();
        // The same stream serves for output and errors, so the error line is seen in its place
        // after the rows already printed.
        EXPECT_EQ(PrintClientList(c.lines, u'|', nullptr, c.charset, out, out), c.result);
        EXPECT_EQ(ReadAll(out), c.printed);
        std::fclose(out);
    }
}

// ---- Peer owner -------------------------------------------------------------

TEST(ChannelPeerTest, OwnConnectionIsFoundBothWays) {
    test::TcpPair pair(false, false);
    ASSERT_GE(pair.b, 0);
    // Both ends are tried, since the daemon checks its client and the client checks the daemon
    // with the same function.
    for (int fd : {pair.a, pair.b}) {
        // A start value that is unlikely to be a real user here, so a lookup that reports success
        // without setting the uid is caught by the comparison.
        uint32_t uid = 12345;
        // This lookup may find nothing on some systems and that is no failure; the lookup through
        // /proc below must succeed in any case.
        if (FindPeerOwnerBySockDiag(fd, uid)) {
            EXPECT_EQ(uid, geteuid());
        } else {
            std::printf("sock_diag finds no owner here; /proc/net/tcp stands in\n");
        }
        uint32_t procUid = 12345;
        ASSERT_TRUE(FindPeerOwnerByProcNet(fd, procUid));
        EXPECT_EQ(procUid, geteuid());
        const TChannelPeerCheck check = CheckChannelPeer(fd);
        EXPECT_TRUE(check.Found);
        EXPECT_TRUE(check.Allowed);
        EXPECT_EQ(check.Uid, geteuid());
    }
}

TEST(ChannelPeerTest, UnconnectedSocketHasNoOwner) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const TChannelPeerCheck check = CheckChannelPeer(fd);
    EXPECT_FALSE(check.Found);
    // No owner found has to mean refused, so a failed lookup can never open the channel.
    EXPECT_FALSE(check.Allowed);
    close(fd);
}

TEST(ChannelPeerTest, OwnConnectionOverIPv6) {
    if (!test::MachineHasIPv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const int l = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t al = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    // The bind left the port at 0 and the kernel chose one; it must be read back before the
    // connect below can use the address.
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
    const int c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting before the accept works in one thread because the kernel completes the connection
    // in the listen queue.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    uint32_t uid = 1;
    EXPECT_TRUE(FindPeerOwnerByProcNet(s, uid));
    EXPECT_EQ(uid, geteuid());
    EXPECT_TRUE(CheckChannelPeer(s).Allowed);
    EXPECT_TRUE(CheckChannelPeer(c).Allowed);
    close(s);
    close(c);
    close(l);
}

TEST(ChannelPeerTest, ConnectionOfAnotherUserIsFoundAndRefused) {
    if (!test::NobodyChild::CanRun()) GTEST_SKIP() << "needs root to connect as another user";
    int port = 0;
    const int l = test::ListenLoopback(port);
    ASSERT_GE(l, 0);
    // The child connects as another user, reports ready and then blocks in read, so its socket is
    // still open and owned while the parent looks it up.
    test::NobodyChild child([port](int ready) {
        const int c = test::ConnectLoopback(port, false);
        if (c < 0) return 1;
        (void)!write(ready, "r", 1);
        char b;
        (void)!read(c, &b, 1);  // until the parent closes
        return 0;
    });
    ASSERT_TRUE(child.WaitReady(5000));
    const int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    uint32_t viaDiag = 0, viaProc = 0;
    if (FindPeerOwnerBySockDiag(s, viaDiag)) {
        EXPECT_EQ(viaDiag, test::NobodyChild::Uid());
    }
    ASSERT_TRUE(FindPeerOwnerByProcNet(s, viaProc));
    EXPECT_EQ(viaProc, test::NobodyChild::Uid());
    const TChannelPeerCheck check = CheckChannelPeer(s);
    EXPECT_TRUE(check.Found);
    // The owner is known here but is not the user running the test, so Found and Allowed differ; a
    // caller that looked at Found alone would let this connection in.
    EXPECT_FALSE(check.Allowed);
    EXPECT_EQ(check.Uid, test::NobodyChild::Uid());
    // Closing this end wakes the child from its read. It must come before the wait, or the child
    // would not exit in time.
    close(s);
    EXPECT_EQ(child.Wait(5000), 0);
    close(l);
}

TEST(ChannelPeerTest, ClientSendsNothingToAPortSquatter) {
    if (!test::NobodyChild::CanRun()) GTEST_SKIP() << "needs root to listen as another user";
    // The port is chosen before the child starts, so both processes know it without passing it
    // back.
    const int port = test::FreeLoopbackPort();
    // The squatter answers "+OK" and reports how many request bytes it got.
    test::NobodyChild squatter([port](int ready) {
        int p = port;
        const int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The codes 200 and 201 lie above the largest byte count the child reports, so a failed
        // setup cannot be mistaken for received data.
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0) return 200;
        (void)!write(ready, "r", 1);
        const int c = accept(l, nullptr, nullptr);
        if (c < 0) return 201;
        (void)!send(c, "+OK\r\n", 5, MSG_NOSIGNAL);
        char buf[256];
        int total = 0;
        // Counts until the client closes its end or an error occurs, so bytes that arrive late are
        // included.
        for (;;) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            total += static_cast<int>(n);
        }
        // An exit status keeps just eight bits, so 256 bytes would look like 0 without the cap.
        return total > 100 ? 100 : total;
    });
    ASSERT_TRUE(squatter.WaitReady(5000));
    TKAVChannelCommandAnswer answer = ksca_OK;
    EXPECT_EQ(BuildLogTextRequest(SectionFor(port), u"secret", answer), 0);
    // The "+OK" was sent before any request was read, so an answer of Denied shows that the client
    // judged the owner of the port and not the reply. The call still returns 0, because the
    // refusal is an answer and not a socket error.
    EXPECT_EQ(answer, ksca_Denied);
    EXPECT_EQ(squatter.Wait(5000), 0) << "request bytes reached the squatter";
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(PrintCommandOutcome(0, answer, u"ERROR: log", nullptr, u"UTF-8", out), 18);
    EXPECT_EQ(ReadAll(out), "ERROR: log: Operation denied\n");
    std::fclose(out);
}

}  // namespace
}  // namespace nuv
