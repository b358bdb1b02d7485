/*
 * Turns one socket receive into the collector's read result: code 0 passes the count on,
 * ECONNRESET ends the stream, any other code becomes an error with text.
 */
#include "foundation/nuv_collector_socket.h"

#include <errno.h>
#include <sys/socket.h>

#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_sock.h"

namespace nuv {

TCollectorReadResult TCollectorSocket::ReadData(void* buffer, int32_t length, int32_t& count) {
    const int code = SockRecv(Socket, buffer, length, MSG_NOSIGNAL, count);
    errorCode_ = code;
    if (code == 0) return colrr_OK;
    if (code == ECONNRESET) return colrr_EOF;
    errorText_ = SystemCharsetToUnicode(OsErrorText(code));
    return colrr_Error;
}

}  // namespace nuv
