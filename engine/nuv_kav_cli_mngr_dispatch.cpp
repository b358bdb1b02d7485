// The engine's queue: logging, posting, the frame's data and the dispatch of every record.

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

namespace {

// Used for the stream started and stopped log lines, which pass the mode in Int2. A value outside
// 0 to 3 still gives a printable name, so the line is logged either way.
const char16_t* AudioModeName(int32_t mode) {
    switch (mode) {
        case 0: return u"STOP";
        case 1: return u"CAPT_BACK";
        case 2: return u"CAPT";
        case 3: return u"PLAY";
        default: return u"UNKNOWN";
    }
}

}  // namespace

// ---- Logging and posting -------------------------------------------------------------------

void TKAVManager::FlushLog() {
    // Runs when the MCMD_LOG_TEXT record is executed. The handler gets no text as an argument: the
    // lines wait in logTexts_. Without a handler the list is emptied here, or it would grow with
    // nobody to read it.
    if (OnLogText)
        Synchronize([this] { OnLogText(); });
    else
        logTexts_.Clear();
}

// Delivers at once through Synchronize, while PostLogText goes through the queue. The text is
// stored as given, so escaping outside input is left to the caller.
void TKAVManager::LogLine(const UnicodeString& text) {
    if (!OnLogText) {
        logTexts_.Clear();
        return;
    }
    logTexts_.Push(text);
    Synchronize([this] { OnLogText(); });
}

// Takes ownership of the record. The push comes before the signal so that a thread woken by it
// finds the record already queued.
void TKAVManager::PostRecord(std::unique_ptr<TKAVCLIManagerQueueRecord> record) {
    queue_->PushRecord(std::move(record));
    waiter_->Signal();
}

// Fills the plain arguments only. Reply target, socket, session and owned object keep the values a
// new record starts with, so callers that need them set them afterwards.
std::unique_ptr<TKAVCLIManagerQueueRecord> TKAVManager::NewRecord(uint8_t code, uint8_t byteArg, int32_t int1,
                                                                   int32_t int2, const UnicodeString& text1,
                                                                   const UnicodeString& text2) {
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = code;
    r->ByteArg = byteArg;
    r->Int1 = int1;
    r->Int2 = int2;
    r->Text1 = text1;
    r->Text2 = text2;
    return r;
}

void TKAVManager::Post(uint8_t code, uint8_t byteArg, int32_t int1, int32_t int2, const UnicodeString& text1,
                       const UnicodeString& text2) {
    PostRecord(NewRecord(code, byteArg, int1, int2, text1, text2));
}

// Control characters are escaped so that a text with line breaks stays on one log line. The text
// is stored before the notice is raised, so FlushLog finds it when the record's turn comes.
void TKAVManager::PostLogText(const UnicodeString& text) {
    logTexts_.Push(EscapeControlCharsU(text));
    Notice(MCMD_LOG_TEXT);
}

// Decides whether a warning is reported now (true) or only counted (false). The first call after a
// quiet spell returns true and opens the warning; later calls add to the count until
// SummariseRepeats logs the sum. Example: 5 notices arrive together and the report names 1, so 4
// go into the summary; if 3 more come while the warning is active, the summary says 7.
bool TKAVManager::NoteRepeat(TRepeatedWarning& w, int64_t shown) {
    const int64_t n = w.incoming.exchange(0);
    if (!w.active) {
        // Notices that came together share one record: what the warning
        // does not name goes into the summary.
        w.active = true;
        w.since = Tick();
        // The floor at zero keeps a report that names more than was counted from lowering the
        // total.
        w.counted += std::max<int64_t>(n - shown, 0);
        return true;
    }
    w.counted += n;
    return false;
}

// Turns floods of the same warning into one line per kRepeatSummaryMs. Example for a polled kind:
// 3 drops are logged at once as 3, the next 10 within the interval come out as one line of 10, and
// an interval with no drops closes the warning, so the next drop is again logged at once. It has
// to be called repeatedly, since nothing here starts a timer.
void TKAVManager::SummariseRepeats() {
    struct Kind {
        TRepeatedWarning& w;
        const char16_t* prefix;
        const char16_t* what;
        bool polled;  // no record reports it: taken here, counted from the first
    };
    // The audio thread only counts what its playback limiter drops: taken
    // here, so a flood shows in the log while it lasts.
    uint32_t byLimit = 0, byQueue = 0;
    // The audio counts are moved into the incoming counters of their two warnings, so the loop
    // below treats them like the other polled kinds.
    TakeSkippedPlayCounts(byLimit, byQueue);
    playLimitDropped_.incoming.fetch_add(byLimit);
    playQueueRefused_.incoming.fetch_add(byQueue);
    // The two entries marked false are opened by NoteRepeat when their records are executed, and
    // the loop only adds their summaries. Marking one of them true would let both places take from
    // the same incoming counter and report the start of a flood twice.
    const Kind kinds[] = {{rxUnderflow_, u"RX: ", u" blocks dropped (buffer pool empty)", false},
                          {rxSkipped_, u"RX: ", u" blocks skipped (time align)", false},
                          {rxMessagesDropped_, u"RX: ", u" text messages dropped (queue full)", true},
                          {recorderDropped_, u"RECORDER: ", u" blocks dropped (queue full)", true},
                          {rxRingFull_, u"RX: ", u" blocks dropped (received-audio queue full)", true},
                          {recorderAhead_, u"RECORDER: ", u" blocks dropped (ahead of real time)", true},
                          {autoAnswersRefused_, u"RX: ", u" automatic answers refused (loop table full)", true},
                          {playLimitDropped_, u"RX: ", u" blocks dropped (playback latency limit)", true},
                          {playQueueRefused_, u"RX: ", u" blocks dropped (playback queue full)", true}};
    for (const Kind& k : kinds) {
        if (k.polled) {
            if (!k.w.active && k.w.incoming.load() > 0) {
                k.w.active = true;
                k.w.since = Tick();
                // The exchange takes the count again instead of reusing the loaded value, so drops
                // added between the two calls are in this line and are not lost.
                LogLine(k.prefix + Int64ToStrU(k.w.incoming.exchange(0)) + k.what);
                continue;
            }
            if (k.w.active) k.w.counted += k.w.incoming.exchange(0);
        }
        if (!k.w.active) continue;
        const uint32_t t = Tick();
        if (TickElapsed(k.w.since, t) < kRepeatSummaryMs) continue;
        if (k.w.counted == 0) {
            k.w.active = false;  // quiet for a second: the next one is reported in full
            continue;
        }
        // Count and start time are reset together, so each summary covers its own interval and no
        // block is reported twice.
        const int64_t n = k.w.counted;
        k.w.counted = 0;
        k.w.since = t;
        LogLine(k.prefix + Int64ToStrU(n) + k.what);
    }
}

namespace {
// Common form of the records tied to the command channel: requester and number together identify
// the request, and ChannelCurrent checks both before an answer goes out. The number sits in Int2,
// which leaves Int1, ByteArg and the texts free for arguments.
std::unique_ptr<TKAVCLIManagerQueueRecord> ChannelRecord(uint8_t code, void* requester, int32_t number) {
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = code;
    r->ReplyTarget = requester;
    r->Int2 = number;
    return r;
}
}  // namespace

void TKAVManager::PostReconnect(void* requester, int32_t number) {
    PostRecord(ChannelRecord(MCMD_RECONNECT, requester, number));
}
// The sub-command travels in Int1 because Int2 already holds the request number. RadioLineRequest
// decodes it.
void TKAVManager::PostRadioLineRequest(void* requester, int32_t number, uint8_t subCommand) {
    auto r = ChannelRecord(MCMD_RADIO_LINE, requester, number);
    r->Int1 = subCommand;
    PostRecord(std::move(r));
}
void TKAVManager::PostNetworkNameRequest(void* requester, int32_t number) {
    PostRecord(ChannelRecord(MCMD_NETWORK_NAME, requester, number));
}
void TKAVManager::PostNetworksRequest(void* requester, int32_t number) {
    PostRecord(ChannelRecord(MCMD_NETWORKS, requester, number));
}
void TKAVManager::PostSetCarrier(void* requester, int32_t number, bool on) {
    auto r = ChannelRecord(MCMD_SET_CARRIER, requester, number);
    r->ByteArg = on ? 1 : 0;
    PostRecord(std::move(r));
}
// Here the reply target only names the thread that failed; no answer is sent, and the number 0 is
// not looked at when the text is logged.
void TKAVManager::PostCommandThreadError(void* thread, const UnicodeString& text) {
    auto r = ChannelRecord(MCMD_CMDTHREAD_ERROR, thread, 0);
    r->Text1 = text;
    PostRecord(std::move(r));
}
// The thread's address lets Execute tell whether the report comes from the current command thread
// before it destroys that thread.
void TKAVManager::PostCommandThreadDone(void* thread) { PostRecord(ChannelRecord(MCMD_CMDTHREAD_DONE, thread, 0)); }
// The answer passes through the queue, so whether the request is still current is decided when the
// record is executed, not when it is posted.
void TKAVManager::PostChannelReplyCode(uint8_t code, void* replyTarget, int32_t requestNumber) {
    auto r = ChannelRecord(MCMD_CHANNEL_REPLY_CODE, replyTarget, requestNumber);
    r->Int1 = code;
    PostRecord(std::move(r));
}
void TKAVManager::PostChannelReplyText(void* replyTarget, int32_t requestNumber, const AnsiString& text) {
    auto r = ChannelRecord(MCMD_CHANNEL_REPLY_TEXT, replyTarget, requestNumber);
    r->ReplyText = text;
    PostRecord(std::move(r));
}

// The list starts out as an empty reference, and that is what the caller gets if PopLatest puts
// nothing into it.
TKAVClientsArrayRef TKAVManager::PopLatestClientList() {
    TKAVClientsArrayRef list;
    clientLists_->PopLatest(list);
    return list;
}

// ---- Server data, messages and sounds for the frame ------------------------------------------

UnicodeString TKAVManager::GetNetworkName() const {
    // Before login the protocol is not asked, and the manager's own networkName_ is returned.
    if (!protocol_->IsLoggedIn()) return networkName_;
    UnicodeString name;
    protocol_->GetNetworkName(name);
    return name;
}

UnicodeString TKAVManager::GetServerPeerAddress() const {
    AnsiString a;
    protocol_->GetPeerAddress(a);
    return WidenA(a);
}

void TKAVManager::TakeSkippedPlayCounts(uint32_t& droppedByLimit, uint32_t& refusedByQueue) {
    // Both counts are zeroed first, so a caller without an audio object reads 0 and not an
    // undefined value.
    droppedByLimit = refusedByQueue = 0;
    if (audio_) audio_->TakeSkippedBlockCounts(droppedByLimit, refusedByQueue);
}

void TKAVManager::SetCaptureGain(float gain) {
    if (audio_) audio_->SetCaptureGain(gain);
}

void TKAVManager::ApplyInternetSettings(const TKAVInternetParameters& internet) { connectionMaker_->Apply(internet); }

// Ownership passes to the protocol. A null message, or one sent while not online, is dropped
// without a report; channel requests that need an answer use PostSendMessageRequest.
void TKAVManager::SendMessage(std::unique_ptr<TKAVMessage> message) {
    if (!message || !HasAttr(LA_ONLINE)) return;
    protocol_->SendTextMessage(std::move(message));
}

// The message rides in the record's Owned field. When executed, the record goes through
// ForwardOrRefuse, so a requester whose request is still current gets fsca_NotConnectedToServer if
// there is no login.
void TKAVManager::PostSendMessageRequest(std::unique_ptr<TKAVMessage> message, void* requester, int32_t number) {
    auto r = ChannelRecord(MCMD_SEND_MESSAGE, requester, number);
    r->Owned = std::move(message);
    PostRecord(std::move(r));
}

void TKAVManager::MessageSent(TKAVCLIManagerQueueRecord& r) {
    if (!OnMessageSent) return;  // the record's disposal frees the message
    std::unique_ptr<TKAVMessage> m = TakeOwnedMessage(r.Owned);
    if (!m) return;
    // The lambda captures the local pointer by reference, so this relies on Synchronize returning
    // only after the handler has run. The handler becomes the owner of the message.
    Synchronize([&] { OnMessageSent(std::move(m)); });
}

// ---- Dispatch ---------------------------------------------------------------------------------

void TKAVManager::DispatchQueue() {
    // Takes at most kBatchSize records per call; what is left in the queue waits for the next
    // call. Records are executed in the order they were popped.
    void* items[kBatchSize];
    const int32_t n = queue_->PopMany(items, kBatchSize);
    TKAVCLIManagerQueueRecordPtr batch[kBatchSize];
    // All raw pointers get an owner before the first handler runs, so every popped record is freed
    // whatever a handler does.
    for (int32_t i = 0; i < n; ++i) batch[i].reset(static_cast<TKAVCLIManagerQueueRecord*>(items[i]));
    // Each record in its own guard: one failing handler must not drop a
    // login outcome or a channel request queued behind it.
    for (int32_t i = 0; i < n; ++i) {
        try {
            // The record is passed by reference to its owner because some handlers move it on to
            // another thread's queue.
            Execute(batch[i]);
        } catch (const std::exception& e) {
            // Logging can throw as well, for example from the log handler. That second failure is
            // swallowed so that the rest of the batch still runs.
            try {
                LogLine(u"ERROR: KAV main loop: " + WidenA(e.what()));
            } catch (...) {
            }
        }
        // Frees the record right after its turn and not at the end of the batch. If the handler
        // moved it on, the pointer is already empty and this does nothing.
        batch[i].reset();
    }
}

// True only if the request came from the present command thread and from its present connection.
// The requester pointer is compared but not followed, so it may belong to a thread that no longer
// exists. The number catches the other case: same thread, newer connection.
bool TKAVManager::ChannelCurrent(void* requester, int32_t number) const {
    return commandThread_ && requester == commandThread_.get() && number == commandThread_->CurrentConnectionNumber();
}

void TKAVManager::ReplyChannelCode(uint8_t code, void* requester, int32_t number) {
    // Answers to a request that was given up are dropped.
    if (ChannelCurrent(requester, number)) commandThread_->PostAnswer(code);
}

// Unlike a code, a text is wrapped in a new record and put on the command thread's own queue, with
// requester and number set again so that it can still be matched there.
void TKAVManager::ReplyChannelText(void* requester, int32_t number, const AnsiString& text) {
    if (!ChannelCurrent(requester, number)) return;
    auto r = TKAVCLIManagerQueueRecordPtr(new TKAVCLIManagerQueueRecord);
    r->Code = MCMD_CHANNEL_REPLY_TEXT;
    r->ReplyTarget = requester;
    r->Int2 = number;
    r->ReplyText = text;
    commandThread_->PostListenerItem(std::move(r));
}

// Builds the channel's parts without opening a port; StartCommandChannel does that. With no
// command section, or with both services switched off, listener_ and commandThread_ stay unset,
// and the code that uses them tests for that.
void TKAVManager::CreateCommandChannel() {
    if (!sections_.Command) return;
    const TSection_Command& c = *sections_.Command;
    if (!c.CommandEnabled && !c.AmplitudeEnabled) return;
    // Either source is enough to set the option: the system settings or the creation flag.
    const int32_t options = (System().LogListener ? 1 : 0) | ((createFlags_ & KAV_MNGR_LISTENER_OPTION) ? 1 : 0);
    listener_ = std::make_unique<TKAVCLIListenerSNPS>(options);
    // The link must exist before the thread, which is constructed with a reference to it, and must
    // stay alive as long as the thread does.
    channelLink_ = MakeManagerChannelEngine(*this);
    commandThread_ = std::make_unique<TKAVCLICommandThread>(*channelLink_, c);
}

void TKAVManager::StartCommandChannel() {
    // This test also covers the section read on the next line, since CreateCommandChannel makes
    // the listener only when the section is present.
    if (!listener_) return;
    const TSection_Command& c = *sections_.Command;
    listener_->OnListenError = [this](TSynapseListenerThread*, TSynapseBinding* b, const std::exception& e) {
        UnicodeString t = u"ERROR: Listen binding: ";
        if (!b->Name.empty()) t += b->Name + u" ";
        UnicodeString what;
        Utf8StrToUnicode(what, e.what());
        Logger(u"")(t + b->Address + u":" + b->Port + u" " + what);
    };
    listener_->OnError = [this](TSynapseListenerThread*, const UnicodeString& text) {
        Logger(u"ERROR: Listener: ")(text);
    };
    listener_->OnListenerOpened = [this](TSynapseListenerThread*, TSynapseBinding* b) {
        Logger(u"Start listening: ")(b->Name + u" " + b->Address);
    };
    listener_->OnListenerClosed = [this](TSynapseListenerThread*, TSynapseBinding* b) {
        Logger(u"Stop listening: ")(b->Name + u" " + b->Address);
    };
    // The accepted descriptor travels in a record; the engine thread hands
    // it on (ChannelConnection).
    auto accept = [this](uint8_t code) {
        // Builds one callback per service. Both do the same, and only the record code captured
        // here tells the engine whether a command or an amplitude connection came in.
        return [this, code](int32_t fd, const AnsiString&, int32_t, const AnsiString&, int32_t, int32_t,
                            const UnicodeString&) {
            // During termination the descriptor is closed on the spot, as a queued record might no
            // longer be executed and the socket would stay open.
            if (Terminated()) {
                SockCloseAndReset(fd);
                return;
            }
            auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
            r->Code = code;
            r->Socket = fd;
            PostRecord(std::move(r));
        };
    };
    if (c.CommandEnabled)
        listener_->AddLoopbackBindings(u"Command", IntToStrU(c.CommandPort), c.CommandIPVersion,
                                       accept(MCMD_LISTENER_COMMAND));
    if (c.AmplitudeEnabled)
        listener_->AddLoopbackBindings(u"Amplitude", IntToStrU(c.AmplitudePort), c.CommandIPVersion,
                                       accept(MCMD_LISTENER_AMPLITUDE));
    // Handlers and bindings are all in place before the start, so no early connection or listen
    // error goes unhandled.
    listener_->Start();
    listener_->StartListening();
}

// When logged in, the record itself moves to the protocol and the caller's pointer is empty
// afterwards, so nothing may be read from it after this call. Otherwise the record stays here and
// its requester is told that there is no server.
void TKAVManager::ForwardOrRefuse(TKAVCLIManagerQueueRecordPtr& r) {
    if (protocol_->IsLoggedIn()) {
        protocol_->PostCommand(std::move(r));
    } else {
        ReplyChannelCode(fsca_NotConnectedToServer, r->ReplyTarget, r->Int2);
    }
}

void TKAVManager::ChannelConnection(TKAVCLIManagerQueueRecordPtr& r) {
    if (!commandThread_) {
        SendBusyAndClose(r->Socket);
        // The client has already been turned away at this point. DispatchQueue catches the
        // exception and logs it, then goes on with the next record.
        throw Exception("Command thread does not exist");
    }
    const bool command = r->Code == MCMD_LISTENER_COMMAND;
    // One connection of each kind is served at a time. A second command client gets the busy
    // answer, while an amplitude client can still come in beside the first.
    if (command ? commandThread_->HasCommandConnection() : commandThread_->HasAmplitudeConnection()) {
        SendBusyAndClose(r->Socket);
        return;
    }
    // Each accepted connection gets the next number, stored in the field that also carries the
    // number of a channel request. This is done before the move, after which the record belongs to
    // the command thread.
    r->Int2 = ++channelRequestCounter_;
    commandThread_->PostListenerItem(std::move(r));
}

// Sets the output from both flags at once. Disabling PTT while keyed drops the line immediately,
// and enabling it again while still keyed raises it without a new key press. The refresh tick
// restarts because the line has just been written. With the radio disabled the line is left alone.
void TKAVManager::RewritePtt() {
    if (!RadioEnabled()) return;
    signaler_.SetLine(ist_PTT, (PttEnabled() && PttKeyed()) ? 1 : 0, Tick());
    pttRefreshTick_ = Tick();
}

// In the sub-command the low bits choose the line, 0x01 for PTT, 0x02 for COS and 0x03 for both.
// Alone they ask for the state, with 0x40 they enable and with 0x80 they disable. Example: 0x43
// enables both, 0x82 disables COS. Queries are answered with "+" and the number of lines that
// follow; the setting commands and unknown values get no answer from here.
void TKAVManager::RadioLineRequest(TKAVCLIManagerQueueRecord& r) {
    switch (uint8_t(r.Int1)) {
        case 0x01:
            ReplyChannelText(r.ReplyTarget, r.Int2, PttEnabled() ? "+1\r\nPTT: Enabled\r\n" : "+1\r\nPTT: Disabled\r\n");
            break;
        case 0x02:
            ReplyChannelText(r.ReplyTarget, r.Int2, CosDisabled() ? "+1\r\nCOS: Disabled\r\n" : "+1\r\nCOS: Enabled\r\n");
            break;
        case 0x03:
            ReplyChannelText(r.ReplyTarget, r.Int2,
                             AnsiString(CosDisabled() ? "+2\r\nCOS: Disabled\r\n" : "+2\r\nCOS: Enabled\r\n") +
                                 (PttEnabled() ? "PTT: Enabled\r\n" : "PTT: Disabled\r\n"));
            break;
        // The flag changes first, because RewritePtt works out the line level from it. The COS
        // cases store a flag only, as there is no output to rewrite.
        case 0x41: pttEnabled_ = true; RewritePtt(); break;
        case 0x42: cosDisabled_ = false; break;
        case 0x43: cosDisabled_ = false; pttEnabled_ = true; RewritePtt(); break;
        case 0x81: pttEnabled_ = false; RewritePtt(); break;
        case 0x82: cosDisabled_ = true; break;
        case 0x83: cosDisabled_ = true; pttEnabled_ = false; RewritePtt(); break;
        default: break;
    }
}

// Records that audio is still moving. With refresh it also brings now_ and the lines up to date,
// so level handlers called next work with the current time; the idle notice stamps the tick only.
void TKAVManager::AudioProgress(bool refresh) {
    audioProgressTick_ = Tick();
    if (refresh) {
        now_ = audioProgressTick_;
        RefreshLines();
    }
}

// Session 0 marks a record that belongs to no session, and such a record passes. Example: a report
// stamped 4 that arrives when the latest connect number is 5 is dropped, while one stamped 5 is
// acted on.
bool TKAVManager::SessionReportIsStale(const TKAVCLIManagerQueueRecord& r) const {
    // The engine ends a session itself and may connect again before the
    // protocol thread's last reports of the old session arrive (its login
    // answer, its end): acting on them would steer or end the new one.
    return r.Session != 0 && r.Session != protocol_->LatestConnectNumber();
}

// Runs one record on behalf of DispatchQueue. Some cases move the record on through rp; r then
// refers to something this function no longer owns, so those cases must not touch it afterwards.
// Exceptions are allowed to leave, since the caller guards each record.
void TKAVManager::Execute(TKAVCLIManagerQueueRecordPtr& rp) {
    TKAVCLIManagerQueueRecord& r = *rp;
    // A notice taken: the next one posts again, and this one acts on the latest argument.
    if (noticePending_[r.Code].exchange(false)) r.Int1 = noticeArg_[r.Code].load();
    // Stands after the notice flag has been cleared. If a stale record returned first, its flag
    // would stay set and later notices with the same code would not be posted.
    if (SessionReportIsStale(r)) return;
    switch (r.Code) {
        case MCMD_RECONNECT:
            Disconnect();
            ResetPasswordSource();
            StartReconnectPause(reconnectInterval_);
            break;
        case MCMD_CMDTHREAD_DONE:
            // A late report from an earlier thread must not destroy the current one, hence the
            // comparison. During termination the thread is left alone here.
            if (commandThread_ && r.ReplyTarget == commandThread_.get() && !Terminated()) {
                // The report is posted by a thread that may still be on its way out, so it is
                // waited for before its object is destroyed.
                if (!commandThread_->Finished()) commandThread_->WaitFor();
                commandThread_.reset();
            }
            break;
        case MCMD_CMDTHREAD_ERROR: LogLine(u"ERROR: Command thread: " + r.Text1); break;
        case MCMD_CHANNEL_REPLY_CODE: ReplyChannelCode(uint8_t(r.Int1), r.ReplyTarget, r.Int2); break;
        case MCMD_CHANNEL_REPLY_TEXT:
            if (ChannelCurrent(r.ReplyTarget, r.Int2)) commandThread_->PostListenerItem(std::move(rp));
            break;
        case MCMD_SEND_MESSAGE:
        case MCMD_CLIENT_LIST:
        case MCMD_MUTE:
        case MCMD_BLOCK:
        case MCMD_ADMIN:
        case MCMD_RIGHT:
        case MCMD_RIGHT_MARK:
        case MCMD_CONN_MODE:
        case MCMD_TALK_MODE:
        case MCMD_MOVE:
        // These requests all need the server, so they go to the protocol as they are or are
        // refused in one place.
        case MCMD_NOTICE: ForwardOrRefuse(rp); break;
        case MCMD_MESSAGE_SENT: MessageSent(r); break;
        case MCMD_SET_CARRIER: controlFlag_.store(r.ByteArg, std::memory_order_release); break;
        case MCMD_REOPEN_LOG:
            // Logged before the event, so the line is delivered before the log handler reopens
            // anything.
            if (System().LogReopenLog) LogLine(u"Reopen log file");
            Fire(OnReopenLog);
            break;
        case MCMD_LISTENER_AMPLITUDE:
        case MCMD_LISTENER_COMMAND: ChannelConnection(rp); break;
        case MCMD_RADIO_LINE: RadioLineRequest(r); break;
        case MCMD_NETWORK_NAME:
            if (!protocol_->IsLoggedIn()) {
                ReplyChannelCode(fsca_NotConnectedToServer, r.ReplyTarget, r.Int2);
            } else {
                UnicodeString name;
                protocol_->GetNetworkName(name);
                ReplyChannelText(r.ReplyTarget, r.Int2, "+1\r\n" + UnicodeToUtf8(EscapeControlCharsU(name)) + "\r\n");
            }
            break;
        case MCMD_NETWORKS: {
            // Answered also offline, from the last list received.
            if (!ChannelCurrent(r.ReplyTarget, r.Int2)) break;
            // The protocol keeps room for 64 before any list came: only
            // named entries count.
            AnsiString names;
            size_t count = 0;
            for (const TKAVNetworkRec& n : protocol_->Networks()) {
                if (n.Name.empty()) continue;
                // Escaping keeps a line break inside a name from adding a line, which would make
                // the count in the reply wrong.
                names += UnicodeToUtf8(EscapeControlCharsU(n.Name)) + "\r\n";
                ++count;
            }
            // Two networks A and B give "+2", then A, then B, each on its own line. With no named
            // entry the reply is "+0" and nothing after it.
            ReplyChannelText(r.ReplyTarget, r.Int2, "+" + std::to_string(count) + "\r\n" + names);
            break;
        }
        case MCMD_AUDIO_CAPTURE_LEVEL:
            // Comes before the level handler so that the handler sees a fresh now_ and current
            // line states.
            AudioProgress(true);
            HandleCaptureLevel(r.Int1);
            break;
        case MCMD_AUDIO_PLAY_LEVEL:
            AudioProgress(true);
            HandlePlayLevel(r.Int1);
            break;
        case MCMD_AUDIO_STREAM_OPENED:
            squelchStart_ = Tick();  // a running squelch guard counts from the stream's opening
            if (logAudioStreamStartStop_) LogLine(UnicodeString(u"Audio stream started: ") + AudioModeName(r.Int2));
            break;
        case MCMD_AUDIO_STREAM_CLOSED:
            if (logAudioStreamStartStop_) LogLine(UnicodeString(u"Audio stream stopped: ") + AudioModeName(r.Int2));
            break;
        case MCMD_AUDIO_POOL_UNDERFLOW:
            if (audio_) audio_->ClearQueue();
            Fire(OnAudioPoolUnderflow);
            break;
        case MCMD_DTMF_DIGIT: HandleDtmfDigit(char(r.Int1)); break;
        case MCMD_PLAY_EXTERNAL_FILES: StartExternalFiles(msm_ExtFile); break;
        case MCMD_HOURS: PlayHour(r.Text1); break;
        case MCMD_AUDIO_IDLE: AudioProgress(false); break;
        case MCMD_AUDIO_REINITIALIZED: Fire(OnAudioReinitialized); break;
        case MCMD_SERVER_AVAILABLE:
            // 0 means the main server is back, 1 is accepted without action, and other values
            // throw and end up in the log.
            if (r.Int1 == 0)
                MainServerBack();
            else if (r.Int1 != 1)
                throw Exception("Invalid server type for \"Server online\" event");
            break;
        case MCMD_CHECK_RESULT:
            Fire(OnServerCheckResult, uint8_t(r.Int1), r.Text1, r.Int2, r.ByteArg, r.Text2);
            break;
        case MCMD_SM_PROXY_ERROR: SmProxyError(r); break;
        case MCMD_SM_CONNECTING: Fire(OnSystemManagerConnecting, r.Text1, r.Int1); break;
        case MCMD_SM_CONNECTED: Fire(OnSystemManagerConnected); break;
        case MCMD_SM_ERROR: SmError(r); break;
        case MCMD_SM_PASSWORD_REQUESTED:
            if (r.ByteArg)
                Fire(OnStaticPasswordRequested, r.Text1);
            else
                Fire(OnDynamicPasswordRequested, r.Text1);
            break;
        case MCMD_SM_REGISTERED: Fire(OnRegistered); break;
        case MCMD_SM_GOT_DYNAMIC_PASSWORD: GotDynamicPassword(r); break;
        case MCMD_SM_INVALID_STATIC_PASSWORD: InvalidStaticPassword(r); break;
        case MCMD_RADIO_ENABLED: SetRadioEnabled(r.ByteArg != 0); break;
        case MCMD_NETWORK_ENABLED: SetNetworkEnabledStep(r.ByteArg != 0); break;
        case MCMD_PROTO_RX_POOL_UNDERFLOW:
            // The event fires only for the first underflow of a run. Those that follow are counted
            // by NoteRepeat and logged by SummariseRepeats.
            if (NoteRepeat(rxUnderflow_)) Fire(OnRxPoolUnderflow);
            break;
        case MCMD_PROTO_PROXY_CONNECTING: Fire(OnProxyConnecting, uint8_t(r.Int1), r.Text1, r.Int2); break;
        case MCMD_PROTO_PROXY_ERROR: ProxyError(r); break;
        case MCMD_PROTO_PROXY_CONNECTED: Fire(OnProxyConnected); break;
        case MCMD_PROTO_PROTOCOL_ERROR: ProtocolError(r); break;
        case MCMD_PROTO_DISCONNECTING: ProtoDisconnecting(); break;
        case MCMD_PROTO_DISCONNECTED: ProtoSessionEnded(); break;
        case MCMD_PROTO_PEER_DISCONNECTED: ProtoPeerDisconnected(); break;
        case MCMD_PROTO_HANDSHAKE_REQUEST: Fire(OnHandshakeRequest, r.Int1, r.Text1); break;
        case MCMD_PROTO_HANDSHAKED:
            // A handshake report that arrives after the link has left the connecting state is
            // ignored.
            if (LinkState() == LS_CONNECTING) Fire(OnHandshaked, r.Int1, r.Int2, r.Text1);
            break;
        case MCMD_PROTO_CONNECTING: Fire(OnServerConnecting, r.Text1, r.Int1); break;
        case MCMD_PROTO_CONNECTED:
            // Audio and the client count left from an earlier session must not leak into the new
            // one, and the activity time restarts so that the old silence is not held against it.
            // All this is done before the event, so its handler sees the clean state.
            rxRing_->Clear();
            clientCount_ = 0;
            protoActivityTick_ = Tick();
            Fire(OnServerConnected);
            break;
        case MCMD_PROTO_TIMED_OUT:
            // The outcome is set whatever the link state, while ending the link and pausing before
            // the reconnect happen only if it was online.
            txOutcome_ = TXO_NO_CONNECTION;
            if (HasAttr(LA_ONLINE)) {
                TrTimeout();
                ResetPasswordSource();
                StartReconnectPause(reconnectInterval_);
            }
            break;
        case MCMD_PROTO_CONNECT_ERROR: ConnectError(r.Text1); break;
        case MCMD_PROTO_LOGIN_WRONG:
            // The event comes before LoginFailed, so the handler is given the password usage of
            // the attempt that failed.
            Fire(OnLoginWrongPassword, passwordUsage_.load(), r.Text1, r.Text2);
            LoginFailed(2);
            break;
        case MCMD_PROTO_LOGIN_BLOCKED:
            Fire(OnLoginBlocked, r.Text2);
            LoginFailed(1);
            break;
        case MCMD_PROTO_LOGIN_DUPLICATE:
            Fire(OnLoginDuplicate, r.Text2);
            // With the network switched off the duplicate login is only reported, and no reconnect
            // is scheduled.
            if (NetworkEnabled()) {
                SetLinkState(LS_OFFLINE);
                ResetPasswordSource();
                StartReconnectPause(reconnectInterval_);
            }
            break;
        case MCMD_PROTO_LOGIN_ERROR:
            Fire(OnLoginError, r.Text2);
            LoginFailed(0);
            break;
        case MCMD_PROTO_KEEP_ALIVE:
            protoActivityTick_ = Tick();
            Fire(OnKeepAlive);
            break;
        case MCMD_PROTO_TX_REJECTED: TxRejected(); break;
        case MCMD_PROTO_TX_APPROVED: TxApproved(); break;
        case MCMD_PROTO_MESSAGE_RECEIVED: Fire(OnMessageReceived); break;
        case MCMD_PROTO_BLOCKED_LIST: Fire(OnBlockedList, r.Int1); break;
        case MCMD_PROTO_MUTED_LIST: Fire(OnMutedList, r.Int1); break;
        case MCMD_PROTO_ADMIN_LIST: Fire(OnAdminList, r.Int1); break;
        case MCMD_PROTO_ACCESS_LIST: Fire(OnAccessList, r.Int1); break;
        case MCMD_PROTO_MODES: Fire(OnModes, r.Int1); break;
        case MCMD_PROTO_NOTICES: Fire(OnNotices, r.Int1); break;
        case MCMD_PROTO_LOGIN_PHASE1: Fire(OnLoginPhase1); break;
        case MCMD_PROTO_LOGGED_IN_PHASE1:
            // Stored before the event, so a handler that asks the manager for the access level
            // gets the new one.
            accessLevel_.store(uint8_t(r.Int1));
            Fire(OnLoggedInPhase1, uint8_t(r.Int1));
            break;
        case MCMD_PROTO_LOGIN_PHASE2: Fire(OnLoginPhase2); break;
        case MCMD_PROTO_LOGGED_IN_PHASE2: Fire(OnLoggedInPhase2); break;
        case MCMD_PROTO_LOGIN_PHASE3: Fire(OnLoginPhase3); break;
        case MCMD_PROTO_LOGGED_IN_PHASE3: Fire(OnLoggedInPhase3); break;
        case MCMD_PROTO_LOGGED_IN: LoggedIn(); break;
        case MCMD_PROTO_NETWORKS_LIST: Fire(OnNetworksList, r.Int1); break;
        case MCMD_PROTO_UNKNOWN_MARKER: Fire(OnUnknownMarker, uint8_t(r.Int1)); break;
        case MCMD_PROTO_RX_ABORTED: RxAborted(); break;
        case MCMD_PROTO_NETWORK_CHANGED:
            Fire(OnNetworkChanged);
            if (!protocol_->ServerMessage().empty()) Fire(OnServerMessage);
            break;
        case MCMD_PROTO_RX_DATA: ReadRing(); break;
        case MCMD_PROTO_RX_TIME_ALIGN_SKIPPED:
            // Int1 divided by 40 gives the blocks this report already names. Example: Int1 is 120
            // and 5 blocks were counted, so the event covers 3 and the remaining 2 go into the
            // next summary.
            if (NoteRepeat(rxSkipped_, r.Int1 / 40)) Fire(OnRxTimeAlignSkipped, r.Int1);
            break;
        case MCMD_PROTO_ACTIVITY: protoActivityTick_ = Tick(); break;
        case MCMD_PROTO_TX_ABORTED_BY_SERVER: TxAbortedByServer(); break;
        case MCMD_PROTO_TX_DATA_ENDED: TxDataEnded(); break;
        case MCMD_PROTO_TX_REQUEST_REFUSED: TxRequestRefused(); break;
        case MCMD_READER_BLOCKS_READY:
            // More of the sound is coming: it has not finished, and a drained
            // report posted before these blocks were queued must not end it.
            soundFinished_ = false;
            ignoreDrained_ = true;
            PumpReaderBlocks();
            break;
        case MCMD_READER_SOUND_FINISHED:
            // The epoch in Int2 tells which sound the report belongs to. If another sound has
            // begun since, the numbers differ and the old report cannot end the new one. The cast
            // makes both sides unsigned, so the comparison also holds once the epoch passes the
            // signed range.
            if (uint32_t(r.Int2) == soundEpoch_.load()) HandleSoundFinished();
            break;
        case MCMD_READER_SERVICE_SOUND_STARTED:
            if (uint32_t(r.Int2) == soundEpoch_.load()) ServiceSoundStarted(uint8_t(r.Int1));
            break;
        case MCMD_READER_EXTERNAL_SOUND_STARTED:
            if (uint32_t(r.Int2) == soundEpoch_.load()) ExternalSoundStarted();
            break;
        case MCMD_READER_ERROR: LogLine(u"ERROR: READER: " + r.Text1); break;
        case MCMD_LOG_TEXT: FlushLog(); break;
        // An unknown code costs only its own record: DispatchQueue logs the exception and goes on
        // with the batch.
        default: throw Exception("Unknown manager queue command: " + std::to_string(unsigned(r.Code)));
    }
}

}  // namespace nuv
