/*
 * Serves one command connection and one amplitude connection on a single thread, and turns command
 * lines into records for the engine. Other threads reach it through inbox_: they push a record and
 * signal the waiter, and Pass drains the inbox before it waits for socket events. A readable
 * command socket leads to CommandReadable, which collects a line and hands it to Dispatch.
 * Dispatch either answers at once or sets state_ to 1 and posts to the engine, whose answer
 * returns through the inbox. Socket event handlers only mark a connection with CloseRequested;
 * Pass closes it once the wait is over.
 */
#include "engine/nuv_kav_cli_cmd_thread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/nuv_kav_cli_mngr.h"
#include "engine/nuv_kav_command_common.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_kav_classes.h"
#include "foundation/nuv_sock.h"
#include "foundation/nuv_types.h"
#include "net/nuv_kav_tag_markup.h"

namespace nuv {

// ---- The engine's side ---------------------------------------------------------

namespace {

// Runs on the command thread and does no engine work itself. A call either fills a queue record
// through Post or goes straight to the TKAVManager method that does the same job. The manager is
// held by reference, so it has to outlive this object.
class TManagerChannelEngine : public TKAVCommandChannelEngine {
public:
    explicit TManagerChannelEngine(TKAVManager& m) : m_(m) {}

    void PostSendTextMessageRequest(void* requester, int32_t number, const UnicodeString& recipient,
                                    const UnicodeString& text) override {
        m_.PostSendMessageRequest(CreateTextMessage(KAV_MESSAGE_CHANNEL, recipient, text), requester, number);
    }
    void PostClientListRequest(void* requester, int32_t number) override {
        Post(MCMD_CLIENT_LIST, requester, number, [](TKAVCLIManagerQueueRecord&) {});
    }
    void PostMuteRequest(void* requester, int32_t number, uint8_t mute, const UnicodeString& clientId,
                         int32_t seconds) override {
        FlagTextSeconds(MCMD_MUTE, requester, number, mute, clientId, seconds);
    }
    void PostBlockRequest(void* requester, int32_t number, uint8_t block, const UnicodeString& clientId,
                          int32_t seconds) override {
        FlagTextSeconds(MCMD_BLOCK, requester, number, block, clientId, seconds);
    }
    void PostAdminRequest(void* requester, int32_t number, uint8_t add, const UnicodeString& clientId) override {
        FlagTextSeconds(MCMD_ADMIN, requester, number, add, clientId, 0);
    }
    void PostRightRequest(void* requester, int32_t number, uint8_t add, const UnicodeString& email) override {
        FlagTextSeconds(MCMD_RIGHT, requester, number, add, email, 0);
    }
    void PostRightMarkRequest(void* requester, int32_t number, uint8_t mark, const UnicodeString& email) override {
        FlagTextSeconds(MCMD_RIGHT_MARK, requester, number, mark, email, 0);
    }
    // The protocol thread reads a status request as mode -1.
    void PostConnModeRequest(void* requester, int32_t number, int32_t mode) override {
        // The mode arrives from the request's unsigned flag byte, which cannot hold -1, so a
        // status request travels as 255 and is converted here. 0 and 1 pass unchanged.
        Post(MCMD_CONN_MODE, requester, number,
             [&](TKAVCLIManagerQueueRecord& r) { r.Int1 = mode == 255 ? -1 : mode; });
    }
    void PostTalkModeRequest(void* requester, int32_t number, int32_t mode) override {
        Post(MCMD_TALK_MODE, requester, number,
             [&](TKAVCLIManagerQueueRecord& r) { r.Int1 = mode == 255 ? -1 : mode; });
    }
    void PostMoveRequest(void* requester, int32_t number, const UnicodeString& clientId, const UnicodeString& network,
                         int32_t seconds) override {
        Post(MCMD_MOVE, requester, number, [&](TKAVCLIManagerQueueRecord& r) {
            r.Text1 = clientId;
            r.Text2 = network;
            r.Int1 = seconds;
        });
    }
    void PostSetCarrier(void* requester, int32_t number, bool on) override { m_.PostSetCarrier(requester, number, on); }
    void PostNoticeRequest(void* requester, int32_t number, const UnicodeString& text) override {
        Post(MCMD_NOTICE, requester, number, [&](TKAVCLIManagerQueueRecord& r) { r.Text1 = text; });
    }
    void PostReconnect(void* requester, int32_t number) override { m_.PostReconnect(requester, number); }
    void PostRadioLineRequest(void* requester, int32_t number, uint8_t subCommand) override {
        m_.PostRadioLineRequest(requester, number, subCommand);
    }
    void PostNetworkNameRequest(void* requester, int32_t number) override {
        m_.PostNetworkNameRequest(requester, number);
    }
    void PostNetworksRequest(void* requester, int32_t number) override { m_.PostNetworksRequest(requester, number); }
    void PostLogText(const UnicodeString& text) override { m_.PostLogText(text); }
    void PostReopenLog() override { m_.PostReopenLog(); }
    void RequestStop(const UnicodeString& reason) override { m_.RequestStop(reason); }
    void PostLogLine(const UnicodeString& text) override { m_.PostLogLine(text); }
    void PostCommandThreadError(void* thread, const UnicodeString& text) override {
        m_.PostCommandThreadError(thread, text);
    }
    void PostCommandThreadDone(void* thread) override { m_.PostCommandThreadDone(thread); }
    int64_t ChannelUptimeSeconds() const override { return m_.UptimeSeconds(); }
    bool ChannelLogCommands() const override { return m_.LogChannelCommands(); }

private:
    // Sets the fields that the requests built here share, then lets `fill` add its own. Int2
    // already carries the connection number when `fill` runs, so a filler must leave it alone;
    // that is why seconds and modes go into Int1.
    template <class Fill>
    void Post(uint8_t code, void* requester, int32_t number, const Fill& fill) {
        auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
        r->Code = code;
        r->ReplyTarget = requester;
        r->Int2 = number;
        fill(*r);
        // The record is given away here, so nothing may touch it afterwards.
        m_.PostRecord(std::move(r));
    }
    // Common shape of the requests made of a flag, one text and a duration. Requests without a
    // duration, such as admin and right changes, pass 0 seconds.
    void FlagTextSeconds(uint8_t code, void* requester, int32_t number, uint8_t flag, const UnicodeString& text,
                         int32_t seconds) {
        Post(code, requester, number, [&](TKAVCLIManagerQueueRecord& r) {
            r.ByteArg = flag;
            r.Text1 = text;
            r.Int1 = seconds;
        });
    }

    TKAVManager& m_;
};

}  // namespace

// The caller owns the adapter but not the engine behind it, and must destroy the adapter first.
std::unique_ptr<TKAVCommandChannelEngine> MakeManagerChannelEngine(TKAVManager& engine) {
    return std::make_unique<TManagerChannelEngine>(engine);
}

// ---- The thread -------------------------------------------------------------

namespace {
// Tags of the two registrations, told apart in the event callback.
char kCommandTag;
// Only the addresses of the two tags matter; their values are never read. They have to stay two
// separate objects, or OnWaiterEvent could not tell the connections apart.
char kAmplitudeTag;

// Upper limit of one wait when no request timer is running. New records do not depend on it,
// because each push signals the waiter. It must fit int32_t, since Pass casts it for TimeoutMs.
constexpr uint32_t kIdleWaitMs = 43200000;  // 12 hours

UnicodeString Widen(const AnsiString& s) {
    UnicodeString r;
    Utf8StrToUnicode(r, s);
    return r;
}
}  // namespace

// The settings are in seconds and are kept in milliseconds: 30 becomes 30000. Timeout1 limits the
// first line of a connection; Timeout2 limits later lines and stalled writes.
TKAVCLICommandThread::TKAVCLICommandThread(TKAVCommandChannelEngine& engine, const TSection_Command& section)
    : engine_(engine), timeout1_(section.CommandTimeout1 * 1000), timeout2_(section.CommandTimeout2 * 1000) {
    waiter_ = std::make_unique<TWaiter2Socket>(2);
    collector_ = std::make_unique<TCollectorSocket>(4000);
    // An overlong line comes back as a step result, which CommandReadable handles by ending the
    // connection.
    collector_->OverlongPolicy = colol_Report;
    // Must stay last: the new thread enters Execute and uses waiter_ and collector_ immediately.
    Start();
}

// The thread has to be joined here, while the members it uses still exist. Clearing comes after
// the join, when this thread no longer takes records out; what is left was queued too late to be
// handled.
TKAVCLICommandThread::~TKAVCLICommandThread() {
    TerminateAndWake();
    WaitFor();
    inbox_.Clear();
}

// The record goes in before the signal, so the woken thread finds it. In the reverse order the
// thread could look at an empty inbox and go back to a wait of up to 12 hours.
void TKAVCLICommandThread::Push(std::unique_ptr<TKAVCLIManagerQueueRecord> r) {
    inbox_.PushRecord(std::move(r));
    waiter_->Signal();
}

void TKAVCLICommandThread::PostAmplitude(char letter, int32_t level) {
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = 38;
    // Widened through unsigned char so that Int1 is never negative, whatever the signedness of
    // char; HandleRecord casts it back to the same letter.
    r->Int1 = static_cast<unsigned char>(letter);
    r->Int2 = level;
    Push(std::move(r));
}

void TKAVCLICommandThread::PostListenerItem(TKAVCLIManagerQueueRecordPtr record) {
    inbox_.PushRecord(std::move(record));
    waiter_->Signal();
}

// Queues a short answer by its code. The text is looked up only when HandleRecord writes it,
// unlike code 24, which brings its text along.
void TKAVCLICommandThread::PostAnswer(uint8_t code) {
    auto r = std::make_unique<TKAVCLIManagerQueueRecord>();
    r->Code = 23;
    r->Int1 = code;
    Push(std::move(r));
}

// The flag is set before the wake-up, so the loop in Execute sees it when the wait returns.
void TKAVCLICommandThread::TerminateAndWake() {
    Terminate();
    waiter_->Signal();
}

// An std::exception from a pass costs both connections but not the thread: the engine is told and
// the loop goes on, ready for new connections. Termination or a failed wait ends the loop. Every
// way out closes both connections and posts the done record before SetFinished.
void TKAVCLICommandThread::Execute() {
    SetRunning(true);
    try {
        while (!Terminated() && !waitError_) {
            try {
                Pass();
            } catch (const std::exception& e) {
                CloseCommand();
                CloseAmplitude();
                engine_.PostCommandThreadError(this, Widen(ExceptionEventText(e)));
            }
        }
    } catch (...) {
        // Reached by exceptions not derived from std::exception, and by an exception thrown inside
        // the handler above. The same closing steps run before it is passed on, so the engine
        // still hears that the thread is done.
        CloseCommand();
        CloseAmplitude();
        engine_.PostCommandThreadDone(this);
        SetFinished(true);
        throw;
    }
    CloseCommand();
    CloseAmplitude();
    engine_.PostCommandThreadDone(this);
    SetFinished(true);
}

// One round: queued records first, then the request timer, then one wait for events. The inbox
// comes first because an accepted connection must be registered and its line timer started before
// the wait time is worked out.
void TKAVCLICommandThread::Pass() {
    now_ = GetTickMs();
    if (inbox_.Count() > 0) HandleInbox();
    uint32_t wait = kIdleWaitMs;
    if (command_.Socket >= 0) {
        waiter_->SetEvents(command_.Resource, WaiterReadBits);
        // 0 means that the time for the current line is used up, and the connection closes without
        // an answer. With 5000 left, the wait shrinks from 43200000 to 5000, so the next pass
        // comes in time to see the expiry. A negative value turns into a huge unsigned number and
        // leaves the wait as it is.
        const int32_t left = collector_->RemainingTimeoutAt(now_);
        if (left == 0) {
            CloseCommand();
        } else if (static_cast<uint32_t>(left) < wait) {
            wait = static_cast<uint32_t>(left);
        }
    }
    if (amplitude_.Socket >= 0) waiter_->SetEvents(amplitude_.Resource, WaiterReadBits);
    TWaiter2WaitParams p{};
    // The wait may have lasted hours, so now_ is refreshed before events are handled. With the old
    // value the collector would judge its time limits by the moment the wait began.
    p.OnBeforeEvents = [](TWaiter2EventInfo& info) {
        static_cast<TKAVCLICommandThread*>(info.UserData)->now_ = GetTickMs();
    };
    p.OnEvent = &TKAVCLICommandThread::OnWaiterEvent;
    p.UserData = this;
    p.TimeoutMs = static_cast<int32_t>(wait);
    p.PassCount = 1;
    // A failed wait stops the thread's loop; trying again with a waiter that fails at once would
    // spin.
    if (waiter_->WaitEx(p) == wr_Error) waitError_ = true;
    // Closing unregisters the resource, so it waits until WaitEx has finished delivering events
    // for it.
    if (command_.CloseRequested) CloseCommand();
    if (amplitude_.CloseRequested) CloseAmplitude();
}

void TKAVCLICommandThread::OnWaiterEvent(TWaiter2EventInfo& info) {
    auto* self = static_cast<TKAVCLICommandThread*>(info.UserData);
    // An event without a resource belongs to neither connection; there is nothing to serve.
    if (!info.Resource) return;
    if (info.Resource->Data == &kAmplitudeTag) {
        // Nothing is ever read from the amplitude connection: any byte or
        // the peer's close ends it.
        self->amplitude_.CloseRequested = true;
    } else if (info.Resource->Data == &kCommandTag) {
        self->CommandReadable();
    }
}

// Takes lines from the collector until it has no complete one left. A request that arrives while
// state_ is 1 ends the connection. Example: 'X' and 'C' sent together are both dispatched, since
// 'X' leaves state_ at 0; 'C' and 'X' sent together close it, since 'C' sets state_ to 1 before
// the second line is looked at.
void TKAVCLICommandThread::CommandReadable() {
    if (command_.CloseRequested) return;
    // Bytes of a following request may already sit in the collector, where
    // no readiness event announces them.
    for (;;) {
        switch (collector_->StepAt(now_)) {
            case colsr_Pending:
                return;
            case colsr_Done:
                if (state_ != 0 || !Dispatch(collector_->Line())) {
                    command_.CloseRequested = true;
                    return;
                }
                if (command_.CloseRequested) return;
                // Set before StartLine, so the next line is already timed with Timeout2. The timer
                // also runs while the engine's answer is awaited, and Pass closes the connection
                // when it expires.
                collector_->DefaultTimeoutMs = timeout2_;
                collector_->StartLine(now_, MaxChannelLineLength);
                continue;
            default:  // end of data, error, time-out, overlong line
                command_.CloseRequested = true;
                return;
        }
    }
}

// Handles up to 32 records per pass. If one throws, the later ones of the batch are deleted
// unhandled and the exception goes on to Execute, which closes both connections.
void TKAVCLICommandThread::HandleInbox() {
    void* items[32];
    const int32_t n = inbox_.PopMany(items, 32);
    int32_t i = 0;
    try {
        for (; i < n; ++i) {
            TKAVCLIManagerQueueRecordPtr r(static_cast<TKAVCLIManagerQueueRecord*>(items[i]));
            // Ownership has moved to `r`. The empty slot keeps the catch block, which starts again
            // at this same index, from deleting the record twice.
            items[i] = nullptr;
            HandleRecord(*r);
        }
    } catch (...) {
        for (; i < n; ++i)
            if (items[i]) inbox_.DeleteData(items[i]);
        throw;
    }
}

void TKAVCLICommandThread::HandleRecord(TKAVCLIManagerQueueRecord& r) {
    switch (r.Code) {
        case 23:
        case 24: {
            // An answer is legal only while a request is waiting. Otherwise the exception reaches
            // Execute, which closes both connections and reports to the engine.
            if (state_ != 1) throw Exception("Got answer not on WAIT stage");
            // The connection may have closed while the engine was working. Closing leaves state_
            // at 1, so the late answer passes the check above and is dropped here.
            if (command_.Socket < 0) return;
            bool ok = true;
            if (r.Code == 24) {
                // A code with no wire word writes nothing; `ok` stays true and the connection
                // remains open.
                ok = WriteAnswer(r.ReplyText);
            } else if (const char* w = ChannelAnswerWireWord(static_cast<uint8_t>(r.Int1))) {
                ok = WriteAnswer(w, std::strlen(w));
            }
            if (!ok) CloseCommand();
            return;
        }
        case 38:
            // Without an amplitude connection the level is dropped, not kept for a later one.
            if (amplitude_.Socket >= 0) WriteAmplitude(static_cast<char>(r.Int1), r.Int2);
            return;
        case 40:
            AcceptConnection(r, false);
            return;
        case 41:
            AcceptConnection(r, true);
            return;
        default:
            throw Exception("Unknown command thread queue command");
    }
}

// Decides about a socket the listener accepted: refused by owner, turned away as busy, or
// installed in its slot. The owner check comes first, so a refused peer does not learn whether the
// slot is taken.
void TKAVCLICommandThread::AcceptConnection(TKAVCLIManagerQueueRecord& r, bool command) {
    const TChannelPeerCheck check = CheckChannelPeer(r.Socket);
    if (!check.Allowed) {
        const UnicodeString kind = command ? u"command" : u"amplitude";
        if (check.Found)
            Log(u"ERROR: Command channel: " + kind + u" connection of uid " + IntToStrU(static_cast<int32_t>(check.Uid)) +
                u" refused: only uid " + IntToStrU(static_cast<int32_t>(geteuid())) + u" and root may connect");
        else
            Log(u"ERROR: Command channel: " + kind +
                u" connection refused: the owner of its peer socket was not found");
        // Only the command side speaks a protocol with replies; a refused amplitude connection is
        // closed without a word.
        if (command) {
            int32_t count = 0;
            SockSend(r.Socket, "-DENIED\r\n", 9, 0, count);
        }
        SockCloseAndReset(r.Socket);
        return;
    }
    Conn& c = command ? command_ : amplitude_;
    // The running connection keeps its slot and the newcomer is turned away.
    if (c.Socket >= 0) {
        SendBusyAndClose(r.Socket);
        return;
    }
    // The write limits depend on this: a blocking send would hold the thread inside the call, and
    // the time checks in WriteAnswer and WriteAmplitude would not be reached.
    SetFdNonBlocking(r.Socket);
    c.Socket = r.Socket;
    // The descriptor now belongs to the slot. Clearing it in the record leaves one owner.
    r.Socket = -1;
    c.CloseRequested = false;
    c.Resource = waiter_->Register(command ? &kCommandTag : &kAmplitudeTag, c.Socket);
    if (command) {
        // Stored before hasCommand_ is raised, so an engine that sees HasCommandConnection true
        // also reads this number or a newer one, not the number of an earlier connection.
        connectionNumber_.store(r.Int2, std::memory_order_release);
        state_ = 0;
        // Drops bytes and line state left by the previous connection, which must not become part
        // of the first request of this one.
        collector_->Reset();
        collector_->Socket = c.Socket;
        collector_->DefaultTimeoutMs = timeout1_;
        collector_->StartLine(now_, MaxChannelLineLength);
        hasCommand_.store(true, std::memory_order_release);
    } else {
        hasAmplitude_.store(true, std::memory_order_release);
    }
}

// Also runs when nothing is open, as at the end of Execute; the null Resource then skips the
// unregister. The waiter must let go before the descriptor closes, because the system may give the
// same number to another socket. connectionNumber_ keeps its last value, so it means something
// only together with the flag.
void TKAVCLICommandThread::CloseConn(Conn& c, std::atomic<bool>& flag) {
    if (c.Resource) {
        waiter_->Unregister(c.Resource);
        c.Resource = nullptr;
    }
    SockCloseAndReset(c.Socket);
    c.CloseRequested = false;
    flag.store(false, std::memory_order_release);
}

bool TKAVCLICommandThread::WriteAnswer(const char* p, size_t n) {
    // A long answer (a client list, thousands of networks) is written whole,
    // waiting for room while the reader catches up, within Timeout2.
    const uint32_t start = GetTickMs();
    while (n > 0) {
        int32_t count = 0;
        // Keeps the length within int32_t. If each send takes all it is offered, 200000 bytes go
        // out as three chunks of 65536 and one of 3392.
        const int32_t chunk = n > 65536 ? 65536 : static_cast<int32_t>(n);
        if (SockSend(command_.Socket, p, chunk, 0, count) != 0) return false;
        p += count;
        n -= static_cast<size_t>(count);
        if (n == 0) break;
        if (count == 0) {
            // Unsigned subtraction stays right when the tick counter wraps. With a limit of 5000
            // and a start at 1000, a stall at tick 3000 gives 2000 spent, so poll waits at most
            // 3000.
            const uint32_t spent = GetTickMs() - start;
            if (spent >= static_cast<uint32_t>(timeout2_)) return false;
            pollfd pf{command_.Socket, POLLOUT, 0};
            const int pr = poll(&pf, 1, static_cast<int>(static_cast<uint32_t>(timeout2_) - spent));
            // An interrupted poll is no failure: the loop tries the send again and works out the
            // remaining time anew.
            if (pr < 0 && errno != EINTR) return false;
        }
    }
    return true;
}

void TKAVCLICommandThread::WriteAmplitude(char letter, int32_t level) {
    char line[24];
    line[0] = letter;
    // The added 1 counts the letter: level 57 gives "57\r\n", 4 characters, so n is 5. The longest
    // level, -2147483648, needs 14 characters and the terminator, which fits the 24 bytes.
    const int n = std::snprintf(line + 1, sizeof(line) - 1, "%d\r\n", level) + 1;
    int32_t count = 0;
    if (SockSend(amplitude_.Socket, line, n, 0, count) != 0) {
        amplitude_.CloseRequested = true;
        return;
    }
    // No room: the line is dropped whole. A line cut by a full buffer is
    // finished within Timeout2, else the connection ends, so the reader
    // never sees half a line.
    if (count == 0 || count == n) return;
    const uint32_t start = GetTickMs();
    // If 2 of 5 bytes went out, the loop sends the remaining 3 from line + 2. The command thread
    // does nothing else meanwhile, so commands wait too, for about Timeout2 at most.
    int32_t done = count;
    while (done < n) {
        const uint32_t spent = GetTickMs() - start;
        if (spent >= static_cast<uint32_t>(timeout2_)) {
            amplitude_.CloseRequested = true;
            return;
        }
        pollfd pf{amplitude_.Socket, POLLOUT, 0};
        poll(&pf, 1, static_cast<int>(static_cast<uint32_t>(timeout2_) - spent));
        if (SockSend(amplitude_.Socket, line + done, n - done, 0, count) != 0) {
            amplitude_.CloseRequested = true;
            return;
        }
        done += count;
    }
}

void TKAVCLICommandThread::Log(const UnicodeString& text) { engine_.PostLogLine(text); }

// Requests that need a result from the engine call wait() and leave the answer to HandleRecord;
// the others are answered here. False means the line could not be parsed or has no case, and
// CommandReadable then closes the connection without a reply.
bool TKAVCLICommandThread::Dispatch(const AnsiString& line) {
    TKAVChannelRequest q;
    if (!ParseChannelRequest(line.data(), static_cast<int32_t>(line.size()), q)) return false;
    const bool log = engine_.ChannelLogCommands();
    const UnicodeString head = u"Got channel command: ";
    void* const me = this;
    // Relaxed order is enough because this same thread stored the number.
    const int32_t number = connectionNumber_.load(std::memory_order_relaxed);
    auto wait = [this]() { state_ = 1; };
    // Only marks the connection on failure: Dispatch runs inside the waiter's event callback,
    // where the resource must stay registered.
    auto answerNow = [this](const AnsiString& s) {
        if (!WriteAnswer(s)) command_.CloseRequested = true;
    };
    const AnsiString ok = "+OK\r\n";
    const int32_t seconds = static_cast<int32_t>(q.Number);
    switch (q.Letter) {
        case 'B':
            if (log) Log(head + u"DStop");
            // The answer is written before the stop is requested, because the shutdown that
            // follows ends this thread and its connection.
            answerNow(ok);
            command_.CloseRequested = true;
            engine_.RequestStop(u"STOP COMMAND");
            break;
        case 'C':
            if (log) Log(head + u"List");
            wait();
            engine_.PostClientListRequest(me, number);
            break;
        case 'D':
        case 'E': {
            if (log) {
                const UnicodeString what = q.Letter == 'D' ? u"Mute" : u"Block";
                UnicodeString t = head;
                if (q.Flag == 1 && q.Number > 0)
                    t += what + u"Temp, clientid=" + q.Text1 + u", time=" + Widen(std::to_string(q.Number));
                else if (q.Flag == 1)
                    t += what + u", clientid=" + q.Text1;
                else
                    t += u"Un" + UnicodeString(1, static_cast<char16_t>(what[0] + 32)) + what.substr(1) +
                         u", clientid=" + q.Text1;
                Log(t);
            }
            wait();
            if (q.Letter == 'D')
                engine_.PostMuteRequest(me, number, q.Flag, q.Text1, seconds);
            else
                engine_.PostBlockRequest(me, number, q.Flag, q.Text1, seconds);
            break;
        }
        case 'F':
            if (log) Log(head + (q.Flag ? u"AdminAdd, clientid=" : u"AdminDel, clientid=") + q.Text1);
            wait();
            engine_.PostAdminRequest(me, number, q.Flag, q.Text1);
            break;
        case 'G':
            if (log) Log(head + (q.Flag ? u"RightAdd: email=" : u"RightDel: email=") + q.Text1);
            wait();
            engine_.PostRightRequest(me, number, q.Flag, q.Text1);
            break;
        case 'H':
            if (log) Log(head + (q.Flag ? u"RightMark, email=" : u"RigthUnmark, email=") + q.Text1);
            wait();
            engine_.PostRightMarkRequest(me, number, q.Flag, q.Text1);
            break;
        case 'I':
            if (log) Log(head + u"NoticeSet, text=\"" + q.Text1 + u"\"");
            wait();
            engine_.PostNoticeRequest(me, number, q.Text1);
            break;
        case 'J':
            if (log) Log(head + u"NoticeClear");
            wait();
            // Clearing has no record code of its own; the engine receives a notice request with an
            // empty text.
            engine_.PostNoticeRequest(me, number, UnicodeString());
            break;
        case 'K':
        case 'L': {
            if (log) {
                const UnicodeString what = q.Letter == 'K' ? u"Conn" : u"Talk";
                // Any flag besides 0 and 1 counts as a status query; the adapter turns 255 into
                // -1.
                Log(head + what + (q.Flag == 1 ? u"Enable" : (q.Flag == 0 ? u"Disable" : u"Status")));
            }
            wait();
            if (q.Letter == 'K')
                engine_.PostConnModeRequest(me, number, q.Flag);
            else
                engine_.PostTalkModeRequest(me, number, q.Flag);
            break;
        }
        case 'M':
            if (log) Log(head + u"DReopenLog");
            engine_.PostReopenLog();
            answerNow(ok);
            break;
        case 'R': {
            if (log) Log(head + u"Uptime");
            const int64_t up = engine_.ChannelUptimeSeconds();
            answerNow("+1\r\nClient uptime: " + UnicodeToUtf8(FormatDuration(up)) + " / " + std::to_string(up) +
                      " seconds\r\n");
            break;
        }
        case 'S':
            if (log) {
                // A positive time makes the move temporary in the log. The engine gets the same
                // seconds either way, together with the target network, which the log line leaves
                // out.
                if (seconds > 0)
                    Log(head + u"MoveTemp, clientid=" + q.Text1 + u", time=" + IntToStrU(seconds));
                else
                    Log(head + u"Move, clientid=" + q.Text1);
            }
            wait();
            engine_.PostMoveRequest(me, number, q.Text1, q.Text2, seconds);
            break;
        case 'T':
            if (log) Log(head + u"Disconnect");
            engine_.PostReconnect(me, number);
            // Confirms only that the reconnect was queued, not that it has happened.
            answerNow(ok);
            break;
        case 'U':
            if (log) {
                // An empty recipient marks a public message; the text is in Text2 in both cases.
                if (q.Text1.empty())
                    Log(head + u"Public (send public message), text=\"" + q.Text2 + u"\"");
                else
                    Log(head + u"Private (send private message), to=" + q.Text1 + u", text=\"" + q.Text2 + u"\"");
            }
            wait();
            engine_.PostSendTextMessageRequest(me, number, q.Text1, q.Text2);
            break;
        case 'W':
            if (log) Log(u"Got command: LogText");
            engine_.PostLogText(q.Text1);
            answerNow(ok);
            break;
        case 'X':
            if (log) Log(head + u"DPid");
            answerNow("+1\r\n" + std::to_string(getpid()) + "\r\n");
            break;
        case 'a':
            if (log) Log(head + (q.Flag ? u"CarrierOn" : u"CarrierOff"));
            engine_.PostSetCarrier(me, number, q.Flag != 0);
            answerNow(ok);
            break;
        case 'e': {
            static const char16_t* const lines[3] = {u"Ptt", u"Cos", u"Radio"};
            // The low four bits choose the line and have to be 1, 2 or 3 to stay inside the table;
            // the high four bits choose the action. Example: 0x42 gives index 1, "Cos", and 0x40,
            // enable.
            const UnicodeString what = lines[(q.Flag & 0x0F) - 1];
            const uint8_t kind = q.Flag & 0xF0;
            if (log) Log(head + what + (kind == 0 ? u"Status" : (kind == 0x40 ? u"Enable" : u"Disable")));
            // Only a status query has to wait for the engine. Enable and disable are confirmed
            // below as soon as they are queued, so state_ stays 0 for them.
            if (kind == 0) wait();
            engine_.PostRadioLineRequest(me, number, q.Flag);
            if (kind != 0) answerNow(ok);
            break;
        }
        case 'f':
            if (log) Log(head + u"Get active network name");
            wait();
            engine_.PostNetworkNameRequest(me, number);
            break;
        case 'g':
            if (log) Log(head + u"Get last list of networks(rooms)");
            wait();
            engine_.PostNetworksRequest(me, number);
            break;
        // A letter that the parser accepts but that has no case here is refused like an unreadable
        // line.
        default:
            return false;
    }
    return true;
}

}  // namespace nuv
