/*
 * Checks how a server record takes announcements of a backup server, when it reports a change, and
 * what it saves on connecting. The fixture gives the record a main host and port and logs the
 * arguments of each change event. Tests then compare that log with the stored fields, so a missing
 * event, an extra one and a wrong argument all show.
 */
#include "net/nuv_kav_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/nuv_datetime.h"

using namespace nuv;

namespace {

// One logged event; the members follow the callback's order, with both hosts before both ports.
struct Change {
    UnicodeString host, backupHost;
    int32_t port, backupPort;
};

class ServerRecord : public ::testing::Test {
protected:
    void SetUp() override {
        server.Host = u"main.example";
        server.Port = 8100;
        server.OnBackupServerChanged = [this](const UnicodeString& h, const UnicodeString& bh, int32_t p,
                                              int32_t bp) { changes.push_back({h, bh, p, bp}); };
    }
    TKAVServer server;
    std::vector<Change> changes;
};

}  // namespace

TEST(ServerRecordNew, StartsEmpty) {
    TKAVServer s;
    EXPECT_TRUE(s.Host.empty());
    EXPECT_EQ(s.Port, 0);
    EXPECT_TRUE(s.BackupHost.empty());
    EXPECT_EQ(s.BackupPort, 0);
    EXPECT_EQ(s.MainUseProxy, 0);
    EXPECT_EQ(s.BackupUseProxy, 0);
    EXPECT_FALSE(s.BackupInUse);
    EXPECT_FALSE(s.Connected);
    EXPECT_FALSE(static_cast<bool>(s.OnBackupServerChanged));
    s.SetBackupServer(u"b", 1);  // no event set: nothing to call
    EXPECT_EQ(s.BackupHost, u"b");
}

TEST_F(ServerRecord, AnnouncementsAndEvents) {
    struct Step {
        const char16_t* host;
        int32_t port;
        bool fires;
        const char16_t* backupHost;  // stored afterwards
        int32_t backupPort;
    } steps[] = {
        {u"backup.example", 8101, true, u"backup.example", 8101},
        {u"backup.example", 8101, false, u"backup.example", 8101},  // same: no event
        {u"BACKUP.example", 8101, true, u"BACKUP.example", 8101},   // case counts
        {u"BACKUP.example", 8102, true, u"BACKUP.example", 8102},
        {u"", 8102, true, u"", 0},                                  // empty host clears
        {u"", 0, false, u"", 0},                                    // equal to stored: no event
        {u"", 5, true, u"", 0},       // cleared again: differs from the stored pair
        {u"x.example", 0, true, u"", 0},                            // port 0 clears
    };
    // The steps share one record, so each starts from the pair the step before it left stored.
    for (const auto& s : steps) {
        const size_t before = changes.size();
        server.SetBackupServer(s.host, s.port);
        // The announced pair is compared with the stored one before it is cleaned up. An empty
        // host with port 5 differs from the stored empty host and port 0, so the event fires
        // although the result is the same.
        EXPECT_EQ(changes.size(), before + (s.fires ? 1 : 0));
        EXPECT_EQ(server.BackupHost, s.backupHost);
        EXPECT_EQ(server.BackupPort, s.backupPort);
        if (s.fires) {
            const Change& c = changes.back();
            EXPECT_EQ(c.host, u"main.example");
            EXPECT_EQ(c.port, 8100);
            EXPECT_EQ(c.backupHost, s.backupHost);
            // The event reports what was stored, not what was announced: an empty host with port
            // 8102 arrives as port 0.
            EXPECT_EQ(c.backupPort, s.backupPort);
        }
    }
}

TEST_F(ServerRecord, IgnoredWhileBackupInUse) {
    server.SetBackupServer(u"backup.example", 8101);
    // The first announcement has already logged an event; clearing the log lets an empty one prove
    // silence.
    changes.clear();
    server.BackupInUse = true;
    server.SetBackupServer(u"other.example", 9000);
    // Even a request to clear the backup is ignored while it is in use.
    server.SetBackupServer(u"", 0);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(server.BackupHost, u"backup.example");
    EXPECT_EQ(server.BackupPort, 8101);
}

TEST_F(ServerRecord, MarkConnectedCopiesTheCurrentValues) {
    server.SetBackupServer(u"backup.example", 8101);
    server.StatusText = u"";
    // The connect time must lie between two clock readings; equality is allowed because the clock
    // may not advance in between.
    const TDateTime before = Now();
    server.MarkConnected(u"Network A");
    const TDateTime after = Now();
    EXPECT_TRUE(server.Connected);
    EXPECT_EQ(server.LastHost, u"main.example");
    EXPECT_EQ(server.LastPort, 8100);
    EXPECT_EQ(server.LastBackupHost, u"backup.example");
    EXPECT_EQ(server.LastBackupPort, 8101);
    EXPECT_EQ(server.Network, u"Network A");
    EXPECT_EQ(server.LastNetwork, u"Network A");
    EXPECT_TRUE(server.LastStatusText.empty());
    EXPECT_GE(server.LastConnectTime, before);
    EXPECT_LE(server.LastConnectTime, after);
}
