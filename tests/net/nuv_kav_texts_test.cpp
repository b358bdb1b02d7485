/*
 * Pins the wording of the event texts character by character, so a change of case, punctuation or
 * a trailing blank fails. The fixed texts are reached through a table of function pointers, while
 * the text that takes an address is called directly.
 */
#include "net/nuv_kav_texts.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(EventTexts, ExactWordsIncludingCaseAndTrailingBlanks) {
    struct Case {
        UnicodeString (*fn)();
        const char16_t* text;
    };
    const Case cases[] = {
        {MsgAccountIsBlockedOrInvalidPassword, u"ACCOUNT IS BLOCKED or INVALID PASSWORD"},
        {MsgTxHaveBeenAbortedByServer, u"TX have been aborted by server"},
        {MsgRxIsStarted, u"RX is started: "},
        {MsgNotices, u"Notices: "},
        {MsgDisconnecting, u"Disconnecting ..."},
        {MsgConnectingToProxyServer, u"Connecting to proxy-server"},
        {MsgAudioIsNotResponding, u"FATAL: Audio is not responding: check your sound card or power supply"},
        {MsgWrongAuthDataOrPassword, u"WRONG AUTH DATA OR PASSWORD"},
        {MsgRecorderFileIsWritten, u"RECORDER: file is written"},
        {MsgMessageFrom, u"message from"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.fn());
}

TEST(EventTexts, NewStaticPasswordAppendsTheAddress) {
    // With an empty address the fixed part stands alone and keeps its trailing blank, so the
    // result is not trimmed.
    EXPECT_EQ(u"A new static password was sent to the email: ", MsgNewStaticPasswordSent(u""));
    EXPECT_EQ(u"A new static password was sent to the email: op@example.org",
              MsgNewStaticPasswordSent(u"op@example.org"));
}

}  // namespace
}  // namespace nuv
