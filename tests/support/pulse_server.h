// A private PulseAudio server for tests: started in user mode with its own
// runtime folder and HOME, one null sink ("tsink") whose monitor records
// what is played into it, reachable through PULSE_SERVER. ALSA's pulse
// plugin makes its sinks and sources PCMs that PortAudio lists. The server
// is stopped with SIGTERM and its folder removed at destruction;
// --exit-idle-time ends one left behind by a crashed test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nuv::test {

class PulseServer {
public:
    // Starts the server in a fresh folder; Ok() says whether it answered.
    // extraSinks: further null sinks to load besides "tsink".
    explicit PulseServer(const std::vector<std::string>& extraSinks = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Dir() const { return dir_; }
    // "unix:<dir>/native".
    std::string Server() const;
    // Runs "pactl <args>" against this server; its exit code.
    int Pactl(const std::string& args) const;
    // Makes this server the one the calling process's clients reach
    // (PULSE_SERVER, HOME) and writes an .asoundrc in Dir() with one PCM
    // per entry: "name=device" (a sink, or a sink's ".monitor").
    void UseFromThisProcess(const std::vector<std::string>& pcms) const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// True when the pulseaudio and pactl programs are installed.
bool PulseAudioInstalled();

}  // namespace nuv::test
