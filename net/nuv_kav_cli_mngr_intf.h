// What the protocol thread needs of the engine: the two posts that carry an
// answer of the local command channel back through the engine's queue. The
// engine (engine/nuv_kav_cli_mngr, TKAVManager) implements it; the network
// library cannot link the engine library. Both calls are safe from any
// thread and only queue work for the engine.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

class TKAVChannelReplyIntf {
public:
    virtual ~TKAVChannelReplyIntf() = default;

    // Engine command 23: the answer code of one command-channel request.
    virtual void PostChannelReplyCode(uint8_t code, void* replyTarget, int32_t requestNumber) = 0;
    // Engine command 24: a ready answer text ("+1\r\n1\r\n"), written to the
    // waiting connection unchanged.
    virtual void PostChannelReplyText(void* replyTarget, int32_t requestNumber, const AnsiString& text) = 0;
};

}  // namespace nuv
