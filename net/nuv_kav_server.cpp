/*
 * Keeps the announced backup server and a snapshot of the last completed login.
 */
#include "net/nuv_kav_server.h"

#include "foundation/nuv_datetime.h"

namespace nuv {

void TKAVServer::SetBackupServer(const UnicodeString& host, int32_t port) {
    // The backup's address stays fixed while a connection relies on it.
    if (BackupInUse) return;
    if (host == BackupHost && port == BackupPort) return;
    if (host.empty() || port == 0) {
        BackupHost.clear();
        BackupPort = 0;
    } else {
        BackupHost = host;
        BackupPort = port;
    }
    // Runs on the caller's thread, with the new values already stored.
    if (OnBackupServerChanged) OnBackupServerChanged(Host, BackupHost, Port, BackupPort);
}

void TKAVServer::MarkConnected(const UnicodeString& network) {
    // Copied, so later changes to the current fields leave this record intact.
    LastHost = Host;
    LastPort = Port;
    LastBackupHost = BackupHost;
    LastBackupPort = BackupPort;
    LastStatusText = StatusText;
    Network = network;
    LastNetwork = network;
    Connected = true;
    LastConnectTime = Now();
}

}  // namespace nuv
