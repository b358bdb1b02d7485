// libFuzzer target: the client-line parsers (status pair, compact line, tag
// line), the change-line applier and the compact lines of the other lists
// on arbitrary bytes. The first input byte picks the parser and the size of
// the list a change line works on; the rest is copied into a buffer of
// exactly its size, so AddressSanitizer catches any read past the line.
// Failures must be exceptions of the system, never a crash or a write
// outside the list.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "net/nuv_kav_cli_lists.h"

using namespace nuv;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

const TAnsiUnicodeConverter& Converter() {
    static TAnsiUnicodeConverter* c = [] {
        auto* conv = new TAnsiUnicodeConverter;
        conv->SetCharset(u"CP1251");
        return conv;
    }();
    return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const uint8_t selector = data[0];
    std::vector<char> line(data + 1, data + size);
    const char* p = line.data();
    const int32_t len = static_cast<int32_t>(line.size());
    const TAnsiUnicodeConverter& conv = Converter();
    try {
        switch (selector % 7) {
            case 0: {
                if (len < 2) return 0;
                TKAVClientRec r;
                if (ParseClientStatusHex(p, r)) Check(r.Status < 3 && r.ClientType < 3);
                break;
            }
            case 1: {
                TKAVClientRec r;
                ParseClientLineTLV(p, len, r, (selector & 0x80) ? nullptr : &conv);
                Check(r.Status < 3 && r.ClientType < 3);
                break;
            }
            case 2: {
                TKAVClientRec r;
                ParseClientLineTags(p, len, r, conv);
                break;
            }
            case 3: {
                const size_t n = (selector >> 3) & 0x0F;
                TKAVClientsArray list(n);
                ApplyClientChangeLine(list, p, len, conv);
                // One line changes the length by at most one insert or a
                // delete within the list.
                Check(list.size() <= n + 1);
                break;
            }
            case 4: {
                TKAVBlockMuteRec r;
                ParseBlockMuteLineCompact(p, len, r, conv);
                break;
            }
            case 5: {
                TKAVAdminRec r;
                ParseAdminLineCompact(p, len, r, conv);
                break;
            }
            case 6: {
                TKAVRightRec r;
                ParseAccessLineCompact(p, len, r, conv);
                if (len > 0) {
                    int32_t used = 0;
                    const int32_t i = ParseCacheIndex(p, len, 32, used);
                    Check(i >= 0 && i < 32 && used >= 2 && used <= len);
                }
                break;
            }
        }
    } catch (const Exception&) {
        // The parsers' own failures.
    }
    return 0;
}
