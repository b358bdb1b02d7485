// libFuzzer target: the command channel's request-line parser on arbitrary
// bytes. Each input is copied into a buffer of exactly its size so that
// AddressSanitizer catches any read past the end; the invariants below
// abort on a result the daemon must never act on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/nuv_kav_cli_request.h"
#include "foundation/nuv_types.h"

using namespace nuv;

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const auto len = static_cast<int32_t>(size);
    std::unique_ptr<char[]> buf(new char[size ? size : 1]);
    if (size) std::memcpy(buf.get(), data, size);
    TKAVChannelRequest r;
    if (!ParseChannelRequest(buf.get(), len, r)) return 0;
    // An accepted line is well formed in its fixed part and free of
    // control bytes; its texts hold no character beyond U+FFFF.
    Check(len >= 6 && buf[0] == '0' && buf[1] == '0' && buf[3] == ':' && r.Letter == buf[2]);
    Check(!HasControlChars(buf.get(), len));
    for (const UnicodeString* t : {&r.Text1, &r.Text2})
        for (char16_t c : *t) Check(c < 0xD800 || c > 0xDFFF);
    Check(std::strchr("BCDEFGHIJKLMRSTUWXaefg", r.Letter) != nullptr);
    if (r.Letter == 'S') Check(!r.Text1.empty() && !r.Text2.empty());
    if (r.Letter == 'K' || r.Letter == 'L') Check(r.Flag == 0 || r.Flag == 1 || r.Flag == 255);
    return 0;
}
