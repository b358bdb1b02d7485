/*
 * Drives the CM108 radio interface without the hardware: reports go in, wire values, output
 * reports, states and error texts come out. One fixture points lines made through the pool at a
 * pty, which shows the bytes the chip writes and can be hung up. The other hands the chip one end
 * of a packet socket, so that report boundaries survive and several reports can be queued before a
 * read. Ticks are passed in as plain numbers, so reopening after a failure is tested without
 * waiting. The remaining tests check wire tables and error texts on chips that are never opened.
 */
#include "audio/nuv_kav_radio_ifc_cm108.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/audio/radio_events.h"
#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"

using namespace nuv;
using namespace nuv::test;

namespace {

// Four bytes with the button bits in the first: 0x02 gives 02 00 00 00.
std::string InputReport(uint8_t buttons) { return std::string{char(buttons), 0, 0, 0}; }

// The chip's node stood in for by a pty opened by its path, lines made on it
// as the signaler makes them.
class Cm108Pty : public TempDirTest {
protected:
    Cm108Pty() : TempDirTest("radio_cm108") {}
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(pty_.Ok());
    }
    // An empty device means the pty. Lines made here share pool_, so two lines on one path get the
    // same chip object. On a bad spec the result is null, which is why callers assert it before
    // use.
    std::unique_ptr<TKAVRadioIfcLine> Make(TKAVIfcSignalType kind, const std::string& wireAndMode,
                                           const std::string& device = "") {
        UnicodeString error;
        auto line = CreateRadioIfcLine(nullptr, kind,
                                       U("CM108:" + (device.empty() ? pty_.Path() : device) + ":" +
                                         wireAndMode),
                                       pool_, events_.Info(), events_.Error(), error);
        EXPECT_TRUE(line) << A(error);
        return line;
    }
    // The cast is unchecked; it holds because Make builds nothing but CM108 specs.
    TKAVRadioIfcCm108* Chip(TKAVRadioIfcLine& line) {
        return static_cast<TKAVRadioIfcCm108*>(line.Ifc());
    }
    // Sends one input report and reads the line once it has arrived.
    bool ReadAfter(TKAVRadioIfcLine& line, uint8_t buttons, uint32_t now) {
        EXPECT_TRUE(pty_.Send(InputReport(buttons)));
        // Reads do not block, so without this wait GetValue could run before the report arrives
        // and return the previous level. It needs a valid descriptor: callers make one GetValue
        // first, which opens the node.
        EXPECT_TRUE(WaitReadable(Chip(line)->Descriptor()));
        uint8_t value = 9;
        EXPECT_EQ(line.GetValue(0, now, value), 0);
        return value != 0;
    }

    Pty pty_;
    RadioEvents events_;
    // Declared last and so destroyed first, while the pty and the event recorder given to its
    // lines still exist.
    TKAVRadioIfcPool pool_;
};

// 0xFD has every bit but bit 1 set and must read as off; 0x01 also leaves bit 1 clear, so the
// inverted wire reads it as on. The lower-case wire name shows that case does not matter.
TEST_F(Cm108Pty, VolumeDownFollowsBit1OfTheNewestReport) {
    struct Case {
        const char* name;
        const char* mode;
        uint8_t buttons;
        bool expect;
    } cases[] = {
        {"bit 1 set", "NORMAL", 0x02, true},   {"bit 1 clear", "NORMAL", 0x00, false},
        {"other bits only", "NORMAL", 0xFD, false}, {"both buttons", "NORMAL", 0x03, true},
        {"inverted, set", "INVERTED", 0x02, false}, {"inverted, clear", "INVERTED", 0x01, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pool per case gives a chip with no report left over from the case before. It is
        // declared ahead of the line, so it outlives it.
        TKAVRadioIfcPool pool;
        UnicodeString error;
        auto cos = CreateRadioIfcLine(nullptr, ist_COS, U("CM108:" + pty_.Path() + ":voldn:" + c.mode),
                                      pool, events_.Info(), events_.Error(), error);
        ASSERT_TRUE(cos);
        uint8_t v = 0;
        ASSERT_EQ(cos->GetValue(0, 1, v), 0);  // opens the node
        EXPECT_EQ(ReadAfter(*cos, c.buttons, 2), c.expect);
    }
    EXPECT_TRUE(events_.errors.empty());
}

// GPIO n is bit n-1, so GPIO3 is 0x04. The fourth byte of the report names the pin and the third
// carries its level; inversion changes the level alone. SetValue opens the node itself, as nothing
// does so beforehand.
TEST_F(Cm108Pty, GpioReportsPerPinAndPolarity) {
    struct Case {
        const char* name;
        const char* spec;
        uint8_t value;
        unsigned pin;
        bool high;
    } cases[] = {
        {"GPIO3 on", "GPIO3", 1, 0x04, true},
        {"GPIO3 off", "GPIO3", 0, 0x04, false},
        {"GPIO3 inverted on", "GPIO3:INVERTED", 1, 0x04, false},
        {"GPIO3 inverted off", "GPIO3:INVERTED", 0, 0x04, true},
        {"GPIO1", "gpio1", 1, 0x01, true},
        {"GPIO2", "GPIO2", 1, 0x02, true},
        {"GPIO4", "GPIO4", 1, 0x08, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKAVRadioIfcPool pool;
        UnicodeString error;
        auto ptt = CreateRadioIfcLine(nullptr, ist_PTT, U("CM108:" + pty_.Path() + ":" + c.spec), pool,
                                      events_.Info(), events_.Error(), error);
        ASSERT_TRUE(ptt);
        EXPECT_EQ(ptt->SetValue(c.value, 0), 0);
        EXPECT_EQ(pty_.Receive(5), Cm108Report(c.pin, c.high));
    }
    // The length 5 is needed because the literal starts with a zero byte; without it the string
    // would be empty.
    EXPECT_EQ(Cm108Report(0x04, true), std::string("\x00\x00\x04\x04\x00", 5));
    EXPECT_EQ(Cm108Report(0x04, false), std::string("\x00\x00\x00\x04\x00", 5));
}

TEST_F(Cm108Pty, HealthCheckResendsTheLastReportWhicheverPin) {
    auto ptt = Make(ist_PTT, "GPIO3");
    auto light = Make(ist_LIGHT, "GPIO1");
    ASSERT_TRUE(ptt && light);
    TKAVRadioIfcCm108* chip = Chip(*ptt);
    ASSERT_EQ(chip, Chip(*light));

    // Opens the node without sending a report, so the poll that follows has nothing to repeat.
    EXPECT_EQ(ptt->EnsureOpen(0), 0);
    chip->Poll(1);  // nothing written yet: nothing to re-send
    EXPECT_TRUE(pty_.Quiet());

    ptt->SetValue(1, 2);
    EXPECT_EQ(pty_.Receive(5), Cm108Report(0x04, true));
    for (uint32_t t = 3; t < 6; ++t) {
        chip->Poll(t);
        EXPECT_EQ(pty_.Receive(5), Cm108Report(0x04, true));
    }
    light->SetValue(1, 6);  // names only its own pin
    EXPECT_EQ(pty_.Receive(5), Cm108Report(0x01, true));
    // The poll repeats the newest report of the chip, not one per line: after GPIO1 was written,
    // the GPIO3 report is no longer sent.
    chip->Poll(7);
    EXPECT_EQ(pty_.Receive(5), Cm108Report(0x01, true));
    EXPECT_TRUE(pty_.Quiet());
    EXPECT_TRUE(events_.errors.empty());
}

TEST_F(Cm108Pty, ReadingWithoutDataReturnsAtOnce) {
    auto cos = Make(ist_COS, "VOLUP");
    ASSERT_TRUE(cos);
    uint8_t v = 5;
    ASSERT_EQ(cos->GetValue(0, 0, v), 0);
    EXPECT_EQ(v, 0);
    // With O_NONBLOCK a read without a queued report returns at once; on a blocking descriptor the
    // loop below would hang.
    EXPECT_NE(fcntl(Chip(*cos)->Descriptor(), F_GETFL) & O_NONBLOCK, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cos->GetValue(0, 1, v), 0);
    EXPECT_TRUE(ReadAfter(*cos, 0x01, 2));
    // The last report holds until the next one.
    EXPECT_EQ(cos->GetValue(0, 3, v), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(Cm108Pty, HangUpFailsAndAFreshNodeIsReopened) {
    Pty second;
    ASSERT_TRUE(second.Ok());
    // The lines open a symlink, so the same device path can later lead to another pty, like a chip
    // plugged in again.
    const std::string link = P("hidraw0");
    ASSERT_EQ(symlink(pty_.Path().c_str(), link.c_str()), 0);
    auto ptt = Make(ist_PTT, "GPIO3", link);
    auto cos = Make(ist_COS, "VOLDN", link);
    ASSERT_TRUE(ptt && cos);
    ptt->SetValue(1, 1000);
    EXPECT_EQ(pty_.Receive(5), Cm108Report(0x04, true));

    pty_.CloseMaster();  // a hung-up terminal reads as end of file
    // Starts at 1 to prove that a failed read clears the value.
    uint8_t v = 1;
    EXPECT_EQ(cos->GetValue(0, 1100, v), kCm108EndOfFile);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0], "Getting value for wire VOLDN: end of file on " + link +
                                     ": the chip was unplugged or its node removed");
    // The read on the COS line failed, yet the PTT line sees it too, since both share one chip.
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Failed);
    EXPECT_EQ(Chip(*ptt)->Descriptor(), -1);

    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(second.Path().c_str(), link.c_str()), 0);
    // The failure was at tick 1100 and the retry is due 3000 ticks later: 4099 is one tick early,
    // 4100 reopens. Neither poll adds a second error.
    ptt->Ifc()->Poll(4099);
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Failed);
    ptt->Ifc()->Poll(4100);
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Open);
    ASSERT_EQ(events_.infos.size(), 1u);
    EXPECT_EQ(events_.infos[0], "Device is successfully reopened: " + link);
    EXPECT_EQ(second.Receive(5), Cm108Report(0x04, true));  // PTT driven again
    EXPECT_EQ(events_.errors.size(), 1u);
}

TEST_F(Cm108Pty, FailedHealthCheckWriteMarksTheChipFailed) {
    auto ptt = Make(ist_PTT, "GPIO3");
    ASSERT_TRUE(ptt);
    // A poll writes nothing until a report has been sent, so this write is what gives the health
    // check something to fail on.
    ptt->SetValue(0, 0);
    EXPECT_EQ(pty_.Receive(5), Cm108Report(0x04, false));
    pty_.CloseMaster();
    ptt->Ifc()->Poll(10);
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0], "Input/output error");
    EXPECT_EQ(ptt->Ifc()->GetState(), ris_Failed);
    EXPECT_EQ(ptt->Ifc()->GetFailTick(), 10u);
}

TEST(Cm108Wires, TableNamesAndFlags) {
    // Wires can be listed without opening the node, so the path need not exist.
    TKAVRadioIfcCm108 chip(nullptr, u"/dev/hidraw-none", u"/dev/hidraw-none");
    TKAVIfcWires in, out;
    chip.GetInputWires(in);
    chip.GetOutputWires(out);
    // Both lists name all six wires; the direction shows in the flags, 1 for the volume buttons
    // and 2 for the GPIO pins.
    const std::pair<const char*, uint8_t> expect[] = {{"VOLUP", 1}, {"VOLDN", 1}, {"GPIO1", 2},
                                                      {"GPIO2", 2}, {"GPIO3", 2}, {"GPIO4", 2}};
    ASSERT_EQ(in.size(), 6u);
    ASSERT_EQ(out.size(), 6u);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(A(in[i].Name), expect[i].first);
        EXPECT_EQ(in[i].Flags, expect[i].second);
        EXPECT_EQ(A(out[i].Name), expect[i].first);
    }
    EXPECT_EQ(chip.Check(), EBADF);  // closed
}

// ---- One report per read, as hidraw gives them ----------------------------------

// The node's open handed a SOCK_SEQPACKET socket: every read returns one
// queued packet, the way hidraw returns one report.
struct SeqNode {
    static inline int fd = -1;
    static inline std::string path;
    // Ignores the open flags, so the socket must already be non-blocking. The descriptor is given
    // out once and then belongs to the caller; a further open fails with ENOENT.
    static int Open(const char* p, int) {
        path = p;
        const int out = fd;
        fd = -1;
        if (out < 0) errno = ENOENT;
        return out;
    }
};

class Cm108Seq : public testing::Test {
protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        SeqNode::fd = sv[0];
        peer_ = sv[1];
        // Must be set before the first GetValue below, which opens the node through it.
        chip_.OpenFn = SeqNode::Open;
        chip_.OnError = events_.Error();
        int32_t index = -1;
        ASSERT_EQ(chip_.AttachWire(kWireDirectionRead, u"VOLDN", wim_NORMAL, u"", u"", index), 0);
        line_ = std::make_unique<TKAVRadioIfcLine>(ist_COS, &chip_, index);
        uint8_t v = 0;
        ASSERT_EQ(line_->GetValue(0, 0, v), 0);
        ASSERT_EQ(SeqNode::path, "/dev/hidraw7");
    }
    void TearDown() override {
        line_.reset();
        if (peer_ >= 0) close(peer_);
        // Closes the chip's end just when it was never handed out; after an open the chip owns it.
        if (SeqNode::fd >= 0) close(SeqNode::fd);
        SeqNode::fd = -1;
    }
    void Queue(const std::string& packet) {
        ASSERT_EQ(send(peer_, packet.data(), packet.size(), 0), ssize_t(packet.size()));
    }
    int32_t Read(uint8_t& v) { return line_->GetValue(0, 1, v); }

    TKAVRadioIfcCm108 chip_{nullptr, u"/dev/hidraw7", u"/dev/hidraw7"};
    RadioEvents events_;
    std::unique_ptr<TKAVRadioIfcLine> line_;
    int peer_ = -1;
};

// The cases share one chip, so "newest clear" starts from a level of 1 and has to bring it down.
// For 02, 00, 02 the last report wins and the value is 1.
TEST_F(Cm108Seq, OneReadTakesTheNewestOfQueuedReports) {
    struct Case {
        const char* name;
        uint8_t first, second, third;
        bool expect;
    } cases[] = {
        {"newest set", 0x00, 0x00, 0x02, true},
        {"newest clear", 0x02, 0x02, 0x00, false},
        {"middle differs", 0x02, 0x00, 0x02, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue(InputReport(c.first));
        Queue(InputReport(c.second));
        Queue(InputReport(c.third));
        uint8_t v = 9;
        ASSERT_EQ(Read(v), 0);
        EXPECT_EQ(v != 0, c.expect);
        char probe;
        // A peek that finds nothing proves that the single read emptied the queue, leaving no
        // stale report for the next one.
        EXPECT_EQ(recv(chip_.Descriptor(), &probe, 1, MSG_PEEK | MSG_DONTWAIT), -1);  // all taken
    }
}

TEST_F(Cm108Seq, SplitReportCountsOnceWhole) {
    // Half a report with the button bit already set: the value stays 0 until the other two bytes
    // complete the four, then becomes 1. The chip has to keep the first half between the two
    // reads.
    Queue(std::string{0x02, 0});
    uint8_t v = 9;
    ASSERT_EQ(Read(v), 0);
    EXPECT_EQ(v, 0);
    Queue(std::string{0, 0});
    ASSERT_EQ(Read(v), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(Cm108Seq, EndOfFileNamesTheDevice) {
    close(peer_);
    // Keeps TearDown from closing the descriptor a second time.
    peer_ = -1;
    uint8_t v = 9;
    EXPECT_EQ(Read(v), kCm108EndOfFile);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0],
              "Getting value for wire VOLDN: end of file on /dev/hidraw7: the chip was unplugged or its "
              "node removed");
    EXPECT_EQ(chip_.GetState(), ris_Failed);
}

}  // namespace

namespace {

// The access and missing-node errors carry the fix after the system's text,
// whole; others are the system's text alone.
TEST(Cm108Texts, AccessAndMissingNodeErrorsTellTheFix) {
    // ErrorText puts the chip's own path into the access hint and needs no open node.
    TKAVRadioIfcCm108 chip(nullptr, u"/dev/hidraw3", u"/dev/hidraw3");
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {EACCES, "Permission denied (the daemon's user needs read-write access to /dev/hidraw3: a udev rule "
                 "or group membership)"},
        {EPERM, "Operation not permitted (the daemon's user needs read-write access to /dev/hidraw3: a udev "
                "rule or group membership)"},
        {ENOENT, "No such file or directory (the chip's node is listed under /sys/class/hidraw/*/device)"},
        {EIO, "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(A(chip.ErrorText(c.code)), c.text);
    }
}

TEST_F(Cm108Pty, AMissingNodeIsReportedWithItsHint) {
    auto ptt = Make(ist_PTT, "GPIO3", P("hidraw-none"));
    ASSERT_TRUE(ptt);
    // Creating the line succeeds although the node is missing; the error comes with the open,
    // which returns the errno and reports it once with the path in front.
    EXPECT_EQ(ptt->EnsureOpen(0), ENOENT);
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0], "OPEN DEVICE: " + P("hidraw-none") +
                                     ": No such file or directory (the chip's node is listed under "
                                     "/sys/class/hidraw/*/device)");
}

}  // namespace
