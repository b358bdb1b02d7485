// Radio lines, the settings the owner hands over, and the one-shot system-manager requests.

#include "engine/nuv_kav_cli_mngr.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "engine/nuv_kav_cli_cmd_thread.h"
#include "engine/nuv_kav_cli_listener.h"
#include "engine/nuv_kav_command_common.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_datetime.h"
#include "foundation/nuv_process_run.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_backup_file.h"
#include "net/nuv_kav_cli_types.h"
#include "net/nuv_kav_types.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

// ---- Lines ----------------------------------------------------------------------------------

void TKAVManager::SetPtt(bool keyed) {
    // A call that repeats the current state ends here, so OnPttChanged fires for real changes
    // alone and the refresh tick is not moved by calls that change nothing.
    if (pttKeyed_.load() == keyed) return;
    pttKeyed_.store(keyed);
    Fire(OnPttChanged);
    if (RadioEnabled()) {
        // pttKeyed_ keeps what was asked for, while the line goes up only if PttEnabled() agrees.
        // With PTT disabled, SetPtt(true) still fires the event but writes 0 to the line.
        signaler_.SetLine(ist_PTT, (keyed && PttEnabled()) ? 1 : 0, Tick());
        pttRefreshTick_ = Tick();
    }
}

void TKAVManager::ReleasePtt() { SetPtt(false); }

void TKAVManager::SetLight(bool on) {
    if (lightOn_.load() == on) return;
    lightOn_.store(on);
    Fire(OnLightChanged);
    // With the radio off only the flag changes and the event fires; SetRadioEnabled(true) later
    // writes the remembered state to the line.
    if (RadioEnabled()) {
        signaler_.SetLine(ist_LIGHT, on ? 1 : 0, Tick());
        lightRefreshTick_ = Tick();
    }
}

void TKAVManager::SetConnectLine(bool on) {
    if (connectOn_.load() == on) return;
    connectOn_.store(on);
    Fire(OnConnectLineChanged);
    if (RadioEnabled()) {
        signaler_.SetLine(ist_CONNECT, on ? 1 : 0, Tick());
        connectRefreshTick_ = Tick();
    }
}

bool TKAVManager::CreateRadioLine(TKAVIfcSignalType kind, const UnicodeString& spec, UnicodeString& errorText) {
    return signaler_.CreateLine(this, kind, spec, errorText);
}

void TKAVManager::CreateStaticLines(const UnicodeString& specList, TKAVIfcErrorList& errors) {
    signaler_.CreateStaticLines(this, specList, errors);
}

void TKAVManager::CloseRadioLines() {
    signaler_.FreeStaticLines();
    for (TKAVIfcSignalType k : {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT}) signaler_.FreeLine(k);
}

// Switching off drops the lines while they are still open. Switching on opens them first, then
// writes the static lines and the remembered PTT, light and connect states, which may have changed
// while the radio was off.
void TKAVManager::SetRadioEnabled(bool on) {
    if (RadioEnabled() == on) return;
    // One tick serves the whole switch, so the line writes and the refresh ticks set below count
    // from the same moment.
    const uint32_t t = Tick();
    if (!on) signaler_.AllLinesOff(t);
    signaler_.OpenCloseAll(on, t);
    if (on) {
        signaler_.SetStaticLines(1, t);
        signaler_.SetLine(ist_PTT, (PttKeyed() && PttEnabled()) ? 1 : 0, t);
        signaler_.SetLine(ist_LIGHT, LightOn() ? 1 : 0, t);
        signaler_.SetLine(ist_CONNECT, ConnectLineOn() ? 1 : 0, t);
        staticRefreshTick_ = pttRefreshTick_ = lightRefreshTick_ = t;
    }
    // Stored before the hour slot is taken, so that CorrectedNow() already works with the new
    // radio state.
    radioEnabled_.store(on);
    // The announcements run early by the wake time only with the radio on:
    // the slot the corrected clock now stands in is taken as seen.
    if (Ann.HoursEnabled) Ann.SetHourSlot(CorrectedNow());
}

// ---- Settings ---------------------------------------------------------------------------------

void TKAVManager::SetLoginInfo(TKAVLoginInfo* info) {
    loginInfo_ = info;
    // The pointer is kept twice and both copies must change together. The login data itself is not
    // copied here, so the object has to outlive its use by the manager and the link.
    linkAttr_.LoginInfo = info;
}
void TKAVManager::SetMainServer(TKAVServer* server) {
    mainServer_ = server;
    linkAttr_.Server = server;
}
void TKAVManager::SetNetworkName(const UnicodeString& name) {
    networkName_ = name;
    linkAttr_.Network = name;
}
void TKAVManager::SetVisibleStatus(int32_t status) { protocol_->SetStatus(uint8_t(status)); }
void TKAVManager::SetPretendVersion(int32_t version) {
    protocol_->AnnouncedVersion = version;
    linkAttr_.ClientVersion = version;
}
void TKAVManager::SetTxStartGap(int32_t value) { protocol_->SetTxStartGap(value); }
void TKAVManager::SetServerReconnectCount(int32_t count) { reconnectCount_ = ClampServerReconnectCount(count); }
void TKAVManager::SetServerReconnectInterval(int32_t ms) {
    reconnectInterval_ = int32_t(ClampServerReconnectInterval(uint32_t(ms)));
}
void TKAVManager::SetInvalidPasswordGuardTime(int32_t minutes) {
    guardTimeMin_ = ClampInvalidPasswordGuardTime(minutes);
    // Derived from the clamped minutes, not from the argument: a guardTimeMin_ of 5 gives 300000
    // ms.
    guardTimeMs_ = guardTimeMin_ * 60000;
}
void TKAVManager::SetDtmfTimeout(int32_t seconds) {
    dtmfTimeoutSec_ = ClampDtmfTimeout(seconds);
    Dtmf.SetDtmfTimeout(seconds);
}
void TKAVManager::SetDtmfReconnectInterval(int32_t ms) {
    dtmfReconnectInterval_ = ClampDtmfCommandReconnectInterval(ms);
}
void TKAVManager::SetCtcssWakeTime(int32_t ms) {
    const int32_t wake = int32_t(ClampCtcssWakeTime(uint32_t(ms)));
    // The comparison uses the clamped value, so two different requests that clamp to the same wake
    // time leave the hour slot alone.
    if (wake == ctcssWakeTime_) return;
    ctcssWakeTime_ = wake;
    // The announcements run early by the wake time: the slot under way moves
    // with it and must not be announced again.
    Ann.SetHourSlot(CorrectedNow());
}
void TKAVManager::SetCourtesyDelay(int32_t ms) { courtesyDelay_ = ClampCourtesyDelay(ms); }
void TKAVManager::SetSquelchSettlingTime(int32_t ms) { squelchSettlingTime_ = ClampSquelchSettlingTime(ms); }
void TKAVManager::SetSkipShortTime(int32_t ms) {
    skipShortTime_ = ClampSkipShortTime(ms);
    // Integer division drops the remainder: a skipShortTime_ of 100 gives 2 blocks, and anything
    // below 40 gives 0.
    skipShortBlocks_ = skipShortTime_ / 40;
}
// Clamped in seconds and stored in milliseconds, so a clamped value of 30 is kept as 30000.
void TKAVManager::SetAudioDeadTimeout(int32_t seconds) { audioDeadTimeoutMs_ = ClampAudioDeadTimeout(seconds) * 1000; }
void TKAVManager::SetAudioDeadInterval(int32_t seconds) {
    audioDeadIntervalMs_ = ClampAudioDeadInterval(seconds) * 1000;
}
void TKAVManager::SetManagerSettings(const TSection_Manager& manager) { manager_ = manager; }

// A backup kind needs both a main server record with BackupInUse set and the mode YES or FORCED.
// With no server set, or in another mode, the answer is bm_MAIN.
TKAVBackupMode TKAVManager::GetServerKind() const noexcept {
    const bool backup = mainServer_ && mainServer_->BackupInUse;
    if (backupServerMode_ == bsm_YES && backup) return bm_BACKUP;
    if (backupServerMode_ == bsm_FORCED && backup) return bm_FORCED;
    return bm_MAIN;
}

// ---- One-shot system-manager requests ----------------------------------------------------

void TKAVManager::FillRequest(const TKAVAccount& account) {
    // Common first half of both requests: it copies the account into the password object, clears
    // the last result and enters request mode. The caller starts the request itself afterwards.
    TKAVDynamicPassword& d = *dynPass_;
    // A running request keeps its data.
    if (d.State() != DP_STATE_IDLE) throw Exception("busy");
    d.ManagerHost = manager_.ManagerAddress;
    d.ManagerPort = manager_.ManagerPort;
    d.EMail = GetAccountEMail(account);
    d.CallsignName = GetAccountCallsignName(account);
    d.BandText = GetAccountBandText(account);
    d.Description = GetAccountDescription(account);
    d.Country = GetAccountCountry(account);
    d.City = GetAccountCity(account);
    // An account without a charset name is sent as UTF-8.
    d.SetCharsetName(account.CharsetName.empty() ? UnicodeString(u"UTF-8") : account.CharsetName);
    {
        // The address is written under textLock_, so a reader holding the same lock cannot see a
        // half-assigned string.
        std::lock_guard<std::mutex> g(textLock_);
        registeredEMail_ = d.EMail;
    }
    // Cleared before the caller starts the request, so the outcome of an earlier one cannot be
    // taken for the new one.
    requestResult_.store(0, std::memory_order_release);
    requestMode_ = true;
}

void TKAVManager::RequestStaticPassword(const TKAVAccount& account) {
    FillRequest(account);
    dynPass_->RequestStaticPassword();
}

void TKAVManager::RequestDynamicPassword(const TKAVAccount& account, const UnicodeString& serverHost,
                                         int32_t serverPort) {
    // This throws while another request runs, before the password and server host are touched, so
    // the running request keeps those as well.
    FillRequest(account);
    TKAVDynamicPassword& d = *dynPass_;
    d.Password = GetAccountPassword(account);
    // The "DP:" line names the server by its host only.
    (void)serverPort;
    d.ServerHost = serverHost;
    d.RequestDynamicPassword();
}

}  // namespace nuv
