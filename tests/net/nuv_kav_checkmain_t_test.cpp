// The checker's command queue: commands come out in order, and items left
// in the queue or dropped by it are freed (the leak checker of the
// sanitizer build sees any that are not).
#include "net/nuv_kav_checkmain_t.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(CheckerQueue, CommandsInOrderAndLeftoversFreed) {
    TKAVCLICheckerQueue q(16);
    const uint8_t sent[] = {CHECKER_CMD_START, CHECKER_CMD_STOP, 7, CHECKER_CMD_START};
    for (uint8_t c : sent) q.PushCommand(c);
    void* items[8];
    ASSERT_EQ(q.PopMany(items, 3), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TKAVCLICheckerQueue::CommandOf(items[i]), sent[i]);
        TKAVCLICheckerQueue::FreeCommand(items[i]);
    }
    q.PushCommand(CHECKER_CMD_STOP);
    q.Drop(1);
    EXPECT_EQ(q.Count(), 1);
    // The last item goes with the queue.
}

}  // namespace
}  // namespace nuv
