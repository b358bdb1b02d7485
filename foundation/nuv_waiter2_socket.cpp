#include "foundation/nuv_waiter2_socket.h"
