// The README's one command, from a clean clone of the repository: it
// installs what is missing, configures and builds the release build, and
// runs the program with the example configuration; run again, it builds
// nothing. Slow (a whole release build of the program), so it has a long
// time-out of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

constexpr int kBuildMs = 25 * 60 * 1000;  // a release build on a loaded two-core machine
constexpr int kWaitMs = 60000;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RunScript, CleanCloneBuildsAndRunsTheExampleStation) {
    const std::string source = TRESSEL_SOURCE_DIR;
    TRESSEL_NEED_PEER(std::system(("git -C '" + source + "' rev-parse --git-dir >/dev/null 2>&1").c_str()) == 0,
                      "git is missing or the source is no git checkout");
    test::TempDir dir("run_script");
    const std::string clone = dir.Path() + "/clone";
    ASSERT_EQ(std::system(("git clone --quiet '" + source + "' '" + clone + "'").c_str()), 0);
    // A compiler cache the machine uses serves the clone's build too.
    if (std::getenv("CCACHE_DIR") != nullptr && std::system("command -v ccache >/dev/null 2>&1") == 0) {
        ::setenv("CMAKE_CXX_COMPILER_LAUNCHER", "ccache", 1);
        ::setenv("CMAKE_C_COMPILER_LAUNCHER", "ccache", 1);
    }

    const std::string out = dir.Path() + "/out";
    {
        test::ChildProgram run({"bash", clone + "/tools/run.sh", "debug"}, {"", out, true});
        // The status block's last line: the program runs on the example
        // configuration the build put beside it.
        ASSERT_TRUE(test::WaitUntil([&] { return Contains(test::GetFile(out), "  STATIC: "); }, kBuildMs))
            << test::GetFile(out);
        const std::string text = test::GetFile(out);
        for (const char* want : {"tressel (", "Visible status: AVAILABLE", "  COS: CTRL:CTRL", "  PTT: not used"})
            EXPECT_TRUE(Contains(text, want)) << want << "\n" << text;
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(kWaitMs), 0) << test::GetFile(out);
    }
    EXPECT_EQ(::access((clone + "/build/app/kavconsole.cfg.unix").c_str(), F_OK), 0);

    // Up to date: neither configured nor built again.
    test::ChildProgram again({"bash", clone + "/tools/run.sh", "help"}, {"", out, true});
    EXPECT_EQ(again.Wait(kWaitMs * 5), 0) << test::GetFile(out);
    const std::string text = test::GetFile(out);
    EXPECT_TRUE(Contains(text, "no work to do")) << text;
    EXPECT_FALSE(Contains(text, "-- Configuring")) << text;
    EXPECT_TRUE(Contains(text, " debug")) << text;
}

}  // namespace
}  // namespace nuv
