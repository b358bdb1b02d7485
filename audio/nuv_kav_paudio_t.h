// The audio thread's four modes and their texts.
#pragma once

#include <cstdint>

namespace nuv {

enum TKAVAudioMode : uint8_t { AMODE_STOP = 0, AMODE_CAPT_BACK = 1, AMODE_CAPT = 2, AMODE_PLAY = 3 };

// "STOP", "CAPT_BACK", "CAPT", "PLAY"; "?" for anything else.
const char* AudioModeText(TKAVAudioMode mode);

// Level values of OnPlayLevel and OnCaptureLevel besides the peak 0..32767.
inline constexpr uint32_t kLevelCaptQueued = 0x01000000;   // capture: queued for TX
inline constexpr uint32_t kLevelNoAudio = 0x04000000;      // play: silence, stop, restart
inline constexpr uint32_t kLevelNoStream = 0x01000000;     // play: no stream, queue empty
inline constexpr uint32_t kLevelHolding = 0x20000000;      // play: queue empty within HoldTime
inline constexpr uint32_t kLevelDrained = 0x21000000;      // play: queue empty past HoldTime

}  // namespace nuv
