// ctest: threaded
// The backup server that the main server announces at login: what the
// server record takes from the login answer and what it refuses, and the
// announced server used for the logins after the main server is lost. The
// engine with its real protocol thread against the fake voice server.
#include <atomic>
#include <string>

#include "foundation/nuv_fileutils.h"
#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"

namespace nuv {
namespace {

using namespace nuv::test;

class BackupTest : public VoiceTest {
protected:
    BackupTest() {
        server_.OnBackupServerChanged = [this](const UnicodeString&, const UnicodeString& backupHost, int32_t,
                                               int32_t backupPort) {
            log_.Add("BackupChanged:" + UnicodeToUtf8Iconv(backupHost) + ":" + std::to_string(backupPort));
        };
        moreHook_ = [this](TKAVManager& e) {
            e.OnBackupModeChanged = [this](bool on) { log_.Add(on ? "Backup:1" : "Backup:0"); };
            e.OnServerConnectError = [this](const UnicodeString&) { log_.Add("ConnectError"); };
        };
    }
    // Logs in at the fake server, whose login answer carries the tags.
    void LogInWith(FakeVoiceServer& srv, const std::string& tags, int n = 1) {
        srv.Post("expect-login\nanswer-login newer OK " + tags + "\nsend-marker networks Main\nexpect-line RX0");
        if (n == 1) engine_->PostSetNetworkEnabled(true);
        ASSERT_TRUE(WaitEvent("LoggedIn", n)) << Dump();
        ASSERT_TRUE(srv.WaitDone(kWaitMs)) << Dump();
        Settle();
    }
    void Advance(uint32_t ms) {
        Settle();
        tick_ += ms;
        engine_->Wake();
        Settle();
    }
};

TEST_F(BackupTest, TheRecordTakesAValidAnnouncementAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::string tags;
        std::string host;  // the backup afterwards: "keep.example" and 1111 when refused
        int32_t port;
    } cases[] = {
        {"port 0", "BN=b.example BP=0", "keep.example", 1111},
        {"port 65536", "BN=b.example BP=65536", "keep.example", 1111},
        {"port not a number", "BN=b.example BP=53x", "keep.example", 1111},
        {"port with a sign", "BN=b.example BP=+5300", "keep.example", 1111},
        {"no port", "BN=b.example", "keep.example", 1111},
        {"empty name", "BN= BP=5300", "keep.example", 1111},
        {"blank name", "\"BN=   \" BP=5300", "keep.example", 1111},
        {"a name in upper case", "BN=Backup.EXAMPLE.org BP=5300", "backup.example.org", 5300},
        {"an \"xn--\" name is shown decoded", "BN=xn--bcher-kva.example BP=5300", "b\xc3\xbc" "cher.example", 5300},
        {"an IPv4-mapped literal", "BN=::FFFF:127.0.0.1 BP=5300", "127.0.0.1", 5300},
        {"an IPv6 literal in its short form", "BN=0:0:0:0:0:0:0:1 BP=5300", "::1", 5300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        server_.BackupHost = u"keep.example";
        server_.BackupPort = 1111;
        Make();
        LogInWith(*srv_, c.tags);
        EXPECT_EQ(UnicodeToUtf8Iconv(server_.BackupHost), c.host);
        EXPECT_EQ(server_.BackupPort, c.port);
        const bool refused = c.host == "keep.example";
        EXPECT_EQ(log_.Count("BackupChanged:"), refused ? 0 : 1);
        if (!refused) {
            EXPECT_EQ(log_.Count("BackupChanged:" + c.host + ":" + std::to_string(c.port)), 1);
        }
        Stop();
        srv_->Post("expect-close");
        ASSERT_TRUE(srv_->WaitDone(kWaitMs)) << Dump();
    }
}

TEST_F(BackupTest, TheAnnouncedServerIsUsedWhenTheMainOneIsLost) {
    FakeVoiceServer backup;
    setup_.Server.BackupServerMode = bsm_YES;
    setup_.Server.ServerReconnectCount = 2;
    Make();
    // The main server names the backup by an IPv4-mapped literal.
    LogInWith(*srv_, "BN=::ffff:127.0.0.1 BP=" + std::to_string(backup.Port()));
    EXPECT_EQ(N(server_.BackupHost), "127.0.0.1");
    EXPECT_EQ(server_.BackupPort, backup.Port());
    // The main server goes away for good: every later connect is refused.
    srv_->Stop();
    ASSERT_TRUE(WaitEvent("Log:Reconnect pause")) << Dump();
    for (int i = 1; i <= 2; ++i) {
        Advance(3000);
        ASSERT_TRUE(WaitEvent("ConnectError", i)) << Dump();
    }
    // After the count of failed attempts the announced backup is tried; its
    // own announcement changes nothing while it is in use.
    backup.Post("expect-login\nanswer-login newer OK BN=other.example BP=5300\nsend-marker networks Main\n"
                "expect-line RX0");
    Advance(3000);
    ASSERT_TRUE(WaitEvent("LoggedIn", 2)) << Dump();
    ASSERT_TRUE(backup.WaitDone(kWaitMs)) << Dump();
    EXPECT_EQ(log_.Count("Backup:1"), 1);
    EXPECT_EQ(engine_->GetServerKind(), bm_BACKUP);
    EXPECT_EQ(backup.LoginTags()["NT"], "Main");
    EXPECT_EQ(N(server_.BackupHost), "127.0.0.1");
    EXPECT_EQ(log_.Count("BackupChanged:"), 1);
    Stop();
    backup.Post("expect-close");
    EXPECT_TRUE(backup.WaitDone(kWaitMs));
}

}  // namespace
}  // namespace nuv
