// Command-line option parser: short options from a getopt-style option
// string ("x" flag, "x:" required argument, "x::" optional argument) and long
// options from a table. Unlike glibc's getopt_long it never permutes: it
// stops at the first non-option and keeps that argument and all following
// ones as the non-option list (the command word and its parameters).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/nuv_rtl.h"

namespace nuv {

struct TLongopt {
    AnsiString Name;      // without the leading "--"
    char ShortChar = 0;   // the short option it stands for; 0 for its own
    uint8_t HasArg = 0;   // only when ShortChar is 0: 0 none, 1 required, 2 optional
};
using TLongopts = std::vector<TLongopt>;

inline constexpr const char* kGetoptInvalidLongText =
    "Invalid long command line option encountered!";
inline constexpr const char* kGetoptInvalidShortText = "Invalid command line option encountered!";
inline constexpr const char* kGetoptNoArgumentText = "This long parameter expects no arguments!";
inline constexpr const char* kGetoptArgumentMissingText = "Required argument missing!";

class EGetoptException : public Exception {
public:
    EGetoptException(AnsiString message, int32_t position, AnsiString argument,
                     AnsiString option)
        : Exception(std::move(message)),
          Position(position),
          Argument(std::move(argument)),
          Option(std::move(option)) {}
    const char* ClassName() const noexcept override { return "EGetoptException"; }

    int32_t Position;     // CharPos when the error was found
    AnsiString Argument;  // the program argument being parsed
    AnsiString Option;    // the long option name, else the character at Position
};

class TGetopt {
public:
    // `args` are the program arguments after the program name; OptInd 1 is
    // args[0].
    TGetopt(AnsiString optString, TLongopts longOpts, std::vector<AnsiString> args);
    // From main's argc/argv (argv[0], the program name, is skipped).
    TGetopt(AnsiString optString, TLongopts longOpts, int argc, const char* const* argv);

    // Appends a long option that stands for `shortChar` (HasArg 0).
    void AddLongOption(const AnsiString& name, char shortChar);

    // True with OptOpt/OptArg/IsLong/LongOptName describing the option found;
    // false when the options have ended (NonOptions then holds the rest).
    // Raises EGetoptException on an invalid option or a missing argument,
    // leaving the position where the error was found.
    bool Next();

    // The index-th non-option (from 0) trimmed of bytes 0..32; empty when
    // out of range.
    AnsiString GetNonOption(int32_t index) const;

    int32_t OptInd = 1;   // current argument, 1-based
    int32_t CharPos = 1;  // 1-based position within it
    TLongopts LongOpts;
    AnsiString OptString;
    AnsiString OptArg;
    char OptOpt = 0;
    std::vector<AnsiString> NonOptions;
    bool IsLong = false;
    AnsiString LongOptName;

private:
    int32_t ArgCount() const { return static_cast<int32_t>(args_.size()); }
    const AnsiString& Arg(int32_t i) const { return args_[static_cast<size_t>(i - 1)]; }
    int ArgKind(int32_t i) const;
    bool MoveOn();
    void TakeNonOptions();
    [[noreturn]] void Fail(const char* message, const AnsiString& option) const;

    std::vector<AnsiString> args_;
    bool started_ = false;   // the first argument has been made current
    bool finished_ = false;  // the options have ended
};

}  // namespace nuv
