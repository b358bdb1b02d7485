// Entries of the received-audio ring (TKAVQueueFlat): what the protocol
// thread hands to the engine for playback.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_types.h"

namespace nuv {

enum TKAVQueueCommandType : uint8_t {
    QCMD_NONE = 0,
    QCMD_PLAY_START = 1,
    QCMD_PLAY_STOP = 2,
    QCMD_PLAY_DATA = 3,
    QCMD_CLIENTSLIST = 4,
};
constexpr int32_t QCMD_COUNT = 5;

// Names for messages, indexed by TKAVQueueCommandType ("CLIENT_LIST" for
// QCMD_CLIENTSLIST).
extern const UnicodeString KAVQueueCommandTypeNames[QCMD_COUNT];

// A snapshot of the server's client list. Snapshots are shared, never
// changed: whoever needs another list builds a new array.
using TKAVClientsArrayRef = std::shared_ptr<const TKAVClientsArray>;

// Statistics of one reception or transmission.
struct TKAVLoopStats {
    int32_t DurationMs = 0;     // from start to end
    int32_t AudioMs = 0;        // GSM blocks x 40
    int32_t PassCount = 0;      // loop passes of the protocol thread
    int32_t IdlePassCount = 0;  // of which it waited idle
};

struct TKAVQueueFlatCmd_Clients {
    TKAVClientsArrayRef Clients;
};

// One ring entry. Only the fields of its type are meaningful:
// PLAY_START the talker (six texts and five flag bytes; not Sequence),
// PLAY_STOP the statistics, PLAY_DATA the pool buffer holding one 640-byte
// PCM block, CLIENTSLIST the clients snapshot.
struct TKAVQueueFlatCmd {
    TKAVQueueCommandType Cmd = QCMD_NONE;
    TKAVClientRec Talker;
    void* Buffer = nullptr;
    TKAVLoopStats Stats;
    TKAVQueueFlatCmd_Clients Clients;
};

using TKAVQueueFlatCmdArray = std::vector<TKAVQueueFlatCmd>;

}  // namespace nuv
