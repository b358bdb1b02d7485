/*
 * Puts PortAudio's stream calls behind a virtual interface and turns error codes and null results
 * into EPortAudioException. The functions that take an api make their stream call through it;
 * PaStartStreamOrRaise and PaStreamInfoOrRaise without one pass Default() on, while the callback
 * form of PaOpenStreamOrRaise calls PortAudio directly. Both open forms build their error text in
 * RaiseOpenError. The rest fetches texts and copies record fields.
 */
#include "audio/nuv_portaudio.h"

#include <charconv>
#include <cstring>

#include "foundation/nuv_types.h"

namespace nuv {

PaError TPaStreamApi::OpenStream(PaStream** stream, const PaStreamParameters* input,
                                 const PaStreamParameters* output, double sampleRate,
                                 unsigned long framesPerBuffer, PaStreamFlags flags) {
    // The two nullptrs stand for callback and user data: without a callback PortAudio opens the
    // stream for blocking use, which ReadStream and WriteStream depend on.
    return Pa_OpenStream(stream, input, output, sampleRate, framesPerBuffer, flags, nullptr, nullptr);
}
PaError TPaStreamApi::StartStream(PaStream* stream) { return Pa_StartStream(stream); }
PaError TPaStreamApi::StopStream(PaStream* stream) { return Pa_StopStream(stream); }
PaError TPaStreamApi::AbortStream(PaStream* stream) { return Pa_AbortStream(stream); }
PaError TPaStreamApi::CloseStream(PaStream* stream) { return Pa_CloseStream(stream); }
PaError TPaStreamApi::ReadStream(PaStream* stream, void* buffer, unsigned long frames) {
    return Pa_ReadStream(stream, buffer, frames);
}
PaError TPaStreamApi::WriteStream(PaStream* stream, const void* buffer, unsigned long frames) {
    return Pa_WriteStream(stream, buffer, frames);
}
const PaStreamInfo* TPaStreamApi::GetStreamInfo(PaStream* stream) { return Pa_GetStreamInfo(stream); }
long TPaStreamApi::GetStreamWriteAvailable(PaStream* stream) { return Pa_GetStreamWriteAvailable(stream); }

TPaStreamApi& TPaStreamApi::Default() {
    static TPaStreamApi api;
    return api;
}

AnsiString PaErrorTextA(PaError code) {
    const char* t = Pa_GetErrorText(code);
    return t ? AnsiString(t) : AnsiString();
}

UnicodeString PaErrorTextU(PaError code) {
    UnicodeString s;
    Utf8StrToUnicode(s, PaErrorTextA(code));
    return s;
}

const PaDeviceInfo* PaDeviceInfoOrRaise(PaDeviceIndex index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    // An index out of range gives null. The record returned belongs to PortAudio: it must not be
    // freed, or used after Pa_Terminate.
    if (!info) throw EPortAudioException("invalid device index");
    return info;
}

AnsiString FormatRate(double rate) {
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double, so
    // 22050.5 stays "22050.5"; fixed rules out an exponent. It adds no terminating zero, hence the
    // end taken from r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
    return AnsiString(buf, r.ptr);
}

namespace {

[[noreturn]] void RaiseOpenError(PaError e, double sampleRate) {
    AnsiString text = PaErrorTextA(e);
    if (e == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host) {
            // PortAudio stores -1 in this enum when no host API is known:
            // read it as the integer it is.
            int typeId;
            std::memcpy(&typeId, &host->hostApiType, sizeof typeId);
            // The lookup can itself give a negative index for an unknown type, so api is tested
            // again below; either way the text then says "unknown host API".
            PaHostApiIndex api =
                typeId >= 0 ? Pa_HostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(typeId)) : -1;
            const PaHostApiInfo* apiInfo = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
            text += "; " + AnsiString(apiInfo && apiInfo->name ? apiInfo->name : "unknown host API") +
                    FormatA(": error %ld", host->errorCode);
            if (host->errorText && *host->errorText) text += AnsiString(": ") + host->errorText;
        }
    } else if (e == paInvalidSampleRate) {
        text += ": " + FormatRate(sampleRate);
    }
    throw EPortAudioException(text);
}

}  // namespace

void PaOpenStreamOrRaise(PaStream** stream, const PaStreamParameters* input,
                         const PaStreamParameters* output, double sampleRate,
                         unsigned long framesPerBuffer, PaStreamFlags flags,
                         PaStreamCallback* callback, void* userData) {
    PaError e = Pa_OpenStream(stream, input, output, sampleRate, framesPerBuffer, flags, callback, userData);
    // On success the handle in *stream is the caller's to close. On failure it is cleared before
    // the raise, so a handler that closes non-null streams does not touch a stale value.
    if (e == paNoError) return;
    *stream = nullptr;
    RaiseOpenError(e, sampleRate);
}

void PaOpenStreamOrRaise(TPaStreamApi& api, PaStream** stream, const PaStreamParameters* input,
                         const PaStreamParameters* output, double sampleRate,
                         unsigned long framesPerBuffer, PaStreamFlags flags) {
    PaError e = api.OpenStream(stream, input, output, sampleRate, framesPerBuffer, flags);
    if (e == paNoError) return;
    *stream = nullptr;
    // The text comes from PortAudio itself, even when a descendant's OpenStream supplied the code.
    RaiseOpenError(e, sampleRate);
}

void PaStartStreamOrRaise(PaStream* stream) { PaStartStreamOrRaise(TPaStreamApi::Default(), stream); }

void PaStartStreamOrRaise(TPaStreamApi& api, PaStream* stream) {
    PaError e = api.StartStream(stream);
    // The stream is still open after this and remains the caller's to close.
    if (e != paNoError) throw EPortAudioException(PaErrorTextA(e));
}

const PaStreamInfo* PaStreamInfoOrRaise(PaStream* stream) { return PaStreamInfoOrRaise(TPaStreamApi::Default(), stream); }

const PaStreamInfo* PaStreamInfoOrRaise(TPaStreamApi& api, PaStream* stream) {
    // PortAudio keeps the record with the stream, so the pointer must not be used once the stream
    // is closed.
    const PaStreamInfo* info = api.GetStreamInfo(stream);
    if (!info) throw EPortAudioException("Invalid PA stream");
    return info;
}

void ReadPaDeviceInfo(const PaDeviceInfo& i, TPaDeviceInfoFields& o) {
    o.structVersion = i.structVersion;
    o.name = i.name ? i.name : "";
    o.hostApi = i.hostApi;
    o.maxInputChannels = i.maxInputChannels;
    o.maxOutputChannels = i.maxOutputChannels;
    o.defaultLowInputLatency = i.defaultLowInputLatency;
    o.defaultLowOutputLatency = i.defaultLowOutputLatency;
    o.defaultHighInputLatency = i.defaultHighInputLatency;
    o.defaultHighOutputLatency = i.defaultHighOutputLatency;
    o.defaultSampleRate = i.defaultSampleRate;
}

void ReadPaStreamInfo(const PaStreamInfo& i, TPaStreamInfoFields& o) {
    o.structVersion = i.structVersion;
    o.inputLatency = i.inputLatency;
    o.outputLatency = i.outputLatency;
    o.sampleRate = i.sampleRate;
}

void FillPaStreamParameters(PaStreamParameters& p, PaDeviceIndex device, int channelCount,
                            PaSampleFormat sampleFormat, void* hostApiSpecificStreamInfo,
                            PaTime suggestedLatency) {
    // All members are set, so p may come in uninitialised. The host API pointer is stored
    // unchanged: what it points to must live until the stream has been opened.
    p.device = device;
    p.channelCount = channelCount;
    p.sampleFormat = sampleFormat;
    p.hostApiSpecificStreamInfo = hostApiSpecificStreamInfo;
    p.suggestedLatency = suggestedLatency;
}

}  // namespace nuv
