// DTMF commands keyed on the radio: the command record, its keywords and
// text form, the parser of [Radio] DtmfCommands, and the digit entry that
// matches keyed digits against the list and holds a deferred network or
// server switch until the user's transmission has ended.
//
// Threads: everything here belongs to the engine thread. The run object
// fills the list through the engine before the engine's loop uses it; no
// other thread touches a TKAVCLIDtmfState. Time comes in as the engine's
// 32-bit millisecond tick, so nothing here reads a clock.
//
// Whoever keys a configured code uses it: the code is the only guard, so
// stations should choose codes that are not easily guessed.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

enum TKAVCLIDtmfCommandKind : uint8_t {
    dck_RESET = 0,
    dck_NETWORK = 1,
    dck_EXECUTE = 2,
    dck_STATUS = 3,
    dck_CONNECT = 4,
};

struct TKAVCLIDtmfCommand {
    TKAVCLIDtmfCommandKind Kind = dck_RESET;
    AnsiString Code;        // upper-case DTMF characters: 0-9 * # A-D
    UnicodeString Network;  // NETWORK, CONNECT
    UnicodeString Server;   // CONNECT
    UnicodeString Script;   // EXECUTE, resolved against the program's folder
    int32_t Port = 0;       // CONNECT

    bool operator==(const TKAVCLIDtmfCommand&) const = default;
};
using TKAVCLIDtmfCommands = std::vector<TKAVCLIDtmfCommand>;

NUV_DECLARE_EXCEPTION(EInvalidDTMFCommandCode, Exception);

// Log texts of the engine's DTMF handling, spelt as operators' log filters
// know them.
inline constexpr const char16_t* kDtmfToneLogText = u"DTMF tone: ";
inline constexpr const char16_t* kDtmfDetectedLogText = u"Detected DTMF command: ";
inline constexpr const char16_t* kDtmfDeferredLogText = u"Deffered DTMF command: ";
inline constexpr const char16_t* kDtmfExecuteDeferredLogText = u"Execute deffered DTMF command: ";

// Exact keywords after ASCII upper-casing (no prefixes); the caller trims.
// The kind is written only on success.
bool ParseDtmfCommandKind(const UnicodeString& text, TKAVCLIDtmfCommandKind& kind);

// "12:RESET", "5#:NETWORK:Net", "*9:EXECUTE:/path", "7:STATUS",
// "#1:CONNECT:host:port:Net"; a kind outside the enumeration raises
// EInvalidDTMFCommandCode.
UnicodeString DtmfCommandToText(const TKAVCLIDtmfCommand& command);

// Replaces `commands` with the items of the ';'-separated text
// ("code:KEYWORD[:fields]"). Items that do not qualify are skipped without
// a message: an empty or non-DTMF code, a code that contains or lies inside
// an earlier code (matching compares the end of the keyed digits, so no
// code may be part of another), an unknown keyword, a missing network,
// server or script, a port outside 1..65535, and every STATUS item (no
// status report exists to run, and a STATUS item must not end the list).
void SetDtmfCommands(TKAVCLIDtmfCommands& commands, const UnicodeString& text,
                     const UnicodeString& exeDir);

// The digit entry and the deferred switch, owned by the engine. Field
// names are the engine's own.
struct TKAVCLIDtmfState {
    TKAVCLIDtmfCommands DtmfCommands;
    int32_t DtmfTimeout = 15;         // s
    int32_t DtmfTimeoutMs = 15000;    // ms
    int32_t DtmfReconnectInterval = 2000;  // ms, the reconnect pause of a switch

    bool DtmfCollecting = false;
    uint32_t DtmfStartTick = 0;
    AnsiString DtmfDigits;

    bool DeferredPending = false;
    TKAVCLIDtmfCommandKind DeferredKind = dck_RESET;
    AnsiString DeferredCode;
    UnicodeString DeferredServer;
    int32_t DeferredPort = 0;
    UnicodeString DeferredNetwork;

    // Clamped as the configuration keys are (ClampDtmfTimeout,
    // ClampDtmfCommandReconnectInterval).
    void SetDtmfTimeout(int32_t seconds);
    void SetDtmfReconnectInterval(int32_t ms);

    // One keyed digit at tick `now`. An entry older than DtmfTimeout is
    // dropped first (the main loop normally has done so already). Returns
    // the matched command, which ends the entry, or null. STATUS records
    // never match. A record of a kind outside the enumeration raises
    // EInvalidDTMFCommandCode. The pointer lives until the list changes.
    const TKAVCLIDtmfCommand* HandleDtmfDigit(char digit, uint32_t now);
    // The main loop's check: ends an entry DtmfTimeout ms after its first
    // digit.
    void CheckDtmfTimeout(uint32_t now);
    // A radio transmission starts: the next digit starts a fresh entry.
    void EndDtmfEntry() { DtmfCollecting = false; }

    // Records a NETWORK or CONNECT match as the deferred switch, replacing
    // any pending one. NETWORK keeps the server in use; CONNECT names its
    // own. Any other kind raises EInvalidDTMFCommandCode.
    void DeferDtmfCommand(const TKAVCLIDtmfCommand& command, const UnicodeString& serverInUse,
                          int32_t portInUse);
    // The deferred command as a record (for its text form); false when none.
    // Clears the pending flag: the caller then switches to its server, port
    // and network.
    bool TakeDeferredDtmf(TKAVCLIDtmfCommand& command);
};

// Starts an EXECUTE command's script without waiting, with the code, the
// configuration file name and the daemon's process id, and sets `logLine`
// to what the log gets: "EXEC: " and the quoted command line on success,
// "ERROR: EXEC: " and the error text on failure. True when it started.
bool RunDtmfScript(const TKAVCLIDtmfCommand& command, const UnicodeString& configFileName,
                   int32_t pid, UnicodeString& logLine);

}  // namespace nuv
