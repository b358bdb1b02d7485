// The sound side of the program tests: a private PulseAudio server with the
// playback sink "tsink" and the capture sink "tsrc", reached by the
// program as "ALSA:tplay" and "ALSA:tcap", and the words of a pacat or
// parec run on it with raw 8 kHz mono samples.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peers.h"
#include "tests/support/pulse_server.h"

namespace nuv::test {

// Starts the server into pa and makes it the one this process and its
// children reach (PULSE_SERVER, HOME with its .asoundrc). A missing peer
// ends the calling test as TRESSEL_NEED_PEER does: check IsSkipped() and
// HasFatalFailure() after the call.
inline void StartStationPulse(std::unique_ptr<PulseServer>& pa) {
    TRESSEL_NEED_PEER(PulseAudioInstalled(), "pulseaudio is missing");
    TRESSEL_NEED_PEER(std::system("command -v parec >/dev/null 2>&1 && command -v pacat >/dev/null 2>&1") == 0,
                      "parec or pacat is missing");
    pa = std::make_unique<PulseServer>(std::vector<std::string>{"tsrc"});
    TRESSEL_NEED_PEER(pa->Ok(), "the private PulseAudio server did not start");
    pa->UseFromThisProcess({"tplay=tsink", "tcap=tsrc.monitor"});
}

// words + the options of raw 8 kHz mono samples on the server.
inline std::vector<std::string> RawPulseTool(const PulseServer& pa, std::vector<std::string> words) {
    for (const char* w : {"--raw", "--format=s16le", "--rate=8000", "--channels=1", "--latency-msec=40"})
        words.push_back(w);
    words.push_back("--server=" + pa.Server());
    return words;
}

}  // namespace nuv::test
