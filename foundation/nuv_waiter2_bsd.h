// The waiter's event selection. This platform has no kqueue, so the read
// and write filters of each resource are kept as one level-triggered epoll
// registration whose interest is the union of the active filters; a ready
// descriptor is dispatched as a read event and/or a write event, just as
// the two filters would fire. A hang-up or error condition is reported to
// every filter the resource has active (end of file to the read side, a
// failed connect to the write side).
#pragma once

#include <sys/epoll.h>

#include <vector>

#include "foundation/nuv_waiter2_pipe.h"

namespace nuv {

class TWaiter2Bsd : public TWaiter2Pipe {
public:
    // Raises EWaiterErrorCreatePipe or EWaiterErrorKQueue; nothing leaks.
    explicit TWaiter2Bsd(int32_t capacity);
    ~TWaiter2Bsd() override;

    int32_t GetResourceSize() const override;
    // Changes the kernel's interest only when a filter's state changes; an
    // unchanged mask costs nothing. Kernel errors are ignored.
    void SetEvents(TWaiter2Resource* resource, uint8_t mask) override;
    // Raises EWaiterTooLargeTime above WaiterMaxTimeoutMs (any negative
    // value but -1 too). An interrupted wait goes on with the time left.
    TWaiterResult WaitEx(TWaiter2WaitParams& params) override;

protected:
    void ReleaseResource(int32_t index) override;

    // The kernel's event queue; a test subclass may put something else in
    // its place to see the wait fail.
    int epollFd_ = -1;

private:
    struct ReadyEvent {
        TWaiter2Resource* resource;  // nullptr: the pipe
        uint8_t bits;
    };

    // Brings the kernel's registration of r in line with its active flags;
    // wasRegistered tells whether one existed before.
    void ApplyInterest(TWaiter2Resource* r, bool wasRegistered) noexcept;
    // Drops the kernel's registration of r's descriptor number. The kernel
    // finds it by number, so it may hit another resource that now holds the
    // same number (r's descriptor was closed before Unregister and the number
    // reused); that resource's interest is put back. Constant time unless
    // the number is held twice.
    void DropInterest(TWaiter2Resource* r) noexcept;
    // Replaces the event queue by a fresh one holding only the current
    // resources; drops registrations of descriptors closed before Unregister
    // that the kernel kept because the file lives on elsewhere.
    void RebuildQueue() noexcept;

    std::vector<epoll_event> kernelEvents_;  // one per possible resource
    std::vector<ReadyEvent> ready_;          // a read and a write event per resource
};

}  // namespace nuv
