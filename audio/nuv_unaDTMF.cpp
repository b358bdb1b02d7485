/*
 * Recognises DTMF key presses in 8000 Hz mono samples. WriteI fills buf_ and processDTMFBuf_I cuts
 * it into overlapping blocks; for each block Run_G measures the tones into cur_, then Decod_DTMF
 * weighs it against prev_, a block kept from before, using the quality from Run_K. This state
 * lasts from one WriteI to the next, so a key press may be split over calls; ResetDecoder starts
 * afresh.
 */
#include "audio/nuv_unaDTMF.h"

#include <algorithm>
#include <cmath>

namespace nuv {

// Runs down the columns: row 2, column 3 gives index 2 + 4 x 2 = 10, the digit 6.
const char DTMF_DIGITS[18] = " 147*2580369#ABCD";

namespace {

constexpr long double TWO_PI = 6.283185307179586477L;
constexpr double ROW_HZ[4] = {697, 770, 852, 941};
constexpr double COL_HZ[4] = {1209, 1336, 1477, 1633};

// Runs f and puts `prefix` in front of the message of anything it raises,
// so a failure names every step it passed through.
template <class F>
void Step(const char* prefix, F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        throw EunaDspDTMFDecoderError(AnsiString(prefix) + e.Message());
    } catch (const std::exception& e) {
        throw EunaDspDTMFDecoderError(AnsiString(prefix) + e.what());
    }
}

}  // namespace

unaDspDTMFDecoder::unaDspDTMFDecoder() {
    ComputeCoefficients();
    ResetDecoder();
}

void unaDspDTMFDecoder::ComputeCoefficients() {
    // Always for 8000 Hz: only that rate is accepted for input.
    for (int i = 0; i < 4; ++i) {
        rowCoef_[i] = static_cast<double>(2.0L * std::cos(TWO_PI * ROW_HZ[i] / 8000.0L));
        colCoef_[i] = static_cast<double>(2.0L * std::cos(TWO_PI * COL_HZ[i] / 8000.0L));
    }
}

void unaDspDTMFDecoder::setFormat(int32_t rate, int32_t bits, int32_t channels) {
    Step("unaDspDTMFDecoder.setFormat: ", [&] {
        // Checked before a field changes, so a refused call leaves the old format in place. 44100
        // Hz is accepted here; WriteI then raises.
        if (rate <= 0 || bits < 8 || channels <= 0) throw EunaDspDTMFDecoderError("Invalid arguments");
        rate_ = rate;
        bits_ = bits;
        channels_ = channels;
        ComputeCoefficients();
        blockLen_ = BLOCK_LEN;
        ResetDecoder();
    });
}

void unaDspDTMFDecoder::SetQualityThreshold(int32_t q) {
    qualityThreshold_ = q;
    // The threshold counts tenths of K: 25 demands a K of 2.5.
    qualityTenth_ = static_cast<float>(q / 10.0);
}

void unaDspDTMFDecoder::ResetDecoder() {
    // prev_ can stay: state 0 zeroes its Total before state 1 compares with it.
    bufCount_ = 0;
    bufPos_ = 0;
    decoderState_ = 0;
    lastDigit_ = -1;
    countdown_ = ConfirmCount;
}

void unaDspDTMFDecoder::WriteI(const int16_t* samples, int32_t n) {
    if (n == 0) return;
    Step("unaDspDTMFDecoder.WriteI: ", [&] {
        if (n < 0 || samples == nullptr) throw EunaDspDTMFDecoderError("Invalid arguments");
        if (channels_ != 1) throw EunaDspDTMFDecoderError("Wrong channels number (<>1)");
        if (rate_ != 8000) throw EunaDspDTMFDecoderError("Wrong sample rate (<>8000)");
        if (bits_ != 16) throw EunaDspDTMFDecoderError("Wrong sample formant (not signed int16)");
        int32_t done = 0;
        while (done < n) {
            // With 1500 samples and an empty buffer, the first pass takes 1000, analyses 9 blocks
            // and leaves 100; the second takes the other 500.
            const int32_t room = BUF_SAMPLES - bufCount_;
            // Cannot happen: every pass leaves fewer than a block behind.
            if (room <= 0) break;
            const int32_t take = std::min(room, n - done);
            std::copy(samples + done, samples + done + take, buf_ + bufCount_);
            bufCount_ += take;
            done += take;
            Step("unaDspDTMFDecoder._processDTMFBuf_I: ", [&] { processDTMFBuf_I(); });
        }
    });
}

void unaDspDTMFDecoder::processDTMFBuf_I() {
    while (bufCount_ - bufPos_ >= blockLen_) {
        Step("Run_G: ", [&] { Run_G(buf_ + bufPos_); });
        Step("Decod_DTMF: ", [&] { Decod_DTMF(); });
        bufPos_ += blockLen_ / 2;
    }
    if (bufPos_ > 0) {
        std::copy(buf_ + bufPos_, buf_ + bufCount_, buf_);
        bufCount_ -= bufPos_;
        bufPos_ = 0;
    }
}

void unaDspDTMFDecoder::Run_G(const int16_t* x) {
    const int32_t n = blockLen_;
    auto goertzel = [&](double k) {
        double s1 = 0.0, s2 = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const double s0 = k * s1 + x[i] - s2;
            s2 = s1;
            s1 = s0;
        }
        // Squared magnitude of the tone. Rounding can make it slightly negative, which sqrt would
        // turn into NaN. Divided by n, a sine of amplitude A comes out near A / 2.
        const double p = s2 * s2 + s1 * s1 - k * s1 * s2;
        return std::sqrt(p > 0.0 ? p : 0.0) / n;
    };
    double rsq = 0.0, csq = 0.0, xsq = 0.0;
    for (int i = 0; i < 4; ++i) {
        cur_.Rows[i] = goertzel(rowCoef_[i]);
        cur_.Cols[i] = goertzel(colCoef_[i]);
        rsq += cur_.Rows[i] * cur_.Rows[i];
        csq += cur_.Cols[i] * cur_.Cols[i];
    }
    for (int32_t i = 0; i < n; ++i) xsq += static_cast<double>(x[i]) * x[i];
    cur_.RowE = std::sqrt(rsq);
    cur_.ColE = std::sqrt(csq);
    cur_.Total = std::sqrt(rsq + csq);
    cur_.Level = std::sqrt(xsq) / n;
}

void unaDspDTMFDecoder::Run_K(TunaDTMFBlockSet& s) {
    s.BestRow = 1;
    s.BestCol = 1;
    for (int i = 1; i < 4; ++i) {
        if (s.Rows[i] > s.Rows[s.BestRow - 1]) s.BestRow = i + 1;
        if (s.Cols[i] > s.Cols[s.BestCol - 1]) s.BestCol = i + 1;
    }
    // A silent block gives 0/0: its quality is 0, never NaN.
    auto ratio = [](double a, double b) { return b > 0.0 ? static_cast<float>(a / b) : 0.0f; };
    // For two equal tones of amplitude A, Total is about 0.71 A and Level 0.071 A, so K1 is near
    // 10; K2 and K3 are about 0.71, K4 and K5 near 1, and K is near 5. A lone tone brings K2 or
    // K3, and with it K, close to 0.
    s.K1 = ratio(s.Total, s.Level);
    s.K2 = ratio(s.RowE, s.Total);
    s.K3 = ratio(s.ColE, s.Total);
    s.K4 = ratio(s.Rows[s.BestRow - 1], s.RowE);
    s.K5 = ratio(s.Cols[s.BestCol - 1], s.ColE);
    s.K = s.K1 * s.K2 * s.K3 * s.K4 * s.K5;
}

void unaDspDTMFDecoder::Report(int32_t index, float quality) {
    if (OnDigit && index >= 1 && index <= 16) OnDigit(DTMF_DIGITS[index], quality);
}

void unaDspDTMFDecoder::Decod_DTMF() {
    const double t = SilenceThreshold;
    const float q = qualityTenth_;
    auto idle = [&] {
        lastDigit_ = -1;
        decoderState_ = 0;
        countdown_ = ConfirmCount;
    };
    auto giveUp = [&] {
        prev_.Total = 0.0;
        // State 3 waits for silence, so a held key is not reported again.
        decoderState_ = 3;
        countdown_ = ConfirmCount;
        lastDigit_ = -1;
    };
    auto keep = [&] {
        Step("Run_K: ", [&] { Run_K(cur_); });
        prev_ = cur_;
    };
    // Counts one agreeing block; true when the digit was reported.
    auto confirm = [&](int32_t d) {
        countdown_ -= 1;
        if (countdown_ <= 0) {
            Report(d, prev_.K);
            giveUp();
            return true;
        }
        return false;
    };

    switch (decoderState_) {
        case 0:
            // This block only arms the decoder; zeroing prev_.Total lets the next block with a
            // higher Total be kept.
            if (cur_.Total >= t) {
                Step("Run_K: ", [&] { Run_K(cur_); });
                decoderState_ = 1;
                prev_.Total = 0.0;
            }
            break;
        case 1:
            // Follows the rise to the loudest block. With ConfirmCount 1 and Totals of 600, 3000,
            // 5000 and 4900, the first arms, the next two are kept, and the last shows that 5000
            // was the peak, whose digit is reported if its K reaches q.
            if (cur_.Total > prev_.Total) {
                keep();
            } else if (prev_.K < q) {
                if (cur_.Total >= t) giveUp();
                else idle();
            } else {
                const int32_t d = prev_.DigitIndex();
                if (confirm(d)) break;
                if (cur_.Total < t) {
                    idle();
                } else {
                    keep();
                    lastDigit_ = d;
                    decoderState_ = 2;
                }
            }
            break;
        case 2:
            // Tests prev_, so the decision runs one block behind cur_. With ConfirmCount 2, state
            // 1 lowers the countdown to 1 and this step reports, provided the block kept there
            // shows the same digit.
            if (prev_.K >= q && prev_.DigitIndex() == lastDigit_) {
                if (confirm(lastDigit_)) break;
                if (cur_.Total < t) idle();
                else keep();
            } else {
                giveUp();
            }
            break;
        default:
            if (cur_.Total < t) idle();
            break;
    }
}

}  // namespace nuv
