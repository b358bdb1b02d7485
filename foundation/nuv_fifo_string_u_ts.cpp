#include "foundation/nuv_fifo_string_u_ts.h"

#include <memory>

namespace nuv {

TFifoStringThreadSafeU::~TFifoStringThreadSafeU() { ClearNoThrow(); }

void TFifoStringThreadSafeU::Push(const UnicodeString& s) {
    if (s.empty()) {
        TFifoThreadSafe::Push(nullptr);
        return;
    }
    std::unique_ptr<UnicodeString> p(new UnicodeString(s));
    TFifoThreadSafe::Push(p.get());
    p.release();
}

void TFifoStringThreadSafeU::Push(UnicodeString&& s) {
    if (s.empty()) {
        TFifoThreadSafe::Push(nullptr);
        return;
    }
    std::unique_ptr<UnicodeString> p(new UnicodeString(std::move(s)));
    TFifoThreadSafe::Push(p.get());
    p.release();
}

bool TFifoStringThreadSafeU::Pop(UnicodeString& s) {
    void* item = nullptr;
    if (!TFifoThreadSafe::Pop(item)) return false;
    std::unique_ptr<UnicodeString> p(static_cast<UnicodeString*>(item));
    if (p)
        s = std::move(*p);
    else
        s.clear();
    return true;
}

void TFifoStringThreadSafeU::DeleteData(void* item) { delete static_cast<UnicodeString*>(item); }

}  // namespace nuv
