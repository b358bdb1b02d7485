// Shared by the protocol thread's sources (nuv_kav_cli_proto*.cpp) only: limits of what the
// server may send, error texts, the line source of the list readers and the event call.
#pragma once

#include <cstdint>

#include "foundation/nuv_rtl.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_lists.h"
#include "net/nuv_kav_conn_snps.h"
#include "net/nuv_kav_exception.h"

namespace nuv {

namespace proto_impl {

// A list longer than this is taken for a broken stream, not read.
constexpr int32_t kMaxListLines = 65535;
constexpr int32_t kMaxLineBytes = 4096;

inline UnicodeString MessageU(const Exception& e) { return SystemCharsetToUnicode(e.Message()); }

inline UnicodeString SocketErrorText(int32_t code) {
    return FormatSocketError(code, SystemCharsetToUnicode(OsErrorText(code)));
}

// The protocol's lines for the list readers. A stopped connection gives no
// more lines, so a long list ends at once instead of reading empty lines.
class ConnLineSource : public TKAVListLineSource {
public:
    explicit ConnLineSource(TKAVConnSNPS& conn) : conn_(conn) {}
    void ReadLine(AnsiString& line) override {
        conn_.ReadLine(line, kMaxLineBytes);
        if (conn_.StopFlag) RaisePeerDisconnected();
    }
    void CheckTimedOut() override { conn_.RaiseIfReadTimedOut(); }

private:
    TKAVConnSNPS& conn_;
};

template <class F>
void Fire(const F& ev) {
    if (ev) ev();
}

}  // namespace proto_impl

using namespace proto_impl;

}  // namespace nuv
