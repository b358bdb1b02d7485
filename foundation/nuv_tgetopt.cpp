/*
 * Walks the program arguments one option per call of Next, publishing each result in the public
 * fields. OptInd and CharPos are the whole reading position: MoveOn advances them, and Next moves
 * them further over a long name or an option's value, so that the following MoveOn starts in the
 * right place. The first non-option, a "--" or the end of the arguments makes TakeNonOptions store
 * the rest, after which Next keeps returning false.
 */
#include "foundation/nuv_tgetopt.h"

#include "foundation/nuv_types.h"

namespace nuv {

TGetopt::TGetopt(AnsiString optString, TLongopts longOpts, std::vector<AnsiString> args)
    : LongOpts(std::move(longOpts)), OptString(std::move(optString)), args_(std::move(args)) {}

TGetopt::TGetopt(AnsiString optString, TLongopts longOpts, int argc, const char* const* argv)
    : LongOpts(std::move(longOpts)), OptString(std::move(optString)) {
    for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

void TGetopt::AddLongOption(const AnsiString& name, char shortChar) {
    LongOpts.push_back(TLongopt{name, shortChar, 0});
}

// 0: a non-option (empty, no leading '-', or "-" alone); 2: "--" and a
// name; 1: '-' and at least one more character ("--" alone included).
int TGetopt::ArgKind(int32_t i) const {
    if (i < 1 || i > ArgCount()) return 0;
    const AnsiString& a = Arg(i);
    if (a.empty() || a[0] != '-' || a.size() == 1) return 0;
    if (a.size() > 2 && a[1] == '-') return 2;
    return 1;
}

// Steps to the next character, or to the next argument past its dashes.
// False when no argument is left.
bool TGetopt::MoveOn() {
    // CharPos marks the last character used, so "-ab" gives a at 2 and b at 3 before the next
    // argument is taken.
    if (started_ && OptInd >= 1 && OptInd <= ArgCount() &&
        static_cast<int32_t>(Arg(OptInd).size()) > CharPos) {
        ++CharPos;
        return true;
    }
    const int32_t next = started_ ? OptInd + 1 : 1;
    started_ = true;
    if (next > ArgCount()) {
        // Past the end, so that TakeNonOptions collects nothing.
        OptInd = ArgCount() + 1;
        return false;
    }
    OptInd = next;
    const int kind = ArgKind(OptInd);
    CharPos = kind == 0 ? 1 : kind == 1 ? 2 : 3;
    return true;
}

void TGetopt::TakeNonOptions() {
    NonOptions.clear();
    int32_t from = OptInd;
    // Only this first "--" is dropped; everything after it is kept, even with a leading dash.
    if (from <= ArgCount() && Arg(from) == "--") ++from;
    for (int32_t i = from; i <= ArgCount(); ++i) NonOptions.push_back(Arg(i));
    finished_ = true;
}

void TGetopt::Fail(const char* message, const AnsiString& option) const {
    AnsiString argument;
    if (OptInd >= 1 && OptInd <= ArgCount()) argument = Arg(OptInd);
    AnsiString opt = option;
    if (opt.empty() && CharPos >= 1 && CharPos <= static_cast<int32_t>(argument.size()))
        opt = AnsiString(1, argument[static_cast<size_t>(CharPos - 1)]);
    throw EGetoptException(message, CharPos, argument, opt);
}

bool TGetopt::Next() {
    OptArg.clear();
    OptOpt = 0;
    IsLong = false;
    LongOptName.clear();
    // Once the options have ended they stay ended; the non-options stay.
    if (finished_) return false;

    const bool have = MoveOn();
    if (!have || ArgKind(OptInd) == 0 || Arg(OptInd) == "--") {
        TakeNonOptions();
        return false;
    }

    const AnsiString& arg = Arg(OptInd);
    const int32_t len = static_cast<int32_t>(arg.size());
    const int kind = ArgKind(OptInd);
    OptOpt = arg[static_cast<size_t>(CharPos - 1)];
    IsLong = kind == 2;

    // Argument kind of a short option character from the option string.
    auto shortArgKind = [this](char c) -> int {
        // For "a:b::c" this gives 1 for a, 2 for b and 0 for c.
        const size_t at = OptString.find(c);
        if (at == AnsiString::npos || at + 1 >= OptString.size() || OptString[at + 1] != ':')
            return 0;
        return (at + 2 < OptString.size() && OptString[at + 2] == ':') ? 2 : 1;
    };

    int argKind = 0;
    if (kind == 2) {
        int32_t end = CharPos;  // 1-based position of the character ending the name
        while (end <= len) {
            // In "--file=x" end runs from 3 to 7, so the name is 4 characters from index 2.
            // Unsigned, so that bytes from 128 up stay in the name and do not compare below '!'.
            const auto c = static_cast<unsigned char>(arg[static_cast<size_t>(end - 1)]);
            if (c == '=' || c < '!') break;
            ++end;
        }
        AnsiString name = arg.substr(static_cast<size_t>(CharPos - 1),
                                     static_cast<size_t>(end - CharPos));
        while (name.size() > 1 && name[0] == '-') name.erase(0, 1);
        const TLongopt* found = nullptr;
        for (const TLongopt& lo : LongOpts) {
            // Whole names only, no abbreviations; of two entries with one name the earlier wins.
            if (lo.Name == name) {
                found = &lo;
                break;
            }
        }
        if (found == nullptr) Fail(kGetoptInvalidLongText, name);
        LongOptName = found->Name;
        OptOpt = found->ShortChar;
        CharPos = end;
        // An alias is reported as its short option, so the option string decides about the
        // argument and HasArg is ignored.
        if (found->ShortChar != 0) {
            IsLong = false;
            argKind = shortArgKind(found->ShortChar);
        } else {
            argKind = found->HasArg;
        }
    } else {
        if (OptOpt == ':' || OptString.find(OptOpt) == AnsiString::npos)
            Fail(kGetoptInvalidShortText, AnsiString());
        argKind = shortArgKind(OptOpt);
    }

    if (argKind == 0) {
        // CharPos is len + 1 when the name fills the argument; anything less means trailing text,
        // as in "--name=1". After a short flag the rest is further flags.
        if (kind == 2 && CharPos <= len) Fail(kGetoptNoArgumentText, LongOptName);
        return true;
    }

    // Required (1) or optional (2): the rest of this argument, else the next
    // argument when it is not an option.
    if (len > CharPos) {
        // CharPos is the 1-based place of the '=' or of the short letter, hence the 0-based index
        // just after it: "--file=x" gives "x", "-ofile" gives "file".
        OptArg = arg.substr(static_cast<size_t>(CharPos));
        CharPos = len;
    } else if (OptInd < ArgCount() && ArgKind(OptInd + 1) == 0) {
        // Optional arguments get here too, unlike in glibc, so "-x word" with "x::" consumes the
        // word. Setting CharPos to its size makes MoveOn go on to the argument after it.
        ++OptInd;
        OptArg = Arg(OptInd);
        CharPos = static_cast<int32_t>(OptArg.size());
    }
    // An argument given as an empty string also counts as missing.
    if (argKind == 1 && OptArg.empty()) Fail(kGetoptArgumentMissingText, LongOptName);
    return true;
}

// The list is filled only once Next has returned false.
AnsiString TGetopt::GetNonOption(int32_t index) const {
    if (index < 0 || index >= static_cast<int32_t>(NonOptions.size())) return AnsiString();
    return TrimA(NonOptions[static_cast<size_t>(index)]);
}

}  // namespace nuv
