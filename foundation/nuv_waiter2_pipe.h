// The waiter's self-pipe: resource 0, through which any thread (or a
// signal handler) interrupts the owner's wait.
#pragma once

#include <atomic>

#include "foundation/nuv_waiter2_base.h"

namespace nuv {

class TWaiter2Pipe : public TWaiter2Base {
public:
    // Creates the non-blocking, close-on-exec pipe and registers its read
    // end as resource 0. Raises EWaiterErrorCreatePipe; no descriptor leaks.
    explicit TWaiter2Pipe(int32_t capacity);
    ~TWaiter2Pipe() override;

    int32_t GetResourceSize() const override;
    // One write of the byte 'A', unless a wake-up is pending already (then
    // no system call at all). True when written, false when a wake-up is
    // pending (or the pipe is full). Async-signal-safe: no allocation, errno
    // preserved; raises EWaiterErrorWritePipe only for a broken pipe.
    bool Signal() override;
    // Drains the pipe. Raises EWaiterErrorWritePipe on a read error.
    void ClearSignal() override;

protected:
    void InitResource(TWaiter2Resource* resource) override;

    int32_t pipeRead_ = -1;
    int32_t pipeWrite_ = -1;
    TWaiter2Resource* pipeResource_ = nullptr;

private:
    void DrainPipe();

    // Set by the Signal that writes the byte, cleared by ClearSignal.
    std::atomic<bool> wakePending_{false};
};

}  // namespace nuv
