// libFuzzer target: the Punycode engine and the host-name conversions. The
// input is read as UTF-16 units (one label) and as bytes (an encoded label).
// Every label the encoder accepts decodes back to itself, and a host name
// TryIdnToAscii accepts comes back from IdnToUnicode unchanged when none of
// its labels already looks encoded; the decoder never writes past its room.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/nuv_idna.h"

using namespace nuv;

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "idna fault: %s\n", what);
        std::abort();
    }
}

void EncodeThenDecode(const std::u16string& label) {
    int32_t size = 0;
    const int32_t st = PunycodeEncode(label.data(), static_cast<int32_t>(label.size()), size, nullptr);
    Check(st == PUNYCODE_SUCCESS || st == PUNYCODE_OVERFLOW, "encoder status");
    if (st != PUNYCODE_SUCCESS) return;
    std::vector<char> code(static_cast<size_t>(size));
    int32_t size2 = size;
    Check(PunycodeEncode(label.data(), static_cast<int32_t>(label.size()), size2, code.data()) == PUNYCODE_SUCCESS &&
              size2 == size,
          "counting and writing differ");
    int32_t units = 0;
    Check(PunycodeDecode(code.data(), size, units, nullptr) == PUNYCODE_SUCCESS, "an encoded label is refused");
    std::vector<char16_t> back(static_cast<size_t>(units));
    Check(PunycodeDecode(code.data(), size, units, back.data()) == PUNYCODE_SUCCESS, "decode with room");
    Check(std::u16string(back.begin(), back.end()) == label, "an encoded label decodes to another");
}

void DecodeBytes(const uint8_t* data, size_t size) {
    int32_t units = 0;
    const int32_t st = PunycodeDecode(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), units, nullptr);
    if (st != PUNYCODE_SUCCESS) return;
    // Exactly the room counted, so AddressSanitizer sees any write past it.
    std::vector<char16_t> out(static_cast<size_t>(units));
    int32_t room = units;
    Check(PunycodeDecode(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), room, out.data()) ==
              PUNYCODE_SUCCESS,
          "decode with the counted room");
    if (units > 0) {
        room = units - 1;
        Check(PunycodeDecode(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), room, out.data()) ==
                  PUNYCODE_BIG_OUTPUT,
              "decode into too little room");
    }
}

void HostRoundTrip(const std::u16string& host) {
    AnsiString ascii;
    if (!TryIdnToAscii(host, ascii)) return;
    // An ASCII label that already reads "xn--..." is decoded on the way back.
    for (size_t i = 0; i + 4 <= host.size(); ++i)
        if (host.compare(i, 4, u"xn--") == 0) return;
    Check(IdnToUnicode(ascii) == host, "a host name does not come back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    std::u16string label;
    for (char16_t c : units)
        if (c != u'.') label.push_back(c);
    EncodeThenDecode(label);
    HostRoundTrip(units);
    DecodeBytes(data, size);
    return 0;
}
