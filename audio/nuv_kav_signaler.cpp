/*
 * Keeps four single lines in slots indexed by signal kind and the STATIC lines in a list, all made
 * by CreateRadioIfcLine on the shared Pool_. Calls by kind look the line up through Line, so a
 * kind without a line gives a neutral result instead of an error. The caller passes the time in as
 * now and has to call PollDevices itself, as nothing here runs on its own.
 */
#include "audio/nuv_kav_signaler.h"

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_str_split.h"

namespace nuv {

// An exception leaving a destructor would end the program, so whatever releasing a line raises is
// dropped. Lines still held go with the members, before Pool_.
TKAVSignaler::~TKAVSignaler() {
    try {
        FreeAllLines();
    } catch (...) {
    }
}

// Null stands both for a kind beyond the four slots and for an empty slot; callers need just the
// one test.
TKAVRadioIfcLine* TKAVSignaler::Line(TKAVIfcSignalType kind) const {
    return kind < kKinds ? Lines_[kind].get() : nullptr;
}

bool TKAVSignaler::CreateLine(TKAVRadioIfcOwner* owner, TKAVIfcSignalType kind,
                              const UnicodeString& spec, UnicodeString& errorText) {
    if (kind >= kKinds) return false;
    // Made before the old line goes, so a refused spec leaves it working.
    std::unique_ptr<TKAVRadioIfcLine> line =
        CreateRadioIfcLine(owner, kind, spec, Pool_, OnIfcInfo, OnIfcError, errorText);
    if (!line) return false;
    Lines_[kind].reset();
    // The handler is attached here only, so OnLineChange has to be set before the line is made.
    line->OnChange = OnLineChange;
    Lines_[kind] = std::move(line);
    return true;
}

void TKAVSignaler::FreeLine(TKAVIfcSignalType kind) {
    if (kind < kKinds) Lines_[kind].reset();
}

// Fields count from 1. Blank ones are skipped without a record: "a; ;b" has three fields and gives
// two records. A refused spec gets a record but no line, so a record's position is not an index
// for GetStaticLineInfo.
void TKAVSignaler::CreateStaticLines(TKAVRadioIfcOwner* owner, const UnicodeString& specList,
                                     TKAVIfcErrorList& errors) {
    errors.clear();
    const int32_t count = CountEscapedFields(specList, u';', u'\\');
    for (int32_t n = 1; n <= count; ++n) {
        UnicodeString field;
        if (!ExtractEscapedField(specList, u';', u'\\', n, field)) break;
        const UnicodeString spec = TrimU(field);
        if (spec.empty()) continue;
        UnicodeString errorText;
        std::unique_ptr<TKAVRadioIfcLine> line =
            CreateRadioIfcLine(owner, ist_STATIC, spec, Pool_, OnIfcInfo, OnIfcError, errorText);
        TKAVIfcErrorRec rec{spec, UnicodeString()};
        if (line)
            StaticLines_.push_back(std::move(line));
        else
            rec.Error = errorText;
        errors.push_back(std::move(rec));
    }
}

int32_t TKAVSignaler::SetLine(TKAVIfcSignalType kind, uint8_t value, uint32_t now) {
    TKAVRadioIfcLine* line = Line(kind);
    return line != nullptr ? line->SetValue(value, now) : 0;
}

bool TKAVSignaler::ReadLine(TKAVIfcSignalType kind, int32_t level, uint32_t now) {
    TKAVRadioIfcLine* line = Line(kind);
    if (line == nullptr) return false;
    uint8_t value = 0;
    // GetValue returns 0 on success; a failed read therefore looks like an inactive line.
    return line->GetValue(level, now, value) == 0 && value != 0;
}

void TKAVSignaler::ReleaseLine(TKAVIfcSignalType kind) {
    if (TKAVRadioIfcLine* line = Line(kind)) line->Release();
}

void TKAVSignaler::RefreshLine(TKAVIfcSignalType kind) {
    if (TKAVRadioIfcLine* line = Line(kind)) line->Refresh();
}

void TKAVSignaler::RefreshStaticLines() {
    for (auto& line : StaticLines_) line->Refresh();
}

void TKAVSignaler::SetStaticLines(uint8_t value, uint32_t now) {
    for (auto& line : StaticLines_) line->SetValue(value, now);
}

void TKAVSignaler::FreeStaticLines() { StaticLines_.clear(); }

void TKAVSignaler::FreeAllLines() {
    for (TKAVIfcSignalType kind : {ist_PTT, ist_COS, ist_CONNECT, ist_LIGHT}) Lines_[kind].reset();
    FreeStaticLines();
}

// HasIfc is tested before Ifc() is used, as a line can exist without a device.
void TKAVSignaler::PollDevices(uint32_t now) {
    for (TKAVIfcSignalType kind : {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT})
        if (TKAVRadioIfcLine* line = Line(kind); line != nullptr && line->HasIfc())
            line->Ifc()->Poll(now);
    for (auto& line : StaticLines_)
        if (line->HasIfc()) line->Ifc()->Poll(now);
}

bool TKAVSignaler::HasLine(TKAVIfcSignalType kind) const {
    const TKAVRadioIfcLine* line = Line(kind);
    return line != nullptr && line->HasIfc();
}

void TKAVSignaler::OpenCloseLine(TKAVIfcSignalType kind, bool open, uint32_t now) {
    TKAVRadioIfcLine* line = Line(kind);
    if (line == nullptr) return;
    if (open)
        line->EnsureOpen(now);
    else
        line->CloseDevice();
}

void TKAVSignaler::OpenCloseStaticLines(bool open, uint32_t now) {
    for (auto& line : StaticLines_) {
        if (open)
            line->EnsureOpen(now);
        else
            line->CloseDevice();
    }
}

void TKAVSignaler::OpenCloseAll(bool open, uint32_t now) {
    for (TKAVIfcSignalType kind : {ist_LIGHT, ist_PTT, ist_CONNECT, ist_COS})
        OpenCloseLine(kind, open, now);
    OpenCloseStaticLines(open, now);
}

// Results of the single calls are not looked at, so a line that returns an error code does not
// keep the next ones from being switched.
void TKAVSignaler::AllLinesOff(uint32_t now) {
    SetStaticLines(0, now);
    for (TKAVIfcSignalType kind : {ist_PTT, ist_LIGHT, ist_CONNECT}) SetLine(kind, 0, now);
}

TKAVSignalInfo TKAVSignaler::GetLineInfo(TKAVIfcSignalType kind) const {
    const TKAVRadioIfcLine* line = Line(kind);
    return line != nullptr ? line->GetInfo() : TKAVSignalInfo();
}

TKAVSignalInfo TKAVSignaler::GetStaticLineInfo(int32_t index) const {
    // An index out of range, negative ones included, gives a default record.
    if (index < 0 || index >= StaticLineCount()) return TKAVSignalInfo();
    return StaticLines_[static_cast<size_t>(index)]->GetInfo();
}

}  // namespace nuv
