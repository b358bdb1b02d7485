// Levels and automatic gain control of 8000 Hz blocks: the peak level
// reported with every buffer, dB to linear, and the AGC the engine runs on
// each 320-sample block of both directions (after the high-pass filter
// when that is on). The state is a plain record owned by its caller, one
// per direction; nothing here allocates or locks.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_types.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EKAVAgcError, Exception);

// One block for the AGC and the high-pass filter. Floats are in the int16
// scale; Source and Dest may be the same int16 array.
struct TKAVDspBlock {
    void* Source = nullptr;
    void* Dest = nullptr;
    int32_t Count = 0;
    uint8_t SourceFloat = 0;
    uint8_t DestFloat = 0;
};

struct TKAVAgcState {
    float Gain = 1.0f;
    float TargetLevel = 0.0f;
    float MaxGainLinear = 1.0f;
    int32_t ThresholdLevel = 0;
    float PeakHold = 1.0f;
    float TimeConstant = 1.0f;
    float Decay = 0.0f;
    int32_t ModeWord = 0;
    int32_t HoldCount = 0;
};

// Blocks whose level stays below this pass untouched (what the default
// threshold of 72 dB gives; a configured threshold does not move it).
constexpr float AGC_LEVEL_FLOOR = 8.0f;

// Largest absolute sample, -32768 counting as 32767; 0 for n <= 0.
int32_t PeakLevel16(const int16_t* samples, int32_t n);
// 10^(dB / 20) in extended precision.
long double DbToLinear(long double db);

void AgcInit(TKAVAgcState& state, int32_t level, float maxGain, int32_t mode, int32_t timeConst,
             float threshold);
// The same from one direction's settings record (Level on).
void AgcInit(TKAVAgcState& state, const TKAVAgcParams& params);
// Measures the block, updates the gain and writes the gained block to
// Dest. Below the level floor the state stays as it was and a separate
// Dest gets the source samples unchanged (in its own format), so a block
// filtered into a separate buffer never leaves stale samples there.
// Raises EKAVAgcError "Unknown AGC mode" for a mode above 7.
void AgcProcessBlock(const TKAVDspBlock& block, TKAVAgcState& state);

}  // namespace nuv
