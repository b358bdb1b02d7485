// Gathers a line or a fixed-size block from a non-blocking byte source, one
// step at a time: the owner thread steps the collector whenever its waiter
// reports the source readable, and learns whether the piece is complete,
// the source ended or failed, the line grew too long, or the time-out ran
// out. Bytes of one read that go beyond the piece stay buffered for the next
// collection. A collector belongs to one thread and has no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_str_bld.h"

namespace nuv {

// Result of the read primitive.
enum TCollectorReadResult : uint8_t {
    colrr_OK = 0,     // bytes read; 0 when nothing was waiting
    colrr_EOF = 1,    // the peer closed the stream
    colrr_Error = 2,  // the read failed (ErrorCode, ErrorText)
};

enum TCollectorMode : uint8_t {
    colm_Idle = 0,     // no collection running
    colm_Line = 1,     // one line into Line()
    colm_Block = 2,    // a fixed count of bytes into a caller's buffer
    colm_LineBld = 3,  // one line into a caller's TStringBldA
};

enum TCollectorStepResult : uint8_t {
    colsr_Pending = 0,  // call again when the source is readable
    colsr_Done = 1,     // the line or block is complete
    colsr_EOF = 2,      // end of stream with nothing collected
    colsr_Error = 3,    // read error
    colsr_Timeout = 4,  // the time-out ran out
    colsr_TooLong = 5,  // line over MaxLength under colol_Report (still running)
};

// What happens to a line longer than MaxLength.
enum TCollectorOverlong : uint8_t {
    colol_Truncate = 0,  // keep the first MaxLength bytes, set Truncated, drop the rest
    colol_Report = 1,    // the step returns colsr_TooLong
    colol_Raise = 2,     // raise ECollectorExceededStringLength
};

NUV_DECLARE_EXCEPTION(ECollectorError, Exception);
NUV_DECLARE_EXCEPTION(ECollectorBusy, ECollectorError);
NUV_DECLARE_EXCEPTION(ECollectorInvalidMode, ECollectorError);
NUV_DECLARE_EXCEPTION(ECollectorExceededStringLength, ECollectorError);

class TCollectorBase {
public:
    // The buffer size is rounded up to a multiple of 128, at least 128.
    explicit TCollectorBase(int32_t bufferSize);
    virtual ~TCollectorBase();
    TCollectorBase(const TCollectorBase&) = delete;
    TCollectorBase& operator=(const TCollectorBase&) = delete;

    // Forgets buffered bytes and any collection: idle, EofSeen and Truncated
    // cleared, no time-out, ErrorCode -1. Called for each new connection.
    void Reset();
    // Begins one line of at most maxLength bytes into Line(); arms
    // DefaultTimeoutMs from tick. Raises ECollectorBusy while collecting.
    void StartLine(uint32_t tick, int32_t maxLength);
    // Begins a block of `wanted` bytes into dest (which must stay valid until
    // the collection ends); BlockResult() tells how many arrived.
    void StartBlock(uint32_t tick, void* dest, int32_t wanted);
    // Begins one line of at most maxLength bytes into the caller's builder,
    // which is emptied first and must outlive the collection.
    void StartLineBld(uint32_t tick, TStringBldA& builder, int32_t maxLength);
    // Arms DefaultTimeoutMs from now without a collection (a plain timer).
    // Raises ECollectorBusy while collecting.
    void RestartTimeout();

    TCollectorStepResult StepAt(uint32_t now);
    TCollectorStepResult Step();
    // -1 no time-out; 0 run out; otherwise milliseconds left.
    int32_t RemainingTimeoutAt(uint32_t now);
    int32_t RemainingTimeout();

    const AnsiString& Line() const noexcept { return line_; }
    int32_t BufSize() const noexcept { return bufSize_; }
    TCollectorMode Mode() const noexcept { return mode_; }
    bool EofSeen() const noexcept { return eofSeen_; }
    bool Truncated() const noexcept { return truncated_; }
    int32_t MaxLength() const noexcept { return maxLength_; }
    int32_t BlockResult() const noexcept { return blockResult_; }
    int32_t ErrorCode() const noexcept { return errorCode_; }
    const UnicodeString& ErrorText() const noexcept { return errorText_; }

    TCollectorOverlong OverlongPolicy = colol_Truncate;
    // Time-out the starts arm: -1 none, 0 immediate, otherwise milliseconds.
    int32_t DefaultTimeoutMs = 0;

protected:
    // Reads up to `length` bytes (0 is a probe) into buffer; count is the
    // number read. Sets ErrorCode / ErrorText as it sees fit.
    virtual TCollectorReadResult ReadData(void* buffer, int32_t length, int32_t& count) = 0;

    int32_t errorCode_ = 0;
    UnicodeString errorText_;

private:
    void BeginCollection(uint32_t tick, TCollectorMode mode);
    void ArmTimeout(uint32_t tick);
    void Consume(int32_t n);
    int64_t CollectedLength() const;
    // Appends under the length rule; false when the line is to be reported
    // as too long (nothing appended).
    bool AppendLimited(const char* p, int32_t n);
    void EndCollection();
    // Reads into the free end of the buffer; bytes read become available.
    TCollectorReadResult ReadMore(int32_t& count);
    TCollectorStepResult StepIdle();
    TCollectorStepResult StepLine();
    TCollectorStepResult StepBlock();

    std::unique_ptr<char[]> buffer_;
    char* blockDest_ = nullptr;
    AnsiString line_;
    TStringBldA* builder_ = nullptr;  // the caller's, not owned
    int32_t bufSize_;
    int32_t fillEnd_ = 0;
    int32_t available_ = 0;
    int32_t readPos_ = 0;
    int32_t blockCopied_ = 0;
    int32_t blockResult_ = 0;
    int32_t blockWanted_ = 0;
    int32_t maxLength_ = 0;
    int32_t timeout_ = 0;  // -1 none, 0 run out, else ms from startTick_
    uint32_t startTick_ = 0;
    TCollectorMode mode_ = colm_Idle;
    bool eofSeen_ = false;
    bool truncated_ = false;
};

}  // namespace nuv
