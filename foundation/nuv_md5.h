// MD5 message digest (RFC 1321) and Base64 over any 64-character alphabet.
// MD5 serves only as a fixed identifier function here, never as security.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

using TMd5Digest = std::array<uint8_t, 16>;

// Incremental digest: Init, any number of Update calls, Final.
class TMd5 {
public:
    TMd5() { Init(); }
    void Init();
    void Update(const void* p, int32_t len);  // len <= 0: nothing
    TMd5Digest Final();                        // the object is reset afterwards

private:
    void Block(const uint8_t* block);
    uint32_t state_[4];
    uint64_t length_ = 0;  // bytes seen
    uint8_t buffer_[64];
};

TMd5Digest Md5Buf(const void* p, int32_t len);
TMd5Digest Md5Str(const AnsiString& s);
// Lower-case hex text of a digest.
AnsiString Md5DigestToHex(const TMd5Digest& digest);

// The standard Base64 alphabet (RFC 4648), "=" padding.
extern const char kBase64Alphabet[65];
// Base64 of the bytes with the given 64-character alphabet and padding
// character; no line breaks.
AnsiString Base64EncodeWith(const void* p, int32_t len, const char* alphabet, char pad);
AnsiString Base64Encode(const AnsiString& bytes);

}  // namespace nuv
