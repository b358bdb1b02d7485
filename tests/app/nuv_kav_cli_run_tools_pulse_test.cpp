// The audio tools against a private PulseAudio server: a null sink for
// playback and a second null sink's monitor for capture, reached through
// ALSA's pulse plugin. ALSA reads its configuration once per process, so
// this is a program of its own, beside the file-PCM tests.
// ctest: threaded
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/nuv_kav_cli_run_tools.h"
#include "foundation/nuv_ascii_str.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/support/peers.h"
#include "tests/support/pulse_server.h"

namespace nuv {
namespace {

// Runs the listing, rate and timing tools against sound devices that a private server offers under
// the names tcap and tplay. The single test starts the server, points this process at it and only
// then calls a tool, because the ALSA configuration cannot be changed after its first use. Each
// scoped block gives a tool the callbacks of a fresh Captured and then looks up the collected
// lines. The callbacks hold the address of their Captured, so it must stay in place and outlive
// the tool. Appending takes the lock but lookups do not, so they belong after the tool has
// returned.
struct Captured {
    std::mutex m;
    std::vector<std::string> lines;
    TKAVToolWriters writers;
    Captured() {
        writers.WriteRawLine = [this](const UnicodeString& t) { Add(NarrowU(t)); };
        writers.WriteRawBytesLine = [this](const AnsiString& t) { Add(t); };
        writers.Log = [this](const UnicodeString& t) { Add(NarrowU(t)); };
    }
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
    }
    // Index of the line, or -1.
    int Find(const std::string& s) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == s) return int(i);
        return -1;
    }
    bool HasPrefix(const std::string& s) {
        for (const auto& l : lines)
            if (l.rfind(s, 0) == 0) return true;
        return false;
    }
};

TEST(PulseAudioTools, ListsRatesAndTimingOnNullSinks) {
    TRESSEL_NEED_PEER(test::PulseAudioInstalled(), "pulseaudio is missing");
    test::PulseServer pa(std::vector<std::string>{"tsrc"});
    TRESSEL_NEED_PEER(pa.Ok(), "the private PulseAudio server did not start");
    // Each entry pairs the ALSA name that the tools will print with the PulseAudio device behind
    // it. This has to precede the first tool call in the process.
    pa.UseFromThisProcess({"tplay=tsink", "tcap=tsrc.monitor"});

    {
        SCOPED_TRACE("audio");
        Captured out;
        ToolAudioDevices(out.writers);
        const int in = out.Find("[AUDIO INPUT DEVICES]"), outHeader = out.Find("[AUDIO OUTPUT DEVICES]");
        // Asserted, not just expected, because both positions serve as search bounds below.
        ASSERT_EQ(in, 0);
        ASSERT_GT(outHeader, in);
        // Both ends are excluded, so a device counts only when it is listed under the right
        // header; the same name in the other section does not satisfy the check.
        const auto between = [&](const std::string& name, int from, int to) {
            for (int i = from + 1; i < to; ++i)
                if (out.lines[size_t(i)] == name) return true;
            return false;
        };
        EXPECT_TRUE(between("ALSA:tcap", in, outHeader));
        EXPECT_TRUE(between("ALSA:tplay", outHeader, int(out.lines.size())));
    }
    {
        SCOPED_TRACE("audioconfig");
        Captured out;
        ToolAudioConfigList(out.writers);
        EXPECT_GE(out.Find("InDevice=ALSA:tcap"), 0);
        EXPECT_GE(out.Find("OutDevice=ALSA:tplay"), 0);
        EXPECT_GT(out.Find("[OUTPUT_AUDIO_DEVICES_LIST]"), out.Find("[INPUT_AUDIO_DEVICES_LIST]"));
    }
    {
        SCOPED_TRACE("checkrate");
        Captured out;
        ToolCheckRate(out.writers, u"ALSA:tcap", u"ALSA:tplay");
        const int in = out.Find("Input sample rates for: ALSA:tcap");
        const int play = out.Find("Output sample rates for: ALSA:tplay");
        ASSERT_EQ(in, 0);
        ASSERT_GT(play, in);
        // The pulse plugin resamples: every table rate up to 48000 opens.
        EXPECT_EQ(out.lines[size_t(in + 1)], "  8000");
        EXPECT_EQ(out.lines[size_t(play + 1)], "  8000");
        EXPECT_GT(out.Find(" 48000"), in);
    }
    {
        SCOPED_TRACE("audiospeedcfg");
        TKAVAudioParams p;
        SetAudioDefaults(p);
        // Set after the defaults, so the tool gets these names whatever the defaults hold.
        p.InDevice = u"ALSA:tcap";
        p.OutDevice = u"ALSA:tplay";
        Captured out;
        ToolAudioSpeed(out.writers, p);
        EXPECT_GE(out.Find("Capture device name: ALSA:tcap"), 0);
        // The measured time differs from run to run, so only the label is compared.
        EXPECT_TRUE(out.HasPrefix(" Capture start time (ms): "));
        EXPECT_GE(out.Find("Playback device name: ALSA:tplay"), 0);
        EXPECT_TRUE(out.HasPrefix(" Playback start time (ms): "));
    }
}

}  // namespace
}  // namespace nuv
