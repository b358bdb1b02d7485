/*
 * Covers building text messages, the limits on received raw text and line indexes, and a first-in,
 * first-out queue. Messages travel as owning pointers: a push hands ownership to the queue and a
 * pop hands it back.
 */
#include "net/nuv_kav_message.h"

#include <gtest/gtest.h>

#include <string>

#include "net/nuv_kav_mq.h"

using namespace nuv;

TEST(TextMessage, CreateTrimsIdAndCutsText) {
    struct Case {
        const char* name;
        UnicodeString id;
        UnicodeString text;
        const char16_t* peer;
        bool priv;
        size_t lineLength;
    } cases[] = {
        {"blank id is public", u"  ", u"hi", u"", false, 2},
        {"private", u" R1ABC ", u"  hi  ", u"R1ABC", true, 2},
        {"600 units keep 500", u"x", UnicodeString(600, u'a'), u"x", true, 500},
        {"cut, then trimmed", u"", UnicodeString(498, u'a') + u"  b", u"", false, 498},
    };
    // The trimmed id decides privacy: blanks alone trim to an empty PeerId, which makes the
    // message public.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = CreateTextMessage(KAV_MESSAGE_CHANNEL, c.id, c.text);
        EXPECT_EQ(m->Kind, KAV_MESSAGE_CHANNEL);
        EXPECT_EQ(m->PeerId, UnicodeString(c.peer));
        EXPECT_EQ(m->Private, c.priv);
        ASSERT_EQ(m->LineCount(), 1);
        // The cut to 500 units comes before the trim: 498 letters, two blanks and b lose the b,
        // then the blanks, leaving 498.
        EXPECT_EQ(m->GetLine(0).size(), c.lineLength);
        EXPECT_FALSE(m->AutoReplyAllowed);
    }
}

TEST(TextMessage, RawTextStopsAt200AndLineIndexIsChecked) {
    TKAVMessage m(KAV_MESSAGE_RECEIVED);
    const std::string a(150, 'a'), b(80, 'b');
    m.AppendRawText(a.data(), 150);
    m.AppendRawText(b.data(), 80);
    m.AppendRawText("c", 1);
    // 150 + 80 passes the limit of 200, so 50 of the b's fit and the later c is dropped.
    EXPECT_EQ(m.RawText, a + std::string(50, 'b'));
    m.AddLine(u"one");
    for (int32_t bad : {-1, 1, 1000}) {
        SCOPED_TRACE(bad);
        try {
            m.GetLine(bad);
            ADD_FAILURE() << "no exception";
        } catch (const ERangeError& e) {
            EXPECT_EQ(e.Message(), "Invalid line index");
        }
    }
    m.PeerId = u"x";
    m.PeerRecord.Name = u"n";
    m.Clear();
    EXPECT_TRUE(m.PeerId.empty() && m.RawText.empty() && m.Lines.empty() && m.PeerRecord.Name.empty());
}

TEST(MessageQueue, OrderAndOwnership) {
    // Messages left queued are freed with the queue (the sanitizer sees a leak otherwise).
    TKAVMessageQueue q;
    EXPECT_EQ(q.Pop(), nullptr);
    for (int i = 0; i < 40; ++i) q.Push(CreateTextMessage(KAV_MESSAGE_AUTO_REPLY, u"", UnicodeString(1, char16_t(u'0' + i))));
    // A null push is ignored, so the count stays at 40.
    q.Push(nullptr);
    EXPECT_EQ(q.Count(), 40);
    for (int i = 0; i < 20; ++i) {
        auto m = q.Pop();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->GetLine(0), UnicodeString(1, char16_t(u'0' + i)));
    }
    // Twenty messages are still queued here, so Clear has something to free.
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
    q.Push(std::make_unique<TKAVMessage>(KAV_MESSAGE_RECEIVED));
}
