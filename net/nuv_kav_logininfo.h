// The identity a station logs in with: a copy of the configured account,
// the dynamic passwords the engine has stored for it and the password the
// next login carries; and the login line built from it.
#pragma once

#include <cstdint>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "net/nuv_kav_types.h"

namespace nuv {

// Shown in place of a password wherever a login line is displayed or logged.
extern const char LOGIN_PASSWORD_MASK[];

// No lock: the engine writes the password fields on its own thread before
// it queues a connect; the protocol thread reads the object only while it
// builds the login line of that connect.
class TKAVLoginInfo {
public:
    // Copies the whole account; the other fields start empty.
    explicit TKAVLoginInfo(const TKAVAccount& account);

    // An account with no identity, for probe logins: every text empty,
    // client type clt_PC, e-mail "@", charset "ASCII", no login password.
    void MakeAnonymous();

    const TKAVAccount& Account() const noexcept { return account_; }

    // Account texts as they go into a login line: trimmed, markup tokens
    // removed, cut to the server's lengths.
    UnicodeString GetEMail() const;
    UnicodeString GetPassword() const;  // the static password
    UnicodeString GetCallsignAndName() const;
    // Raises Exception "Unknown Account.ClientType" for a type outside 0..2.
    UnicodeString GetBandChannelText() const;
    UnicodeString GetDescription() const;
    UnicodeString GetCountry() const;
    UnicodeString GetCityText() const;
    // The stored value when set, else the account's DynamicPassword; cleaned.
    UnicodeString GetServerDynamicPassword() const;
    UnicodeString GetLatestDynamicPassword() const;

    // Written only by the engine and the run object.
    UnicodeString ServerDynamicPassword;  // stored for the server below
    UnicodeString LatestDynamicPassword;  // newest stored on any server
    UnicodeString LoginPassword;          // sent in "PW" by the next login
    UnicodeString PasswordServerHost;
    int32_t PasswordServerPort = 0;

private:
    TKAVAccount account_;
};

// The first line of a server connection: "CT:", the account's tag
// elements, "CEF" and "U8TF" when capabilities is not 0, then CR LF. Texts
// are converted with the converter (set to the account's charset) and cut
// to each field's byte limit by whole UTF-16 units. When displayLine is
// given it receives the same line with the password masked, for display
// and logs; the line itself must never be shown. Conversion errors and an
// unknown client type reach the caller.
AnsiString BuildLoginLine(int32_t version, const TKAVLoginInfo& info, const UnicodeString& network,
                          uint32_t capabilities, const TAnsiUnicodeConverter& converter,
                          AnsiString* displayLine = nullptr);

}  // namespace nuv
