/*
 * Starts PortAudio, lists the sound devices of the one allowed host API and turns a configured
 * name into a PortAudio device index. The constructor initialises the library and fills two lists,
 * where a device with both directions gets a record in both. A lookup scans one list for the first
 * record whose chosen name field equals the text, and Resolve chains the lookups from exact to
 * loose. InitResult is 0 while the library is held, which tells the destructor to give it back.
 */
#include "audio/nuv_kav_paudio_rt.h"

#include <portaudio.h>

#include "audio/nuv_portaudio.h"
#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_types.h"

namespace nuv {

namespace {

// A null name becomes an empty string before the conversion, so a nameless device or host API goes
// through the same path as the others.
UnicodeString FromUtf8(const char* s) {
    UnicodeString u;
    Utf8StrToUnicode(u, s ? AnsiString(s) : AnsiString());
    return u;
}

UnicodeString Squeezed(const UnicodeString& s) {
    UnicodeString r;
    SqueezeSpaces(r, s);
    return r;
}

// Trimmed of units up to U+0020 only.
UnicodeString TrimLowOnly(const UnicodeString& s) {
    // The range [b, e) shrinks from both ends. Text of blanks alone makes b meet e and gives an
    // empty string, while a no-break space (160) is above 32 and stays.
    size_t b = 0, e = s.size();
    while (b < e && s[b] <= 32) ++b;
    while (e > b && s[e - 1] <= 32) --e;
    return s.substr(b, e - b);
}

// The first match in enumeration order wins when several records share a name, and -1 means none,
// because 0 is a valid device index.
template <class Key>
int32_t FindIn(const TPaRTNamesArr& list, const UnicodeString& text, Key key) {
    for (const TPaRTNameRec& r : list)
        if (key(r) == text) return r.DeviceIndex;
    return -1;
}

}  // namespace

TKAVAudioRT::TKAVAudioRT(const AnsiString& stderrFile) {
    InitResult = -10000;
    // The redirection holds for the whole process, so both the normal and the throwing path must
    // hand saved back, or later error output stays lost.
    int saved = stderrFile.empty() ? RedirectStderrToNull() : RedirectStderrToFile(stderrFile);
    try {
        InitResult = Pa_Initialize();
    } catch (...) {
        RestoreStderr(saved);
        throw EPortAudioException(
            "Here could be PulseAudio problem: you have to disable PulseAudio in /usr/share/alsa/alsa.conf.d");
    }
    RestoreStderr(saved);
    if (InitResult != 0) {
        // A failed Pa_Initialize must not be paired with Pa_Terminate, so the code moves to e for
        // the message and InitResult returns to its "not held" value.
        PaError e = InitResult;
        InitResult = -10000;
        throw EPortAudioException(PaErrorTextA(e));
    }
    // A constructor that throws gets no destructor call, so the library has to be released here
    // before the error goes on.
    try {
        Enumerate();
    } catch (...) {
        Pa_Terminate();
        InitResult = -10000;
        throw;
    }
}

TKAVAudioRT::~TKAVAudioRT() {
    CaptureDevices.clear();
    PlaybackDevices.clear();
    if (InitResult == 0) {
        Pa_Terminate();
        InitResult = -10000;
    }
}

void TKAVAudioRT::SetNames(TPaRTNameRec& r, const UnicodeString& hostApi, const UnicodeString& device) {
    r.HostApiName = hostApi;
    r.DeviceName = device;
    r.TrimmedName = TrimU(device);
    r.FullName = hostApi + u":" + device;
    r.FullTrimmedName = hostApi + u":" + r.TrimmedName;
    r.DisplayName = r.FullName;
}

// Works from FullName and not from the old DisplayName, so a second run gives the same numbers
// instead of stacking them. Two records "ALSA:USB" become "ALSA:USB {1}" and "ALSA:USB {2}".
void TKAVAudioRT::MakeDisplayNames(TPaRTNamesArr& list) {
    std::vector<UnicodeString> names;
    for (const TPaRTNameRec& r : list) names.push_back(r.FullName);
    MakeNamesUnique(names);
    for (size_t i = 0; i < list.size(); ++i) list[i].DisplayName = names[i];
}

void TKAVAudioRT::Enumerate() {
    CaptureDevices.clear();
    PlaybackDevices.clear();
    // A negative count is a PortAudio error; the loop then does not run and both lists stay empty.
    PaHostApiIndex apis = Pa_GetHostApiCount();
    for (PaHostApiIndex i = 0; i < apis; ++i) {
        const PaHostApiInfo* api = Pa_GetHostApiInfo(i);
        if (!api) continue;
        UnicodeString apiName = FromUtf8(api->name);
        if (apiName != kAllowedHostApi) continue;
        for (int j = 0; j < api->deviceCount; ++j) {
            // j counts within this host API, but streams are opened by the global index, so both
            // are kept. A negative result is an error code and the device is skipped.
            PaDeviceIndex global = Pa_HostApiDeviceIndexToDeviceIndex(i, j);
            if (global < 0) continue;
            const PaDeviceInfo* info = PaDeviceInfoOrRaise(global);
            TPaRTNameRec r;
            r.HostApiIndex = int16_t(i);
            r.HostApiDeviceIndex = int16_t(j);
            r.DeviceIndex = global;
            SetNames(r, apiName, FromUtf8(info->name));
            if (info->maxInputChannels > 0) CaptureDevices.push_back(r);
            if (info->maxOutputChannels > 0) PlaybackDevices.push_back(r);
        }
    }
    // Numbering needs the finished list and is done per list, so one device may be "X {1}" for
    // capture and plain "X" for playback.
    MakeDisplayNames(CaptureDevices);
    MakeDisplayNames(PlaybackDevices);
}

std::vector<UnicodeString> TKAVAudioRT::GetCaptureDeviceNames() const {
    std::vector<UnicodeString> v;
    for (const auto& r : CaptureDevices) v.push_back(r.DisplayName);
    return v;
}

std::vector<UnicodeString> TKAVAudioRT::GetPlaybackDeviceNames() const {
    std::vector<UnicodeString> v;
    for (const auto& r : PlaybackDevices) v.push_back(r.DisplayName);
    return v;
}

int32_t TKAVAudioRT::FindByDisplay(const TPaRTNamesArr& l, const UnicodeString& t) {
    return FindIn(l, t, [](const TPaRTNameRec& r) { return r.DisplayName; });
}
int32_t TKAVAudioRT::FindByFullTrimmed(const TPaRTNamesArr& l, const UnicodeString& t) {
    return FindIn(l, t, [](const TPaRTNameRec& r) { return r.FullTrimmedName; });
}
int32_t TKAVAudioRT::FindSqueezed(const TPaRTNamesArr& l, const UnicodeString& t) {
    return FindIn(l, Squeezed(t), [](const TPaRTNameRec& r) { return Squeezed(r.DisplayName); });
}
int32_t TKAVAudioRT::FindByTrimmedSqueezed(const TPaRTNamesArr& l, const UnicodeString& t) {
    return FindIn(l, Squeezed(TrimU(t)), [](const TPaRTNameRec& r) { return Squeezed(r.FullTrimmedName); });
}
// Matches text that has two spaces where the device name has a dash: "ALSA:USB  Line" is looked up
// as "ALSA:USB - Line". FullName carries no added number, so equal devices resolve to the
// earliest.
int32_t TKAVAudioRT::FindDashed(const TPaRTNamesArr& l, const UnicodeString& t) {
    UnicodeString key;
    ReplaceStrU(key, t, u"  ", u" - ", kReplaceAll);
    return FindIn(l, key, [](const TPaRTNameRec& r) { return r.FullName; });
}

// Each step runs only while d is negative, so an exact display name beats any looser match. The
// looser steps ignore differences in blanks and could pick another device if they came first.
int32_t TKAVAudioRT::Resolve(const TPaRTNamesArr& l, const UnicodeString& text, bool capture) {
    int32_t d = FindByDisplay(l, text);
    if (d < 0) d = FindByFullTrimmed(l, capture ? TrimLowOnly(text) : TrimU(text));
    if (d < 0) d = FindSqueezed(l, text);
    if (d < 0) d = FindByTrimmedSqueezed(l, text);
    if (d < 0) d = FindDashed(l, text);
    return d;
}

int32_t TKAVAudioRT::FindCaptureDevice(const UnicodeString& t) const { return FindByDisplay(CaptureDevices, t); }
int32_t TKAVAudioRT::FindCaptureDeviceByFullTrimmedName(const UnicodeString& t) const {
    return FindByFullTrimmed(CaptureDevices, t);
}
int32_t TKAVAudioRT::FindCaptureDeviceSqueezed(const UnicodeString& t) const { return FindSqueezed(CaptureDevices, t); }
int32_t TKAVAudioRT::FindCaptureDeviceByTrimmedSqueezed(const UnicodeString& t) const {
    return FindByTrimmedSqueezed(CaptureDevices, t);
}
int32_t TKAVAudioRT::FindCaptureDeviceDashed(const UnicodeString& t) const { return FindDashed(CaptureDevices, t); }
int32_t TKAVAudioRT::FindPlaybackDevice(const UnicodeString& t) const { return FindByDisplay(PlaybackDevices, t); }
int32_t TKAVAudioRT::FindPlaybackDeviceByFullTrimmedName(const UnicodeString& t) const {
    return FindByFullTrimmed(PlaybackDevices, t);
}
int32_t TKAVAudioRT::FindPlaybackDeviceSqueezed(const UnicodeString& t) const {
    return FindSqueezed(PlaybackDevices, t);
}
int32_t TKAVAudioRT::FindPlaybackDeviceByTrimmedSqueezed(const UnicodeString& t) const {
    return FindByTrimmedSqueezed(PlaybackDevices, t);
}
int32_t TKAVAudioRT::FindPlaybackDeviceDashed(const UnicodeString& t) const { return FindDashed(PlaybackDevices, t); }
int32_t TKAVAudioRT::ResolveCaptureDevice(const UnicodeString& t) const { return Resolve(CaptureDevices, t, true); }
int32_t TKAVAudioRT::ResolvePlaybackDevice(const UnicodeString& t) const { return Resolve(PlaybackDevices, t, false); }

}  // namespace nuv
