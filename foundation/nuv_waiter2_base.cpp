#include "foundation/nuv_waiter2_base.h"

namespace nuv {

TWaiter2Base::TWaiter2Base(int32_t capacity) {
    if (capacity < 0) capacity = 0;
    if (capacity > CapacityLimit) capacity = CapacityLimit;
    capacity_ = capacity;
    table_.resize(static_cast<size_t>(capacity_) + 1);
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
    if (index < 0 || index > lastIndex_ || table_[index].get() != resource) return;
    ReleaseResource(index);
    table_[index].reset();
    for (int32_t i = index + 1; i <= lastIndex_; ++i) {
        table_[i - 1] = std::move(table_[i]);
        table_[i - 1]->Index = i - 1;
        ResourceMoved(i - 1);
    }
    int32_t freed = lastIndex_;
    --lastIndex_;
    table_[freed].reset();
    ResourceSlotFreed(freed);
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

TWaiter2Resource* TWaiter2Base::FindBySerial(uint64_t serial) const noexcept {
    int32_t lo = 0, hi = lastIndex_;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        TWaiter2Resource* r = table_[mid].get();
        if (r->Serial == serial) return r;
        if (r->Serial < serial)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

}  // namespace nuv
