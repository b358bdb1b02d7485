// The request line of the local command channel: "00", the command
// letter, ':' and the body of length-prefixed fields, numbers and flag
// characters the letter asks for. A pure parser (no state, no lock), kept
// apart from the command thread so that it can be fuzzed on its own.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

// One parsed request line. Which fields a letter fills:
//   D, E     Flag 1/0, Number seconds, Text1 client id
//   F        Flag 1/0, Text1 client id
//   G, H     Flag 1/0, Text1 e-mail
//   I        Text1 notice text;  J: Text1 empty (clear)
//   K, L     Flag 1, 0 or 255 (status)
//   S        Text1 client id, Text2 network, Number seconds (0 when absent)
//   U        Text1 recipient (empty: public), Text2 message text
//   W        Text1 text
//   a        Flag 1 on, 0 off
//   e        Flag the sub-command (0x01-0x03, 0x41-0x43, 0x81-0x83)
//   B C M R T X f g   nothing more
struct TKAVChannelRequest {
    char Letter = 0;
    uint8_t Flag = 0;
    uint32_t Number = 0;
    UnicodeString Text1;
    UnicodeString Text2;
};

// The line without its LF (and without the CR before it). False when the
// request is to be refused: too short, a control byte (TAB allowed), an
// unknown letter, a body that does not match its letter, a non-empty
// reserved field, a number above 4294967295, a text that is not UTF-8 of at
// most 3 bytes per character. Never reads outside [p, p + len).
bool ParseChannelRequest(const char* p, int32_t len, TKAVChannelRequest& request);

// The longest request line (CR included).
inline constexpr int32_t MaxChannelLineLength = 4096;

}  // namespace nuv
