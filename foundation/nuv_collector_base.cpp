/*
 * Gathers a line or a block of known size from a source that delivers bytes piecemeal through
 * ReadData. A Start method sets the mode and arms the timeout; the caller then repeats Step while
 * it returns colsr_Pending. StepLine and StepBlock use up buffered bytes before calling ReadMore,
 * so what one collection leaves over serves the next. The unread bytes are the available_ bytes
 * from readPos_ up to fillEnd_. A finished, failed or timed-out collection returns to colm_Idle,
 * which the next Start requires.
 */
#include "foundation/nuv_collector_base.h"

#include <cstring>

#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_str_base.h"

namespace nuv {

namespace {

// Rounds up to a multiple of 128, so 129 gives 256; zero and negative sizes give 128. The cap is
// the largest such multiple an int32_t can hold.
int32_t RoundBufferSize(int32_t size) {
    if (size <= 127) return 128;
    int64_t r = (static_cast<int64_t>(size) + 127) / 128 * 128;
    return r > 0x7FFFFF80 ? 0x7FFFFF80 : static_cast<int32_t>(r);
}

}  // namespace

TCollectorBase::TCollectorBase(int32_t bufferSize)
    : buffer_(new char[static_cast<size_t>(RoundBufferSize(bufferSize))]),
      bufSize_(RoundBufferSize(bufferSize)) {}

TCollectorBase::~TCollectorBase() = default;

// Also throws away buffered input, which EndCollection keeps. line_ and blockResult_ stay as they
// were.
void TCollectorBase::Reset() {
    fillEnd_ = available_ = readPos_ = 0;
    mode_ = colm_Idle;
    blockDest_ = nullptr;
    builder_ = nullptr;
    blockCopied_ = blockWanted_ = 0;
    eofSeen_ = false;
    truncated_ = false;
    timeout_ = -1;
    errorCode_ = -1;
}

void TCollectorBase::ArmTimeout(uint32_t tick) {
    timeout_ = DefaultTimeoutMs;
    // -1 means no limit and 0 means already expired, so neither needs a start tick.
    if (timeout_ != 0 && timeout_ != -1) startTick_ = tick;
}

void TCollectorBase::BeginCollection(uint32_t tick, TCollectorMode mode) {
    // Raised before any field changes, so the collection in progress goes on undisturbed.
    if (mode_ != colm_Idle) throw ECollectorBusy("Collector busy");
    truncated_ = false;
    ArmTimeout(tick);
    mode_ = mode;
}

void TCollectorBase::StartLine(uint32_t tick, int32_t maxLength) {
    BeginCollection(tick, colm_Line);
    maxLength_ = maxLength;
    line_.clear();
}

void TCollectorBase::StartBlock(uint32_t tick, void* dest, int32_t wanted) {
    BeginCollection(tick, colm_Block);
    // Only the pointer is kept: the destination must stay valid until the block ends.
    blockDest_ = static_cast<char*>(dest);
    blockWanted_ = wanted > 0 ? wanted : 0;
    blockCopied_ = 0;
    blockResult_ = 0;
}

void TCollectorBase::StartLineBld(uint32_t tick, TStringBldA& builder, int32_t maxLength) {
    // Must come before Clear, or a refused start could wipe a builder that is still being filled.
    BeginCollection(tick, colm_LineBld);
    builder_ = &builder;
    builder_->Clear();
    maxLength_ = maxLength;
}

void TCollectorBase::RestartTimeout() {
    if (mode_ != colm_Idle) throw ECollectorBusy("Collector busy");
    ArmTimeout(GetTickMs());
}

TCollectorStepResult TCollectorBase::Step() { return StepAt(GetTickMs()); }

int32_t TCollectorBase::RemainingTimeout() { return RemainingTimeoutAt(GetTickMs()); }

int32_t TCollectorBase::RemainingTimeoutAt(uint32_t now) {
    if (timeout_ == -1) return -1;
    if (timeout_ == 0) return 0;
    uint32_t elapsed = TickElapsed(startTick_, now);
    if (elapsed >= static_cast<uint32_t>(timeout_)) {
        // Latches the expiry, so a later wrap of the tick counter cannot bring the time back.
        timeout_ = 0;
        return 0;
    }
    // A timeout of 5000 with 1200 elapsed leaves 3800.
    return timeout_ - static_cast<int32_t>(elapsed);
}

void TCollectorBase::Consume(int32_t n) {
    readPos_ += n;
    available_ -= n;
    // Rewinding once drained gives the next read the whole buffer.
    if (available_ <= 0) fillEnd_ = available_ = readPos_ = 0;
}

void TCollectorBase::EndCollection() {
    mode_ = colm_Idle;
    timeout_ = 0;
}

int64_t TCollectorBase::CollectedLength() const {
    return mode_ == colm_LineBld ? builder_->Length : static_cast<int64_t>(line_.size());
}

bool TCollectorBase::AppendLimited(const char* p, int32_t n) {
    if (n <= 0) return true;
    const int64_t have = CollectedLength();
    int64_t take = n;
    // With a limit of 10, 8 held and 5 arriving, truncation takes 2. A CR before the line feed
    // counts too, as it is stripped only after being appended. The 64-bit sum cannot overflow.
    if (have + n > maxLength_) {
        switch (OverlongPolicy) {
            case colol_Report:
                return false;
            case colol_Raise:
                throw ECollectorExceededStringLength("Collector got too long string");
            default:
                truncated_ = true;
                take = maxLength_ - have;
                break;
        }
    }
    if (take <= 0) return true;
    if (mode_ == colm_LineBld)
        builder_->AppendBuf(p, static_cast<int32_t>(take));
    else
        line_.append(p, static_cast<size_t>(take));
    return true;
}

TCollectorStepResult TCollectorBase::StepAt(uint32_t now) {
    TCollectorStepResult r;
    switch (mode_) {
        case colm_Idle: r = StepIdle(); break;
        case colm_Line:
        case colm_LineBld: r = StepLine(); break;
        case colm_Block: r = StepBlock(); break;
        default: throw ECollectorInvalidMode("Collector mode is invalide");
    }
    // Only a pending step can time out, so data that completes a collection wins over a late
    // clock. Idle steps pass through here as well.
    if (r == colsr_Pending && timeout_ != -1) {
        if (timeout_ == 0 || TickElapsed(startTick_, now) >= static_cast<uint32_t>(timeout_)) {
            EndCollection();
            r = colsr_Timeout;
        }
    }
    return r;
}

TCollectorReadResult TCollectorBase::ReadMore(int32_t& count) {
    const TCollectorReadResult rr = ReadData(buffer_.get() + fillEnd_, bufSize_ - fillEnd_, count);
    // fillEnd_ and available_ must grow together, and only for bytes really delivered.
    if (rr == colrr_OK && count > 0) {
        fillEnd_ += count;
        available_ += count;
    }
    return rr;
}

TCollectorStepResult TCollectorBase::StepIdle() {
    int32_t count = 0;
    // A read of length 0 probes for the end or an error without taking data.
    switch (ReadData(buffer_.get() + fillEnd_, 0, count)) {
        case colrr_EOF:
            EndCollection();
            eofSeen_ = true;
            return colsr_EOF;
        case colrr_Error:
            EndCollection();
            return colsr_Error;
        default:
            return colsr_Pending;
    }
}

TCollectorStepResult TCollectorBase::StepLine() {
    const bool toBuilder = mode_ == colm_LineBld;
    for (;;) {
        if (available_ > 0) {
            const char* start = buffer_.get() + readPos_;
            const char* lf = FindLineFeed(start, available_);
            if (lf) {
                const int32_t n = static_cast<int32_t>(lf - start);
                // Leaves before Consume: the text stays buffered and the mode stays set, so a new
                // Start raises ECollectorBusy until Reset.
                if (!AppendLimited(start, n)) return colsr_TooLong;
                Consume(n + 1);
                // The CR is removed from the collected text, not from the buffer, because CR and
                // LF may arrive in separate reads.
                if (toBuilder) {
                    builder_->StripTrailingCR();
                } else if (!line_.empty() && line_.back() == '\r') {
                    line_.pop_back();
                }
                // Only the mode is reset here; the timeout goes on counting, unlike after
                // EndCollection.
                mode_ = colm_Idle;
                return colsr_Done;
            }
            if (!AppendLimited(start, available_)) return colsr_TooLong;
            fillEnd_ = available_ = readPos_ = 0;  // bytes beyond MaxLength are dropped
        }
        int32_t count = 0;
        switch (ReadMore(count)) {
            case colrr_OK:
                // Nothing to read for now: the partial line is kept and the next Step continues
                // it.
                if (count < 1) return colsr_Pending;
                continue;
            case colrr_EOF: {
                EndCollection();
                eofSeen_ = true;
                // A last line without a line feed is still delivered as done; with nothing
                // collected the caller gets colsr_EOF at once.
                const bool any = toBuilder ? builder_->Length > 0 : !line_.empty();
                return any ? colsr_Done : colsr_EOF;
            }
            case colrr_Error:
                EndCollection();
                return colsr_Error;
            default:
                if (toBuilder) return colsr_Pending;
                throw Exception("Unknown collector read result {1}");
        }
    }
}

TCollectorStepResult TCollectorBase::StepBlock() {
    auto finish = [this]() {
        mode_ = colm_Idle;
        // Saved before the working counters are cleared, since this is where the length of the
        // block remains.
        blockResult_ = blockCopied_;
        blockCopied_ = blockWanted_ = 0;
        return colsr_Done;
    };
    for (;;) {
        // Lets a block of zero bytes finish without reading.
        if (blockCopied_ >= blockWanted_) return finish();
        // For 300 wanted bytes and a 128-byte buffer filled each time, the pieces are 128, 128 and
        // 44.
        int32_t take = blockWanted_ - blockCopied_;
        if (take > available_) take = available_;
        if (take > 0) {
            std::memcpy(blockDest_ + blockCopied_, buffer_.get() + readPos_, static_cast<size_t>(take));
            blockCopied_ += take;
            Consume(take);
            if (blockCopied_ >= blockWanted_) return finish();
        }
        int32_t count = 0;
        switch (ReadMore(count)) {
            case colrr_OK:
                if (count < 1) return colsr_Pending;
                continue;
            case colrr_EOF:
                EndCollection();
                eofSeen_ = true;
                // A short block also ends as colsr_Done: with 100 wanted and 40 received,
                // blockResult_ is 40, so compare it with the size asked for.
                if (blockCopied_ >= 1) {
                    blockResult_ = blockCopied_;
                    blockCopied_ = blockWanted_ = 0;
                    return colsr_Done;
                }
                return colsr_EOF;
            case colrr_Error:
                EndCollection();
                return colsr_Error;
            default:
                throw Exception("Unknown collector read result {2}");
        }
    }
}

}  // namespace nuv
