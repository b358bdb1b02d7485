// Our thread base and the synchronised call into the main thread.
//
// A worker derives from TNuvThread, overrides Execute (normally a loop that
// runs until Terminated(), one pass after the other inside an exception
// guard) and is started with Start() once it is fully constructed.
//
// A synchronised call runs a function in the main thread: the worker queues
// it, wakes the main thread and waits until it has run; an exception raised
// there is raised again in the worker. The main thread serves the queue in
// CheckSynchronize, and while it waits for a thread in WaitFor.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EThread, Exception);

class TNuvThread {
public:
    static constexpr size_t StackSize = 4u * 1024u * 1024u;

    TNuvThread();
    // Terminates and joins a thread still running, as a last resort. Every
    // descendant that has been started must stop the thread in its own
    // destructor (Terminate, wake it, WaitFor): by the time this destructor
    // runs, the descendant's members and its Execute are gone, and a body
    // that had not yet begun would find no Execute to run.
    virtual ~TNuvThread();
    TNuvThread(const TNuvThread&) = delete;
    TNuvThread& operator=(const TNuvThread&) = delete;

    // Starts the thread with a 4 MB stack; once only. Raises EThread with
    // the system's text when the thread cannot be created.
    void Start();
    // Asks Execute to end; it reads Terminated().
    void Terminate() noexcept { terminated_.store(true, std::memory_order_release); }
    bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

    // Set just before Execute starts; cleared when it ends.
    bool Running() const noexcept { return running_.load(std::memory_order_acquire); }
    // Set when Execute has ended, also through an exception.
    bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
    bool Started() const noexcept { return started_; }

    // Waits until the thread has ended and joins it; nothing when it was
    // never started or is already joined. From the main thread it serves
    // synchronised calls meanwhile. Raises EThread when called from the
    // thread itself.
    void WaitFor();

    // Leaves a thread that will not end running on its own: it is never
    // joined, and the object must then stay allocated for as long as the
    // thread may touch it; WaitFor then waits until the body has let go of
    // the object. Nothing when not started or already joined.
    void Detach();
    // The exception that ended Execute, if any; read it once Finished().
    std::exception_ptr FatalException() const noexcept { return fatal_; }

    // Runs fn in the main thread (see the top of this file).
    static void Synchronize(const std::function<void()>& fn);

protected:
    // The thread's body.
    virtual void Execute() = 0;
    // For bodies that keep the flags themselves, in their own order.
    void SetRunning(bool v) noexcept { running_.store(v, std::memory_order_release); }
    void SetFinished(bool v) noexcept { finished_.store(v, std::memory_order_release); }

private:
    static void* ThreadMain(void* self);

    pthread_t thread_{};
    bool started_ = false;
    bool joined_ = false;
    bool detached_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> bodyDone_{false};  // ThreadMain is past Execute
    std::exception_ptr fatal_;
};

// A nice value for a thread that must meet a sound card's deadlines: the
// one a sound server takes for itself where real-time scheduling is not
// available.
inline constexpr int kAudioThreadNice = -11;
// Gives the calling thread the nice value (a larger share of the processor
// than the program's other threads, and a quick turn when it wakes) when
// the system grants it; returns whether it did. Refused, the thread runs
// on as it was.
bool RaiseThreadPriority(int nice) noexcept;

// True in the thread that started the program (or the one given to
// SetMainThread).
bool IsMainThread() noexcept;
// Makes the calling thread the one that serves synchronised calls.
void SetMainThread() noexcept;

// Runs fn in the main thread and waits for it; an exception fn raises comes
// back here. Called from the main thread it runs fn directly.
void Synchronize(const std::function<void()>& fn);

// Main thread: runs the queued synchronised calls, waiting up to timeoutMs
// (0: no wait, -1: no limit) for the first one. Returns true when at least
// one ran. Elsewhere it does nothing and returns false.
bool CheckSynchronize(int32_t timeoutMs = 0);

// A descriptor that becomes readable when a synchronised call is queued or
// a thread ends, for a main thread that waits on other descriptors too
// (such as a signal pipe): wait on it, DrainSynchronizeWakeFd, then
// CheckSynchronize(0) and look at the threads. Made on the first call,
// kept for the life of the process. Raises EThread when it cannot be made.
int SynchronizeWakeFd();
void DrainSynchronizeWakeFd();

}  // namespace nuv
