/*
 * Tests the interface that uses a path as a signal wire: for normal polarity an existing entry
 * means 1 and an absent one 0, and inversion swaps the two. Output lines create and delete the
 * file, input lines look whether anything stands at the path, and releasing an input puts the path
 * back to its inactive state. Lines come from a shared pool and open their device on first use,
 * while tick values passed by hand drive the retry after a failure. The tests compare the folder's
 * real content with the line's values and the reported texts.
 */
#include "audio/nuv_kav_radio_ifc_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tests/audio/radio_events.h"
#include "tests/support/temp_dir.h"

using namespace nuv;
using namespace nuv::test;

namespace {

class FileLine : public TempDirTest {
protected:
    FileLine() : TempDirTest("radio_file") {}
    std::unique_ptr<TKAVRadioIfcLine> Make(TKAVIfcSignalType kind, const std::string& spec) {
        // Cleared so that a refusal text from an earlier call cannot be taken for this one's.
        error_.clear();
        return CreateRadioIfcLine(nullptr, kind, U(spec), pool_, events_.Info(), events_.Error(),
                                  error_);
    }
    // Declared before the pool so that the event sinks outlive the interfaces that report to them.
    RadioEvents events_;
    UnicodeString error_;
    TKAVRadioIfcPool pool_;
};

TEST_F(FileLine, OutputCreatesAndDeletesByPolarity) {
    struct Case {
        const char* name;
        const char* mode;
        bool afterOpen;  // the file exists once the device is open (inactive)
        bool on;         // ... after value 1
        bool off;        // ... after value 0
    } cases[] = {
        {"normal", "", false, true, false},
        {"inverted", ":INVERTED", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P(std::string("ptt_") + c.name);
        // The "x" fills the wire field, which this type ignores, so that the polarity lands in the
        // fourth field.
        auto ptt = Make(ist_PTT, "FILE:" + path + ":x" + c.mode);
        ASSERT_TRUE(ptt) << A(error_);
        ASSERT_EQ(ptt->EnsureOpen(0), 0);
        // Opening already drives the output to value 0. For an inverted line that means creating
        // the file before any SetValue.
        EXPECT_EQ(Exists(path), c.afterOpen);
        EXPECT_EQ(ptt->SetValue(1, 1), 0);
        EXPECT_EQ(Exists(path), c.on);
        EXPECT_EQ(ptt->SetValue(1, 2), 0);  // again: no error
        EXPECT_EQ(ptt->SetValue(0, 3), 0);
        EXPECT_EQ(Exists(path), c.off);
        EXPECT_EQ(ptt->SetValue(0, 4), 0);  // deleting an absent file is no error
        EXPECT_EQ(Exists(path), c.off);
    }
    EXPECT_TRUE(events_.errors.empty());
}

// A keyed transmitter must not stay keyed when the device closes or the
// daemon stops: closing leaves the line inactive in both polarities.
TEST_F(FileLine, ClosingLeavesTheOutputInactive) {
    struct Case {
        const char* name;
        const char* mode;
        bool inactiveExists;
    } cases[] = {{"normal", "", false}, {"inverted", "INVERTED", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P(std::string("key_") + c.name);
        TKAVRadioIfcPool pool;
        UnicodeString error;
        // With an empty mode the spec ends in "::": both the wire and polarity fields are empty,
        // and the polarity falls back to normal.
        auto ptt = CreateRadioIfcLine(nullptr, ist_PTT, U("FILE:" + path + "::" + c.mode),
                                      pool, events_.Info(), events_.Error(), error);
        ASSERT_TRUE(ptt) << A(error);
        ptt->SetValue(1, 0);
        // Being keyed is the opposite of the inactive state, so one comparison serves both
        // polarities.
        EXPECT_NE(Exists(path), c.inactiveExists);  // keyed
        ptt->CloseDevice();
        EXPECT_EQ(Exists(path), c.inactiveExists);

        // CloseDevice is not final; the next SetValue opens the device again. This keys the line
        // once more for the second way of closing.
        ptt->SetValue(1, 10);  // opens again and keys
        EXPECT_NE(Exists(path), c.inactiveExists);
        ptt.reset();  // the last line goes: the device closes
        EXPECT_EQ(Exists(path), c.inactiveExists);

        // The pool still holds the interface with its wire marked as used, although no line is
        // left. The refused attach must not touch the file either.
        auto again = CreateRadioIfcLine(nullptr, ist_LIGHT, U("FILE:" + path), pool, events_.Info(),
                                        events_.Error(), error);
        EXPECT_FALSE(again);  // the wire stays used for the interface's lifetime
        EXPECT_EQ(Exists(path), c.inactiveExists);
        pool.FreeAll();
        unlink(path.c_str());
    }
}

// The entry itself counts, not what it leads to: the dangling link at the end reads 1, which a
// check that follows links would miss.
TEST_F(FileLine, InputFollowsAnyEntryAtThePath) {
    const std::string path = P("cos");
    auto cos = Make(ist_COS, "FILE:" + path);
    ASSERT_TRUE(cos);
    uint8_t v = 9;
    ASSERT_EQ(cos->GetValue(0, 0, v), 0);
    EXPECT_EQ(v, 0);
    Put(path, "");
    ASSERT_EQ(cos->GetValue(0, 1, v), 0);
    EXPECT_EQ(v, 1);
    // Each kind of entry is removed before the next is made, since mkdir and symlink fail on an
    // occupied path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a folder counts too
    ASSERT_EQ(cos->GetValue(0, 2, v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    ASSERT_EQ(symlink(P("nowhere").c_str(), path.c_str()), 0);  // and a dangling link
    ASSERT_EQ(cos->GetValue(0, 3, v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(events_.errors.empty());
}

TEST_F(FileLine, ReleasingAnInputMakesItInactive) {
    struct Case {
        const char* name;
        const char* mode;
        // File presence before and after Release. An inverted line with no file reads 1, so
        // Release has to create the file to bring it to 0.
        bool before;
        bool after;
    } cases[] = {
        {"normal deletes", "", true, false},
        {"normal, absent", "", false, false},
        {"inverted creates", ":INVERTED", false, true},
        {"inverted, present", ":INVERTED", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P("cos" + std::to_string(n++));
        if (c.before) Put(path, "x");
        // An inverted mode brings its own colon, giving path::INVERTED with an empty wire field.
        auto cos = Make(ist_COS, "FILE:" + path + ":" + c.mode);
        ASSERT_TRUE(cos);
        // Called on a line that has not been read or opened, so Release has to work without an
        // earlier EnsureOpen.
        cos->Release();
        EXPECT_EQ(Exists(path), c.after);
        // Deleting an absent file and creating a present one both count as success.
        EXPECT_EQ(cos->Ifc()->GetLastError(), 0);
        uint8_t v = 9;
        ASSERT_EQ(cos->GetValue(0, 0, v), 0);
        EXPECT_EQ(v, 0);
    }
    EXPECT_TRUE(events_.errors.empty());
}

TEST_F(FileLine, ReleaseFailureIsReportedWithThePath) {
    const std::string path = P("cosdir");
    // A folder reads as an active input, but deleting it as a file fails, which makes Release fail
    // on demand.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    auto cos = Make(ist_COS, "FILE:" + path);
    ASSERT_TRUE(cos);
    cos->Release();
    ASSERT_EQ(events_.errors.size(), 1u);
    // The code for unlinking a folder differs between systems, so it is taken from the interface
    // and only required to be nonzero.
    const int err = cos->Ifc()->GetLastError();
    EXPECT_NE(err, 0);
    EXPECT_EQ(events_.errors[0], "Error [" + std::to_string(err) + "] of deleting file \"" + path +
                                     "\": " + std::strerror(err));
}

TEST_F(FileLine, SecondLineOnTheSamePathIsRefused) {
    const std::string path = P("x");
    auto ptt = Make(ist_PTT, "FILE:" + path);
    ASSERT_TRUE(ptt);
    // The path is the device key, so both specs reach the same interface, whose one wire is taken
    // whatever the direction.
    EXPECT_FALSE(Make(ist_LIGHT, "FILE:" + path));
    EXPECT_EQ(A(error_), "WRITE: wire \"FILE:" + path + "::NORMAL\": Wire already used on the device");
    EXPECT_FALSE(Make(ist_COS, "FILE:" + path + ":any:1"));
    // The text shows the polarity as parsed, not as typed: "1" becomes INVERTED, and an omitted
    // one NORMAL above.
    EXPECT_EQ(A(error_), "READ: wire \"FILE:" + path + ":any:INVERTED\": Wire already used on the device");
}

// The folder may be shared: a link planted at the path is never written
// through, and the error says why.
TEST_F(FileLine, PlantedLinkIsRefused) {
    const std::string victim = P("victim");
    Put(victim, "keep me");
    struct Case {
        const char* name;
        const char* mode;
        // The value whose active side is a present file: 1 for normal. An inverted line wants the
        // file at 0, which opening already asks for.
        uint8_t value;  // keys: creation wanted
    } cases[] = {{"normal, keyed", "", 1}, {"inverted, opened", ":INVERTED", 0}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P("ptt" + std::to_string(n++));
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        events_.Clear();
        auto ptt = Make(ist_PTT, "FILE:" + path + ":" + c.mode);
        ASSERT_TRUE(ptt);
        // The result is not checked, because the two cases can fail at different steps, opening or
        // writing; the error event is what they share.
        ptt->SetValue(c.value, 0);
        ASSERT_EQ(events_.errors.size(), 1u);
        // A search instead of a full comparison, since the text before "Error" depends on the step
        // that failed.
        EXPECT_NE(events_.errors[0].find("Error [" + std::to_string(ELOOP) + "] of creating file \"" +
                                         path + "\""),
                  std::string::npos)
            << events_.errors[0];
        EXPECT_NE(events_.errors[0].find("a symbolic link stands at that path"), std::string::npos);
        EXPECT_EQ(ptt->Ifc()->GetState(), ris_Failed);
        EXPECT_EQ(Get(victim), "keep me");
    }
}

TEST_F(FileLine, MissingFolderFailsAndIsRetried) {
    const std::string path = P("nodir/ptt");
    auto ptt = Make(ist_PTT, "FILE:" + path);
    ASSERT_TRUE(ptt);
    // Opening passes, as a normal line only needs the file absent. The write then fails with the
    // interface's own code, while the errno, 2, appears in the text.
    EXPECT_EQ(ptt->SetValue(1, 100), kFileIfcFailed);
    ASSERT_EQ(events_.errors.size(), 1u);
    EXPECT_EQ(events_.errors[0], "Setting value for wire " + path + ": Error [2] of creating file \"" +
                                     path + "\": No such file or directory");
    ASSERT_EQ(mkdir(P("nodir").c_str(), 0700), 0);
    // 3099 - 100 = 2999, one millisecond short, so the folder's return goes unnoticed.
    ptt->Ifc()->Poll(3099);
    EXPECT_FALSE(Exists(path));
    ptt->Ifc()->Poll(3100);  // reopened: the kept value is applied
    EXPECT_TRUE(Exists(path));
    ASSERT_EQ(events_.infos.size(), 1u);
    EXPECT_EQ(events_.infos[0], "Device is successfully reopened: " + path);
    ptt.reset();
    EXPECT_FALSE(Exists(path));
}

TEST(FileWires, OneWireBothWays) {
    TKAVRadioIfcFILE f(nullptr, u"/tmp/x", u"/tmp/x");
    TKAVIfcWires w;
    f.GetInputWires(w);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(A(w[0].Name), "FILE");
    // 3 joins the read flag 1 and the write flag 2, so one wire serves as input or output.
    EXPECT_EQ(w[0].Flags, 3);
    // Messages name the wire by its path, while the wire table uses the fixed name FILE.
    EXPECT_EQ(A(f.WireName(0)), "/tmp/x");
    EXPECT_EQ(f.ErrorText(0), UnicodeString());
}

}  // namespace
