// Include once in a test program that initialises PortAudio.
// - ALSA opens its plugins with dlopen, and their library initialisers keep
//   small blocks for the life of the process, which LeakSanitizer reports:
//   suppressed by the ALSA loader's frame (the deep unwind needed to see it
//   costs little in these programs).
// - ALSA's pulse plugin runs PulseAudio's client library, which is not built
//   for ThreadSanitizer: its own locking inside its own threads shows as
//   races. Reports from inside those libraries are suppressed; our code's
//   accesses are still checked.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:snd_dlopen\nleak:libasound.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulse.so.0\n"
           "called_from_lib:libpulsecommon-16.1.so\n"
           "race:libpulsecommon\n"
           "race:libpulse.so\n"
           "race:libasound_module_pcm_pulse.so\n";
}
