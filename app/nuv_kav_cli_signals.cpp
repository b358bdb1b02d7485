#include "app/nuv_kav_cli_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_thread.h"

namespace nuv {

namespace {

// Written by the handlers, read by the main thread. Lock-free atomics: the
// kernel may run a handler on any of the program's threads, and they are
// safe to touch in a handler.
std::atomic<int> gStopFlag{0};
std::atomic<int> gPendingSignal{0};
std::atomic<int> gReopenRequest{0};
static_assert(std::atomic<int>::is_always_lock_free);
int gWakePipe[2] = {-1, -1};

void Wake() {
    const int saved = errno;
    if (gWakePipe[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(gWakePipe[1], &b, 1);
    }
    errno = saved;
}

void OnStopSignal(int signal) {
    gPendingSignal = signal;
    gStopFlag = 1;
    Wake();
}

void OnReopenLogSignal(int) {
    gReopenRequest = 1;
    Wake();
}

void SetHandler(int signal, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signal, &sa, nullptr);
}

}  // namespace

void InstallProgramSignals(bool hupReopensLog) {
    if (gWakePipe[0] < 0) {
        int32_t fds[2];
        if (CreatePipe(fds) < 0) throw Exception("Creating signal wake pipe: " + IoErrorText(errno));
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        gWakePipe[0] = fds[0];
        gWakePipe[1] = fds[1];
    }
    SynchronizeWakeFd();  // made before any worker thread can queue a call
    SetHandler(SIGPIPE, SIG_IGN);
    SetHandler(SIGCHLD, SIG_IGN);
    SetHandler(SIGHUP, hupReopensLog ? OnReopenLogSignal : SIG_IGN);
    SetHandler(SIGINT, OnStopSignal);
    SetHandler(SIGTERM, OnStopSignal);
}

void SetLoadStopSignals(bool on) {
    SetHandler(SIGINT, on ? OnStopSignal : SIG_DFL);
    SetHandler(SIGTERM, on ? OnStopSignal : SIG_DFL);
}

int SignalWakeFd() { return gWakePipe[0]; }

void DrainSignalWake() {
    if (gWakePipe[0] < 0) return;
    char buf[64];
    while (::read(gWakePipe[0], buf, sizeof buf) > 0) {
    }
}

void WaitMainThreadEvents(int32_t ms) {
    struct pollfd fds[2] = {{SynchronizeWakeFd(), POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
    const nfds_t count = gWakePipe[0] >= 0 ? 2 : 1;
    // A request that came before this wait left its byte: no wake is lost.
    ::poll(fds, count, ms);
    DrainSynchronizeWakeFd();
    DrainSignalWake();
    CheckSynchronize(0);
}

bool StopSignalReceived() { return gStopFlag != 0; }

int32_t TakePendingStopSignal() {
    const int32_t s = gPendingSignal.exchange(0);
    return s;
}

bool TakeReopenLogRequest() {
    return gReopenRequest.exchange(0) != 0;
}

}  // namespace nuv
