# Reference checks of the audio signal routines: small probe programs run
# our filter and DTMF decoder (and spandsp's receiver) over files, and
# scripts compare them with scipy, sox-made signals, multimon-ng and
# spandsp. A script exits 77 (skipped) when a reference tool is missing,
# and fails instead when TRESSEL_REQUIRE_PEERS=1 or CI=true.
add_executable(dsp_probe ${CMAKE_CURRENT_LIST_DIR}/probe/dsp_probe.cpp)
target_link_libraries(dsp_probe PRIVATE audio)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(SPANDSP QUIET IMPORTED_TARGET spandsp)
endif()
set(_spandsp_rx "")
if(SPANDSP_FOUND)
  add_executable(spandsp_dtmf_rx ${CMAKE_CURRENT_LIST_DIR}/probe/spandsp_dtmf_rx.cpp)
  target_link_libraries(spandsp_dtmf_rx PRIVATE PkgConfig::SPANDSP)
  set(_spandsp_rx $<TARGET_FILE:spandsp_dtmf_rx>)
else()
  message(STATUS "tressel: spandsp not found; the DTMF reference test fails or skips")
endif()

# Debian's python carries scipy and numpy; a pyenv python3 on PATH may not.
find_program(TRESSEL_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TRESSEL_SYSTEM_PYTHON)
  find_program(TRESSEL_SYSTEM_PYTHON NAMES python3)
endif()

add_test(NAME audio_hpf_scipy_reference
  COMMAND ${TRESSEL_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/hpf_reference.py
          --probe $<TARGET_FILE:dsp_probe>)
add_test(NAME audio_dtmf_references
  COMMAND ${TRESSEL_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/dtmf_reference.py
          --probe $<TARGET_FILE:dsp_probe> --spandsp "${_spandsp_rx}"
          --make ${PROJECT_SOURCE_DIR}/tests/data/dtmf/make_fixtures.sh)
set_tests_properties(audio_hpf_scipy_reference audio_dtmf_references PROPERTIES
  TIMEOUT 600 SKIP_RETURN_CODE 77)

# The WAV readers (header walk, probe, both decoders) on arbitrary bytes,
# seeded with sox-made files; inputs up to 512 KB, so that the decoders'
# 64 KB read buffer is passed many times over.
tressel_fuzz_target(audio_wave_file
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuv_wave_file_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/audio/nuv_sound_file.cpp
          ${PROJECT_SOURCE_DIR}/audio/nuv_wave_file.cpp
          ${PROJECT_SOURCE_DIR}/audio/nuv_wave_file_pcm.cpp
          ${PROJECT_SOURCE_DIR}/audio/nuv_wave_file_gsm.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_gsmprocessor.cpp
  INCLUDES ${GSM_INCLUDE_DIR}
  LIBS ${GSM_LIBRARY} ${SAMPLERATE_LIBRARY}
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/wav_corpus
  ARGS -max_len=524288)
