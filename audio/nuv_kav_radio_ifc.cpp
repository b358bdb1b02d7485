/*
 * Turns a colon-separated spec into a line, which is one wire of a device interface that several
 * lines may share. CreateRadioIfcLine parses the spec, finds or makes the interface in the pool
 * and attaches the wire. The line holds a plain pointer to its interface and the interface lists
 * its lines, so each unhooks itself from the other when destroyed. Using a line opens a closed
 * device on demand; a wire error closes it, marks it failed and reports it, and later calls retry
 * after an interval.
 */
#include "audio/nuv_kav_radio_ifc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/nuv_kav_radio_ifc_cm108.h"
#include "audio/nuv_kav_radio_ifc_com.h"
#include "audio/nuv_kav_radio_ifc_ctrl.h"
#include "audio/nuv_kav_radio_ifc_file.h"
#include "audio/nuv_kav_radio_ifc_vox.h"
#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_str_split.h"
#include "net/nuv_kav_texts.h"

namespace nuv {

namespace {

[[noreturn]] void RaiseText(const UnicodeString& text) {
    throw Exception(UnicodeToSystemCharset(text));
}

[[noreturn]] void RaiseQuoted(const UnicodeString& message, const UnicodeString& what) {
    RaiseText(message + u": \"" + what + u"\"");
}

// The type is the index into KAVRadioIfcTypes, so the bound must move along if a kind is added
// after rit_CM108.
UnicodeString TypeText(TKAVRadioIfcType type) {
    return type <= rit_CM108 ? UnicodeString(KAVRadioIfcTypes[type].Name) : UnicodeString();
}

// With the type in front, two kinds that name the same device get separate pool entries.
UnicodeString PoolKey(const UnicodeString& typeName, const UnicodeString& deviceKey) {
    return typeName + u"|" + deviceKey;
}

}  // namespace

UnicodeString WireResultText(int32_t code) {
    switch (code) {
        case kWireOk: return u"ok";
        case kWireDeviceNotFound: return u"Device not found";
        case kWireNotImplemented: return u"Not implemented";
        case kWireNotFound: return u"Wire not found on the device";
        case kWireAlreadyUsed: return u"Wire already used on the device";
        case kWireInvalidAccess: return u"Invalid access to wire on the device";
        default: throw Exception("unknown error code");
    }
}

UnicodeString SystemErrorTextU(int32_t code) {
    char buf[256];
    // This form of strerror_r returns the text and may leave buf untouched, so the returned
    // pointer is used and not buf.
    return SystemCharsetToUnicode(::strerror_r(code, buf, sizeof buf));
}

AnsiString RadioDevicePath(const UnicodeString& device) { return UnicodeToSystemCharset(device); }

// ---- Spec text ----------------------------------------------------------------

TKAVRadioIfcSpec ParseRadioIfcSpec(const UnicodeString& spec) {
    // Type and device are required; wire, mode and the two extras may be left off the end.
    const int32_t count = CountEscapedFields(spec, u':', u'\\');
    if (count < 2) RaiseQuoted(MsgInvalidRadioInterfaceConfiguration(), spec);
    // Fields count from 1, and one beyond the end reads as empty. Escapes are removed after the
    // split, so "a\:b" stays one field and becomes "a:b"; removing them first would cut it in two.
    auto field = [&](int32_t n) {
        UnicodeString f;
        if (n > count || !ExtractEscapedField(spec, u':', u'\\', n, f)) return UnicodeString();
        return TrimU(RemoveEscapes(f, u'\\'));
    };
    TKAVRadioIfcSpec out;
    UnicodeString typeText;
    // Unlike the other fields the type is not trimmed here, so blanks around it reach
    // ParseRadioIfcType.
    ExtractEscapedField(spec, u':', u'\\', 1, typeText);
    typeText = RemoveEscapes(typeText, u'\\');
    out.Type = ParseRadioIfcType(typeText);
    if (out.Type == rit_UNKNOWN) RaiseQuoted(MsgInvalidRadioInterfaceType(), typeText);
    out.Device = field(2);
    out.WireName = field(3);
    const UnicodeString mode = field(4);
    // An empty mode leaves the polarity at the default of the spec record; only a non-empty
    // unknown one raises.
    if (!mode.empty() && !ParseWireInvertedMode(mode, out.Polarity))
        RaiseQuoted(MsgInvalidWireMode(), mode);
    out.Extra1 = field(5);
    out.Extra2 = field(6);
    return out;
}

// ---- Interface ------------------------------------------------------------------

TKAVRadioIfc::TKAVRadioIfc(TKAVRadioIfcOwner* owner, TKAVRadioIfcType type,
                           const UnicodeString& device, const UnicodeString& deviceKey,
                           const UnicodeString& deviceName)
    : Owner(owner),
      IfcType(type),
      TypeName(TypeText(type)),
      Device(device),
      DeviceKey(deviceKey),
      DeviceName(deviceName) {}

TKAVRadioIfc::~TKAVRadioIfc() {
    // Lines normally go first; one that outlives its interface must not
    // reach it through a stale pointer.
    for (TKAVRadioIfcLine* line : Lines_) line->Ifc_ = nullptr;
}

// Closing for use during destruction, since the base destructor does not close the device. An
// error from DoClose is swallowed because nothing may leave a noexcept function, and the state
// becomes closed either way.
void TKAVRadioIfc::CloseOnDestroy() noexcept {
    if (State_ != ris_Open) return;
    try {
        DoClose();
    } catch (...) {
    }
    State_ = ris_Closed;
}

void TKAVRadioIfc::GetInputWires(TKAVIfcWires& wires) const { wires.clear(); }
void TKAVRadioIfc::GetOutputWires(TKAVIfcWires& wires) const { wires.clear(); }
void TKAVRadioIfc::ReleaseWire(int32_t) {}

UnicodeString TKAVRadioIfc::OpenErrorText() const {
    return u"OPEN DEVICE: " + DeviceKey + u": " + ErrorText(LastError_);
}

// The failed state and its tick are stored before the report, because ReportError throws when no
// handler is set. The tick starts the retry interval that Reopen checks.
void TKAVRadioIfc::Open(uint32_t now) {
    if (State_ == ris_Open) return;
    LastError_ = DoOpen();
    if (LastError_ == 0) {
        State_ = ris_Open;
        return;
    }
    FailTick_ = now;
    State_ = ris_Failed;
    ReportError(OpenErrorText());
}

// A failed interface also becomes closed, which drops the retry wait: the next Reopen opens it at
// once.
void TKAVRadioIfc::Close() {
    if (State_ == ris_Open) DoClose();
    State_ = ris_Closed;
}

// DoClose runs without a state check because Poll and ReportWireFailure come here after finding
// the device open.
void TKAVRadioIfc::MarkFailed(uint32_t now) {
    DoClose();
    FailTick_ = now;
    State_ = ris_Failed;
}

void TKAVRadioIfc::Poll(uint32_t now) {
    if (State_ == ris_Open) {
        const int32_t code = Check();
        if (code != 0) {
            // Marked failed before the report, so that a raising report (no
            // OnError) never leaves the device marked open.
            const UnicodeString text = ErrorText(code);
            MarkFailed(now);
            ReportError(text);
        }
    }
    // After a failure just marked above, the elapsed time is 0, so the retry waits for a later
    // poll. A closed device is not opened by polling; that takes a line that uses it.
    if (State_ == ris_Failed) Reopen(now);
}

void TKAVRadioIfc::Reopen(uint32_t now) {
    switch (State_) {
        case ris_Open: return;
        case ris_Closed: Open(now); return;
        case ris_Failed:
            // A retry that fails goes through Open again, which renews FailTick_ and reports once
            // more, so a missing device is reported about once per interval at most.
            if (TickElapsed(FailTick_, now) < kRadioIfcRetryIntervalMs) return;
            Open(now);
            if (State_ != ris_Open) return;
            // Lines then send their last value again, as the device may have lost it during the
            // outage. The search before each Refresh skips lines that a handler destroyed
            // meanwhile, whose pointers are still in the copy.
            ReportInfo(u"Device is successfully reopened: " + DeviceKey);
            // A copy: a change handler may add or remove lines.
            for (TKAVRadioIfcLine* line : std::vector<TKAVRadioIfcLine*>(Lines_))
                if (std::find(Lines_.begin(), Lines_.end(), line) != Lines_.end()) line->Refresh();
            return;
    }
}

// Asking can itself open the device, report an error or, without an error handler, throw.
bool TKAVRadioIfc::IsReady(uint32_t now) {
    Reopen(now);
    return IsOpen();
}

void TKAVRadioIfc::AddLine(TKAVRadioIfcLine* line) {
    if (std::find(Lines_.begin(), Lines_.end(), line) == Lines_.end()) Lines_.push_back(line);
}

// The last line to leave closes an open device, but the interface object stays in its pool and can
// be opened again by a new line. A failed interface stays failed, with its retry wait.
void TKAVRadioIfc::RemoveLine(TKAVRadioIfcLine* line) {
    Lines_.erase(std::remove(Lines_.begin(), Lines_.end(), line), Lines_.end());
    if (Lines_.empty() && State_ == ris_Open) {
        DoClose();
        State_ = ris_Closed;
    }
}

// Without a handler the error becomes an exception, so callers must finish their state changes
// before calling this. Info texts are simply dropped in that case.
void TKAVRadioIfc::ReportError(const UnicodeString& text) {
    if (!OnError) RaiseText(text);
    OnError(text);
}

void TKAVRadioIfc::ReportInfo(const UnicodeString& text) {
    if (OnInfo) OnInfo(text);
}

// ---- Tabled kinds ------------------------------------------------------------------

TKAVRadioIfcTabled::TKAVRadioIfcTabled(TKAVRadioIfcOwner* owner, TKAVRadioIfcType type,
                                       const UnicodeString& device,
                                       const UnicodeString& deviceKey,
                                       const TKAVIfcWireCmdRec* table, int32_t count)
    : TKAVRadioIfc(owner, type, device, deviceKey, device),
      Table_(table),
      Count_(count),
      Used_(static_cast<size_t>(count), 0),
      Inverted_(static_cast<size_t>(count), 0) {}

void TKAVRadioIfcTabled::GetInputWires(TKAVIfcWires& wires) const {
    wires.clear();
    for (int32_t i = 0; i < Count_; ++i) {
        const TKAVIfcWireCmdRec& w = Table_[i];
        wires.push_back({w.Name, static_cast<uint8_t>((w.Readable ? kWireFlagRead : 0) |
                                                      (w.Writable ? kWireFlagWrite : 0))});
    }
}

// Both directions return the full table; the read and write flags tell which wires suit.
void TKAVRadioIfcTabled::GetOutputWires(TKAVIfcWires& wires) const { GetInputWires(wires); }

int32_t TKAVRadioIfcTabled::SetWire(int32_t index, uint8_t value) {
    if (!ValidIndex(index) || !Table_[index].Writable) return EINVAL;
    // The comparison acts as an exclusive or: value 1 on an inverted wire writes false, and value
    // 0 writes true.
    return WriteWire(Table_[index], (value != 0) != (Inverted_[index] != 0));
}

int32_t TKAVRadioIfcTabled::GetWire(int32_t index, int32_t, uint8_t& value) {
    if (!ValidIndex(index) || !Table_[index].Readable) return EINVAL;
    bool bit = false;
    const int32_t code = ReadWire(Table_[index], bit);
    // The inversion is undone the same way as in SetWire, so a wire written as 1 reads back as 1.
    // On an error value is left as it was.
    if (code == 0) value = bit != (Inverted_[index] != 0) ? 1 : 0;
    return code;
}

bool TKAVRadioIfcTabled::IsInverted(int32_t index) const {
    return ValidIndex(index) && Inverted_[index] != 0;
}

bool TKAVRadioIfcTabled::IsWritable(int32_t index) const {
    return ValidIndex(index) && Table_[index].Writable;
}

UnicodeString TKAVRadioIfcTabled::WireName(int32_t index) const {
    return ValidIndex(index) ? UnicodeString(Table_[index].Name) : UnicodeString();
}

int32_t TKAVRadioIfcTabled::AttachWire(uint8_t direction, const UnicodeString& name,
                                       TKAVWireInvertedMode polarity, const UnicodeString&,
                                       const UnicodeString&, int32_t& index) {
    // Only the requested name is upper-cased, so a table entry must be in upper case to be found
    // at all.
    const UnicodeString upper = AsciiUpperU(name);
    for (int32_t i = 0; i < Count_; ++i) {
        const TKAVIfcWireCmdRec& w = Table_[i];
        if (upper != w.Name) continue;
        // Both refusals come before anything is stored, so a failed attach neither takes the wire
        // nor changes its polarity. A wire in use is reported as such even if its direction is
        // wrong too.
        if (Used_[i] != 0) return kWireAlreadyUsed;
        if (direction == kWireDirectionWrite ? !w.Writable : !w.Readable) return kWireInvalidAccess;
        Inverted_[i] = polarity == wim_INVERTED ? 1 : 0;
        Used_[i] = 1;
        index = i;
        return kWireOk;
    }
    return kWireNotFound;
}

// ---- Line ---------------------------------------------------------------------------

TKAVRadioIfcLine::TKAVRadioIfcLine(TKAVIfcSignalType kind, TKAVRadioIfc* ifc, int32_t wireIndex)
    : TKAVRadioIfcLineBase(kind), Ifc_(ifc), WireIndex_(wireIndex) {
    // Registering lets the interface refresh this line after a reopen and clear Ifc_ if it is
    // destroyed first.
    if (Ifc_ != nullptr) Ifc_->AddLine(this);
}

TKAVRadioIfcLine::~TKAVRadioIfcLine() {
    if (Ifc_ == nullptr) return;
    // Removing the last line may close the device, and an error from that must not leave a
    // destructor.
    try {
        Ifc_->RemoveLine(this);
    } catch (...) {
    }
}

// The texts are fetched while the device is still open, then it is marked failed, and the report
// comes last because it may throw.
void TKAVRadioIfcLine::ReportWireFailure(const char16_t* what, int32_t code, uint32_t now) {
    const UnicodeString text = Ifc_->ErrorText(code);
    const UnicodeString name = Ifc_->WireName(WireIndex_);
    Ifc_->MarkFailed(now);
    Ifc_->ReportError(what + name + u": " + text);
}

int32_t TKAVRadioIfcLine::SetValue(uint8_t value, uint32_t now) {
    // Stored before IsReady, because that call may reopen the device and run Refresh on this line,
    // which must send the new value and not the previous one.
    LastValue_ = value;
    HasValue_ = true;
    // Not ready is no error here: the value is kept, and Refresh writes it once a failed device
    // has been reopened.
    if (Ifc_ == nullptr || !Ifc_->IsReady(now)) return 0;
    const int32_t code = Ifc_->SetWire(WireIndex_, LastValue_);
    if (code != 0) ReportWireFailure(u"Setting value for wire ", code, now);
    return code;
}

// A device that is not ready gives result 0 and value 0, the same as a wire that reads 0;
// EnsureOpen is the call that passes on an open error.
int32_t TKAVRadioIfcLine::GetValue(int32_t level, uint32_t now, uint8_t& value) {
    value = 0;
    if (Ifc_ == nullptr || !Ifc_->IsReady(now)) return 0;
    uint8_t v = 0;
    const int32_t code = Ifc_->GetWire(WireIndex_, level, v);
    if (code != 0) {
        ReportWireFailure(u"Getting value for wire ", code, now);
        return code;
    }
    value = v;
    return 0;
}

int32_t TKAVRadioIfcLine::EnsureOpen(uint32_t now) {
    if (Ifc_ == nullptr || Ifc_->IsReady(now)) return 0;
    return Ifc_->GetLastError();
}

// The device is shared, so this closes it for the other lines of the interface as well.
void TKAVRadioIfcLine::CloseDevice() {
    if (Ifc_ != nullptr) Ifc_->Close();
}

void TKAVRadioIfcLine::Release() {
    if (Ifc_ != nullptr) Ifc_->ReleaseWire(WireIndex_);
}

void TKAVRadioIfcLine::Refresh() {
    // There is nothing to send again for a wire that cannot be written or a line that never had a
    // value set.
    if (Ifc_ == nullptr || !Ifc_->IsWritable(WireIndex_) || !HasValue_) return;
    (void)Ifc_->SetWire(WireIndex_, LastValue_);
    FireChange(Kind, LastValue_);
}

// A line whose interface is gone returns the default record; the getters below likewise fall back
// to empty or unknown values.
TKAVSignalInfo TKAVRadioIfcLine::GetInfo() const {
    TKAVSignalInfo info;
    if (Ifc_ == nullptr) return info;
    info.IfcType = Ifc_->IfcType;
    info.Device = Ifc_->Device;
    info.DeviceKey = Ifc_->DeviceKey;
    info.DeviceName = Ifc_->DeviceName;
    info.WireName = Ifc_->WireName(WireIndex_);
    info.Inverted = Ifc_->IsInverted(WireIndex_);
    info.Opened = Ifc_->IsOpen();
    return info;
}

TKAVRadioIfcType TKAVRadioIfcLine::GetIfcType() const {
    return Ifc_ != nullptr ? Ifc_->IfcType : rit_UNKNOWN;
}
UnicodeString TKAVRadioIfcLine::GetDevice() const {
    return Ifc_ != nullptr ? Ifc_->Device : UnicodeString();
}
UnicodeString TKAVRadioIfcLine::GetDeviceKey() const {
    return Ifc_ != nullptr ? Ifc_->DeviceKey : UnicodeString();
}
UnicodeString TKAVRadioIfcLine::GetDeviceName() const {
    return Ifc_ != nullptr ? Ifc_->DeviceName : UnicodeString();
}
UnicodeString TKAVRadioIfcLine::GetWireName() const {
    return Ifc_ != nullptr ? Ifc_->WireName(WireIndex_) : UnicodeString();
}
bool TKAVRadioIfcLine::IsInverted() const {
    return Ifc_ != nullptr && Ifc_->IsInverted(WireIndex_);
}

// ---- Pool ------------------------------------------------------------------------------

TKAVRadioIfcPool::TKAVRadioIfcPool() {
    // Device names may differ by case alone, so keys must as well. Both settings are made before
    // the first entry, so that the whole list is ordered and searched by one rule.
    List_.CaseSensitive = true;
    List_.Sorted = true;
}

TKAVRadioIfc* TKAVRadioIfcPool::Find(TKAVRadioIfcType type, const UnicodeString& deviceKey) const {
    int32_t at = 0;
    if (!List_.Find(PoolKey(TypeText(type), deviceKey), at)) return nullptr;
    return static_cast<TKAVRadioIfc*>(List_.GetObject(at));
}

TKAVRadioIfc* TKAVRadioIfcPool::Add(std::unique_ptr<TKAVRadioIfc> ifc) {
    const UnicodeString key = PoolKey(ifc->TypeName, ifc->DeviceKey);
    int32_t at = 0;
    if (List_.Find(key, at))
        throw Exception("Radio interface pool: " + UnicodeToSystemCharset(key) + " is present already");
    // Taken before the move, which leaves ifc empty. The list owns the object from then on, and
    // the returned pointer is valid until the pool frees it.
    TKAVRadioIfc* raw = ifc.get();
    List_.AddObject(key, std::move(ifc));
    return raw;
}

// Lines that still exist are detached by the interface destructor and then act as lines without a
// device.
void TKAVRadioIfcPool::FreeAll() { List_.Clear(); }

// ---- Factories ---------------------------------------------------------------------------

std::unique_ptr<TKAVRadioIfc> CreateRadioIfc(TKAVRadioIfcOwner* owner, TKAVRadioIfcType type,
                                             const UnicodeString& device,
                                             const UnicodeString& deviceKey) {
    switch (type) {
        case rit_UNKNOWN: return nullptr;
        case rit_COM: return std::make_unique<TKAVRadioIfcCom>(owner, device, deviceKey);
        case rit_VOX: return std::make_unique<TKAVRadioIfcVOX>(owner, device, deviceKey);
        case rit_FILE: return std::make_unique<TKAVRadioIfcFILE>(owner, device, deviceKey);
        case rit_CTRL: return std::make_unique<TKAVRadioIfcCTRL>(owner, device, deviceKey);
        case rit_CM108: return std::make_unique<TKAVRadioIfcCm108>(owner, device, deviceKey);
    }
    throw Exception(FormatA("Radio interface type \"%d\" is not implemented", static_cast<int>(type)));
}

std::unique_ptr<TKAVRadioIfcLine> CreateRadioIfcLine(TKAVRadioIfcOwner* owner,
                                                     TKAVIfcSignalType kind,
                                                     const UnicodeString& spec,
                                                     TKAVRadioIfcPool& pool,
                                                     const TKAVRadioIfc::TTextEvent& onInfo,
                                                     const TKAVRadioIfc::TTextEvent& onError,
                                                     UnicodeString& errorText) {
    // The COS signal is the one that is read from the device; other kinds drive a wire.
    const uint8_t direction = kind == ist_COS ? kWireDirectionRead : kWireDirectionWrite;
    const TKAVRadioIfcSpec s = ParseRadioIfcSpec(spec);
    TKAVRadioIfc* ifc = pool.Find(s.Type, s.Device);
    if (ifc == nullptr) {
        std::unique_ptr<TKAVRadioIfc> made = CreateRadioIfc(owner, s.Type, s.Device, s.Device);
        if (!made) throw Exception("Radio interface type \"UNKNOWN\" is not implemented");
        // A kind may file itself under another device key (CTRL always
        // under "CTRL"): an interface already there is the one to use.
        ifc = pool.Find(made->IfcType, made->DeviceKey);
        if (ifc == nullptr) {
            // Handlers are set only on a new interface, so a later line that shares it reports
            // through those given with the first.
            made->OnInfo = onInfo;
            made->OnError = onError;
            ifc = pool.Add(std::move(made));
        }
    }
    int32_t index = 0;
    const int32_t code = ifc->AttachWire(direction, s.WireName, s.Polarity, s.Extra1, s.Extra2, index);
    // A wire that cannot be attached gives null and errorText, while a bad spec throws from the
    // parser. An interface made for this call stays in the pool and can serve the next line.
    if (code != kWireOk) {
        errorText = UnicodeString(direction == kWireDirectionWrite ? u"WRITE" : u"READ") +
                    u": wire \"" + ifc->TypeName + u":" + s.Device + u":" + s.WireName + u":" +
                    KAVWireInvertedModeNames[s.Polarity] + u"\": " + WireResultText(code);
        return nullptr;
    }
    return std::make_unique<TKAVRadioIfcLine>(kind, ifc, index);
}

}  // namespace nuv
