/*
 * Maps an audio mode to fixed text; values outside the enum reach the final return.
 */
#include "audio/nuv_kav_paudio_t.h"

namespace nuv {

const char* AudioModeText(TKAVAudioMode mode) {
    switch (mode) {
    case AMODE_STOP: return "STOP";
    case AMODE_CAPT_BACK: return "CAPT_BACK";
    case AMODE_CAPT: return "CAPT";
    case AMODE_PLAY: return "PLAY";
    }
    return "?";
}

}  // namespace nuv
