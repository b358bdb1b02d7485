// The starter of the message hook: a thread of the run object that starts
// the hook script for each received message, so that neither the main
// thread nor the engine, which waits for the main thread's message
// handler, ever waits for a fork and exec. Any user of the network can send
// messages, so the starts are bounded: at most MaxRunning hooks run at once
// and MaxWaiting wait for a start; a message beyond that is counted and the
// count logged as dropped ("Message hook: N starts dropped ..."), at once
// and then once a second while starts are dropped, also while the running
// hooks hang.
//
// A running hook is watched through a process descriptor, or by its pid
// where the kernel has none; the starter reaps each hook that ends, so a
// process that does not ignore SIGCHLD keeps no zombie.
//
// Threads: Add is called by the main thread; the body runs in the starter's
// own thread and hands its log lines to OnLog through a synchronised call
// into the main thread. The queue is under a lock; the drop count is an
// atomic. The destructor stops the thread (from the main thread, whose
// WaitFor serves the last synchronised calls); hooks still running are left
// to end on their own, as every started script is.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"

namespace nuv {

class TKAVHookStarter : public TNuvThread {
public:
    static constexpr int32_t MaxRunning = 4;
    static constexpr int32_t MaxWaiting = 16;

    // A start: the program, its arguments, and the line logged once it has
    // started (nothing when empty).
    struct TRequest {
        UnicodeString Program;
        std::vector<UnicodeString> Args;
        UnicodeString StartedLine;
    };

    // Opens a descriptor that becomes readable when the process ends; -1
    // (errno set) when the kernel cannot.
    using TDescriptorOpener = int (*)(pid_t pid);
    static int OpenProcessDescriptor(pid_t pid);

    // log: called in the main thread with each line to log. openDescriptor:
    // the tests' stand-in for a kernel without process descriptors.
    explicit TKAVHookStarter(TNuvEvent<void(const UnicodeString&)> log,
                             TDescriptorOpener openDescriptor = OpenProcessDescriptor);
    ~TKAVHookStarter() override;

    // Queues a start; false (and counted) when MaxWaiting are waiting.
    bool Add(TRequest request);
    // Starts dropped so far and not yet logged.
    int64_t DroppedNotLogged() const noexcept { return dropped_.load(std::memory_order_acquire); }

protected:
    void Execute() override;

private:
    // A running hook; Fd is -1 when it is watched by its pid alone.
    struct TRunning {
        pid_t Pid;
        int Fd;
    };

    // Reaps the hooks that have ended and logs the drops when due.
    void Tend();
    // Tends the hooks; waits while MaxRunning still run.
    void WaitForRoom();
    void StartOne(const TRequest& r);
    // Logs the drops not yet logged: at the first, then at most once a
    // second; always when final.
    void LogDrops(bool final);
    void Log(const UnicodeString& line);

    TNuvEvent<void(const UnicodeString&)> log_;
    const TDescriptorOpener openDescriptor_;
    std::mutex lock_;  // waiting_ between Add, the destructor and the body
    std::condition_variable wake_;
    std::deque<TRequest> waiting_;
    std::atomic<int64_t> dropped_{0};
    // Starter thread only.
    std::vector<TRunning> running_;
    std::chrono::steady_clock::time_point dropsLoggedAt_{};
};

}  // namespace nuv
