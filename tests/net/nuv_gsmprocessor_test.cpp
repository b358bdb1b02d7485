/*
 * Exercises TGSM49Processor, the block codec for GSM in WAV files, against independent references:
 * PCM and blocks made by sox, a bare libgsm context and, where it is installed, a live sox run.
 * The helpers load or build test data, and DecodeAll() and EncodeAll() push whole blocks through
 * one processor in order, because the codec carries state from block to block. Comparisons with
 * the references are exact, so a change in packing, frame order or carried state shows up as
 * differing data. Only the silence and energy checks allow a tolerance.
 */
#include "net/nuv_gsmprocessor.h"

#include <gsm.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/peers.h"

namespace nuv {
namespace {

// The environment variable takes precedence over the folder compiled in, so the tests can run
// against data in another place without a rebuild.
std::string DataPath(const std::string& name) {
    const char* dir = std::getenv("TRESSEL_TEST_DATA");
    return std::string(dir != nullptr ? dir : TRESSEL_TEST_DATA_DIR) + "/gsm/" + name;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Ends the test (as a failure) rather than going on with no data.
    if (!f.good()) throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Reads little-endian 16-bit samples whatever the host's byte order: bytes 34 12 give 0x1234, and
// FF FF give -1. An odd last byte is dropped by the division.
std::vector<int16_t> ReadPcm(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

// The cast on the top byte matters: p[3] would otherwise be promoted to int, and a value of 0x80
// or more shifted by 24 does not fit a signed 32-bit int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The data chunk of a RIFF/WAVE file, whole blocks only.
std::vector<uint8_t> WavBlocks(const std::vector<uint8_t>& wav) {
    // Skips "RIFF", the 4-byte size and "WAVE"; the first chunk header starts at 12.
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        const uint32_t size = Le32(&wav[pos + 4]);
        if (std::memcmp(&wav[pos], "data", 4) == 0) {
            // A declared size larger than the file is cut to the bytes present. The result is then
            // rounded down to whole blocks, so 140 bytes give 140 / 65 * 65 = 130.
            const size_t n = std::min<size_t>(size, wav.size() - pos - 8);
            return std::vector<uint8_t>(wav.begin() + pos + 8,
                                        wav.begin() + pos + 8 + n / GSM_BLOCK_BYTES * GSM_BLOCK_BYTES);
        }
        // RIFF pads chunks of odd length with one byte that their size does not count: a chunk of
        // size 5 takes 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    // This marks the test as failed but does not stop it, so callers must cope with the empty
    // vector.
    ADD_FAILURE() << "no data chunk";
    return {};
}

// A GSM 06.10 WAV file as sox writes one (format 0x31, 65-byte blocks of
// 320 samples).
std::vector<uint8_t> MakeGsmWav(const std::vector<uint8_t>& blocks) {
    std::vector<uint8_t> w;
    auto put = [&](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        w.insert(w.end(), b, b + n);
    };
    auto u32 = [&](uint32_t v) { uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; put(b, 4); };
    auto u16 = [&](uint16_t v) { uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)}; put(b, 2); };
    const uint32_t samples = uint32_t(blocks.size() / GSM_BLOCK_BYTES * GSM_BLOCK_SAMPLES);
    const uint32_t data = uint32_t(blocks.size());
    put("RIFF", 4); u32(4 + 28 + 12 + 12 + data + (data & 1)); put("WAVE", 4);
    // The format chunk's 20 bytes are the 16 basic ones, a 2-byte extension length and the 2-byte
    // samples per block. The byte rate follows from the block: 8000 / 320 = 25 blocks a second,
    // times 65 is 1625.
    put("fmt ", 4); u32(20); u16(0x31); u16(1); u32(8000); u32(1625); u16(65); u16(0); u16(2); u16(320);
    put("fact", 4); u32(4); u32(samples);
    put("data", 4); u32(data); put(blocks.data(), blocks.size());
    // The pad byte comes after the chunk and is not counted in its size. An odd number of 65-byte
    // blocks needs it; 50 blocks make 3250 bytes and do not.
    if (data & 1) w.push_back(0);
    return w;
}

// Decodes blocks with a bare libgsm context set up the same way.
std::vector<int16_t> BareLibgsmDecode(const std::vector<uint8_t>& blocks) {
    gsm g = gsm_create();
    int one = 1;
    // Has to be set before the first decode, since it selects the packing in which two 260-bit
    // frames share 65 bytes.
    gsm_option(g, GSM_OPT_WAV49, &one);
    std::vector<int16_t> out(blocks.size() / GSM_BLOCK_BYTES * GSM_BLOCK_SAMPLES);
    for (size_t b = 0; b * GSM_BLOCK_BYTES < blocks.size(); ++b) {
        gsm_byte* in = const_cast<gsm_byte*>(&blocks[b * GSM_BLOCK_BYTES]);
        gsm_decode(g, in, &out[b * GSM_BLOCK_SAMPLES]);
        // The first frame ends in the middle of byte 33 and libgsm keeps the spare half byte in
        // the context. The second call therefore starts at offset 33, reads the remaining 32 bytes
        // and must directly follow the first.
        gsm_decode(g, in + 33, &out[b * GSM_BLOCK_SAMPLES + 160]);
    }
    gsm_destroy(g);
    return out;
}

// The input must be whole blocks, because out is sized by rounding down while the loop would still
// enter a partial block. A refused block is recorded as a failure and decoding goes on.
std::vector<int16_t> DecodeAll(TGSM49Processor& p, const std::vector<uint8_t>& blocks) {
    std::vector<int16_t> out(blocks.size() / GSM_BLOCK_BYTES * GSM_BLOCK_SAMPLES);
    for (size_t b = 0; b * GSM_BLOCK_BYTES < blocks.size(); ++b)
        EXPECT_TRUE(p.DecodeBlock(&blocks[b * GSM_BLOCK_BYTES], &out[b * GSM_BLOCK_SAMPLES]));
    return out;
}

// Expects a multiple of GSM_BLOCK_SAMPLES samples, for the same reason as DecodeAll().
std::vector<uint8_t> EncodeAll(TGSM49Processor& p, const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> out(pcm.size() / GSM_BLOCK_SAMPLES * GSM_BLOCK_BYTES);
    for (size_t b = 0; b * GSM_BLOCK_SAMPLES < pcm.size(); ++b)
        p.EncodeBlock(&pcm[b * GSM_BLOCK_SAMPLES], &out[b * GSM_BLOCK_BYTES]);
    return out;
}

// A deterministic speech-like signal: a gliding voiced tone with harmonics
// under a syllable-rate envelope, plus noise.
std::vector<int16_t> SyntheticSpeech(int blocks) {
    std::vector<int16_t> s(size_t(blocks) * GSM_BLOCK_SAMPLES);
    uint32_t seed = 12345;
    double phase = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / 8000.0;
        // The pitch glides between 100 and 180 Hz, so the phase is summed up sample by sample;
        // computing it as frequency times t would make the tone jump about.
        phase += 2 * M_PI * (140 + 40 * std::sin(2 * M_PI * 3 * t)) / 8000.0;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        // Unsigned arithmetic wraps by definition, so the fixed seed yields the same noise on each
        // run.
        seed = seed * 1103515245u + 12345u;
        const double noise = (double((seed >> 16) & 0x7FFF) / 16384.0 - 1.0) * 0.05;
        const double v = env * (0.4 * std::sin(phase) + 0.2 * std::sin(3 * phase) + 0.1 * std::sin(7 * phase)) + noise;
        // The partials add up to at most 0.7 and the noise to 0.05, so the peak is about 0.75 *
        // 0.8 * 32767 = 19660 and the conversion cannot overflow.
        s[i] = int16_t(std::lround(v * 32767 * 0.8));
    }
    return s;
}

TEST(GsmProcessor, DecodesSoxBlocksToTheSamePcmAsSoxAndBareLibgsm) {
    const std::vector<uint8_t> blocks = WavBlocks(ReadFileBytes(DataPath("speech_gsm.wav")));
    const std::vector<int16_t> sox = ReadPcm(DataPath("speech_gsm_sox.raw"));
    // 25 blocks are 8000 samples, one second of speech. Checking this first keeps an empty result
    // of WavBlocks() from passing as a match.
    ASSERT_EQ(blocks.size(), 25u * GSM_BLOCK_BYTES);
    TGSM49Processor p;
    const std::vector<int16_t> ours = DecodeAll(p, blocks);
    EXPECT_EQ(ours, BareLibgsmDecode(blocks));
    EXPECT_EQ(ours, sox);
}

TEST(GsmProcessor, EncodesTheSameBlocksAsSox) {
    const std::vector<int16_t> src = ReadPcm(DataPath("speech_src.raw"));
    const std::vector<uint8_t> sox = WavBlocks(ReadFileBytes(DataPath("speech_gsm.wav")));
    TGSM49Processor p;
    EXPECT_EQ(EncodeAll(p, src), sox);
}

// Runs a command with arguments, no shell; true when it exited with 0.
bool RunCommand(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // The child must leave by _exit(), as exit() would flush stdio buffers copied from the
        // parent and run its exit handlers. Code 127 makes a program that cannot be started look
        // like one that failed.
        _exit(127);
    }
    int status = 0;
    // The test for a failed fork has to come first: waitpid() with -1 would wait for any child.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(GsmProcessor, SoxDecodesOurBlocks) {
    TRESSEL_NEED_PEER(RunCommand({"sox", "--version"}), "sox is not installed");
    // mkdtemp() replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/tressel-gsm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::vector<int16_t> src = SyntheticSpeech(50);
    TGSM49Processor enc;
    const std::vector<uint8_t> blocks = EncodeAll(enc, src);
    {
        const std::vector<uint8_t> wav = MakeGsmWav(blocks);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before sox opens it.
        std::ofstream(dir + "/ours.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
    }
    ASSERT_TRUE(RunCommand({"sox", dir + "/ours.wav", "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", dir + "/ours.raw"}));
    const std::vector<int16_t> soxPcm = ReadPcm(dir + "/ours.raw");
    std::filesystem::remove_all(dir);
    TGSM49Processor dec;
    const std::vector<int16_t> ours = DecodeAll(dec, blocks);
    EXPECT_EQ(soxPcm, ours);
    // And the speech survived the round trip (GSM keeps the waveform's
    // energy roughly; a mispacked block would give noise or silence).
    double es = 0, ed = 0;
    for (size_t i = 0; i < src.size(); ++i) {
        es += double(src[i]) * src[i];
        ed += double(ours[i]) * ours[i];
    }
    // The limits are on energy, the sum of squares; in amplitude they allow a factor of roughly
    // 0.55 to 1.7.
    EXPECT_GT(ed, es * 0.3);
    EXPECT_LT(ed, es * 3.0);
}

TEST(GsmProcessor, SilenceBlockIsEncodedSilenceAndDecodesToNearSilence) {
    TGSM49Processor enc, dec;
    const int16_t zeros[GSM_BLOCK_SAMPLES] = {};
    int16_t pcm[GSM_BLOCK_SAMPLES];
    uint8_t block[GSM_BLOCK_BYTES];
    // Several rounds show that the constant block also holds once both contexts have history, not
    // just for a fresh encoder.
    for (int round = 0; round < 4; ++round) {
        enc.EncodeBlock(zeros, block);
        EXPECT_EQ(std::memcmp(block, GSM_SILENCE_BLOCK, GSM_BLOCK_BYTES), 0) << "round " << round;
        ASSERT_TRUE(dec.DecodeBlock(GSM_SILENCE_BLOCK, pcm));
        for (int16_t s : pcm) EXPECT_LE(std::abs(int(s)), 32) << "round " << round;
    }
}

// Resetting before each block must change nothing: a block boundary is where a new frame pair
// starts anyway, and the history the codec carries between blocks has to survive the reset.
TEST(GsmProcessor, ResetChainKeepsTheFramePairing) {
    const std::vector<uint8_t> blocks = WavBlocks(ReadFileBytes(DataPath("speech_gsm.wav")));
    TGSM49Processor plain;
    const std::vector<int16_t> expect = DecodeAll(plain, blocks);
    TGSM49Processor p;
    std::vector<int16_t> got(expect.size());
    for (size_t b = 0; b * GSM_BLOCK_BYTES < blocks.size(); ++b) {
        p.ResetChain();
        ASSERT_TRUE(p.DecodeBlock(&blocks[b * GSM_BLOCK_BYTES], &got[b * GSM_BLOCK_SAMPLES]));
    }
    EXPECT_EQ(got, expect);
}

TEST(GsmProcessor, ContextsAreIndependent) {
    const std::vector<int16_t> a = SyntheticSpeech(10);
    const std::vector<int16_t> b = ReadPcm(DataPath("speech_src.raw"));
    TGSM49Processor ref;
    const std::vector<uint8_t> expectA = EncodeAll(ref, a);
    TGSM49Processor p1, p2;
    std::vector<uint8_t> gotA(expectA.size());
    std::vector<uint8_t> scratch(GSM_BLOCK_BYTES);
    // The two encoders take turns on different speech, so state shared between them would disturb
    // gotA. The output of p2 is overwritten each time, as it only serves as interference.
    for (int i = 0; i < 10; ++i) {
        p1.EncodeBlock(&a[size_t(i) * GSM_BLOCK_SAMPLES], &gotA[size_t(i) * GSM_BLOCK_BYTES]);
        p2.EncodeBlock(&b[size_t(i) * GSM_BLOCK_SAMPLES], scratch.data());
    }
    EXPECT_EQ(gotA, expectA);
}

TEST(GsmProcessor, ExceptionsCarryTheirClassAndMessage) {
    EGSMProcessorInvalidOperation e("Invalid GSM operation");
    // Asking through the base reference shows that code handling EGSMProcessorError still gets the
    // name of the actual class.
    const EGSMProcessorError& base = e;
    EXPECT_STREQ(base.ClassName(), "EGSMProcessorInvalidOperation");
    EXPECT_STREQ(EGSMProcessorCanNotCreateContext("x").ClassName(), "EGSMProcessorCanNotCreateContext");
}

}  // namespace
}  // namespace nuv
