// Device naming rules as tables, and enumeration through PortAudio's real
// ALSA host API over file PCMs defined in a private HOME.
#include "audio/nuv_kav_paudio_rt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/nuv_portaudio.h"
#include "foundation/nuv_ascii_str.h"
#include "tests/support/raised.h"
#include "tests/audio/sound_library_leaks.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

// Right for ASCII names only, since each UTF-16 unit is cut down to one char.
std::string Narrow(const UnicodeString& s) { return std::string(s.begin(), s.end()); }

TEST(DeviceNames, NumberedNamesAndUniqueDisplayNames) {
    struct Case {
        // A name counts as numbered when a number above zero follows its first opening brace. The
        // closing brace is not needed, so "a {12x" passes, while "a {x} {3}" fails because the
        // number stands after a later brace.
        const char* name;
        bool numbered;
    } numbered[] = {{"a {1}", true}, {"a {12x", true}, {"a {0}", false}, {"a {}", false},
                    {"a }1{", false}, {"a", false},     {"a {x} {3}", false}};
    for (const Case& c : numbered) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseNumberedName(WidenA(c.name)), c.numbered);
    }
    // Equal names are numbered from 1 in list order, the first of them included, and a name that
    // occurs once stays as it is.
    struct List {
        std::vector<const char*> in, out;
    } lists[] = {
        {{"OSS:/dev/dsp", "OSS:/dev/dsp"}, {"OSS:/dev/dsp {1}", "OSS:/dev/dsp {2}"}},
        {{"x", "y", "x", "x"}, {"x {1}", "y", "x {2}", "x {3}"}},
        {{"solo", "other"}, {"solo", "other"}},
        {{"d {3}", "d {3}"}, {"d {3}", "d {3}"}},  // already numbered: left alone
    };
    for (const List& l : lists) {
        std::vector<UnicodeString> names;
        for (const char* n : l.in) names.push_back(WidenA(n));
        MakeNamesUnique(names);
        std::vector<std::string> got;
        for (const auto& n : names) got.push_back(Narrow(n));
        EXPECT_EQ(got, std::vector<std::string>(l.out.begin(), l.out.end()));
    }
}

TEST(DeviceNames, LookupsResolveInOrder) {
    TPaRTNamesArr list(4);
    TKAVAudioRT::SetNames(list[0], u"ALSA", u"Card A");
    TKAVAudioRT::SetNames(list[1], u"ALSA", u"  Padded  ");
    TKAVAudioRT::SetNames(list[2], u"ALSA", u"USB - Mic");
    TKAVAudioRT::SetNames(list[3], u"ALSA", u"Card A");
    // Indexes that differ from the list positions show that Resolve returns the device's own
    // index.
    for (int i = 0; i < 4; ++i) list[i].DeviceIndex = 10 + i;
    // The two equal cards become "ALSA:Card A {1}" and "ALSA:Card A {2}". The bare "ALSA:Card A"
    // therefore equals no display name and has to be found through the full name, where list[0]
    // comes first and gives 10.
    TKAVAudioRT::MakeDisplayNames(list);
    struct Case {
        const char* text;
        int32_t device;
        const char* how;
    } cases[] = {
        {"ALSA:Card A {2}", 13, "exact display name"},
        {"ALSA:Card A", 10, "the full trimmed name finds the first of equal names"},
        {"  ALSA:Padded \t", 11, "full trimmed name"},
        {"ALSA:Card  A  {1}", 10, "squeezed"},
        {"  ALSA:USB   -  Mic ", 12, "trimmed and squeezed"},
        {"ALSA:USB  Mic", 12, "double space for the dash"},
        {"ALSA:nothing", -1, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        EXPECT_EQ(TKAVAudioRT::Resolve(list, WidenA(c.text), false), c.device);
    }
}

// A private ALSA configuration with two file PCMs: PortAudio lists them
// under its ALSA host API without any sound hardware.
class AlsaDevices : public test::TempDirTest {
protected:
    AlsaDevices() : TempDirTest("alsa") {}
    void SetUp() override {
        TempDirTest::SetUp();
        // The tcap device takes its input from this file, 8000 silent 16-bit samples, so it has to
        // exist before the device is opened.
        test::PutFile(P("in.raw"), std::string(16000, '\0'));
        test::PutFile(P(".asoundrc"),
                      "pcm.tcap { type file slave.pcm null file \"" + P("cap.raw") + "\" infile \"" + P("in.raw") +
                          "\" format raw hint { show on description \"test capture\" } }\n"
                          "pcm.tplay { type file slave.pcm null file \"" + P("play.raw") +
                          "\" format raw hint { show on description \"test playback\" } }\n");
        // ALSA looks for .asoundrc in the home directory, so this has to happen before a test
        // creates its TKAVAudioRT.
        test::UseAsHome(dir_);
    }
};

TEST_F(AlsaDevices, EnumeratesTheAllowedHostApi) {
    TKAVAudioRT rt;
    EXPECT_EQ(rt.InitResult, 0);
    std::vector<std::string> capture, playback;
    for (const auto& n : rt.GetCaptureDeviceNames()) capture.push_back(Narrow(n));
    for (const auto& n : rt.GetPlaybackDeviceNames()) playback.push_back(Narrow(n));
    // File PCMs are duplex: each is in both lists.
    EXPECT_EQ(capture, (std::vector<std::string>{"ALSA:tcap", "ALSA:tplay"}));
    EXPECT_EQ(playback, capture);
    // The spaces around the name are trimmed, and the result is PortAudio's device index, not the
    // position in PlaybackDevices.
    EXPECT_EQ(rt.ResolvePlaybackDevice(u" ALSA:tplay "), rt.PlaybackDevices[1].DeviceIndex);
    EXPECT_EQ(rt.ResolveCaptureDevice(u"ALSA:none"), -1);
}

TEST_F(AlsaDevices, OpenErrorsCarryTheirDetail) {
    TKAVAudioRT rt;
    ASSERT_EQ(rt.PlaybackDeviceCount(), 2);
    PaStreamParameters out;
    // One channel of 16-bit samples is an ordinary request, which leaves the sample rate as the
    // reason for the refusal.
    FillPaStreamParameters(out, rt.PlaybackDevices[1].DeviceIndex, 1, paInt16, nullptr, 0.1);
    // The pointer starts as a non-null marker, so the null check below proves that the failed open
    // cleared it.
    PaStream* stream = reinterpret_cast<PaStream*>(1);
    // No device takes two million samples a second.
    auto r = test::Catch([&] { PaOpenStreamOrRaise(&stream, nullptr, &out, 2000000.0, 320, 0, nullptr, nullptr); });
    EXPECT_EQ(r.className, "EPortAudioException");
    // The detail after the colon is the requested rate, written without a fraction because it is a
    // whole number.
    EXPECT_EQ(r.message, PaErrorTextA(paInvalidSampleRate) + ": 2000000");
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(test::MessageOf([] { PaDeviceInfoOrRaise(9999); }), "invalid device index");
    EXPECT_EQ(FormatRate(44100.0), "44100");
    EXPECT_EQ(FormatRate(11025.5), "11025.5");
}

}  // namespace
}  // namespace nuv
