/*
 * Loads configuration files through LoadSetup and checks the filled record, the warnings and the
 * raised errors, then the helpers that work on such a record: paths, time ranges, informer times,
 * floats and the old backup-server file. Tests based on ConfigTest write a text with LoadText or
 * name a file with DataFile; both ways end in Load, which starts from a fresh record and an empty
 * warning list. Fields are compared as text made by the V overloads, warnings as an ordered list
 * from Warnings(). The charset names are globals of the program, so the fixture saves them before
 * a test and puts them back after it.
 */
#include "net/nuv_kav_cli_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_inifile_utf8.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

using namespace nuv;
using nuv::test::Catch;
using nuv::test::Raised;

namespace {

// S and U convert between the program's UTF-16 strings and the UTF-8 std::string that paths,
// messages and expected values are held in here.
std::string S(const UnicodeString& s) { return UnicodeToUtf8Iconv(s); }
UnicodeString U(const std::string& s) { return Utf8ToUnicodeIconv(s); }

// The V overloads turn fields of different types into one text, so a single table can hold
// strings, flags, numbers and enums. Strings come out in quotes, which makes an empty value
// visible as "" and shows a trailing space, as in "USB Audio ".
std::string V(const UnicodeString& s) { return "\"" + S(s) + "\""; }
std::string V(char16_t c) { return V(UnicodeString(1, c)); }
// Without this overload a bool would be promoted to int and print as 1 or 0. With it, an expected
// "false" also says that the field is a real bool, while the three-way flags are expected as "-1",
// "0" or "1".
std::string V(bool b) { return b ? "true" : "false"; }
// Signed and unsigned need their own overloads: ProxyPort has to print as -1, and CarrierCatchTime
// as 4294967295.
std::string V(int32_t n) { return std::to_string(n); }
std::string V(uint32_t n) { return std::to_string(n); }
// std::to_string would give "1.500000" and follow the C locale. ConfigFloatToText gives the short
// form that the tables expect, such as "1.5" or "25".
std::string V(float f) { return S(ConfigFloatToText(f)); }
// The constraint limits this template to enums, which print as their number. That is why keys set
// by a word are expected as digits, such as "cl" for ClientType giving "0".
template <class E>
    requires std::is_enum_v<E>
std::string V(E e) {
    return std::to_string(static_cast<int>(e));
}
// From and To hold the hour times 100 plus the minute and print without padding: 22:00 to 06:00
// gives "2200-600" and 23:30 to 0:30 gives "2330-30". When Set is 0 the two numbers are ignored.
std::string V(const TKAVTimeRange& r) {
    return r.Set ? std::to_string(r.From) + "-" + std::to_string(r.To) : "not set";
}

// The environment variable wins over the folder compiled in, so the tests can run against data
// kept elsewhere. An empty name gives the folder itself with its trailing slash, which is the form
// that System.ConfigDir is compared with.
std::string DataFile(const std::string& name) {
    const char* dir = std::getenv("TRESSEL_TEST_DATA");
    return std::string(dir != nullptr ? dir : TRESSEL_TEST_DATA_DIR) + "/config/" + name;
}

// LoadSetup has to hand both folders back unchanged in System.ExeDir and System.StartDir. They
// differ from each other so that a swap of the two arguments would show.
const UnicodeString kExeDir = u"/opt/tressel/bin";
const UnicodeString kStartDir = u"/home/station";

// A temporary folder, and the system charset the loader falls back on set
// to one iconv knows (the program sets it at start-up).
class ConfigTest : public nuv::test::TempDirTest {
protected:
    ConfigTest() : TempDirTest("tressel_config") {}
    void SetUp() override {
        TempDirTest::SetUp();
        // Saved before the tests get to change them: some set an unknown system or console charset
        // in their body and leave the clean-up to TearDown.
        savedSystem_ = SystemCharsetName;
        savedConsole_ = ConsoleCharsetName;
        SystemCharsetName = "UTF-8";
        // This name matters for expected values too: a file without [System] CharsetName takes its
        // charset from here, so such loads end with "UTF-8".
        ConsoleCharsetName = "UTF-8";
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a failed ASSERT as well, so a test that stops half way
        // does not leak its charset names into the next one.
        SystemCharsetName = savedSystem_;
        ConsoleCharsetName = savedConsole_;
        TempDirTest::TearDown();
    }

    Raised Load(const std::string& path, uint32_t options = 0) {
        // Tests load several files in a row. A record left from the load before could make a key
        // look read when it was not, so both outputs start afresh.
        setup_ = TKAVSetupData{};
        warnings_.clear();
        // An exception comes back as a value with its class name and message instead of ending the
        // test. Since LoadSetup fills setup_ in place, the record still shows what had been read
        // before the raise.
        return Catch([&] {
            LoadSetup(U(path), setup_, kStartDir, kExeDir, nullptr, options, warnings_);
        });
    }
    // Loads a file of the given content; fails the test on a raise.
    void LoadText(const std::string& content, uint32_t options = 0) {
        // The name is the same for each call, so a loop over cases overwrites its own file and
        // ConfigDir stays equal from one load to the next.
        const std::string path = P("station.cfg");
        Put(path, content);
        const Raised r = Load(path, options);
        // A failed ASSERT returns from this function only, and is the reason it returns void. The
        // calling test goes on, so its later checks then run on a partly filled record.
        ASSERT_FALSE(r.raised) << r.className << ": " << r.message;
    }
    // Keeps the order in which the warnings were added, and the tests compare that order as well
    // as the texts.
    std::vector<std::string> Warnings() const {
        std::vector<std::string> out;
        for (const auto& w : warnings_) out.push_back(S(w));
        return out;
    }

    TKAVSetupData setup_;
    TSetupWarningsArray warnings_;

private:
    AnsiString savedSystem_;
    AnsiString savedConsole_;
};

}  // namespace

TEST(SetupDefaults, RoutinesGiveTheirOwnValues) {
    TKAVAudioParams audio;
    // The fields are first given values that differ from the defaults, so an untouched field fails
    // the check. A freshly made record could pass without the routine doing anything.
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
    // -1 stands for "not set", apart from 0 for off and 1 for on. The loader gives the same -1
    // when the key is missing.
    EXPECT_EQ(audio.InAGC.AGCEnabled, -1);
    EXPECT_EQ(audio.OutAGC.AGCThreshold, 0.0f);

    TKAVInformerCfgParams informer;
    // Starts as a set range of 08:00 to 20:00, so the check on Set shows that the routine clears
    // it.
    informer.TimeRange = {1, 800, 2000};
    SetInformerDefaults(informer);
    // Here ExtDir gets the folder name, while a loaded file without the ExtDir key leaves it
    // empty. The two ways of getting defaults do not agree on this field.
    EXPECT_EQ(informer.ExtDir, u"informer");
    EXPECT_EQ(informer.Dir, u"informer");
    EXPECT_EQ(informer.TimeRange.Set, 0);
    // -1 is kept in the configuration record and only becomes a time in MakeInformerWorkParams,
    // where it turns into 900000 ms.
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
    // The port must go from 1 to its default, while Available must keep the value it had before
    // the call.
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
    // These compare addresses, not contents. A pointer to an equal copy would fail, as it must:
    // values written through the refs have to land in setup itself.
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
    // The same default is written twice, once in the record's initial values and once in the key
    // table, matched by index. This loop reports a sound whose two defaults have come to differ.
    for (int i = 0; i < kKAVServiceSoundCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sounds.SoundEnabled[i], KAVServiceSoundKeys[i].EnabledByDefault);
    }
}

// ---- Keys -------------------------------------------------------------------

using Getter = std::function<std::string(const TKAVSetupData&)>;
// Makes a lambda without captures that reads one field and turns it into text. The table is built
// before any file is loaded, so the field has to be read later, from the record passed in. The
// expression may go through nested members and indexes, as in Sounds.SoundEnabled[csnd_Courtesy].
#define FIELD(expr) [](const TKAVSetupData& s) { return V(s.expr); }

// Each row is one small file with one key. A text that cannot be read gives the default and one
// warning, while a readable number outside the limits is moved to the nearest limit in silence:
// InSampleRate "44k" gives 44100 with a warning, InMaxTime "9000" gives 3000 without one. For the
// unsigned fields a minus sign makes the text unreadable, so RxDelay "-5" warns and gives 40.
TEST_F(ConfigTest, EveryKeyRuleDefaultAndClamp) {
    // For some keys a zero or negative number asks for the default instead of the lower limit.
    // AudioNotFoundGuardTime "500" is raised to 1000, but "0" gives 5000; DtmfTimeout "0" is
    // raised to 1, but "-3" gives 15. Check which kind a key is before changing its limits.
    struct Case {
        const char* section;
        // The key need not have the name of the field that the row reads. ProtoListFormat "cntr"
        // also sets ProtoSpeakerInfo to 1, and LoopProtectionTime sets both the time and
        // LoopProtectionTimeSecondsOnly, which is true for "5" and false for "2m".
        const char* key;
        // A missing key and an empty one are different cases. Hours.GuardTime gives -1 when
        // missing, -2 when empty or unreadable and 90 for "90"; Informer.ExtDir is empty when
        // missing, while Informer.Dir falls back on "informer" when empty.
        const char* text;  // nullptr: the key is not in the file
        // Three-way fields come in two codings, so look at the rows before using one. InAGCEnabled
        // has -1 for missing, 0 for no and 1 for yes; MainServerUseProxy has 0 for missing, 1 for
        // no and 2 for yes.
        Getter get;
        // The expected text is the value after rounding and clamping. SkipShortTime goes to the
        // nearer step of 40, with the half going up: 59 gives 40 and 60 gives 80. Durations are
        // held in seconds, so SessionMaxTime "1h30m" gives 3600 + 1800 = 5400, and "99999Y" stops
        // at 2147483647 instead of overflowing.
        std::string expected;
        std::string warning;  // the one warning expected, or none
    } cases[] = {
        {"Auth", "CharsetName", "utf-8", FIELD(Auth.CharsetName), "\"UTF-8\"", ""},
        {"Auth", "ClientType", "cl", FIELD(Auth.ClientType), "0", ""},
        {"Auth", "ClientType", nullptr, FIELD(Auth.ClientType), "1", ""},
        {"Auth", "ClientType", "robot", FIELD(Auth.ClientType), "1",
         "[Auth].ClientType: \"robot\" is not a known value; GATEWAY used"},
        {"Auth", "Password", nullptr, FIELD(Auth.Password), "\"*\"", ""},
        {"Auth", "Callsign", "  R2XYZ  ", FIELD(Auth.Callsign), "\"R2XYZ\"", ""},

        {"Audio", "InQuality", "m", FIELD(Audio.InQuality), "2", ""},
        {"Audio", "InQuality", "7", FIELD(Audio.InQuality), "4", ""},  // numbers held to 0..4
        {"Audio", "InQuality", "ultra", FIELD(Audio.InQuality), "4",
         "[Audio].InQuality: \"ultra\" is not a known value; SUPER used"},
        {"Audio", "InDevice", "  USB Audio\\s", FIELD(Audio.InDevice), "\"USB Audio \"", ""},
        {"Audio", "OutDevice", "  USB Audio\\s", FIELD(Audio.OutDevice), "\"USB Audio\\s\"", ""},
        {"Audio", "InDevice", "", FIELD(Audio.InDevice), "\"\"", ""},
        {"Audio", "InSampleRate", "-48000", FIELD(Audio.InSampleRate), "-48000", ""},
        {"Audio", "InSampleRate", "", FIELD(Audio.InSampleRate), "44100", ""},
        {"Audio", "InSampleRate", "44k", FIELD(Audio.InSampleRate), "44100",
         "[Audio].InSampleRate: \"44k\" is not a number; 44100 used"},
        {"Audio", "InSampleRate", "99999999999", FIELD(Audio.InSampleRate), "44100",
         "[Audio].InSampleRate: \"99999999999\" is not a number from -2147483648 to 2147483647; 44100 used"},
        {"Audio", "InMaxTime", "-50", FIELD(Audio.InMaxTime), "-50", ""},
        {"Audio", "InMaxTime", "9000", FIELD(Audio.InMaxTime), "3000", ""},
        {"Audio", "InPreCapturedTime", "-5", FIELD(Audio.InPreCapturedTime), "0", ""},
        {"Audio", "InPreCapturedTime", "2000", FIELD(Audio.InPreCapturedTime), "1000", ""},
        {"Audio", "InGainK", "1.5", FIELD(Audio.InGainK), "1.5", ""},
        {"Audio", "InGainK", "1,5", FIELD(Audio.InGainK), "1",
         "[Audio].InGainK: \"1,5\" is not a number; 1 used"},
        {"Audio", "InGainK", "inf", FIELD(Audio.InGainK), "1",
         "[Audio].InGainK: \"inf\" is not a number; 1 used"},
        {"Audio", "OutAGCMaxGain", "2.5e1", FIELD(Audio.OutAGC.AGCMaxGain), "25", ""},
        {"Audio", "InAGCEnabled", "yes", FIELD(Audio.InAGC.AGCEnabled), "1", ""},
        {"Audio", "InAGCEnabled", "0", FIELD(Audio.InAGC.AGCEnabled), "0", ""},
        {"Audio", "InAGCEnabled", nullptr, FIELD(Audio.InAGC.AGCEnabled), "-1", ""},
        {"Audio", "InAGCEnabled", "x", FIELD(Audio.InAGC.AGCEnabled), "-1",
         "[Audio].InAGCEnabled: \"x\" is not a yes or no; not set used"},
        {"Audio", "InHpfEnabled", "maybe", FIELD(Audio.InHpfEnabled), "false",
         "[Audio].InHpfEnabled: \"maybe\" is not a yes or no; FALSE used"},
        {"Audio", "OutDelayLatency", "", FIELD(Audio.OutDelayLatency), "true", ""},
        {"Audio", "InDtmfSilenceThreshold", "-1", FIELD(Audio.InDtmfSilenceThreshold), "800", ""},
        {"Audio", "InDtmfQualityThreshold", "1", FIELD(Audio.InDtmfQualityThreshold), "5", ""},
        {"Audio", "InDtmfFactor", "50", FIELD(Audio.InDtmfFactor), "20", ""},
        {"Audio", "AudioNotFoundGuardTime", "500", FIELD(Audio.AudioNotFoundGuardTime), "1000", ""},
        {"Audio", "AudioNotFoundGuardTime", "0", FIELD(Audio.AudioNotFoundGuardTime), "5000", ""},
        {"Audio", "AudioNotFoundGuardTime", "90000", FIELD(Audio.AudioNotFoundGuardTime), "60000", ""},
        {"Audio", "OutDelayConst", "-3", FIELD(Audio.OutDelayConst), "1", ""},
        {"Audio", "OutDelayConst", "5000", FIELD(Audio.OutDelayConst), "1000", ""},
        {"Audio", "AudioDeadTimeout", "0", FIELD(Audio.AudioDeadTimeout), "5", ""},
        {"Audio", "AudioDeadInterval", "1000", FIELD(Audio.AudioDeadInterval), "600", ""},

        {"Radio", "SkipShortTime", "59", FIELD(Radio.SkipShortTime), "40", ""},
        {"Radio", "SkipShortTime", "60", FIELD(Radio.SkipShortTime), "80", ""},
        {"Radio", "CTCSSWakeTime", "-1", FIELD(Radio.CTCSSWakeTime), "0",
         "[Radio].CTCSSWakeTime: \"-1\" is not a number from 0 to 4294967295; 0 used"},
        {"Radio", "CTCSSWakeTime", "5000", FIELD(Radio.CTCSSWakeTime), "1000", ""},
        {"Radio", "CarrierCatchTime", "4294967295", FIELD(Radio.CarrierCatchTime), "4294967295", ""},
        {"Radio", "CarrierLostTime", "4294967296", FIELD(Radio.CarrierLostTime), "0",
         "[Radio].CarrierLostTime: \"4294967296\" is not a number from 0 to 4294967295; 0 used"},
        {"Radio", "DtmfTimeout", "0", FIELD(Radio.DtmfTimeout), "1", ""},
        {"Radio", "DtmfTimeout", "-3", FIELD(Radio.DtmfTimeout), "15", ""},
        {"Radio", "DtmfCommandReconnectInterval", "100", FIELD(Radio.DtmfCommandReconnectInterval), "500", ""},
        {"Radio", "SquelchSettlingTime", "0", FIELD(Radio.SquelchSettlingTime), "1", ""},
        {"Radio", "CourtesyDelay", "9000", FIELD(Radio.CourtesyDelay), "9000", ""},  // the engine clamps
        {"Radio", "PttEnabled", "off", FIELD(Radio.PttEnabled), "false", ""},

        {"Internet", "RxDelay", "4O", FIELD(Internet.RxDelay), "40",
         "[Internet].RxDelay: \"4O\" is not a number; 40 used"},
        {"Internet", "RxDelay", "-5", FIELD(Internet.RxDelay), "40",
         "[Internet].RxDelay: \"-5\" is not a number from 0 to 4294967295; 40 used"},
        {"Internet", "RxDelay", "500", FIELD(Internet.RxDelay), "200", ""},
        {"Internet", "TxDelay", "", FIELD(Internet.TxDelay), "60", ""},
        {"Internet", "ProxyType", "s5", FIELD(Internet.ProxyType), "4", ""},
        {"Internet", "ProxyType", "tor", FIELD(Internet.ProxyType), "0",
         "[Internet].ProxyType: \"tor\" is not a known value; NONE used"},
        {"Internet", "ProxyAddress", " ::ffff:10.0.0.1 ", FIELD(Internet.ProxyAddress), "\"10.0.0.1\"", ""},
        {"Internet", "ProxyAddress", "proxy.example.org", FIELD(Internet.ProxyAddress),
         "\"proxy.example.org\"", ""},
        {"Internet", "ProxyPort", "abc", FIELD(Internet.ProxyPort), "-1",
         "[Internet].ProxyPort: \"abc\" is not a port from 1 to 65535; -1 used"},
        {"Internet", "ProxyPort", "65536", FIELD(Internet.ProxyPort), "-1",
         "[Internet].ProxyPort: \"65536\" is not a port from 1 to 65535; -1 used"},
        {"Internet", "ProxyPort", " 3128 ", FIELD(Internet.ProxyPort), "3128", ""},
        {"Internet", "ConnectTimeout", "0", FIELD(Internet.ConnectTimeout), "10", ""},
        {"Internet", "ConnectTimeout", "50", FIELD(Internet.ConnectTimeout), "30", ""},
        {"Internet", "ProxyConnectTimeout", "-1", FIELD(Internet.ProxyConnectTimeout), "5", ""},
        {"Internet", "ActivityTimeout", "2", FIELD(Internet.ActivityTimeout), "3", ""},
        {"Internet", "ProxyCharsetName", "koi8-r", FIELD(Internet.ProxyCharsetName), "\"KOI8-R\"", ""},

        {"Server", "ServerPort", "letters", FIELD(Server.ServerPort), "-1",
         "[Server].ServerPort: \"letters\" is not a port from 1 to 65535; -1 used"},
        {"Server", "ServerAddress", "2001:DB8::0001", FIELD(Server.ServerAddress), "\"2001:db8::1\"", ""},
        {"Server", "VisibleStatus", "na", FIELD(Server.VisibleStatus), "1", ""},
        {"Server", "VisibleStatus", "2", FIELD(Server.VisibleStatus), "2", ""},
        {"Server", "VisibleStatus", "3", FIELD(Server.VisibleStatus), "0",
         "[Server].VisibleStatus: \"3\" is not a known value; AVAILABLE used"},
        {"Server", "VisibleStatus", "ABSENT NOW", FIELD(Server.VisibleStatus), "0",
         "[Server].VisibleStatus: \"ABSENT NOW\" is not a known value; AVAILABLE used"},
        {"Server", "BackupServerMode", "No", FIELD(Server.BackupServerMode), "1", ""},
        {"Server", "BackupServerMode", "F", FIELD(Server.BackupServerMode), "2", ""},
        {"Server", "BackupServerMode", "maybe", FIELD(Server.BackupServerMode), "0",
         "[Server].BackupServerMode: \"maybe\" is not a known value; YES used"},
        {"Server", "ProtoListFormat", "cntr", FIELD(Server.ProtoSpeakerInfo), "1", ""},
        {"Server", "ProtoListFormat", "2", FIELD(Server.ProtoListFormat), "3", ""},
        {"Server", "ProtoListFormat", "3", FIELD(Server.ProtoListFormat), "1",
         "[Server].ProtoListFormat: \"3\" is not a known value; NOLIST used"},
        {"Server", "ProtoSpeakerInfo", "yes", FIELD(Server.ProtoSpeakerInfo), "1", ""},
        {"Server", "ServerReconnectInterval", "-1", FIELD(Server.ServerReconnectInterval), "5000",
         "[Server].ServerReconnectInterval: \"-1\" is not a number from 0 to 4294967295; 5000 used"},
        {"Server", "ServerReconnectInterval", "1000", FIELD(Server.ServerReconnectInterval), "3000", ""},
        {"Server", "ServerReconnectCount", "20", FIELD(Server.ServerReconnectCount), "10", ""},
        {"Server", "SessionMaxTime", "1h30m", FIELD(Server.SessionMaxTime), "5400", ""},
        {"Server", "SessionMaxTime", "1x", FIELD(Server.SessionMaxTime), "0",
         "[Server].SessionMaxTime: \"1x\" is not a duration (such as 90, 2m or 1h30m); 0 used"},
        {"Server", "SessionMaxTime", "99999Y", FIELD(Server.SessionMaxTime), "2147483647", ""},
        {"Server", "RxAlignTime", "100", FIELD(Server.RxAlignTime), "400", ""},
        {"Server", "RxAlignTime", "5000", FIELD(Server.RxAlignTime), "1000", ""},
        {"Server", "TxStartGap", "-7", FIELD(Server.TxStartGap), "0", ""},
        {"Server", "MainServerUseProxy", "no", FIELD(Server.MainServerUseProxy), "1", ""},
        {"Server", "MainServerUseProxy", "yes", FIELD(Server.MainServerUseProxy), "2", ""},
        {"Server", "MainServerUseProxy", nullptr, FIELD(Server.MainServerUseProxy), "0", ""},
        {"Server", "InvalidStaticPasswordGuardTime", "0", FIELD(Server.InvalidStaticPasswordGuardTime), "20", ""},

        {"Manager", "ManagerPort", "0", FIELD(Manager.ManagerPort), "10025",
         "[Manager].ManagerPort: \"0\" is not a port from 1 to 65535; 10025 used"},
        {"Manager", "DynamicPasswordMode", "soft", FIELD(Manager.DynamicPasswordMode), "1", ""},
        {"Manager", "DynamicPasswordMode", "x", FIELD(Manager.DynamicPasswordMode), "2",
         "[Manager].DynamicPasswordMode: \"x\" is not a known value; YES used"},
        {"Manager", "Latency", "70000", FIELD(Manager.Latency), "70000", ""},  // the run object clamps

        {"Message", "LoopProtectionTime", "2m", FIELD(Message.LoopProtectionTime), "120", ""},
        {"Message", "LoopProtectionTime", "2m", FIELD(Message.LoopProtectionTimeSecondsOnly), "false", ""},
        {"Message", "LoopProtectionTime", "5", FIELD(Message.LoopProtectionTime), "10", ""},
        {"Message", "LoopProtectionTime", "5", FIELD(Message.LoopProtectionTimeSecondsOnly), "true", ""},
        {"Message", "LoopProtectionTime", "2d", FIELD(Message.LoopProtectionTime), "86400", ""},
        {"Message", "LoopProtectionTime", "soon", FIELD(Message.LoopProtectionTime), "60",
         "[Message].LoopProtectionTime: \"soon\" is not a duration (such as 90, 2m or 1h30m); 60 used"},
        {"Message", "LoopProtectionTime", "soon", FIELD(Message.LoopProtectionTimeSecondsOnly), "false",
         "[Message].LoopProtectionTime: \"soon\" is not a duration (such as 90, 2m or 1h30m); 60 used"},
        {"Message", "LoopDetectionTime", "500", FIELD(Message.LoopDetectionTime), "120", ""},
        {"Message", "LoopDetectionCount", "1", FIELD(Message.LoopDetectionCount), "2", ""},
        {"Message", "LoopDetectionCount", "-1", FIELD(Message.LoopDetectionCount), "3", ""},

        {"System", "LogClientList", "full", FIELD(System.LogClientList), "2", ""},
        {"System", "LogClientList", "sometimes", FIELD(System.LogClientList), "1",
         "[System].LogClientList: \"sometimes\" is not a known value; NUMBER used"},
        {"System", "LogClientListDelimiter", "\\X007C", FIELD(System.LogClientListDelimiter), "\"|\"", ""},
        {"System", "LogRxDelimiter", "\\X12345", FIELD(System.LogRxDelimiter), "\";\"",
         "[System].LogRxDelimiter: \"\\X12345\" is not a delimiter character; ; used"},
        {"System", "LogControlSound", "", FIELD(System.LogControlSound), "true", ""},
        {"System", "BackupServersFileName", "", FIELD(System.BackupServersFileName),
         "\"backupserver1.dat\"", ""},

        {"Sounds", "ConnectSoundCfgFileName", "", FIELD(Sounds.ConnectSoundCfgFileName),
         "\"connsounds.cfg\"", ""},
        {"Sounds", "EnableCourtesy", nullptr, FIELD(Sounds.SoundEnabled[csnd_Courtesy]), "true", ""},
        {"Sounds", "EnableDisconnect", "1", FIELD(Sounds.SoundEnabled[csnd_Disconnect]), "true", ""},

        {"Hours", "GuardTime", nullptr, FIELD(Hours.GuardTime), "-1", ""},
        {"Hours", "GuardTime", "", FIELD(Hours.GuardTime), "-2", ""},
        {"Hours", "GuardTime", "two", FIELD(Hours.GuardTime), "-2",
         "[Hours].GuardTime: \"two\" is not a number; the default guard time used"},
        {"Hours", "GuardTime", "90", FIELD(Hours.GuardTime), "90", ""},
        {"Hours", "Interval", "abc", FIELD(Hours.Interval), "\"abc\"",
         "[Hours].Interval: \"abc\" is not a number; 60 used"},
        {"Hours", "TimeRange", "22:00 - 06:00", FIELD(Hours.TimeRange), "2200-600", ""},
        {"Hours", "TimeRange", "8-20", FIELD(Hours.TimeRange), "8-20", ""},
        {"Hours", "TimeRange", "08h00-20h00", FIELD(Hours.TimeRange), "not set",
         "[Hours].TimeRange: \"08h00-20h00\" is not a time range (HH:MM-HH:MM); no range (all day) used"},
        {"Hours", "TimeRange", "25:00-26:00", FIELD(Hours.TimeRange), "not set",
         "[Hours].TimeRange: \"25:00-26:00\" is not a time range (HH:MM-HH:MM); no range (all day) used"},
        {"Hours", "TimeRange", "", FIELD(Hours.TimeRange), "not set", ""},

        {"Informer", "Mode", "r", FIELD(Informer.Mode), "1", ""},
        {"Informer", "Dir", "", FIELD(Informer.Dir), "\"informer\"", ""},
        {"Informer", "ExtDir", nullptr, FIELD(Informer.ExtDir), "\"\"", ""},
        {"Informer", "TimeRange", "23:30-0:30", FIELD(Informer.TimeRange), "2330-30", ""},

        {"Recorder", "SubdirMode", "ymd", FIELD(Recorder.SubdirMode), "3", ""},
        {"Recorder", "SubdirMode", "Y.M.D", FIELD(Recorder.SubdirMode), "1",
         "[Recorder].SubdirMode: \"Y.M.D\" is not a known value; Y/M/D used"},
        {"Recorder", "Direction", "s", FIELD(Recorder.Direction), "1", ""},
        {"Recorder", "Direction", "x", FIELD(Recorder.Direction), "0",
         "[Recorder].Direction: \"x\" is not a known value; BOTH used"},
        {"Recorder", "MaxRecordTime", "30", FIELD(Recorder.MaxRecordTime), "60", ""},
        {"Recorder", "MaxRecordTime", "0", FIELD(Recorder.MaxRecordTime), "3600", ""},
        {"Recorder", "FileNameFormat", "sh", FIELD(Recorder.FileNameFormat), "1", ""},

        {"Command", "CommandPort", "99999", FIELD(Command.CommandPort), "10022",
         "[Command].CommandPort: \"99999\" is not a port from 1 to 65535; 10022 used"},
        {"Command", "CommandIPVersion", "64", FIELD(Command.CommandIPVersion), "0", ""},
        {"Command", "CommandIPVersion", "6", FIELD(Command.CommandIPVersion), "2", ""},
        {"Command", "CommandIPVersion", "5", FIELD(Command.CommandIPVersion), "0",
         "[Command].CommandIPVersion: \"5\" is not a known value; 46 used"},
        {"Command", "CommandTimeout1", "9", FIELD(Command.CommandTimeout1), "5", ""},
        {"Command", "CommandTimeout2", "-1", FIELD(Command.CommandTimeout2), "2", ""},
        {"Command", "CommandTimeout1", "0", FIELD(Command.CommandTimeout1), "1", ""},
        {"Command", "CommandTimeout1", "-3", FIELD(Command.CommandTimeout1), "1", ""},
        {"Command", "CommandLogLevel", "-4", FIELD(Command.CommandLogLevel), "0", ""},
        {"Command", "CommandLogLevel", "3", FIELD(Command.CommandLogLevel), "3", ""},
    };
    for (const auto& c : cases) {
        // A failure then names its row the way a user would write it, for example
        // "[Audio].InQuality = m".
        SCOPED_TRACE(std::string("[") + c.section + "]." + c.key + " = " +
                     (c.text != nullptr ? c.text : "(missing)"));
        // An empty [Auth] CharsetName makes the load raise before the later sections are read, so
        // even a row about another section needs a valid charset at the top.
        std::string content = "[Auth]\nCharsetName = UTF-8\n";
        // A row about [Auth] puts its key into the section already open instead of starting it a
        // second time.
        if (std::string(c.section) != "Auth") content += std::string("[") + c.section + "]\n";
        // An empty text still writes the line "Key = ", which keeps it apart from the nullptr
        // rows, where no line is written.
        if (c.text != nullptr) content += std::string(c.key) + " = " + c.text + "\n";
        LoadText(content);
        EXPECT_EQ(c.get(setup_), c.expected);
        // Comparing the whole list also catches a second warning, or a warning where the row
        // expects silence, such as for a clamped number.
        const std::vector<std::string> expected =
            c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning};
        EXPECT_EQ(Warnings(), expected);
    }
}

TEST_F(ConfigTest, GsmPassModeTurnsOffWhatChangesSamples) {
    // GsmPassMode stands last in the file and still overrides the keys above it: the rates 48000
    // and 44100 both end as 8000, and OutGainK 2.0 ends as 1. The values to be reset are all set
    // to something else first, so a missed one shows.
    LoadText(
        "[Auth]\nCharsetName = UTF-8\n[Audio]\nInSampleRate = 48000\nOutSampleRate = 44100\n"
        "InAGCEnabled = 1\nOutAGCEnabled = 1\nInHpfEnabled = 1\nInHpfEngine = 1\nOutHpfEnabled = 1\n"
        "OutHpfEngine = 1\nInDtmfEnabled = 1\nOutGainK = 2.0\nInGainK = 2.0\nGsmPassMode = yes\n");
    const TKAVAudioParams& a = setup_.Audio;
    EXPECT_EQ(a.InSampleRate, 8000);
    EXPECT_EQ(a.OutSampleRate, 8000);
    EXPECT_EQ(a.InAGC.AGCEnabled, 0);
    EXPECT_EQ(a.OutAGC.AGCEnabled, 0);
    // The four flags are joined with "or", so the check fails if even one of the filters stays on.
    EXPECT_FALSE(a.InHpfEnabled || a.InHpfEngine || a.OutHpfEnabled || a.OutHpfEngine);
    EXPECT_FALSE(a.InDtmfEnabled);
    EXPECT_EQ(a.OutGainK, 1.0f);
    EXPECT_EQ(a.InGainK, 2.0f);  // not among what pass mode resets
}

TEST_F(ConfigTest, CourtesyEmptyNetTakesTheCourtesySound) {
    // The courtesy sound is taken over only when EnableCourtesyEmptyNet is on, the sound has no
    // file of its own and the courtesy sound itself is enabled. The first row leaves
    // EnableCourtesy out and relies on its default of yes; the third turns it off and the name
    // stays empty. A file of its own wins, as "empty.wav" does in the last row.
    struct Case {
        const char* keys;
        std::string expected;
    } cases[] = {
        {"SoundCourtesy = beep.wav\nEnableCourtesyEmptyNet = yes\n", "beep.wav"},
        {"SoundCourtesy = beep.wav\nEnableCourtesyEmptyNet = no\n", ""},
        {"SoundCourtesy = beep.wav\nEnableCourtesy = no\nEnableCourtesyEmptyNet = yes\n", ""},
        {"SoundCourtesy = beep.wav\nSoundCourtesyEmptyNet = empty.wav\nEnableCourtesyEmptyNet = 1\n",
         "empty.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        LoadText(std::string("[Auth]\nCharsetName = UTF-8\n[Sounds]\n") + c.keys);
        EXPECT_EQ(S(setup_.Sounds.SoundFiles[csnd_CourtesyEmptyNet]), c.expected);
    }
}

// Each key set to a text that no rule takes as it is: a key the loader
// reads either changes its field or warns under its own name.
TEST_F(ConfigTest, EveryKeyOfEverySectionIsRead) {
    // The names are written out by hand, so a key added to the loader is covered only once it is
    // added here too.
    const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
        {"Auth",
         {"Callsign", "OperatorName", "EMailAddress", "City", "CityPart", "Country", "Password",
          "DynamicPassword", "Description", "BandChannel", "CharsetName", "ClientType"}},
        {"Audio",
         {"ThreadPriority", "InDevice", "InSampleRate", "InQuality", "InFactor", "InGainK", "InMaxTime",
          "InPreCapturedTime", "InCaptureAfterApproval", "InAGCEnabled", "InAGCLevel", "InAGCMaxGain",
          "InAGCMode", "InAGCTimeConst", "InAGCThreshold", "InHpfEnabled", "InHpfEngine", "InHpfOrder",
          "InHpfGain", "InDtmfEnabled", "InDtmfSilenceThreshold", "InDtmfQualityThreshold",
          "InDtmfFactor", "OutDevice", "OutSampleRate", "OutQuality", "OutFactor", "OutGainK",
          "OutAGCEnabled", "OutAGCLevel", "OutAGCMaxGain", "OutAGCMode", "OutAGCTimeConst",
          "OutAGCThreshold", "OutHpfEnabled", "OutHpfEngine", "OutHpfOrder", "OutBufferLimitTime",
          "OutDelayLatency", "OutDelayConst", "AudioDeadScript", "AudioDeadTimeout",
          "AudioDeadInterval", "AudioNotFoundScript", "AudioNotFoundGuardTime", "GsmPassMode",
          "ReinitAudioEngine"}},
        {"Radio",
         {"PTT", "COS", "LIGHT", "STATIC", "CONNECT", "PttEnabled", "CosEnabled",
          "ResetCosDetectorOnTxReject", "ResetCosDetectorOnTxRejectDelay", "CTCSSWakeTime",
          "CarrierCatchTime", "CarrierLostTime", "CourtesyDelay", "SquelchSettlingTime", "DtmfCommands",
          "DtmfTimeout", "DtmfCommandReconnectInterval", "SkipShortTime", "IdNoSoundListFileName"}},
        {"Internet",
         {"ProxyType", "ProxyAddress", "ProxyPort", "ProxyCharsetName", "RxDelay", "TxDelay",
          "ConnectTimeout", "PreferIPV4", "ProxyConnectTimeout", "ProxyUsername", "ProxyPassword",
          "ActivityTimeout"}},
        {"Server",
         {"ServerAddress", "ServerPort", "Network", "TxStartGap", "RxAlignEnabled", "RxAlignTime",
          "RxTxHookScript", "ServerReconnectCount", "ServerReconnectInterval", "PretendAsVersion",
          "VisibleStatus", "MainServerUseProxy", "BackupServerUseProxy", "BackupServerMode",
          "ForcedBackupServerAddress", "ForcedBackupServerPort", "ForcedBackupServerNetwork",
          "ForcedBackupServerUseProxy", "ProtoListFormat", "ProtoSpeakerInfo", "ProtoShortFrames",
          "ProtoExtender1", "CheckServerInterval", "InvalidStaticPasswordScript",
          "InvalidStaticPasswordGuardTime", "Zadrot", "SessionMaxTime"}},
        {"Manager", {"ManagerAddress", "ManagerPort", "DynamicPasswordMode", "Interval", "Latency"}},
        {"Message",
         {"PrivateAutoResponse", "MessageHookScript", "LoopProtection", "LoopProtectionTime",
          "LoopDetectionTime", "LoopDetectionCount"}},
        {"System",
         {"CharsetName", "WriteDir", "TempDir", "LogFile", "PidFile", "LogKeepalive", "LogSilentBlocks",
          "LogGotEmptyBuffer", "LogControlSound", "LogExternalSound", "LogClientList",
          "LogClientListDelimiter", "LogRxDelimiter", "LogRxLong", "LogCarrier", "LogSkippedAudio",
          "LogRx", "LogRxWaitsPlayStop", "LogTx", "LogTxWaitsDataEnded", "LogTxDataEnded", "LogTiming",
          "LogBackupServerMode", "LogCheckServer", "LogRecorder", "LogDtmfTones", "LogDtmfCommands",
          "LogAudioErrors", "AudioFilesConvert", "BackupServersFileName", "DynamicPasswordFileName",
          "LogPtt", "LogExec", "LogReopenLog", "GuardTimeFileName", "LogCache", "LogListener",
          "LogChannelCommands", "LogReconnectPause", "LogReinitAudioEngine",
          "LogAudioStreamStartStop"}},
        {"Sounds",
         {"SoundsDir", "SoundCourtesy", "EnableCourtesy", "SoundCourtesyEmptyNet",
          "EnableCourtesyEmptyNet", "SoundRoger", "EnableRoger", "SoundNoConnection",
          "EnableNoConnection", "SoundReject", "EnableReject", "SoundConnect", "EnableConnect",
          "SoundError", "EnableError", "SoundRadioBOT", "EnableRadioBOT", "SoundServerBOT",
          "EnableServerBOT", "SoundServerEOT", "EnableServerEOT", "SoundDisconnect", "EnableDisconnect",
          "ConnectSoundCfgEnabled", "ConnectSoundCfgFileName", "ConnectSoundSupremacy",
          "ConnectSoundExtEnabled", "ConnectSoundExtScript", "ConnectSoundExtDir",
          "RogerSoundCfgEnabled", "RogerSoundCfgFileName"}},
        {"Hours",
         {"Dir", "Enabled", "Correction", "Interval", "GuardTime", "Debug", "ExtEnabled", "ExtScript",
          "ExtDir", "ExtTempDir", "ExtKeepEnabled", "ExtKeepTime", "TimeRange"}},
        {"Informer",
         {"Enabled", "Interval", "Dir", "Mode", "SilenceEnabled", "SilenceInterval", "SilenceTime",
          "ExtEnabled", "ExtScript", "ExtDir", "ExtTempDir", "TimeRange"}},
        {"Recorder", {"Enabled", "Dir", "Direction", "FileNameFormat", "SubdirMode", "Script", "MaxRecordTime"}},
        {"Command",
         {"CommandEnabled", "CommandPort", "CommandIPVersion", "CommandPreferIPv4", "CommandLogLevel",
          "CommandTimeout1", "CommandTimeout2", "AmplitudeEnabled", "AmplitudePort"}},
    };
    // The [System] charset "zz9" would fail the load; its own check is
    // tested with the failures.
    const uint32_t options = kSetupSkipSystemCharsetCheck;
    const std::string base = "[Auth]\nCharsetName = UTF-8\n";
    LoadText(base, options);
    // The reference is a loaded record, not a blank one, because loading alone already changes
    // fields, such as ConfigDir and ClientType. Compared with a blank record, each key would look
    // as if it had been read.
    const TKAVSetupData defaults = setup_;
    for (const auto& [section, keys] : sections) {
        for (const auto& key : keys) {
            SCOPED_TRACE("[" + section + "]." + key);
            // "zz9" is no number, no yes or no and no known word, so typed keys warn about it,
            // while plain text keys take it over and change the record.
            LoadText(base + "[" + section + "]\n" + key + " = zz9\n", options);
            bool named = false;
            // Most warnings begin with the key and a colon; the one for an unknown charset has the
            // key in the middle, followed by a space. The colon or space belongs to the search, so
            // that LoopProtection is not found in a warning about LoopProtectionTime.
            for (const auto& w : Warnings())
                named = named || w.find("[" + section + "]." + key + ":") == 0 ||
                        w.find("[" + section + "]." + key + " ") != std::string::npos;
            EXPECT_TRUE(named || !(setup_ == defaults)) << "the key is not read";
        }
    }
}

// ---- Whole files ------------------------------------------------------------

TEST_F(ConfigTest, EverySectionSet) {
    const Raised r = Load(DataFile("all_sections.cfg"));
    ASSERT_FALSE(r.raised) << r.className << ": " << r.message;
    // Values that were only clamped must not be reported, so a file of readable values loads
    // without a single warning.
    EXPECT_EQ(Warnings(), std::vector<std::string>{});
    const TKAVSetupData& s = setup_;
    EXPECT_EQ(S(s.Auth.Callsign), "R2XYZ");
    // This charset is independent of [System] CharsetName, which is checked as "UTF-8" further
    // down.
    EXPECT_EQ(S(s.Auth.CharsetName), "CP1251");
    EXPECT_EQ(s.Auth.ClientType, clt_GATEWAY);
    // A final \s stands for a space that trimming would otherwise remove. It is decoded for
    // InDevice but kept as typed for OutDevice, so the same text gives two different names.
    EXPECT_EQ(S(s.Audio.InDevice), "USB Audio ");
    EXPECT_EQ(S(s.Audio.OutDevice), "USB Audio\\s");
    EXPECT_EQ(s.Audio.InSampleRate, 48000);
    EXPECT_EQ(s.Audio.InQuality, acq_MEDIUM);
    // The float values used here, such as 1.5, 12.5, 30.5 and 0.5, are exact in binary, so they
    // can be compared with plain equality.
    EXPECT_EQ(s.Audio.InGainK, 1.5f);
    EXPECT_EQ(s.Audio.InMaxTime, 3000);
    EXPECT_EQ(s.Audio.InAGC.AGCMaxGain, 12.5f);
    EXPECT_EQ(s.Audio.OutAGC.AGCEnabled, 0);
    EXPECT_EQ(s.Audio.OutAGC.AGCThreshold, 30.5f);
    EXPECT_EQ(s.Audio.InHpfGain, 0.5f);
    EXPECT_EQ(s.Audio.OutDelayConst, 1000);
    EXPECT_FALSE(s.Audio.OutDelayLatency);
    EXPECT_EQ(s.Audio.AudioNotFoundGuardTime, 1000);
    EXPECT_TRUE(s.Audio.ReinitAudioEngine);
    // The loader keeps the list of lines as one text, semicolon included; it does not split it.
    EXPECT_EQ(S(s.Radio.STATIC), "COM:/dev/ttyS1:DTR:NORMAL;COM:/dev/ttyS1:RTS:NORMAL");
    EXPECT_EQ(s.Radio.CTCSSWakeTime, 1000u);
    EXPECT_EQ(s.Radio.SquelchSettlingTime, 1);
    EXPECT_EQ(s.Radio.DtmfTimeout, 1);
    EXPECT_EQ(s.Radio.DtmfCommandReconnectInterval, 500);
    EXPECT_EQ(s.Radio.SkipShortTime, 80);
    EXPECT_FALSE(s.Radio.PttEnabled);
    EXPECT_EQ(s.Internet.ProxyType, KAV_PROXY_TYPE_SOCKS5);
    EXPECT_EQ(S(s.Internet.ProxyAddress), "10.0.0.1");
    EXPECT_EQ(S(s.Internet.ProxyCharsetName), "KOI8-R");
    EXPECT_EQ(s.Internet.RxDelay, 200u);
    EXPECT_EQ(s.Internet.ConnectTimeout, 30);
    EXPECT_EQ(s.Internet.ProxyConnectTimeout, 5);
    EXPECT_EQ(s.Internet.ActivityTimeout, 3);
    EXPECT_EQ(S(s.Internet.ProxyPassword), "proxypass");
    EXPECT_EQ(S(s.Server.ServerAddress), "2001:db8::1");
    EXPECT_EQ(s.Server.ServerPort, 10010);
    EXPECT_EQ(s.Server.TxStartGap, 2000);
    EXPECT_EQ(s.Server.RxAlignTime, 400);
    EXPECT_EQ(s.Server.ServerReconnectCount, 10);
    EXPECT_EQ(s.Server.ServerReconnectInterval, 3000u);
    EXPECT_EQ(s.Server.VisibleStatus, vs_NotAvailable);
    // 1 means no and 2 means yes for the two UseProxy fields, because 0 is taken by a missing key.
    EXPECT_EQ(s.Server.MainServerUseProxy, 1);
    EXPECT_EQ(s.Server.BackupServerUseProxy, 2);
    EXPECT_EQ(s.Server.BackupServerMode, bsm_FORCED);
    EXPECT_EQ(s.Server.ProtoListFormat, fplf_NOLIST);
    EXPECT_EQ(s.Server.ProtoSpeakerInfo, 1);  // cntr, whatever ProtoSpeakerInfo says
    EXPECT_EQ(s.Server.ProtoShortFrames, 1);
    EXPECT_EQ(s.Server.ProtoExtender1, 0);
    // Each flag counts as 1 when on, so a sum of 5 means that all five are on.
    EXPECT_EQ(s.Server.ProtoSoundAck + s.Server.ProtoUnicode + s.Server.ProtoTempMuteBlock +
                  s.Server.ProtoNetChangeInfo + s.Server.ProtoMoveClient,
              5);
    EXPECT_EQ(s.Server.ProtoCompressList, 0);
    EXPECT_EQ(s.Server.InvalidStaticPasswordGuardTime, 120);
    EXPECT_EQ(s.Server.SessionMaxTime, 5400);
    EXPECT_EQ(S(s.Manager.ManagerAddress), "manager.example.org");
    EXPECT_EQ(s.Manager.ManagerPort, 10026);
    EXPECT_EQ(s.Manager.DynamicPasswordMode, dpm_SOFT);
    EXPECT_EQ(s.Manager.Interval, 2500u);
    EXPECT_FALSE(s.Message.LoopProtection);
    EXPECT_EQ(s.Message.LoopProtectionTime, 120);
    EXPECT_EQ(s.Message.LoopDetectionTime, 120);
    EXPECT_EQ(s.Message.LoopDetectionCount, 2);
    // These two come from the arguments of LoadSetup, and ConfigDir below comes from the path of
    // the loaded file. A change to the file's contents cannot move them.
    EXPECT_EQ(S(s.System.StartDir), S(kStartDir));
    EXPECT_EQ(S(s.System.ExeDir), S(kExeDir));
    EXPECT_EQ(S(s.System.ConfigDir), DataFile(""));
    EXPECT_EQ(S(s.System.CharsetName), "UTF-8");
    EXPECT_EQ(S(s.System.TempDir), "/var/tmp/tressel/");
    EXPECT_EQ(s.System.LogClientList, clsm_FULL);
    EXPECT_EQ(s.System.LogClientListDelimiter, u'|');
    EXPECT_EQ(s.System.LogRxDelimiter, u',');
    EXPECT_TRUE(s.System.LogAudioStreamStartStop);
    EXPECT_FALSE(s.System.LogControlSound);
    EXPECT_EQ(S(s.System.GuardTimeFileName), "guard.dat");
    EXPECT_EQ(S(s.Sounds.SoundFiles[csnd_CourtesyEmptyNet]), "beep.wav");
    EXPECT_FALSE(s.Sounds.SoundEnabled[csnd_RadioEOT]);
    EXPECT_EQ(S(s.Sounds.ConnectSoundCfgFileName), "connsounds.cfg");
    EXPECT_EQ(S(s.Sounds.RogerSoundCfgFileName), "roger.cfg");
    EXPECT_EQ(s.Hours.Correction, -2);
    // The interval stays text in the record. Even "abc" is kept as typed, with a warning that 60
    // is used, so code that reads this field must be ready for text that is not a number.
    EXPECT_EQ(S(s.Hours.Interval), "30");
    EXPECT_EQ(s.Hours.GuardTime, 90);
    EXPECT_EQ(s.Hours.ExtKeepEnabled, 1);
    EXPECT_EQ(V(s.Hours.TimeRange), "2200-600");
    // The informer flags are numbers and not bools, because an unreadable value leaves them as
    // "not set", which is neither on nor off.
    EXPECT_EQ(s.Informer.Enabled, 1);
    EXPECT_EQ(s.Informer.SilenceEnabled, 0);
    EXPECT_EQ(s.Informer.Mode, infm_Random);
    EXPECT_EQ(V(s.Informer.TimeRange), "8-20");
    EXPECT_TRUE(s.Recorder.Enabled);
    EXPECT_EQ(s.Recorder.Direction, krd_SERVER);
    EXPECT_EQ(s.Recorder.FileNameFormat, kwff_SHORT);
    EXPECT_EQ(s.Recorder.SubdirMode, kwsm_YYYYMMDD);
    EXPECT_EQ(s.Recorder.MaxRecordTime, 60);
    EXPECT_EQ(s.Command.Available, 1);
    EXPECT_TRUE(s.Command.CommandEnabled);
    EXPECT_EQ(s.Command.CommandPort, 11022);
    EXPECT_EQ(s.Command.CommandIPVersion, ipver_6);
    EXPECT_FALSE(s.Command.CommandPreferIPv4);
    EXPECT_EQ(s.Command.CommandLogLevel, 0);
    EXPECT_EQ(s.Command.CommandTimeout1, 5);
    EXPECT_EQ(s.Command.CommandTimeout2, 2);
    EXPECT_EQ(s.Command.AmplitudePort, 11020);
}

TEST_F(ConfigTest, EmptyFileGivesEveryDefault) {
    // Without the empty-charset option the empty [Auth] CharsetName fails.
    const Raised r = Load(DataFile("empty.cfg"), kSetupAllowEmptyAuthCharset);
    ASSERT_FALSE(r.raised) << r.className << ": " << r.message;
    EXPECT_EQ(Warnings(), std::vector<std::string>{});
    // Starts from the record's initial values and lists the fields that loading an empty file
    // changes. ClientType shows the difference: the record itself starts as clt_PC, while a
    // missing key gives clt_GATEWAY. A new key whose default differs from the initial value needs
    // a line here.
    TKAVSetupData expected;
    expected.Auth.Password = u"*";
    expected.Auth.ClientType = clt_GATEWAY;
    expected.Audio.InPreCapturedTime = 0;  // clamped on load
    expected.Internet.ConnectTimeout = 10;
    expected.Internet.ProxyConnectTimeout = 5;
    expected.Internet.ActivityTimeout = 8;
    expected.System.StartDir = kStartDir;
    expected.System.ExeDir = kExeDir;
    expected.System.ConfigDir = U(DataFile(""));
    expected.System.CharsetName = u"UTF-8";
    EXPECT_TRUE(setup_ == expected);
    // The whole record was compared above in one go; comparing section by section tells which one
    // differs when that fails.
    EXPECT_TRUE(setup_.Auth == expected.Auth);
    EXPECT_TRUE(setup_.Audio == expected.Audio);
    EXPECT_TRUE(setup_.Radio == expected.Radio);
    EXPECT_TRUE(setup_.Internet == expected.Internet);
    EXPECT_TRUE(setup_.Manager == expected.Manager);
    EXPECT_TRUE(setup_.Server == expected.Server);
    EXPECT_TRUE(setup_.Message == expected.Message);
    EXPECT_TRUE(setup_.System == expected.System);
    EXPECT_TRUE(setup_.Sounds == expected.Sounds);
    EXPECT_TRUE(setup_.Hours == expected.Hours);
    EXPECT_TRUE(setup_.Informer == expected.Informer);
    EXPECT_TRUE(setup_.Recorder == expected.Recorder);
    EXPECT_TRUE(setup_.Command == expected.Command);
    EXPECT_EQ(setup_.Auth.CharsetName, u"");
}

TEST_F(ConfigTest, BadValuesWarnInOrderAndNeverShowAPassword) {
    const Raised r = Load(DataFile("bad_values.cfg"));
    ASSERT_FALSE(r.raised) << r.className << ": " << r.message;
    // The order counts. Warnings come section by section, from [Auth] to [Command], and inside
    // [Internet] the charset comes before RxDelay, so moving a read in the loader changes this
    // list.
    const std::vector<std::string> expected = {
        "[Auth].ClientType: \"robot\" is not a known value; GATEWAY used",
        "[Audio].InSampleRate: \"44k\" is not a number; 44100 used",
        "[Audio].InGainK: \"1,5\" is not a number; 1 used",
        "[Audio].InHpfEnabled: \"maybe\" is not a yes or no; FALSE used",
        "[Radio].CTCSSWakeTime: \"-1\" is not a number from 0 to 4294967295; 0 used",
        "Unknown charset \"NO-SUCH-CHARSET-X\" for [Internet].ProxyCharsetName replaced with \"UTF-8\"",
        "[Internet].RxDelay: \"4O\" is not a number; 40 used",
        "[Server].ServerPort: \"80a\" is not a port from 1 to 65535; -1 used",
        "[Server].ServerReconnectInterval: \"-1\" is not a number from 0 to 4294967295; 5000 used",
        "[Server].VisibleStatus: \"hidden\" is not a known value; AVAILABLE used",
        "[Server].SessionMaxTime: \"1x\" is not a duration (such as 90, 2m or 1h30m); 0 used",
        "[Message].LoopProtectionTime: \"soon\" is not a duration (such as 90, 2m or 1h30m); 60 used",
        "[System].LogClientList: \"sometimes\" is not a known value; NUMBER used",
        "[Hours].GuardTime: \"two\" is not a number; the default guard time used",
        "[Hours].TimeRange: \"08h00-20h00\" is not a time range (HH:MM-HH:MM); no range (all day) used",
        "[Informer].Enabled: \"perhaps\" is not a yes or no; not set used",
        "[Recorder].SubdirMode: \"Y.M.D\" is not a known value; Y/M/D used",
        "[Command].CommandPort: \"99999\" is not a port from 1 to 65535; 10022 used",
    };
    EXPECT_EQ(Warnings(), expected);
    // The exact list above already fixes the texts. This loop keeps guarding the passwords when
    // someone edits that list to match a new message.
    for (const auto& w : Warnings()) {
        EXPECT_EQ(w.find("pw-secret"), std::string::npos) << w;
        EXPECT_EQ(w.find("p@ss"), std::string::npos) << w;
    }
    // Shows that the password really was in the file and was read, so its absence from the
    // warnings means something.
    EXPECT_EQ(S(setup_.Auth.Password), "pw-secret");
    // There is no default port to fall back on, so an unreadable one becomes -1 and not some
    // usable number.
    EXPECT_EQ(setup_.Server.ServerPort, -1);
    EXPECT_EQ(setup_.Internet.RxDelay, 40u);
    EXPECT_EQ(S(setup_.Internet.ProxyCharsetName), "UTF-8");
}

TEST_F(ConfigTest, LoadingLeavesTheFileAsItWas) {
    const std::string path = P("station.cfg");
    // The file with bad values is used because the loader replaces many of them in memory. If it
    // ever wrote its corrections back, this is the content that would change.
    const std::string content = Get(DataFile("bad_values.cfg"));
    // Stops here if the data file could not be read; comparing two empty texts later would prove
    // nothing.
    ASSERT_FALSE(content.empty());
    Put(path, content);
    // An mtime in the past, so a rewrite within the same clock tick shows.
    const struct timespec past[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    struct stat before;
    // The times are read back after being set, as a file system may store them more coarsely than
    // asked. The later comparison uses what was really kept.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const Raised r = Load(path);
    ASSERT_FALSE(r.raised) << r.message;
    // Makes sure that values were in fact replaced during this load, so there was something that
    // could have been written back.
    ASSERT_FALSE(warnings_.empty());
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(Get(path), content);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a rename either
    // The folder must hold nothing else, so a backup or temporary file left beside the original
    // fails too.
    EXPECT_EQ(Entries(), std::vector<std::string>{"station.cfg"});
}

TEST_F(ConfigTest, FailuresNameTheFile) {
    // The error keeps the class it was raised with, so callers can still tell bad characters from
    // a bad charset, and only its message gains the name of the file. The space that ends the
    // empty-charset message is part of the text and is compared as well.
    struct Case {
        const char* file;
        uint32_t options;
        std::string className;
        std::string message;  // after the file's name
    } cases[] = {
        {"missing.cfg", 0, "Exception", " not found"},
        {"bad_byte_line5.cfg", 0, "EIniFileUTF8ExceptionInvalidCharacters",
         ": Invalid characters on text line 5"},
        {"empty_auth_charset.cfg", 0, "Exception",
         ": KAV ANSI charset is not set: parameter [Auth].CharsetName is empty "},
        {"unknown_system_charset.cfg", 0, "EAnsiUnicodeConverterInvalidCharsetName",
         ": parameter [System].CharsetName: Invalid or unknown charset name: NO-SUCH-CHARSET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = DataFile(c.file);
        const Raised r = Load(path, c.options);
        ASSERT_TRUE(r.raised);
        EXPECT_EQ(r.className, c.className);
        // The texts follow the closing quote directly: the missing file reads on with " not
        // found", the others with a colon and the reason.
        EXPECT_EQ(r.message, "Configuration file \"" + path + "\"" + c.message);
    }
}

TEST_F(ConfigTest, CharsetOptions) {
    // An empty [Auth] CharsetName passes with the option; ClientType is read.
    Raised r = Load(DataFile("empty_auth_charset.cfg"), kSetupAllowEmptyAuthCharset);
    ASSERT_FALSE(r.raised) << r.message;
    EXPECT_EQ(setup_.Auth.CharsetName, u"");
    EXPECT_EQ(setup_.Auth.ClientType, clt_PC);
    // Without it, nothing after [Auth] is read.
    r = Load(DataFile("empty_auth_charset.cfg"));
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(setup_.Auth.ClientType, clt_PC);  // the record's own value, not read
    // The callsign had been read before the charset check raised, and it stays in the record.
    // After a raise the record is therefore partly filled, and a caller must not take it for a
    // complete one.
    EXPECT_EQ(S(setup_.Auth.Callsign), "R2XYZ");
    // An unknown [System] charset is kept unchecked with the option.
    r = Load(DataFile("unknown_system_charset.cfg"), kSetupSkipSystemCharsetCheck);
    ASSERT_FALSE(r.raised) << r.message;
    EXPECT_EQ(S(setup_.System.CharsetName), "NO-SUCH-CHARSET");
    // An unknown proxy charset is kept unchecked with its option.
    LoadText("[Auth]\nCharsetName = UTF-8\n[Internet]\nProxyCharsetName = nope-7\n",
             kSetupSkipProxyCharsetCheck);
    // The option skips only the check. The name is still turned into upper case, from "nope-7" to
    // "NOPE-7".
    EXPECT_EQ(S(setup_.Internet.ProxyCharsetName), "NOPE-7");
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(ConfigTest, ProxyCharsetFallsBackOnUtf8WithOneWarning) {
    // A system charset iconv does not know either: it is never tried, as
    // UTF-8 comes first and works.
    SystemCharsetName = "NOT-A-CHARSET-EITHER";
    LoadText("[Auth]\nCharsetName = UTF-8\n[Internet]\nProxyCharsetName = x-unknown-cs\n"
             "[System]\nCharsetName = UTF-8\n");
    EXPECT_EQ(S(setup_.Internet.ProxyCharsetName), "UTF-8");
    // The list has a single entry, so falling back on UTF-8 must not add a second warning. The
    // charset appears in upper case, not as it was typed in the file.
    EXPECT_EQ(Warnings(), std::vector<std::string>{
                              "Unknown charset \"X-UNKNOWN-CS\" for [Internet].ProxyCharsetName "
                              "replaced with \"UTF-8\""});
}

TEST_F(ConfigTest, SystemCharsetFromTheEnvironment) {
    // Without a [System] CharsetName the console's charset is used, in upper case. "C" names a
    // locale and not a charset, and is taken as UTF-8.
    struct Case {
        const char* console;
        std::string expected;
    } cases[] = {{"C", "UTF-8"}, {"koi8-r", "KOI8-R"}, {"UTF-8", "UTF-8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.console);
        ConsoleCharsetName = c.console;
        LoadText("[Auth]\nCharsetName = UTF-8\n");
        EXPECT_EQ(S(setup_.System.CharsetName), c.expected);
    }
    // An unknown environment charset names where it came from.
    ConsoleCharsetName = "NO-SUCH-LANG-CS";
    const std::string path = P("station.cfg");
    const Raised r = Load(path);
    ASSERT_TRUE(r.raised);
    // The bad name did not come from the file, so the message points to LANG; naming a key would
    // send the user to a line that does not exist.
    EXPECT_EQ(r.message, "Configuration file \"" + path +
                             "\": environment variable LANG: Invalid or unknown charset name: "
                             "NO-SUCH-LANG-CS");
}

// ---- [System] paths -----------------------------------------------------------

TEST(SetupPaths, Rules) {
    TKAVSystemParameters s;
    s.ExeDir = u"/opt/tressel/bin";
    // A bare pid file name goes to /var/run, while one with a folder in it goes below the
    // program's folder. Relative paths are also tidied, so "../log/t.log" below /opt/tressel/bin
    // gives /opt/tressel/log/t.log. Absolute paths keep their place, and folders come back without
    // a trailing slash.
    struct Case {
        const char* name;
        std::function<void(TKAVSystemParameters&)> set;
        std::function<UnicodeString(const TKAVSystemParameters&)> get;
        std::string expected;
    } cases[] = {
        {"pid bare", [](auto& p) { p.PidFile = u"tressel.pid"; }, GetPidFileName, "/var/run/tressel.pid"},
        {"pid empty", [](auto& p) { p.PidFile = u""; }, GetPidFileName, "/var/run/kavclient.pid"},
        {"pid relative", [](auto& p) { p.PidFile = u"run/../run/t.pid"; }, GetPidFileName,
         "/opt/tressel/bin/run/t.pid"},
        {"pid absolute", [](auto& p) { p.PidFile = u"/run/t.pid"; }, GetPidFileName, "/run/t.pid"},
        {"log empty", [](auto& p) { p.LogFile = u""; }, GetLogFileName, "/opt/tressel/bin/kavclient.log"},
        {"log relative", [](auto& p) { p.LogFile = u"../log/t.log"; }, GetLogFileName,
         "/opt/tressel/log/t.log"},
        {"work none", [](auto& p) { p.WriteDir = u""; }, GetWorkDir, "/opt/tressel/bin"},
        {"work relative", [](auto& p) { p.WriteDir = u"data/"; }, GetWorkDir, "/opt/tressel/bin/data"},
        {"work absolute", [](auto& p) { p.WriteDir = u"/var/lib/tressel//"; }, GetWorkDir,
         "/var/lib/tressel"},
        {"temp relative", [](auto& p) { p.TempDir = u"./tmp/"; }, GetTempDirOf, "/opt/tressel/bin/tmp"},
        {"temp absolute", [](auto& p) { p.TempDir = u"/var/tmp/"; }, GetTempDirOf, "/var/tmp"},
        {"work file", [](auto& p) { p.WriteDir = u"data"; },
         [](const TKAVSystemParameters& p) { return GetWorkFilePath(p, u"dynpass1.dat"); },
         "/opt/tressel/bin/data/dynpass1.dat"},
        {"work file absolute", [](auto& p) { p.WriteDir = u"data"; },
         [](const TKAVSystemParameters& p) { return GetWorkFilePath(p, u"/etc/tressel/g.dat"); },
         "/etc/tressel/g.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row works on its own copy, so a WriteDir set by one row does not reach the next.
        TKAVSystemParameters p = s;
        c.set(p);
        EXPECT_EQ(S(c.get(p)), c.expected);
    }
    // An empty name has to raise. Joined to the work folder it would otherwise give the folder
    // itself, which is not a file.
    EXPECT_EQ(Catch([&] { GetWorkFilePath(s, u""); }).message, "no file name");
}

TEST_F(ConfigTest, PathsFollowTheProgramFolderNotTheWorkingDirectory) {
    // Run from somewhere else: relative [System] paths still land below the
    // program's folder.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    const std::string path = P("station.cfg");
    Put(path, "[Auth]\nCharsetName = UTF-8\n[System]\nWriteDir = data\nTempDir = tmp\n");
    const UnicodeString exeDir = U(GetExeDir());
    setup_ = TKAVSetupData{};
    const Raised r = Catch([&] {
        // The file is given by its bare name and dir_ as the start folder, yet ConfigDir must come
        // out as the full path of the folder.
        LoadSetup(u"station.cfg", setup_, U(dir_), exeDir, nullptr, 0, warnings_);
    });
    // The old working directory comes back before the result is checked, since a failed ASSERT
    // would leave the test at once. Catch holds an exception from LoadSetup, so a raise does not
    // skip this line either.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_FALSE(r.raised) << r.message;
    const std::string exe = ExcludeTrailingSlashesA(GetExeDir());
    // If the test program itself lay in the temporary folder, the checks below could not tell the
    // program's folder from the working directory.
    EXPECT_NE(exe, dir_);
    EXPECT_EQ(S(setup_.System.ConfigDir), dir_ + "/");
    EXPECT_EQ(S(GetWorkDir(setup_.System)), exe + "/data");
    EXPECT_EQ(S(GetTempDirOf(setup_.System)), exe + "/tmp");
    EXPECT_EQ(S(GetLogFileName(setup_.System)), exe + "/kavclient.log");
}

// ---- Time ranges and the informer ---------------------------------------------

TEST(SetupTimeRanges, Contains) {
    TKAVTimeRange night;
    // The start is later than the end, so this range runs over midnight. 5:30 is 530, which is not
    // after 2200 but is before 600, so it is inside; 12:00 is 1200 and fits neither side.
    ASSERT_TRUE(TryParseTimeRangeText(u"22:00 - 06:00", night));
    TKAVTimeRange day;
    ASSERT_TRUE(TryParseTimeRangeText(u"08:00-20:30", day));
    EXPECT_EQ(V(day), "800-2030");
    // A range that is not set holds for the whole day, so a missing TimeRange key puts no limit on
    // anything.
    const TKAVTimeRange none;
    // Both ends belong to the range: 6:00 is still inside the night and 6:01 is not, and 20:30 is
    // inside the day while 20:31 is not.
    struct Case {
        const TKAVTimeRange* range;
        int h, m;
        bool inside;
    } cases[] = {
        {&night, 23, 59, true}, {&night, 5, 30, true}, {&night, 12, 0, false}, {&night, 22, 0, true},
        {&night, 6, 0, true},   {&night, 6, 1, false}, {&day, 8, 0, true},     {&day, 20, 30, true},
        {&day, 20, 31, false},  {&day, 7, 59, false},  {&none, 3, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(V(*c.range) + " " + std::to_string(c.h) + ":" + std::to_string(c.m));
        EXPECT_EQ(IsTimeInRange(c.h, c.m, *c.range), c.inside);
    }
    // Spaces around the numbers are accepted. Letters, a missing dash, a third part, hour 25 and
    // minute 60 are refused.
    struct Text {
        const char16_t* text;
        std::string expected;
    } texts[] = {{u"8-20", "8-20"},       {u"08h00-20h00", "not set"}, {u"0800", "not set"},
                 {u"25:00-26:00", "not set"}, {u"08:60-09:00", "not set"}, {u"-", "not set"},
                 {u"1-2-3", "not set"},    {u"", "not set"},            {u" 0:00 -23:59 ", "0-2359"}};
    for (const auto& t : texts) {
        SCOPED_TRACE(S(t.text));
        // Starts as a set range, so "not set" proves that a failed parse clears the old value.
        // TryParseConfigFloat does the opposite and leaves its output alone.
        TKAVTimeRange r{1, 5, 5};
        TryParseTimeRangeText(t.text, r);
        EXPECT_EQ(V(r), t.expected);
    }
}

TEST(SetupInformer, WorkParams) {
    struct Case {
        // The two intervals are given in seconds, the silence time already in milliseconds.
        int32_t interval, silenceInterval, silenceTime;
        // Intervals are held between 20 seconds and 2 hours: 10 gives 20000, 9000 gives 7200000
        // and 60 simply becomes 60000. The silence time is held between 100 and 5000 ms, so 300
        // stays 300. -1 picks the defaults of 900000, 300000 and 2000.
        int32_t intervalMs, silenceIntervalMs, silenceTimeMs;
    } cases[] = {
        {10, 10, 50, 20000, 20000, 100},
        {9000, 9000, 9000, 7200000, 7200000, 5000},
        {-1, -1, -1, 900000, 300000, 2000},
        {60, 7200, 300, 60000, 7200000, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        TKAVInformerCfgParams cfg;
        cfg.Interval = c.interval;
        cfg.SilenceInterval = c.silenceInterval;
        cfg.SilenceTime = c.silenceTime;
        TKAVInformerWorkParams w;
        MakeInformerWorkParams(cfg, w);
        EXPECT_EQ(w.Interval, c.intervalMs);
        EXPECT_EQ(w.SilenceInterval, c.silenceIntervalMs);
        EXPECT_EQ(w.SilenceTime, c.silenceTimeMs);
    }
    TKAVInformerCfgParams cfg;
    cfg.Enabled = 1;
    cfg.SilenceEnabled = 0;
    // The work record has plain bools, so "not set" has to become one of them, and it becomes off.
    cfg.ExtEnabled = -1;
    cfg.Dir = u" info ";
    cfg.TimeRange = {1, 800, 2000};
    TKAVInformerWorkParams w;
    MakeInformerWorkParams(cfg, w);
    EXPECT_TRUE(w.Enabled);
    EXPECT_FALSE(w.SilenceEnabled);
    EXPECT_FALSE(w.ExtEnabled);
    EXPECT_EQ(S(w.Dir), "info");
    EXPECT_EQ(V(w.TimeRange), "800-2000");
}

// ---- The old backup-server file ---------------------------------------------------

TEST_F(ConfigTest, OldBackupServerFile) {
    // The file has three lines: the main server with its port, the backup host and the backup
    // port. It counts only when the first line names the server now configured, so a backup
    // remembered for another server is not used. Spaces around a line and a carriage return at its
    // end do no harm.
    struct Case {
        const char* name;
        std::string content;
        bool present;
        bool hit;
    } cases[] = {
        {"hit", "kav.example.org:10010\r\n  backup.example.org \n 10011 \n", true, true},
        {"port not a number", "kav.example.org:10010\nbackup.example.org\nport\n", true, false},
        {"other server", "other.example.org:10010\nbackup.example.org\n10011\n", true, false},
        {"bad port", "kav.example.org:10010\nbackup.example.org\n70000\n", true, false},
        {"short", "kav.example.org:10010\nbackup.example.org\n", true, false},
        {"empty first line", "\nbackup.example.org\n10011\n", true, false},
        {"absent", "", false, false},
    };
    TKAVSetupData setup;
    // The bare file name is looked up below the program's folder, which is made the temporary one
    // here.
    setup.System.ExeDir = U(dir_);
    setup.Server.ServerAddress = u"kav.example.org";
    setup.Server.ServerPort = 10010;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one path, so the file of the row before is removed first; otherwise the
        // "absent" row would find it.
        const std::string path = P("backupserver.dat");
        ::unlink(path.c_str());
        if (c.present) Put(path, c.content);
        // Neither start value is one that the files contain, so a miss that wrote only one of the
        // two outputs would still be seen.
        UnicodeString host = u"unchanged";
        int32_t port = -5;
        EXPECT_EQ(ReadOldBackupServerFile(setup, u"backupserver.dat", host, port), c.hit);
        if (c.hit) {
            EXPECT_EQ(S(host), "backup.example.org");
            EXPECT_EQ(port, 10011);
        } else {
            EXPECT_EQ(S(host), "unchanged");
            EXPECT_EQ(port, -5);
        }
        if (c.present) {
            EXPECT_EQ(Get(path), c.content);  // only read, left in place
        }
    }
    // An IPv6 server is written in brackets.
    setup.Server.ServerAddress = u"2001:db8::1";
    // The address itself is full of colons, so the brackets show where it ends and the port
    // begins. The backup port 1 is the lowest that is valid.
    Put(P("backupserver.dat"), "[2001:db8::1]:10010\nb.example.org\n1\n");
    UnicodeString host;
    int32_t port = 0;
    EXPECT_TRUE(ReadOldBackupServerFile(setup, u"backupserver.dat", host, port));
    DeleteOldBackupServerFile(setup, u"backupserver.dat");
    // The file was the only entry in the folder, so an empty list shows that it was deleted.
    EXPECT_EQ(Entries(), std::vector<std::string>{});
    DeleteOldBackupServerFile(setup, u"");  // nothing to do
}

// ---- Locale -------------------------------------------------------------------------

TEST_F(ConfigTest, FloatsReadTheSameUnderADecimalCommaLocale) {
    // Copied into a string at once, because the next setlocale call may overwrite the buffer that
    // the returned pointer refers to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // The search has a side effect: the locale it finds stays active for the whole process, which
    // the load below needs. The decimal point is checked as well, so a locale that exists but uses
    // a dot is passed over.
    auto tryLocales = []() -> const char* {
        static const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "ru_RU.UTF-8",
                                            "fr_FR.UTF-8", "de_DE", "ru_RU.utf8"};
        for (const char* n : names)
            if (std::setlocale(LC_ALL, n) != nullptr && std::localeconv()->decimal_point[0] == ',')
                return n;
        return nullptr;
    };
    const char* used = tryLocales();
    bool ownLocale = false;
    if (used == nullptr) {
        // None installed: build one into the test's folder when the system
        // has the locale sources (the C library looks in LOCPATH first).
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        // Success is judged by the folder that localedef should have made and not by its exit
        // status; -1 only means that the command could not be started.
        if (std::system(cmd.c_str()) != -1 && ::access((dir_ + "/de_DE.UTF-8").c_str(), F_OK) == 0) {
            ::setenv("LOCPATH", dir_.c_str(), 1);
            ownLocale = true;
            used = tryLocales();
        }
    }
    if (used == nullptr) {
        // GTEST_SKIP returns from the test, so the environment and the locale have to be put back
        // before it.
        if (ownLocale) ::unsetenv("LOCPATH");
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    SCOPED_TRACE(used);
    // Under a comma locale the C library's own parsing would take "1,5" as 1.5 and stop at the dot
    // in "1.5". The expected result is the reverse, so any use of such a function in the loader
    // shows here.
    LoadText("[Auth]\nCharsetName = UTF-8\n[Audio]\nInGainK = 1.5\nOutGainK = 1,5\n"
             "InAGCMaxGain = -2.25\n");
    // Printed while the comma locale is still active, since the text made from a float must not
    // follow the locale either.
    const std::string printed = S(ConfigFloatToText(1.5f, std::chars_format::fixed, 2));
    // Restored before the checks. LoadText returns here even when its own ASSERT fails, so the
    // locale does not stay changed for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    if (ownLocale) ::unsetenv("LOCPATH");
    EXPECT_EQ(setup_.Audio.InGainK, 1.5f);
    EXPECT_EQ(setup_.Audio.InAGC.AGCMaxGain, -2.25f);
    EXPECT_EQ(setup_.Audio.OutGainK, 1.0f);
    EXPECT_EQ(printed, "1.50");
    EXPECT_EQ(Warnings(), std::vector<std::string>{"[Audio].OutGainK: \"1,5\" is not a number; 1 used"});
}

TEST(SetupFloats, TextBothWays) {
    struct Case {
        const char16_t* text;
        bool ok;
        float value;
    } cases[] = {{u"1.5", true, 1.5f}, {u" -0.25 ", true, -0.25f}, {u"+3", true, 3.0f},
                 {u"1e2", true, 100.0f}, {u"1,5", false, 0}, {u"nan", false, 0},
                 {u"0x10", false, 0}, {u"++1", false, 0}, {u"", false, 0}, {u"1.5dB", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(S(c.text));
        // No text in the table gives -7, so finding it afterwards shows that a refused text left
        // the output untouched.
        float v = -7.0f;
        EXPECT_EQ(TryParseConfigFloat(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -7.0f);
    }
    EXPECT_EQ(S(ConfigFloatToText(1.5f)), "1.5");
    // 0.1f is not exactly 0.1, but the shortest digits that read back as the same float are
    // printed, and not 0.100000001.
    EXPECT_EQ(S(ConfigFloatToText(0.1f)), "0.1");
    EXPECT_EQ(S(ConfigFloatToText(-1.0f)), "-1");
    EXPECT_EQ(S(ConfigFloatToText(1.5f, std::chars_format::fixed, 2)), "1.50");
    EXPECT_EQ(S(ConfigFloatToText(12.5f, std::chars_format::general, 6)), "12.5");
    // With a precision of 6 the general format changes to an exponent once the number needs more
    // digits before the point, as ten million does with eight.
    EXPECT_EQ(S(ConfigFloatToText(1e7f, std::chars_format::general, 6)), "1e+07");
}

TEST_F(ConfigTest, ManagerAddressDefaultIsThePackagersOrNone) {
    // No host is built in unless the build sets one; the file's value wins.
    LoadText("[Auth]\nCharsetName = UTF-8\n[Manager]\nManagerPort = 10025\n");
    // Compared with the function and not with a fixed text, so the test holds for a build that
    // sets a host and for one that does not.
    EXPECT_EQ(setup_.Manager.ManagerAddress, DefaultManagerAddress());
    LoadText("[Auth]\nCharsetName = UTF-8\n[Manager]\nManagerAddress = m.example.org \n");
    // The space after the name in the file is trimmed.
    EXPECT_EQ(S(setup_.Manager.ManagerAddress), "m.example.org");
}
