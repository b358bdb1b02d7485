// The voice fixture with a real sound card: a private PulseAudio server
// whose null sink "tsink" plays and whose sink "tsrc" is captured through
// its monitor; a test feeds the capture with pacat.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/nuv_kav_cli_mngr_voice_fixture.h"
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
        if (pacat_ > 0) {
            kill(pacat_, SIGTERM);
            int st;
            waitpid(pacat_, &st, 0);
        }
        pa_.reset();
    }
    // Plays raw 48 kHz mono 16-bit samples into the capture sink.
    void StartPacat(const std::string& raw) {
        pacat_ = fork();
        if (pacat_ == 0) {
            setenv("PULSE_SERVER", pa_->Server().c_str(), 1);
            execlp("pacat", "pacat", "-d", "tsrc", "--rate=48000", "--channels=1", "--format=s16le", "--raw",
                   raw.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pacat_, 0);
    }

    std::unique_ptr<PulseServer> pa_;
    pid_t pacat_ = -1;
};

}  // namespace nuv::test
