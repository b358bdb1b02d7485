/*
 * Runs a callable and turns an Exception it throws into a plain Raised record; anything thrown
 * that is not an Exception passes through to the caller.
 */
#include "tests/support/raised.h"

#include "foundation/nuv_rtl.h"

namespace nuv::test {

Raised Catch(const std::function<void()>& f) {
    Raised r;
    try {
        f();
    } catch (const Exception& e) {
        r.raised = true;
        r.className = e.ClassName();
        r.message = e.Message();
    }
    return r;
}

std::string MessageOf(const std::function<void()>& f) {
    const Raised r = Catch(f);
    return r.raised ? r.message : "(nothing raised)";
}

}  // namespace nuv::test
