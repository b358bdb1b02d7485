/*
 * Holds the login identity and turns it into the line that opens a server connection. The getters
 * read the account through shared helpers, and the line builder collects their results once,
 * converts and cuts them into tag elements, then joins these around the password. Joining is a
 * separate step because it can run twice, for the masked copy and for the line to send.
 */
#include "net/nuv_kav_logininfo.h"

#include "foundation/nuv_ascii_str.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_tag_markup.h"

namespace nuv {

// One fixed text stands for every non-empty password, so its length does not show.
const char LOGIN_PASSWORD_MASK[] = "***";

namespace {

// Byte limits of the login line's fields.
constexpr int32_t kLimitCallsignName = 37;
constexpr int32_t kLimitBand = 22;
constexpr int32_t kLimitDescription = 50;
constexpr int32_t kLimitCountry = 64;
constexpr int32_t kLimitCity = 43;
constexpr int32_t kLimitNetwork = 20;

// The line for a given password; everything else is the same in the line
// sent and in its masked copy.
struct LoginParts {
    AnsiString head;  // "CT:" and the "VX" and "EA" elements
    AnsiString tail;  // from "ON" to "NT"
    AnsiString cef;   // the "CEF" element or nothing
    bool utf8 = false;
    UnicodeString email, callsignName, band, description, country, city;
};

// The password appears in "PW" as converted bytes and again as text inside "U8TF". Both forms are
// parameters, so a masked line has to mask both.
AnsiString FinishLine(const LoginParts& p, const TKAVLoginInfo& info, const UnicodeString& network,
                      const AnsiString& pwBytes, const UnicodeString& pwText) {
    AnsiString line = p.head;
    line += MakeTagElement("PW", pwBytes);
    line += p.tail;
    line += p.cef;
    if (p.utf8) {
        line += MakeTagElement(
            "U8TF", BuildUtf8AccountBlock(static_cast<TKAVClientType>(info.Account().ClientType), p.email,
                                          p.callsignName, pwText, p.band, p.description, p.city, p.country,
                                          network));
    }
    line += "\r\n";
    return line;
}

}  // namespace

TKAVLoginInfo::TKAVLoginInfo(const TKAVAccount& account) { CopyAccount(account_, account); }

void TKAVLoginInfo::MakeAnonymous() {
    // Clearing comes first, as it would wipe the two texts set below. The stored dynamic passwords
    // are left as they were.
    ClearAccount(account_);
    account_.EMailAddress = u"@";
    account_.CharsetName = u"ASCII";
    LoginPassword.clear();
}

UnicodeString TKAVLoginInfo::GetEMail() const { return GetAccountEMail(account_); }
UnicodeString TKAVLoginInfo::GetPassword() const { return GetAccountPassword(account_); }
UnicodeString TKAVLoginInfo::GetCallsignAndName() const { return GetAccountCallsignName(account_); }
UnicodeString TKAVLoginInfo::GetBandChannelText() const { return GetAccountBandText(account_); }
UnicodeString TKAVLoginInfo::GetDescription() const { return GetAccountDescription(account_); }
UnicodeString TKAVLoginInfo::GetCountry() const { return GetAccountCountry(account_); }
UnicodeString TKAVLoginInfo::GetCityText() const { return GetAccountCity(account_); }

UnicodeString TKAVLoginInfo::GetServerDynamicPassword() const {
    // The choice looks at the stored text before cleaning: a stored value that cleans down to
    // nothing does not fall back to the account's.
    return CleanAccountText(ServerDynamicPassword.empty() ? account_.DynamicPassword : ServerDynamicPassword);
}

UnicodeString TKAVLoginInfo::GetLatestDynamicPassword() const {
    return CleanAccountText(LatestDynamicPassword.empty() ? account_.DynamicPassword : LatestDynamicPassword);
}

AnsiString BuildLoginLine(int32_t version, const TKAVLoginInfo& info, const UnicodeString& network,
                          uint32_t capabilities, const TAnsiUnicodeConverter& converter, AnsiString* displayLine) {
    LoginParts p;
    p.email = info.GetEMail();
    p.callsignName = info.GetCallsignAndName();
    // Raises for a client type outside 0..2, so the digit computed for "CL" below is one of '0',
    // '1' and '2'.
    p.band = info.GetBandChannelText();
    p.description = info.GetDescription();
    p.country = info.GetCountry();
    p.city = info.GetCityText();

    p.head = "CT:";
    p.head += MakeTagElement("VX", FormatA("%d", version));
    p.head += MakeTagElement("EA", converter.UnicodeToAnsi(p.email));

    // The limits count converted bytes, not characters: where each character takes two bytes, 37
    // bytes hold 18 of them. "U8TF" gets the same texts without these byte cuts.
    p.tail = MakeTagElement("ON", CutToAnsiByteLimit(converter, kLimitCallsignName, p.callsignName));
    p.tail += MakeTagElementChar("CL", static_cast<char>('0' + info.Account().ClientType));
    p.tail += MakeTagElement("BC", CutToAnsiByteLimit(converter, kLimitBand, p.band));
    p.tail += MakeTagElement("DS", CutToAnsiByteLimit(converter, kLimitDescription, TrimU(p.description)));
    p.tail += MakeTagElement("NN", CutToAnsiByteLimit(converter, kLimitCountry, p.country));
    p.tail += MakeTagElement("CT", CutToAnsiByteLimit(converter, kLimitCity, TrimU(p.city)));
    p.tail += MakeTagElement("NT", CutToAnsiByteLimit(converter, kLimitNetwork, CleanNetworkName(network)));

    // With 8 the line carries "CEF" and "U8TF", with 4 only "CEF", with 0 neither.
    if (capabilities != 0) {
        p.cef = MakeTagElement("CEF", FormatA("%u", capabilities));
        p.utf8 = (capabilities & PROTO_OPT_UTF8) != 0;
    }

    const UnicodeString& password = info.LoginPassword;
    if (displayLine != nullptr) {
        // An empty password stays empty in the copy, so a log still shows whether one was sent.
        const AnsiString mask = password.empty() ? AnsiString() : AnsiString(LOGIN_PASSWORD_MASK);
        *displayLine = FinishLine(p, info, network, mask, WidenA(mask));
    }
    // The masked copy is already stored, so the caller has it even if converting the password
    // raises.
    return FinishLine(p, info, network, converter.UnicodeToAnsi(password), password);
}

}  // namespace nuv
