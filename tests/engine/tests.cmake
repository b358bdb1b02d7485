# Extra rules of the engine tests.

# The command channel's request-line parser on arbitrary bytes.
tressel_fuzz_target(engine_channel_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuv_kav_cli_request_fuzz.cpp ${PROJECT_SOURCE_DIR}/engine/nuv_kav_cli_request.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_tag_markup.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/channel_request_corpus)

# The engine's tests talk to the scripted fake voice server.
foreach(t engine_nuv_kav_cli_mngr_test engine_nuv_kav_cli_cmd_thread_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE fake_voice_server_lib)
  endif()
endforeach()
if(TARGET engine_nuv_kav_cli_mngr_iface_test)
  target_link_libraries(engine_nuv_kav_cli_mngr_iface_test PRIVATE fake_voice_server_lib)
endif()
