// ctest: threaded
// The message hook's starter: starts never hold the caller, at most
// MaxRunning hooks run at once, at most MaxWaiting wait, and every start
// beyond that is counted in one logged line.
#include "app/nuv_kav_cli_hook_starter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_thread.h"
#include "tests/support/arg_script.h"
#include "tests/support/descriptors.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

class HookStarterTest : public test::TempDirTest {
protected:
    HookStarterTest() : TempDirTest("hookstart") {}

    // A hook that writes "<arg>" to started/<arg> at once, then waits (at
    // most 60 s) until the gate file exists before it ends.
    void WriteGatedHook() {
        test::WriteScript(P("hook.sh"), "echo x > '" + P("started") + "'/\"$1\"\n"
                                        "i=0\n"
                                        "while [ ! -e '" + P("gate") + "' ] && [ $i -lt 1200 ]; do\n"
                                        "  sleep 0.05; i=$((i+1))\n"
                                        "done\n"
                                        "echo x > '" + P("ended") + "'/\"$1\"\n");
        MakeFolder(P("started"));
        MakeFolder(P("ended"));
    }
    static void MakeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }
    TKAVHookStarter::TRequest Request(const std::string& arg, const std::string& program = "") {
        TKAVHookStarter::TRequest r;
        r.Program = WidenA(program.empty() ? P("hook.sh") : program);
        r.Args = {WidenA(arg)};
        r.StartedLine = u"started " + WidenA(arg);
        return r;
    }
    size_t Count(const std::string& folder) { return test::FolderEntries(P(folder)).size(); }
    // Serves the starter's log calls until cond holds (at most 30 s).
    template <class Cond>
    bool Serve(const Cond& cond) {
        for (int i = 0; i < 3000; ++i) {
            if (cond()) return true;
            CheckSynchronize(10);
        }
        return cond();
    }

    // The sum of the counts in the logged drop lines.
    int DroppedLogged() const {
        int n = 0;
        for (const std::string& l : log_) {
            const std::string head = "WARNING: Message hook: ";
            if (l.rfind(head, 0) != 0) continue;
            n += std::stoi(l.substr(head.size()));
            EXPECT_NE(l.find(" dropped (4 running, 16 waiting)"), std::string::npos) << l;
        }
        return n;
    }

    std::vector<std::string> log_;
};

TEST_F(HookStarterTest, BoundsRunningAndWaitingAndCountsTheRest) {
    WriteGatedHook();
    const int fds = test::OpenDescriptorCount();
    constexpr int kRunning = TKAVHookStarter::MaxRunning, kWaiting = TKAVHookStarter::MaxWaiting;
    constexpr int kExtra = 5;
    {
        TKAVHookStarter starter([this](const UnicodeString& line) { log_.push_back(NarrowU(line)); });
        // The running limit is reached first, so that the waiting queue
        // below is exactly full.
        for (int i = 0; i < kRunning; ++i) EXPECT_TRUE(starter.Add(Request("r" + std::to_string(i))));
        ASSERT_TRUE(Serve([&] { return Count("started") == size_t(kRunning); }));
        ASSERT_TRUE(Serve([&] { return log_.size() == size_t(kRunning); }));
        // The starter takes one of these and waits for room with it; the
        // queue then holds kWaiting, and the rest are refused.
        int accepted = 0, refused = 0;
        for (int i = 0; i < kWaiting + 1 + kExtra; ++i)
            (starter.Add(Request("w" + std::to_string(i))) ? accepted : refused) += 1;
        EXPECT_GE(refused, kExtra);
        EXPECT_GE(accepted, kWaiting);
        CheckSynchronize(300);
        EXPECT_EQ(Count("started"), size_t(kRunning)) << "more than the limit run at once";

        Put(P("gate"), "");
        const size_t all = size_t(kRunning + accepted);
        ASSERT_TRUE(Serve([&] { return Count("ended") == all; })) << Count("ended");
        ASSERT_TRUE(Serve([&] { return Count("started") == all; }));
        // Every start is logged, and every refused one counted.
        ASSERT_TRUE(Serve([&] { return DroppedLogged() == refused && int(log_.size()) >= int(all); }))
            << DroppedLogged() << " of " << refused;
    }
    int started = 0;
    for (const std::string& l : log_) started += l.rfind("started w", 0) == 0;
    EXPECT_EQ(started, int(Count("started")) - kRunning);
    EXPECT_EQ(test::OpenDescriptorCount(), fds) << "process descriptor left open";
}

// A failed start is logged; what still waits at the stop is counted as
// dropped, and the stop does not wait for a running hook.
TEST_F(HookStarterTest, FailedStartAndStop) {
    WriteGatedHook();
    {
        TKAVHookStarter starter([this](const UnicodeString& line) { log_.push_back(NarrowU(line)); });
        starter.Add(Request("a", P("missing.sh")));
        ASSERT_TRUE(Serve([&] { return !log_.empty(); }));
        EXPECT_EQ(log_[0].rfind("ERROR: EXEC: Error of execiting \"" + P("missing.sh") + "\": ", 0), 0u) << log_[0];
        for (int i = 0; i < TKAVHookStarter::MaxRunning; ++i) starter.Add(Request("r" + std::to_string(i)));
        ASSERT_TRUE(Serve([&] { return Count("started") == size_t(TKAVHookStarter::MaxRunning); }));
        for (int i = 0; i < 3; ++i) starter.Add(Request("w" + std::to_string(i)));
    }
    // One line per started hook, one for the failure, one for the three
    // that never started.
    EXPECT_EQ(log_.size(), size_t(TKAVHookStarter::MaxRunning + 2));
    EXPECT_EQ(log_.back(), "WARNING: Message hook: 3 starts dropped (4 running, 16 waiting)");
    Put(P("gate"), "");
    ASSERT_TRUE(test::WaitForFile(P("ended/r0")));
    for (int i = 1; i < TKAVHookStarter::MaxRunning; ++i)
        ASSERT_TRUE(test::WaitForFile(P("ended/r" + std::to_string(i))));
    EXPECT_EQ(Count("started"), size_t(TKAVHookStarter::MaxRunning));
    // The test process is no daemon: it reaps the hooks the starter left.
    for (int i = 0; i < TKAVHookStarter::MaxRunning; ++i) ::waitpid(-1, nullptr, 0);
}

}  // namespace
}  // namespace nuv
