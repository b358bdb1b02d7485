/*
 * Tests tick arithmetic, pipe creation, signal names, descriptor handling and the 18-byte record
 * by which a started daemon reports to its parent. Tests that rebind or close descriptors run in a
 * forked child and hand back a number, because they would otherwise damage the test program
 * itself. The record tests write through one end of a pipe and read with WaitDaemonStartRecord at
 * the other, checking the result as well as which output arguments were left alone.
 */
#include "foundation/nuv_daemon_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/nuv_datetime.h"

namespace nuv {
namespace {

// ---- Ticks ------------------------------------------------------------------

// A stamp later than the tick it is compared with counts as no time at all,
// across the wrap of the counter too.
TEST(TickArithmetic, SinceAStampNeverWraps) {
    // The difference acts as a signed 32-bit distance, with negative ones cut to 0. From 100 to
    // 4294967290 it is -106, hence 0; from 4294967040 to 256 it is 512. The largest distance
    // tested is 0x7FFFFFFF.
    struct Case {
        uint32_t stamp, now, since;
    } cases[] = {
        {1000u, 4000u, 3000u},
        {4294967040u, 256u, 512u},   // across the wrap
        {1001u, 1000u, 0u},          // stamped after the tick was read
        {100u, 4294967290u, 0u},     // the same, across the wrap
        {1000u, 1000u, 0u},
        {0u, 0x7FFFFFFFu, 0x7FFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(TickSince(c.stamp, c.now), c.since) << c.stamp << " " << c.now;
}

TEST(TickArithmetic, WrapsModulo32Bits) {
    struct Case {
        uint32_t start, later, elapsed;
    };
    // Unlike TickSince, TickElapsed keeps the plain unsigned difference, so a start 1 ms after the
    // later tick gives 4294967295 and looks like a very long time.
    const Case cases[] = {
        {4294967040u, 256u, 512u},         // across the wrap of the counter
        {1000u, 1000u, 0u},                // equal ticks
        {1001u, 1000u, 4294967295u},       // start one millisecond after `later`
        {0u, 4294967295u, 4294967295u},
    };
    for (const Case& c : cases) EXPECT_EQ(TickElapsed(c.start, c.later), c.elapsed) << c.start << " " << c.later;

    EXPECT_EQ(TickAdd(4294967295u, 2u), 1u);
    // Adding 4294967295 is the same as subtracting 1 modulo 2^32.
    EXPECT_EQ(TickAdd(10u, 4294967295u), 9u);
    EXPECT_EQ(TickSub(5, 3000), 4294967296u - 2995u);
    EXPECT_EQ(TickSub(5, -10), 15u);  // a negative offset moves the tick on
    // Back-dating the current tick by a pause makes the pause due at once.
    const uint32_t now = GetTickMs();
    EXPECT_GE(TickElapsed(TickSub(static_cast<int32_t>(now), 3000), now), 3000u);
}

TEST(TickClock, FollowsTheMonotonicClockInMilliseconds) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are multiplied in 32 bits, so this value wraps just as the tick does. It is read
    // before the tick; in the other order a small difference could turn into a huge one.
    const uint32_t expected =
        static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
    const uint32_t tick = GetTickMs();
    EXPECT_LT(TickElapsed(expected, tick), 5000u);  // same clock and unit, read just after

    const uint32_t start = GetTickMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint32_t elapsed = TickElapsed(start, GetTickMs());
    EXPECT_GE(elapsed, 30u);
    // The upper bound is loose on purpose, since a busy machine may sleep far longer than asked.
    EXPECT_LT(elapsed, 60000u);
}

// ---- Pipe -------------------------------------------------------------------

TEST(CreatePipe, GivesCloseOnExecEndsThatCarryData) {
    int32_t fds[2] = {-1, -1};
    ASSERT_GE(CreatePipe(fds), 0);
    for (int fd : fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    // Zero-filled and larger than the two bytes read, so the text ends in a NUL for the string
    // comparison.
    char buf[4] = {};
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ab");
    close(fds[0]);
    close(fds[1]);
}

// ---- Signal names -------------------------------------------------------------

TEST(SignalName, NamesKnownSignalsInThisPlatformsNumbering) {
    struct Case {
        int sig;
        const char16_t* name;
    };
    const Case cases[] = {
        {SIGHUP, u"SIGHUP"},   {SIGINT, u"SIGINT"},   {SIGQUIT, u"SIGQUIT"}, {SIGKILL, u"SIGKILL"},
        {SIGBUS, u"SIGBUS"},   {SIGSEGV, u"SIGSEGV"}, {SIGSYS, u"SIGSYS"},   {SIGPIPE, u"SIGPIPE"},
        {SIGTERM, u"SIGTERM"}, {SIGURG, u"SIGURG"},   {SIGSTOP, u"SIGSTOP"}, {SIGCHLD, u"SIGCHLD"},
        {SIGIO, u"SIGIO"},     {SIGWINCH, u"SIGWINCH"}, {SIGUSR1, u"SIGUSR1"}, {SIGUSR2, u"SIGUSR2"},
    };
    for (const Case& c : cases) EXPECT_EQ(SignalName(c.sig), c.name) << c.sig;
}

TEST(SignalName, OtherNumbersAreNumbered) {
    EXPECT_EQ(SignalName(-1), u"Signal #-1");
    EXPECT_EQ(SignalName(0), u"Signal #0");
    EXPECT_EQ(SignalName(200), u"Signal #200");
}

// ---- Descriptor routines (in a child process: they change the process) ------

// Runs `body` in a forked child and returns its exit status (0 = all checks
// passed, else the number of the failed check).
int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // output a second time. A failed EXPECT in the child would not reach the parent, so the bodies
    // return small numbers instead; 100 means the child did not exit normally.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool IsOpen(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0;
}

bool IsNullDevice(int fd, int accessMode, bool append) {
    struct stat st, null;
    if (fstat(fd, &st) != 0 || stat("/dev/null", &null) != 0) return false;
    const int fl = fcntl(fd, F_GETFL);
    // Compares the device number, so it does not matter how the descriptor was opened.
    // Close-on-exec must be off, or a program started later would find its standard descriptors
    // closed.
    return S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev && (fl & O_ACCMODE) == accessMode &&
           ((fl & O_APPEND) != 0) == append && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
}

// 0 when input reads and output and errors append to the null device;
// else 1 + the first descriptor that is not bound so.
int StdioOnNullDevice() {
    if (!IsNullDevice(0, O_RDONLY, false)) return 1;
    if (!IsNullDevice(1, O_WRONLY, true)) return 2;
    if (!IsNullDevice(2, O_WRONLY, true)) return 3;
    return 0;
}

TEST(StdioToNullDevice, BindsTheThreeStandardDescriptors) {
    EXPECT_EQ(InChild([] {
                  StdioToNullDevice();
                  return StdioOnNullDevice();
              }),
              0);
}

TEST(StdioToNullDevice, BindsADescriptorThatWasClosed) {
    // With 0 closed, opening the null device lands on 0 itself; it must stay.
    EXPECT_EQ(InChild([] {
                  close(0);
                  close(2);
                  StdioToNullDevice();
                  return StdioOnNullDevice();
              }),
              0);
}

TEST(CloseAllDescriptors, ClosesEveryOneAboveTwoExceptTheKeptOnes) {
    struct Case {
        int keep1, keep2;
        bool open5, open7;
    };
    // -1 stands for no descriptor to keep. The two may come in either order, as 7 and 5 do, or be
    // the same.
    const Case cases[] = {
        {5, -1, true, false},
        {-1, 7, false, true},
        {7, 5, true, true},
        {5, 5, true, false},
        {-1, -1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InChild([&] {
                      int fd = open("/dev/null", O_RDONLY);
                      // dup2 places copies at chosen numbers with gaps between them, so the
                      // routine cannot stop at the first closed one. The copy at 1030 exists only
                      // where the process limit allows such a number.
                      for (int target : {5, 7, 9, 1023, 1030}) dup2(fd, target);
                      CloseAllDescriptorsExcept(c.keep1, c.keep2);
                      if (IsOpen(5) != c.open5) return 1;
                      if (IsOpen(7) != c.open7) return 2;
                      if (IsOpen(9) || IsOpen(1023) || IsOpen(fd)) return 3;
                      if (IsOpen(1030)) return 4;  // inherited above 1023 too
                      // The standard descriptors must survive even when nothing is to be kept.
                      if (!IsOpen(0) || !IsOpen(1) || !IsOpen(2)) return 5;
                      return 0;
                  }),
                  0)
            << c.keep1 << " " << c.keep2;
    }
    EXPECT_EQ(InChild([] {
                  int fd = open("/dev/null", O_RDONLY);
                  dup2(fd, 5);
                  CloseAllDescriptors();
                  return IsOpen(5) || IsOpen(fd) || !IsOpen(2) ? 1 : 0;
              }),
              0);
}

// ---- Daemon start record ----------------------------------------------------

// Independent bitwise CRC-16 (reflected 0xA001, no final xor).
uint16_t RefCrc16(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

TEST(DaemonStartRecord, HasTheWireLayout) {
    TDaemonStartRecord rec;
    // Reading the clock before and after brackets the time that the record takes for itself.
    const TDateTime before = Now();
    MakeDaemonStartRecord(rec, 4711);
    const TDateTime after = Now();
    uint8_t b[18];
    // The fields are packed without padding: marker at 0, time at 4, value at 12, check at 16. The
    // time is therefore not aligned for a double and is copied out with memcpy.
    std::memcpy(b, &rec, 18);

    const uint8_t kind[4] = {0xE1, 0x32, 0x4B, 0xA9};
    EXPECT_EQ(std::memcmp(b, kind, 4), 0);
    double t;
    std::memcpy(&t, b + 4, 8);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    const uint8_t value[4] = {0x67, 0x12, 0x00, 0x00};  // 4711 little-endian
    EXPECT_EQ(std::memcmp(b + 12, value, 4), 0);
    // The check covers the 16 bytes before it, starts from 0xB745 and is stored low byte first.
    const uint16_t crc = RefCrc16(0xB745, b, 16);
    EXPECT_EQ(b[16], crc & 0xFF);
    EXPECT_EQ(b[17], crc >> 8);
    EXPECT_EQ(DaemonStartRecordCheck(rec), crc);

    MakeDaemonStartRecord(rec, -2);
    EXPECT_EQ(rec.Value, -2);
    EXPECT_EQ(rec.Check, RefCrc16(0xB745, reinterpret_cast<const uint8_t*>(&rec), 16));
}


// A pipe whose write end the test fills; the read end goes to the reader.
struct StartPipe {
    int32_t fds[2] = {-1, -1};
    StartPipe() { EXPECT_GE(CreatePipe(fds), 0); }
    ~StartPipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // A record of 18 bytes fits into the pipe's own buffer, so the write returns although nobody
    // is reading yet.
    void Send(const void* p, size_t n) { ASSERT_EQ(write(fds[1], p, n), static_cast<ssize_t>(n)); }
    void CloseWriter() {
        close(fds[1]);
        // Marks the end as closed, so that the destructor does not close the same number again
        // after it may have been reused.
        fds[1] = -1;
    }
};

// Put into both outputs before each call to show which of them the reader wrote: value on success,
// error on dsr_Error, and neither on dsr_Closed or dsr_Timeout.
constexpr int32_t kUntouched = -12345;

TEST(WaitDaemonStartRecord, AcceptsAWholeRecord) {
    StartPipe p;
    TDaemonStartRecord rec;
    MakeDaemonStartRecord(rec, 4711);
    p.Send(&rec, sizeof rec);
    int32_t value = kUntouched, error = kUntouched;
    EXPECT_EQ(WaitDaemonStartRecord(p.fds[0], 6000, value, error), dsr_Ok);
    EXPECT_EQ(value, 4711);
    EXPECT_EQ(error, kUntouched);
}

TEST(WaitDaemonStartRecord, TheCheckAloneDecides) {
    // A foreign marker and time with a matching check are accepted.
    StartPipe p;
    TDaemonStartRecord rec;
    MakeDaemonStartRecord(rec, 99);
    rec.Kind = 0x12345678;
    rec.Time = -1.5;
    // Has to come after the other changes, since the check covers the marker and the time as well.
    rec.Check = DaemonStartRecordCheck(rec);
    p.Send(&rec, sizeof rec);
    int32_t value = kUntouched, error = kUntouched;
    EXPECT_EQ(WaitDaemonStartRecord(p.fds[0], -1, value, error), dsr_Ok);
    EXPECT_EQ(value, 99);
}

TEST(WaitDaemonStartRecord, RefusesAnyFlippedBit) {
    TDaemonStartRecord good;
    MakeDaemonStartRecord(good, 4711);
    // Runs through all 144 bits, the 16 of the check included. Each pass uses a new pipe so that
    // no bytes of the previous record can remain in front.
    for (int bit = 0; bit < 18 * 8; ++bit) {
        StartPipe p;
        uint8_t b[18];
        std::memcpy(b, &good, 18);
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        p.Send(b, 18);
        int32_t value = kUntouched, error = kUntouched;
        ASSERT_EQ(WaitDaemonStartRecord(p.fds[0], 6000, value, error), dsr_Error) << "bit " << bit;
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ(value, kUntouched);
    }
}

TEST(WaitDaemonStartRecord, ReportsShortRecordsClosedPipesAndSilence) {
    {
        StartPipe p;
        TDaemonStartRecord rec;
        MakeDaemonStartRecord(rec, 4711);
        p.Send(&rec, 17);
        // Closing the writer tells the reader that the 18th byte will not come. A record cut short
        // is an error with EINVAL, whereas a pipe closed before any byte, as in the next block,
        // gives dsr_Closed.
        p.CloseWriter();
        int32_t value = kUntouched, error = kUntouched;
        EXPECT_EQ(WaitDaemonStartRecord(p.fds[0], 6000, value, error), dsr_Error);
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ(value, kUntouched);
    }
    {
        StartPipe p;
        p.CloseWriter();  // the daemon died before it could report
        int32_t value = kUntouched, error = kUntouched;
        EXPECT_EQ(WaitDaemonStartRecord(p.fds[0], 6000, value, error), dsr_Closed);
        EXPECT_EQ(value, kUntouched);
        EXPECT_EQ(error, kUntouched);
    }
    {
        StartPipe p;
        int32_t value = kUntouched, error = kUntouched;
        const uint32_t start = GetTickMs();
        EXPECT_EQ(WaitDaemonStartRecord(p.fds[0], 200, value, error), dsr_Timeout);
        // The writer stays open and silent here, so the time limit alone ends the wait. The bound
        // sits 10 ms below the 200 asked, leaving room for timer rounding.
        EXPECT_GE(TickElapsed(start, GetTickMs()), 190u);
        EXPECT_EQ(value, kUntouched);
        EXPECT_EQ(error, kUntouched);
    }
}

TEST(WaitDaemonStartRecord, ATimeOutBeyondTheLimitRaises) {
    StartPipe p;
    int32_t value = kUntouched, error = kUntouched;
    EXPECT_THROW(WaitDaemonStartRecord(p.fds[0], 86390001, value, error), EWaiterTooLargeTime);
    // The waiter was freed on the way out: a second reader works normally.
    TDaemonStartRecord rec;
    MakeDaemonStartRecord(rec, 7);
    p.Send(&rec, sizeof rec);
    EXPECT_EQ(WaitDaemonStartRecord(p.fds[0], 6000, value, error), dsr_Ok);
    EXPECT_EQ(value, 7);
}

TEST(WaitDaemonStartRecord, ParentLearnsTheChildsProcessId) {
    StartPipe p;
    pid_t pid = fork();
    if (pid == 0) {
        // The child needs only the write end. It leaves through _exit, so neither the destructor
        // of p nor the rest of the test runs in it, and status 0 means that the whole record was
        // written.
        close(p.fds[0]);
        TDaemonStartRecord rec;
        MakeDaemonStartRecord(rec, static_cast<int32_t>(getpid()));
        _exit(write(p.fds[1], &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec) ? 0 : 1);
    }
    // Done after the fork, so the child keeps its own copy. While the parent held a write end, the
    // pipe would not report closed even if the child died without writing.
    p.CloseWriter();
    int32_t value = kUntouched, error = kUntouched;
    EXPECT_EQ(WaitDaemonStartRecord(p.fds[0], 6000, value, error), dsr_Ok);
    EXPECT_EQ(value, pid);
    int status = 0;
    // Collects the child after its record was read, so that no zombie stays behind, and gives its
    // status for the last check.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace nuv
