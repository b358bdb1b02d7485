// tressel_late_start: the main program built for the daemon tests with one
// hook: the daemon holds back its start record until it gets SIGINT or
// SIGTERM (at most 120 s), so its parent meets the start time-out. Nothing
// real can hold a daemon at that point, between its PID file and its start
// record. Everything else is the shipped program, sanitizer options included.
#include <unistd.h>

#include "app/nuv_kav_cli_main.h"
#include "app/nuv_kav_cli_signals.h"

namespace {

nuv::TMainProgramHooks LateStartHooks() {
    nuv::TMainProgramHooks hooks;
    hooks.BeforeDaemonStartRecord = [] {
        for (int i = 0; i < 12000 && !nuv::StopSignalReceived(); ++i) ::usleep(10000);
    };
    return hooks;
}

}  // namespace

#define TRESSEL_MAIN_HOOKS LateStartHooks()
#include "app/tressel_main.cpp"
