// Connect and login: the connect steps, the handshake, the login answer and the two login variants.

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

// Hands out the element's own value pointer and length without copying. p and len stay unset when
// the tag is missing, so callers must test the result first.
bool TagValue(const TagElementTable& tags, const char* tag, const char*& p, int32_t& len) {
    const TagElement* e = FindTagElement(tags, tag, static_cast<int32_t>(std::strlen(tag)));
    if (!e) return false;
    p = e->Value;
    len = e->ValueLen;
    return true;
}

// The value trimmed of bytes 0..32; false when the tag is missing.
bool TrimmedTag(const TagElementTable& tags, const char* tag, AnsiString& value) {
    const char* p;
    int32_t len;
    if (!TagValue(tags, tag, p, len)) return false;
    // A value of nothing but blanks still returns true, with an empty string. Callers that need
    // content have to check for it, as IsDecimal does by refusing an empty string.
    TrimBuf(p, len);
    value.assign(p, static_cast<size_t>(len > 0 ? len : 0));
    return true;
}

// Accepts digits only, so a sign or inner space fails. It sets no limit on the length; callers
// follow it with a conversion that can fail by itself.
bool IsDecimal(const AnsiString& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

AnsiString ControlValueResponseLine(const AnsiString& controlValue) {
    // The sum of the six digits, each weighted by its place, folded into five
    // digits. A server of the older login checks its own function; this one
    // only keeps the line's form (five digits, CR LF).
    uint32_t v = 0;
    // For "000001" only the last digit counts, with weight 12, giving "00012". For "100000" the
    // first digit gives 7 * 31^5 = 200404057, which folds to "04057". Six nines reach 1872632763,
    // so six digits never overflow 32 bits. The input must be digits, which LoginPhase1 has
    // checked.
    for (size_t i = 0; i < controlValue.size(); ++i)
        v = v * 31u + static_cast<uint32_t>(controlValue[i] - '0') * static_cast<uint32_t>(i + 7);
    // Room for five digits, CR, LF and the terminating zero. The returned string takes the first
    // seven bytes and leaves the zero out.
    char line[8];
    std::snprintf(line, sizeof line, "%05u\r\n", v % 100000u);
    return AnsiString(line, 7);
}

// Picks one of two login variants from the server's version. 2012000 and everything from 2014000
// up use the newer one, other versions the older one. Version 2013002 depends on the client too:
// announcing 2011002 gives the older variant, any other number the newer. So 2013000 ends up with
// 2010002.
int32_t ChooseLoginVariant(int32_t serverVersion, int32_t announcedVersion) {
    if (serverVersion == 2012000) return 2012000;
    if (serverVersion >= 2014000) return 2012000;
    if (serverVersion == 2013002) return announcedVersion == 2011002 ? 2010002 : 2012000;
    return 2010002;
}

// ---- Login strategies ---------------------------------------------------------

void TKavProtoCustom::LoginPhase1(bool, const TAnsiUnicodeConverter&, const TagElementTable&) {
    // The base class is only a placeholder that Handshake installs until the server's version is
    // known. Running a login phase on it is an error.
    throw Exception("Empty method TKavProtoCustom.LoginPhase1");
}

void TKavProtoCustom::LoginPhase2() { throw Exception("Empty method TKavProtoCustom.LoginPhase2"); }

// Reads the optional backup server from the BN and BP tags. Any missing or unusable part ends the
// method quietly, and SetBackupFromServer is called only with a non-empty host and a valid port,
// so a bad tag does not fail the login.
void TKavProtoCustom::TakeBackupServer(bool unicode, const TAnsiUnicodeConverter& converter,
                                       const TagElementTable& tags) {
    const char* p;
    int32_t len;
    if (!TagValue(tags, "BN", p, len)) return;
    TrimBuf(p, len);
    if (len <= 0) return;
    const AnsiString raw(p, static_cast<size_t>(len));
    bool ascii = true;
    for (char c : raw)
        if (static_cast<uint8_t>(c) > 127) ascii = false;
    UnicodeString host;
    // A pure ASCII name may be in IDNA form and is converted to Unicode; if that fails, it is kept
    // letter for letter. Other names are decoded as UTF-8 or by the account's converter, depending
    // on what the server announced.
    if (ascii) {
        try {
            host = IdnToUnicode(raw);
        } catch (const Exception&) {
            host = WidenA(raw);
        }
    } else if (unicode) {
        Utf8BufToUnicode(host, raw.data(), static_cast<int32_t>(raw.size()));
    } else {
        host = converter.AnsiToUnicode(raw);
    }
    // Lower-cases ASCII letters only, 'A' (65) becoming 'a' (97); letters outside ASCII stay as
    // they were decoded.
    for (auto& c : host)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (host.empty()) return;
    AnsiString portText;
    if (!TrimmedTag(tags, "BP", portText)) return;
    int32_t port = 0;
    // IsDecimal comes first so that a signed number is refused; then the conversion and the port
    // range have to succeed as well.
    if (!IsDecimal(portText) || !TryStrToIntA(portText, port) || !IsValidPort(port)) return;
    int32_t family = 0;
    host = NormalizeIpAddress(host, false, family);
    owner_.SetBackupFromServer(host, port);
}

// The older variant needs a control value of exactly six digits in the KP tag and keeps it for
// LoginPhase2. It is checked before the backup server is taken, so an answer with a bad control
// value changes no backup setting.
void TKavProto2010002::LoginPhase1(bool unicode, const TAnsiUnicodeConverter& converter,
                                   const TagElementTable& tags) {
    AnsiString kp;
    if (!TrimmedTag(tags, "KP", kp)) RaiseInvalidServerResponse(MsgNoControlValueTag(), owner_.ServerAnswerLine());
    if (kp.size() != 6 || !IsDecimal(kp)) RaiseInvalidServerResponse(MsgInvalidControlValue(), owner_.ServerAnswerLine());
    controlValue_ = kp;
    TakeBackupServer(unicode, converter, tags);
}

// Depends on LoginPhase1 having stored the control value; the answer line is computed from it and
// sent.
void TKavProto2010002::LoginPhase2() { owner_.SendLine(ControlValueResponseLine(controlValue_)); }

// This variant asks for no control value, so phase 1 has only the backup server to take.
void TKavProto2012000::LoginPhase1(bool unicode, const TAnsiUnicodeConverter& converter,
                                   const TagElementTable& tags) {
    TakeBackupServer(unicode, converter, tags);
}

// ---- Connect and login ------------------------------------------------------------------

void TKAVProtocol::ConnectFailed(const UnicodeString& text) {
    // Here the event fires before the state change and the reset, so its handler still sees the
    // session as it was. The proxy branch of HandleConnectException does it the other way round.
    if (OnConnectError) OnConnectError(text);
    SetState(PROTO_STATE_DISCONNECTED);
    ResetSession();
}

// Rethrows the exception being handled in order to sort it by type, so it may be called only from
// inside a catch block; elsewhere the bare throw would end the program. Proxy errors go to
// OnProxyError with the kind of proxy, others through ConnectFailed.
void TKAVProtocol::HandleConnectException() {
    try {
        throw;
    } catch (const EKAVErrorConnectionProxy& e) {
        const uint8_t kind = e.ProxyType;
        const UnicodeString text = MessageU(e);
        SetState(PROTO_STATE_DISCONNECTED);
        ResetSession();
        if (OnProxyError) OnProxyError(kind, text);
    } catch (const Exception& e) {
        ConnectFailed(MessageU(e));
    }
}

// Starts a connect and returns true only if it completed at once. A pending connect sets
// CONNECTING_IN_PROGRESS and returns false, and ConnectPoll carries on from there; a failure also
// returns false, after ConnectFailed or HandleConnectException has dealt with it.
bool TKAVProtocol::ConnectStep() {
    try {
        conn_->SetHost(ServerHost);
        conn_->SetPort(ServerPort);
        ApplyConnectionMaker(*conn_, maker_, UseProxy);
        // A peer close does not raise while connecting; Handshake switches this on once the login
        // line has been sent.
        conn_->RaiseOnPeerClose = false;
        conn_->ClearWake();
        switch (conn_->ConnectAsyncStart()) {
            case KAV_CONNECT_DONE:
                conn_->ConnectAsyncReset();
                // Backdated, so the time since the last send already reads 500 at the start: with
                // now_ at 10000, lastSend_ becomes 9500.
                lastSend_ = now_ - 500;
                SetState(PROTO_STATE_HANDSHAKING);
                if (!quiet_) Fire(OnConnected);
                return true;
            case KAV_CONNECT_FAILED: {
                // The error code is fetched before the reset, so that the reset cannot disturb it.
                const int32_t code = conn_->LastSocketError();
                conn_->ConnectAsyncReset();
                ConnectFailed(SocketErrorText(code));
                return false;
            }
            default:
                SetState(PROTO_STATE_CONNECTING_IN_PROGRESS);
                return false;
        }
    } catch (const Exception&) {
        HandleConnectException();
        return false;
    }
}

// Here true means the attempt is over, whether connected or failed, and false means still pending.
// This differs from ConnectStep, where a failure returns false.
bool TKAVProtocol::ConnectPoll() {
    try {
        switch (conn_->ConnectAsyncPoll(now_)) {
            case KAV_CONNECT_DONE:
                conn_->ConnectAsyncReset();
                lastSend_ = now_ - 500;
                SetState(PROTO_STATE_HANDSHAKING);
                conn_->RaiseOnPeerClose = false;
                if (!quiet_) Fire(OnConnected);
                return true;
            case KAV_CONNECT_FAILED: {
                const int32_t code = conn_->LastSocketError();
                conn_->ConnectAsyncReset();
                conn_->Abort();
                ConnectFailed(SocketErrorText(code));
                return true;
            }
            default:
                return false;
        }
    } catch (const Exception&) {
        HandleConnectException();
        return true;
    }
}

// Reads one line of the login answer. A timeout is turned into an exception so that an incomplete
// line is not taken for an answer, and any failure resets the session before the exception goes on
// to HandshakeStep.
void TKAVProtocol::ReadAnswerLine(AnsiString& line, int32_t maxLength) {
    try {
        conn_->ReadLine(line, maxLength);
        conn_->RaiseIfReadTimedOut();
        // A stop from another thread ends the read quietly; the session is
        // over then.
        if (conn_->StopFlag) RaisePeerDisconnected();
    } catch (const Exception&) {
        ResetSession();
        throw;
    }
}

UnicodeString TKAVProtocol::DecodeServerText(const char* p, int32_t len) const {
    if (len <= 0) return UnicodeString();
    // The decoding follows the features currently in force, so ParseLoginAnswer has to store the
    // SEF value before it decodes any text tag.
    if (ServerFeatures() & PROTO_OPT_UTF8) {
        UnicodeString s;
        Utf8BufToUnicode(s, p, len);
        return s;
    }
    return converter_.BufToUnicode(p, len);
}

UnicodeString TKAVProtocol::AnswerDetail() const {
    AnsiString d = answerLine1_;
    if (!answerLine2_.empty()) d += ": " + answerLine2_;
    return converter_.AnsiToUnicode(d);
}

// Runs the handshake and turns each kind of failure into its event. Handlers are tried in order,
// so the one for plain Exception must stay last. Texts are copied out and the session reset before
// the event fires. The result is true after a refusal too, so it does not tell whether the login
// succeeded.
bool TKAVProtocol::HandshakeStep() {
    try {
        Handshake();
    } catch (const EKAVErrorProtocolAnswerWrong& e) {
        const UnicodeString password = e.Password, message = e.ServerMessage;
        ResetSession();
        if (OnLoginWrong) OnLoginWrong(password, message);
    } catch (const EKAVErrorProtocolAnswerBlocked& e) {
        const UnicodeString message = e.ServerMessage;
        ResetSession();
        if (OnLoginBlocked) OnLoginBlocked(message);
    } catch (const EKAVErrorProtocolAnswerDupl& e) {
        const UnicodeString message = e.ServerMessage;
        ResetSession();
        if (OnLoginDupl) OnLoginDupl(message);
    } catch (const EKAVErrorProtocolAnswerError& e) {
        const UnicodeString message = e.ServerMessage;
        ResetSession();
        if (OnLoginError) OnLoginError(message);
    } catch (const EKAVErrorPeerDisconnected& e) {
        const UnicodeString text = MessageU(e);
        ResetSession();
        if (OnConnectError) OnConnectError(text);
    } catch (const EKAVErrorConnection& e) {
        const UnicodeString text = u"Connect error: " + MessageU(e);
        ResetSession();
        if (OnConnectError) OnConnectError(text);
    } catch (const Exception& e) {
        // Whatever has no handler of its own becomes a protocol error, with both answer lines
        // joined by a colon as its detail.
        RaiseProtocolError(MessageU(e), AnswerDetail());
    }
    return true;
}

void TKAVProtocol::Handshake() {
    // Answers and tags of an earlier attempt are dropped first, so that an early failure does not
    // report old lines.
    answerLine1_.clear();
    answerLine2_.clear();
    tags_.Count = 0;
    loginCounters_[0].fetch_add(1);
    if (!LinkAttr || !LinkAttr->LoginInfo) throw Exception("login identity not provided");
    LinkAttr->ClientVersion = AnnouncedVersion;
    strategy_ = std::make_unique<TKavProtoCustom>(*this);
    strategy_->SetConnectAttributes(LinkAttr);
    const TKAVLoginInfo& info = *LinkAttr->LoginInfo;
    // The charset has to be set before BuildLoginLine, which uses the converter. A blank name
    // leaves the converter as it is.
    if (!TrimU(info.Account().CharsetName).empty()) converter_.SetCharset(info.Account().CharsetName);
    {
        std::lock_guard<std::mutex> g(propLock_);
        peerAddress_ = conn_->PeerAddressText();
    }
    // Only options inside the offer mask are announced to the server.
    const uint32_t caps = NormalizeProtoOptions(LinkAttr->ProtoOptions) & PROTO_OPT_OFFER_MASK;
    AnsiString shown;
    const AnsiString line = BuildLoginLine(AnnouncedVersion, info, RequestedNetwork, caps, converter_, &shown);
    // The event gets shown, a text that BuildLoginLine fills separately, and not the line that is
    // sent.
    if (OnLoginLine) OnLoginLine(AnnouncedVersion, WidenA(TrimA(shown)));
    // The send time moves only when the line was both queued and flushed.
    if (SendBytes(line.data(), static_cast<int32_t>(line.size())) && FlushOutput()) {
        lastSend_ = now_;
        Fire(OnDataSent);
    }
    // From here the client waits for the answer, and a peer that closes the connection is an
    // error.
    conn_->RaiseOnPeerClose = true;
    ReadAnswerLine(answerLine1_, kMaxLineBytes);
    int32_t newest = 0;
    // The first line should be a version number; if it is not, 9999999 stands in for it and the
    // login goes on.
    newestClientVersion_ = TryStrToIntA(answerLine1_, newest) ? newest : 9999999;
    lastReceive_ = now_;
    ReadAnswerLine(answerLine2_, kMaxLineBytes);
    // Tags from a line that failed to parse are discarded, so the missing SV tag is reported next.
    if (ParseTagElements(tags_, answerLine2_.data(), static_cast<int32_t>(answerLine2_.size())) < 0) tags_.Count = 0;
    AnsiString sv;
    if (!TrimmedTag(tags_, "SV", sv)) RaiseInvalidServerResponse(MsgNoServerVersionTag(), answerLine2_);
    int32_t version = 0;
    if (!IsDecimal(sv) || !TryStrToIntA(sv, version)) RaiseInvalidServerVersion(sv);
    serverVersion_ = version;
    conn_->RaiseOnPeerClose = true;
    if (OnServerAnswer) OnServerAnswer(NewestClientVersion(), version, WidenA(answerLine2_));
    // ParseLoginAnswer writes the features only when the SEF tag is usable, so they must be
    // cleared for a new login. ReadNetChange does not clear them, and there the old value stays if
    // the tag is missing.
    serverFeatures_ = 0;
    ParseLoginAnswer(tags_, answerLine2_);
    if (ChooseLoginVariant(version, AnnouncedVersion) == 2010002)
        strategy_ = std::make_unique<TKavProto2010002>(*this);
    else
        strategy_ = std::make_unique<TKavProto2012000>(*this);
    // The strategy object was just replaced, so the connect attributes given to the placeholder
    // have to be set again.
    strategy_->SetConnectAttributes(LinkAttr);
    ResetLoginCounters();
    // Event handlers have run since the start; the state moves on only if it is still HANDSHAKING,
    // so a change made meanwhile is not overwritten.
    if (State() == PROTO_STATE_HANDSHAKING) SetState(PROTO_STATE_LOGIN_P1);
}

// Takes over the server's answer, both at login and from ReadNetChange. Order matters: features
// first, since they decide the text encoding, then the server message, which the refusals carry,
// then the access level. A refusal throws before network, id, cache and limits are touched.
void TKAVProtocol::ParseLoginAnswer(const TagElementTable& tags, const AnsiString& line) {
    txPacket_[2] = '1';
    AnsiString v;
    if (TrimmedTag(tags, "SEF", v) && IsDecimal(v)) {
        int64_t f = 0;
        // The upper bound protects the 32-bit cast: 4294967296 would be stored as 0, so such a
        // value is ignored instead.
        if (TryBufToInt64(v.data(), static_cast<int32_t>(v.size()), f) && f <= 0xFFFFFFFFll) {
            serverFeatures_ = static_cast<uint32_t>(f);
            if (f & PROTO_OPT_SHORT_FRAMES) txPacket_[2] = '8';
        }
    }
    const uint32_t features = ServerFeatures();
    UnicodeString message;
    AnsiString mtu;
    // With UTF-8 in force a present MTU tag wins even when it is empty; MT is used only if MTU is
    // missing or the feature is off.
    if ((features & PROTO_OPT_UTF8) && TrimmedTag(tags, "MTU", mtu)) {
        if (!mtu.empty()) {
            // The text is limited to 500 bytes. The helper picks the cut, because a fixed cut
            // could split a multi-byte UTF-8 character.
            const int32_t n = Utf8PrefixByteLen(mtu.data(), static_cast<int32_t>(mtu.size()), 500);
            Utf8BufToUnicode(message, mtu.data(), n);
        }
    } else if (TrimmedTag(tags, "MT", v)) {
        if (v.size() > 500) v.resize(500);
        message = converter_.AnsiToUnicode(v);
    }
    {
        std::lock_guard<std::mutex> g(propLock_);
        serverMessage_ = message;
    }
    AnsiString al;
    if (!TrimmedTag(tags, "AL", al)) {
        loginCounters_[1].fetch_add(1);
        RaiseInvalidServerResponse(MsgNoAccessLevelTag(), line);
    }
    // Upper-casing first makes the comparisons below independent of case, so "ok" and "Ok" both
    // match.
    UpperCaseAsciiBuf(al.data(), static_cast<int32_t>(al.size()));
    if (al == "OK") {
        accessLevel_ = clpr_USER;
    } else if (al == "ADMIN") {
        accessLevel_ = clpr_ADMIN;
    } else if (al == "OWNER") {
        accessLevel_ = clpr_SERVOWNER;
    } else if (al == "NETOWNER") {
        accessLevel_ = clpr_NETOWNER;
    } else if (al == "WRONG") {
        loginCounters_[2].fetch_add(1);
        // A wrong password also posts a disconnect command; the other refusals only throw.
        Post(PCMD_DISCONNECT);
        const UnicodeString password = LinkAttr && LinkAttr->LoginInfo ? LinkAttr->LoginInfo->LoginPassword : UnicodeString();
        RaiseAnswerWrong(MsgWrongAuthDataOrPassword(), password, message);
    } else if (al == "BLOCK") {
        loginCounters_[3].fetch_add(1);
        RaiseAnswerBlocked(MsgAccountIsBlocked(), message);
    } else if (al == "DUPL") {
        loginCounters_[4].fetch_add(1);
        RaiseAnswerDupl(MsgAccountIsAlreadyConnected(), message);
    } else if (al == "ERROR") {
        loginCounters_[4].fetch_add(1);
        RaiseAnswerError(MsgUnknownServerError(), message);
    } else {
        // An access level not listed above is accepted as an ordinary user.
        accessLevel_ = clpr_USER;
    }
    UnicodeString network, id, versionText;
    if (TrimmedTag(tags, "NT", v)) network = DecodeServerText(v.data(), static_cast<int32_t>(v.size()));
    if (TrimmedTag(tags, "ID", v)) id = DecodeServerText(v.data(), static_cast<int32_t>(v.size()));
    // The comma expression decodes the text only when the tag is present and not empty, and its
    // last operand makes the condition true. Without a usable AVR tag the earlier version text
    // stays, whereas network and id are overwritten even with empty strings.
    const bool hasVersionText =
        TrimmedTag(tags, "AVR", v) && !v.empty() && (versionText = DecodeServerText(v.data(), int32_t(v.size())), true);
    {
        std::lock_guard<std::mutex> g(propLock_);
        activeNetwork_ = network;
        ownClientId_ = id;
        if (hasVersionText) serverVersionText_ = versionText;
    }
    // Each accepted answer starts again with 32 fresh slots, so client records cached before a
    // network change cannot be used after it.
    cache_.assign(32, TKAVCLIClientCacheRec{});
    clientCacheSize_ = 32;
    int32_t tt = 0;
    if (TrimmedTag(tags, "TT", v) && IsDecimal(v) && TryStrToIntA(v, tt)) talkTimeLimit_ = tt;
    if (TrimmedTag(tags, "EM", v) && !v.empty()) {
        // Clearing bit 0x20 folds lower case to upper: 's' (0x73) becomes 'S' (0x53). An unknown
        // letter keeps the current mode.
        switch (v[0] & ~0x20) {
            case 'S': serverMode_ = 0; break;
            case 'N': serverMode_ = 1; break;
            case 'L': serverMode_ = 2; break;
            case 'F': serverMode_ = 3; break;
            default: break;
        }
    }
    int64_t up = 0;
    if (TrimmedTag(tags, "UT", v) && IsDecimal(v) && TryBufToInt64(v.data(), int32_t(v.size()), up)) serverUptime_ = up;
}

bool TKAVProtocol::LoginPhase1Step() {
    try {
        Fire(OnLoginPhase1);
        strategy_->LoginPhase1((ServerFeatures() & PROTO_OPT_UTF8) != 0, converter_, tags_);
        lastReceive_ = now_;
        if (OnLoginPhase1Done) OnLoginPhase1Done(AccessLevel());
        // The handlers above may have changed the state, so it advances only if phase 1 is still
        // current.
        if (State() == PROTO_STATE_LOGIN_P1) SetState(PROTO_STATE_LOGIN_P2);
    } catch (const Exception& e) {
        RaiseProtocolError(MessageU(e), converter_.AnsiToUnicode(answerLine2_));
    }
    return true;
}

// Sends the variant's own answer first, then RX0, each followed by its event. An exception from
// any step becomes a protocol error that names the phase 2 state, and the state then does not
// advance here.
bool TKAVProtocol::LoginPhase2Step() {
    try {
        Fire(OnLoginPhase2);
        strategy_->LoginPhase2();
        lastReceive_ = now_;
        Fire(OnLoginPhase2Done);
        SendRx0();
        Fire(OnLoginRx0);
        if (State() == PROTO_STATE_LOGIN_P2) SetState(PROTO_STATE_LOGIN_SEQ);
    } catch (const Exception& e) {
        RaiseProtocolError(MessageU(e), KAVProtocolStateNames[PROTO_STATE_LOGIN_P2]);
    }
    return true;
}

}  // namespace nuv
