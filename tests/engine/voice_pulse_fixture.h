// The voice fixture with a real sound card: a private PulseAudio server
// whose null sink "tsink" plays and whose sink "tsrc" is captured through
// its monitor; a test feeds the capture with pacat.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_server.h"

namespace nuv::test {

class VoicePulseTest : public VoiceTest {
protected:
    void SetUp() override {
        TRESSEL_NEED_PEER(PulseAudioInstalled(), "pulseaudio is missing");
        TRESSEL_NEED_PEER(std::system("command -v sox >/dev/null 2>&1") == 0, "sox is missing");
        pa_ = std::make_unique<PulseServer>(std::vector<std::string>{"tsrc"});
        TRESSEL_NEED_PEER(pa_->Ok(), "the private PulseAudio server did not start");
        pa_->UseFromThisProcess({"tplay=tsink", "tcap=tsrc.monitor"});
        TKAVAudioParams& a = setup_.Audio;
        a.InDevice = u"ALSA:tcap";
        a.OutDevice = u"ALSA:tplay";
        a.InSampleRate = a.OutSampleRate = 48000;
        a.InQuality = a.OutQuality = acq_SUPER;
        a.InFactor = a.OutFactor = 2;
    }
    void TearDown() override {
        Stop();  // the audio thread ends before its server
        pacat_.reset();
        pa_.reset();
    }
    // Plays raw 48 kHz mono 16-bit samples into the capture sink.
    void StartPacat(const std::string& raw) {
        pacat_ = std::make_unique<ChildProgram>(
            std::vector<std::string>{"pacat", "--server=" + pa_->Server(), "-d", "tsrc", "--rate=48000",
                                     "--channels=1", "--format=s16le", "--raw", raw},
            ChildProgram::Options{});
        ASSERT_GT(pacat_->Pid(), 0);
    }

    std::unique_ptr<PulseServer> pa_;
    std::unique_ptr<ChildProgram> pacat_;
};

}  // namespace nuv::test
