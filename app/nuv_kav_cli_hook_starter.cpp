#include "app/nuv_kav_cli_hook_starter.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "foundation/nuv_process_run.h"
#include "foundation/nuv_str_base.h"
#include "foundation/nuv_types.h"

namespace nuv {

namespace {

// How often a starter at its running limit looks at its stop flag.
constexpr int kStopPollMs = 100;

// A descriptor that becomes readable when the process ends; -1 when it has
// already ended and been reaped, or the kernel has no process descriptors
// (the hook then goes uncounted among the running ones).
int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Reaps the ended process (with SIGCHLD ignored the kernel already has).
void ReapAndClose(int fd) {
#ifdef P_PIDFD
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) < 0 &&
           errno == EINTR) {
    }
#endif
    ::close(fd);
}

}  // namespace

TKAVHookStarter::TKAVHookStarter(TNuvEvent<void(const UnicodeString&)> log) : log_(std::move(log)) {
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
    for (int fd : running_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            ReapAndClose(fd);
        else
            ::close(fd);
    }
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

void TKAVHookStarter::LogDrops() {
    const int64_t n = dropped_.exchange(0, std::memory_order_acq_rel);
    if (n <= 0) return;
    Log(u"WARNING: Message hook: " + IntToStrU(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX))) + (n == 1 ? u" start dropped" : u" starts dropped") +
        u" (" + IntToStrU(MaxRunning) + u" running, " + IntToStrU(MaxWaiting) + u" waiting)");
}

void TKAVHookStarter::WaitForRoom() {
    for (;;) {
        std::vector<pollfd> fds;
        fds.reserve(running_.size());
        for (int fd : running_) fds.push_back({fd, POLLIN, 0});
        const bool full = static_cast<int32_t>(running_.size()) >= MaxRunning;
        if (!fds.empty() && ::poll(fds.data(), fds.size(), full ? kStopPollMs : 0) > 0) {
            running_.clear();
            for (const pollfd& p : fds) {
                if (p.revents != 0)
                    ReapAndClose(p.fd);
                else
                    running_.push_back(p.fd);
            }
        }
        if (static_cast<int32_t>(running_.size()) < MaxRunning || Terminated()) return;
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
    const int fd = OpenProcessDescriptor(pid);
    if (fd >= 0) running_.push_back(fd);
    if (!r.StartedLine.empty()) Log(r.StartedLine);
}

void TKAVHookStarter::Execute() {
    for (;;) {
        TRequest r;
        {
            std::unique_lock<std::mutex> g(lock_);
            wake_.wait(g, [this] { return Terminated() || !waiting_.empty(); });
            if (Terminated()) {
                // The stop: what still waits is not started.
                dropped_.fetch_add(static_cast<int64_t>(waiting_.size()), std::memory_order_acq_rel);
                waiting_.clear();
                break;
            }
            r = std::move(waiting_.front());
            waiting_.pop_front();
        }
        LogDrops();
        WaitForRoom();
        if (Terminated()) {
            dropped_.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }
        StartOne(r);
    }
    LogDrops();
}

}  // namespace nuv
