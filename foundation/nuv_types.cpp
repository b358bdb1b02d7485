#include "foundation/nuv_types.h"

namespace nuv {}  // namespace nuv
