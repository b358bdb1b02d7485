/*
 * Feeds synthetic key tones to unaDspDTMFDecoder and checks the characters that reach its OnDigit
 * handler. Signal strings tones and pauses together at 8000 Hz, and Decoder hooks the handler and
 * collects the digits. The handler runs inside WriteI, so the digits are complete when the call
 * returns and an exception thrown in the handler comes out of it. Other tests look at tone timing,
 * detuned and quiet sound, the quality score and the error texts.
 */
#include "audio/nuv_unaDTMF.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/support/raised.h"

using namespace nuv;

namespace {

const double kRows[4] = {697, 770, 852, 941};
const double kCols[4] = {1209, 1336, 1477, 1633};

// Row and column of a key: "147*2580369#ABCD" runs down the columns.
void KeyTones(char key, double& row, double& col) {
    // Four keys stand in a column, so i % 4 is the row and i / 4 the column: '8' is at index 6,
    // giving row 2 (852 Hz) and column 1 (1336 Hz). The key must be in the table, as the result of
    // a failed find is no valid index.
    const std::string table = "147*2580369#ABCD";
    const size_t i = table.find(key);
    row = kRows[i % 4];
    col = kCols[i / 4];
}

struct Signal {
    std::vector<int16_t> s;
    // The deviations are fractions, so 0.015 turns 697 Hz into about 707.5 Hz. twistDb raises the
    // column tone alone; 6 dB about doubles it. The two peaks add up and must stay within 16 bits:
    // 8000 + 8000 = 16000.
    void Tone(char key, int ms, double amp = 8000, double rowDev = 0, double colDev = 0, double twistDb = 0) {
        double r, c;
        KeyTones(key, r, c);
        r *= 1 + rowDev;
        c *= 1 + colDev;
        const double ampCol = amp * std::pow(10.0, twistDb / 20);
        const size_t n = ms * 8;
        for (size_t i = 0; i < n; ++i) {
            // Time restarts at 0 in each call, so two tones in a row join without silence but in
            // general with a jump in phase.
            const double t = double(i) / 8000;
            s.push_back(static_cast<int16_t>(std::lrint(amp * std::sin(2 * std::numbers::pi * r * t) +
                                                        ampCol * std::sin(2 * std::numbers::pi * c * t))));
        }
    }
    void Pause(int ms) { s.insert(s.end(), ms * 8, 0); }
};

struct Decoder {
    unaDspDTMFDecoder d;
    std::string got;
    explicit Decoder(int32_t confirm = 1) {
        d.ConfirmCount = confirm;
        d.ResetDecoder();
        // The handler holds this, so a Decoder must stay where it was built; in a copy it would
        // still append to the first object's got.
        d.OnDigit = [this](char c, float) { got += c; };
    }
    // Fed in 320-sample pieces, as the audio thread does.
    std::string Run(const std::vector<int16_t>& s) {
        // The last piece may be shorter than 320 samples, so its length is cut to what is left.
        for (size_t pos = 0; pos < s.size(); pos += 320)
            d.WriteI(s.data() + pos, static_cast<int32_t>(std::min<size_t>(320, s.size() - pos)));
        return got;
    }
};

TEST(Dtmf, EveryKeyOnceWithConfirmCountOneAndThree) {
    for (int32_t confirm : {1, 3}) {
        SCOPED_TRACE(confirm);
        Signal sig;
        sig.Pause(100);
        for (char k : std::string("123A456B789C*0#D")) {
            sig.Tone(k, 100);
            sig.Pause(100);
        }
        Decoder dec(confirm);
        EXPECT_EQ(dec.Run(sig.s), "123A456B789C*0#D");
    }
}

// Counted in blocks of 25 ms from the start, the fourth tone (280 to 320 ms) fills no block: it
// covers 20 ms of each of two neighbours and must still be found.
TEST(Dtmf, FortyMillisecondsToneAndPause) {
    Signal sig;
    sig.Pause(40);
    const std::string keys = "1590#*D7";
    for (char k : keys) {
        sig.Tone(k, 40);
        sig.Pause(40);
    }
    Decoder dec(1);
    EXPECT_EQ(dec.Run(sig.s), keys);
}

TEST(Dtmf, OneAndAHalfPercentOffIsStillDetected) {
    struct Case {
        double row, col;
    };
    // All four sign pairs are tried, so row and column are detuned both together and against each
    // other.
    const Case cases[] = {{0.015, 0.015}, {-0.015, -0.015}, {0.015, -0.015}, {-0.015, 0.015}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + " " + std::to_string(c.col));
        Signal sig;
        sig.Pause(50);
        for (char k : std::string("1593")) {
            sig.Tone(k, 100, 8000, c.row, c.col);
            sig.Pause(60);
        }
        Decoder dec(1);
        EXPECT_EQ(dec.Run(sig.s), "1593");
    }
}

TEST(Dtmf, TooShortForTheConfirmationGivesNothing) {
    Signal sig;
    sig.Pause(50);
    // 25 ms are 200 samples, a single block, which cannot give three confirmations.
    sig.Tone('5', 25);
    sig.Pause(100);
    Decoder dec(3);
    EXPECT_EQ(dec.Run(sig.s), "");
}

TEST(Dtmf, SameKeyTwiceNeedsSilenceBetween) {
    Signal apart;
    apart.Pause(50);
    apart.Tone('8', 100);
    apart.Pause(40);  // longer than one block of 25 ms
    apart.Tone('8', 100);
    apart.Pause(50);
    EXPECT_EQ(Decoder(1).Run(apart.s), "88");

    Signal held;
    held.Pause(50);
    held.Tone('8', 100);
    held.Tone('8', 100);
    held.Pause(50);
    EXPECT_EQ(Decoder(1).Run(held.s), "8");
}

TEST(Dtmf, QuietSoundNeverLeavesIdle) {
    Decoder dec(1);
    std::mt19937 rng(7);
    // Noise and sine together have an rms of about 260, against 8000 for a key pair from Signal.
    // The fixed seed keeps the sound the same from run to run.
    std::normal_distribution<double> noise(0, 150);
    std::vector<int16_t> s(8000 * 3);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(noise(rng) + 300 * std::sin(2 * std::numbers::pi * 941 * i / 8000.0));
    for (size_t pos = 0; pos < s.size(); pos += 320) {
        dec.d.WriteI(s.data() + pos, 320);
        // The state is checked after each piece, because a short departure from idle need not
        // produce a digit and would not show in got.
        ASSERT_EQ(dec.d.DecoderState(), 0) << pos;
    }
    EXPECT_EQ(dec.got, "");
}

TEST(Dtmf, LongWritesAreTakenInPieces) {
    Signal sig;
    sig.Pause(30);
    for (char k : std::string("24680")) {
        sig.Tone(k, 60);
        sig.Pause(60);
    }
    Decoder dec(2);
    // 630 ms make 5040 samples, so one call has to work through several buffer loads without
    // losing a digit.
    dec.d.WriteI(sig.s.data(), static_cast<int32_t>(sig.s.size()));  // far more than the 1000-sample buffer
    EXPECT_EQ(dec.got, "24680");
}

TEST(Dtmf, QualityOfACleanPairAndTheThreshold) {
    unaDspDTMFDecoder d;
    float quality = 0;
    d.OnDigit = [&](char, float q) { quality = q; };
    Signal sig;
    sig.Pause(30);
    sig.Tone('1', 100);
    sig.Pause(50);
    d.WriteI(sig.s.data(), static_cast<int32_t>(sig.s.size()));
    // Two equal tones: K1 = sqrt(N / 2) = 10, K2 = K3 = 1 / sqrt 2.
    EXPECT_NEAR(quality, 5.0, 0.3);
    // The threshold is in tenths: 25 stands for a quality of 2.5, which the clean pair's 5.0
    // passes.
    EXPECT_EQ(d.QualityThreshold(), 25);
    d.SetQualityThreshold(60);  // 6.0 is more than a clean pair scores
    // Clearing the value first makes a silent handler visible: it stays exactly 0 unless OnDigit
    // is called again.
    quality = 0;
    d.ResetDecoder();
    d.WriteI(sig.s.data(), static_cast<int32_t>(sig.s.size()));
    EXPECT_EQ(quality, 0.0f);
}

TEST(Dtmf, ArgumentAndFormatErrors) {
    struct Case {
        const char* name;
        int32_t rate, bits, channels;
        const char* message;
    };
    // setFormat accepts these formats and only WriteI refuses them. The last row has all three
    // values wrong and expects the channel message, so the channel check must come first.
    const Case cases[] = {
        {"two channels", 8000, 16, 2, "unaDspDTMFDecoder.WriteI: Wrong channels number (<>1)"},
        {"16 kHz", 16000, 16, 1, "unaDspDTMFDecoder.WriteI: Wrong sample rate (<>8000)"},
        {"8 bits", 8000, 8, 1, "unaDspDTMFDecoder.WriteI: Wrong sample formant (not signed int16)"},
        {"channels first", 16000, 8, 2, "unaDspDTMFDecoder.WriteI: Wrong channels number (<>1)"},
    };
    int16_t x[4] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unaDspDTMFDecoder d;
        d.setFormat(c.rate, c.bits, c.channels);
        EXPECT_EQ(test::MessageOf([&] { d.WriteI(x, 4); }), c.message);
    }
    unaDspDTMFDecoder d;
    // A null pointer is refused with a negative count but accepted with a count of zero, where
    // there is nothing to read.
    EXPECT_EQ(test::MessageOf([&] { d.WriteI(nullptr, -1); }), "unaDspDTMFDecoder.WriteI: Invalid arguments");
    EXPECT_EQ(test::MessageOf([&] { d.WriteI(nullptr, 0); }), "(nothing raised)");
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and could not share one list.
    for (auto f : {+[](unaDspDTMFDecoder& e) { e.setFormat(0, 16, 1); },
                   +[](unaDspDTMFDecoder& e) { e.setFormat(8000, 7, 1); },
                   +[](unaDspDTMFDecoder& e) { e.setFormat(8000, 16, 0); }})
        EXPECT_EQ(test::MessageOf([&] { f(d); }), "unaDspDTMFDecoder.setFormat: Invalid arguments");
}

// Each step the exception passes puts its own name in front, so the text reads from the outermost
// call to the handler's own message.
TEST(Dtmf, AFailingHandlerNamesEveryStep) {
    unaDspDTMFDecoder d;
    d.OnDigit = [](char, float) { throw Exception("handler failed"); };
    Signal sig;
    sig.Pause(30);
    sig.Tone('1', 100);
    sig.Pause(50);
    EXPECT_EQ(test::MessageOf([&] { d.WriteI(sig.s.data(), static_cast<int32_t>(sig.s.size())); }),
              "unaDspDTMFDecoder.WriteI: unaDspDTMFDecoder._processDTMFBuf_I: Decod_DTMF: handler failed");
}

}  // namespace
