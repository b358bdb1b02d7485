// The README's one command, from a clean clone of the repository: it
// installs what is missing, configures and builds the release build, and
// runs the program with the example configuration; run again, it builds
// nothing. Slow (a whole release build of the program), so it has a long
// time-out of its own. The package installer it calls asks only for what
// building and running need, and says in one line what to install when it
// cannot install it itself.
//
// A machine that lacks a package is made by a PATH of links to the system's
// programs in which dpkg-query answers "not installed" for the packages a
// file lists, and apt-get and sudo are absent.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/nobody_child.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

constexpr int kBuildMs = 25 * 60 * 1000;  // a release build on a loaded two-core machine
constexpr int kWaitMs = 60000;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// dir/bin: a link to every program of the system's folders but apt-get and
// sudo, and a dpkg-query that reports the packages named in dir/missing as
// not installed. Readable by every user. The PATH to use is returned.
std::string RestrictedPath(const std::string& dir, const std::string& missing) {
    const std::string bin = dir + "/bin";
    EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
    chmod(dir.c_str(), 0755);
    for (const char* folder : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        DIR* d = opendir(folder);
        if (!d) continue;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == "apt-get" || name == "sudo" || name == "dpkg-query") continue;
            (void)symlink((std::string(folder) + "/" + name).c_str(), (bin + "/" + name).c_str());  // first wins
        }
        closedir(d);
    }
    test::PutFile(dir + "/missing", missing + "\n");
    chmod((dir + "/missing").c_str(), 0644);
    test::PutFile(bin + "/dpkg-query",
                  "#!/bin/sh\n"
                  "for a; do last=$a; done\n"
                  "grep -qx \"$last\" '" + dir + "/missing' && exit 1\n"
                  "exec /usr/bin/dpkg-query \"$@\"\n");
    chmod((bin + "/dpkg-query").c_str(), 0755);
    return bin;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The installer with the restricted PATH, as this user or as "nobody"; its
// exit status (-1 when it did not end) and what it wrote.
struct Outcome {
    int status = -1;
    std::string output;
};
Outcome RunInstaller(const std::string& dir, const std::string& path, const std::string& script,
                     const std::string& arg, bool asNobody) {
    const std::string out = dir + "/installer.out";
    ::unlink(out.c_str());
    std::vector<std::string> args = {"/usr/bin/env", "-i", "PATH=" + path, "HOME=/", "/bin/bash", script};
    if (!arg.empty()) args.push_back(arg);
    Outcome o;
    if (!asNobody) {
        test::ChildProgram p(args, {"", out, true});
        o.status = p.Wait(60000);
    } else {
        // Everything the child needs is made before the fork.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        test::NobodyChild child([&](int) {
            if (::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 250;
            ::execv(argv[0], argv.data());
            return 251;
        });
        ::close(fd);
        o.status = child.Wait(60000);
    }
    o.output = test::GetFile(out);
    return o;
}

// What running needs is checked and nothing else; what the tests add is
// checked by the test command's call. A package that is missing and cannot
// be installed here is named in one line with the command that installs it.
TEST(InstallDeps, AsksForWhatItsCallerNeedsAndSaysInOneLineWhatToInstall) {
    const std::string script = std::string(TRESSEL_SOURCE_DIR) + "/tools/install-deps.sh";
    struct Case {
        const char* name;
        const char* missing;  // packages dpkg-query denies
        const char* arg;
        bool asNobody;
        int status;
        const char* why;  // in the line; empty: no output at all
    } cases[] = {
        {"running with a test package missing", "sox tinyproxy libgtest-dev", "", false, 0, ""},
        {"the tests with a test package missing", "sox", "--tests", false, 1, "no apt-get"},
        {"running with build packages missing", "cmake libgsm1-dev", "", false, 1, "no apt-get"},
        {"as a user without sudo", "libgsm1-dev", "", true, 1, "not root and no sudo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && !test::NobodyChild::CanRun()) {
            TRESSEL_NEED_PEER(false, "only root can run a child as nobody");
            continue;
        }
        test::TempDir dir("install_deps");
        std::string missing = c.missing;
        for (char& ch : missing)
            if (ch == ' ') ch = '\n';
        const std::string path = RestrictedPath(dir.Path(), missing);
        const Outcome o = RunInstaller(dir.Path(), path, script, c.arg, c.asNobody);
        EXPECT_EQ(o.status, c.status) << o.output;
        if (*c.why == 0) {
            EXPECT_EQ(o.output, "");
            continue;
        }
        const std::vector<std::string> lines = Lines(o.output);
        ASSERT_EQ(lines.size(), 1u) << o.output;
        EXPECT_TRUE(Contains(lines[0], std::string("(") + c.why + ")")) << lines[0];
        EXPECT_TRUE(Contains(lines[0], std::string("apt-get install --no-install-recommends ") + c.missing))
            << lines[0];
    }
}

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

    // The first run on a machine that has what building and running need
    // but lacks packages only the tests use, with no apt-get, no sudo and,
    // where this run may make one, no network.
    const std::string path =
        RestrictedPath(dir.Path(), "sox\ntinyproxy\ndante-server\nlibgtest-dev\nlibbenchmark-dev\nclang");
    std::vector<std::string> first = {"/usr/bin/env", "PATH=" + path, "bash", clone + "/tools/run.sh", "debug"};
    const bool noNetwork = std::system("unshare -n true >/dev/null 2>&1") == 0;
    if (noNetwork) first.insert(first.begin(), {"unshare", "-n"});
    const std::string out = dir.Path() + "/out";
    {
        test::ChildProgram run(first, {"", out, true});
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
