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

# Extra rules of the audio tests.

# A libFuzzer target for the WAV readers (header walk, probe, both
# decoders), built with clang++ directly like the network fuzz target and
# run for a bounded time on the sox-made seeds.
find_program(TRESSEL_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(TRESSEL_CLANGXX)
  file(GLOB _wav_fuzz_foundation_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/foundation/*.cpp)
  list(FILTER _wav_fuzz_foundation_srcs EXCLUDE REGEX "/nuv_iconv_backend\\.cpp$")
  set(_wav_fuzz_srcs
    ${CMAKE_CURRENT_LIST_DIR}/nuv_wave_file_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/audio/nuv_sound_file.cpp
    ${PROJECT_SOURCE_DIR}/audio/nuv_wave_file.cpp
    ${PROJECT_SOURCE_DIR}/audio/nuv_wave_file_pcm.cpp
    ${PROJECT_SOURCE_DIR}/audio/nuv_wave_file_gsm.cpp
    ${PROJECT_SOURCE_DIR}/net/nuv_gsmprocessor.cpp
    ${PROJECT_SOURCE_DIR}/foundation/nuv_iconv_backend.cpp
    ${_wav_fuzz_foundation_srcs})
  set(_wav_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/audio_wave_file_fuzzer)
  add_custom_command(
    OUTPUT ${_wav_fuzz_bin}
    COMMAND ${TRESSEL_CLANGXX} -std=c++20 -O1 -g -w
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR} -I${GSM_INCLUDE_DIR} ${_wav_fuzz_srcs} -o ${_wav_fuzz_bin}
            ${GSM_LIBRARY} ${SAMPLERATE_LIBRARY} -pthread
    DEPENDS ${_wav_fuzz_srcs}
    COMMENT "Building the WAV reader fuzz target with clang++"
    VERBATIM)
  add_custom_target(audio_wave_file_fuzz ALL DEPENDS ${_wav_fuzz_bin})
  set(_wav_fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/audio_wave_file_fuzz.d)
  file(MAKE_DIRECTORY ${_wav_fuzz_work}/corpus)
  add_test(NAME audio_wave_file_fuzz
    COMMAND ${_wav_fuzz_bin} -max_total_time=20 -timeout=10 -rss_limit_mb=2048
            -artifact_prefix=${_wav_fuzz_work}/
            ${_wav_fuzz_work}/corpus ${PROJECT_SOURCE_DIR}/tests/data/wav_corpus)
  set_tests_properties(audio_wave_file_fuzz PROPERTIES TIMEOUT 300)
endif()
