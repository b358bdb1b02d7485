/*
 * Asks a manager server for a one-time password or registers an account there, on a thread of its
 * own. A request sets a flag and signals the connection's waiter; Execute wakes, turns the flag
 * into a state, connects, sends one line and reads one line back. A failed connect ends the
 * request at once, whereas an exception during the exchange leaves the state standing, so the loop
 * tries again after a growing pause. Results and errors reach the user through events called on
 * that thread.
 */
#include "net/nuv_kav_dyn_pass.h"

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_tag_markup.h"
#include "net/nuv_kav_types.h"

namespace nuv {

namespace {

// Tests ASCII ranges only, so the locale plays no part; an empty text is refused.
bool IsLettersAndDigits(const AnsiString& s) {
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return !s.empty();
}

UnicodeString MessageOf(const std::exception& e) { return SystemCharsetToUnicode(e.what()); }

}  // namespace

TKAVDynamicPassword::TKAVDynamicPassword(const TKAVConnectionMaker& maker)
    : maker_(maker),
      converter_(std::make_unique<TAnsiUnicodeConverter>()),
      connection_(maker.NewConnection(false)) {
    converter_->SetPlatformObject(maker.PlatformObject);
}

// The thread works with the members, so it has to be stopped and waited for before they are
// destroyed.
TKAVDynamicPassword::~TKAVDynamicPassword() {
    if (Started() && !Finished()) TerminateAndAbort();
    WaitFor();
}

void TKAVDynamicPassword::SetCharsetName(const UnicodeString& name) {
    // The converter comes first: should it refuse the name by throwing, CharsetName keeps the old
    // one.
    converter_->SetCharset(name);
    CharsetName = name;
}

// Throws while an exchange or a retry is going on. The flag is set before the signal, so the woken
// thread finds it; a repeated call before then just sets the same flag and still makes one
// request.
void TKAVDynamicPassword::RequestDynamicPassword() {
    if (state_ != DP_STATE_IDLE) throw Exception("busy");
    dynamicPasswordRequested_ = true;
    connection_->Waiter->Signal();
}

void TKAVDynamicPassword::RequestStaticPassword() {
    if (state_ != DP_STATE_IDLE) throw Exception("busy");
    registrationRequested_ = true;
    connection_->Waiter->Signal();
}

void TKAVDynamicPassword::CancelRequest() {
    if (state_ == DP_STATE_IDLE) return;
    cancelRequested_ = true;
    // A signal, not Wake: a running exchange ends on its own (delivering
    // its result); the cancel is taken at the next pass or ends a pause.
    connection_->Waiter->Signal();
}

// Terminate comes first, so the thread sees the stop as soon as it wakes. Until a first
// ConnectBlocking has returned or thrown, connectionOwned_ is false and Wake alone is used, which
// can also interrupt that connect.
void TKAVDynamicPassword::TerminateAndAbort() {
    Terminate();
    cancelRequested_ = true;
    try {
        if (connectionOwned_) connection_->Shutdown();
        connection_->Wake();
    } catch (...) {
        // Stopping goes on whatever the socket says.
    }
}

// Runs inside exception handlers and in the destructor of a guard, where a further exception would
// end the program, so failures of the abort are swallowed.
void TKAVDynamicPassword::StopConnection() noexcept {
    try {
        connection_->Abort();
    } catch (...) {
    }
}

void TKAVDynamicPassword::Execute() {
    connection_->Wait(-1);
    while (!Terminated()) {
        try {
            // A cancel is taken before the requests and wipes them as well, so nothing asked for
            // earlier starts after it.
            if (cancelRequested_.exchange(false)) {
                registrationRequested_ = false;
                dynamicPasswordRequested_ = false;
                state_ = DP_STATE_IDLE;
            }
            // If both requests are pending, registration goes first and the other flag is kept for
            // a later pass.
            if (registrationRequested_.exchange(false)) {
                state_ = DP_STATE_REGISTRATION;
                failures_ = 0;
            } else if (dynamicPasswordRequested_.exchange(false)) {
                state_ = DP_STATE_DYNAMIC_PASSWORD;
                failures_ = 0;
            }
            switch (state_.load()) {
                case DP_STATE_IDLE:
                    // The flags are looked at again before sleeping, so a request that came in
                    // since the top of the loop is served without a wait.
                    if (!registrationRequested_ && !dynamicPasswordRequested_ && !cancelRequested_)
                        connection_->Wait(-1);
                    break;
                case DP_STATE_DYNAMIC_PASSWORD:
                    // When the exchange throws, the state is not reset, and that is what makes the
                    // next pass connect and ask again.
                    if (ConnectToManager(true)) DynamicPasswordExchange();
                    break;
                case DP_STATE_REGISTRATION:
                    if (ConnectToManager(false)) RegistrationExchange();
                    break;
                default: state_ = DP_STATE_IDLE; break;
            }
        } catch (const std::exception& e) {
            StopConnection();
            if (Terminated()) break;
            // This handler has its own try block, so that its failure cannot keep ExchangeFailed
            // from counting the attempt.
            if (OnThreadError) {
                try {
                    OnThreadError(MessageOf(e));
                } catch (...) {
                }
            }
            try {
                ExchangeFailed(e);
            } catch (...) {
                // A failing handler must not end the thread.
            }
        }
    }
    StopConnection();
    SetRunning(false);
    SetFinished(true);
}

void TKAVDynamicPassword::ExchangeFailed(const std::exception& e) {
    const uint8_t state = state_;
    if (state != DP_STATE_DYNAMIC_PASSWORD && state != DP_STATE_REGISTRATION) {
        // Outside an exchange: only keep a repeating failure from spinning.
        PauseUnlessStopped(RetryPauseMs);
        return;
    }
    // A setting of zero or less still allows one attempt.
    const int32_t attempts = RetryAttempts < 1 ? 1 : RetryAttempts;
    ++failures_;
    if (OnError)
        OnError(MessageOf(e) + u" (attempt " + IntToStrU(failures_) + u" of " + IntToStrU(attempts) + u")");
    if (failures_ >= attempts) {
        // A system manager that keeps failing is not hammered for ever.
        state_ = DP_STATE_IDLE;
        failures_ = 0;
        if (!OnRequestError) return;
        if (state == DP_STATE_DYNAMIC_PASSWORD)
            OnRequestError(DP_ERROR_NO_ANSWER, u"no answer", UnicodeString());
        else
            OnRequestError(DP_ERROR_UNKNOWN_ANSWER, u"got unknown answer", UnicodeString());
        return;
    }
    // 1, 2, 4 ... times the first pause.
    int64_t pause = RetryPauseMs < 0 ? 0 : RetryPauseMs;
    // With a first pause of 1000 ms the tenth failure waits 512000 ms; the eleventh would wait
    // 1024000 and is held at 600000, ten minutes. Doubling stops at that limit, so it cannot
    // overflow.
    for (int32_t i = 1; i < failures_ && pause < 600000; ++i) pause *= 2;
    PauseUnlessStopped(static_cast<int32_t>(pause < 600000 ? pause : 600000));
}

// Other signals may end a wait early, so the rest is computed anew each time: a wake after 1200 of
// 5000 ms leads to a wait of 3800 more. Only a stop or a cancel ends the pause itself.
void TKAVDynamicPassword::PauseUnlessStopped(int32_t ms) {
    const uint32_t start = GetTickMs();
    while (!Terminated() && !cancelRequested_) {
        const uint32_t elapsed = TickElapsed(start, GetTickMs());
        if (elapsed >= static_cast<uint32_t>(ms < 0 ? 0 : ms)) return;
        connection_->Wait(ms - static_cast<int32_t>(elapsed));
    }
}

// Failures to connect are reported and end the request here, with the state back to idle; they do
// not reach ExchangeFailed and are not retried.
bool TKAVDynamicPassword::ConnectToManager(bool dynamicPassword) {
    try {
        connection_->SetHost(ManagerHost);
        connection_->SetPort(ManagerPort);
        ApplyConnectionMaker(*connection_, maker_, 0);
        connection_->OnProxyConnecting = OnProxyConnecting;
        connection_->OnProxyConnected = OnProxyConnected;
        connection_->OnConnecting = OnConnecting;
        connection_->OnSocketError = OnError;
        connection_->OnConnected = OnConnected;
        if (dynamicPassword) {
            connection_->RaiseOnPeerClose = true;
            connection_->ClearWake();
        }
        try {
            connection_->ConnectBlocking();
        } catch (...) {
            connectionOwned_ = true;
            throw;
        }
        connectionOwned_ = true;
        // A failure of the exchange is reported once, with its attempt
        // number, when it ends the attempt (ExchangeFailed).
        connection_->OnSocketError = nullptr;
    } catch (const EKAVErrorConnectionProxy& e) {
        // Proxy failures need their own handler ahead of the general one, which would catch them
        // too but could not pass on ProxyType.
        StopConnection();
        state_ = DP_STATE_IDLE;
        if (!Terminated() && OnProxyError) OnProxyError(e.ProxyType, MessageOf(e));
        return false;
    } catch (const std::exception& e) {
        StopConnection();
        state_ = DP_STATE_IDLE;
        if (!Terminated() && OnError) OnError(MessageOf(e));
        return false;
    }
    // A stop may arrive while the connect succeeds; returning false keeps the exchange from
    // starting.
    if (Terminated()) {
        StopConnection();
        return false;
    }
    return true;
}

AnsiString TKAVDynamicPassword::SendAndReadAnswer(AnsiString line) {
    // The connection goes after the answer, also when the exchange fails
    // (a failure raised before this call is aborted by the loop).
    struct AbortAtEnd {
        TKAVDynamicPassword& t;
        ~AbortAtEnd() { t.StopConnection(); }
    } abortAtEnd{*this};
    line += "\r\n";
    connection_->WriteAll(line.data(), static_cast<int32_t>(line.size()));
    connection_->Flush();
    AnsiString answer;
    connection_->ReadLine(answer, MaxAnswerLine);
    // A time-out is turned into an exception so that it counts as a failed attempt and is retried.
    if (connection_->ReadTimedOut) RaiseReadTimedout();
    return TrimA(answer);
}

void TKAVDynamicPassword::DynamicPasswordExchange() {
    // Cleared at the start, so a failed request does not leave an earlier password looking like
    // the new one.
    LastDynamicPassword.clear();
    AnsiString serverAscii;
    if (!TryIdnToAscii(ServerHost, serverAscii)) {
        // A host name without an ASCII form can never be asked for.
        StopConnection();
        state_ = DP_STATE_IDLE;
        if (OnError) OnError(u"Server host name \"" + ServerHost + u"\" cannot be written in ASCII (IDNA)");
        return;
    }
    const AnsiString ea = MakeTagElement("EA", NarrowU(EMail));
    const AnsiString sr = MakeTagElement("Sr", serverAscii);
    // The event gets the line with a mask in place of the password; the real line is built
    // separately and goes only to the connection.
    if (OnDynamicPasswordRequest)
        OnDynamicPasswordRequest(WidenA("DP:" + ea + MakeTagElement("PW", LOGIN_PASSWORD_MASK) + sr));
    const AnsiString answer = SendAndReadAnswer("DP:" + ea + MakeTagElement("PW", NarrowU(Password)) + sr);
    if (Terminated()) return;
    // The server did reply here, so the request ends at once; the retries are kept for exchanges
    // that throw.
    if (answer.empty() || answer == "-") {
        state_ = DP_STATE_IDLE;
        if (OnRequestError) OnRequestError(DP_ERROR_NO_ANSWER, u"no answer", WidenA(answer));
        return;
    }
    // "A" alone, or an answer with other characters such as "A-7", means the account's own
    // password is to be used; "A7k2" would be a one-time password.
    if (answer == "A" || !IsLettersAndDigits(answer)) {
        state_ = DP_STATE_IDLE;
        if (OnStaticPassword) OnStaticPassword(Password);
        return;
    }
    if (PasswordDelayMs >= 1) {
        // A wake-up ends the delay early; only a stop suppresses the password.
        connection_->Wait(PasswordDelayMs);
        if (Terminated()) return;
    }
    LastDynamicPassword = WidenA(answer);
    // The state turns idle only after the handler returns. A new request made inside it therefore
    // throws "busy", and an exception from it counts as a failed attempt, so the server is asked
    // again.
    if (OnDynamicPassword) OnDynamicPassword(LastDynamicPassword);
    state_ = DP_STATE_IDLE;
}

void TKAVDynamicPassword::RegistrationExchange() {
    struct Field {
        const char* tag;
        const UnicodeString& value;
        int32_t limit;  // bytes in the account's charset
    } fields[] = {
        {"ON", CallsignName, 37}, {"EA", EMail, 50},   {"BC", BandText, 22},
        {"DS", Description, 50},  {"NN", Country, 64}, {"CT", City, 43},
    };
    AnsiString line = "IG:";
    // Limits count bytes after conversion, so a character that takes two bytes uses up two. Each
    // value is cut before its tag is put around it, which keeps the markup whole.
    for (const Field& f : fields) line += MakeTagElement(f.tag, CutToAnsiByteLimit(*converter_, f.limit, f.value));
    if (OnRegistrationRequest) OnRegistrationRequest(converter_->AnsiToUnicode(line));
    const AnsiString answer = SendAndReadAnswer(line);
    if (Terminated()) return;
    // Idle is set before the handlers run, so an exception from one of them causes a pause but no
    // second registration.
    state_ = DP_STATE_IDLE;
    if (answer == "OK") {
        if (OnRegistered) OnRegistered();
    } else if (OnRequestError) {
        if (answer == "NU")
            OnRequestError(DP_ERROR_USER_IN_USE, u"Callsign/User \"" + CallsignName + u"\" already in use",
                           WidenA(answer));
        else if (answer == "NOK")
            OnRequestError(DP_ERROR_WRONG_AUTH, u"Wrong auth value(s) or user is online", WidenA(answer));
        else
            OnRequestError(DP_ERROR_UNKNOWN_ANSWER, u"got unknown answer", WidenA(answer));
    }
}

}  // namespace nuv
