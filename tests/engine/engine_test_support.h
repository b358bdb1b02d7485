// What every engine test fixture does the same way: serve the engine's
// synchronised calls while waiting, stop the engine and check that all pool
// buffers came back, and print what happened when a check fails.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/nuv_kav_cli_mngr.h"
#include "foundation/nuv_daemon_util.h"
#include "foundation/nuv_ascii_str.h"
#include "foundation/nuv_thread.h"
#include "tests/fakesrv/fake_voice_server.h"
#include "tests/support/event_log.h"

namespace nuv::test {

inline std::string N(const UnicodeString& s) { return NarrowU(s); }
inline UnicodeString W(const std::string& s) { return WidenA(s); }

// The test thread is the engine's main thread: it serves the synchronised
// calls (the events) until cond holds; false after timeoutMs.
inline bool ServeUntil(const std::function<bool()>& cond, int timeoutMs) {
    const uint32_t start = GetTickMs();
    while (!cond()) {
        if (int(GetTickMs() - start) > timeoutMs) return false;
        CheckSynchronize(5);
    }
    return true;
}

// The engine's log lines into log as "Log:<line>" (set in the creation hook).
inline void LogLinesTo(TKAVManager& engine, EventLog& log) {
    engine.OnLogText = [&engine, &log] {
        UnicodeString line;
        while (engine.PopLogLine(line)) log.Add("Log:" + N(line));
    };
}

// Returns once every record posted to the engine before the call has been
// handled (a marker line goes through its queue); the fixture's OnLogText
// must add each line to log as "Log:<line>". Call it before moving a frozen
// test clock: a handler still under way (one that fired the event the test
// waited for and stamps a time next) would take the moved clock's time.
inline bool Settle(TKAVManager& engine, EventLog& log, int timeoutMs) {
    const int n = log.Count("Log:settled") + 1;
    engine.PostLogText(u"settled");
    return ServeUntil([&] { return log.Count("Log:settled") >= n; }, timeoutMs);
}

// Stops the engine, waits for its thread and checks the pool is whole.
inline void StopEngineChecked(std::unique_ptr<TKAVManager>& engine) {
    if (!engine) return;
    engine->RequestStop(u"test");
    engine->TerminateAndWait();
    EXPECT_EQ(engine->Pool().FreeList().Count(), TKAVManager::kPoolBufferCount) << "pool buffers lost";
    engine.reset();
}

// The engine's events, then the fake server's, one a line.
inline std::string DumpEvents(EventLog& log, const FakeVoiceServer& srv) {
    std::string s;
    for (auto& e : log.Events()) s += e + "\n";
    for (auto& e : srv.Events()) s += "server: " + e + "\n";
    return s;
}

}  // namespace nuv::test
