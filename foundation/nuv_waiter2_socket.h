// The waiter that almost every user creates: the epoll-backed waiter with
// its self-pipe, under the name the socket layer and the threads use.
#pragma once

#include "foundation/nuv_waiter2_bsd.h"

namespace nuv {

class TWaiter2Socket : public TWaiter2Bsd {
public:
    using TWaiter2Bsd::TWaiter2Bsd;
};

}  // namespace nuv
