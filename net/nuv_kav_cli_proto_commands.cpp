// The command queue: what the engine and the command channel post, administrator commands,
// the client-list reply, and text messages sent.

#include "net/nuv_kav_cli_proto.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_idna.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_cli_proto_impl.h"
#include "net/nuv_kav_cli_setup.h"
#include "net/nuv_kav_exception.h"
#include "net/nuv_kav_logininfo.h"
#include "net/nuv_kav_server.h"
#include "net/nuv_kav_texts.h"
#include "net/nuv_snps_ipaddr.h"

namespace nuv {

namespace {

// "U" and 49 "N": keeps a silent link from looking dead to middle boxes.
struct Filler {
    char bytes[50];
    Filler() {
        bytes[0] = 'U';
        std::memset(bytes + 1, 'N', 49);
    }
};
const Filler kFiller;

}  // namespace

// ---- Commands ---------------------------------------------------------------------------

namespace {

// The plain command that a command-channel request stands for.
uint8_t PlainCode(uint8_t channelCode) {
    // 0xFF is the "no plain counterpart" answer. DispatchCommands relies on it to recognise
    // requests that wait for a reply, so a new replying administrator command needs a case here as
    // well as in HandleCommand. The message and client-list requests also give 0xFF, which is why
    // DispatchCommands names them separately.
    switch (channelCode) {
        case PCMD_CH_MUTE: return PCMD_MUTE;
        case PCMD_CH_BLOCK: return PCMD_BLOCK;
        case PCMD_CH_ADMIN: return PCMD_ADMIN;
        case PCMD_CH_RIGHT: return PCMD_RIGHT;
        case PCMD_CH_RIGHT_MARK: return PCMD_RIGHT_MARK;
        case PCMD_CH_CONN_MODE: return PCMD_CONN_MODE;
        case PCMD_CH_TALK_MODE: return PCMD_TALK_MODE;
        case PCMD_CH_MOVE: return PCMD_MOVE;
        case PCMD_CH_NOTICE: return PCMD_NOTICE;
        default: return 0xFF;
    }
}

}  // namespace

// Takes at most 32 records per call; whatever else is queued waits for the next call. The records
// belong to this method once popped, so both the normal and the throwing path must hand each one
// back through DeleteData.
void TKAVProtocol::DispatchCommands() {
    void* items[32];
    const int32_t n = queue_->PopMany(items, 32);
    // Declared outside the try so the handler still knows which record threw.
    int32_t i = 0;
    try {
        for (; i < n; ++i) HandleCommand(*static_cast<TKAVCLIManagerQueueRecord*>(items[i]));
    } catch (...) {
        // The command channel waits for every request it sent: those that
        // were not reached are answered before they go.
        for (int32_t j = i + 1; j < n; ++j) {
            // Starts after the failing record: ReplyingAdminCommand and ChannelSendMessage send
            // their own reply before they rethrow, and a second one here would answer the same
            // request twice. Plain commands left in the batch are dropped without notice.
            const auto& r = *static_cast<TKAVCLIManagerQueueRecord*>(items[j]);
            if (r.Code == PCMD_CH_SEND_MESSAGE || r.Code == PCMD_CH_CLIENT_LIST ||
                PlainCode(r.Code) != 0xFF) {
                // A failing reply must neither stop the remaining replies nor replace the
                // exception that is rethrown below.
                try {
                    Reply(r, fsca_NotConnectedToServer);
                } catch (...) {
                }
            }
        }
        for (int32_t j = 0; j < n; ++j) queue_->DeleteData(items[j]);
        throw;
    }
    for (int32_t j = 0; j < n; ++j) queue_->DeleteData(items[j]);
}

// statusRx0_ holds two lines back to back: six bytes of status, whose digit sits at index 3, then
// five more bytes. With digit 0 only the last five go out; with digit 2, say, the digit is patched
// in and all eleven are sent in one write.
void TKAVProtocol::SendRx0() {
    const uint8_t digit = StatusDigit();
    const char* p = statusRx0_;
    int32_t len = 11;
    if (digit == 0) {
        p = statusRx0_ + 6;
        len = 5;
    } else {
        statusRx0_[3] = static_cast<char>('0' + digit);
    }
    // lastSend_ moves only when both the write and the flush succeeded, so a failed send does not
    // count as traffic.
    if (SendBytes(p, len) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
}

// Sends just the six-byte status part of the buffer shared with SendRx0. Unlike there, digit 0 is
// written and sent too, so that a return to 0 reaches the server.
void TKAVProtocol::SendStatus() {
    if (!IsLoggedIn()) return;
    statusRx0_[3] = static_cast<char>('0' + StatusDigit());
    if (SendBytes(statusRx0_, 6) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
}

void TKAVProtocol::SendFiller() {
    if (!IsLoggedIn()) return;
    // Neither lastSend_ nor OnDataSent is touched: filler is not reported as data sent.
    if (SendBytes(kFiller.bytes, 50)) FlushOutput();
}

// ReplyTarget and Int2 are handed back as they came in the request. Without an engine the reply is
// dropped.
void TKAVProtocol::Reply(const TKAVCLIManagerQueueRecord& r, uint8_t code) {
    if (engine_) engine_->PostChannelReplyCode(code, r.ReplyTarget, r.Int2);
}

void TKAVProtocol::ReplyText(const TKAVCLIManagerQueueRecord& r, const AnsiString& text) {
    if (engine_) engine_->PostChannelReplyText(r.ReplyTarget, r.Int2, text);
}

// The choice follows the features of the current server, so text must be converted when the line
// is built, not when the command is queued.
AnsiString TKAVProtocol::TextForm(const UnicodeString& text) const {
    if (ServerFeatures() & PROTO_OPT_UTF8) return UnicodeToUtf8(text);
    return converter_.UnicodeToAnsi(text);
}

// The line of an administrator request; code is the plain command code
// (11..19) the request stands for.
AnsiString TKAVProtocol::AdminLine(const TKAVCLIManagerQueueRecord& r, uint8_t code) const {
    // Selects between the two opposite commands of a pair, such as "MC:" and "UM:". Requests that
    // carry their switch in Int1 must have it copied to ByteArg first, as ReplyingAdminCommand
    // does.
    const bool on = r.ByteArg != 0;
    const bool utf8 = (ServerFeatures() & PROTO_OPT_UTF8) != 0;
    AnsiString line;
    switch (code) {
        case PCMD_ADMIN:
            line = (on ? "AA:" : "DA:") + MakeTagElement("IP", TextForm(r.Text1));
            break;
        case PCMD_MUTE:
        case PCMD_BLOCK: {
            const bool mute = code == PCMD_MUTE;
            line = (on ? (mute ? "MC:" : "BC:") : (mute ? "UM:" : "UC:")) + MakeTagElement("IP", TextForm(r.Text1));
            if (on) {
                // The replying block takes its duration unsigned; the others signed.
                if (r.Code == PCMD_CH_BLOCK) {
                    // Tests r.Code because code is already the plain form and no longer tells the
                    // two block requests apart. An Int1 of -1 becomes 4294967295 here, while the
                    // signed branch below leaves TI out for zero and negative values.
                    if (r.Int1 != 0) line += MakeTagElement("TI", std::to_string(static_cast<uint32_t>(r.Int1)));
                } else if (r.Int1 > 0) {
                    line += MakeTagElement("TI", IntToStrA(r.Int1));
                }
            }
            break;
        }
        case PCMD_CONN_MODE:
        case PCMD_TALK_MODE:
            // The AnsiString wrapper is needed: without it, two character pointers would be added.
            line = AnsiString(code == PCMD_CONN_MODE ? "ENA:" : "TXR:") + (on ? "1" : "0");
            break;
        case PCMD_RIGHT:
        case PCMD_RIGHT_MARK: {
            line = code == PCMD_RIGHT ? (on ? "AT:" : "DT:") : (on ? "ETX:" : "RTX:");
            // EA is sent in the converter's charset whatever the server supports; a UTF-8 server
            // gets the same text again as EAU. TextForm would give only one of the two.
            line += MakeTagElement("EA", converter_.UnicodeToAnsi(r.Text1));
            if (utf8) line += MakeTagElement("EAU", UnicodeToUtf8(r.Text1));
            break;
        }
        case PCMD_MOVE:
            line = "MVU:" + EncodeLengthPrefixedField(TextForm(r.Text1)) +
                   EncodeLengthPrefixedField(TextForm(r.Text2)) + EncodeHexLength(static_cast<uint32_t>(r.Int1));
            break;
        case PCMD_NOTICE:
            if (utf8)
                line = "AIU:" + EncodeLengthPrefixedField(converter_.UnicodeToAnsi(r.Text1)) +
                       EncodeLengthPrefixedField(UnicodeToUtf8(r.Text1));
            else
                line = "AI:" + MakeTagElement("SMS", converter_.UnicodeToAnsi(r.Text1));
            break;
        default:
            break;
    }
    return line + "\r\n";
}


// Commands without a reply: when not logged in they vanish silently, and no rights are checked
// here. An exception from SendLine goes up to DispatchCommands and ends the batch.
void TKAVProtocol::PlainAdminCommand(TKAVCLIManagerQueueRecord& r) {
    if (!IsLoggedIn()) return;
    if (r.Code == PCMD_MUTE && !conn_->IsSocketOpen()) return;
    SendLine(AdminLine(r, r.Code));
}

// Each path sends one reply. Checks run from connection to rights to server features, and the
// first that fails decides the code. fsca_OK means the line was handed to SendLine, not that the
// server carried it out.
void TKAVProtocol::ReplyingAdminCommand(TKAVCLIManagerQueueRecord& r) {
    if (!IsLoggedIn() || !conn_->IsSocketOpen()) return Reply(r, fsca_NotConnectedToServer);
    const uint32_t rights = ClientPrivilegeRights(AccessLevel());
    const uint32_t features = ServerFeatures();
    const uint8_t code = PlainCode(r.Code);
    if (r.Code == PCMD_CH_ADMIN) {
        // The rights bits differ by command: 0x2 for this one, 0x1 for mute and block, 0x4 for the
        // rest.
        if (!(rights & 0x2)) return Reply(r, fsca_NotOwner);
        try {
            SendLine(AdminLine(r, code));
        } catch (const Exception&) {
            // A send failure ends here with the reply and is not rethrown, so the batch goes on;
            // the other commands below rethrow.
            return Reply(r, fsca_NotConnectedToServer);
        }
        return Reply(r, fsca_OK);
    }
    if (r.Code == PCMD_CH_MUTE || r.Code == PCMD_CH_BLOCK) {
        if (!(rights & 0x1)) return Reply(r, fsca_NotAdmin);
        // Must match the conditions under which AdminLine writes TI, or a duration could go to a
        // server that lacks the feature. A block with Int1 of -1 counts as timed, a mute with -1
        // does not.
        const bool duration = r.ByteArg != 0 && (r.Code == PCMD_CH_MUTE ? r.Int1 > 0 : r.Int1 != 0);
        if (duration && !(features & PROTO_OPT_TEMP_MUTE_BLOCK)) return Reply(r, fsca_NotSupported);
    } else {
        if (!(rights & 0x4)) return Reply(r, fsca_NotOwner);
        if (r.Code == PCMD_CH_MOVE && !(features & PROTO_OPT_MOVE_CLIENT)) return Reply(r, fsca_NotSupported);
        if (r.Code == PCMD_CH_CONN_MODE || r.Code == PCMD_CH_TALK_MODE) {
            // For these two commands Int1 is the request: -1 asks for the current setting and
            // sends nothing to the server, 0 and 1 switch it, and other values are refused.
            if (r.Int1 == -1) {
                const bool on = r.Code == PCMD_CH_CONN_MODE ? ConnectionsEnabled() : TalkEnabled();
                return ReplyText(r, on ? "+1\r\n1\r\n" : "+1\r\n0\r\n");
            }
            if (r.Int1 != 0 && r.Int1 != 1) return Reply(r, fsca_NotSupported);
            // AdminLine reads the switch from ByteArg, so the checked value has to be moved there.
            r.ByteArg = static_cast<uint8_t>(r.Int1);
        }
    }
    try {
        SendLine(AdminLine(r, code));
    } catch (const Exception&) {
        // The reply must go out before the rethrow, because DispatchCommands answers only the
        // records after this one.
        Reply(r, fsca_NotConnectedToServer);
        throw;
    }
    Reply(r, fsca_OK);
}

// Answers from the list already held, without asking the server. The reply is a line "+N", then
// one line per client made of a hex status byte and tagged fields. An empty list gives just "+0".
void TKAVProtocol::ClientListReply(TKAVCLIManagerQueueRecord& r) {
    if (!IsLoggedIn() || !conn_->IsSocketOpen()) return Reply(r, fsca_NotConnectedToServer);
    const uint32_t format = ServerFeatures() & PROTO_OPT_LIST_FORMAT_MASK;
    if (format == 1 || format == 2) return Reply(r, fsca_NoListMode);
    const TKAVClientsArrayRef list = clientList_;
    TStringBldA& b = replyBuilder_;
    // The builder is a member reused between replies, so the previous text has to go first.
    b.Clear();
    b.AppendChar('+');
    b.AppendInt(static_cast<int32_t>(list->size()));
    b.AppendCRLF();
    for (const TKAVClientRec& c : *list) {
        // Bit 0x80 is set in every row; type fills bits 4 and 5, status bits 0 and 1. A muted
        // client with ClientType 2, Status 1 and LoFlag clear gives 0x80 + 0x08 + 0x20 + 0x01 =
        // 0xA9.
        uint8_t status = 0x80;
        if (c.Muted) status |= 0x08;
        if (c.LoFlag) status |= 0x04;
        status |= static_cast<uint8_t>((c.ClientType & 3) << 4);
        status |= static_cast<uint8_t>(c.Status & 3);
        b.AppendHexByte(status);
        // Control characters are escaped so that a line break inside a field cannot split the row.
        // The text is UTF-8 whatever the server supports, since it goes to the command channel.
        b.AppendTLV('5', UnicodeToUtf8(EscapeControlCharsU(c.Country)));
        b.AppendTLV('6', UnicodeToUtf8(EscapeControlCharsU(c.City)));
        b.AppendTLV('3', UnicodeToUtf8(EscapeControlCharsU(c.BandChannel)));
        b.AppendTLV('2', UnicodeToUtf8(EscapeControlCharsU(c.Name)));
        b.AppendTLV('8', UnicodeToUtf8(EscapeControlCharsU(c.Id)));
        b.AppendTLV('4', UnicodeToUtf8(EscapeControlCharsU(c.Description)));
        b.AppendCRLF();
    }
    ReplyText(r, AnsiString(b.Data, static_cast<size_t>(b.Length)));
}

// ---- Text messages ------------------------------------------------------------------------

void TKAVProtocol::SendQueuedMessages() {
    // Each message is popped before it is sent, so if SendTextLine throws, that one is lost and
    // the rest stay queued.
    while (std::unique_ptr<TKAVMessage> m = messagesToSend_->Pop()) {
        // A line written while a login runs would break it; a message for a
        // session that is gone is not kept for the next one.
        if (!IsLoggedIn()) {
            FireError(u"Text message not sent: not logged in");
            continue;
        }
        SendTextLine(m);
    }
}

// Frees the message on success and on failure alike, unless KeepAfterSend is set; then the caller
// still owns it afterwards.
void TKAVProtocol::SendTextLine(std::unique_ptr<TKAVMessage>& message) {
    if (!message) {
        FireError(u"not assigned message object");
        return;
    }
    const bool keep = message->KeepAfterSend;
    try {
        const TKAVMessage& m = *message;
        const UnicodeString receiver = TrimU(SanitizeTextForCharset(m.PeerId, converter_));
        if (m.Private && receiver.empty()) {
            FireError(u"Private message without recevier id");
        } else if (!m.Private && !receiver.empty()) {
            FireError(u"Public message with receiver id");
        } else {
            UnicodeString text;
            if (m.LineCount() > 0) {
                // Only the first line of the message is sent. A message without lines goes out
                // with empty text.
                text = TrimRightU(SanitizeTextForCharset(m.GetLine(0), converter_));
                size_t cut = 500;
                // Never half a surrogate pair.
                if (text.size() > cut && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
                if (text.size() > cut) text = TrimRightU(text.substr(0, cut));
            }
            const AnsiString a = converter_.UnicodeToAnsi(text);
            AnsiString line;
            if (ServerFeatures() & PROTO_OPT_UTF8) {
                // A UTF-8 server gets the text twice, first in the converter's charset and then in
                // UTF-8; the receiver goes in UTF-8 only.
                line = "TME:" + EncodeLengthPrefixedField(UnicodeToUtf8(receiver)) + EncodeLengthPrefixedField(a) +
                       EncodeLengthPrefixedField(UnicodeToUtf8(text));
            } else {
                line = "TM:" + MakeTagElement("ID", converter_.UnicodeToAnsi(receiver)) + MakeTagElement("MS", a);
            }
            SendLine(line + "\r\n");
        }
    } catch (...) {
        if (!keep) message.reset();
        throw;
    }
    if (!keep) message.reset();
}

// Looks the peer up in the one source that matches the server's features: messenger and speaker,
// else the cache, else the full list for formats 0 and 3. When the id is not found the message's
// record stays as it was.
void TKAVProtocol::FillPeerRecord(TKAVMessage& message) const {
    const UnicodeString& id = message.PeerId;
    const uint32_t features = ServerFeatures();
    const TKAVClientRec* found = nullptr;
    if (features & PROTO_OPT_SPEAKER_INFO) {
        if (messengerValid_ && messenger_.Id == id) found = &messenger_;
        else if (speakerValid_ && speaker_.Id == id) found = &speaker_;
    } else if (features & PROTO_OPT_CACHE_LIST) {
        for (const TKAVCLIClientCacheRec& c : cache_) {
            if (c.Set && c.Client.Id == id) {
                found = &c.Client;
                break;
            }
        }
    } else {
        const uint32_t format = features & PROTO_OPT_LIST_FORMAT_MASK;
        if (format == 0 || format == 3) {
            for (const TKAVClientRec& c : *clientList_) {
                if (c.Id == id) {
                    found = &c;
                    break;
                }
            }
        }
    }
    if (!found) return;
    // The copy overwrites the whole record, so the message's own Sequence is saved and put back.
    const int32_t sequence = message.PeerRecord.Sequence;
    message.PeerRecord = *found;
    message.PeerRecord.Sequence = sequence;
}

void TKAVProtocol::ChannelSendMessage(TKAVCLIManagerQueueRecord& r) {
    // The record owns the message until it is taken here; the disposal then
    // finds nothing to free twice.
    std::unique_ptr<TKAVMessage> m = TakeOwnedMessage(r.Owned);
    if (!IsLoggedIn() || !conn_->IsSocketOpen()) return Reply(r, fsca_NotConnectedToServer);
    if (!m) {
        // Nothing to send is no success.
        FireError(u"not assigned message object");
        return Reply(r, ksca_OperationError);
    }
    try {
        if (m->Kind == KAV_MESSAGE_CHANNEL) {
            // Makes SendTextLine leave the message alive, so that it can be passed on to
            // OnMessageSent.
            m->KeepAfterSend = true;
            if (m->Private) FillPeerRecord(*m);
            SendTextLine(m);
            if (OnMessageSent) OnMessageSent(std::move(m));
        } else {
            SendTextLine(m);
        }
    } catch (...) {
        // An exception from the OnMessageSent handler also ends up here, although the line has
        // been sent by then.
        Reply(r, fsca_NotConnectedToServer);
        throw;
    }
    Reply(r, fsca_OK);
}

void TKAVProtocol::HandleCommand(TKAVCLIManagerQueueRecord& r) {
    switch (r.Code) {
        case PCMD_RESET_TX_INPUT: ResetTxInput(); break;
        case PCMD_STOP_TX: TxStop(); break;
        case PCMD_FINISH_TX: finishState_ = 1; break;
        case PCMD_REQUEST_TX: TxRequest(r.ByteArg != 0); break;
        case PCMD_DISCONNECT:
            // Relies on the numeric order of the states: one at or below disconnecting is left
            // alone, so a repeated request does not restart the shutdown.
            if (State() > PROTO_STATE_DISCONNECTING) SetState(PROTO_STATE_DISCONNECTING);
            break;
        case PCMD_RX0: SendRx0(); break;
        case PCMD_ENABLE_RECEIVE:
            if (IsLoggedIn()) rxActive_ = true;
            break;
        case PCMD_DISABLE_RECEIVE: rxActive_ = false; break;
        case PCMD_SET_STATUS:
            // Values outside 0..2 become 0, which keeps the status a single character. The digit
            // is stored even without a login; only the sending is skipped.
            statusDigit_ = static_cast<uint8_t>(r.Int1 >= 0 && r.Int1 <= 2 ? r.Int1 : 0);
            SendStatus();
            break;
        case PCMD_FILLER: SendFiller(); break;
        case PCMD_CONNECT:
            // A connect request in any other state is ignored. The session number is stored and
            // the old session's data reset before the state changes to connecting.
            if (State() == PROTO_STATE_DISCONNECTED) {
                session_.store(r.Int1);
                ResetSession();
                SetState(PROTO_STATE_CONNECTING);
            }
            break;
        case PCMD_ADMIN: case PCMD_MUTE: case PCMD_BLOCK: case PCMD_NOTICE: case PCMD_TALK_MODE:
        case PCMD_CONN_MODE: case PCMD_RIGHT: case PCMD_RIGHT_MARK: case PCMD_MOVE:
            PlainAdminCommand(r);
            break;
        case PCMD_SEND_MESSAGES: SendQueuedMessages(); break;
        case PCMD_CH_SEND_MESSAGE: ChannelSendMessage(r); break;
        case PCMD_CH_CLIENT_LIST: ClientListReply(r); break;
        case PCMD_CH_MUTE: case PCMD_CH_BLOCK: case PCMD_CH_ADMIN: case PCMD_CH_RIGHT: case PCMD_CH_RIGHT_MARK:
        case PCMD_CH_CONN_MODE: case PCMD_CH_TALK_MODE: case PCMD_CH_MOVE: case PCMD_CH_NOTICE:
            ReplyingAdminCommand(r);
            break;
        default:
            FireError(u"Unknown protocol queue command");
    }
}

}  // namespace nuv
