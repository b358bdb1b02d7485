// The three sounds built into the program, used when a service-sound file
// is missing or unusable: complete GSM 06.10 WAV files (WAV49, 8000 Hz
// mono, 60-byte header), synthesised by our own code and encoded once
// through the GSM processor, so the same bytes come out on every run.
//
// | index | blocks | bytes | sound                        |
// |-------|--------|-------|------------------------------|
// | 1     | 6      | 450   | short beep                   |
// | 2     | 10     | 710   | rising three-note chime      |
// | 3     | 30     | 2010  | falling error tone, pulsed   |
#pragma once

#include <cstdint>
#include <string>

namespace nuv {

inline constexpr int32_t kBuiltinSoundCount = 3;

// The WAV file of built-in sound 1..3; raises Exception "unknown internal
// sound format" for any other index. Safe from any thread (made once).
const std::string& BuiltinSoundFile(int32_t index);

}  // namespace nuv
