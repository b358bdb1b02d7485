// tressel_patient_start: the main program built for the daemon tests with
// one hook: the parent waits up to 120 s for its daemon's start record
// instead of the program's own few seconds. A sanitizer build sends that
// record only after the sound devices' scan, which on a loaded machine can
// outlast the program's wait; the tests that need a running daemon start
// it with this build, and the wait itself is tested with the shipped one.
// Everything else is the shipped program, sanitizer options included.
#include "app/nuv_kav_cli_main.h"

namespace {

nuv::TMainProgramHooks PatientStartHooks() {
    nuv::TMainProgramHooks hooks;
    hooks.DaemonStartWaitMs = 120000;
    return hooks;
}

}  // namespace

#define TRESSEL_MAIN_HOOKS PatientStartHooks()
#include "app/tressel_main.cpp"
