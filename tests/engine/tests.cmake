# Extra rules of the engine tests.

# The command channel's request-line parser on arbitrary bytes.
tressel_fuzz_target(engine_channel_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuv_kav_cli_request_fuzz.cpp ${PROJECT_SOURCE_DIR}/engine/nuv_kav_cli_request.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_tag_markup.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/channel_request_corpus)

# The engine's tests talk to the scripted fake voice server: the command
# thread's and every test program of the engine itself (nuv_kav_cli_mngr*).
file(GLOB _engine_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/nuv_kav_cli_mngr*_test.cpp)
foreach(src IN LISTS _engine_tests ITEMS ${CMAKE_CURRENT_LIST_DIR}/nuv_kav_cli_cmd_thread_test.cpp)
  get_filename_component(_base ${src} NAME_WE)
  if(TARGET engine_${_base})
    target_link_libraries(engine_${_base} PRIVATE fake_voice_server_lib)
  endif()
endforeach()
