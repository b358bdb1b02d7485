// Bottom of the general library: integer and Boolean text, UTF-8, control
// character escapes, standard-error redirection, 8-bit trims, and the
// event waiter's result type and exceptions.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

using TDateTime = double;  // days since 1899-12-30, local time

// Result of a wait on an event waiter.
enum TWaiterResult : uint8_t { wr_Timeout = 0, wr_Descriptor = 1, wr_Interrupt = 2, wr_Error = 3 };

NUV_DECLARE_EXCEPTION(EWaiterException, Exception);
NUV_DECLARE_EXCEPTION(EWaiterTooLargeTime, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterNoFreeResources, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterTooManyResources, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterRegisterNotAllowed, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterErrorCreatePipe, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterErrorKQueue, EWaiterException);
NUV_DECLARE_EXCEPTION(EWaiterErrorWritePipe, EWaiterException);

}  // namespace nuv
