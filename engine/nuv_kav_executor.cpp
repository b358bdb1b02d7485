/*
 * Runs one script at a time on a worker thread and passes its output back as text lines. A
 * caller's request travels through the argument fields and the request flag to the Execute loop,
 * which turns it into the busy state and calls RunProgramOnce. That creates two temporary files,
 * lets RunAndWait start and poll the script, and queues the trimmed output lines for the finish
 * handler. Cancel discards output without stopping the script; only termination signals it.
 */
#include "engine/nuv_kav_executor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_fileutils.h"
#include "foundation/nuv_process_run.h"
#include "foundation/nuv_str_base.h"

namespace nuv {

// The three-argument Start hides the base one, hence the qualified name. The new thread sleeps
// until the first signal.
TKAVExecutorProcess::TKAVExecutorProcess() { TNuvThread::Start(); }

// The thread is joined here because its body uses the waiter, lines and flags, which are destroyed
// before the base class.
TKAVExecutorProcess::~TKAVExecutorProcess() {
    if (Started() && !Finished()) TerminateAndWake();
    if (Started()) WaitFor();
}

void TKAVExecutorProcess::Start(const UnicodeString& program, const UnicodeString& arg2,
                                const UnicodeString& arg3) {
    // The check and the later store are not one atomic step, so calls must come from one thread.
    if (busy_.load(std::memory_order_acquire) || startRequested_.load(std::memory_order_acquire))
        throw Exception("Busy");
    {
        std::lock_guard<std::mutex> g(argLock_);
        program_ = program;
        arg2_ = arg2;
        arg3_ = arg3;
    }
    // The order matters: arguments, flag, signal. A worker woken before the flag is set could find
    // no request.
    startRequested_.store(true, std::memory_order_release);
    waiter_.Signal();
}

void TKAVExecutorProcess::Cancel() {
    if (busy_.load(std::memory_order_acquire)) cancelRequested_.store(true, std::memory_order_release);
}

void TKAVExecutorProcess::TerminateAndWake() {
    // The flag goes first, so that the woken loop sees it and leaves.
    Terminate();
    waiter_.Signal();
}

void TKAVExecutorProcess::Fire(const TNuvEvent<void(const UnicodeString&)>& ev, const UnicodeString& text) {
    if (ev) ev(text);
}

void TKAVExecutorProcess::Execute() {
    try {
        waiter_.WaitForSignal(-1);
        while (!Terminated()) {
            try {
                if (startRequested_.load(std::memory_order_acquire)) {
                    if (busy_.load(std::memory_order_acquire)) {
                        startRequested_.store(false, std::memory_order_release);
                        Fire(OnError, u"Busy");
                    } else {
                        lines_.Clear();
                        // Cleared before busy is set. Cancel acts only while busy, so clearing it
                        // afterwards could erase a cancel meant for this run.
                        cancelRequested_.store(false, std::memory_order_release);
                        // Busy before the request is taken: Busy() never
                        // reads false between the two.
                        busy_.store(true, std::memory_order_release);
                        startRequested_.store(false, std::memory_order_release);
                    }
                }
                if (busy_.load(std::memory_order_acquire)) {
                    // True only when lines were queued, so empty, failed or cancelled runs do not
                    // fire OnFinished. Busy still holds inside the handler, where Start would
                    // throw.
                    if (RunProgramOnce()) {
                        if (OnFinished)
                            OnFinished();
                        else
                            lines_.Clear();
                    }
                    busy_.store(false, std::memory_order_release);
                } else {
                    waiter_.WaitForSignal(-1);
                }
            } catch (const std::exception& e) {
                // A failed run is reported and busy is dropped, so the thread can take the next
                // request. Exceptions not derived from std::exception end the thread.
                Fire(OnError, u"Main loop: " + WidenA(e.what()));
                lines_.Clear();
                busy_.store(false, std::memory_order_release);
            }
        }
    } catch (...) {
    }
}

namespace {

// Bytes 0..32 at both ends go.
AnsiString TrimControl(const AnsiString& s) {
    // " ab\r\n" gives b = 1 and e = 3, so "ab". The unsigned cast keeps UTF-8 bytes above 127 from
    // counting as negative and being trimmed.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

}  // namespace

bool TKAVExecutorProcess::RunAndWait(const UnicodeString& program, std::span<const UnicodeString> args,
                                     UnicodeString& errorText) {
    // Its own process group, so that ending it ends what it started too.
    pid_t pid = -1;
    if (StartProgram(errorText, program, args, true, pid) != 0) return false;
    // Poll the child so that a terminate request is seen within 20 ms.
    bool killed = false;
    uint32_t termSent = 0;
    for (;;) {
        int status = 0;
        // Returns 0 while the script runs; that and EINTR both lead to another poll.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;  // ended (ECHILD: reaped by the system)
        if (Terminated()) {
            if (termSent == 0) {
                kill(-pid, SIGTERM);
                // Zero means SIGTERM was not sent yet, so the low bit is forced on: tick 0 is kept
                // as 1, tick 5000 as 5001.
                termSent = GetTickMs() | 1;
            } else if (!killed && TickElapsed(termSent, GetTickMs()) >= uint32_t(KillGraceMs)) {
                kill(-pid, SIGKILL);
                killed = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The exit status is not examined: true also covers a script that failed or was killed.
    return true;
}

void TKAVExecutorProcess::PushOutputLines(const std::vector<AnsiString>& kept) {
    // One conversion for the whole output: a converter opened per line costs
    // seconds for a long output. Only output that is not valid UTF-8 goes
    // line by line, so that each bad line falls back on its own.
    AnsiString joined;
    // The last line gets its LF too, so the split needs no tail case: "ab\nc\n" breaks at 2 and 4
    // into "ab" and "c".
    for (const AnsiString& line : kept) joined += line + '\n';
    UnicodeString all;
    if (!kept.empty() && CharsetBufToUnicode(joined.data(), int32_t(joined.size()), all, "UTF-8") == 0) {
        size_t from = 0;
        for (size_t nl = all.find(u'\n'); nl != UnicodeString::npos; from = nl + 1, nl = all.find(u'\n', from))
            lines_.Push(all.substr(from, nl - from));
        return;
    }
    for (const AnsiString& line : kept) lines_.Push(Utf8ToUnicodeIconv(line));
}

bool TKAVExecutorProcess::RunProgramOnce() {
    lines_.Clear();
    UnicodeString program, arg2, arg3;
    {
        // Copied out so that the lock is not held while the script runs.
        std::lock_guard<std::mutex> g(argLock_);
        program = program_;
        arg2 = arg2_;
        arg3 = arg3_;
    }
    // File names in the system charset, as the script receives them.
    const AnsiString dir = IncludeTrailingSlashA(UnicodeToSystemCharset(TempDir.empty() ? u"." : TempDir));
    AnsiString inName, outName;
    int err = MakeUniqueFileName(dir, "fi", inName);
    if (err != 0) throw Exception(FormatFileCreateError(err, dir + "tmpin"));
    const AnsiString inPath = dir + inName;
    err = MakeUniqueFileName(dir, "fo", outName);
    if (err != 0) {
        // The cleanup in the catch block below does not cover this point yet, so the first file is
        // removed here.
        unlink(inPath.c_str());
        throw Exception(FormatFileCreateError(err, dir + "tmpout"));
    }
    const AnsiString outPath = dir + outName;
    bool result = false;
    try {
        const UnicodeString pid = WidenA(std::to_string(getpid()));
        std::vector<UnicodeString> uargs{SystemCharsetToUnicode(inPath), SystemCharsetToUnicode(outPath), Arg1,
                                         pid, arg2};
        // An empty arg3 is left out, so the script gets five or six arguments.
        if (!arg3.empty()) uargs.push_back(arg3);
        if (OnExecLog) {
            UnicodeString line, q;
            QuoteArgument(q, program);
            line = q;
            for (const auto& a : uargs) {
                QuoteArgument(q, a);
                line += u" " + q;
            }
            OnExecLog(line);
        }
        UnicodeString errorText;
        if (!RunAndWait(program, uargs, errorText)) {
            UnicodeString text;
            ExecErrorText(text, program, errorText);
            Fire(OnError, text);
        } else if (!cancelRequested_.load(std::memory_order_acquire) && !Terminated()) {
            if (FILE* f = fopen(outPath.c_str(), "rb")) {
                char* buf = nullptr;
                size_t cap = 0;
                std::vector<AnsiString> kept;
                bool cut = false;
                while (getline(&buf, &cap, f) >= 0) {
                    // Blank lines do not count, but once the limit is reached any further line,
                    // even a blank one, marks the output as cut.
                    if (int32_t(kept.size()) >= MaxOutputLines) {
                        cut = true;
                        break;
                    }
                    // The buffer is read as a C string, so text after a NUL byte is dropped.
                    AnsiString line = TrimControl(buf);
                    if (!line.empty()) kept.push_back(std::move(line));
                }
                free(buf);
                fclose(f);
                PushOutputLines(kept);
                if (cut)
                    Fire(OnError, u"Output of \"" + program + u"\" cut after " +
                                      WidenA(std::to_string(MaxOutputLines)) + u" lines");
                result = lines_.Count() > 0;
            }
        }
    } catch (...) {
        unlink(inPath.c_str());
        unlink(outPath.c_str());
        lines_.Clear();
        throw;
    }
    unlink(inPath.c_str());
    unlink(outPath.c_str());
    // Catches a cancel that arrived after the check above, for example while the output was being
    // read.
    if (cancelRequested_.exchange(false, std::memory_order_acq_rel)) {
        lines_.Clear();
        result = false;
    }
    return result;
}

}  // namespace nuv
