// Radio interfaces: the devices through which the station keys its
// transmitter and senses its receiver. A device offers named wires; a line
// is one wire of one device put to one use (PTT, COS, LIGHT, CONNECT or a
// STATIC line). Devices are shared by their lines through a pool keyed by
// type and device; a device is opened on first use, closed and marked failed
// when an operation on it fails, and retried no sooner than 3000 ms later.
//
// Interfaces, lines and the pool have no locks: one thread uses them (the
// engine thread for a running station, the main thread for tool commands).
// Time is always an argument ("now", a 32-bit millisecond tick), so nothing
// here reads the clock or sleeps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/nuv_inifile_utf8.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_cli_types.h"

namespace nuv {

enum TKAVIfcSignalType : uint8_t { ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT, ist_STATIC };
enum TKAVRadioIfcState : uint8_t { ris_Closed, ris_Open, ris_Failed };

// Direction argument of AttachWire.
inline constexpr uint8_t kWireDirectionRead = 0;
inline constexpr uint8_t kWireDirectionWrite = 1;

// Flags of a wire record.
inline constexpr uint8_t kWireFlagRead = 0x01;
inline constexpr uint8_t kWireFlagWrite = 0x02;

struct TKAVIfcWireRecord {
    UnicodeString Name;  // as written in spec texts, upper case
    uint8_t Flags = 0;   // kWireFlagRead | kWireFlagWrite
};
using TKAVIfcWires = std::vector<TKAVIfcWireRecord>;

// Results of AttachWire.
enum : int32_t {
    kWireOk = 0,
    kWireDeviceNotFound = 1,
    kWireNotImplemented = 2,
    kWireNotFound = 3,
    kWireAlreadyUsed = 4,
    kWireInvalidAccess = 5,
};
// "ok", "Device not found", ...; any other code raises "unknown error code".
UnicodeString WireResultText(int32_t code);

// A failed device is opened again no sooner than this after the failure.
inline constexpr uint32_t kRadioIfcRetryIntervalMs = 3000;

// What an interface needs of the engine it serves: the control flag that the
// carrier-on and carrier-off commands set and the CTRL interface reads.
class TKAVRadioIfcOwner {
public:
    virtual ~TKAVRadioIfcOwner() = default;
    virtual uint8_t GetControlFlag() const = 0;
    virtual void ClearControlFlag() = 0;
};

// A spec text "type:device:wire:polarity:extra1:extra2" taken apart.
struct TKAVRadioIfcSpec {
    TKAVRadioIfcType Type = rit_UNKNOWN;
    UnicodeString Device;
    UnicodeString WireName;
    TKAVWireInvertedMode Polarity = wim_NORMAL;
    UnicodeString Extra1;
    UnicodeString Extra2;
};
// Fields split at ':' ('\' makes the next character literal), each with its
// escapes removed and trimmed. Raises Exception with "Invalid radio
// interface configuration", "Invalid radio interface type" or "Invalid wire
// mode", then ": " and the offending text in double quotation marks.
TKAVRadioIfcSpec ParseRadioIfcSpec(const UnicodeString& spec);

// Snapshot of one line for status texts.
struct TKAVSignalInfo {
    TKAVRadioIfcType IfcType = rit_UNKNOWN;
    UnicodeString Device;
    UnicodeString DeviceKey;
    UnicodeString DeviceName;
    UnicodeString WireName;
    bool Inverted = false;
    bool Opened = false;
};

class TKAVRadioIfcLine;

// Base of the five interface kinds. Owns nothing but its list of lines (the
// lines are their owners'). Device codes: 0 success, otherwise a code of
// the kind that only its own ErrorText puts into words.
class TKAVRadioIfc : public TListObject {
public:
    using TTextEvent = TNuvEvent<void(const UnicodeString& text)>;

    ~TKAVRadioIfc() override;
    TKAVRadioIfc(const TKAVRadioIfc&) = delete;
    TKAVRadioIfc& operator=(const TKAVRadioIfc&) = delete;

    TKAVRadioIfcOwner* const Owner;  // nullptr for tool commands
    const TKAVRadioIfcType IfcType;
    const UnicodeString TypeName;
    const UnicodeString Device;
    const UnicodeString DeviceKey;   // the pool key's device part, named in messages
    const UnicodeString DeviceName;  // shown in status lines

    // Failures; when unset, the text is raised as Exception instead.
    TTextEvent OnError;
    // Recoveries; when unset, nothing happens.
    TTextEvent OnInfo;

    TKAVRadioIfcState GetState() const { return State_; }
    int32_t GetLastError() const { return LastError_; }
    uint32_t GetFailTick() const { return FailTick_; }
    const std::vector<TKAVRadioIfcLine*>& GetLines() const { return Lines_; }

    // ---- Kind operations -------------------------------------------------
    virtual int32_t DoOpen() = 0;
    virtual int32_t DoClose() = 0;
    virtual int32_t Check() = 0;
    virtual void GetInputWires(TKAVIfcWires& wires) const;
    virtual void GetOutputWires(TKAVIfcWires& wires) const;
    virtual UnicodeString ErrorText(int32_t code) const = 0;
    virtual int32_t SetWire(int32_t index, uint8_t value) = 0;
    // level: peak (0..32767) of the latest captured block; only VOX uses it.
    virtual int32_t GetWire(int32_t index, int32_t level, uint8_t& value) = 0;
    virtual void ReleaseWire(int32_t index);
    virtual bool IsInverted(int32_t index) const = 0;
    virtual bool IsWritable(int32_t index) const = 0;
    virtual UnicodeString WireName(int32_t index) const = 0;
    // A wire result code; index is written on kWireOk.
    virtual int32_t AttachWire(uint8_t direction, const UnicodeString& name,
                               TKAVWireInvertedMode polarity, const UnicodeString& extra1,
                               const UnicodeString& extra2, int32_t& index) = 0;

    // ---- Life cycle --------------------------------------------------------
    void Open(uint32_t now);
    void Close();
    void MarkFailed(uint32_t now);
    // The health check: Check an open device, retry a failed one.
    void Poll(uint32_t now);
    void Reopen(uint32_t now);
    bool IsReady(uint32_t now);
    bool IsOpen() const { return State_ == ris_Open; }
    // "OPEN DEVICE: " + DeviceKey + ": " + ErrorText(LastError).
    UnicodeString OpenErrorText() const;

    void AddLine(TKAVRadioIfcLine* line);
    void RemoveLine(TKAVRadioIfcLine* line);
    void ReportError(const UnicodeString& text);
    void ReportInfo(const UnicodeString& text);

protected:
    TKAVRadioIfc(TKAVRadioIfcOwner* owner, TKAVRadioIfcType type, const UnicodeString& device,
                 const UnicodeString& deviceKey, const UnicodeString& deviceName);
    // Each kind calls this from its own destructor: DoClose of a kind cannot
    // run from the base destructor.
    void CloseOnDestroy() noexcept;
    void SetLastError(int32_t code) { LastError_ = code; }

private:
    TKAVRadioIfcState State_ = ris_Closed;
    int32_t LastError_ = 0;
    uint32_t FailTick_ = 0;
    std::vector<TKAVRadioIfcLine*> Lines_;
};

// The two hardware kinds (CM108, COM): a fixed table of wires, each with a
// read procedure, a write procedure or both and one bit, and per wire an
// inverted flag and a used flag. A wire is attached once per interface
// lifetime: the used flag is never cleared.
struct TKAVIfcWireCmdRec {
    const char16_t* Name;
    bool Readable;
    bool Writable;
    uint32_t Bit;
};

class TKAVRadioIfcTabled : public TKAVRadioIfc {
public:
    void GetInputWires(TKAVIfcWires& wires) const override;
    void GetOutputWires(TKAVIfcWires& wires) const override;
    // Writes (value XOR inverted) through WriteWire.
    int32_t SetWire(int32_t index, uint8_t value) override;
    // ReadWire, then the bit XOR inverted.
    int32_t GetWire(int32_t index, int32_t level, uint8_t& value) override;
    bool IsInverted(int32_t index) const override;
    bool IsWritable(int32_t index) const override;
    UnicodeString WireName(int32_t index) const override;
    // Name in ASCII upper case, exact match: 3 unknown, 4 used, 5 wrong way.
    int32_t AttachWire(uint8_t direction, const UnicodeString& name, TKAVWireInvertedMode polarity,
                       const UnicodeString& extra1, const UnicodeString& extra2,
                       int32_t& index) override;

protected:
    TKAVRadioIfcTabled(TKAVRadioIfcOwner* owner, TKAVRadioIfcType type,
                       const UnicodeString& device, const UnicodeString& deviceKey,
                       const TKAVIfcWireCmdRec* table, int32_t count);
    // The raw bit of a readable wire; a device code.
    virtual int32_t ReadWire(const TKAVIfcWireCmdRec& wire, bool& bit) = 0;
    // Drives a writable wire to the raw value; a device code.
    virtual int32_t WriteWire(const TKAVIfcWireCmdRec& wire, bool value) = 0;
    bool ValidIndex(int32_t index) const { return index >= 0 && index < Count_; }

    const TKAVIfcWireCmdRec* const Table_;
    const int32_t Count_;

private:
    std::vector<uint8_t> Used_;
    std::vector<uint8_t> Inverted_;
};

// Parent of the line: its kind and its change event.
class TKAVRadioIfcLineBase {
public:
    using TChangeEvent = TNuvEvent<void(TKAVIfcSignalType kind, uint8_t value)>;

    explicit TKAVRadioIfcLineBase(TKAVIfcSignalType kind) : Kind(kind) {}
    virtual ~TKAVRadioIfcLineBase() = default;

    const TKAVIfcSignalType Kind;
    TChangeEvent OnChange;

    virtual void Refresh() = 0;

protected:
    void FireChange(TKAVIfcSignalType kind, uint8_t value) {
        if (OnChange) OnChange(kind, value);
    }
};

// One wire of one interface. The line registers with the interface while it
// lives; it does not own the interface.
class TKAVRadioIfcLine : public TKAVRadioIfcLineBase {
public:
    TKAVRadioIfcLine(TKAVIfcSignalType kind, TKAVRadioIfc* ifc, int32_t wireIndex);
    ~TKAVRadioIfcLine() override;
    TKAVRadioIfcLine(const TKAVRadioIfcLine&) = delete;
    TKAVRadioIfcLine& operator=(const TKAVRadioIfcLine&) = delete;

    TKAVRadioIfc* Ifc() const { return Ifc_; }
    int32_t WireIndex() const { return WireIndex_; }
    uint8_t LastValue() const { return LastValue_; }
    bool HasValue() const { return HasValue_; }

    // The value is kept when the device is not ready, and written again by
    // Refresh after the next successful reopen.
    int32_t SetValue(uint8_t value, uint32_t now);
    // value is 0 when the device is not ready or the read failed.
    int32_t GetValue(int32_t level, uint32_t now, uint8_t& value);
    int32_t EnsureOpen(uint32_t now);
    void CloseDevice();
    void Release();
    // Writes an output's last value again (result ignored) and fires OnChange.
    void Refresh() override;

    TKAVSignalInfo GetInfo() const;
    TKAVRadioIfcType GetIfcType() const;
    UnicodeString GetDevice() const;
    UnicodeString GetDeviceKey() const;
    UnicodeString GetDeviceName() const;
    UnicodeString GetWireName() const;
    bool IsInverted() const;
    bool HasIfc() const { return Ifc_ != nullptr; }

private:
    friend class TKAVRadioIfc;  // clears Ifc_ when the interface goes first
    void ReportWireFailure(const char16_t* what, int32_t code, uint32_t now);

    TKAVRadioIfc* Ifc_;
    int32_t WireIndex_;
    uint8_t LastValue_ = 0;
    bool HasValue_ = false;
};

// The interfaces of one signaler, keyed "TYPE|DeviceKey" (compared as raw
// bytes: device paths are case-sensitive). Owns the interfaces.
class TKAVRadioIfcPool {
public:
    TKAVRadioIfcPool();
    ~TKAVRadioIfcPool() { FreeAll(); }
    TKAVRadioIfcPool(const TKAVRadioIfcPool&) = delete;
    TKAVRadioIfcPool& operator=(const TKAVRadioIfcPool&) = delete;

    TKAVRadioIfc* Find(TKAVRadioIfcType type, const UnicodeString& deviceKey) const;
    // Stores the interface under its own TypeName and DeviceKey; a key that
    // is present already raises (the list would drop the new interface).
    TKAVRadioIfc* Add(std::unique_ptr<TKAVRadioIfc> ifc);
    void FreeAll();
    int32_t Count() const { return List_.Count(); }

private:
    TUnicodeStringList List_;
};

// A new interface of the type (nothing is opened); nullptr for rit_UNKNOWN.
std::unique_ptr<TKAVRadioIfc> CreateRadioIfc(TKAVRadioIfcOwner* owner, TKAVRadioIfcType type,
                                             const UnicodeString& device,
                                             const UnicodeString& deviceKey);

// A line for the signal kind named by the wire spec, its interface taken
// from the pool or created there (with the two callbacks). Spec errors
// raise; an attach failure returns nullptr and the "WRITE: wire ..." or
// "READ: wire ..." text. The device is not opened here.
std::unique_ptr<TKAVRadioIfcLine> CreateRadioIfcLine(TKAVRadioIfcOwner* owner,
                                                     TKAVIfcSignalType kind,
                                                     const UnicodeString& spec,
                                                     TKAVRadioIfcPool& pool,
                                                     const TKAVRadioIfc::TTextEvent& onInfo,
                                                     const TKAVRadioIfc::TTextEvent& onError,
                                                     UnicodeString& errorText);

// ---- Helpers shared by the kinds -------------------------------------------
// The system's message for an error number, as UTF-16.
UnicodeString SystemErrorTextU(int32_t code);
// The device path as the system takes it.
AnsiString RadioDevicePath(const UnicodeString& device);

}  // namespace nuv
