// libFuzzer target: the parsers of server data (tag markup, hex length
// prefixes, hex numbers) on arbitrary bytes. Each input is copied into a
// buffer of exactly its size so that AddressSanitizer catches any read past
// the end; the invariants below abort on a wrong result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/nuv_kav_tag_markup.h"

using namespace nuv;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void FuzzTags(const char* p, int32_t len, int32_t capacity) {
    std::vector<TagElement> elems(static_cast<size_t>(capacity) + 1);
    TagElementTable table;
    table.Elements = elems.data();
    table.Capacity = capacity;
    const int32_t n = ParseTagElements(table, p, len);
    Check(n >= -1 && n <= capacity);
    if (n < 0) {
        Check(table.Count == 0);
        return;
    }
    Check(table.Count == n);
    for (int32_t i = 0; i < n; ++i) {
        const TagElement& e = elems[i];
        Check(e.TagLen > 0 && e.ValueLen >= 0);
        Check(e.Tag >= p && e.Tag + e.TagLen <= p + len);
        Check(e.Value >= p && e.Value + e.ValueLen <= p + len);
        // The element text rebuilds from its parts and sits in the buffer.
        const AnsiString rebuilt = MakeTagElement(AnsiString(e.Tag, e.TagLen), AnsiString(e.Value, e.ValueLen));
        Check(e.Tag - 1 >= p && std::memcmp(e.Tag - 1, rebuilt.data(), rebuilt.size()) == 0);
        const TagElement* f = FindTagElement(table, e.Tag, e.TagLen);
        Check(f != nullptr && f <= &e);
    }
}

void FuzzLengths(const char* p, int32_t len) {
    for (int32_t off = 0; off < len && off < 64; ++off) {
        const char* start = p + off;
        const int32_t rest = len - off;
        for (int checked = 0; checked < 2; ++checked) {
            const char* cur = start;
            int32_t remaining = rest;
            uint32_t v = 0;
            const bool ok = checked ? DecodeHexLengthChecked(cur, remaining, v)
                                    : DecodeHexLengthCounted(cur, remaining, v);
            if (ok) {
                Check(remaining >= 0 && remaining <= rest - 2);
                Check(cur == start + (rest - remaining));
                if (checked) Check(v <= static_cast<uint32_t>(remaining));
                // What was read re-encodes to a prefix that decodes the same.
                const AnsiString again = EncodeHexLength(v);
                const char* c2 = again.data();
                int32_t r2 = static_cast<int32_t>(again.size());
                uint32_t v2 = 0;
                Check(DecodeHexLengthCounted(c2, r2, v2) && v2 == v && r2 == 0);
            } else {
                Check(cur == start && remaining == rest);
            }
        }
        // The unbounded decoder only where its whole longest prefix fits.
        if (rest >= 10) {
            const char* cur = start;
            uint32_t v = 0;
            if (DecodeHexLengthAt(cur, v)) Check(cur > start && cur <= start + 10);
        }
    }
}

void FuzzHexNumber(const char* p, int32_t len) {
    uint32_t v = 0;
    try {
        TryHexBufToInt(p, len, v);
    } catch (const EOverflow&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const int32_t len = static_cast<int32_t>(size);
    std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(buf.get(), data, size);
    FuzzTags(buf.get(), len, 64);
    FuzzTags(buf.get(), len, 2);
    FuzzLengths(buf.get(), len);
    FuzzHexNumber(buf.get(), len);
    return 0;
}
