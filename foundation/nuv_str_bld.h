// Text builders that keep a used length inside a larger capacity, so that a
// builder cleared and refilled stops allocating after its first long use.
// A builder belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"

namespace nuv {

// UTF-16 builder (log lines, event texts, printed lists). Setting Length to
// 0 clears it. Capacity grows to (needed + needed / 2 + 63) rounded down to
// a multiple of 64.
struct TStringBldU {
    UnicodeString Buffer;  // its length is the capacity; units past Length undefined
    int32_t Length = 0;
    int32_t Capacity = 0;

    // Length 0, capacity from n (n <= 64 counts as 64): Init(0) gives 128.
    void Init(int32_t n);
    void AppendChar(char16_t c);
    void AppendSpace();
    void AppendColonSpace();
    void AppendInt(int32_t value);
    void AppendInt64(int64_t value);
    // Nothing for an empty text.
    void AppendStr(const UnicodeString& text);
    // A blank, then the text (the blank also for an empty text).
    void AppendSpaceStr(const UnicodeString& text);
    // A copy of the first Length units; the builder is unchanged.
    UnicodeString ToString() const;

private:
    // Capacity for `needed` units by the growth rule above; Length kept.
    void Resize(int64_t needed);
    char16_t* Reserve(int32_t add);
    void AppendUnits(const char16_t* p, int32_t n);
};

// 8-bit builder (protocol and command lines, line buffers). Data always has
// a NUL after Length bytes, so it can go straight to calls that take a C
// string. Capacity grows to (needed + needed / 4 + 31) rounded down to a
// multiple of 16. The block is freed by Done (or by the destructor); the
// builder cannot be copied. Allocation failure raises EOutOfMemory and
// leaves the builder unchanged.
struct TStringBldA {
    char* Data = nullptr;  // Capacity bytes: the text, then a NUL
    int32_t Capacity = 0;
    int32_t Length = 0;    // NUL not counted

    TStringBldA() = default;
    TStringBldA(const TStringBldA&) = delete;
    TStringBldA& operator=(const TStringBldA&) = delete;
    TStringBldA(TStringBldA&& other) noexcept;
    TStringBldA& operator=(TStringBldA&& other) noexcept;
    ~TStringBldA() { Done(); }

    // Forgets the block without freeing it (for a builder that owns none).
    void Reset();
    // A block of 80 bytes for n < 64, else (n + 31) rounded down to 16;
    // Length 0. A block held before is freed.
    void Init(int32_t n);
    void Done();
    // Length 0; the block stays.
    void Clear();
    // Room for n bytes plus the NUL, content kept.
    void Grow(int32_t n);
    // Length n (grown when needed) and a NUL at n; new bytes are undefined.
    void SetLength(int32_t n);
    // SetLength(Length + n) for n >= 1; nothing otherwise.
    void Extend(int32_t n);
    void AppendChar(char c);
    void AppendCRLF();
    void AppendHexByte(uint8_t b);
    // Removes one trailing CR, if any.
    void StripTrailingCR();
    // Nothing for n <= 0.
    void AppendBuf(const void* p, int32_t n);
    void AppendInt(int32_t value);
    // "<name>value</name>", neither text escaped.
    void AppendTag(const AnsiString& name, const AnsiString& value);
    // The kind byte, the value's length as a hex length prefix ("05", or
    // "8n" and n byte pairs for 128 and more), then the value unchanged.
    void AppendTLV(uint8_t kind, const AnsiString& value);

private:
    char* Reserve(int32_t add);
    void Realloc(int64_t needed);
};

}  // namespace nuv
