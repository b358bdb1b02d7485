/*
 * Defines the entry type names; their order must follow the enum.
 */
#include "net/nuv_kav_queue_cmd.h"

namespace nuv {

const UnicodeString KAVQueueCommandTypeNames[QCMD_COUNT] = {
    u"NONE", u"PLAY_START", u"PLAY_STOP", u"PLAY_DATA", u"CLIENT_LIST",
};

}  // namespace nuv
