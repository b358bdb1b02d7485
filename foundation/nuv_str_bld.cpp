/*
 * Builds text by appending to a growing buffer, in a UTF-16 form over a string and an 8-bit form
 * over a block it owns. An append asks Reserve for room, writes at the returned position and then
 * raises Length itself, so a pointer from Reserve is good only until the next growth. Growth is
 * worked out in 64 bits, and passing the 32-bit limit or failing to allocate raises EOutOfMemory.
 * The 8-bit form also keeps a NUL after its text, which its capacity must have room for.
 */
#include "foundation/nuv_str_bld.h"

#include <cstring>
#include <new>
#include <utility>

#include "foundation/nuv_str_base.h"

namespace nuv {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int64_t kMaxCapacity = 0x7FFFFFFF;

[[noreturn]] void RaiseOutOfMemory() { throw EOutOfMemory("Out of memory"); }

}  // namespace

// ---- TStringBldU ------------------------------------------------------------

void TStringBldU::Init(int32_t n) {
    Resize(n <= 64 ? 64 : n);
    Length = 0;
}

void TStringBldU::Resize(int64_t needed) {
    // Half as much again, rounded up to a multiple of 64 units: 64 gives 128 and 100 gives 192.
    const int64_t cap = (needed + needed / 2 + 63) & ~int64_t{63};
    if (cap > kMaxCapacity) RaiseOutOfMemory();
    try {
        Buffer.resize(static_cast<size_t>(cap));
    } catch (const std::exception&) {
        RaiseOutOfMemory();
    }
    Capacity = static_cast<int32_t>(cap);
}

char16_t* TStringBldU::Reserve(int32_t add) {
    const int64_t needed = int64_t{Length} + add;
    if (needed > Capacity) Resize(needed);
    return Buffer.data() + Length;
}

void TStringBldU::AppendUnits(const char16_t* p, int32_t n) {
    std::memcpy(Reserve(n), p, static_cast<size_t>(n) * sizeof(char16_t));
    Length += n;
}

void TStringBldU::AppendChar(char16_t c) {
    *Reserve(1) = c;
    Length += 1;
}

void TStringBldU::AppendSpace() { AppendChar(u' '); }

void TStringBldU::AppendColonSpace() {
    char16_t* p = Reserve(2);
    p[0] = u':';
    p[1] = u' ';
    Length += 2;
}

void TStringBldU::AppendInt(int32_t value) {
    char16_t scratch[32];
    int32_t size = 32;
    const char16_t* digits = IntToDecimalBufU(value, scratch, size);
    AppendUnits(digits, size);
}

void TStringBldU::AppendInt64(int64_t value) {
    // The longest 64-bit value takes 20 characters and a NUL, so 32 units are enough.
    char16_t scratch[32];
    int32_t size = 32;
    const char16_t* digits = Int64ToDecimalBufU(value, scratch, size);
    AppendUnits(digits, size);
}

void TStringBldU::AppendStr(const UnicodeString& text) {
    if (text.empty()) return;
    AppendUnits(text.data(), static_cast<int32_t>(text.size()));
}

void TStringBldU::AppendSpaceStr(const UnicodeString& text) {
    const auto n = static_cast<int32_t>(text.size());
    char16_t* p = Reserve(n + 1);
    p[0] = u' ';
    if (n > 0) std::memcpy(p + 1, text.data(), text.size() * sizeof(char16_t));
    Length += n + 1;
}

UnicodeString TStringBldU::ToString() const {
    // The buffer is as long as the capacity, so the unused tail is cut off.
    return Buffer.substr(0, static_cast<size_t>(Length));
}

// ---- TStringBldA ------------------------------------------------------------

TStringBldA::TStringBldA(TStringBldA&& other) noexcept
    : Data(std::exchange(other.Data, nullptr)),
      Capacity(std::exchange(other.Capacity, 0)),
      Length(std::exchange(other.Length, 0)) {}

TStringBldA& TStringBldA::operator=(TStringBldA&& other) noexcept {
    // Without this test a self-move would free the block it is about to take.
    if (this != &other) {
        Done();
        Data = std::exchange(other.Data, nullptr);
        Capacity = std::exchange(other.Capacity, 0);
        Length = std::exchange(other.Length, 0);
    }
    return *this;
}

// Forgets the block without freeing it, so it must already be freed or handed over; Done deletes
// it first.
void TStringBldA::Reset() {
    Data = nullptr;
    Capacity = 0;
    Length = 0;
}

void TStringBldA::Init(int32_t n) {
    // Leaves at least 16 bytes beyond n for the NUL and the first appends: 64 gives 80 and 100
    // gives 128.
    const int64_t cap = n < 64 ? 80 : (int64_t{n} + 31) & ~int64_t{15};
    // The new block comes before Done, so a failed allocation leaves the old content in place.
    char* block = new (std::nothrow) char[static_cast<size_t>(cap)];
    if (block == nullptr) RaiseOutOfMemory();
    Done();
    Data = block;
    Capacity = static_cast<int32_t>(cap);
    Length = 0;
    Data[0] = 0;
}

void TStringBldA::Done() {
    delete[] Data;
    Reset();
}

void TStringBldA::Clear() {
    Length = 0;
    if (Data != nullptr) Data[0] = 0;
}

// New block for `needed` bytes plus the NUL and a quarter more; the content
// moves over. On failure the builder stays as it was.
void TStringBldA::Realloc(int64_t needed) {
    // For 100 bytes this is 156 rounded down to a multiple of 16, so 144.
    const int64_t cap = (needed + needed / 4 + 31) & ~int64_t{15};
    if (cap > kMaxCapacity) RaiseOutOfMemory();
    char* block = new (std::nothrow) char[static_cast<size_t>(cap)];
    if (block == nullptr) RaiseOutOfMemory();
    if (Length > 0) std::memcpy(block, Data, static_cast<size_t>(Length));
    block[Length] = 0;
    delete[] Data;
    Data = block;
    Capacity = static_cast<int32_t>(cap);
}

char* TStringBldA::Reserve(int32_t add) {
    const int64_t needed = int64_t{Length} + add;
    // The extra 1 is the NUL, so appends can write it after their own bytes without another test.
    // A moved-from builder has capacity 0 and gets its first block here.
    if (Capacity < needed + 1) Realloc(needed);
    return Data + Length;
}

void TStringBldA::Grow(int32_t n) {
    if (Capacity >= int64_t{n} + 1) return;
    Realloc(n);
}

void TStringBldA::SetLength(int32_t n) {
    if (n < 0) n = 0;  // a negative length would write before the block
    if (Capacity - 1 < n || Data == nullptr) Realloc(n);
    // Bytes added beyond the old text hold no set value; the caller has to fill them.
    Length = n;
    Data[n] = 0;
}

void TStringBldA::Extend(int32_t n) {
    if (n < 1) return;
    if (int64_t{Length} + n >= kMaxCapacity) RaiseOutOfMemory();
    SetLength(Length + n);
}

void TStringBldA::AppendChar(char c) {
    char* p = Reserve(1);
    p[0] = c;
    p[1] = 0;
    Length += 1;
}

void TStringBldA::AppendCRLF() {
    char* p = Reserve(2);
    p[0] = '\r';
    p[1] = '\n';
    p[2] = 0;
    Length += 2;
}

void TStringBldA::AppendHexByte(uint8_t b) {
    char* p = Reserve(2);
    p[0] = kHexDigits[b >> 4];
    p[1] = kHexDigits[b & 0x0F];
    p[2] = 0;
    Length += 2;
}

void TStringBldA::StripTrailingCR() {
    if (Length >= 1 && Data[Length - 1] == '\r') {
        --Length;
        Data[Length] = 0;
    }
}

void TStringBldA::AppendBuf(const void* p, int32_t n) {
    if (n <= 0 || p == nullptr) return;
    char* dst = Reserve(n);
    std::memcpy(dst, p, static_cast<size_t>(n));
    dst[n] = 0;
    Length += n;
}

void TStringBldA::AppendInt(int32_t value) {
    char scratch[33];
    int32_t size = 33;
    const char* digits = IntToDecimalBufA(value, scratch, size);
    AppendBuf(digits, size);
}

void TStringBldA::AppendTag(const AnsiString& name, const AnsiString& value) {
    // The 5 covers the brackets and the slash: a name of 1 byte with a value of 2 takes 9.
    const int64_t add = 2 * int64_t(name.size()) + int64_t(value.size()) + 5;
    if (add + Length > kMaxCapacity) RaiseOutOfMemory();
    char* p = Reserve(static_cast<int32_t>(add));
    *p++ = '<';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '>';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '<';
    *p++ = '/';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '>';
    *p = 0;
    Length += static_cast<int32_t>(add);
}

// Writes kind as one byte, then the length in hex digits, then the value. Below 128 the length is
// two digits, so 5 gives 05; from 128 on, an 8 and the number of length bytes come first, so 200
// gives 81C8 and 300 gives 82012C.
void TStringBldA::AppendTLV(uint8_t kind, const AnsiString& value) {
    const uint64_t len = value.size();
    int n = 0;  // bytes of the length after the "8n" marker; 0 for the short form
    if (len >= 128) n = len < (1u << 8) ? 1 : len < (1u << 16) ? 2 : len < (1u << 24) ? 3 : 4;
    // Kind and the first two digits make 3, and each further length byte adds 2: a 300-byte value
    // takes 307.
    const int64_t add = int64_t(len) + 2 * n + 3;
    if (add + Length > kMaxCapacity) RaiseOutOfMemory();
    char* p = Reserve(static_cast<int32_t>(add));
    *p++ = static_cast<char>(kind);
    if (n == 0) {
        *p++ = kHexDigits[(len >> 4) & 0x0F];
        *p++ = kHexDigits[len & 0x0F];
    } else {
        *p++ = '8';
        *p++ = static_cast<char>('0' + n);
        for (int i = n - 1; i >= 0; --i) {
            const auto byte = static_cast<uint8_t>(len >> (8 * i));
            *p++ = kHexDigits[byte >> 4];
            *p++ = kHexDigits[byte & 0x0F];
        }
    }
    if (len > 0) std::memcpy(p, value.data(), len);
    p[len] = 0;
    Length += static_cast<int32_t>(add);
}

}  // namespace nuv
