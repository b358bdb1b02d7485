// The one-shot tool commands of the run object: sound-device lists,
// sample-rate and start/stop timing checks, the radio interface list,
// switching the output lines off, the level meters, the radio input check,
// and the system-manager requests (registration and dynamic
// password) through the engine, with the exit code each outcome gives.
//
// Everything runs in the main thread; the engine's events reach it through
// the engine's synchronised calls while it waits for the engine. Output goes
// through the writers handed in, or the run object's own.
#pragma once

#include <cstdint>

#include "audio/nuv_kav_run_check_input.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_setup.h"

namespace nuv {

// The run object's writers: a raw line in the output charset, a raw line
// of 8-bit bytes (the default conversion), and a log line with the time
// prefix.
struct TKAVToolWriters {
    TNuvEvent<void(const UnicodeString&)> WriteRawLine;
    TNuvEvent<void(const AnsiString&)> WriteRawBytesLine;
    TNuvEvent<void(const UnicodeString&)> Log;
};

// The rates checkrate tries, in order.
inline constexpr int32_t kCheckRates[] = {8000,  11025, 12000, 16000, 22050,  24000,  32000,
                                          36000, 44100, 48000, 88200, 96000, 176400, 192000};

void ToolAudioDevices(const TKAVToolWriters& out);
void ToolInputDevices(const TKAVToolWriters& out);
void ToolOutputDevices(const TKAVToolWriters& out);
void ToolAudioConfigList(const TKAVToolWriters& out);
void ToolRadioTypes(const TKAVToolWriters& out);
// Both names empty: nothing at all. A name not found prints its not-found
// line and the other side goes on.
void ToolCheckRate(const TKAVToolWriters& out, const UnicodeString& captureName,
                   const UnicodeString& playbackName);
void ToolAudioSpeed(const TKAVToolWriters& out, const TKAVAudioParams& params);
// Never fails as a whole: each kind's failure is logged.
void ToolLinesDown(const TKAVToolWriters& out, const TKAVSetupData& setup);

// "%7d  |XXX   |": the level right-aligned, a bar of width characters.
// The bar length is computed in 64 bits: -w takes widths whose product
// with a level would overflow 32.
UnicodeString MeterLineText(int32_t width, int32_t level);
// n = (width * level + 16384) div 32768, level clamped to 0..32767, a
// negative width taken as 0.
int64_t MeterBarLength(int32_t width, int32_t level);

// The line of a checkinput status read: the wires, or "ERROR: " + message.
UnicodeString CheckInputLine(TKAVRunCheckInput& check, int32_t level);

class TKAVRun;

// checkinput and the level meters through the run object's engine, made
// with its capture levels routed (CreateFullRunObject): each captured block
// gives one line (checkinput: a log line of the wires; the meters: a raw
// meter line) until the engine ends (a stop signal). The interface of
// checkinput has the engine as its owner, so a CTRL input reads the
// engine's carrier flag. A bad spec or a device that cannot be opened
// stops the engine and raises the "RADIO: " message. For the raw level of
// audiolevel the engine is made with a capture gain of 1 (the main
// program sets it before the engine exists).
void ToolCheckInput(TKAVRun& run, const UnicodeString& spec);
void ToolAudioLevel(TKAVRun& run, int32_t width);
// The meter of what would go to the server: the engine is made with its
// meter mode (ru_ServerLevel), so each captured block passes the input
// high-pass filter and the transmit AGC (both as configured) before its
// level is shown.
void ToolServerLevel(TKAVRun& run, int32_t width);

// register and dynpass through the run object's engine (its full form),
// whose network stays off: the identity block, then the request ("IG:" or
// "DP:" against [Manager]); the run object's event handlers log the outcome and stop the
// engine. Returns the exit code, also left in the run object: 0 registered
// or a password received (a new one saved), the request's error (11 no
// answer, 12 unknown answer, 13 user in use, 14 wrong auth), 15 an invalid
// static password, 19 no connection to the manager, 3 when it ended
// otherwise (a proxy failure, a stop signal). No password is ever shown.
int32_t ToolRegister(TKAVRun& run, const TKAVSetupData& setup);
int32_t ToolDynPass(TKAVRun& run, const TKAVSetupData& setup);

}  // namespace nuv
