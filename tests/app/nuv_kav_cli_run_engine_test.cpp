// ctest: threaded
// The log lines of the engine's events: the run object with its real engine
// (no audio thread). The handlers are fired the way the engine fires them
// (from the main thread, while the engine waits), and the whole run goes
// against the scripted fake voice server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/nuv_kav_cli_run.h"
#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_thread.h"
#include "net/nuv_kav_dyn_pass_file.h"
#include "net/nuv_kav_message.h"
#include "tests/app/test_setup.h"
#include "tests/engine/engine_test_support.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/arg_script.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// One budget in milliseconds for two waits: the engine's end in WaitEngineEnd, and the whole step
// list in RunSteps, where the steps share it rather than getting 20 seconds each.
constexpr int kWaitMs = 20000;
// The log checks search for the plain text Secret-77 and the handshake rows spell it out too, so a
// new value here has to be carried over to those literals.
constexpr const char16_t* kPassword = u"Secret-77";

std::string N(const UnicodeString& s) { return UnicodeToSystemCharset(s); }

// The run object with its engine writing to a file of the test's folder.
// The log clock moves one millisecond per line stamp, so lines that share a
// stamp are told from lines that do not.
class RunEngineTest : public test::TempDirTest {
protected:
    RunEngineTest() : TempDirTest("runengine") {}

    // The base class goes first, because dir_ and P() are used further down. Everything a run
    // object reads is put into setup_ here, and Make() then builds from it, so a test can still
    // change setup_ before it calls Make().
    void SetUp() override {
        TempDirTest::SetUp();
        setup_ = test::GoodSetup(kPassword);
        setup_.Server.ServerPort = srv_.Port();
        // With dpm_YES the settings check asks for a manager address and fails on an empty one, so
        // the mode is set to dpm_NO.
        setup_.Manager.DynamicPasswordMode = dpm_NO;
        // One folder serves as program, write and temp folder. That is why the tests find hook.sh,
        // dynpass1.dat and backupserver1.dat through P().
        const UnicodeString dir = SystemCharsetToUnicode(dir_);
        setup_.System.ExeDir = dir;
        setup_.System.WriteDir = dir;
        setup_.System.TempDir = dir;
        // Opened once per test and kept open across Make(), so the lines of successive run objects
        // pile up in one file. Tests therefore note the line count before an event and look only
        // at what follows.
        out_ = std::fopen(P("log").c_str(), "w");
        ASSERT_NE(out_, nullptr);
    }
    // The run object goes before its output stream is closed, and the folder goes last. out_ is
    // null when the fopen in SetUp failed, and TearDown runs even then.
    void TearDown() override {
        run_.reset();
        if (out_) std::fclose(out_);
        TempDirTest::TearDown();
    }

    // Builds a fresh run object and engine from the present setup_. The reset comes first because
    // the assignment alone would construct the new object while the old one still exists, and both
    // would hold the same output file.
    void Make() {
        run_.reset();
        run_ = std::make_unique<TKAVRunFull>(setup_, out_);
        run_->SetOutputCharset(u"UTF-8");
        // Each call takes the next number and spreads it over minute, second and millisecond: n =
        // 61005 gives minute 1, second 1, millisecond 5, so 10:01:01.005. The hour is fixed, so
        // stamps would repeat only after 3,600,000 calls.
        run_->SetClock([this](TLogTimeParts& p) {
            const int n = stamp_++;
            p = {2026, 12, 17, 10, static_cast<uint16_t>(n / 60000 % 60), static_cast<uint16_t>(n / 1000 % 60),
                 static_cast<uint16_t>(n % 1000)};
        });
        // The engine's timers stand still: no silence check or pause
        // interferes with what a test sends.
        run_->EngineTickSource = [] { return uint32_t(1000000); };
        // The process id and the configuration name come back as the last two arguments of the
        // message hook, where LinkEventsThroughTheEngine checks them.
        run_->ProcessId = 4242;
        run_->ConfigFileName = u"/etc/k.cfg";
        run_->Use = ru_Station;
        // Comes last, so that the clock, the tick source and the fields above are in place when
        // the engine is made.
        run_->CreateEngine(KAV_MNGR_NO_AUDIO | KAV_MNGR_NO_HOURS, u"/etc/k.cfg", u"");
    }
    // Take this reference anew after Make() or a reset of run_: it comes from the run object that
    // those calls destroy. It must not be called while run_ is empty.
    TKAVManager& Engine() { return *run_->GetEngine(); }

    // The stamp is the first 23 characters of a line, or empty when the line does not have the
    // stamp format.
    struct Line {
        std::string stamp, text;
    };
    // The log as stamp and text per line.
    std::vector<Line> Lines() {
        // The log is read back through the file system, so text still held in the stream's buffer
        // has to be pushed out first.
        std::fflush(out_);
        std::vector<Line> lines;
        const std::string all = Get(P("log"));
        size_t at = 0;
        // A last line without a line break is still taken. A closing line break adds no empty
        // line, because the position then equals the size and the loop ends.
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            const std::string l = all.substr(at, end - at);
            // A stamp such as 2026-12-17 10:00:00.000 is 10 + 1 + 12 = 23 characters, so the
            // separator sits at 23 and the text begins at 25. The length test comes first because
            // compare throws when its start lies beyond the end of the string.
            if (l.size() >= 25 && l.compare(23, 2, ": ") == 0)
                lines.push_back({l.substr(0, 23), l.substr(25)});
            else
                lines.push_back({"", l});
            at = end + 1;
        }
        return lines;
    }
    // Pass the line count taken before an event to get just the lines it added. A start at or past
    // the end gives an empty list, which is what events that log nothing are compared with.
    std::vector<std::string> Texts(size_t from = 0) {
        std::vector<std::string> texts;
        const auto lines = Lines();
        for (size_t i = from; i < lines.size(); ++i) texts.push_back(lines[i].text);
        return texts;
    }
    // Used in failure messages: the log and the fake server's events together show which side
    // stopped short.
    std::string Dump() {
        std::string s;
        for (const auto& l : Lines()) s += l.stamp + " | " + l.text + "\n";
        for (const auto& e : srv_.Events()) s += "server: " + e + "\n";
        return s;
    }

    // Serves the engine's synchronised calls until its thread has ended.
    bool WaitEngineEnd() { return test::ServeUntil([&] { return Engine().Finished(); }, kWaitMs); }

    // The whole run: each step waits until the log holds its text, then
    // runs its action; after the last step the engine is stopped as a stop
    // signal would.
    struct Step {
        // Looked for as a substring of the whole log from its beginning, so text written before
        // this step began satisfies it at once.
        std::string waitFor;
        // Runs on the watcher thread, not the main one. A null action makes the step a pure wait.
        std::function<void()> then;
    };
    // Run() keeps the main thread busy until the engine stops, so a second thread watches the log
    // file, performs the actions and finally asks for the stop that lets Run() return.
    void RunSteps(const std::vector<Step>& steps) {
        // Set by the main thread once Run() has returned or thrown, and polled by the watcher,
        // hence atomic.
        std::atomic<bool> ended{false};
        std::string missed;  // the step whose text never came; read after the join
        // Fetched before the thread starts, so the watcher itself does not go through run_.
        TKAVManager* engine = run_->GetEngine();
        std::thread watcher([&] {
            // Taken once for all steps: a slow first step leaves less time for the later ones.
            const uint32_t start = GetTickMs();
            for (const Step& step : steps) {
                bool seen = false;
                // The flag is tested first, so once the run has ended the log is not searched
                // again and a step not yet seen counts as missed. The file is read without a flush
                // of out_, so a step sees just what the run has already flushed.
                while (!ended && !(seen = Get(P("log")).find(step.waitFor) != std::string::npos) &&
                       TickElapsed(start, GetTickMs()) < static_cast<uint32_t>(kWaitMs))
                    ::usleep(20000);
                // One missed step ends the list, since later actions build on earlier ones. The
                // thread still goes on to the stop request; without it Run() would keep the test
                // hanging.
                if (!seen) {
                    missed = step.waitFor;
                    break;
                }
                if (step.then) step.then();
            }
            // Reached after success, after a timeout and after an early end of the run alike.
            engine->RequestStop(u"test");
        });
        TSetupWarningsArray warnings;
        // An exception must not leave this function while the watcher is joinable, because the
        // destructor of a joinable std::thread calls std::terminate. The handler therefore joins
        // and then rethrows.
        try {
            run_->Run(warnings);
        } catch (...) {
            // Set before the join, or the join could last until the watcher's time runs out.
            ended = true;
            watcher.join();
            throw;
        }
        // Also matters when Run() comes back early by itself: the watcher then gives up at its
        // next poll, at most about 20 ms later, and not after the full wait.
        ended = true;
        watcher.join();
        EXPECT_EQ(missed, "") << "this step's text never reached the log\n" << Dump();
    }

    // Declared ahead of run_, so it is constructed earlier and destroyed later than the run object
    // whose engine connects to it.
    test::FakeVoiceServer srv_;
    TKAVSetupData setup_;
    std::FILE* out_ = nullptr;
    std::unique_ptr<TKAVRunFull> run_;
    // Counts the clock calls. It belongs to the fixture and not to the run object, so stamps keep
    // rising when Make() replaces the run object.
    int stamp_ = 0;
};

// A client with all six fields filled with different values, so a mixed-up order shows. The long
// form prints Id last, though it is set first here; the short form prints just name and city.
TKAVClientRec Talker() {
    TKAVClientRec r;
    r.Id = u"101";
    r.Name = u"Bob";
    r.City = u"Town";
    r.BandChannel = u"2m";
    r.Description = u"Rpt";
    r.Country = u"Land";
    return r;
}

// ---- One line per event --------------------------------------------------------------

TEST_F(RunEngineTest, EventLinesAsATable) {
    // A copy from before any case has changed a switch. It is put back ahead of each rebuild, so
    // the switches of two cases do not add up.
    const TKAVSystemParameters defaults = setup_.System;
    using Sys = TKAVSystemParameters;
    // The rows need no server: each fires one handler directly. Some pass a number that must not
    // be printed: the blocked list gets 123456 and the notices 99, yet both lines report 0.
    struct Case {
        const char* name;
        // Debug adds detail, such as the address after a manager error. A password stays *** even
        // then.
        bool debug;
        // Null means the default switches. Otherwise it changes the [System] record before the run
        // object and engine of this case are made.
        std::function<void(Sys&)> tweak;
        std::function<void(TKAVManager&)> fire;
        // Empty means the event must log nothing. The timing row with (2000, 1960, 100, 50) fits
        // PT = 2000 ms = 2.000 s, ST = 1.96 s, LP = 100 / 2 s = 50.0 and WT = 50 / 2 s = 25.0.
        // With a first argument of 0 both quotients become INF.
        std::vector<std::string> lines;
    } cases[] = {
        {"system manager start", false, nullptr, [](TKAVManager& e) { e.OnSystemManagerRequestStart(); },
         {"Start request to KAV System manager"}},
        {"system manager connecting", false, nullptr, [](TKAVManager& e) { e.OnSystemManagerConnecting(u"sm.example.org", 10025); },
         {"Connecting to KAV System Manager: sm.example.org:10025 ..."}},
        {"system manager error", false, nullptr,
         [](TKAVManager& e) { e.OnSystemManagerError(19, u"CONNECT: refused", u"127.0.0.1:9"); },
         {"KAV System Manager error: CONNECT: refused"}},
        {"system manager error, debug", true, nullptr,
         [](TKAVManager& e) { e.OnSystemManagerError(19, u"CONNECT: refused", u"127.0.0.1:9"); },
         {"KAV System Manager error: CONNECT: refused: 127.0.0.1:9"}},
        {"dynamic password, debug", true, nullptr, [](TKAVManager& e) { e.OnGotDynamicPassword(kPassword, false); },
         {"Got dynamic password: ***"}},
        {"dynamic password", false, nullptr, [](TKAVManager& e) { e.OnGotDynamicPassword(kPassword, false); },
         {"Got dynamic password"}},
        {"proxy connected", false, nullptr, [](TKAVManager& e) { e.OnProxyConnected(); }, {"Connected to proxy-server: OK"}},
        {"connect error with a line break", false, nullptr,
         [](TKAVManager& e) { e.OnServerConnectError(u"refused\nForged line"); },
         {"Error of connecting to KAV Server: refused\\x000AForged line"}},
        {"handshake", false, nullptr,
         [](TKAVManager& e) { e.OnHandshakeRequest(2014004, u"<CS>N0CALL</CS><PW>Secret-77</PW>"); },
         {"Handshake request as 2014004 client version"}},
        {"handshake, debug", true, nullptr,
         [](TKAVManager& e) { e.OnHandshakeRequest(2014004, u"<CS>N0CALL</CS><PW>Secret-77</PW>"); },
         {"Handshake request as 2014004 client version: <CS>N0CALL</CS><PW>***</PW>"}},
        {"phase 1", false, nullptr, [](TKAVManager& e) { e.OnLoggedInPhase1(2); }, {"Logged in at phase 1 as NETOWNER"}},
        {"wrong password", false, nullptr, [](TKAVManager& e) { e.OnLoginWrongPassword(1, u"t1", u"t2"); },
         {"KAV server answer: WRONG AUTH DATA OR PASSWORD: Dynamic/EMail"}},
        {"blocked", false, nullptr, [](TKAVManager& e) { e.OnLoginBlocked(u"BLOCKED\r"); }, {"KAV server answer: BLOCKED\\x000D"}},
        {"network on", false, nullptr, [](TKAVManager& e) { e.OnNetworkSwitched(true); }, {"Started"}},
        {"network off", false, nullptr, [](TKAVManager& e) { e.OnNetworkSwitched(false); }, {"Stopped"}},
        {"rx long", false, nullptr, [](TKAVManager& e) { e.OnRxStarted(Talker()); },
         {"RX is started: Bob; Town; 2m; Rpt; Land; 101"}},
        {"rx short, own delimiter", false, [](Sys& s) { s.LogRxLong = false; s.LogRxDelimiter = u'|'; },
         [](TKAVManager& e) { e.OnRxStarted(Talker()); }, {"RX is started: Bob| Town"}},
        {"rx name with a line break", false, [](Sys& s) { s.LogRxLong = false; },
         [](TKAVManager& e) {
             // The name carries a line break followed by something shaped like a genuine stamp.
             // The expected result is one line with the break written as \x000A, so a client's
             // name cannot pass for a log entry of its own.
             TKAVClientRec r = Talker();
             r.Name = u"Bob\n2026-12-17 10:00:00.000: forged";
             e.OnRxStarted(r);
         },
         {"RX is started: Bob\\x000A2026-12-17 10:00:00.000: forged; Town"}},
        {"rx off", false, [](Sys& s) { s.LogRx = false; }, [](TKAVManager& e) { e.OnRxStarted(Talker()); }, {}},
        {"rx stopped with timing", false, [](Sys& s) { s.LogTiming = true; },
         [](TKAVManager& e) { e.OnRxStopped(2000, 1960, 100, 50); }, {"RX is stopped: LP=50.0; WT=25.0; PT=2.000; ST=1.96"}},
        {"rx stopped", false, nullptr, [](TKAVManager& e) { e.OnRxStopped(2000, 1960, 100, 50); }, {"RX is stopped"}},
        {"rx aborted", false, nullptr, [](TKAVManager& e) { e.OnRxAborted(); }, {"RX is aborted"}},
        {"tx requested", false, nullptr, [](TKAVManager& e) { e.OnTxRequested(); }, {"TX is requested"}},
        {"tx discarded", false, nullptr, [](TKAVManager& e) { e.OnTxRequestDiscarded(); }, {"TX request is discarded"}},
        {"tx approved", false, nullptr, [](TKAVManager& e) { e.OnTxApproved(); }, {"TX is approved and started"}},
        {"tx stopped", false, nullptr, [](TKAVManager& e) { e.OnTxStopped(0, 0, 0, 0); }, {"TX is stopped"}},
        {"tx stopped with timing", false, [](Sys& s) { s.LogTiming = true; },
         [](TKAVManager& e) { e.OnTxStopped(0, 80, 3, 1); }, {"TX is stopped: LP=INF; WT=INF; PT=0.000; ST=0.08"}},
        {"tx aborted", false, nullptr, [](TKAVManager& e) { e.OnTxAbortedByServer(1000, 960, 10, 5); },
         {"TX have been aborted by server"}},
        {"tx off", false, [](Sys& s) { s.LogTx = false; }, [](TKAVManager& e) { e.OnTxStopped(0, 0, 0, 0); }, {}},
        {"carrier on", false, nullptr, [](TKAVManager& e) { e.OnCarrierOn(); }, {"Carrier ON"}},
        {"carrier off", false, nullptr, [](TKAVManager& e) { e.OnCarrierOff(); }, {"Carrier OFF"}},
        {"carrier switch off", false, [](Sys& s) { s.LogCarrier = false; }, [](TKAVManager& e) { e.OnCarrierOn(); }, {}},
        {"ptt without its switch", false, nullptr, [](TKAVManager& e) { e.OnPttChanged(); }, {}},
        {"ptt", false, [](Sys& s) { s.LogPtt = true; }, [](TKAVManager& e) { e.OnPttChanged(); }, {"PTT: OFF"}},
        {"blocked list counts entries", false, nullptr, [](TKAVManager& e) { e.OnBlockedList(123456); }, {"Blocked clients: 0"}},
        {"notices", false, nullptr, [](TKAVManager& e) { e.OnNotices(99); }, {"Notices: 0"}},
        {"unknown marker", false, nullptr, [](TKAVManager& e) { e.OnUnknownMarker(200); }, {"Unknown marker 200"}},
        {"client list, number", false, nullptr, [](TKAVManager& e) { e.OnClientList(); }, {"Clients: 0"}},
        {"client list, none", false, [](Sys& s) { s.LogClientList = clsm_NONE; }, [](TKAVManager& e) { e.OnClientList(); }, {}},
        {"server check", false, nullptr,
         [](TKAVManager& e) { e.OnServerCheckResult(1, u"backup.example.org", 5200, 0, u"refused"); },
         {"Checking KAV server: BACKUP: backup.example.org:5200 is OFFLINE: refused"}},
        {"server check off", false, [](Sys& s) { s.LogCheckServer = false; },
         [](TKAVManager& e) { e.OnServerCheckResult(0, u"a", 1, 1, u""); }, {}},
        {"audio reinitialized off", false, nullptr, [](TKAVManager& e) { e.OnAudioReinitialized(); }, {}},
        {"audio reinitialized", false, [](Sys& s) { s.LogReinitAudioEngine = true; },
         [](TKAVManager& e) { e.OnAudioReinitialized(); }, {"Audio engine was reinitialized"}},
        {"service sound", false, nullptr, [](TKAVManager& e) { e.OnServiceSoundStarted(3); },
         {"Service sound is started: NO CONNECTION [INTERNAL]"}},
        {"backup mode", false, nullptr, [](TKAVManager& e) { e.OnBackupModeChanged(true); }, {N(BackupServerModeText(true))}},
        {"message sent, private", false, nullptr,
         [](TKAVManager& e) {
             // The peer's id makes this a private message. The row after it passes an empty id and
             // no peer record, and is logged as public with nothing behind the colon.
             auto m = CreateTextMessage(KAV_MESSAGE_CHANNEL, u"101", u"hi\nthere");
             m->PeerRecord = Talker();
             e.OnMessageSent(std::move(m));
         },
         {"Sent private message to: Bob; Town; 2m; Rpt; Land; 101", ">> hi\\x000Athere"}},
        {"message sent, public", false, nullptr,
         [](TKAVManager& e) { e.OnMessageSent(CreateTextMessage(KAV_MESSAGE_CHANNEL, u"", u"hi")); },
         {"Sent public message: ", ">> hi"}},
        {"external sound without a name", false, nullptr, [](TKAVManager& e) { e.OnExternalSoundStarted(); }, {}},
        {"audio not responding", false, nullptr, [](TKAVManager& e) { e.OnAudioNotResponding(); },
         {"FATAL: Audio is not responding: check your sound card or power supply"}},
        {"session expired", false, nullptr, [](TKAVManager& e) { e.OnSessionExpired(); }, {"Session expired"}},
    };
    // The engine reads the same [System] record: a case with switches of
    // its own gets an engine made after they were set.
    bool tweaked = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second condition rebuilds after a tweaked case too, so its switches do not reach the
        // next one. The flag starts as true because no engine exists before the first case.
        // Neighbouring untweaked cases share one engine.
        if (c.tweak || tweaked) {
            // The engine reads this very record, so it has to be gone before the record is
            // overwritten.
            run_.reset();
            setup_.System = defaults;
            if (c.tweak) c.tweak(setup_.System);
            Make();
            tweaked = c.tweak != nullptr;
        }
        // Assigned for each case, since the run object may be the one the previous case used with
        // another value.
        run_->DebugFlag = c.debug;
        // Counted after a possible rebuild, so anything logged while the engine was made is not
        // taken for the event's output.
        const size_t before = Lines().size();
        c.fire(Engine());
        // Compares the whole list, so an additional line fails as well as a wrong or absent one.
        EXPECT_EQ(Texts(before), c.lines);
    }
    // Same order as in the loop: first the engine goes, then the record changes.
    run_.reset();
    setup_.System = defaults;
    // A number without an enumerator, to reach the branch that rejects a mode it does not know.
    setup_.System.LogClientList = static_cast<TKAVClientListShowMode>(9);
    Make();
    // Written out by hand to check the message as well as the type. Another exception type is not
    // caught here and fails the test through gtest.
    try {
        Engine().OnClientList();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& ex) {
        EXPECT_STREQ(ex.what(), "Unknown client list mode");
    }
}

// ---- Dynamic passwords ----------------------------------------------------------------

TEST_F(RunEngineTest, StoredDynamicPasswordIsLookedUpWithoutShowingIt) {
    Make();
    TKAVManager& e = Engine();
    const UnicodeString mail = u"ann@example.org";
    struct Case {
        const char* name;
        bool debug;
        // Saved in this order under the same mail address, into a file that was deleted just
        // before.
        std::vector<std::pair<const char16_t*, const char16_t*>> stored;  // server, password
        // In debug the first *** stands for the newest password of any server and a second one for
        // the password of this server. An entry for another server alone gives one, an entry for
        // this server gives both. Without debug the line says just found or not found.
        const char* line;
        // The login identity's fields afterwards: what this lookup found,
        // nothing included (a password of an earlier lookup never stays).
        const char* latest;
        const char* exact;
    } cases[] = {
        {"nothing stored", false, {}, "Search for dynamic password: not found", "", ""},
        {"nothing stored, debug", true, {},
         "Search for dynamic password: [ann@example.org/127.0.0.1]: not found", "", ""},
        {"another server only", true, {{u"other.example.org", u"Other-1"}},
         "Search for dynamic password: [ann@example.org/127.0.0.1]: found: ***", "Other-1", ""},
        {"this server", true, {{u"127.0.0.1", u"Exact-2"}},
         "Search for dynamic password: [ann@example.org/127.0.0.1]: found: ***, ***", "Exact-2", "Exact-2"},
        {"this server, no debug", false, {{u"127.0.0.1", u"Exact-2"}}, "Search for dynamic password: found",
         "Exact-2", "Exact-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(P("dynpass1.dat").c_str());
        // With the file removed first, a case sees its own entries and none from the case before.
        // For the first case there is nothing to remove, and the failing unlink is ignored.
        for (const auto& [server, password] : c.stored) SaveDynamicPasswordEntry(setup_.System, mail, server, password);
        run_->DebugFlag = c.debug;
        TKAVLoginInfo info(setup_.Auth);
        // Marker values that no lookup can return. The rows with nothing stored expect empty
        // fields, so a handler that leaves the old contents in place is caught.
        info.LatestDynamicPassword = u"keep-l";
        info.ServerDynamicPassword = u"keep-s";
        const size_t before = Lines().size();
        e.OnFindDynamicPassword(mail, u"127.0.0.1", info);
        EXPECT_EQ(Texts(before), std::vector<std::string>{c.line});
        EXPECT_EQ(N(info.LatestDynamicPassword), c.latest);
        EXPECT_EQ(N(info.ServerDynamicPassword), c.exact);
    }
    // Searched once after all cases, so it covers the debug lines as well as the short ones.
    const std::string log = Get(P("log"));
    for (const char* secret : {"Other-1", "Exact-2"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(RunEngineTest, NewDynamicPasswordIsSavedPrivately) {
    Make();
    run_->DebugFlag = true;
    Engine().OnDynamicPasswordSaved(u"ann@example.org", u"127.0.0.1", u"Fresh-3", false);
    // Takes just the last line, so whatever came before it in the log does not matter.
    EXPECT_EQ(Texts(Lines().size() - 1), std::vector<std::string>{"New dynamic password is saved: ***"});
    // Read and write for the owner, nothing for group and others, because the file holds
    // passwords.
    EXPECT_EQ(Mode(P("dynpass1.dat")), 0600u);
    UnicodeString newest, exact;
    // Reads the entry back through the lookup function, which shows that it was stored under this
    // mail address and server.
    FindDynamicPasswordEntry(setup_.System, u"ann@example.org", u"127.0.0.1", newest, exact);
    EXPECT_EQ(N(exact), "Fresh-3");
    EXPECT_EQ(Get(P("log")).find("Fresh-3"), std::string::npos);
    // No request: nothing asked the engine to stop.
    EXPECT_EQ(N(Engine().StopReason()), "");
    // -1 is the value of a run object whose exit code nobody has set.
    EXPECT_EQ(run_->ExitCode, -1);

    // A folder that is not there: the failure is logged and nothing more.
    run_.reset();
    // A path below the test's folder that was not created, so the save fails whatever rights the
    // test runs with. The run object was dropped before the record changed.
    setup_.System.WriteDir = SystemCharsetToUnicode(P("missing"));
    Make();
    run_->DebugFlag = true;
    const size_t before = Lines().size();
    Engine().OnDynamicPasswordSaved(u"ann@example.org", u"127.0.0.1", u"Fresh-4", true);
    const auto texts = Texts(before);
    // Fatal, because the next lines read the first element.
    ASSERT_EQ(texts.size(), 1u);
    // Just the beginning is compared: what follows describes the failure and is not fixed by this
    // test.
    EXPECT_EQ(texts[0].rfind("saving dynamic password: ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[0].find("Fresh-4"), std::string::npos);
}

// ---- The one-shot requests end the engine with their exit code --------------------------

TEST_F(RunEngineTest, RequestsStopTheEngineWithTheirExitCode) {
    struct Case {
        const char* name;
        // Tells a one-shot request from a normal run. The same event with the flag off must leave
        // the engine running and the exit code at -1.
        bool requestFlag;
        std::function<void(TKAVManager&)> fire;
        bool stops;
        // A manager error hands on its own code, here 17. A code of -1 cannot be told from an exit
        // code that was not set, so those rows prove the stop by the engine's end and its reason.
        int exitCode;
        const char* reason;
    } cases[] = {
        {"registered", true, [](TKAVManager& e) { e.OnRegistered(); }, true, 0, ""},
        {"registered without a request", false, [](TKAVManager& e) { e.OnRegistered(); }, false, -1, ""},
        {"manager error", true, [](TKAVManager& e) { e.OnSystemManagerError(17, u"PROTOCOL: x", u"h:1"); }, true,
         17, "Internal error"},
        {"manager error without a code", true,
         [](TKAVManager& e) { e.OnSystemManagerError(-1, u"CONNECT: x", u"h:1"); }, true, -1, "Internal error"},
        {"manager error without a request", false,
         [](TKAVManager& e) { e.OnSystemManagerError(17, u"PROTOCOL: x", u"h:1"); }, false, -1, ""},
        {"invalid static password", true, [](TKAVManager& e) { e.OnInvalidStaticPassword(u"x"); }, true, 15,
         "Internal error"},
        {"proxy error", true, [](TKAVManager& e) { e.OnProxyConnectError(1, u"refused"); }, true, -1,
         "Proxy connect error"},
        {"dynamic password, last report", true,
         [](TKAVManager& e) { e.OnGotDynamicPassword(u"Dyn-5", true); }, true, -1, ""},
        {"dynamic password saved, last report", true,
         [](TKAVManager& e) { e.OnDynamicPasswordSaved(u"ann@example.org", u"127.0.0.1", u"Dyn-6", true); }, true,
         -1, ""},
        {"dynamic password, not the last report", true,
         [](TKAVManager& e) { e.OnGotDynamicPassword(u"Dyn-7", false); }, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run object per row: an engine that has been stopped is of no use to the next one,
        // and the exit code has to start at -1 again.
        Make();
        run_->RequestFlag = c.requestFlag;
        c.fire(Engine());
        if (c.stops) {
            // Waits while serving the engine's synchronised calls; a plain sleep on the main
            // thread would leave the engine waiting for them. Fatal, since the reason is read only
            // from an engine that has ended.
            ASSERT_TRUE(WaitEngineEnd());
            EXPECT_EQ(N(Engine().StopReason()), c.reason);
        } else {
            // Gives a wrongly requested stop some time to take effect before the engine is checked
            // as still running.
            CheckSynchronize(200);
            EXPECT_FALSE(Engine().Finished());
        }
        EXPECT_EQ(run_->ExitCode, c.exitCode);
    }
    // The prefix shared by Dyn-5, Dyn-6 and Dyn-7, so one search covers the three passwords used
    // in the table.
    EXPECT_EQ(Get(P("log")).find("Dyn-"), std::string::npos);
}

// ---- The whole run against the fake server -----------------------------------------

TEST_F(RunEngineTest, LinkEventsThroughTheEngine) {
    // The full mode logs a line per client below the count, which the stamp checks further down
    // rely on.
    setup_.System.LogClientList = clsm_FULL;
    setup_.Message.MessageHookScript = u"hook.sh";
    setup_.Message.PrivateAutoResponse = u"Away";
    setup_.Server.Network = u"Main";
    // The script has to exist before the run starts, since the message that triggers it arrives in
    // the middle of the run. It leaves its arguments in the file read at the end.
    test::WriteArgsScript(P("hook.sh"), P("args"));
    Make();
    // The welcome text contains an escape character and the backup name has capitals. The log is
    // expected to show \x001B and the name in lower case.
    srv_.Post(
        "expect-login\n"
        "answer-login newer ADMIN SEF=512 ID=77 TT=120 EM=S UT=3661 AVR=2.5 NT=Main MT=Welcome\\x1B[2J "
        "BN=Backup.Example.org BP=5300\n"
        "send-marker networks Main\n"
        "expect-line RX0\n");
    // Reception starts once the engine has taken the login in.
    RunSteps({{"Access information: ",
               [&] {
                   // The order matters. The message names its sender just as 101, so the client
                   // list has to come first for the log to print Bob and Town. The expected TM
                   // line holds the script until the automatic answer has arrived, and the network
                   // change and the voice come after it.
                   srv_.Post(
                       "send-marker clients \"<ID>101</ID><ON>Bob</ON><CT>Town</CT>\" "
                       "\"<ID>102</ID><ON>Eve\\x0D2026-12-17 forged</ON><CT>Village</CT>\"\n"
                       "send-marker message 101 P \"hello there\" \"second line\"\n"
                       "expect-line TM:<ID>101</ID><MS>Away</MS>\n"
                       "send-marker netchange \"<AL>OWNER</AL><NT>Other</NT><SEF>512</SEF>\"\n"
                       "send-marker networks Other Main\n"
                       "send-voice 1 tone:700:400 5 burst\n"
                       "send-marker 0\n");
               }},
              {"RX is stopped", nullptr}});
    // The fake server's port is known only at run time, so the expected connection line is put
    // together here.
    const std::string port = std::to_string(srv_.Port());
    const auto lines = Lines();
    // Finds the first line with exactly this text. When there is none it returns the line count,
    // which the range checks below then reject.
    auto find = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text == text) return i;
        return lines.size();
    };
    // Gathers all absent texts, so that one failure names them together.
    std::string missing;
    for (const std::string& want : {
             "KAV protocol is initiated: MAIN SERVER: 127.0.0.1:" + port + ":Main",
             std::string("KAV server info: Quillmar=2.5, ManagerMode=STANDALONE, Uptime=") ,
             std::string("Access information: Welcome\\x001B[2J"),
             std::string("Networks: 1"),
             std::string("New Backup server: backup.example.org:5300"),
             std::string("Clients: 2"),
             std::string("Network is changed by server: Other"),
             std::string("New privilege: SERVOWNER"),
             std::string("RX is started: Bob; Town; ; ; ; 101"),
             std::string("RX is stopped"),
         }) {
        // Compares beginnings, because some lines end in values that are not fixed, such as the
        // uptime. The order of the lines is not checked here.
        bool found = false;
        for (const auto& l : lines) found = found || l.text.rfind(want, 0) == 0;
        if (!found) missing += want + "\n";
    }
    EXPECT_EQ(missing, "") << Dump();

    // A two-line private message with the automatic answer: four lines,
    // one stamp; the answer reached the server.
    const size_t m = find("Private message from: Bob; Town; ; ; ; 101");
    // Covers two things: the message line was found, and one more line follows its group of four,
    // which the stamp comparison needs.
    ASSERT_LT(m + 4, lines.size()) << Dump();
    EXPECT_EQ(lines[m + 1].text, "> hello there");
    EXPECT_EQ(lines[m + 2].text, "> second line");
    EXPECT_EQ(lines[m + 3].text, "Automatic private reply is sent");
    // The clock moves with each reading, so equal stamps mean that the group was written from a
    // single reading. The neighbours before and after must differ, or the test would also pass
    // with a clock that stands still.
    for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(lines[m + i].stamp, lines[m].stamp) << i;
    EXPECT_NE(lines[m - 1].stamp, lines[m].stamp);
    EXPECT_NE(lines[m + 4].stamp, lines[m].stamp);
    EXPECT_TRUE(srv_.Failures().empty()) << Dump();

    // The client lines share the stamp of their count; a forged line break
    // stays inside its line.
    const size_t c = find("Clients: 2");
    ASSERT_LT(c + 2, lines.size());
    EXPECT_EQ(lines[c + 1].stamp, lines[c].stamp);
    EXPECT_EQ(lines[c + 2].stamp, lines[c].stamp);
    EXPECT_EQ(lines[c + 1].text.rfind("Client: ", 0), 0u);
    // The carriage return in the name has to come out as the six characters \x000D.
    EXPECT_NE(lines[c + 2].text.find("Eve\\x000D2026-12-17 forged"), std::string::npos) << lines[c + 2].text;
    for (const auto& l : lines) EXPECT_NE(l.text.rfind("2026-12-17 forged", 0), 0u);

    // The hook is a process of its own, so its file may appear some time after the run has ended.
    ASSERT_TRUE(test::WaitForFile(P("args")));
    // The hook gets the first line of the two-line message. The three fields the client list left
    // empty arrive as a single space each, so the id, the configuration name and the process id
    // keep their positions.
    EXPECT_EQ(test::ReadArgs(P("args")), (std::vector<std::string>{"hello there", "P", "Bob", "Town", " ", " ", " ",
                                                                    "101", "/etc/k.cfg", "4242"}));
    // The login has gone through by now, so this covers the static password over a complete run.
    EXPECT_EQ(Get(P("log")).find("Secret-77"), std::string::npos);
    // The announced backup server is kept for the next start.
    EXPECT_NE(Get(P("backupserver1.dat")).find("backup.example.org"), std::string::npos);
    EXPECT_TRUE(run_->BackupFound);
}

}  // namespace
}  // namespace nuv
