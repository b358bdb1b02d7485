/*
 * Drives the signaler, which holds one line per signal kind plus a list of static output lines,
 * against real files and pseudo terminals. A FILE output is visible from outside: a normal wire is
 * active while its file exists, an inverted one while it is absent. The tests set lines, then look
 * at the folder or the bytes received, and read the recorder for errors, reopenings and changes.
 * Ticks are passed in by hand, so retry times are exact.
 */
#include "audio/nuv_kav_signaler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "audio/nuv_kav_radio_ifc_file.h"
#include "tests/audio/radio_events.h"
#include "tests/support/pty.h"
#include "tests/support/raised.h"
#include "tests/support/temp_dir.h"

using namespace nuv;
using namespace nuv::test;

namespace {

class Signaler : public TempDirTest {
protected:
    Signaler() : TempDirTest("radio_signaler") {}
    void SetUp() override {
        TempDirTest::SetUp();
        sig_ = std::make_unique<TKAVSignaler>();
        // Connected before any line exists, so reports from the first opening are recorded too.
        sig_->OnIfcInfo = events_.Info();
        sig_->OnIfcError = events_.Error();
        sig_->OnLineChange = events_.Change();
    }
    void TearDown() override {
        // Destroying the signaler closes its devices and still changes files, so it has to go
        // before the base class ends the temporary folder.
        sig_.reset();
        TempDirTest::TearDown();
    }
    bool Line(TKAVIfcSignalType kind, const std::string& spec) {
        // Start without old text, so an error found later belongs to this call.
        error_.clear();
        return sig_->CreateLine(nullptr, kind, U(spec), error_);
    }

    RadioEvents events_;
    UnicodeString error_;
    std::unique_ptr<TKAVSignaler> sig_;
};

TEST_F(Signaler, RefusedLineKeepsTheOldOne) {
    const std::string ptt = P("ptt");
    ASSERT_TRUE(Line(ist_PTT, "FILE:" + ptt));
    // The replacement is tried while the old line is still in place, so asking for the same wire
    // again collides with it.
    EXPECT_FALSE(Line(ist_PTT, "FILE:" + ptt));  // the very wire the old line holds
    EXPECT_EQ(A(error_), "WRITE: wire \"FILE:" + ptt + "::NORMAL\": Wire already used on the device");
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    EXPECT_FALSE(Line(ist_PTT, "CM108:" + pty.Path() + ":XYZ"));
    EXPECT_EQ(A(error_),
              "WRITE: wire \"CM108:" + pty.Path() + ":XYZ:NORMAL\": Wire not found on the device");
    // An unknown interface type raises, unlike the wire errors above, which return false with a
    // text.
    EXPECT_EQ(MessageOf([&] { Line(ist_PTT, "NOPE:/dev/x"); }),
              "Invalid radio interface type: \"NOPE\"");

    // After three failed attempts the first line must still be there and still work.
    EXPECT_TRUE(sig_->HasLine(ist_PTT));
    EXPECT_EQ(sig_->SetLine(ist_PTT, 1, 0), 0);
    EXPECT_TRUE(Exists(ptt));
    ASSERT_EQ(events_.changes.size(), 0u);  // a write is no change report
}

TEST_F(Signaler, NewLineReplacesTheOld) {
    const std::string first = P("ptt1"), second = P("ptt2");
    ASSERT_TRUE(Line(ist_PTT, "FILE:" + first));
    sig_->SetLine(ist_PTT, 1, 0);
    ASSERT_TRUE(Exists(first));
    ASSERT_TRUE(Line(ist_PTT, "FILE:" + second));
    EXPECT_FALSE(Exists(first));  // the old line went, and its device closed inactive
    sig_->SetLine(ist_PTT, 1, 1);
    EXPECT_TRUE(Exists(second));
    EXPECT_EQ(A(sig_->GetLineInfo(ist_PTT).DeviceKey), second);
}

TEST_F(Signaler, StaticListsMakeTheirLinesAndRecords) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    const std::string s1 = P("s1"), s2 = P("s2"), s3 = P("s3");
    TKAVIfcErrorList errors;
    // The blank entry between the semicolons gives no record, and the space behind the last path
    // is trimmed.
    sig_->CreateStaticLines(nullptr, U("FILE:" + s1 + "; ; FILE:" + s2 + " "), errors);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(A(errors[0].Spec), "FILE:" + s1);
    EXPECT_EQ(A(errors[1].Spec), "FILE:" + s2);
    EXPECT_TRUE(errors[0].Error.empty());
    EXPECT_TRUE(errors[1].Error.empty());
    EXPECT_EQ(sig_->StaticLineCount(), 2);

    // Added behind the existing ones; a bad wire gives its record an error.
    sig_->CreateStaticLines(nullptr, U("FILE:" + s3 + ";CM108:" + pty.Path() + ":VOLUP"), errors);
    // The error list is started anew by each call, while the lines add up: two records here, but
    // three lines, since the refused one is not kept.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].Error.empty());
    EXPECT_EQ(A(errors[1].Error), "WRITE: wire \"CM108:" + pty.Path() +
                                      ":VOLUP:NORMAL\": Invalid access to wire on the device");
    EXPECT_EQ(sig_->StaticLineCount(), 3);
    // Static lines are numbered in order of creation, so the third one is at index 2.
    EXPECT_EQ(A(sig_->GetStaticLineInfo(2).DeviceKey), s3);

    sig_->SetStaticLines(1, 0);
    EXPECT_TRUE(Exists(s1) && Exists(s2) && Exists(s3));
    sig_->FreeStaticLines();
    EXPECT_EQ(sig_->StaticLineCount(), 0);
    EXPECT_FALSE(Exists(s1) || Exists(s2) || Exists(s3));
}

TEST_F(Signaler, StaticSpecErrorKeepsTheLinesBeforeIt) {
    const std::string s1 = P("s1"), s2 = P("s2");
    TKAVIfcErrorList errors;
    EXPECT_EQ(MessageOf([&] {
                  sig_->CreateStaticLines(nullptr, U("FILE:" + s1 + ";BAD;FILE:" + s2), errors);
              }),
              "Invalid radio interface configuration: \"BAD\"");
    // A spec that cannot be parsed raises and ends the list there: the first line stays, the third
    // entry is never reached. A bad wire, as in the test before, costs just its own entry.
    EXPECT_EQ(sig_->StaticLineCount(), 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(A(errors[0].Spec), "FILE:" + s1);
}

TEST_F(Signaler, EscapedSemicolonStaysInTheSpec) {
    const std::string path = P("a;b");
    TKAVIfcErrorList errors;
    // The string holds one backslash before the semicolon. Without the escape the list would split
    // into two entries; with it a single file named a;b is used, and the backslash is gone.
    sig_->CreateStaticLines(nullptr, U("FILE:" + P("a") + "\\;b"), errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].Error.empty());
    sig_->SetStaticLines(1, 0);
    EXPECT_TRUE(Exists(path));
}

TEST_F(Signaler, AllLinesOffLeavesCarrierSenseAlone) {
    const std::string ptt = P("ptt"), light = P("light"), conn = P("conn"), cos = P("cos"),
                      st = P("st");
    ASSERT_TRUE(Line(ist_PTT, "FILE:" + ptt));
    ASSERT_TRUE(Line(ist_LIGHT, "FILE:" + light));
    ASSERT_TRUE(Line(ist_CONNECT, "FILE:" + conn));
    ASSERT_TRUE(Line(ist_COS, "FILE:" + cos + "::INVERTED"));
    TKAVIfcErrorList errors;
    sig_->CreateStaticLines(nullptr, U("FILE:" + st), errors);
    for (TKAVIfcSignalType k : {ist_PTT, ist_LIGHT, ist_CONNECT}) sig_->SetLine(k, 1, 0);
    sig_->SetStaticLines(1, 0);
    // The text serves as a marker. If this line were switched off like an output, the inverted
    // wire would be driven by creating the file, and the text would show a rewrite.
    Put(cos, "carrier off");  // inverted: present means off

    sig_->AllLinesOff(10);
    EXPECT_FALSE(Exists(ptt) || Exists(light) || Exists(conn) || Exists(st));
    EXPECT_EQ(Get(cos), "carrier off");
    EXPECT_FALSE(sig_->ReadLine(ist_COS, 0, 11));
    EXPECT_TRUE(events_.errors.empty());
}

// PTT keyed while its device is failed is driven by the first health check
// 3000 ms after the failure, also across the tick wrap.
TEST_F(Signaler, KeyedWhileFailedIsDrivenAfterTheReopen) {
    // The second start lies 256 ticks before the 32-bit wrap, so t0 + 2999 comes out as 2743 and
    // t0 + 3000 as 2744. A plain comparison of ticks would fail here; the elapsed time has to be
    // an unsigned difference.
    for (uint32_t t0 : {5000u, 0xFFFFFF00u}) {
        SCOPED_TRACE(t0);
        // Both rounds share one fixture, so the counts below need an empty recorder.
        events_.Clear();
        const std::string folder = P("run" + std::to_string(t0));
        const std::string ptt = folder + "/ptt";
        ASSERT_TRUE(Line(ist_PTT, "FILE:" + ptt));
        EXPECT_EQ(sig_->SetLine(ist_PTT, 1, t0), kFileIfcFailed);  // no folder yet
        ASSERT_EQ(events_.errors.size(), 1u);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // The folder exists by now, but the waiting time is not over: the call stores the value
        // and returns 0 without trying the device again.
        EXPECT_EQ(sig_->SetLine(ist_PTT, 1, t0 + 100), 0);  // kept
        sig_->PollDevices(t0 + 2999);
        EXPECT_FALSE(Exists(ptt));
        sig_->PollDevices(t0 + 3000);
        EXPECT_TRUE(Exists(ptt));
        // One report for the reopening and one change for the late drive, which tells the listener
        // that PTT became active at this moment and not when it was asked for.
        ASSERT_EQ(events_.infos.size(), 1u);
        ASSERT_EQ(events_.changes.size(), 1u);
        EXPECT_EQ(events_.changes[0], std::make_pair(int(ist_PTT), 1));
        // Gives up the line so the next round starts without one, and must leave the wire
        // inactive.
        sig_->FreeLine(ist_PTT);
        EXPECT_FALSE(Exists(ptt));
    }
}

TEST_F(Signaler, AbsentKindsDoNothing) {
    // With no line of that kind even the highest level reads as off, and setting one returns 0 as
    // if it had worked.
    EXPECT_FALSE(sig_->ReadLine(ist_COS, 32767, 0));
    EXPECT_EQ(sig_->SetLine(ist_PTT, 1, 0), 0);
    EXPECT_FALSE(sig_->HasLine(ist_LIGHT));
    sig_->ReleaseLine(ist_COS);
    sig_->RefreshLine(ist_PTT);
    sig_->OpenCloseAll(true, 0);
    sig_->PollDevices(0);
    sig_->AllLinesOff(0);
    EXPECT_TRUE(events_.errors.empty());
    EXPECT_TRUE(events_.changes.empty());
}

TEST_F(Signaler, ReadLinePassesTheLevel) {
    ASSERT_TRUE(Line(ist_COS, "VOX:300"));
    // One below the threshold and then the threshold itself, which shows that the level reaches
    // the line unchanged.
    EXPECT_FALSE(sig_->ReadLine(ist_COS, 299, 0));
    EXPECT_TRUE(sig_->ReadLine(ist_COS, 300, 1));
}

TEST_F(Signaler, SharedChipIsPolledOncePerLine) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(Line(ist_PTT, "CM108:" + pty.Path() + ":GPIO3"));
    ASSERT_TRUE(Line(ist_LIGHT, "CM108:" + pty.Path() + ":GPIO1"));
    sig_->SetLine(ist_PTT, 1, 0);
    // GPIO3 is bit 2 of the mask, hence 0x04; one report is 5 bytes long.
    EXPECT_EQ(pty.Receive(5), Cm108Report(0x04, true));
    sig_->PollDevices(1);
    // Both lines sit on one chip and each has it polled, so the same report comes twice, 10 bytes
    // in all. GPIO1 was never set, so its bit stays out of the mask.
    EXPECT_EQ(pty.Receive(10), Cm108Report(0x04, true) + Cm108Report(0x04, true));
    EXPECT_TRUE(pty.Quiet());

    sig_->RefreshLine(ist_PTT);  // re-drive: the last value again, reported as a change
    EXPECT_EQ(pty.Receive(5), Cm108Report(0x04, true));
    // The single entry comes from the refresh; the SetLine above reported none.
    ASSERT_EQ(events_.changes.size(), 1u);
    EXPECT_EQ(events_.changes[0], std::make_pair(int(ist_PTT), 1));

    // Closing and opening act on the devices alone: the lines stay and can be asked for their
    // state afterwards.
    sig_->OpenCloseAll(false, 2);
    EXPECT_FALSE(sig_->GetLineInfo(ist_PTT).Opened);
    sig_->OpenCloseAll(true, 3);
    EXPECT_TRUE(sig_->GetLineInfo(ist_LIGHT).Opened);
    EXPECT_TRUE(events_.infos.empty());  // opening from closed is no reopening
    EXPECT_TRUE(events_.errors.empty());
}

TEST_F(Signaler, DestroyingLeavesOutputsInactive) {
    const std::string ptt = P("ptt"), st = P("st");
    ASSERT_TRUE(Line(ist_PTT, "FILE:" + ptt));
    TKAVIfcErrorList errors;
    // With inverted polarity the active state is no file and the inactive state is a file, so the
    // two outputs must end up opposite to each other.
    sig_->CreateStaticLines(nullptr, U("FILE:" + st + "::INVERTED"), errors);
    sig_->SetLine(ist_PTT, 1, 0);
    sig_->SetStaticLines(1, 0);
    EXPECT_TRUE(Exists(ptt));
    EXPECT_FALSE(Exists(st));
    // Destruction alone has to bring the outputs to rest, with no AllLinesOff before it. TearDown
    // resets the pointer again, which does nothing once it is null.
    sig_.reset();
    EXPECT_FALSE(Exists(ptt));
    EXPECT_TRUE(Exists(st));
}

}  // namespace
