// The radio lines of one station: one line each for PTT (key the
// transmitter), COS (carrier sense), LIGHT (transmission approved) and
// CONNECT (linked to the server), and any number of STATIC lines switched
// together. Owns the interface pool and every line; offers the engine
// calls by signal kind and the periodic health check of all devices.
//
// No locks: a station's signaler is used by the engine thread alone; the
// short-lived ones of tool commands by the main thread. The events run in
// the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/nuv_kav_radio_ifc.h"

namespace nuv {

// One result of CreateStaticLines: the trimmed spec and the attach error
// (empty when the line was made).
struct TKAVIfcErrorRec {
    UnicodeString Spec;
    UnicodeString Error;
};
using TKAVIfcErrorList = std::vector<TKAVIfcErrorRec>;

class TKAVSignaler {
public:
    TKAVSignaler() = default;
    ~TKAVSignaler();
    TKAVSignaler(const TKAVSignaler&) = delete;
    TKAVSignaler& operator=(const TKAVSignaler&) = delete;

    // Handed to every interface the signaler creates, as OnInfo and OnError.
    TKAVRadioIfc::TTextEvent OnIfcInfo;
    TKAVRadioIfc::TTextEvent OnIfcError;
    // Handed to the four signal lines (not the STATIC ones) as OnChange.
    TKAVRadioIfcLineBase::TChangeEvent OnLineChange;

    // kind: PTT, COS, LIGHT or CONNECT. Spec errors raise; an attach error
    // gives false and its text, and the kind's old line stays.
    bool CreateLine(TKAVRadioIfcOwner* owner, TKAVIfcSignalType kind, const UnicodeString& spec,
                    UnicodeString& errorText);
    void FreeLine(TKAVIfcSignalType kind);
    // Specs separated by unescaped ';'; new lines go behind the existing
    // ones. A spec error raises and keeps the lines made before it.
    void CreateStaticLines(TKAVRadioIfcOwner* owner, const UnicodeString& specList,
                           TKAVIfcErrorList& errors);

    int32_t SetLine(TKAVIfcSignalType kind, uint8_t value, uint32_t now);
    // False without a line or when the read fails. level: peak of the
    // latest captured block (for VOX).
    bool ReadLine(TKAVIfcSignalType kind, int32_t level, uint32_t now);
    void ReleaseLine(TKAVIfcSignalType kind);
    void RefreshLine(TKAVIfcSignalType kind);
    void RefreshStaticLines();
    void SetStaticLines(uint8_t value, uint32_t now);
    void FreeStaticLines();
    void FreeAllLines();
    // Poll of each line's device: PTT, COS, LIGHT, CONNECT, then STATIC.
    void PollDevices(uint32_t now);
    bool HasLine(TKAVIfcSignalType kind) const;
    int32_t StaticLineCount() const { return static_cast<int32_t>(StaticLines_.size()); }
    void OpenCloseLine(TKAVIfcSignalType kind, bool open, uint32_t now);
    void OpenCloseStaticLines(bool open, uint32_t now);
    void OpenCloseAll(bool open, uint32_t now);
    // STATIC lines, then PTT, LIGHT and CONNECT to 0; COS is left alone.
    void AllLinesOff(uint32_t now);
    TKAVSignalInfo GetLineInfo(TKAVIfcSignalType kind) const;
    TKAVSignalInfo GetStaticLineInfo(int32_t index) const;

    TKAVRadioIfcPool& Pool() { return Pool_; }
    TKAVRadioIfcLine* Line(TKAVIfcSignalType kind) const;

private:
    static constexpr int32_t kKinds = 4;  // PTT, COS, LIGHT, CONNECT

    // Declared first: destroyed last, after every line on its devices.
    TKAVRadioIfcPool Pool_;
    std::array<std::unique_ptr<TKAVRadioIfcLine>, kKinds> Lines_;
    std::vector<std::unique_ptr<TKAVRadioIfcLine>> StaticLines_;
};

}  // namespace nuv
