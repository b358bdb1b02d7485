// The program runner: a worker thread that runs one operator script at a
// time for the engine (connect-sound, hour and informer scripts). The
// script gets two temporary paths; it writes its answer into the second,
// one item per line; the runner reads the lines back into Lines, deletes
// both files and reports OnFinished. The engine thread never waits for a
// script.
//
// Threads: Start, Cancel, PopLine and Terminate are called by the engine
// thread; the body runs in the runner's own thread, which also fires the
// events. The flags are atomics; Lines is a thread-safe FIFO.
//
// A hung script must not hold the daemon's stop: on Terminate the running
// script's process group gets SIGTERM, then SIGKILL after KillGraceMs. The
// output is read up to MaxOutputLines lines, so a runaway script cannot
// fill the memory; the cut is reported through OnError.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "foundation/nuv_fifo_string_u_ts.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"
#include "foundation/nuv_waiter2_socket.h"

namespace nuv {

class TKAVExecutorProcess : public TNuvThread {
public:
    static constexpr int32_t MaxOutputLines = 10000;
    static constexpr int32_t KillGraceMs = 2000;

    TKAVExecutorProcess();
    ~TKAVExecutorProcess() override;

    // The first fixed argument of every run (the configuration file name).
    UnicodeString Arg1;
    // Folder of the two temporary files; set before each Start.
    UnicodeString TempDir;

    TNuvEvent<void()> OnFinished;
    TNuvEvent<void(const UnicodeString&)> OnError;
    TNuvEvent<void(const UnicodeString&)> OnExecLog;

    // Raises "Busy" while a run is requested or running.
    void Start(const UnicodeString& program, const UnicodeString& arg2, const UnicodeString& arg3);
    bool PopLine(UnicodeString& line) { return lines_.Pop(line); }
    int32_t LineCount() const { return lines_.Count(); }
    // The running script's output will be discarded (the script runs on).
    void Cancel();
    // Ends the thread; a running script is ended (SIGTERM, then SIGKILL).
    void TerminateAndWake();
    // A run is requested or running.
    bool Busy() const noexcept {
        return busy_.load(std::memory_order_acquire) || startRequested_.load(std::memory_order_acquire);
    }

protected:
    void Execute() override;

private:
    bool RunProgramOnce();
    // The kept lines of the output file, in UTF-8, to the line list.
    void PushOutputLines(const std::vector<AnsiString>& kept);
    // Starts the program in its own process group and waits for it; on
    // terminate it is ended. False with errorText when it did not start.
    bool RunAndWait(const UnicodeString& program, std::span<const UnicodeString> args, UnicodeString& errorText);
    void Fire(const TNuvEvent<void(const UnicodeString&)>& ev, const UnicodeString& text);

    TWaiter2Socket waiter_{1};
    TFifoStringThreadSafeU lines_{32};
    std::mutex argLock_;  // Program, Arg2, Arg3 between Start and the run
    UnicodeString program_, arg2_, arg3_;
    std::atomic<bool> startRequested_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancelRequested_{false};
};

}  // namespace nuv
