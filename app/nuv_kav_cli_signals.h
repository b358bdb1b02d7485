// The program's signal handling. The handlers only set a flag and write one
// byte to a non-blocking wake pipe (a full pipe is ignored); the main
// thread, waiting on the pipe's read end among its other descriptors, takes
// the requests from there. Install once, in the main thread, before any
// worker thread exists.
#pragma once

#include <cstdint>

namespace nuv {

// SIGPIPE and SIGCHLD ignored; SIGINT and SIGTERM request a stop; SIGHUP
// requests a log reopen when hupReopensLog, else it is ignored. Creates the
// wake pipe. Raises when the pipe cannot be made.
void InstallProgramSignals(bool hupReopensLog);
// While the configuration loads (on: before, off: after), SIGINT and SIGTERM
// only note the stop, so that a stop asked for meanwhile is seen once the
// load is over; off gives them back their default action until
// InstallProgramSignals.
void SetLoadStopSignals(bool on);
// The read end of the wake pipe (-1 before InstallProgramSignals).
int SignalWakeFd();
// Empties the wake pipe.
void DrainSignalWake();

// A stop signal has arrived (stays set).
bool StopSignalReceived();
// The number of the stop signal not yet taken, or 0; taking clears it.
int32_t TakePendingStopSignal();
// A reopen request not yet taken; taking clears it.
bool TakeReopenLogRequest();

// The main thread's one wait while worker threads run: sleeps until a
// synchronised call is queued, a thread ends, a signal arrives or ms pass
// (-1: no limit), then runs the queued synchronised calls. The caller then
// looks at the signal requests and its threads.
void WaitMainThreadEvents(int32_t ms);

}  // namespace nuv
