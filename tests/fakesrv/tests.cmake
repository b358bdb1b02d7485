# The scripted fake voice server: a library for tests that run it in their
# own process, a program for tests that drive it from another process, and
# its self-test. Never part of the shipped program.
add_library(fake_voice_server_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_voice_server.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fake_voice_server_process.cpp)
target_link_libraries(fake_voice_server_lib PUBLIC net tressel_test_support Threads::Threads)

add_executable(fake_voice_server ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(fake_voice_server PRIVATE fake_voice_server_lib)

add_executable(fakesrv_fake_voice_server_test ${CMAKE_CURRENT_LIST_DIR}/fake_voice_server_test.cpp)
target_link_libraries(fakesrv_fake_voice_server_test PRIVATE fake_voice_server_lib tressel_test_support
                      GTest::gtest GTest::gtest_main)
target_compile_definitions(fakesrv_fake_voice_server_test PRIVATE
  FAKE_VOICE_SERVER_PROGRAM="$<TARGET_FILE:fake_voice_server>"
  TRESSEL_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/../data")
add_dependencies(fakesrv_fake_voice_server_test fake_voice_server)
add_test(NAME fakesrv_fake_voice_server_test COMMAND fakesrv_fake_voice_server_test)
set_tests_properties(fakesrv_fake_voice_server_test PROPERTIES TIMEOUT 600)
set_property(TEST fakesrv_fake_voice_server_test APPEND PROPERTY LABELS threaded)
set_property(GLOBAL APPEND PROPERTY TRESSEL_THREADED_TESTS fakesrv_fake_voice_server_test)
