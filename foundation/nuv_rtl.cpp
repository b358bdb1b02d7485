/*
 * Formats printf-style arguments into 8-bit text and turns an exception into a line of class name
 * and message. Short results take one formatting pass, longer ones two.
 */
#include "foundation/nuv_rtl.h"

#include <cstdio>
#include <vector>

namespace nuv {

AnsiString FormatAV(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return AnsiString();
    if (static_cast<size_t>(n) < sizeof small) return AnsiString(small, static_cast<size_t>(n));
    // The first pass read only the copy, so ap is still unused here; a 300-character result takes
    // this path.
    AnsiString out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

AnsiString FormatA(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    AnsiString s = FormatAV(fmt, ap);
    va_end(ap);
    return s;
}

AnsiString ExceptionEventText(const std::exception& e) {
    if (auto* ne = dynamic_cast<const Exception*>(&e))
        return AnsiString(ne->ClassName()) + ": " + ne->Message();
    return AnsiString("Exception: ") + e.what();
}

}  // namespace nuv
