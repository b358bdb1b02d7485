// The server availability checker: while the station works with its backup
// server, this thread probes the main server with a short anonymous login
// (one login line out, two answer lines back that must look like a voice
// server's) and reports each probe; three successful probes in a row, 3000
// ms apart, report the main server as available.
//
// The engine's thread builds it, sets the events and calls Start(); then it
// calls SetParameters, StartCheck, StopCheck, SetCheckInterval and
// TerminateAndAbort. The commands travel through a lock-protected queue;
// StartCheck copies the server's address and the login charset under a
// lock, so the probes never read the engine's records. Every event runs in
// the checker's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/nuv_ansi_unicode_converter.h"
#include "foundation/nuv_rtl.h"
#include "foundation/nuv_thread.h"
#include "net/nuv_kav_checkmain_t.h"
#include "net/nuv_kav_conn_mk.h"
#include "net/nuv_kav_conn_snps.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "net/nuv_kav_tag_markup.h"

namespace nuv {

// What the probes need of the engine's records; read only by StartCheck,
// in the engine's thread.
struct TKAVCheckMainParameters {
    const TKAVServer* Server = nullptr;
    const TKAVLoginInfo* LoginInfo = nullptr;
    int32_t ClientVersion = 0;
};

class TKAVCheckMain : public TNuvThread {
public:
    using TOnServerAvailable = TNuvEvent<void(bool backup)>;
    using TOnCheckResult = TNuvEvent<void(bool backup, const UnicodeString& host, int32_t port, bool ok,
                                          const UnicodeString& text)>;
    using TOnText = TNuvEvent<void(const UnicodeString& text)>;

    static constexpr int32_t SuccessesNeeded = 3;
    static constexpr int32_t MaxAnswerLine = 4096;

    // checkServerIntervalSec: [Server] CheckServerInterval (clamped). The
    // maker must outlive the checker. Not started.
    TKAVCheckMain(int32_t checkServerIntervalSec, const TKAVConnectionMaker& maker);
    ~TKAVCheckMain() override;

    // 0 or less gives 10 s, otherwise held within 3..300 s.
    void SetCheckInterval(int32_t seconds);
    void SetParameters(const TKAVCheckMainParameters* parameters);
    void StartCheck();
    void StopCheck();
    void TerminateAndAbort();

    int32_t CheckIntervalSec() const noexcept { return checkIntervalSec_.load(); }
    int32_t CheckIntervalMs() const noexcept { return checkIntervalMs_.load(); }
    // 0 not checking, 1 checking the main server.
    uint8_t Mode() const noexcept { return mode_.load(); }

    // Pause after a successful probe that did not complete the count. Set
    // before Start().
    int32_t RetryDelayMs = 3000;

    TOnServerAvailable OnServerAvailable;
    TOnCheckResult OnCheckResult;
    TOnText OnThreadError;

protected:
    void Execute() override;

private:
    // The server a check probes, copied when the check starts.
    struct Target {
        UnicodeString Host;
        int32_t Port = 0;
        uint8_t UseProxy = 0;
        UnicodeString LoginCharset;
        int32_t ClientVersion = 0;
    };

    void ApplyCommands();
    // One probe; true when it ended a cycle (the period follows).
    bool Probe();
    void ProbeExchange();
    void Pause(int32_t ms);
    void StopConnection() noexcept;

    const TKAVConnectionMaker& maker_;
    std::unique_ptr<TKAVConnSNPS> connection_;
    std::unique_ptr<TAnsiUnicodeConverter> converter_;
    TKAVCLICheckerQueue commands_{16};

    std::atomic<int32_t> checkIntervalSec_{10};
    std::atomic<int32_t> checkIntervalMs_{10000};
    std::atomic<uint8_t> mode_{0};
    // Set by the thread once its connection has had its first connect:
    // from then on a stop from another thread may shut it.
    std::atomic<bool> connectionOwned_{false};

    // Engine's thread.
    const TKAVCheckMainParameters* parameters_ = nullptr;

    std::mutex targetLock_;
    Target pending_;  // under targetLock_

    // Checker's thread only.
    Target target_;
    bool probeBackup_ = false;
    int32_t successesLeft_ = SuccessesNeeded;
    TagElement tags_[64];
};

}  // namespace nuv
