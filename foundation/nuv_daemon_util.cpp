/*
 * Provides the clock, descriptor and signal-name routines of a daemon process, and the handshake
 * that passes a start record through a pipe. One side fills the record and seals it with a CRC-16;
 * the other waits on the read end, reads once and accepts the record only when length and check
 * both agree. The descriptor routines change the whole process's table and take no lock, so no
 * other thread may be opening files meanwhile.
 */
#include "foundation/nuv_daemon_util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "foundation/nuv_crc.h"
#include "foundation/nuv_datetime.h"
#include "foundation/nuv_waiter2_socket.h"

namespace nuv {

uint32_t GetTickMs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both terms wrap modulo 2^32, so the tick runs on evenly across the wrap: 4294968 seconds
    // give 4294968000 - 4294967296 = 704.
    uint32_t ms = static_cast<uint32_t>(ts.tv_sec) * 1000u;
    return ms + static_cast<uint32_t>(static_cast<unsigned long>(ts.tv_nsec) / 1000000ul);
}

int64_t SteadyNowNs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int CreatePipe(int32_t (&fds)[2]) noexcept {
    int p[2];
    int r = pipe2(p, O_CLOEXEC);
    if (r >= 0) {
        fds[0] = p[0];
        fds[1] = p[1];
    }
    return r;
}

namespace {

struct SignalEntry {
    int32_t number;
    const char16_t* name;
};

// In this platform's numbering; names the platform lacks are left out.
const SignalEntry kSignalTable[] = {
    {SIGHUP, u"SIGHUP"},   {SIGINT, u"SIGINT"},       {SIGQUIT, u"SIGQUIT"},
    {SIGILL, u"SIGILL"},   {SIGTRAP, u"SIGTRAP"},     {SIGABRT, u"SIGABRT"},
#ifdef SIGEMT
    {SIGEMT, u"SIGEMT"},
#endif
    {SIGFPE, u"SIGFPE"},   {SIGKILL, u"SIGKILL"},     {SIGBUS, u"SIGBUS"},
    {SIGSEGV, u"SIGSEGV"}, {SIGSYS, u"SIGSYS"},       {SIGPIPE, u"SIGPIPE"},
    {SIGALRM, u"SIGALRM"}, {SIGTERM, u"SIGTERM"},     {SIGURG, u"SIGURG"},
    {SIGSTOP, u"SIGSTOP"}, {SIGTSTP, u"SIGTSTP"},     {SIGCONT, u"SIGCONT"},
    {SIGCHLD, u"SIGCHLD"}, {SIGTTIN, u"SIGTTIN"},     {SIGTTOU, u"SIGTTOU"},
    {SIGIO, u"SIGIO"},     {SIGXCPU, u"SIGXCPU"},     {SIGXFSZ, u"SIGXFSZ"},
    {SIGVTALRM, u"SIGVTALRM"}, {SIGPROF, u"SIGPROF"}, {SIGWINCH, u"SIGWINCH"},
#ifdef SIGINFO
    {SIGINFO, u"SIGINFO"},
#endif
    {SIGUSR1, u"SIGUSR1"}, {SIGUSR2, u"SIGUSR2"},
};

}  // namespace

UnicodeString SignalName(int32_t signal) {
    for (const SignalEntry& e : kSignalTable)
        if (e.number == signal) return e.name;
    return u"Signal #" + IntToStrU(signal);
}

void StdioToNullDevice() noexcept {
    struct Target {
        int fd;
        int flags;
    };
    const Target targets[] = {{0, O_RDONLY}, {1, O_WRONLY | O_APPEND}, {2, O_WRONLY | O_APPEND}};
    for (const Target& t : targets) {
        // open returns the lowest free number, so a standard descriptor that was closed may be
        // handed out directly; otherwise the result is copied over it and the spare one closed.
        int fd = open(NullDevicePath, t.flags | O_CLOEXEC);
        if (fd < 0) continue;
        if (fd != t.fd) {
            dup2(fd, t.fd);  // the duplicate does not inherit close-on-exec
            close(fd);
        } else {
            // Opened straight onto the standard number: it must survive exec.
            fcntl(fd, F_SETFD, 0);
        }
    }
}

void CloseAllDescriptors() noexcept { CloseAllDescriptorsExcept(-1, -1); }

namespace {

// Closes lo..hi (hi may be ~0u: every descriptor above lo).
void CloseDescriptorRange(unsigned lo, unsigned hi) noexcept {
    if (lo > hi) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, lo, hi, 0u) == 0) return;
#endif
    // A kernel without close_range: walk what getrlimit allows.
    struct rlimit rl{};
    unsigned top = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1048576)
        top = unsigned(rl.rlim_cur);
    // With hi at ~0u, fd <= hi always holds, and fd < top is what ends the walk.
    for (unsigned fd = lo; fd <= hi && fd < top; ++fd) close(int(fd));
}

}  // namespace

void CloseAllDescriptorsExcept(int32_t keep1, int32_t keep2) noexcept {
    // Inherited descriptors may sit anywhere, 1024 and above included.
    unsigned keeps[2];
    int n = 0;
    for (int32_t k : {keep1, keep2})
        if (k >= 3) keeps[n++] = unsigned(k);
    // The gaps around the kept descriptors are closed in rising order: keeping 9 and 5 closes
    // 3..4, then 6..8, then from 10 up. Without the swap, the first gap would be 3..8 and take 5
    // with it.
    if (n == 2 && keeps[0] > keeps[1]) std::swap(keeps[0], keeps[1]);
    unsigned lo = 3;
    for (int i = 0; i < n; ++i) {
        if (keeps[i] < lo) continue;  // the same descriptor kept twice
        if (keeps[i] > lo) CloseDescriptorRange(lo, keeps[i] - 1);
        lo = keeps[i] + 1;
    }
    CloseDescriptorRange(lo, ~0u);
}

uint16_t DaemonStartRecordCheck(const TDaemonStartRecord& record) noexcept {
    // 16 is the size of Kind, Time and Value (4 + 8 + 4), which leaves Check itself out of the
    // sum.
    return Crc16Update(DaemonStartRecordCrcInit, &record, 16);
}

void MakeDaemonStartRecord(TDaemonStartRecord& record, int32_t value) {
    record.Kind = DaemonStartRecordKind;
    record.Time = Now();
    record.Value = value;
    record.Check = DaemonStartRecordCheck(record);
}

uint8_t WaitDaemonStartRecord(int32_t fd, int32_t ms, int32_t& value, int32_t& error) {
    TWaiter2Socket waiter(1);
    TWaiter2Resource* res = waiter.Register(nullptr, fd);
    // Unregistered on every way out, also when the wait raises.
    struct Unregisterer {
        TWaiter2Socket& w;
        TWaiter2Resource* r;
        ~Unregisterer() {
            // An exception leaving a destructor would end the process, so one from Unregister is
            // swallowed.
            try {
                w.Unregister(r);
            } catch (...) {
            }
        }
    } unregister{waiter, res};
    waiter.SetEvents(res, 1);

    TWaiter2WaitParams params{};
    params.TimeoutMs = ms;
    params.PassCount = 1;
    switch (waiter.WaitEx(params)) {
        case wr_Timeout:
            return dsr_Timeout;
        case wr_Interrupt:
            return dsr_Interrupt;
        case wr_Error:
            error = waiter.LastError();
            return dsr_Error;
        default:
            break;
    }

    TDaemonStartRecord rec;
    // One read is enough, as a pipe takes a write this small in one piece.
    const ssize_t n = read(fd, &rec, sizeof rec);
    if (n < 0) {
        error = errno;
        return dsr_Error;
    }
    // Zero bytes means that no write end is open any more; a copy still open in the waiting
    // process would keep this from being seen.
    if (n == 0) return dsr_Closed;
    // The length is tested first, so the check is never computed over bytes that read did not
    // fill.
    if (n != static_cast<ssize_t>(sizeof rec) || DaemonStartRecordCheck(rec) != rec.Check) {
        error = EINVAL;
        return dsr_Error;
    }
    value = rec.Value;
    return dsr_Ok;
}

}  // namespace nuv
