// The event waiter's table of registered descriptors and its abstract
// operations. Each worker thread sleeps in a waiter; any thread wakes it.
// The implementation classes are TWaiter2Pipe (self-pipe) and TWaiter2Bsd
// (event selection); users create TWaiter2Socket.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_types.h"

namespace nuv {

// Event mask bits of a resource: 1 and 4 ask for read readiness (4 for a
// listening socket), 2 and 8 for write readiness (8 ends a connect).
inline constexpr uint8_t WaiterReadBits = 5;
inline constexpr uint8_t WaiterWriteBits = 10;

// The longest wait accepted, in milliseconds.
inline constexpr uint32_t WaiterMaxTimeoutMs = 86390000;

struct TWaiter2Resource;

// What one readiness kind of a resource reports.
struct TWaiter2ResourcePart {
    TWaiter2Resource* Owner;  // the resource itself
    uint8_t Bits;             // the mask bits of this kind when the filter was added
};

// One registered descriptor. The waiter allocates it zero-filled, owns it
// and frees it on Unregister; callers keep the pointer, never the index.
struct TWaiter2Resource {
    void* Data;        // caller's user data
    int32_t Fd;
    int32_t Index;     // current position in the waiter's table (changes)
    bool Skip;         // while set, events of this resource are not dispatched
    uint8_t Mask;      // the event mask last set
    TWaiter2ResourcePart ReadPart;
    TWaiter2ResourcePart WritePart;
    bool ReadActive;   // read interest is registered with the kernel
    bool WriteActive;  // write interest is registered with the kernel
    // Identity of this registration in the kernel's event queue: never
    // reused, 0 for the pipe.
    uint64_t Serial;
};

struct TWaiter2EventInfo {
    TWaiter2Resource* Resource;  // nullptr before the first event
    void* UserData;              // from the parameters
    int32_t Pass;                // PassCount - 1 down to 0
    int32_t PassCount;
    uint8_t Events;              // the bits of the part that fired
};

using TWaiter2EventProc = void (*)(TWaiter2EventInfo& info);

struct TWaiter2WaitParams {
    TWaiter2EventProc OnBeforeEvents;  // once per wait with events, or nullptr
    TWaiter2EventProc OnEvent;         // per ready event, or nullptr
    void* UserData;
    int32_t TimeoutMs;                 // -1 no limit, else 0..WaiterMaxTimeoutMs
    int32_t PassCount;                 // passes over the ready events (normally 1)
};

class TWaiter2Base {
public:
    static constexpr int32_t CapacityLimit = 1000000;

    // capacity = descriptors besides the pipe, held within 0..CapacityLimit.
    explicit TWaiter2Base(int32_t capacity);
    virtual ~TWaiter2Base();
    TWaiter2Base(const TWaiter2Base&) = delete;
    TWaiter2Base& operator=(const TWaiter2Base&) = delete;

    // A new entry at the end of the table with mask 0. Raises
    // EWaiterRegisterNotAllowed inside event handling and
    // EWaiterNoFreeResources when the table is full.
    TWaiter2Resource* Register(void* data, int32_t fd);
    // Removes the entry and its kernel interest and frees the record; the
    // last entry moves into its place (constant time). Raises
    // EWaiterRegisterNotAllowed inside event handling. A pointer that is not
    // a registered resource is ignored.
    void Unregister(TWaiter2Resource* resource);

    // Waits for the pipe alone (no descriptor may be registered, else
    // EWaiterTooManyResources): wr_Timeout, wr_Interrupt or wr_Error.
    TWaiterResult WaitForSignal(int32_t timeoutMs);

    virtual int32_t GetResourceSize() const = 0;
    virtual void SetEvents(TWaiter2Resource* resource, uint8_t mask) = 0;
    virtual TWaiterResult WaitEx(TWaiter2WaitParams& params) = 0;
    // Wakes the owner; any thread, also a signal handler. False when a
    // wake-up is pending already.
    virtual bool Signal() = 0;
    virtual void ClearSignal() = 0;

    int32_t Capacity() const noexcept { return capacity_; }
    int32_t LastError() const noexcept { return lastError_; }
    // -1 when empty, else the index of the last used entry (the pipe is 0).
    int32_t LastIndex() const noexcept { return lastIndex_; }

protected:
    virtual void InitResource(TWaiter2Resource* resource);
    virtual void ReleaseResource(int32_t index);
    virtual void ResourceMoved(int32_t index);
    virtual void ResourceSlotFreed(int32_t index);

    // The resource with this serial, or nullptr (a gone registration).
    TWaiter2Resource* FindBySerial(uint64_t serial) const noexcept;
    // How many registered resources hold this descriptor number (more than
    // one only when a descriptor was closed before Unregister and its
    // number was reused).
    int32_t ResourcesWithFd(int32_t fd) const noexcept;
    TWaiter2Resource* ResourceAt(int32_t index) const noexcept { return table_[index].get(); }

    bool dispatching_ = false;
    int32_t lastError_ = 0;

    // Sets the dispatching flag for its lifetime (cleared also when a
    // callback raises).
    class DispatchScope {
    public:
        explicit DispatchScope(TWaiter2Base& w) : w_(w) { w_.dispatching_ = true; }
        ~DispatchScope() { w_.dispatching_ = false; }
        DispatchScope(const DispatchScope&) = delete;
        DispatchScope& operator=(const DispatchScope&) = delete;

    private:
        TWaiter2Base& w_;
    };

private:
    int32_t capacity_;
    int32_t lastIndex_ = -1;
    uint64_t nextSerial_ = 0;
    std::vector<std::unique_ptr<TWaiter2Resource>> table_;  // capacity_ + 1 entries
    std::unordered_map<uint64_t, TWaiter2Resource*> bySerial_;
    std::unordered_map<int32_t, int32_t> fdUsers_;  // descriptor number -> resources holding it
};

}  // namespace nuv
