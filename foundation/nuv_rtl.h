// Run-time layer: the few things every unit takes for granted from its
// language run-time - the two string kinds, the base exception class that
// knows its own class name, printf-style formatting and event callbacks.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace nuv {

// 8-bit text: wire data, file data, paths and exception messages.
using AnsiString = std::string;
// UTF-16 text: everything a user or a server can say.
using UnicodeString = std::u16string;

// printf-style formatting into an 8-bit string.
AnsiString FormatA(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
AnsiString FormatAV(const char* fmt, va_list ap);

// Base of every exception of the system. The message is 8-bit text (the
// system charset); ClassName() gives the class's own name so that event
// texts can be written as "ClassName: message".
class Exception : public std::exception {
public:
    explicit Exception(AnsiString message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const AnsiString& Message() const noexcept { return message_; }
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    AnsiString message_;
};

// Declares an exception class Name derived from Base that reports "Name"
// as its class name and takes the base's constructors.
#define NUV_DECLARE_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                             \
    public:                                                                \
        using Base::Base;                                                  \
        const char* ClassName() const noexcept override { return #Name; }  \
    }

// Run-time classes that several units raise.
NUV_DECLARE_EXCEPTION(EConvertError, Exception);
NUV_DECLARE_EXCEPTION(EOverflow, Exception);
NUV_DECLARE_EXCEPTION(EOutOfMemory, Exception);

// "ClassName: message" for a system exception; "ClassName: message" with
// the generic name for any other std::exception.
AnsiString ExceptionEventText(const std::exception& e);

// An event: a callable held by the source object and invoked only when set.
template <class Signature>
using TNuvEvent = std::function<Signature>;

}  // namespace nuv
