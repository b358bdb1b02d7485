// Thin layer over the iconv implementation this binary was linked with.
// `tressel` links GNU libiconv when the build finds it, `tressel-sysconv`
// always uses the C library's iconv; everything above calls only this.
#pragma once

#include <cstddef>

namespace nuv::iconv_backend {

using Handle = void*;

// nullptr on failure (errno set by iconv_open).
Handle Open(const char* toCode, const char* fromCode);
// iconv(3) semantics; a null `in` flushes the shift state.
size_t Convert(Handle h, char** in, size_t* inLeft, char** out, size_t* outLeft);
int Close(Handle h);

// Which iconv this binary uses, for the build and start-up messages.
const char* FlavourName();

// The charset name for the UTF-16LE side of every conversion: "UNICODELITTLE"
// where it covers the whole of UTF-16, else "UTF-16LE" (glibc maps
// UNICODELITTLE to UCS-2 and would refuse surrogate pairs).
const char* Utf16SideName();

}  // namespace nuv::iconv_backend
