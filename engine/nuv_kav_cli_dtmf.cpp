/*
 * Turns the configured DTMF command text into a list, matches keyed digits against it, and stores
 * a network or server switch until the caller takes it. SetDtmfCommands accepts an item only when
 * its code overlaps no code accepted before it. HandleDtmfDigit relies on that: it returns the
 * first record whose code ends the digits collected so far. An EXECUTE match can be passed to
 * RunDtmfScript, while NETWORK and CONNECT go through DeferDtmfCommand and TakeDeferredDtmf. The
 * caller passes in the ticks, and the state has no lock.
 */
#include "engine/nuv_kav_cli_dtmf.h"

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_process_run.h"
#include "foundation/nuv_str_split.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

struct TDtmfKeyword {
    const char16_t* Word;
    TKAVCLIDtmfCommandKind Kind;
};

// Checked in this order.
constexpr TDtmfKeyword kDtmfKeywords[] = {
    {u"RESET", dck_RESET},     {u"R", dck_RESET},         {u"RES", dck_RESET},
    {u"NET", dck_NETWORK},     {u"N", dck_NETWORK},       {u"NETWORK", dck_NETWORK},
    {u"STATUS", dck_STATUS},   {u"STA", dck_STATUS},      {u"S", dck_STATUS},
    {u"CONNECT", dck_CONNECT}, {u"C", dck_CONNECT},       {u"CONN", dck_CONNECT},
    {u"EXEC", dck_EXECUTE},    {u"EXECUTE", dck_EXECUTE}, {u"E", dck_EXECUTE},
};

bool IsDtmfChar(char16_t c) {
    return (c >= u'0' && c <= u'9') || c == u'*' || c == u'#' || (c >= u'A' && c <= u'D');
}

// The upper-cased code narrowed to 8 bits; false when a character is no
// DTMF character. Narrowing anything else could turn a foreign letter into
// a digit (U+0131 into '1'), and a code that can never be keyed would still
// block every later code it contains.
bool TryMakeDtmfCode(const UnicodeString& field, AnsiString& code) {
    const UnicodeString upper = AsciiUpperU(field);
    AnsiString out;
    out.reserve(upper.size());
    for (char16_t c : upper) {
        if (!IsDtmfChar(c)) return false;
        out.push_back(static_cast<char>(c));
    }
    // Written only once the whole field has passed, so a refused field leaves the caller's code as
    // it was.
    code = std::move(out);
    return true;
}

// Tests both directions. With "12" in the list, "5123" is refused because it contains "12", and
// "1" because it lies inside it. An equal code is refused too, so the first of two duplicates
// wins. The code must not be empty, since an empty string is found in any other.
bool ConflictsWithList(const TKAVCLIDtmfCommands& commands, const AnsiString& code) {
    for (const TKAVCLIDtmfCommand& c : commands) {
        if (code.find(c.Code) != AnsiString::npos || c.Code.find(code) != AnsiString::npos) return true;
    }
    return false;
}

UnicodeString Field(const UnicodeString& item, int32_t n) {
    UnicodeString f;
    ExtractFieldU(item, u':', n, f);
    return TrimU(f);
}

// Meant for DTMF codes, which are plain ASCII. A byte above 127 would be sign-extended where char
// is signed.
UnicodeString Widen(const AnsiString& s) { return UnicodeString(s.begin(), s.end()); }

// Relies on the kinds running without gaps from 0 to dck_CONNECT. A kind added after dck_CONNECT
// must move this bound.
bool IsKnownKind(TKAVCLIDtmfCommandKind kind) { return kind <= dck_CONNECT; }

[[noreturn]] void RaiseInvalidKind() { throw EInvalidDTMFCommandCode("Invalid DTMF command code"); }

}  // namespace

bool ParseDtmfCommandKind(const UnicodeString& text, TKAVCLIDtmfCommandKind& kind) {
    const UnicodeString upper = AsciiUpperU(text);
    for (const TDtmfKeyword& k : kDtmfKeywords) {
        if (upper == k.Word) {
            kind = k.Kind;
            return true;
        }
    }
    return false;
}

// Writes the long keyword whichever short form was configured: "12:n:Net" comes back as
// "12:NETWORK:Net".
UnicodeString DtmfCommandToText(const TKAVCLIDtmfCommand& command) {
    UnicodeString text = Widen(command.Code);
    switch (command.Kind) {
        case dck_RESET: return text + u":RESET";
        case dck_NETWORK: return text + u":NETWORK:" + command.Network;
        case dck_EXECUTE: return text + u":EXECUTE:" + command.Script;
        case dck_STATUS: return text + u":STATUS";
        case dck_CONNECT:
            return text + u":CONNECT:" + command.Server + u":" + IntToStrU(command.Port) + u":" +
                   command.Network;
    }
    // Reached only by a kind outside the enumeration, as each case above returns.
    RaiseInvalidKind();
}

// Example: "12:R;123:R;#1:C:host:5000:Net" gives two commands, 12 as RESET and #1 as CONNECT. Item
// 123 is dropped because it contains 12.
void SetDtmfCommands(TKAVCLIDtmfCommands& commands, const UnicodeString& text,
                     const UnicodeString& exeDir) {
    commands.clear();
    const int32_t count = CountFieldsU(text, u';');
    for (int32_t i = 1; i <= count; ++i) {
        UnicodeString item;
        ExtractFieldU(text, u';', i, item);
        item = TrimU(item);
        if (item.empty()) continue;

        TKAVCLIDtmfCommand c;
        const UnicodeString codeField = Field(item, 1);
        if (codeField.empty() || !TryMakeDtmfCode(codeField, c.Code)) continue;
        // The list holds accepted items only, so an item dropped for a bad keyword or a missing
        // field does not block a later code.
        if (ConflictsWithList(commands, c.Code)) continue;
        if (!ParseDtmfCommandKind(Field(item, 2), c.Kind)) continue;

        // Inside this switch, break keeps the item and goes on to push_back, while continue acts
        // on the for loop and drops it.
        switch (c.Kind) {
            case dck_RESET: break;
            case dck_NETWORK:
                c.Network = Field(item, 3);
                if (c.Network.empty()) continue;
                break;
            case dck_EXECUTE: {
                const UnicodeString script = Field(item, 3);
                if (script.empty()) continue;
                c.Script = ExpandPathFrom(script, exeDir);
                break;
            }
            case dck_CONNECT:
                c.Server = Field(item, 3);
                c.Network = Field(item, 5);
                if (c.Server.empty() || c.Network.empty()) continue;
                if (!TryStrToPort(Field(item, 4), c.Port)) continue;
                break;
            case dck_STATUS:
            default: continue;
        }
        commands.push_back(std::move(c));
    }
}

void TKAVCLIDtmfState::SetDtmfTimeout(int32_t seconds) {
    DtmfTimeout = ClampDtmfTimeout(seconds);
    // The millisecond copy is what CheckDtmfTimeout compares, so the two fields must change
    // together.
    DtmfTimeoutMs = DtmfTimeout * 1000;
}

void TKAVCLIDtmfState::SetDtmfReconnectInterval(int32_t ms) {
    DtmfReconnectInterval = ClampDtmfCommandReconnectInterval(ms);
}

void TKAVCLIDtmfState::CheckDtmfTimeout(uint32_t now) {
    // Counted from the first digit, not the latest: with the default 15 s, an entry begun at tick
    // 1000 ends at 16000 however fast the digits come. The old digits stay stored until the next
    // entry clears them.
    if (DtmfCollecting && TickSince(DtmfStartTick, now) >= static_cast<uint32_t>(DtmfTimeoutMs)) {
        DtmfCollecting = false;
    }
}

const TKAVCLIDtmfCommand* TKAVCLIDtmfState::HandleDtmfDigit(char digit, uint32_t now) {
    CheckDtmfTimeout(now);
    if (!DtmfCollecting) {
        DtmfStartTick = now;
        DtmfCollecting = true;
        DtmfDigits.clear();
    }
    DtmfDigits.push_back(digit);
    for (const TKAVCLIDtmfCommand& c : DtmfCommands) {
        // The size test must come before the compare below, whose start position would wrap below
        // zero for a code longer than the digits keyed.
        if (c.Kind == dck_STATUS || c.Code.empty() || c.Code.size() > DtmfDigits.size()) continue;
        // Compares the tail only, so wrong digits before a code do no harm: keying 9, 1, 2 matches
        // code "12" on the 2.
        if (DtmfDigits.compare(DtmfDigits.size() - c.Code.size(), c.Code.size(), c.Code) != 0) continue;
        if (!IsKnownKind(c.Kind)) RaiseInvalidKind();
        DtmfCollecting = false;
        return &c;
    }
    return nullptr;
}

void TKAVCLIDtmfState::DeferDtmfCommand(const TKAVCLIDtmfCommand& command,
                                        const UnicodeString& serverInUse, int32_t portInUse) {
    switch (command.Kind) {
        case dck_NETWORK:
            DeferredServer = serverInUse;
            DeferredPort = portInUse;
            break;
        case dck_CONNECT:
            DeferredServer = command.Server;
            DeferredPort = command.Port;
            break;
        // Raised before any deferred field changes, so a switch already pending stays intact.
        default: RaiseInvalidKind();
    }
    DeferredKind = command.Kind;
    DeferredCode = command.Code;
    DeferredNetwork = command.Network;
    DeferredPending = true;
}

bool TKAVCLIDtmfState::TakeDeferredDtmf(TKAVCLIDtmfCommand& command) {
    if (!DeferredPending) return false;
    DeferredPending = false;
    // Clears what the caller's record held before, including Script, which a deferred switch does
    // not carry. For NETWORK the record also gets the server and port saved at deferral, so both
    // kinds can be handled alike.
    command = TKAVCLIDtmfCommand{};
    command.Kind = DeferredKind;
    command.Code = DeferredCode;
    command.Server = DeferredServer;
    command.Port = DeferredPort;
    command.Network = DeferredNetwork;
    return true;
}

bool RunDtmfScript(const TKAVCLIDtmfCommand& command, const UnicodeString& configFileName,
                   int32_t pid, UnicodeString& logLine) {
    const UnicodeString code = Widen(command.Code);
    const UnicodeString pidText = IntToStrU(pid);
    UnicodeString error;
    // The script gets the code, the configuration file name and the process id, in that order. The
    // quoting further down shapes the log line only.
    if (RunProgram(error, command.Script, 3, {code, configFileName, pidText}) != 0) {
        UnicodeString text;
        ExecErrorText(text, command.Script, error);
        logLine = u"ERROR: EXEC: " + text;
        return false;
    }
    UnicodeString q;
    logLine = u"EXEC: ";
    QuoteArgument(q, command.Script);
    logLine += q + u" ";
    QuoteArgument(q, code);
    logLine += q + u" ";
    QuoteArgument(q, configFileName);
    logLine += q + u" " + pidText;
    return true;
}

}  // namespace nuv
