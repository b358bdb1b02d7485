// One PortAudio initialisation and the sound devices of the allowed host
// API, with unique display names and the lookups that resolve a configured
// device name. Not thread-safe: the audio thread and the tool commands each
// use their own object.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/nuv_kav_paudio_rttypes.h"
#include "foundation/nuv_rtl.h"

namespace nuv {

// The one host API whose devices are listed: the platform's own sound
// system, compared exactly.
#if defined(__FreeBSD__)
inline constexpr char16_t kAllowedHostApi[] = u"OSS";
#else
inline constexpr char16_t kAllowedHostApi[] = u"ALSA";
#endif

class TKAVAudioRT {
public:
    // Initialises PortAudio with standard error pointed into stderrFile (or
    // the null device) meanwhile, then enumerates. Raises
    // EPortAudioException when PortAudio refuses.
    explicit TKAVAudioRT(const AnsiString& stderrFile = AnsiString());
    ~TKAVAudioRT();
    TKAVAudioRT(const TKAVAudioRT&) = delete;
    TKAVAudioRT& operator=(const TKAVAudioRT&) = delete;

    int32_t InitResult = -10000;
    TPaRTNamesArr CaptureDevices;
    TPaRTNamesArr PlaybackDevices;

    void Enumerate();
    std::vector<UnicodeString> GetCaptureDeviceNames() const;
    std::vector<UnicodeString> GetPlaybackDeviceNames() const;
    int32_t CaptureDeviceCount() const { return int32_t(CaptureDevices.size()); }
    int32_t PlaybackDeviceCount() const { return int32_t(PlaybackDevices.size()); }

    int32_t FindCaptureDevice(const UnicodeString& text) const;
    int32_t FindCaptureDeviceByFullTrimmedName(const UnicodeString& text) const;
    int32_t FindCaptureDeviceSqueezed(const UnicodeString& text) const;
    int32_t FindCaptureDeviceByTrimmedSqueezed(const UnicodeString& text) const;
    int32_t FindCaptureDeviceDashed(const UnicodeString& text) const;
    int32_t FindPlaybackDevice(const UnicodeString& text) const;
    int32_t FindPlaybackDeviceByFullTrimmedName(const UnicodeString& text) const;
    int32_t FindPlaybackDeviceSqueezed(const UnicodeString& text) const;
    int32_t FindPlaybackDeviceByTrimmedSqueezed(const UnicodeString& text) const;
    int32_t FindPlaybackDeviceDashed(const UnicodeString& text) const;

    // The five lookups in order; the first device found, or -1.
    int32_t ResolveCaptureDevice(const UnicodeString& configured) const;
    int32_t ResolvePlaybackDevice(const UnicodeString& configured) const;

    // The lookups over a given list (for tests and the tools).
    static int32_t FindByDisplay(const TPaRTNamesArr& list, const UnicodeString& text);
    static int32_t FindByFullTrimmed(const TPaRTNamesArr& list, const UnicodeString& text);
    static int32_t FindSqueezed(const TPaRTNamesArr& list, const UnicodeString& text);
    static int32_t FindByTrimmedSqueezed(const TPaRTNamesArr& list, const UnicodeString& text);
    static int32_t FindDashed(const TPaRTNamesArr& list, const UnicodeString& text);
    static int32_t Resolve(const TPaRTNamesArr& list, const UnicodeString& configured, bool capture);
    // Fills the name fields of a record and the display names of a list.
    static void SetNames(TPaRTNameRec& rec, const UnicodeString& hostApi, const UnicodeString& device);
    static void MakeDisplayNames(TPaRTNamesArr& list);
};

}  // namespace nuv
