/*
 * Checks MD5 digests and Base64 text against known results. MD5 is computed both in one call and
 * through Update pieces closed by Final, which must agree; Base64 is tried with the standard
 * alphabet and a caller's own.
 */
#include "foundation/nuv_md5.h"

#include <gtest/gtest.h>

#include <string>

using namespace nuv;

TEST(Md5, KnownDigests) {
    // RFC 1321 test suite.
    struct Case {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5DigestToHex(Md5Str(c.text)), c.hex) << c.text;
}

TEST(Md5, PiecewiseUpdatesEqualOneUpdate) {
    // Lengths around the 56- and 64-byte padding edges, fed in odd pieces.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 127u, 128u, 1000u}) {
        std::string data(len, '\0');
        for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(i * 7 + 3);
        TMd5 md5;
        // 13 does not divide 64, so pieces straddle block edges, and the last piece may be
        // shorter: 55 bytes go in as four pieces of 13 and one of 3.
        for (size_t pos = 0; pos < len; pos += 13)
            md5.Update(data.data() + pos, static_cast<int32_t>(std::min<size_t>(13, len - pos)));
        EXPECT_EQ(md5.Final(), Md5Str(data)) << len;
    }
}

TEST(Base64, StandardAndOwnAlphabet) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"user:secret", "dXNlcjpzZWNyZXQ="},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.bytes;
    // Only the last two characters differ from the standard set. The bytes FB FF split into the
    // 6-bit values 62, 63 and 60, giving "[]8" plus one pad character.
    const char* alt = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]";
    EXPECT_EQ(Base64EncodeWith("\xfb\xff", 2, alt, '='), "[]8=");
}
