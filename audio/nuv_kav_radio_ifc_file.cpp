/*
 * Maps one line to the existence of a path. AttachWire fixes direction and polarity, and opening,
 * writing, releasing and closing all act on these two, so it has to come before them. State
 * changes are made by creating an empty file or unlinking it. Failures leave their text in
 * LastErrorText_, which ErrorText returns for a nonzero code.
 */
#include "audio/nuv_kav_radio_ifc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/nuv_fileutils.h"

namespace nuv {

TKAVRadioIfcFILE::TKAVRadioIfcFILE(TKAVRadioIfcOwner* owner, const UnicodeString& device,
                                   const UnicodeString& deviceKey)
    : TKAVRadioIfc(owner, rit_FILE, device, deviceKey, device), Path_(RadioDevicePath(deviceKey)) {}

// Done here because virtual calls made from the base destructor no longer reach this class's
// overrides.
TKAVRadioIfcFILE::~TKAVRadioIfcFILE() { CloseOnDestroy(); }

// An entry that already exists is no error: without O_EXCL a regular file is just truncated. A
// symbolic link as the last path component fails with ELOOP, which CreateErrorText explains.
int32_t TKAVRadioIfcFILE::CreateEmpty() const {
    // O_NONBLOCK: a FIFO at the path must not hang the engine.
    const int fd = ::open(Path_.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          0666);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

AnsiString TKAVRadioIfcFILE::CreateErrorText(int32_t code) const {
    AnsiString text = FormatFileCreateError(code, Path_);
    if (code == ELOOP) text += " (a symbolic link stands at that path; links are not followed)";
    return text;
}

void TKAVRadioIfcFILE::MakeInactive() const {
    if (Inverted_)
        (void)CreateEmpty();
    else
        (void)::unlink(Path_.c_str());
}

// An inverted output is inactive while its file exists, so the file is created here, and the open
// fails if that cannot be done.
int32_t TKAVRadioIfcFILE::DoOpen() {
    if (!Output_ || !Inverted_) return 0;
    const int32_t code = CreateEmpty();
    if (code == 0) return 0;
    LastErrorText_ = SystemCharsetToUnicode(CreateErrorText(code));
    return kFileIfcFailed;
}

int32_t TKAVRadioIfcFILE::DoClose() {
    if (Output_) MakeInactive();
    return 0;
}

int32_t TKAVRadioIfcFILE::Check() {
    uint8_t value = 0;
    return GetWire(0, 0, value);
}

void TKAVRadioIfcFILE::GetInputWires(TKAVIfcWires& wires) const {
    wires.assign(1, TKAVIfcWireRecord{u"FILE", kWireFlagRead | kWireFlagWrite});
}

void TKAVRadioIfcFILE::GetOutputWires(TKAVIfcWires& wires) const { GetInputWires(wires); }

UnicodeString TKAVRadioIfcFILE::ErrorText(int32_t code) const {
    return code == 0 ? UnicodeString() : LastErrorText_;
}

int32_t TKAVRadioIfcFILE::SetWire(int32_t, uint8_t value) {
    // Active means present for normal polarity and absent for inverted: value 1 creates the file
    // when not inverted and deletes it when inverted, and value 0 does the reverse.
    if ((value != 0) != Inverted_) {
        const int32_t code = CreateEmpty();
        if (code == 0) return 0;
        LastErrorText_ = SystemCharsetToUnicode(CreateErrorText(code));
        return kFileIfcFailed;
    }
    // A file that is already gone counts as success, so the same value can be set repeatedly.
    if (::unlink(Path_.c_str()) == 0 || errno == ENOENT) return 0;
    LastErrorText_ = SystemCharsetToUnicode(FormatFileDeleteError(errno, Path_));
    return kFileIfcFailed;
}

int32_t TKAVRadioIfcFILE::GetWire(int32_t, int32_t, uint8_t& value) {
    struct stat st{};
    // lstat looks at the link itself, so a dangling link counts as existing.
    const bool exists = ::lstat(Path_.c_str(), &st) == 0;
    value = exists != Inverted_ ? 1 : 0;
    return 0;
}

void TKAVRadioIfcFILE::ReleaseWire(int32_t) {
    // An output is put at rest by DoClose instead.
    if (Output_) return;
    int32_t code = 0;
    AnsiString text;
    if (Inverted_) {
        code = CreateEmpty();
        if (code == EEXIST) code = 0;
        if (code != 0) text = CreateErrorText(code);
    } else {
        code = ::unlink(Path_.c_str()) == 0 ? 0 : errno;
        if (code == ENOENT) code = 0;
        if (code != 0) text = FormatFileDeleteError(code, Path_);
    }
    SetLastError(code);
    if (code == 0) return;
    LastErrorText_ = SystemCharsetToUnicode(text);
    ReportError(LastErrorText_);
}

int32_t TKAVRadioIfcFILE::AttachWire(uint8_t direction, const UnicodeString&,
                                     TKAVWireInvertedMode polarity, const UnicodeString&,
                                     const UnicodeString&, int32_t& index) {
    if (Attached_) return kWireAlreadyUsed;
    Output_ = direction == kWireDirectionWrite;
    Inverted_ = polarity == wim_INVERTED;
    Attached_ = true;
    index = 0;
    return kWireOk;
}

}  // namespace nuv
