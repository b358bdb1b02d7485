#include "foundation/nuv_thread.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nuv {

namespace {

// One queued synchronised call; lives on the stack of the waiting caller.
struct SyncCall {
    const std::function<void()>* fn;
    std::exception_ptr error;
    bool done = false;
};

// The process-wide queue of synchronised calls the main thread serves.
// Thread ends are announced through it too, so that the main thread's
// WaitFor can serve calls and notice the end in one wait.
struct SyncQueue {
    std::mutex lock;
    std::condition_variable mainWake;  // a call queued or a thread ended
    std::condition_variable callDone;  // a queued call has run
    std::deque<SyncCall*> calls;
    std::atomic<std::thread::id> mainThread{std::this_thread::get_id()};
    // Made on first request (after the main program has closed inherited
    // descriptors); a descriptor the main thread can wait on together with
    // others, where a condition variable cannot be.
    std::atomic<int> wakeFd{-1};
};

void PokeWakeFd(SyncQueue& q) {
    const int fd = q.wakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

SyncQueue& Queue() {
    // Constructed on first use; the first use is the static initialiser
    // below, which runs in the thread that starts the program.
    static SyncQueue q;
    return q;
}

const bool kMainThreadRecorded = (Queue(), true);

// The TNuvThread whose body runs in this thread, if any.
thread_local const TNuvThread* tCurrentThread = nullptr;

// Runs the calls queued now, each outside the lock. Returns how many ran.
int RunQueued(SyncQueue& q, std::unique_lock<std::mutex>& held) {
    int ran = 0;
    while (!q.calls.empty()) {
        SyncCall* call = q.calls.front();
        q.calls.pop_front();
        held.unlock();
        try {
            (*call->fn)();
        } catch (...) {
            call->error = std::current_exception();
        }
        held.lock();
        call->done = true;
        ++ran;
    }
    if (ran) q.callDone.notify_all();
    return ran;
}

}  // namespace

bool RaiseThreadPriority(int nice) noexcept {
    // On Linux a thread id names that one thread alone.
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, nice) == 0;
}

bool IsMainThread() noexcept {
    (void)kMainThreadRecorded;
    return Queue().mainThread.load() == std::this_thread::get_id();
}

void SetMainThread() noexcept { Queue().mainThread.store(std::this_thread::get_id()); }

void Synchronize(const std::function<void()>& fn) {
    if (IsMainThread()) {
        fn();
        return;
    }
    SyncQueue& q = Queue();
    SyncCall call;
    call.fn = &fn;
    {
        std::unique_lock<std::mutex> g(q.lock);
        q.calls.push_back(&call);
        q.mainWake.notify_all();
        PokeWakeFd(q);
        q.callDone.wait(g, [&] { return call.done; });
    }
    if (call.error) std::rethrow_exception(call.error);
}

bool CheckSynchronize(int32_t timeoutMs) {
    if (!IsMainThread()) return false;
    SyncQueue& q = Queue();
    std::unique_lock<std::mutex> g(q.lock);
    if (q.calls.empty() && timeoutMs != 0) {
        auto ready = [&] { return !q.calls.empty(); };
        if (timeoutMs < 0)
            q.mainWake.wait(g, ready);
        else
            q.mainWake.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
    }
    return RunQueued(q, g) > 0;
}

int SynchronizeWakeFd() {
    SyncQueue& q = Queue();
    std::lock_guard<std::mutex> g(q.lock);
    int fd = q.wakeFd.load(std::memory_order_acquire);
    if (fd < 0) {
        fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) throw EThread(FormatA("Cannot create the wake descriptor: %s", std::strerror(errno)));
        q.wakeFd.store(fd, std::memory_order_release);
        // A call queued before the descriptor existed poked nothing.
        if (!q.calls.empty()) PokeWakeFd(q);
    }
    return fd;
}

void DrainSynchronizeWakeFd() {
    const int fd = Queue().wakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

TNuvThread::TNuvThread() = default;

TNuvThread::~TNuvThread() {
    if (started_ && !joined_) {
        Terminate();
        try {
            WaitFor();
        } catch (...) {
        }
    }
}

void TNuvThread::Start() {
    if (started_) throw EThread("Thread is already started");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, StackSize);
    started_ = true;  // before the body can look at it
    int r = pthread_create(&thread_, &attr, &TNuvThread::ThreadMain, this);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        started_ = false;
        throw EThread(FormatA("Cannot start thread: %s", std::strerror(r)));
    }
}

void* TNuvThread::ThreadMain(void* self) {
    TNuvThread* t = static_cast<TNuvThread*>(self);
    tCurrentThread = t;
    t->SetRunning(true);
    try {
        t->Execute();
    } catch (...) {
        t->fatal_ = std::current_exception();
    }
    t->SetRunning(false);
    t->SetFinished(true);
    // Announced under the queue's lock so that a main thread in WaitFor
    // cannot miss it between its test and its wait. The wake is given under
    // the lock too: after it the body touches nothing, so an object (or, at
    // exit, the queue) whose waiter saw the flag may go at once.
    SyncQueue& q = Queue();
    {
        std::lock_guard<std::mutex> g(q.lock);
        t->bodyDone_.store(true, std::memory_order_release);
        q.mainWake.notify_all();
        PokeWakeFd(q);
    }
    return nullptr;
}

void TNuvThread::WaitFor() {
    if (tCurrentThread == this) throw EThread("A thread cannot wait for itself");
    if (!started_ || (joined_ && !detached_)) return;
    if (detached_) {
        // Nothing to join: wait until the body has let go of the object.
        SyncQueue& q = Queue();
        std::unique_lock<std::mutex> g(q.lock);
        for (;;) {
            if (IsMainThread()) RunQueued(q, g);
            if (bodyDone_.load(std::memory_order_acquire)) break;
            q.mainWake.wait(g, [&] {
                return (IsMainThread() && !q.calls.empty()) || bodyDone_.load(std::memory_order_acquire);
            });
        }
        return;
    }
    if (IsMainThread()) {
        SyncQueue& q = Queue();
        std::unique_lock<std::mutex> g(q.lock);
        for (;;) {
            RunQueued(q, g);
            if (bodyDone_.load(std::memory_order_acquire)) break;
            q.mainWake.wait(g, [&] {
                return !q.calls.empty() || bodyDone_.load(std::memory_order_acquire);
            });
        }
    }
    pthread_join(thread_, nullptr);
    joined_ = true;
}

void TNuvThread::Detach() {
    if (!started_ || joined_) return;
    pthread_detach(thread_);
    joined_ = true;
    detached_ = true;
}

void TNuvThread::Synchronize(const std::function<void()>& fn) { nuv::Synchronize(fn); }

}  // namespace nuv
