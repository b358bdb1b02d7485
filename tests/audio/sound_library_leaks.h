// Include once in a test program that initialises PortAudio: ALSA opens its
// plugins with dlopen, and their library initialisers keep small blocks for
// the life of the process, which LeakSanitizer reports. Those reports are
// suppressed by the ALSA loader's frame; the deep unwind needed to see that
// frame costs little in these programs.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:snd_dlopen\nleak:libasound.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
