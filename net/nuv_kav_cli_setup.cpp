#include "net/nuv_kav_cli_setup.h"

#ifndef TRESSEL_DEFAULT_MANAGER_ADDRESS
#define TRESSEL_DEFAULT_MANAGER_ADDRESS ""
#endif

namespace nuv {

const UnicodeString& DefaultManagerAddress() {
    // ASCII host names only: a packager's setting is copied unit by unit.
    static const UnicodeString address = [] {
        const char* a = TRESSEL_DEFAULT_MANAGER_ADDRESS;
        UnicodeString r;
        for (; *a; ++a) r.push_back(static_cast<unsigned char>(*a));
        return r;
    }();
    return address;
}

const SoundCfgRec KAVServiceSoundKeys[kKAVServiceSoundCount] = {
    {u"SoundCourtesy", u"EnableCourtesy", true},
    {u"SoundCourtesyEmptyNet", u"EnableCourtesyEmptyNet", false},
    {u"SoundRoger", u"EnableRoger", true},
    {u"SoundNoConnection", u"EnableNoConnection", true},
    {u"SoundReject", u"EnableReject", true},
    {u"SoundConnect", u"EnableConnect", false},
    {u"SoundError", u"EnableError", true},
    {u"SoundRadioBOT", u"EnableRadioBOT", false},
    {u"SoundServerBOT", u"EnableServerBOT", false},
    {u"SoundServerEOT", u"EnableServerEOT", false},
    {u"SoundDisconnect", u"EnableDisconnect", false},
};

void FillSetupSectionRefs(TKAVSetupSectionRefs& refs, const TKAVSetupData& setup) {
    refs.Audio = &setup.Audio;
    refs.Internet = &setup.Internet;
    refs.Server = &setup.Server;
    refs.System = &setup.System;
    refs.Sounds = &setup.Sounds;
    refs.Hours = &setup.Hours;
    refs.Informer = &setup.Informer;
    refs.Message = &setup.Message;
    refs.Recorder = &setup.Recorder;
    refs.Command = &setup.Command;
}

void AddSetupWarning(TSetupWarningsArray& warnings, const UnicodeString& text) {
    warnings.push_back(text);
}

void SetAudioDefaults(TKAVAudioParams& audio) {
    audio = TKAVAudioParams{};
    audio.InDtmfSilenceThreshold = 0;
    audio.InDtmfQualityThreshold = 0;
    audio.InDtmfFactor = 0;
}

void SetRecorderDefaults(TKAVWriterCfgParams& recorder) { recorder = TKAVWriterCfgParams{}; }

void SetInformerDefaults(TKAVInformerCfgParams& informer) {
    informer = TKAVInformerCfgParams{};
    informer.ExtDir = u"informer";
}

void InitCommandSection(TSection_Command& section) {
    const uint8_t available = section.Available;
    section = TSection_Command{};
    section.Available = available;
}

}  // namespace nuv
