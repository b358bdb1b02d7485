// ctest: threaded
// The message hook's starter: starts never hold the caller, at most
// MaxRunning hooks run at once, at most MaxWaiting wait, and every start
// beyond that is counted in a logged line, also while the hooks hang. Each
// hook that ends is reaped. Both hold with and without process descriptors.
#include "app/nuv_kav_cli_hook_starter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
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

    // A hook that writes its pid to started/<arg> at once, then waits (at
    // most 60 s) until the gate file exists before it ends.
    void WriteGatedHook() {
        test::WriteScript(P("hook.sh"), "echo $$ > '" + P("started") + "'/\"$1\"\n"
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

// The kernels the starter meets: with process descriptors, and without
// (pidfd_open failing as on a kernel older than 5.3, which no test machine
// has).
struct Kernel {
    const char* name;
    TKAVHookStarter::TDescriptorOpener open;
};
int NoProcessDescriptors(pid_t) {
    errno = ENOSYS;
    return -1;
}
const Kernel kKernels[] = {
    {"ProcessDescriptors", TKAVHookStarter::OpenProcessDescriptor},
    {"NoProcessDescriptors", NoProcessDescriptors},
};

class HookStarterKernelTest : public HookStarterTest, public ::testing::WithParamInterface<Kernel> {
protected:
    std::unique_ptr<TKAVHookStarter> MakeStarter() {
        return std::make_unique<TKAVHookStarter>([this](const UnicodeString& line) { log_.push_back(NarrowU(line)); },
                                                 GetParam().open);
    }
    // True when the hook whose pid is in started/<arg> has been reaped: its
    // pid is gone, or is no longer a child of this process.
    bool Reaped(const std::string& arg) {
        std::string pid = Get(P("started/" + arg));
        pid = pid.substr(0, pid.find('\n'));
        if (pid.empty()) return false;
        const std::string stat = test::GetFile("/proc/" + pid + "/stat");
        if (stat.empty()) return true;
        // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
        int ppid = 0;
        char state = '?';
        if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &ppid) != 2) return false;
        return ppid != ::getpid();
    }
};

INSTANTIATE_TEST_SUITE_P(Kernels, HookStarterKernelTest, ::testing::ValuesIn(kKernels),
                         [](const ::testing::TestParamInfo<Kernel>& i) { return std::string(i.param.name); });

TEST_P(HookStarterKernelTest, BoundsRunningAndWaitingAndCountsTheRest) {
    WriteGatedHook();
    const int fds = test::OpenDescriptorCount();
    constexpr int kRunning = TKAVHookStarter::MaxRunning, kWaiting = TKAVHookStarter::MaxWaiting;
    constexpr int kExtra = 5;
    {
        const std::unique_ptr<TKAVHookStarter> made = MakeStarter();
        TKAVHookStarter& starter = *made;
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
        // The drops are logged while the hooks still hang, and again when
        // more come later.
        ASSERT_TRUE(Serve([&] { return DroppedLogged() == refused; }))
            << DroppedLogged() << " of " << refused << " drops logged while the hooks hang";
        // The starter may have taken its one only after the flood: one
        // place may be left.
        const int refusedBefore = refused;
        for (int i = 0; i < kExtra + 1; ++i) (starter.Add(Request("x" + std::to_string(i))) ? accepted : refused) += 1;
        EXPECT_GE(refused - refusedBefore, kExtra);
        ASSERT_TRUE(Serve([&] { return DroppedLogged() == refused; }))
            << DroppedLogged() << " of " << refused << " drops logged while the hooks hang";
        EXPECT_EQ(Count("ended"), 0u);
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
    for (const std::string& l : log_) started += l.rfind("started ", 0) == 0;
    EXPECT_EQ(started, int(Count("started")));
    EXPECT_EQ(test::OpenDescriptorCount(), fds) << "process descriptor left open";
}

// In a process that does not ignore SIGCHLD (this test's), each hook that
// ends is reaped while the starter runs: no zombie waits for the next start.
TEST_P(HookStarterKernelTest, ReapsEveryHookThatEnds) {
    WriteGatedHook();
    Put(P("gate"), "");
    constexpr int kHooks = 2 * TKAVHookStarter::MaxRunning + 1;
    const std::unique_ptr<TKAVHookStarter> starter = MakeStarter();
    for (int i = 0; i < kHooks; ++i) ASSERT_TRUE(starter->Add(Request("h" + std::to_string(i))));
    ASSERT_TRUE(Serve([&] { return Count("ended") == size_t(kHooks); })) << Count("ended");
    std::string left;
    EXPECT_TRUE(Serve([&] {
        left.clear();
        for (int i = 0; i < kHooks; ++i)
            if (!Reaped("h" + std::to_string(i))) left += " h" + std::to_string(i);
        return left.empty();
    })) << "not reaped:" << left;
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
