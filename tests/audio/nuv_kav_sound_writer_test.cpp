// ctest: threaded
#include "audio/nuv_kav_sound_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/nuv_datetime.h"
#include "foundation/nuv_fileutils.h"
#include "tests/support/arg_script.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// In bytes: 320 samples of 16 bits. At 8000 Hz 25 blocks make one second, the rate behind the
// durations expected below.
constexpr int kBlock = 640;

UnicodeString U(const std::string& s) { return Utf8ToUnicodeIconv(s); }
std::string A(const UnicodeString& s) { return UnicodeToUtf8Iconv(s); }

// Real peers (sox) are a must under the project's test script; elsewhere a
// missing one skips.
bool PeersRequired() {
    const char* ci = std::getenv("CI");
    const char* req = std::getenv("TRESSEL_REQUIRE_PEERS");
    // The values are compared exactly: CI must be "true" and the other variable "1". Anything else
    // counts as not set.
    return (ci != nullptr && std::string(ci) == "true") || (req != nullptr && std::string(req) == "1");
}

// One 40-ms block whose samples tell which block it is.
std::vector<uint8_t> Block(int number) {
    std::vector<uint8_t> b(kBlock);
    for (int i = 0; i < kBlock / 2; ++i) {
        // Neighbouring blocks start 7 apart, so a lost, doubled or swapped block changes the
        // bytes. The highest block of the 150-s test, 3749, ends at 3749 * 7 + 319 = 26562, still
        // inside 16 bits.
        const auto v = static_cast<uint16_t>(number * 7 + i);
        b[2 * i] = static_cast<uint8_t>(v);
        b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return b;
}

// The audio bytes a recording should hold after its 44-byte header when the given run of blocks
// was written to it.
std::string Blocks(int from, int count) {
    std::string r;
    for (int i = from; i < from + count; ++i) {
        const auto b = Block(i);
        r.append(b.begin(), b.end());
    }
    return r;
}

// Each char passes through uint8_t first; where char is signed, a byte from 0x80 up would
// otherwise fill the higher bits with ones. Example: A4 0C 00 00 gives 0x0CA4 = 3236.
uint32_t LE32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t LE16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// False for an empty string, which is how IsRecordingName turns down a name that ends in a bare
// "_".
bool AllDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A recording's name: `digits` digits of time stamp, the letter, an
// optional "_<n>" and ".wav".
bool IsRecordingName(const std::string& name, size_t digits, char letter) {
    // The smallest valid length is the digits, one letter and the four characters of ".wav".
    // Testing it first keeps the index into name in range.
    if (name.size() < digits + 5 || !AllDigits(name.substr(0, digits)) || name[digits] != letter)
        return false;
    std::string rest = name.substr(digits + 1);
    if (rest.size() < 4 || rest.compare(rest.size() - 4, 4, ".wav") != 0) return false;
    rest.resize(rest.size() - 4);
    return rest.empty() || (rest[0] == '_' && AllDigits(rest.substr(1)));
}

// The output of one soxi query, without the line end; empty when soxi
// could not be run.
std::string Soxi(const std::string& flag, const std::string& path) {
    // The path stands in single quotes, so it may hold spaces but no single quote.
    const std::string cmd = "soxi " + flag + " '" + path + "' 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return "";
    char buf[256];
    std::string out;
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    ::pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// What the recorder reported, filled in its thread.
class Events {
public:
    // The list must be one of this object's own, since m_ protects no others.
    void Add(std::vector<std::string>& list, const UnicodeString& text) {
        std::lock_guard<std::mutex> g(m_);
        list.push_back(A(text));
        cv_.notify_all();
    }
    // The condition runs with m_ held. It has to read the lists directly: a call to Copy from
    // inside it would lock the same mutex a second time.
    bool WaitFor(const std::function<bool()>& ready, int ms = 20000) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), ready);
    }
    // Returns a copy, so the test can go on using the result while the recorder thread adds more.
    std::vector<std::string> Copy(const std::vector<std::string>& list) {
        std::lock_guard<std::mutex> g(m_);
        return list;
    }
    // Open to the tests, which name them to Add and Copy. Read them directly inside a WaitFor
    // condition, or when no recorder is alive.
    std::vector<std::string> files, errors, execs;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

// Fixture for a recorder with its real thread. Calls on the recorder are queued and return before
// they are carried out, so a test changes cfg_ and system_, calls Make, sends its commands and
// then waits for the reports collected in ev_ before it looks at the disk.
class RecorderTest : public test::TempDirTest {
protected:
    RecorderTest() : TempDirTest("nuv_recorder") {}

    void SetUp() override {
        TempDirTest::SetUp();
        SystemCharsetName = "UTF-8";
        base_ = dir_ + "/rec";
        cfg_.Enabled = true;
        cfg_.Dir = U(base_);
        cfg_.SubdirMode = kwsm_NONE;
        system_.ConfigDir = U(dir_ + "/");
        // With this switch off no written file is reported, and WaitFiles would run into its time
        // limit.
        system_.LogRecorder = true;
        system_.LogExec = true;
        // The space in the name is there for the logged command line, where such an argument must
        // appear in quotes.
        configFile_ = dir_ + "/kav conf.cfg";
    }

    // A script that keeps the arguments of each run in <args>/<file>.args.
    void UseArgsScript() {
        fs::create_directory(dir_ + "/args");
        // The arguments are written to a ".part" file that is renamed at the end, so a test that
        // sees the final name finds it complete. Each argument ends in a zero byte, which keeps
        // empty ones and those with spaces apart.
        test::WriteScript(dir_ + "/rec.sh",
                          "out='" + dir_ + "/args/'\"$(basename \"$1\")\".args\n"
                          "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.part\"\n"
                          "mv \"$out.part\" \"$out\"");
        cfg_.Script = u"rec.sh";  // relative: resolved against the configuration folder
    }
    std::string ArgsOf(const std::string& wav) const {
        return dir_ + "/args/" + fs::path(wav).filename().string() + ".args";
    }

    // The callbacks refer to the fixture, so the recorder must not outlive the test body; the
    // tests hold it in a local variable. Settings are changed before this call, not after it.
    std::unique_ptr<TKAVSoundWriter> Make() {
        auto w = std::make_unique<TKAVSoundWriter>(cfg_, system_, U(configFile_));
        w->OnFileWritten = [this](const UnicodeString& t) { ev_.Add(ev_.files, t); };
        w->OnError = [this](const UnicodeString& t) { ev_.Add(ev_.errors, t); };
        w->OnExecLog = [this](const UnicodeString& t) { ev_.Add(ev_.execs, t); };
        return w;
    }

    // Blocks as a caller feeds them in real time: never more than the
    // recorder thread has room for (a burst past it is dropped).
    static void Feed(TKAVSoundWriter& w, int from, int count) {
        for (int i = from; i < from + count; ++i) {
            // After 20 s the block is handed over all the same, so a stuck recorder shows as
            // missing audio and not as a test that hangs.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (w.DataItemsQueued() >= TKAVSoundWriter::MaxQueuedData &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto b = Block(i);
            w.WriteData(b.data(), kBlock);
        }
    }

    // n is the total in the list, not the number of new files; a test with several recordings has
    // to count on.
    bool WaitFiles(size_t n) {
        return ev_.WaitFor([&] { return ev_.files.size() >= n; });
    }
    bool WaitErrors(size_t n) {
        return ev_.WaitFor([&] { return ev_.errors.size() >= n; });
    }

    // Every WAV file below the base folder, relative to it, sorted.
    std::vector<std::string> Wavs() const {
        std::vector<std::string> r;
        // The folder may not exist before the first recording; that gives an empty list. The
        // extension is not looked at, so any stray regular file shows up as well.
        if (!fs::exists(base_)) return r;
        for (auto& e : fs::recursive_directory_iterator(base_))
            if (e.is_regular_file()) r.push_back(fs::relative(e.path(), base_).string());
        std::sort(r.begin(), r.end());
        return r;
    }

    // One empty server-side recording by a recorder of its own, which is
    // gone afterwards; made counts the files reported so far.
    void RecordOnce(size_t& made) {
        // A fresh recorder is made for each call, so that the settings just changed by the caller
        // apply. The callers wrap the call in ASSERT_NO_FATAL_FAILURE, because the assertion below
        // leaves this helper alone.
        auto w = Make();
        w->Prepare(0, u"", u"", u"", u"", u"");
        w->Approve();
        w->Stop();
        ASSERT_TRUE(WaitFiles(++made));
    }

    // A complete recording from the radio side: once its file is reported,
    // every item queued before it has been carried out.
    void Marker(TKAVSoundWriter& w, size_t filesBefore) {
        // Direction 1 puts an R in the file name, which tells the marker from the recordings of
        // direction 0 with their S.
        w.Prepare(1, u"m", u"m", u"m", u"m", u"m");
        Feed(w, 0, 1);
        w.Approve();
        w.Stop();
        ASSERT_TRUE(WaitFiles(filesBefore + 1));
    }

    TKAVWriterCfgParams cfg_;
    TKAVSystemParameters system_;
    std::string base_;
    std::string configFile_;
    Events ev_;
};

TEST_F(RecorderTest, FiveBlocksBeforeApprovalMakeTheDocumentedFileAndScriptRun) {
    UseArgsScript();
    auto w = Make();
    w->SetTalker(u"R2ABC");
    w->Prepare(0, u"145.500 FM", u"Club station", u"Ivan", u"Tver", u"Russia");
    // The blocks come before the approval, so they are held until then and must all be at the
    // start of the file.
    Feed(*w, 0, 5);
    w->Approve();
    w->Stop();
    ASSERT_TRUE(WaitFiles(1));
    const std::string path = ev_.Copy(ev_.files)[0];
    ASSERT_TRUE(test::WaitForFile(ArgsOf(path)));

    const std::string wav = test::GetFile(path);
    // 44 header bytes and 5 * 640 bytes of audio. The size at offset 4 leaves out the first 8
    // bytes, 3244 - 8 = 3236, and the one at offset 40 counts the audio, 3200.
    ASSERT_EQ(wav.size(), 3244u);
    // A row with text compares four characters; otherwise size chooses between a 4-byte and a
    // 2-byte little-endian number.
    struct Field {
        size_t at;
        int size;
        uint32_t value;
        const char* text;
    } fields[] = {
        {0, 0, 0, "RIFF"}, {4, 4, 3236, nullptr},  {8, 0, 0, "WAVE"}, {12, 0, 0, "fmt "},
        {16, 4, 16, nullptr}, {20, 2, 1, nullptr}, {22, 2, 1, nullptr}, {24, 4, 8000, nullptr},
        {28, 4, 16000, nullptr}, {32, 2, 2, nullptr}, {34, 2, 16, nullptr}, {36, 0, 0, "data"},
        {40, 4, 3200, nullptr},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE("offset " + std::to_string(f.at));
        if (f.text != nullptr)
            EXPECT_EQ(wav.substr(f.at, 4), f.text);
        else if (f.size == 4)
            EXPECT_EQ(LE32(wav, f.at), f.value);
        else
            EXPECT_EQ(LE16(wav, f.at), f.value);
    }
    EXPECT_EQ(wav.substr(44), Blocks(0, 5));

    const std::string pid = std::to_string(::getpid());
    // Eleven arguments: the file, the direction letter, the five texts of Prepare in their order,
    // the talker, the length in ms (5 * 40 = 200), the configuration file and the process number.
    // Later tests pick single ones by their index in this list.
    EXPECT_EQ(test::ReadArgs(ArgsOf(path)),
              (std::vector<std::string>{path, "S", "145.500 FM", "Club station", "Ivan", "Tver",
                                        "Russia", "R2ABC", "200", configFile_, pid}));
    // Waited for on its own: the script's file being there does not tell that the log line has
    // already been delivered.
    ASSERT_TRUE(ev_.WaitFor([&] { return !ev_.execs.empty(); }));
    EXPECT_EQ(ev_.Copy(ev_.execs)[0], dir_ + "/rec.sh " + path +
                                          " S \"145.500 FM\" \"Club station\" Ivan Tver Russia R2ABC 200 \"" +
                                          configFile_ + "\" " + pid);
    EXPECT_TRUE(ev_.Copy(ev_.errors).empty());
    w.reset();
}

TEST_F(RecorderTest, EachScriptGetsTheTalkerOfItsOwnRecording) {
    UseArgsScript();
    auto w = Make();
    const char16_t* talkers[] = {u"FIRST", u"SECOND", u"THIRD"};
    // Queued at once: the talker of the next recording is set before the
    // recorder has closed the one before.
    for (const char16_t* t : talkers) {
        w->SetTalker(t);
        w->Prepare(0, u"", u"", u"", u"", u"");
        w->Approve();
        Feed(*w, 0, 1);
        w->Stop();
    }
    ASSERT_TRUE(WaitFiles(3));
    const auto paths = ev_.Copy(ev_.files);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(test::WaitForFile(ArgsOf(paths[i])));
        // Index 7 is the talker. at() throws on a list that is too short, where [] would read past
        // its end.
        EXPECT_EQ(test::ReadArgs(ArgsOf(paths[i])).at(7), A(talkers[i]));
    }
}

TEST_F(RecorderTest, FilesOpenInSoxWithTheRightLength) {
    // The status of the line is that of its last command, the search for soxi; the result of the
    // first command is not used.
    if (::system("soxi -V0 /dev/null >/dev/null 2>&1; command -v soxi >/dev/null") != 0) {
        if (PeersRequired()) FAIL() << "soxi (sox) is not installed";
        GTEST_SKIP() << "soxi (sox) is not installed";
    }
    auto w = Make();
    w->Prepare(1, u"", u"", u"", u"", u"");
    w->Approve();
    Feed(*w, 0, 50);  // 2 s
    w->Stop();
    ASSERT_TRUE(WaitFiles(1));
    const std::string path = ev_.Copy(ev_.files)[0];
    EXPECT_EQ(Soxi("-r", path), "8000");
    EXPECT_EQ(Soxi("-c", path), "1");
    EXPECT_EQ(Soxi("-b", path), "16");
    // 50 blocks of 320 samples are 16000, which at 8000 a second gives the 2 s checked next.
    EXPECT_EQ(Soxi("-s", path), "16000");
    EXPECT_EQ(Soxi("-D", path), "2.000000");
}

TEST_F(RecorderTest, FileNamesAndDatedFolders) {
    struct Case {
        const char* name;
        TKAVWriterSubdirMode mode;
        TKAVWriterFileNameFormat format;
        size_t digits;       // of the time stamp in the name
        const char* folder;  // from year (Y), month (M), day (D)
    } cases[] = {
        {"none, long", kwsm_NONE, kwff_LONG, 17, ""},
        {"YYYY/MM/DD, long", kwsm_YYYY_MM_DD, kwff_LONG, 17, "Y/M/D/"},
        {"YYYYMM/DD, short", kwsm_YYYYMM_DD, kwff_SHORT, 14, "YM/D/"},
        {"YYYYMMDD, short", kwsm_YYYYMMDD, kwff_SHORT, 14, "YMD/"},
        {"YYYY/MMDD, long", kwsm_YYYY_MMDD, kwff_LONG, 17, "Y/MD/"},
    };
    size_t made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the files of the case before, so that exactly one is left to look at.
        fs::remove_all(base_);
        cfg_.SubdirMode = c.mode;
        cfg_.FileNameFormat = c.format;
        ASSERT_NO_FATAL_FAILURE(RecordOnce(made));
        const auto files = Wavs();
        ASSERT_EQ(files.size(), 1u);
        const std::string name = fs::path(files[0]).filename().string();
        ASSERT_TRUE(IsRecordingName(name, c.digits, 'S')) << name;
        // The exact length rules out a "_<n>" suffix, which IsRecordingName would accept: with an
        // empty folder no name is taken.
        EXPECT_EQ(name.size(), c.digits + 5);
        // The expected folder is built from the stamp in the file name and not from the clock, so
        // the check also holds around midnight. "YM/D/" becomes the first six digits, a slash, the
        // next two and a slash.
        std::string folder;
        for (const char* p = c.folder; *p != '\0'; ++p)
            folder += *p == 'Y'   ? name.substr(0, 4)
                      : *p == 'M' ? name.substr(4, 2)
                      : *p == 'D' ? name.substr(6, 2)
                                  : std::string(1, *p);
        EXPECT_EQ(files[0], folder + name);
    }
}

TEST_F(RecorderTest, TheBaseFolderIsResolvedAgainstTheConfigurationFolder) {
    struct Case {
        const char16_t* dir;
        const char* expected;  // below the temporary folder
    } cases[] = {
        {u"", "recorder"},
        {u"rec/", "rec"},
        {u"./a/../traffic", "traffic"},
    };
    size_t made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(A(c.dir));
        cfg_.Dir = c.dir;
        ASSERT_NO_FATAL_FAILURE(RecordOnce(made));
        // An empty setting stands for "recorder", a final slash makes no difference, and
        // "./a/../traffic" comes down to "traffic", although nothing has made a folder "a".
        const std::string folder = dir_ + "/" + c.expected;
        ASSERT_TRUE(fs::exists(folder));
        EXPECT_EQ(test::FolderEntries(folder).size(), 1u);
        fs::remove_all(folder);
    }
}

TEST_F(RecorderTest, RecordingsWithOneNameNeverOverwriteEachOther) {
    cfg_.FileNameFormat = kwff_SHORT;
    // Earlier recordings named after this second and the next few.
    fs::create_directories(base_);
    std::vector<std::string> planted;
    const TDateTime now = Now();
    // Twelve names, from one second back to ten ahead, so that a recording started in any of these
    // seconds finds its plain name taken. A TDateTime counts in days, hence the division by 86400.
    for (int sec = -1; sec <= 10; ++sec) {
        planted.push_back(base_ + "/" + DateTimeToCompactStr(now + sec / 86400.0) + "S.wav");
        test::PutFile(planted.back(), "earlier recording");
    }
    auto w = Make();
    for (int i = 0; i < 3; ++i) {
        w->Prepare(0, u"", u"", u"", u"", u"");
        Feed(*w, i * 10, 2);
        w->Approve();
        w->Stop();
    }
    ASSERT_TRUE(WaitFiles(3));
    const auto paths = ev_.Copy(ev_.files);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The recordings hold blocks 0-1, 10-11 and 20-21, so the content shows that each path
        // belongs to its own recording.
        EXPECT_EQ(test::GetFile(paths[i]).substr(44), Blocks(i * 10, 2));
        // Told apart from the earlier file by a suffix.
        const std::string name = fs::path(paths[i]).filename().string();
        EXPECT_TRUE(IsRecordingName(name, 14, 'S')) << name;
        // Position 15 follows the 14 digits and the letter.
        EXPECT_EQ(name[15], '_') << name;
    }
    for (const auto& p : planted) EXPECT_EQ(test::GetFile(p), "earlier recording") << p;
    EXPECT_EQ(Wavs().size(), planted.size() + 3);
}

TEST_F(RecorderTest, NothingIsWrittenWithoutApproval) {
    auto w = Make();
    // Data while idle is dropped.
    Feed(*w, 0, 3);
    // Prepared, fed and stopped: no file.
    w->Prepare(0, u"", u"", u"", u"", u"");
    Feed(*w, 3, 3);
    w->Stop();
    // Prepared and discarded, then stopped: no file either.
    w->Prepare(0, u"", u"", u"", u"", u"");
    Feed(*w, 6, 3);
    w->Discard();
    w->Stop();
    // A file that must not appear cannot be waited for. The marker goes through the same queue
    // after everything else, so once it is reported the commands above have had their chance to
    // write.
    Marker(*w, 0);
    const auto files = Wavs();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("R.wav"), std::string::npos);
    EXPECT_EQ(test::GetFile(base_ + "/" + files[0]).substr(44), Blocks(0, 1));
    EXPECT_TRUE(ev_.Copy(ev_.errors).empty());
    EXPECT_EQ(w->DataItemsOutstanding(), 0);
}

TEST_F(RecorderTest, DiscardKeepsOnlyTheAudioAfterIt) {
    auto w = Make();
    w->Prepare(1, u"", u"", u"", u"", u"");
    Feed(*w, 0, 4);
    w->Discard();
    Feed(*w, 100, 3);
    w->Approve();
    Feed(*w, 200, 2);
    w->Stop();
    ASSERT_TRUE(WaitFiles(1));
    // Blocks 0 to 3 are gone. Discard leaves the recorder prepared, so 100 to 102 are held again
    // and Approve works without a new Prepare; 200 and 201 follow after the approval.
    EXPECT_EQ(test::GetFile(ev_.Copy(ev_.files)[0]).substr(44), Blocks(100, 3) + Blocks(200, 2));
}

TEST_F(RecorderTest, WriteDataOfAnySizeKeepsEveryByte) {
    auto w = Make();
    const std::string big = Blocks(0, 13);  // 8320 bytes: more than one item holds
    w->Prepare(0, u"", u"", u"", u"", u"");
    w->WriteData(big.data(), static_cast<int32_t>(big.size()));
    // An empty, a negative and a null write add nothing to the file and queue nothing that stays
    // behind.
    w->WriteData(big.data(), 0);
    w->WriteData(big.data(), -5);
    w->WriteData(nullptr, 640);
    w->Approve();
    w->WriteData(big.data(), 2);
    w->Stop();
    ASSERT_TRUE(WaitFiles(1));
    // 8320 bytes from the first write and 2 from the last, which covers a split item before the
    // approval and a tiny one after it.
    EXPECT_EQ(test::GetFile(ev_.Copy(ev_.files)[0]).substr(44), big + big.substr(0, 2));
    EXPECT_EQ(w->DataItemsOutstanding(), 0);
}

TEST_F(RecorderTest, ALongTransmissionIsSplitAtTheMaximumRecordingTime) {
    UseArgsScript();
    cfg_.MaxRecordTime = 10;  // held to the 60-s minimum
    auto w = Make();
    ASSERT_EQ(w->MaxRecordTime(), 60);
    w->Prepare(1, u"", u"", u"", u"", u"");
    w->Approve();
    Feed(*w, 0, 3750);  // 150 s
    w->Stop();
    ASSERT_TRUE(WaitFiles(3));
    const auto paths = ev_.Copy(ev_.files);
    const std::string all = Blocks(0, 3750);
    // 60 s at 25 blocks a second are 1500 blocks. 3750 blocks therefore make two full files and
    // one of 750 blocks, which is 750 * 40 = 30000 ms.
    const size_t lengths[] = {1500, 1500, 750};
    const char* ms[] = {"60000", "60000", "30000"};
    // Runs on across the three files, so a byte lost or written twice at a split would shift all
    // that follows.
    size_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string wav = test::GetFile(paths[i]);
        const size_t bytes = lengths[i] * kBlock;
        ASSERT_EQ(wav.size(), 44 + bytes);
        EXPECT_EQ(LE32(wav, 40), bytes);
        EXPECT_EQ(LE32(wav, 4), bytes + 36);
        // A plain true or false: EXPECT_EQ would print up to 960000 bytes on a failure.
        EXPECT_TRUE(wav.compare(44, bytes, all, offset, bytes) == 0);
        offset += bytes;
        ASSERT_TRUE(test::WaitForFile(ArgsOf(paths[i])));
        const auto args = test::ReadArgs(ArgsOf(paths[i]));
        ASSERT_EQ(args.size(), 11u);
        EXPECT_EQ(args[0], paths[i]);
        EXPECT_EQ(args[1], "R");
        EXPECT_EQ(args[8], ms[i]);
    }
    EXPECT_EQ(Wavs().size(), 3u);
    EXPECT_EQ(w->DataItemsOutstanding(), 0);
}

TEST_F(RecorderTest, AudioHeldBeforeApprovalIsBounded) {
    auto w = Make();
    const int over = 10;
    w->Prepare(0, u"", u"", u"", u"", u"");
    Feed(*w, 0, TKAVSoundWriter::MaxHeldBeforeApproval + over);
    w->Approve();
    w->Stop();
    ASSERT_TRUE(WaitFiles(1));
    // The oldest blocks went; the newest 60 s are in the file.
    EXPECT_EQ(test::GetFile(ev_.Copy(ev_.files)[0]).substr(44),
              Blocks(over, TKAVSoundWriter::MaxHeldBeforeApproval));
    const auto errors = ev_.Copy(ev_.errors);
    // Ten dropped blocks give one report with their number, not ten reports.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Audio held before approval exceeded 60 s: the oldest 10 blocks were dropped");
    EXPECT_EQ(w->DataItemsOutstanding(), 0);
}

// A recorder thread that falls behind (a slow disk) while the protocol
// thread feeds a flood: the caller never waits, the queue keeps the oldest
// 60 s, and what did not fit is reported by its count.
TEST_F(RecorderTest, AudioQueuedForTheRecorderThreadIsBounded) {
    // The recorder thread stops in its first report until the test lets it go.
    std::mutex m;
    // These locals are declared before w and used by its callbacks, so they are destroyed after
    // the recorder and its thread.
    std::condition_variable cv;
    bool inside = false, go = false;
    std::atomic<int> dropped{0};
    auto w = Make();
    w->OnError = [&](const UnicodeString& t) {
        ev_.Add(ev_.errors, t);
        std::unique_lock<std::mutex> g(m);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return go; });
    };
    // Called during WriteData, not from the recorder thread: that one is stopped when the count is
    // checked below.
    w->OnDataDropped = [&](int32_t n) { dropped += n; };
    w->Approve();  // not prepared: reported, and the thread stops there
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return inside; }));
    }
    const int over = 25;
    w->Prepare(0, u"", u"", u"", u"", u"");
    w->Approve();
    // Not Feed, which would wait for room that never comes while the thread is stopped. Here the
    // newest blocks are refused, whereas audio held before approval loses its oldest.
    for (int i = 0; i < TKAVSoundWriter::MaxQueuedData + over; ++i) {
        const auto b = Block(i);
        w->WriteData(b.data(), kBlock);
    }
    EXPECT_EQ(dropped.load(), over);
    EXPECT_EQ(w->DataItemsQueued(), TKAVSoundWriter::MaxQueuedData);
    EXPECT_EQ(w->DataItemsOutstanding(), TKAVSoundWriter::MaxQueuedData);
    // Accepted although the queue is full of data: the limit counts data items, not commands.
    w->Stop();
    {
        std::lock_guard<std::mutex> g(m);
        go = true;
        cv.notify_all();
    }
    ASSERT_TRUE(WaitFiles(1));
    EXPECT_EQ(test::GetFile(ev_.Copy(ev_.files)[0]).substr(44), Blocks(0, TKAVSoundWriter::MaxQueuedData));
    // Drained: the next recording takes its audio again.
    Marker(*w, 1);
    // No further drops: the emptied queue had room for the marker's block.
    EXPECT_EQ(dropped.load(), over);
    EXPECT_EQ(w->DataItemsOutstanding(), 0);
}

TEST_F(RecorderTest, CommandsInTheWrongStateAreReported) {
    auto w = Make();
    w->Approve();   // idle
    w->Discard();   // idle
    w->Stop();      // idle: nothing
    w->Prepare(0, u"first", u"", u"", u"", u"");
    w->Prepare(0, u"second", u"", u"", u"", u"");  // prepared: ignored
    w->Approve();
    w->Prepare(0, u"", u"", u"", u"", u"");  // approved
    w->Approve();
    w->Discard();
    w->Stop();
    // The last Stop is also last in the queue, so when its file is reported the errors of the
    // commands before it are all in the list.
    ASSERT_TRUE(WaitFiles(1));
    // In queue order. The Stop while idle and the second Prepare while prepared leave no entry, so
    // neither may be taken for an error.
    EXPECT_EQ(ev_.Copy(ev_.errors),
              (std::vector<std::string>{"Approve: state is not PREPARED", "Discard: state is not PREPARED",
                                        "Prepare: state is APPROVED", "Approve: state is not PREPARED",
                                        "Discard: state is not PREPARED"}));
}

TEST_F(RecorderTest, DirectionsAndTheEnabledSwitch) {
    struct Case {
        TKAVRecorderDirection direction;
        bool server, radio;
    } cases[] = {
        {krd_BOTH, true, true},
        {krd_SERVER, true, false},
        {krd_RADIO, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.direction));
        cfg_.Direction = c.direction;
        auto w = Make();
        EXPECT_EQ(w->RecordServerAllowed(), c.server);
        EXPECT_EQ(w->RecordRadioAllowed(), c.radio);
        // 2 is no direction at all and is refused in each of the three configurations.
        for (uint8_t d : {0, 1, 2}) {
            const bool allowed = (d == 0 && c.server) || (d == 1 && c.radio);
            // A wrong direction is raised to the caller at once, unlike a command in the wrong
            // state, which is reported through OnError.
            const auto r = test::Catch([&] { w->Prepare(d, u"", u"", u"", u"", u""); });
            EXPECT_EQ(r.raised, !allowed) << int(d);
            if (r.raised) {
                EXPECT_EQ(r.message, "Recording direction not allowed");
            } else {
                // Ends the prepared state again, so that each direction starts from an idle
                // recorder.
                w->Stop();
            }
        }
    }
    // Switched off: every call does nothing, a wrong direction included.
    cfg_.Enabled = false;
    cfg_.Direction = krd_SERVER;
    auto w = Make();
    EXPECT_FALSE(w->Enabled());
    // Direction 1 does not fit krd_SERVER and would raise if the recorder were switched on.
    EXPECT_FALSE(test::Catch([&] { w->Prepare(1, u"", u"", u"", u"", u""); }).raised);
    w->Prepare(0, u"", u"", u"", u"", u"");
    Feed(*w, 0, 2);
    w->Approve();
    w->Stop();
    // Ends the recorder before the folder is checked, so nothing can still be on its way to the
    // disk.
    w.reset();
    EXPECT_TRUE(Wavs().empty());
}

TEST_F(RecorderTest, ShutdownFinishesTheRecordingInProgress) {
    UseArgsScript();
    auto w = Make();
    w->Prepare(0, u"", u"", u"", u"", u"");
    Feed(*w, 0, 10);
    w->Approve();
    // The file exists once the approval has been carried out, and with it
    // the held blocks are written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The folder is polled because a file is reported when it is finished, and this one is still
    // being recorded.
    while (Wavs().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Wavs().size(), 1u);
    // No Stop was sent: destroying the recorder has to close the file, fill in its sizes, report
    // it and start the script. The checks below cover each of these.
    w.reset();
    const std::string path = base_ + "/" + Wavs()[0];
    const std::string wav = test::GetFile(path);
    ASSERT_EQ(wav.size(), 44u + 10 * kBlock);
    EXPECT_EQ(LE32(wav, 40), 10u * kBlock);
    EXPECT_EQ(ev_.Copy(ev_.files), std::vector<std::string>{path});
    ASSERT_TRUE(test::WaitForFile(ArgsOf(path)));
    EXPECT_EQ(test::ReadArgs(ArgsOf(path))[8], "400");
}

TEST_F(RecorderTest, LogSwitchesAndAScriptThatCannotStart) {
    struct Case {
        const char* name;
        bool logRecorder, logExec;
    } cases[] = {
        {"both off", false, false},
        {"file log only", true, false},
    };
    cfg_.Script = u"missing.sh";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system_.LogRecorder = c.logRecorder;
        system_.LogExec = c.logExec;
        // No recorder is alive here, at the start of a case, so the lists can be emptied without
        // the lock.
        ev_.files.clear();
        ev_.errors.clear();
        ev_.execs.clear();
        auto w = Make();
        w->Prepare(0, u"", u"", u"", u"", u"");
        w->Approve();
        w->Stop();
        // The failed start is reported whatever the switches say.
        ASSERT_TRUE(WaitErrors(1));
        w.reset();
        EXPECT_EQ(ev_.errors,
                  std::vector<std::string>{"EXEC: Error of execiting \"" + dir_ +
                                           "/missing.sh\": No such file or directory"});
        // LogRecorder governs the report of the file, not its making.
        EXPECT_EQ(ev_.files.size(), c.logRecorder ? 1u : 0u);
        EXPECT_TRUE(ev_.execs.empty());
        fs::remove_all(base_);
    }
}

TEST_F(RecorderTest, AFolderThatCannotBeMadeIsReported) {
    // A regular file in the middle of the path makes the creation fail for any user, where missing
    // permissions would not stop root.
    test::PutFile(dir_ + "/blocked", "a file where a folder should be");
    cfg_.Dir = U(dir_ + "/blocked/rec");
    auto w = Make();
    w->Prepare(0, u"", u"", u"", u"", u"");
    Feed(*w, 0, 2);
    w->Approve();
    w->Stop();  // still prepared: the held audio goes
    ASSERT_TRUE(WaitErrors(1));
    // Only the path is looked for, so the wording of the system's error is left open.
    EXPECT_NE(ev_.Copy(ev_.errors)[0].find(dir_ + "/blocked/rec"), std::string::npos)
        << ev_.Copy(ev_.errors)[0];
    w.reset();
    EXPECT_EQ(ev_.Copy(ev_.files).size(), 0u);
}

TEST_F(RecorderTest, AFailedWriteEndsTheRecordingWithAHeaderForWhatIsOnDisk) {
    UseArgsScript();
    // Files may not grow past the header, one buffer and 1000 bytes; beyond
    // that a write fails with EFBIG instead of raising SIGXFSZ.
    const rlim_t limit = 44 + TKAVSoundWriter::WriteBufferSize + 1000;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ign {}, oldXfsz {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &oldXfsz);
    // Just the soft limit goes down. The hard limit stays as it was, which is what allows an
    // ordinary user to raise the soft one again afterwards.
    struct rlimit small = old;
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    auto w = Make();
    w->Prepare(1, u"", u"", u"", u"", u"");
    w->Approve();
    Feed(*w, 0, 200);  // 128000 bytes
    w->Stop();
    // Kept in a variable and not asserted here: an assertion would leave the test with the small
    // limit and the ignored signal still in force for the whole process.
    const bool reported = WaitErrors(1) && WaitFiles(1);
    // The recorder has to be finished before the limit is lifted, or a late write could get past
    // it.
    w.reset();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &oldXfsz, nullptr);
    ASSERT_TRUE(reported);

    const auto errors = ev_.Copy(ev_.errors);
    const std::string path = ev_.Copy(ev_.files)[0];
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "error [27] of writing file \"" + path + "\": File too large");
    const std::string wav = test::GetFile(path);
    // The file reaches the limit exactly: the 1000 bytes that still fitted from the failing write
    // are kept and counted in the header.
    ASSERT_EQ(wav.size(), static_cast<size_t>(limit));
    const uint32_t data = static_cast<uint32_t>(limit - 44);
    EXPECT_EQ(LE32(wav, 40), data);
    EXPECT_EQ(LE32(wav, 4), data + 36);
    EXPECT_EQ(wav.substr(44), Blocks(0, 200).substr(0, data));
    // The part that reached the disk is a finished recording with its script.
    ASSERT_TRUE(test::WaitForFile(ArgsOf(path)));
    // Bytes to ms: two bytes a sample, eight samples a ms, both rounded down. The script gets the
    // length of what is on disk, not of the 8 s that were fed.
    EXPECT_EQ(test::ReadArgs(ArgsOf(path)).at(8), std::to_string(data / 2 / 8));
    EXPECT_EQ(w, nullptr);
}

TEST(SoundWriterQueue, ItemsGoBackToThePoolAndUnknownItemsAreRefused) {
    // The number is how many returned items the pool keeps for reuse; it does not limit how many
    // can be taken, as the seven below show.
    TKAVSoundWriterDataPool pool(4);
    {
        TKAVSoundWriterQueue queue(pool);
        TKAVSoundWriterDempher held(pool);
        for (int i = 0; i < 6; ++i) queue.Push(static_cast<TKAVSoundWriterCommand*>(pool.Get()));
        held.Push(static_cast<TKAVSoundWriterCommand*>(pool.Get()));
        // Made with new and not taken from the pool, so this item and the Stop below do not count
        // in Outstanding. The queue still has to free them, the text included.
        auto* prepare = new TKAVSoundWriterCommandPrepare;
        prepare->T1 = u"text";
        queue.Push(static_cast<TKAVSoundWriterCommand*>(prepare));
        queue.Push(new TKAVSoundWriterCommand{SoundWriterCmdStop});
        EXPECT_EQ(pool.Outstanding(), 7);
    }
    // Dropped with the queues: all back, at most four kept.
    EXPECT_EQ(pool.Outstanding(), 0);
    EXPECT_EQ(pool.Idle(), 4);

    // This item lives on the stack, so the unknown command has to be refused before anything is
    // freed or put into the pool.
    TKAVSoundWriterCommand odd{9};
    EXPECT_EQ(test::MessageOf([&] { DisposeSoundWriterItem(&odd, pool); }),
              "SoundWriter: Dispose: Unknown command");
    // Opens DeleteData to the test through a derived type.
    struct Dempher : TKAVSoundWriterDempher {
        using TKAVSoundWriterDempher::TKAVSoundWriterDempher;
        void Drop(void* item) { DeleteData(item); }
    } held(pool);
    // A Stop is a valid command for the queue, but the holding list takes data items alone and
    // must refuse it.
    TKAVSoundWriterCommand stop{SoundWriterCmdStop};
    EXPECT_EQ(test::MessageOf([&] { held.Drop(&stop); }),
              "TKAVSoundWriterDempher.DeleteData: Unknown command");
}

}  // namespace
}  // namespace nuv
