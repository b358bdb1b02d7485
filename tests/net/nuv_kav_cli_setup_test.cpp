#include "net/nuv_kav_cli_setup.h"

#include <gtest/gtest.h>

using namespace nuv;

TEST(SetupDefaults, RoutinesGiveTheirOwnValues) {
    TKAVAudioParams audio;
    audio.InDtmfSilenceThreshold = 5;
    audio.InDevice = u"x";
    SetAudioDefaults(audio);
    // Without a file the DTMF thresholds stay 0; the rest are the key defaults.
    EXPECT_EQ(audio.InDtmfSilenceThreshold, 0);
    EXPECT_EQ(audio.InDtmfQualityThreshold, 0);
    EXPECT_EQ(audio.InDtmfFactor, 0);
    EXPECT_EQ(audio.InDevice, u"");
    EXPECT_EQ(audio.InSampleRate, 44100);
    EXPECT_EQ(audio.InQuality, acq_SUPER);
    EXPECT_EQ(audio.OutDelayConst, 1);
    EXPECT_TRUE(audio.OutDelayLatency);
    EXPECT_EQ(audio.InAGC.AGCEnabled, -1);
    EXPECT_EQ(audio.OutAGC.AGCThreshold, 0.0f);

    TKAVInformerCfgParams informer;
    informer.TimeRange = {1, 800, 2000};
    SetInformerDefaults(informer);
    EXPECT_EQ(informer.ExtDir, u"informer");
    EXPECT_EQ(informer.Dir, u"informer");
    EXPECT_EQ(informer.TimeRange.Set, 0);
    EXPECT_EQ(informer.Interval, -1);

    TKAVWriterCfgParams recorder;
    recorder.Enabled = true;
    recorder.MaxRecordTime = 5;
    SetRecorderDefaults(recorder);
    EXPECT_FALSE(recorder.Enabled);
    EXPECT_EQ(recorder.Dir, u"recorder");
    EXPECT_EQ(recorder.Direction, krd_BOTH);
    EXPECT_EQ(recorder.SubdirMode, kwsm_YYYY_MM_DD);
    EXPECT_EQ(recorder.MaxRecordTime, 3600);

    TSection_Command command;
    command.Available = 0;
    command.CommandPort = 1;
    InitCommandSection(command);
    EXPECT_EQ(command.Available, 0);  // left to the loader
    EXPECT_EQ(command.CommandPort, 10022);
    EXPECT_EQ(command.AmplitudePort, 10020);
}

TEST(SetupDefaults, SectionRefsPointIntoTheRecord) {
    TKAVSetupData setup;
    TKAVSetupSectionRefs refs;
    FillSetupSectionRefs(refs, setup);
    EXPECT_EQ(refs.Audio, &setup.Audio);
    EXPECT_EQ(refs.Internet, &setup.Internet);
    EXPECT_EQ(refs.Server, &setup.Server);
    EXPECT_EQ(refs.System, &setup.System);
    EXPECT_EQ(refs.Sounds, &setup.Sounds);
    EXPECT_EQ(refs.Hours, &setup.Hours);
    EXPECT_EQ(refs.Informer, &setup.Informer);
    EXPECT_EQ(refs.Message, &setup.Message);
    EXPECT_EQ(refs.Recorder, &setup.Recorder);
    EXPECT_EQ(refs.Command, &setup.Command);
}

TEST(SetupDefaults, ServiceSoundTableMatchesTheRecord) {
    TKAVSoundParameters sounds;
    for (int i = 0; i < kKAVServiceSoundCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sounds.SoundEnabled[i], KAVServiceSoundKeys[i].EnabledByDefault);
    }
}
