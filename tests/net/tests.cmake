# Extra rules of the network tests.

# A libFuzzer target for the parsers of server data: the tag markup, the hex
# length prefixes and hex numbers. The main build uses g++, so the target is
# built by calling clang++ directly on the sources it needs, and CTest runs
# it for a bounded time on the seed corpus in tests/data/.
find_program(TRESSEL_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(TRESSEL_CLANGXX)
  file(GLOB _fuzz_foundation_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/foundation/*.cpp)
  set(_fuzz_srcs
    ${CMAKE_CURRENT_LIST_DIR}/nuv_kav_tag_markup_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/net/nuv_kav_tag_markup.cpp
    ${_fuzz_foundation_srcs})
  set(_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/net_tag_markup_fuzzer)
  add_custom_command(
    OUTPUT ${_fuzz_bin}
    COMMAND ${TRESSEL_CLANGXX} -std=c++20 -O1 -g -w
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR} ${_fuzz_srcs} -o ${_fuzz_bin} -pthread
    DEPENDS ${_fuzz_srcs}
    COMMENT "Building the tag-markup fuzz target with clang++"
    VERBATIM)
  add_custom_target(net_tag_markup_fuzz ALL DEPENDS ${_fuzz_bin})

  # New inputs go to a scratch folder in the build tree; the seeds stay as
  # they are.
  set(_fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/net_tag_markup_fuzz.d)
  file(MAKE_DIRECTORY ${_fuzz_work}/corpus)
  add_test(NAME net_tag_markup_fuzz
    COMMAND ${_fuzz_bin} -max_total_time=20 -timeout=10 -rss_limit_mb=2048
            -artifact_prefix=${_fuzz_work}/
            ${_fuzz_work}/corpus ${PROJECT_SOURCE_DIR}/tests/data/tag_markup_corpus)
  set_tests_properties(net_tag_markup_fuzz PROPERTIES TIMEOUT 300)
else()
  message(STATUS "tressel: clang++ not found; the tag-markup fuzz target is not built")
endif()

# The protocol thread's tests talk to the scripted fake voice server.
if(TARGET net_nuv_kav_cli_proto_test)
  target_link_libraries(net_nuv_kav_cli_proto_test PRIVATE fake_voice_server_lib)
endif()
