/*
 * Keeps the registered wait resources in a gapless table, with an index by serial number and a
 * count of users per descriptor beside it. Register and Unregister must keep all three in step and
 * refuse to run while dispatching_ is set. An entry's Index may change when another one leaves,
 * but its Serial and address stay the same.
 */
#include "foundation/nuv_waiter2_base.h"

#include <algorithm>

namespace nuv {

TWaiter2Base::TWaiter2Base(int32_t capacity) {
    if (capacity < 0) capacity = 0;
    if (capacity > CapacityLimit) capacity = CapacityLimit;
    capacity_ = capacity;
    // One slot more than the capacity, because Register hands out indexes up to and including
    // capacity_.
    table_.resize(static_cast<size_t>(capacity_) + 1);
    bySerial_.reserve(std::min<size_t>(table_.size(), 1024));
}

TWaiter2Base::~TWaiter2Base() = default;

TWaiter2Resource* TWaiter2Base::Register(void* data, int32_t fd) {
    if (dispatching_)
        throw EWaiterRegisterNotAllowed(
            "Register on unregister operations are not allowed during event handling");
    int32_t index = lastIndex_ + 1;
    if (index > capacity_) throw EWaiterNoFreeResources("No free wait resources");
    auto rec = std::make_unique<TWaiter2Resource>();  // value-initialised: all zero
    rec->Data = data;
    rec->Fd = fd;
    rec->Index = index;
    rec->Serial = nextSerial_++;
    InitResource(rec.get());
    bySerial_.emplace(rec->Serial, rec.get());
    try {
        // Adding a map entry can throw; without the rollback bySerial_ would keep a pointer to the
        // record that rec then frees.
        ++fdUsers_[fd];
    } catch (...) {
        bySerial_.erase(rec->Serial);
        throw;
    }
    table_[index] = std::move(rec);
    lastIndex_ = index;
    return table_[index].get();
}

void TWaiter2Base::Unregister(TWaiter2Resource* resource) {
    if (dispatching_)
        throw EWaiterRegisterNotAllowed(
            "Register on unregister operations are not allowed during event handling");
    if (resource == nullptr) return;
    int32_t index = resource->Index;
    // Rejects a resource whose slot here holds another object, such as one from a different
    // waiter.
    if (index < 0 || index > lastIndex_ || table_[index].get() != resource) return;
    ReleaseResource(index);
    bySerial_.erase(resource->Serial);
    auto users = fdUsers_.find(resource->Fd);
    if (users != fdUsers_.end() && --users->second <= 0) fdUsers_.erase(users);
    table_[index].reset();
    // The last entry fills the hole, so closing many descriptors costs one
    // step each, not a shift of every later entry.
    if (index != lastIndex_) {
        // With five entries, removing index 2 moves entry 5 into slot 2 and reports
        // ResourceMoved(2), then ResourceSlotFreed(5).
        table_[index] = std::move(table_[lastIndex_]);
        table_[index]->Index = index;
        ResourceMoved(index);
    }
    int32_t freed = lastIndex_;
    --lastIndex_;
    table_[freed].reset();
    ResourceSlotFreed(freed);
}

int32_t TWaiter2Base::ResourcesWithFd(int32_t fd) const noexcept {
    auto users = fdUsers_.find(fd);
    return users == fdUsers_.end() ? 0 : users->second;
}

TWaiterResult TWaiter2Base::WaitForSignal(int32_t timeoutMs) {
    if (lastIndex_ > 0) throw EWaiterTooManyResources("Too many resources");
    TWaiter2WaitParams p{nullptr, nullptr, nullptr, timeoutMs, 1};
    return WaitEx(p);
}

void TWaiter2Base::InitResource(TWaiter2Resource*) {}
void TWaiter2Base::ReleaseResource(int32_t) {}
void TWaiter2Base::ResourceMoved(int32_t) {}
void TWaiter2Base::ResourceSlotFreed(int32_t) {}

// Serials count upwards, so that of an unregistered resource finds nothing, even when its slot is
// in use again.
TWaiter2Resource* TWaiter2Base::FindBySerial(uint64_t serial) const noexcept {
    auto found = bySerial_.find(serial);
    return found == bySerial_.end() ? nullptr : found->second;
}

}  // namespace nuv
