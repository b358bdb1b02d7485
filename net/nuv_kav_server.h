// The KAV server in use: the main server from the configuration, the backup
// server it announces, their use-proxy settings, whether the backup is in
// use, and what was in use when the last login completed.
//
// No lock: the run object fills it before the engine starts; afterwards the
// protocol thread writes the backup and last-connection fields and the
// engine thread reads the servers and writes BackupInUse.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_types.h"

namespace nuv {

class TKAVServer {
public:
    // (Host, BackupHost, Port, BackupPort) after a change of the backup.
    using TBackupServerChangedEvent = TNuvEvent<void(const UnicodeString& host,
                                                     const UnicodeString& backupHost,
                                                     int32_t port, int32_t backupPort)>;

    TKAVServer() = default;

    // Stores an announced backup server: nothing while BackupInUse is set or
    // when it equals the stored one (exact host text and port); an empty host
    // or port 0 means none (empty host, port 0). Fires OnBackupServerChanged
    // after a change.
    void SetBackupServer(const UnicodeString& host, int32_t port);
    // Records the login that just completed (StatusText already cleared).
    void MarkConnected(const UnicodeString& network);

    UnicodeString Host;
    int32_t Port = 0;
    UnicodeString BackupHost;
    int32_t BackupPort = 0;

    UnicodeString LastHost;
    int32_t LastPort = 0;
    UnicodeString LastBackupHost;
    int32_t LastBackupPort = 0;
    UnicodeString Network;
    UnicodeString LastNetwork;
    UnicodeString StatusText;
    UnicodeString LastStatusText;
    bool Connected = false;
    TDateTime LastConnectTime = 0;

    TBackupServerChangedEvent OnBackupServerChanged;
    uint8_t MainUseProxy = 0;
    uint8_t BackupUseProxy = 0;
    bool BackupInUse = false;
};

}  // namespace nuv
