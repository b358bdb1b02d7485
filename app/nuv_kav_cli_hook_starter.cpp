#include "app/nuv_kav_cli_hook_starter.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "foundation/nuv_process_run.h"
#include "foundation/nuv_str_base.h"
#include "foundation/nuv_types.h"

namespace nuv {

namespace {

// How often a starter with hooks running looks at those without a
// descriptor, its stop flag and the drops to log.
constexpr int kPollMs = 100;
constexpr auto kDropLogInterval = std::chrono::seconds(1);

#ifdef __linux__
// waitid's id type for a process descriptor: glibc names it only from 2.36,
// and as an enum constant, which no #ifdef can test.
constexpr idtype_t kIdPidFd = static_cast<idtype_t>(3);
#endif

// True when the hook has ended; it is then reaped and its descriptor
// closed. With SIGCHLD ignored the kernel has reaped it already (ECHILD).
bool EndedAndReaped(pid_t pid, int fd) {
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
#ifdef __linux__
        siginfo_t info{};
        while (::waitid(kIdPidFd, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
        }
#endif
        ::close(fd);
        return true;
    }
    int rc;
    while ((rc = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    return rc != 0;
}

}  // namespace

int TKAVHookStarter::OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

TKAVHookStarter::TKAVHookStarter(TNuvEvent<void(const UnicodeString&)> log, TDescriptorOpener openDescriptor)
    : log_(std::move(log)), openDescriptor_(openDescriptor) {
    TNuvThread::Start();
}

TKAVHookStarter::~TKAVHookStarter() {
    {
        std::lock_guard<std::mutex> g(lock_);
        Terminate();
    }
    wake_.notify_all();
    WaitFor();
    // Hooks still running are not waited for; those that ended are reaped.
    for (const TRunning& h : running_)
        if (!EndedAndReaped(h.Pid, h.Fd) && h.Fd >= 0) ::close(h.Fd);
}

bool TKAVHookStarter::Add(TRequest request) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!Terminated() && static_cast<int32_t>(waiting_.size()) < MaxWaiting) {
            waiting_.push_back(std::move(request));
            wake_.notify_one();
            return true;
        }
    }
    dropped_.fetch_add(1, std::memory_order_acq_rel);
    return false;
}

void TKAVHookStarter::Log(const UnicodeString& line) {
    if (!log_) return;
    try {
        Synchronize([&] { log_(line); });
    } catch (...) {
        // A log that cannot be written must not end the starter.
    }
}

void TKAVHookStarter::LogDrops(bool final) {
    if (dropped_.load(std::memory_order_acquire) <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - dropsLoggedAt_ < kDropLogInterval) return;
    const int64_t n = dropped_.exchange(0, std::memory_order_acq_rel);
    if (n <= 0) return;
    dropsLoggedAt_ = now;
    Log(u"WARNING: Message hook: " + IntToStrU(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX))) + (n == 1 ? u" start dropped" : u" starts dropped") +
        u" (" + IntToStrU(MaxRunning) + u" running, " + IntToStrU(MaxWaiting) + u" waiting)");
}

void TKAVHookStarter::Tend() {
    std::erase_if(running_, [](const TRunning& h) { return EndedAndReaped(h.Pid, h.Fd); });
    LogDrops(false);
}

void TKAVHookStarter::WaitForRoom() {
    std::vector<pollfd> fds;
    for (;;) {
        Tend();
        if (static_cast<int32_t>(running_.size()) < MaxRunning || Terminated()) return;
        fds.clear();
        for (const TRunning& h : running_)
            if (h.Fd >= 0) fds.push_back({h.Fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), kPollMs);
    }
}

void TKAVHookStarter::StartOne(const TRequest& r) {
    UnicodeString error;
    pid_t pid = -1;
    if (StartProgram(error, r.Program, r.Args, false, pid) != 0) {
        UnicodeString text;
        ExecErrorText(text, r.Program, error);
        Log(u"ERROR: EXEC: " + EscapeControlCharsU(text));
        return;
    }
    // Without a descriptor the hook is watched by its pid: it still counts
    // among the running ones.
    running_.push_back({pid, openDescriptor_(pid)});
    if (!r.StartedLine.empty()) Log(r.StartedLine);
}

void TKAVHookStarter::Execute() {
    for (;;) {
        std::optional<TRequest> r;
        {
            std::unique_lock<std::mutex> g(lock_);
            const auto ready = [this] { return Terminated() || !waiting_.empty(); };
            // Hooks to reap or drops to log: look again now and then.
            if (running_.empty() && DroppedNotLogged() == 0)
                wake_.wait(g, ready);
            else
                wake_.wait_for(g, std::chrono::milliseconds(kPollMs), ready);
            if (Terminated()) {
                // The stop: what still waits is not started.
                dropped_.fetch_add(static_cast<int64_t>(waiting_.size()), std::memory_order_acq_rel);
                waiting_.clear();
                break;
            }
            if (!waiting_.empty()) {
                r = std::move(waiting_.front());
                waiting_.pop_front();
            }
        }
        Tend();
        if (!r) continue;
        WaitForRoom();
        if (Terminated()) {
            dropped_.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }
        StartOne(*r);
    }
    LogDrops(true);
}

}  // namespace nuv
