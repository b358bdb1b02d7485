// Small system routines every thread and the main program stand on: the
// wrapping 32-bit millisecond tick, pipe creation, signal names, the
// re-binding of the standard descriptors, the closing of inherited
// descriptors, and the start record a detaching daemon sends its parent.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_types.h"

namespace nuv {

// ---- Ticks ----------------------------------------------------------------
// A tick is the monotonic clock in milliseconds, truncated to 32 bits; it
// wraps about every 49.7 days and has no fixed origin. Never compare ticks
// with < or >: a time-out of `len` ms started at `start` has run out when
// TickElapsed(start, GetTickMs()) >= len.
uint32_t GetTickMs() noexcept;
// tick + ms modulo 2^32 (a deadline).
inline uint32_t TickAdd(uint32_t tick, uint32_t ms) noexcept { return tick + ms; }
// tick - ms modulo 2^32; back-dates a start tick (a negative ms moves it on).
inline uint32_t TickSub(int32_t tick, int32_t ms) noexcept {
    return static_cast<uint32_t>(tick) - static_cast<uint32_t>(ms);
}
// later - start modulo 2^32. A start taken after `later` gives a value near
// 2^32, so read the later tick after the start tick.
inline uint32_t TickElapsed(uint32_t start, uint32_t later) noexcept { return later - start; }
// The time from a stored stamp to now, 0 when the stamp is the later one (a
// stamp made with a fresh tick after `now` was read). Use it wherever a
// stored stamp meets a tick read earlier: TickElapsed would give nearly
// 2^32 there and let every time-out run out at once.
inline uint32_t TickSince(uint32_t stamp, uint32_t now) noexcept {
    const uint32_t d = now - stamp;
    return d > 0x7FFFFFFFu ? 0 : d;
}
// Keeps a time that has run out from growing older: once len ms have passed
// since stamp (read as TickSince), the stamp moves to now - len, so it still
// reads as run out at any later time. A stamp left alone would read as new
// once more than 2^31 ms old; one held this way, read at least every 2^31 -
// len ms, never does.
inline void TickHoldDue(uint32_t& stamp, uint32_t now, uint32_t len) noexcept {
    if (TickSince(stamp, now) >= len) stamp = now - len;
}
// The same monotonic clock in nanoseconds, for timing probes.
int64_t SteadyNowNs() noexcept;

// A timing probe of the voice path: the blocks passing one point and the
// SteadyNowNs() when they did. The program leaves every probe empty; a
// benchmark sets them before the thread that fires them starts.
using TBlockProbe = TNuvEvent<void(void* const* blocks, int32_t count, int64_t steadyNs)>;

// ---- Process routines -----------------------------------------------------
// Creates a pipe, both ends close-on-exec: read end in fds[0], write end in
// fds[1]. Returns the system call's result: >= 0 on success, negative with
// errno set on failure (fds untouched then).
int CreatePipe(int32_t (&fds)[2]) noexcept;

// "SIGTERM" and the like for the signals of the name table (this platform's
// numbers); "Signal #<n>" for any other number.
UnicodeString SignalName(int32_t signal);

// The null device the standard descriptors are bound to.
inline constexpr const char* NullDevicePath = "/dev/null";

// Binds descriptor 0 (read) and 1, 2 (append) to the null device. Failures
// are ignored. Meant for the single-threaded moment of detaching.
void StdioToNullDevice() noexcept;
// Closes every open descriptor above 2. Single-threaded moments only.
void CloseAllDescriptors() noexcept;
// The same, but keeps keep1 and keep2 open (a negative value keeps nothing).
void CloseAllDescriptorsExcept(int32_t keep1, int32_t keep2) noexcept;

// ---- Daemon start record --------------------------------------------------
// The 18 bytes the detached daemon writes to its waiting parent in one
// write, little-endian and packed.
#pragma pack(push, 1)
struct TDaemonStartRecord {
    uint32_t Kind;   // DaemonStartRecordKind
    double Time;     // local date-time when the record was made (TDateTime)
    int32_t Value;   // the daemon's process id
    uint16_t Check;  // Crc16Update(DaemonStartRecordCrcInit, bytes 0..15)
};
#pragma pack(pop)
static_assert(sizeof(TDaemonStartRecord) == 18, "the start record is 18 bytes on the wire");

inline constexpr uint32_t DaemonStartRecordKind = 0xA94B32E1u;
inline constexpr uint16_t DaemonStartRecordCrcInit = 46917;  // 0xB745

// Results of WaitDaemonStartRecord.
enum : uint8_t {
    dsr_Ok = 0,         // a valid record arrived; value holds its value
    dsr_Interrupt = 1,  // the wait was interrupted through the waiter's pipe
    dsr_Timeout = 2,    // nothing arrived within the time-out
    dsr_Closed = 3,     // the pipe was closed without data
    dsr_Error = 4,      // failure; error holds the reason (EINVAL: short or damaged record)
};

// Fills all four fields: marker, current local date-time, value, check.
void MakeDaemonStartRecord(TDaemonStartRecord& record, int32_t value);
// The check value of a record's first 16 bytes.
uint16_t DaemonStartRecordCheck(const TDaemonStartRecord& record) noexcept;

// Waits up to `ms` milliseconds (-1: no limit) for the record on read
// descriptor fd and reads it once. value is written only on dsr_Ok, error
// only on dsr_Error. The marker and the time are not checked: the check
// value alone decides. Raises only the waiter's exceptions (a time-out
// above the waiter's limit, a waiter that cannot be created).
uint8_t WaitDaemonStartRecord(int32_t fd, int32_t ms, int32_t& value, int32_t& error);

}  // namespace nuv
