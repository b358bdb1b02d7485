// The programs tressel and tressel-sysconv: one main, two iconv flavours.
#include "app/nuv_kav_cli_main.h"

// Only read by the sanitizer runtime of a sanitizer build: ALSA opens its
// plugins with dlopen, and their initialisers keep small blocks for the
// life of the process, which LeakSanitizer would report at every exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:snd_dlopen\nleak:libasound.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
// ALSA's pulse plugin runs PulseAudio's client library, which is not built
// for ThreadSanitizer: its own locking in its own threads would show as
// races (and, with standard error pointed away during PortAudio's start,
// end the program silently).
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulse.so.0\n"
           "called_from_lib:libpulsecommon-16.1.so\n"
           "race:libpulsecommon\n"
           "race:libpulse.so\n"
           "race:libasound_module_pcm_pulse.so\n";
}

// A test build of this file may name hooks of its own (TRESSEL_MAIN_HOOKS);
// the shipped programs have none.
#ifndef TRESSEL_MAIN_HOOKS
#define TRESSEL_MAIN_HOOKS {}
#endif
int main(int argc, char** argv) { return nuv::MainProgram(argc, argv, TRESSEL_MAIN_HOOKS); }
