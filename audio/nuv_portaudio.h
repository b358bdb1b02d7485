// Thin wrapper over PortAudio: error codes become EPortAudioException with
// readable texts, and the few records the program reads are copied out
// field by field. Callers own the threading (PortAudio is not thread-safe
// across initialisation and stream calls).
#pragma once

#include <portaudio.h>

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

NUV_DECLARE_EXCEPTION(EPortAudioException, Exception);

// The stream calls of the audio thread. The default passes each call to
// PortAudio; a test stands in for a sound card through a descendant where
// no real device can produce the case (a failing read, a driver that hangs).
// One object serves one audio thread and the thread that aborts its stream.
class TPaStreamApi {
public:
    virtual ~TPaStreamApi() = default;
    virtual PaError OpenStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                               double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags);
    virtual PaError StartStream(PaStream* stream);
    virtual PaError StopStream(PaStream* stream);
    virtual PaError AbortStream(PaStream* stream);
    virtual PaError CloseStream(PaStream* stream);
    virtual PaError ReadStream(PaStream* stream, void* buffer, unsigned long frames);
    virtual PaError WriteStream(PaStream* stream, const void* buffer, unsigned long frames);
    virtual const PaStreamInfo* GetStreamInfo(PaStream* stream);
    // Frames that can be written without blocking, or a negative PaError.
    virtual long GetStreamWriteAvailable(PaStream* stream);
    // PortAudio itself; stateless, shared by every thread.
    static TPaStreamApi& Default();
};

AnsiString PaErrorTextA(PaError code);
UnicodeString PaErrorTextU(PaError code);

// "invalid device index" when PortAudio has none.
const PaDeviceInfo* PaDeviceInfoOrRaise(PaDeviceIndex index);
// On failure the stream is set to nullptr and the text is PortAudio's,
// extended for -9999 with the host API's name and error, and for -9997
// with the requested rate.
void PaOpenStreamOrRaise(PaStream** stream, const PaStreamParameters* input,
                         const PaStreamParameters* output, double sampleRate,
                         unsigned long framesPerBuffer, PaStreamFlags flags,
                         PaStreamCallback* callback, void* userData);
// The same for a blocking stream (no callback) opened through api.
void PaOpenStreamOrRaise(TPaStreamApi& api, PaStream** stream, const PaStreamParameters* input,
                         const PaStreamParameters* output, double sampleRate,
                         unsigned long framesPerBuffer, PaStreamFlags flags);
void PaStartStreamOrRaise(PaStream* stream);
void PaStartStreamOrRaise(TPaStreamApi& api, PaStream* stream);
// "Invalid PA stream" when PortAudio has none.
const PaStreamInfo* PaStreamInfoOrRaise(PaStream* stream);
const PaStreamInfo* PaStreamInfoOrRaise(TPaStreamApi& api, PaStream* stream);

struct TPaDeviceInfoFields {
    int structVersion = 0;
    AnsiString name;
    PaHostApiIndex hostApi = 0;
    int maxInputChannels = 0;
    int maxOutputChannels = 0;
    double defaultLowInputLatency = 0;
    double defaultLowOutputLatency = 0;
    double defaultHighInputLatency = 0;
    double defaultHighOutputLatency = 0;
    double defaultSampleRate = 0;
};
void ReadPaDeviceInfo(const PaDeviceInfo& info, TPaDeviceInfoFields& out);

struct TPaStreamInfoFields {
    int structVersion = 0;
    double inputLatency = 0;
    double outputLatency = 0;
    double sampleRate = 0;
};
void ReadPaStreamInfo(const PaStreamInfo& info, TPaStreamInfoFields& out);

void FillPaStreamParameters(PaStreamParameters& p, PaDeviceIndex device, int channelCount,
                            PaSampleFormat sampleFormat, void* hostApiSpecificStreamInfo,
                            PaTime suggestedLatency);

// The shortest decimal form of a rate: 44100.0 gives "44100".
AnsiString FormatRate(double rate);

}  // namespace nuv
