# Extra rules of the engine tests.

# The engine's tests talk to the scripted fake voice server.
if(TARGET engine_nuv_kav_cli_mngr_test)
  target_link_libraries(engine_nuv_kav_cli_mngr_test PRIVATE fake_voice_server_lib)
endif()
