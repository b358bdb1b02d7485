#include "foundation/nuv_types.h"

namespace nuv {

int RedirectStderrToNull() { return -1; }
int RedirectStderrToFile(const AnsiString&) { return -1; }
void RestoreStderr(int) {}
bool TryStrToIntA(const AnsiString&, int32_t&) { return false; }
bool TryStrToIntRaw(const AnsiString&, int32_t&) { return false; }
bool TryStrToIntU(const UnicodeString&, int32_t&) { return false; }
bool TryBufToInt(const char*, int32_t, int32_t&) { return false; }
bool TryStrToInt64U(const UnicodeString&, int64_t&) { return false; }
bool TryBufToInt64(const char*, int32_t, int64_t&) { return false; }
const char* ParseDigits(const char* p, int32_t, int32_t&) { return p; }
AnsiString IntToStrA(int32_t v) { return std::to_string(v); }
AnsiString IntToStrRaw(int32_t v) { return std::to_string(v); }
AnsiString Int64ToStrA(int64_t v) { return std::to_string(v); }
UnicodeString IntToStrU(int32_t) { return UnicodeString(); }
UnicodeString Int64ToStrU(int64_t) { return UnicodeString(); }
char* IntToDecimalBufZ(char* buffer, int32_t, int32_t& size) { size = 0; return buffer; }
char* PutFixedDecimalA(char* buffer, int32_t, int32_t) { return buffer; }
char* PutFixedDecimalRaw(char* buffer, int32_t, int32_t) { return buffer; }
char16_t* PutFixedDecimalU(char16_t* buffer, int32_t, int32_t) { return buffer; }
void FixedDecimalU(UnicodeString& result, int32_t, int32_t) { result.clear(); }
bool TryStrToBoolU(const UnicodeString&, bool&) { return false; }
UnicodeString Utf8DecodeRtl(const AnsiString&) { return UnicodeString(); }
void Utf8BufToUnicode(UnicodeString& result, const char*, int32_t) { result.clear(); }
void Utf8StrToUnicode(UnicodeString& result, const AnsiString&) { result.clear(); }
int32_t Utf8PrefixByteLen(const char*, int32_t, int32_t) { return 0; }
int32_t Utf8LengthU(const UnicodeString&) { return 0; }
bool HasControlChars(const char*, int32_t) { return false; }
UnicodeString EscapeControlCharsU(const UnicodeString& text) { return text; }
bool CommandChannelAvailable() { return true; }
AnsiString TrimA(const AnsiString& s) { return s; }
AnsiString TrimRaw(const AnsiString& s) { return s; }
UnicodeString TrimLeftU(const UnicodeString& s) { return s; }
int32_t TrimBuf(const char*&, int32_t& len) { return len; }
int32_t TrimLeftBuf(const char*&, int32_t& len) { return len; }
bool IsMemNonZero(const void*, int32_t) { return false; }

}  // namespace nuv
