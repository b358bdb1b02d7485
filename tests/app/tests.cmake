# The main-program tests run the built programs as child processes.
if(TARGET app_nuv_kav_cli_main_test)
  add_dependencies(app_nuv_kav_cli_main_test tressel)
  target_compile_definitions(app_nuv_kav_cli_main_test PRIVATE TRESSEL_PROGRAM="$<TARGET_FILE:tressel>")
endif()
if(TARGET app_tressel_main_test)
  add_dependencies(app_tressel_main_test tressel tressel-sysconv)
  target_compile_definitions(app_tressel_main_test PRIVATE TRESSEL_PROGRAM_DIR="$<TARGET_FILE_DIR:tressel>")
endif()

# The foreground run against the scripted fake voice server.
if(TARGET app_nuv_kav_cli_foreground_test)
  add_dependencies(app_nuv_kav_cli_foreground_test tressel)
  target_compile_definitions(app_nuv_kav_cli_foreground_test PRIVATE TRESSEL_PROGRAM="$<TARGET_FILE:tressel>")
  target_link_libraries(app_nuv_kav_cli_foreground_test PRIVATE fake_voice_server_lib)
endif()

# The engine event log lines against the scripted fake voice server.
if(TARGET app_nuv_kav_cli_run_engine_test)
  target_link_libraries(app_nuv_kav_cli_run_engine_test PRIVATE fake_voice_server_lib)
endif()
