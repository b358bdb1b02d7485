/*
 * Keeps the self-pipe and the registered descriptors in one epoll set and turns what the kernel
 * reports into callbacks. SetEvents brings a resource's kernel registration in line with its mask;
 * WaitEx gathers ready events into ready_ first and runs the callbacks afterwards. Kernel entries
 * carry a serial instead of a pointer, so an event of a registration already gone finds no
 * resource rather than a freed record. When such leftovers show up, the whole set is rebuilt.
 */
#include "foundation/nuv_waiter2_bsd.h"

#include <errno.h>
#include <unistd.h>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_sock.h"

namespace nuv {

namespace {

uint32_t InterestOf(const TWaiter2Resource* r) {
    return (r->ReadActive ? EPOLLIN : 0u) | (r->WriteActive ? EPOLLOUT : 0u);
}

int AddPipe(int epfd, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // the pipe's serial
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

TWaiter2Bsd::TWaiter2Bsd(int32_t capacity) : TWaiter2Pipe(capacity) {
    // Sized once: no allocation while waiting.
    kernelEvents_.resize(static_cast<size_t>(Capacity()) + 1);
    // Capacity 10 gives 11 kernel events and 22 ready slots, so WaitEx can append without a bounds
    // check.
    ready_.resize(2 * (static_cast<size_t>(Capacity()) + 1));
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) throw EWaiterErrorKQueue(OsErrorText(errno));
    pipeResource_->ReadPart.Bits = 1;
    if (AddPipe(epollFd_, pipeRead_) != 0) {
        // Saved first, since closing may change errno. This class's destructor does not run after
        // a throw here; the base destructor closes the pipe.
        int e = errno;
        CloseFdAndReset(epollFd_);
        throw EWaiterErrorKQueue(OsErrorText(e));
    }
}

TWaiter2Bsd::~TWaiter2Bsd() { CloseFdAndReset(epollFd_); }

int32_t TWaiter2Bsd::GetResourceSize() const { return static_cast<int32_t>(sizeof(TWaiter2Resource)); }

void TWaiter2Bsd::ApplyInterest(TWaiter2Resource* r, bool wasRegistered) noexcept {
    epoll_event ev{};
    ev.events = InterestOf(r);
    ev.data.u64 = r->Serial;
    if (ev.events == 0) {
        // Leaving the descriptor registered with no interest would still
        // report hang-ups.
        if (wasRegistered) DropInterest(r);
        return;
    }
    if (!wasRegistered) {
        // EEXIST means the set already has an entry for this number; modifying it puts this
        // resource's serial there.
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, r->Fd, &ev) != 0 && errno == EEXIST)
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, r->Fd, &ev);
    } else {
        // The kernel may have dropped the entry when the descriptor was closed, so ENOENT turns
        // the change into an add.
        if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, r->Fd, &ev) != 0 && errno == ENOENT)
            epoll_ctl(epollFd_, EPOLL_CTL_ADD, r->Fd, &ev);
    }
}

void TWaiter2Bsd::DropInterest(TWaiter2Resource* r) noexcept {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, r->Fd, nullptr);
    // Only a reused descriptor number has another holder to look for.
    if (ResourcesWithFd(r->Fd) <= 1) return;
    // Passing false fits the deletion above, and with interest non-zero ApplyInterest cannot call
    // back into DropInterest.
    for (int32_t i = 1; i <= LastIndex(); ++i) {
        TWaiter2Resource* other = ResourceAt(i);
        if (other != r && other->Fd == r->Fd && InterestOf(other) != 0) ApplyInterest(other, false);
    }
}

void TWaiter2Bsd::SetEvents(TWaiter2Resource* r, uint8_t mask) {
    if (r == nullptr || mask == r->Mask) return;
    r->Mask = mask;
    // Must be read before the flags change below; it decides between adding and modifying.
    const bool wasRegistered = r->ReadActive || r->WriteActive;
    bool changed = false;
    const bool wantWrite = (mask & WaiterWriteBits) != 0;
    if (wantWrite != r->WriteActive) {
        // Mask 3 gives write bits 3 & 10 = 2 and read bits 3 & 5 = 1. Bits are stored only when
        // the filter goes on: changing 2 to 8 still reports 2.
        if (wantWrite) r->WritePart.Bits = mask & WaiterWriteBits;
        r->WriteActive = wantWrite;
        changed = true;
    }
    const bool wantRead = (mask & WaiterReadBits) != 0;
    if (wantRead != r->ReadActive) {
        if (wantRead) r->ReadPart.Bits = mask & WaiterReadBits;
        r->ReadActive = wantRead;
        changed = true;
    }
    if (changed) ApplyInterest(r, wasRegistered);
}

void TWaiter2Bsd::ReleaseResource(int32_t index) {
    TWaiter2Resource* r = ResourceAt(index);
    if (r && (r->ReadActive || r->WriteActive)) DropInterest(r);
}

// The fresh set is filled before the old one is closed, so a failure to create it or add the pipe
// leaves the old one in use.
void TWaiter2Bsd::RebuildQueue() noexcept {
    int fresh = epoll_create1(EPOLL_CLOEXEC);
    if (fresh < 0) return;
    if (AddPipe(fresh, pipeRead_) != 0) {
        close(fresh);
        return;
    }
    for (int32_t i = 1; i <= LastIndex(); ++i) {
        TWaiter2Resource* r = ResourceAt(i);
        epoll_event ev{};
        ev.events = InterestOf(r);
        ev.data.u64 = r->Serial;
        if (ev.events != 0) epoll_ctl(fresh, EPOLL_CTL_ADD, r->Fd, &ev);
    }
    close(epollFd_);
    epollFd_ = fresh;
}

TWaiterResult TWaiter2Bsd::WaitEx(TWaiter2WaitParams& params) {
    // The cast also catches negatives: -2 becomes 4294967294, above the limit.
    if (params.TimeoutMs != -1 && static_cast<uint32_t>(params.TimeoutMs) > WaiterMaxTimeoutMs)
        throw EWaiterTooLargeTime(
            FormatA("Timeout is too large: %u", static_cast<unsigned>(params.TimeoutMs)));

    TWaiter2EventInfo info{nullptr, params.UserData, 0, params.PassCount, 0};
    const uint32_t start = GetTickMs();
    int timeout = params.TimeoutMs;
    size_t count = 0;
    bool pipeSignalled = false;

    for (;;) {
        int n = epoll_wait(epollFd_, kernelEvents_.data(), static_cast<int>(kernelEvents_.size()),
                           timeout);
        if (n == 0) return wr_Timeout;
        if (n > 0) {
            bool stale = false;
            for (int i = 0; i < n; ++i) {
                const epoll_event& ke = kernelEvents_[i];
                if (ke.data.u64 == 0) {
                    pipeSignalled = true;
                    ready_[count++] = ReadyEvent{nullptr, 1};
                    continue;
                }
                TWaiter2Resource* r = FindBySerial(ke.data.u64);
                if (r == nullptr) {
                    stale = true;  // descriptor closed before Unregister
                    continue;
                }
                const bool fault = (ke.events & (EPOLLERR | EPOLLHUP)) != 0;
                bool any = false;
                if (r->ReadActive && (fault || (ke.events & (EPOLLIN | EPOLLRDHUP)))) {
                    ready_[count++] = ReadyEvent{r, r->ReadPart.Bits};
                    any = true;
                }
                if (r->WriteActive && (fault || (ke.events & EPOLLOUT))) {
                    ready_[count++] = ReadyEvent{r, r->WritePart.Bits};
                    any = true;
                }
                // The kernel reported a resource none of whose active filters match, so its entry
                // is treated as out of date too.
                if (!any) stale = true;
            }
            // Epoll is level-triggered here: a leftover entry that stays ready would end every
            // following wait at once.
            if (stale) RebuildQueue();
            if (count > 0) break;
            // Only leftovers of gone registrations: wait on with the time left.
        } else {
            int e = errno;
            if (e != EINTR) {
                lastError_ = e;
                return wr_Error;
            }
        }
        // Reached after EINTR or a round of leftovers only. Time is measured from the start, so
        // 1000 ms with 300 elapsed waits 700 more; -1 passes both branches and waits on without
        // limit.
        if (timeout > 0) {
            uint32_t elapsed = TickElapsed(start, GetTickMs());
            if (elapsed >= static_cast<uint32_t>(params.TimeoutMs)) return wr_Timeout;
            timeout = params.TimeoutMs - static_cast<int>(elapsed);
        } else if (timeout == 0) {
            return wr_Timeout;
        }
    }

    {
        // Register and Unregister raise while this flag is set, which keeps the pointers in ready_
        // valid through all passes.
        DispatchScope scope(*this);
        if (params.OnBeforeEvents) params.OnBeforeEvents(info);
        if (params.OnEvent) {
            for (int32_t pass = params.PassCount - 1; pass >= 0; --pass) {
                info.Pass = pass;
                for (size_t i = 0; i < count; ++i) {
                    TWaiter2Resource* r = ready_[i].resource;
                    // The pipe's entry has no resource and never reaches OnEvent. Skip is read at
                    // each dispatch, so a callback can silence events later in the list.
                    if (r == nullptr || r->Skip) continue;
                    info.Events = ready_[i].bits;
                    info.Resource = r;
                    params.OnEvent(info);
                }
            }
        }
    }
    // Cleared after the callbacks: if one raises, the byte stays in the pipe and the next wait
    // reports it again. A wake-up takes precedence in the result even when descriptors were
    // dispatched too.
    if (pipeSignalled) {
        ClearSignal();
        return wr_Interrupt;
    }
    return wr_Descriptor;
}

}  // namespace nuv
