// The session: the loop of a logged-in session, the server's markers and their dispatch,
// keep-alive, talker grant, networks, the end of the login and the modes.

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

// Compared with a strict greater-than in DispatchMarker: a gap of 450 ms sends nothing, 451 ms
// does.
constexpr uint32_t kKeepAliveGapMs = 450;

// Sent with an explicit length of 3, so the terminating zero of the array stays out of the stream.
const char kKeepAlive[] = "P\r\n";

}  // namespace

// ---- Session --------------------------------------------------------------------------

// The session ended under the protocol's feet: what it was doing is ended
// (PLAY_STOP, rejection, buffers back), then the session is reset; the
// caller gives the one closing report.
void TKAVProtocol::SessionLost() {
    // The old state is read before it is overwritten, because EndActivity has to know what was
    // running when the session ended.
    const uint8_t s = State();
    SetState(PROTO_STATE_DISCONNECTED);
    EndActivity(s);
    if (Recorder) Recorder->Stop();
    ResetSession();
}

// Handles at most one marker per call. The result is true when a marker was handled or a failure
// ended the session here, and false when nothing was waiting, the socket was already closed or the
// silence limit was reached.
bool TKAVProtocol::SessionStep() {
    if (!conn_->IsSocketOpen()) {
        SessionLost();
        Fire(OnDisconnected);
        return false;
    }
    if (now_ - lastReceive_ >= static_cast<uint32_t>(conn_->Params.ReadTimeoutMs)) {
        // The silence clock restarts before the event, so the same silence is not found expired a
        // second time.
        lastReceive_ = now_;
        Fire(OnSilenceTimeout);
        DisconnectSequence();
        return false;
    }
    int32_t available = 0;
    try {
        available = conn_->Available();
    } catch (const EKAVErrorPeerDisconnected&) {
        // A closed peer is reported by its own event without an error text, which is why its
        // handler stands before the general one.
        SessionLost();
        Fire(OnPeerDisconnected);
        return true;
    } catch (const Exception& e) {
        SessionFailed(MessageU(e));
        return true;
    }
    // With nothing waiting the step returns at once instead of blocking in a read.
    if (available <= 0) return false;
    try {
        uint8_t marker = 0;
        // Only the marker byte is read here; its handler must consume exactly the data that
        // follows, since the next byte left in the stream is taken as the next marker.
        ReadPayload(&marker, 1);
        DispatchMarker(marker);
    } catch (const Exception& e) {
        SessionFailed(MessageU(e));
    }
    return true;
}

// A read or a marker that failed ends the session. The error text says why;
// the engine learns of the end itself from OnDisconnected, as of every other
// end, so that it goes offline and reconnects after its pause. An error
// handler that raises fails this step, but the end is reported all the same.
void TKAVProtocol::SessionFailed(const UnicodeString& text) {
    // The session is torn down before the text is reported, so an error handler already sees the
    // disconnected state.
    SessionLost();
    try {
        FireError(text);
    } catch (...) {
        Fire(OnDisconnected);
        throw;
    }
    Fire(OnDisconnected);
}

// Delivers exactly `count` bytes or throws. A short read is raised as a time-out if the connection
// recorded one, otherwise as a disconnect by the peer.
void TKAVProtocol::ReadPayload(void* buffer, int32_t count) {
    if (conn_->ReadExact(buffer, count) != count) {
        conn_->RaiseIfReadTimedOut();
        RaisePeerDisconnected();
    }
}

// Zero is a valid count here. The upper limit is checked before the caller starts its loop, so a
// wrong number cannot keep it reading; `what` only goes into the error text.
int32_t TKAVProtocol::ReadCountLine(const char* what) {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    // Checked before parsing, so a time-out is reported as such and not as an invalid number.
    conn_->RaiseIfReadTimedOut();
    int32_t n = 0;
    if (!TryStrToIntA(lineBuf_, n) || n < 0) throw Exception(AnsiString("invalid number of lines at ") + what);
    if (n > kMaxListLines) throw Exception(AnsiString("too many lines at ") + what + ": " + IntToStrA(n));
    return n;
}

// Markers of optional features pass only if the server's feature bits include them. A refused
// marker makes DispatchMarker throw, as the length of its data is unknown and the stream cannot be
// followed further.
bool TKAVProtocol::MarkerAllowed(uint8_t marker) const {
    const uint32_t f = ServerFeatures();
    switch (marker) {
        case 0x00: case 0x01: case 0x02: case 0x81: case 0x03: case 0x82: case 0x83: case 0x84:
        case 0x04: case 0x85: case 0x05: case 0x06: case 0x07: case 0x8B: case 0x08: case 0x09:
        case 0x86: case 0x87: case 0x0A: case 0x0B:
            return true;
        case 0x88: case 0x8A: return (f & PROTO_OPT_UTF8) != 0;
        // The list format is a field and not a single bit, so it is compared with 1 instead of
        // being tested for non-zero.
        case 0x80: return (f & PROTO_OPT_LIST_FORMAT_MASK) == 1;
        case 0x89: return (f & PROTO_OPT_SOUND_ACK) != 0;
        case 0x8C: case 0x8D: return (f & PROTO_OPT_COMPRESS_LIST) != 0;
        case 0x8E: return (f & PROTO_OPT_SPEAKER_INFO) != 0;
        case 0x8F: return (f & (PROTO_OPT_SPEAKER_INFO | PROTO_OPT_CACHE_LIST)) != 0;
        case 0x90: return (f & PROTO_OPT_NET_CHANGE_INFO) != 0;
        case 0x91: case 0x92: case 0x93: return (f & PROTO_OPT_CACHE_LIST) != 0;
        default: return false;
    }
}

template <class List>
void TKAVProtocol::StoreList(List& field, List&& list, const TTick& event) {
    {
        // The lock covers only the move. It is free again when the event fires, so a handler may
        // read the list under the same non-recursive mutex.
        std::lock_guard<std::mutex> g(propLock_);
        field = std::move(list);
    }
    if (event) event(GetTickMs());
}

// Stamps the receive time, refuses markers not agreed on, runs the handler and then sends a
// keep-alive if one is due. Whatever a handler throws goes up to SessionStep, which ends the
// session.
void TKAVProtocol::DispatchMarker(uint8_t marker) {
    lastReceive_ = now_;
    if (!MarkerAllowed(marker)) {
        // The event comes before the throw, so a listener still gets the marker's number.
        if (OnUnknownMarker) OnUnknownMarker(marker);
        throw Exception("Unknown marker: " + IntToStrA(marker));
    }
    switch (marker) {
        case 0x00: KeepAliveMarker(); break;
        case 0x01: TalkerGrant(); break;
        case 0x02: VoicePacket(false); break;
        case 0x81: VoicePacket(true); break;
        case 0x03: {
            ReadFullClientList();
            if (settings_.StatusToggle) {
                // A digit of 1 turns into 0 and any other digit into 1, so each full client list
                // flips the status that is sent.
                const uint8_t d = StatusDigit();
                statusDigit_ = d == 1 ? 0 : 1;
                SendStatus();
            }
            break;
        }
        case 0x82: {
            ConnLineSource src(*conn_);
            const int32_t n = ReadListCount(src, "list of client");
            {
                // Entries with nothing known of them: every field empty or 0.
                auto list = std::make_shared<TKAVClientsArray>(static_cast<size_t>(n));
                for (auto& c : *list) c.ClientType = clt_CROSSLINK;
                std::lock_guard<std::mutex> g(propLock_);
                clientList_ = std::move(list);
            }
            // Called after the inner block has released the lock.
            QueueClientListSnapshot();
            break;
        }
        case 0x83: ReadClientListCompact(); break;
        case 0x84: ReadClientListChanges(); break;
        case 0x04: case 0x85: ReadTextMessage(marker == 0x85); break;
        // Networks have no second marker for UTF-8 text, unlike notices, so the server's features
        // decide the decoding.
        case 0x05: ReadNetworks((ServerFeatures() & PROTO_OPT_UTF8) != 0); break;
        case 0x06: case 0x88: {
            ConnLineSource src(*conn_);
            // The reader runs while the arguments are evaluated, before StoreList takes the lock,
            // so slow network input never holds up readers of the properties. The next three lists
            // work the same way.
            StoreList(admins_, marker == 0x06 ? ReadAdminsTags(src, converter_) : ReadAdminsCompact(src, converter_),
                      OnAdmins);
            break;
        }
        case 0x07: case 0x8B: {
            ConnLineSource src(*conn_);
            StoreList(access_, marker == 0x07 ? ReadAccessTags(src, converter_) : ReadAccessCompact(src, converter_),
                      OnAccessList);
            break;
        }
        case 0x08: case 0x86: {
            ConnLineSource src(*conn_);
            StoreList(blocked_,
                      marker == 0x08 ? ReadBlockMuteTags(src, converter_) : ReadBlockMuteCompact(src, converter_),
                      OnBlockedClients);
            break;
        }
        case 0x09: case 0x87: {
            ConnLineSource src(*conn_);
            StoreList(muted_, marker == 0x09 ? ReadBlockMuteTags(src, converter_) : ReadBlockMuteCompact(src, converter_),
                      OnMutedClients);
            break;
        }
        case 0x0A: ReadModes(); break;
        case 0x0B: case 0x8A: {
            conn_->ReadLine(lineBuf_, kMaxLineBytes);
            conn_->RaiseIfReadTimedOut();
            int32_t n = 0;
            if (!TryStrToIntA(lineBuf_, n) || n < 0) RaiseInvalidServerResponse(u"notices", lineBuf_);
            if (n > kMaxListLines) RaiseInvalidServerResponse(u"notices", lineBuf_);
            // Collected in a local list, so a failed read leaves the earlier notices in place.
            TKAVNoticesArray notices;
            for (int32_t i = 0; i < n; ++i) {
                conn_->ReadLine(lineBuf_, kMaxLineBytes);
                conn_->RaiseIfReadTimedOut();
                notices.push_back(marker == 0x8A ? Utf8DecodeRtl(lineBuf_) : converter_.AnsiToUnicode(lineBuf_));
            }
            {
                std::lock_guard<std::mutex> g(propLock_);
                notices_ = std::move(notices);
            }
            if (OnNotices) OnNotices(GetTickMs());
            break;
        }
        case 0x80: case 0x8C: case 0x8D: break;
        case 0x89: Fire(OnKeepAlive); break;
        case 0x8E: ReadSpeakerRecord(false); break;
        case 0x8F: ReadSpeakerRecord(true); break;
        case 0x91: ReadCacheElement(); break;
        case 0x92: CacheToRecord(false); break;
        case 0x93: CacheToRecord(true); break;
        case 0x90: ReadNetChange(); break;
        default: break;
    }
    // Read again, because the handler may have changed the state, as EndLogin does.
    const uint8_t s = State();
    if (s >= PROTO_STATE_LOGIN_SEQ && s != PROTO_STATE_TX_REQ_WAITS_APPROVE && s != PROTO_STATE_TX &&
        now_ - lastSend_ > kKeepAliveGapMs) {
        // The send time moves only when the bytes went out, so a failed send is tried again after
        // a later marker.
        if (SendBytes(kKeepAlive, 3) && FlushOutput()) {
            lastSend_ = now_;
            Fire(OnDataSent);
        }
    }
}

// The same marker means different things by state: a sign of life when idle, the end of a
// reception, "keep waiting" for a transmit request, or the server's end of a running transmission.
void TKAVProtocol::KeepAliveMarker() {
    const uint8_t s = State();
    switch (s) {
        case PROTO_STATE_DISCONNECTED:
        case PROTO_STATE_DISCONNECTING:
            break;
        case PROTO_STATE_LOGIN_SEQ:
        case PROTO_STATE_IDLE:
            Fire(OnKeepAlive);
            break;
        case PROTO_STATE_RX:
            EndReception();
            break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
            Fire(OnTxWait);
            break;
        case PROTO_STATE_TX:
            TxAbortedByServer();
            break;
        default:
            // Reached in the connect, handshake and first login states, where this marker has no
            // place; the throw ends the session.
            FireWarning(u"Got KA(0) in state " + ProtocolStateName(s));
            throw Exception("Got KA(0) at f_State=" + UnicodeToSystemCharset(ProtocolStateName(s)));
    }
}

void TKAVProtocol::TalkerGrant() {
    uint8_t b[2];
    ReadPayload(b, 2);
    // The number is big-endian and counts from 1: bytes 1 and 2 give 258, so index 257. Zero gives
    // -1, which the range check below turns away.
    const int32_t index = ((int32_t(b[0]) << 8) | b[1]) - 1;
    UnicodeString id;
    {
        std::lock_guard<std::mutex> g(propLock_);
        // The own id is taken from the list only while it is still empty; later grants leave it
        // alone.
        if (ownClientId_.empty() && index >= 0 && index < int32_t(clientList_->size()))
            ownClientId_ = (*clientList_)[size_t(index)].Id;
        id = ownClientId_;
    }
    if (Recorder) Recorder->SetTalker(id);
    switch (State()) {
        case PROTO_STATE_RX:
        case PROTO_STATE_IDLE:
            // No request is pending, for instance because TxStop has already returned to idle, so
            // the grant is answered with RX0.
            SendRx0();
            break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE:
            TxApproved();
            break;
        default:
            break;
    }
}

void TKAVProtocol::ReadNetworks(bool utf8) {
    conn_->ReadLine(lineBuf_, kMaxLineBytes);
    conn_->RaiseIfReadTimedOut();
    int32_t n = 0;
    if (!TryStrToIntA(lineBuf_, n)) RaiseInvalidServerResponse(u"networks", lineBuf_);
    if (n <= 0) RaiseInvalidServerResponse(u"networks", "empty network list");
    if (n > kMaxListLines) RaiseInvalidServerResponse(u"networks", lineBuf_);
    TKAVNetworksArray list;
    // At most 256 entries are reserved in advance, so a large announced count costs no memory
    // until its lines really arrive.
    list.reserve(size_t(std::min(n, 256)));
    for (int32_t i = 0; i < n; ++i) {
        conn_->ReadLine(lineBuf_, kMaxLineBytes);
        conn_->RaiseIfReadTimedOut();
        // Lets a stop request break off a long list.
        if (conn_->StopFlag) RaisePeerDisconnected();
        list.push_back({utf8 ? Utf8DecodeRtl(lineBuf_) : converter_.AnsiToUnicode(lineBuf_)});
    }
    {
        std::lock_guard<std::mutex> g(propLock_);
        networks_ = list;
    }
    if (OnNetworks) OnNetworks(GetTickMs());
    const uint8_t s = State();
    // During login the network list is the last step and completes it. Later, a list that arrives
    // while a change is pending confirms that change.
    if (s == PROTO_STATE_LOGIN_SEQ) {
        EndLogin();
    } else if (s > PROTO_STATE_LOGIN_SEQ && netChangePending_) {
        // Cleared before the event, so a change requested from the handler is not wiped out.
        netChangePending_ = false;
        Fire(OnNetworkChanged);
    }
}

void TKAVProtocol::EndLogin() {
    UnicodeString active;
    {
        std::lock_guard<std::mutex> g(propLock_);
        if (networks_.empty()) {
            active.clear();
        } else {
            if (activeNetwork_.empty()) {
                // Index 0 is the fallback: if no name equals the requested one, ignoring ASCII
                // case, the first network becomes active.
                size_t found = 0;
                for (size_t i = 0; i < networks_.size(); ++i) {
                    if (AsciiUpperU(networks_[i].Name) == AsciiUpperU(RequestedNetwork)) {
                        found = i;
                        break;
                    }
                }
                activeNetwork_ = networks_[found].Name;
            }
            active = activeNetwork_;
        }
    }
    // The reader refuses an empty list already; kept for a list that
    // another reader left empty.
    if (Networks().empty()) {
        RaiseProtocolError(u"empty networks list", UnicodeString());
        return;
    }
    // This event still sees the login state. The idle state is set before OnLoggedIn, because
    // TxRequest rejects a request made in the login state.
    Fire(OnNetworksAccepted);
    SetState(PROTO_STATE_IDLE);
    if (LinkAttr && LinkAttr->Server) {
        LinkAttr->Server->StatusText.clear();
        LinkAttr->Server->MarkConnected(active);
    }
    Fire(OnLoggedIn);
}

void TKAVProtocol::ReadModes() {
    const int32_t n = ReadCountLine("access mode");
    TKAVModesArray modes;
    for (int32_t i = 0; i < n; ++i) {
        conn_->ReadLine(lineBuf_, kMaxLineBytes);
        conn_->RaiseIfReadTimedOut();
        int32_t v = 0;
        if (!TryStrToIntA(lineBuf_, v)) throw Exception("invalid access mode(s)");
        modes.push_back(v);
    }
    // The first two numbers are switches: 1 and 0 enable connections and disable talking. A
    // shorter list leaves both as they were. They are read before the list is moved away below.
    if (modes.size() >= 2) {
        connectionsEnabled_ = modes[0] != 0;
        talkEnabled_ = modes[1] != 0;
    }
    {
        std::lock_guard<std::mutex> g(propLock_);
        modes_ = std::move(modes);
    }
    if (OnModes) OnModes(GetTickMs());
}

}  // namespace nuv
