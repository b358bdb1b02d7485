/*
 * Runs a private pulseaudio daemon as a child process and talks to it through pactl. The
 * constructor makes the folder, forks the daemon and polls it until pactl gets an answer; the
 * folder holds the socket and serves both programs as HOME and runtime folder. ok_ turns true only
 * after such an answer, and pid_ tells the destructor whether a child is left to stop.
 */
#include "tests/support/pulse_server.h"

#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace nuv::test {

namespace {

std::string MakeDir() {
    char tmpl[] = "/tmp/pulse_test_XXXXXX";
    return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

}  // namespace

bool PulseAudioInstalled() {
    return std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") == 0;
}

PulseServer::PulseServer(const std::vector<std::string>& extraSinks) : dir_(MakeDir()) {
    if (dir_.empty() || !PulseAudioInstalled()) return;
    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=60", "--disallow-exit",
        "-L", "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
        "-L", "module-null-sink sink_name=tsink"};
    for (const std::string& s : extraSinks) {
        args.push_back("-L");
        args.push_back("module-null-sink sink_name=" + s);
    }
    // execvp takes a null-terminated array of mutable pointers. They point into the strings of
    // args, which must stay unchanged until the exec.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp("pulseaudio", argv.data());
        // Reached only when execvp fails; _exit ends the child without running the exit handlers
        // it inherited from the test process.
        _exit(127);
    }
    if (pid_ < 0) return;
    // Ready once pactl gets an answer.
    for (int i = 0; i < 200 && !ok_; ++i) {
        // At most 200 tries with 50 ms between them, so about 10 s plus the time pactl itself
        // takes.
        if (Pactl("info") == 0) ok_ = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status;
        // Reaps a daemon that ended early and stops waiting for it; with pid_ back at -1 the
        // destructor sends no signal to a process ID that is gone.
        if (!ok_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
    }
}

PulseServer::~PulseServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

std::string PulseServer::Server() const { return "unix:" + dir_ + "/native"; }

int PulseServer::Pactl(const std::string& args) const {
    std::string cmd = "PULSE_SERVER='" + Server() + "' HOME='" + dir_ + "' XDG_RUNTIME_DIR='" + dir_ + "' pactl " + args + " >/dev/null 2>&1";
    int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

void PulseServer::UseFromThisProcess(const std::vector<std::string>& pcms) const {
    setenv("PULSE_SERVER", Server().c_str(), 1);
    UseAsHome(dir_);
    std::ofstream rc(dir_ + "/.asoundrc");
    for (const std::string& p : pcms) {
        // "mic=tsink.monitor" becomes pcm.mic on device tsink.monitor. Without '=' eq is npos and
        // eq + 1 wraps to 0, so the whole entry serves as both name and device.
        size_t eq = p.find('=');
        rc << "pcm." << p.substr(0, eq) << " { type pulse device \"" << p.substr(eq + 1)
           << "\" hint { show on description \"test\" } }\n";
    }
}

}  // namespace nuv::test
