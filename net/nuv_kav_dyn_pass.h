// The thread that talks to the network's system manager: one request at a
// time over a short connection, one line out and one answer line back.
// "DP:" asks for a dynamic password for the account and the voice server
// about to be used; "IG:" registers the account (a new static password is
// then mailed to it).
//
// The engine's thread builds it, sets the events and calls Start(). It
// writes the data fields only while no request runs (State() 0), then
// calls RequestDynamicPassword or RequestStaticPassword; CancelRequest and
// TerminateAndAbort may come at any time. Those calls only set flags and
// wake the thread. Every event runs in this thread. No event text shows a
// password: the "DP:" line handed to OnDynamicPasswordRequest has its
// password masked.
//
// A request whose exchange fails after the connect (no answer, a closed or
// silent peer) is tried again after a pause that grows from RetryPauseMs,
// at most RetryAttempts times in all; each failure is reported through
// OnError, and the last one ends the request with OnRequestError (11 for
// "DP:", 12 for "IG:").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"
#include "net/nuv_kav_conn_mk.h"
#include "net/nuv_kav_conn_snps.h"

namespace nuv {

// Results of OnRequestError.
inline constexpr int32_t DP_ERROR_NO_ANSWER = 11;
inline constexpr int32_t DP_ERROR_UNKNOWN_ANSWER = 12;
inline constexpr int32_t DP_ERROR_USER_IN_USE = 13;
inline constexpr int32_t DP_ERROR_WRONG_AUTH = 14;

// Values of State().
inline constexpr uint8_t DP_STATE_IDLE = 0;
inline constexpr uint8_t DP_STATE_REGISTRATION = 1;
inline constexpr uint8_t DP_STATE_DYNAMIC_PASSWORD = 2;

class TKAVDynamicPassword : public TNuvThread {
public:
    using TOnProxyConnecting = TKAVConnection::TOnProxyConnecting;
    using TOnProxyError = TKAVConnection::TOnProxyError;
    using TOnNotify = TNuvEvent<void()>;
    using TOnConnecting = TKAVConnection::TOnConnecting;
    using TOnText = TNuvEvent<void(const UnicodeString& text)>;
    using TOnRequestError = TNuvEvent<void(int32_t code, const UnicodeString& text, const UnicodeString& answer)>;

    static constexpr int32_t MaxAnswerLine = 4096;
    static constexpr int32_t DefaultRetryPauseMs = 2000;
    static constexpr int32_t DefaultRetryAttempts = 4;

    // The maker must outlive the thread. Not started.
    explicit TKAVDynamicPassword(const TKAVConnectionMaker& maker);
    ~TKAVDynamicPassword() override;

    // Selects the charset of the registration fields (a bad name raises the
    // converter's error) and stores it.
    void SetCharsetName(const UnicodeString& name);
    // Raise Exception "busy" while a request runs.
    void RequestDynamicPassword();
    void RequestStaticPassword();
    void CancelRequest();
    void TerminateAndAbort();

    uint8_t State() const noexcept { return state_.load(); }

    // ---- Request data: written by the engine while State() is 0 ----------
    int32_t PasswordDelayMs = 0;  // wait after a "DP:" answer before the password is handed out
    UnicodeString EMail;
    UnicodeString CallsignName;
    UnicodeString BandText;
    UnicodeString Description;
    UnicodeString Country;
    UnicodeString City;
    UnicodeString CharsetName;
    UnicodeString Password;     // the static password
    UnicodeString ManagerHost;
    int32_t ManagerPort = 0;
    UnicodeString ServerHost;   // voice server the "DP:" password is for
    // Set before Start().
    int32_t RetryPauseMs = DefaultRetryPauseMs;
    int32_t RetryAttempts = DefaultRetryAttempts;

    TOnProxyConnecting OnProxyConnecting;
    TOnProxyError OnProxyError;
    TOnNotify OnProxyConnected;
    TOnConnecting OnConnecting;
    TOnNotify OnConnected;
    TOnText OnError;
    TOnRequestError OnRequestError;
    TOnText OnThreadError;
    TOnText OnDynamicPasswordRequest;
    TOnText OnRegistrationRequest;
    TOnNotify OnRegistered;
    TOnText OnDynamicPassword;
    TOnText OnStaticPassword;

    // The thread's own: the password of the last successful "DP:" request.
    UnicodeString LastDynamicPassword;

protected:
    void Execute() override;

private:
    // The connect step of both exchanges; false when it failed (reported).
    bool ConnectToManager(bool dynamicPassword);
    void DynamicPasswordExchange();
    void RegistrationExchange();
    // Sends the line with CR LF and reads one answer line, trimmed; raises
    // on a write or read error or time-out.
    AnsiString SendAndReadAnswer(AnsiString line);
    void ExchangeFailed(const std::exception& e);
    // Waits up to ms; ends early on termination or a cancel request.
    void PauseUnlessStopped(int32_t ms);
    void StopConnection() noexcept;

    const TKAVConnectionMaker& maker_;
    std::unique_ptr<TAnsiUnicodeConverter> converter_;
    std::unique_ptr<TKAVConnSNPS> connection_;

    std::atomic<uint8_t> state_{DP_STATE_IDLE};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<bool> dynamicPasswordRequested_{false};
    std::atomic<bool> registrationRequested_{false};
    // Set by the thread once its connection has had its first connect:
    // from then on a stop from another thread may shut it.
    std::atomic<bool> connectionOwned_{false};
    int32_t failures_ = 0;  // of the running request; thread only
};

}  // namespace nuv
