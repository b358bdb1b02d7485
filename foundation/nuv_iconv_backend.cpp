/*
 * Wraps the iconv calls behind an opaque handle and picks the name for UTF-16LE by trying out the
 * linked implementation. A failed open becomes a null handle, so callers of Open have one value to
 * test for. Utf16SideName runs its probe through the same Open, Convert and Close.
 */
#include "foundation/nuv_iconv_backend.h"

#include <iconv.h>

namespace nuv::iconv_backend {

Handle Open(const char* toCode, const char* fromCode) {
    iconv_t h = iconv_open(toCode, fromCode);
    if (h == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return reinterpret_cast<Handle>(h);
}

size_t Convert(Handle h, char** in, size_t* inLeft, char** out, size_t* outLeft) {
    return iconv(reinterpret_cast<iconv_t>(h), in, inLeft, out, outLeft);
}

int Close(Handle h) { return iconv_close(reinterpret_cast<iconv_t>(h)); }

const char* FlavourName() {
#ifdef TRESSEL_GNU_LIBICONV
    return "GNU libiconv";
#else
    return "C library iconv";
#endif
}

namespace {
// True when "UNICODELITTLE" turns a surrogate pair (U+1F600) into UTF-8.
bool UnicodeLittleTakesSurrogates() {
    Handle h = Open("UTF-8", "UNICODELITTLE");
    if (!h) return false;
    char src[4] = {'\x3d', '\xd8', '\x00', '\xde'};
    char dst[8];
    char* in = src;
    char* out = dst;
    size_t inLeft = sizeof src, outLeft = sizeof dst;
    size_t r = Convert(h, &in, &inLeft, &out, &outLeft);
    Close(h);
    // A full conversion consumes all four source bytes and yields the four UTF-8 bytes F0 9F 98
    // 80.
    return r != static_cast<size_t>(-1) && inLeft == 0 && (sizeof dst - outLeft) == 4;
}
}  // namespace

const char* Utf16SideName() {
    // The static keeps the answer, so the probe runs once per process.
    static const char* const name = UnicodeLittleTakesSurrogates() ? "UNICODELITTLE" : "UTF-16LE";
    return name;
}

}  // namespace nuv::iconv_backend
