/*
 * Checks opening, closing, modem lines and error texts of serial ports without any serial
 * hardware. A pseudo-terminal serves for a real open, paths and pipes that cannot work give the
 * real errors, and a recorded ioctl gives full control over the modem bits. Results are returned
 * as errno values, and output variables are filled with odd numbers beforehand to show that a
 * failure leaves them alone.
 */
#include "foundation/nuv_serial.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace nuv;

namespace {

// A pseudo-terminal pair: a real terminal without modem lines.
class PtyFixture : public testing::Test {
protected:
    void SetUp() override {
        // O_NOCTTY keeps the pair from becoming the terminal of the test process itself.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0) << std::strerror(errno);
        // Access to the other end has to be granted and unlocked before that end can be opened by
        // name.
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
        slave_ = name;
    }
    void TearDown() override {
        // The master stays open until here, since closing it would hang up the other end during
        // the test. It is still -1 when SetUp failed at the first step.
        if (master_ >= 0) close(master_);
    }
    int master_ = -1;
    AnsiString slave_;
};

TEST(SerialOpen, MissingDeviceLeavesDescriptorAlone) {
    // An empty and a null path must give the same ENOENT as a device that is not there.
    const char* paths[] = {"/dev/ttyUSB-tressel-none", "", nullptr};
    for (const char* p : paths) {
        int32_t fd = 4711;
        EXPECT_EQ(SerialOpen(p, fd, O_RDWR), ENOENT) << (p ? p : "(null)");
        EXPECT_EQ(fd, 4711);
    }
    int32_t fd = 4711;
    EXPECT_EQ(SerialOpen(AnsiString("/nonexistent-dir/ttyS0"), fd, O_RDWR), ENOENT);
    EXPECT_EQ(fd, 4711);
}

TEST(SerialOpen, NotPermittedIsReportedAsErrno) {
    // A directory cannot be opened for writing.
    int32_t fd = -7;
    EXPECT_EQ(SerialOpen("/", fd, O_RDWR), EISDIR);
    EXPECT_EQ(fd, -7);
}

TEST_F(PtyFixture, OpenAddsNonBlockingAndCloseOnExec) {
    int32_t fd = -1;
    // Only O_RDWR is passed; the flags checked below must be added by SerialOpen itself.
    ASSERT_EQ(SerialOpen(slave_, fd, O_RDWR), 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ((fcntl(fd, F_GETFL) & O_ACCMODE), O_RDWR);
    EXPECT_EQ(SerialClose(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // really closed
    EXPECT_EQ(SerialClose(fd), 0);      // the close result is ignored
}

TEST_F(PtyFixture, PortNeverBecomesTheControllingTerminal) {
    // Done in a child, because setsid would detach the test process from its own terminal. The
    // exit codes 10, 11 and 12 tell the parent which step failed, as an assertion in the child
    // would not reach it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A session leader without a terminal would acquire the first
        // terminal it opens, unless the open says O_NOCTTY.
        if (setsid() < 0) _exit(10);
        int32_t fd = -1;
        if (SerialOpen(slave_, fd, O_RDWR) != 0) _exit(11);
        // This name can be opened only by a process with a controlling terminal, so a failure here
        // is the wanted result.
        const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        // _exit skips the exit handlers and stream buffers copied from the parent.
        _exit(tty < 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PtyFixture, PtyHasNoModemLines) {
    int32_t fd = -1;
    ASSERT_EQ(SerialOpen(slave_, fd, O_RDWR), 0);
    int32_t bits = 0x5A5A;
    errno = 0;
    int probe = 0;
    // The kernel is asked directly for the errno to expect, so that the test does not depend on
    // which one it uses for a pty.
    const int expected = ioctl(fd, TIOCMGET, &probe) < 0 ? errno : 0;
    ASSERT_NE(expected, 0) << "this pty reports modem lines";
    EXPECT_EQ(SerialGetModemBits(fd, bits), expected);
    EXPECT_EQ(bits, 0x5A5A);
    EXPECT_NE(SerialSetModemBits(fd, TIOCM_DTR | TIOCM_RTS), 0);
    SerialClose(fd);
}

TEST(SerialModemBits, PipeIsNotATerminal) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int32_t bits = 123;
    EXPECT_EQ(SerialGetModemBits(p[0], bits), ENOTTY);
    EXPECT_EQ(bits, 123);
    EXPECT_EQ(SerialSetModemBits(p[1], TIOCM_RTS), ENOTTY);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(SerialGetModemBits(-1, bits), EBADF);
}

// The seam: a stand-in for the ioctl that records what it was asked.
struct FakeLines {
    // Static, like the function below, which has no object to keep its state in.
    static inline int lines = 0;
    static inline int fail = 0;
    static inline unsigned long lastRequest = 0;
    static inline int lastFd = -1;
    static int Ioctl(int fd, unsigned long request, int* bits) {
        lastFd = fd;
        lastRequest = request;
        // Fails before bits or lines are touched, with the errno and -1 of a real system call.
        if (fail != 0) {
            errno = fail;
            return -1;
        }
        if (request == TIOCMGET)
            *bits = lines;
        else if (request == TIOCMSET)
            lines = *bits;
        return 0;
    }
};

class SerialSeam : public testing::Test {
protected:
    // The static state outlives a test, so each one has to start from zero.
    void SetUp() override {
        FakeLines::lines = 0;
        FakeLines::fail = 0;
        FakeLines::lastRequest = 0;
        FakeLines::lastFd = -1;
    }
};

TEST_F(SerialSeam, BitsPassUnchangedBothWays) {
    const int32_t patterns[] = {0,
                                TIOCM_DTR,
                                TIOCM_RTS,
                                TIOCM_DTR | TIOCM_RTS,
                                TIOCM_CTS | TIOCM_CD | TIOCM_RI | TIOCM_DSR,
                                TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CD | TIOCM_RI | TIOCM_DSR};
    for (int32_t bits : patterns) {
        ASSERT_EQ(SerialSetModemBitsVia(FakeLines::Ioctl, 9, bits), 0);
        EXPECT_EQ(FakeLines::lastRequest, static_cast<unsigned long>(TIOCMSET));
        EXPECT_EQ(FakeLines::lastFd, 9);
        EXPECT_EQ(FakeLines::lines, bits);
        // Differs from every pattern, so a value that was never written would show.
        int32_t got = -1;
        ASSERT_EQ(SerialGetModemBitsVia(FakeLines::Ioctl, 9, got), 0);
        EXPECT_EQ(FakeLines::lastRequest, static_cast<unsigned long>(TIOCMGET));
        EXPECT_EQ(got, bits);
    }
}

TEST_F(SerialSeam, FailureReturnsErrnoAndWritesNothing) {
    FakeLines::lines = TIOCM_CD;
    FakeLines::fail = EIO;
    int32_t got = 77;
    EXPECT_EQ(SerialGetModemBitsVia(FakeLines::Ioctl, 3, got), EIO);
    EXPECT_EQ(got, 77);
    EXPECT_EQ(SerialSetModemBitsVia(FakeLines::Ioctl, 3, TIOCM_DTR), EIO);
    // The refused DTR must not have reached the lines: they still hold what was set at the start.
    EXPECT_EQ(FakeLines::lines, TIOCM_CD);
}

TEST(SerialErrorText, NumberAndSystemMessage) {
    const int codes[] = {ENOENT, ENOTTY, EACCES, EBUSY, 0};
    for (int code : codes) {
        const AnsiString expect =
            AnsiString("Serial port error [") + std::to_string(code) + "]: " + std::strerror(code);
        EXPECT_EQ(SerialErrorText(code), expect);
    }
    // A number the system does not know still gives a text with the number.
    const AnsiString odd = SerialErrorText(98765);
    // Searching backwards from position 0 can match only there, so this checks the beginning of
    // the text.
    EXPECT_EQ(odd.rfind("Serial port error [98765]: ", 0), 0u) << odd;
    EXPECT_GT(odd.size(), std::strlen("Serial port error [98765]: "));
}

}  // namespace
