# The main-program tests run the built programs as child processes.
if(TARGET app_nuv_kav_cli_main_test)
  add_dependencies(app_nuv_kav_cli_main_test tressel)
  target_compile_definitions(app_nuv_kav_cli_main_test PRIVATE TRESSEL_PROGRAM="$<TARGET_FILE:tressel>")
endif()
if(TARGET app_tressel_main_test)
  add_dependencies(app_tressel_main_test tressel tressel-sysconv)
  target_compile_definitions(app_tressel_main_test PRIVATE TRESSEL_PROGRAM_DIR="$<TARGET_FILE_DIR:tressel>")
  target_link_libraries(app_tressel_main_test PRIVATE fake_voice_server_lib)
endif()

# The foreground run against the scripted fake voice server.
if(TARGET app_nuv_kav_cli_foreground_test)
  add_dependencies(app_nuv_kav_cli_foreground_test tressel)
  target_compile_definitions(app_nuv_kav_cli_foreground_test PRIVATE TRESSEL_PROGRAM="$<TARGET_FILE:tressel>")
  target_link_libraries(app_nuv_kav_cli_foreground_test PRIVATE fake_voice_server_lib)
endif()

# The program with a daemon that holds back its start record, for the start
# time-out of the daemon tests.
add_executable(tressel_late_start ${CMAKE_CURRENT_LIST_DIR}/tressel_late_start.cpp)
target_link_libraries(tressel_late_start PRIVATE app)
if(TARGET app_tressel_main_test)
  add_dependencies(app_tressel_main_test tressel_late_start)
  target_compile_definitions(app_tressel_main_test PRIVATE
    TRESSEL_LATE_START_PROGRAM="$<TARGET_FILE:tressel_late_start>")
endif()

# The program with a parent that waits long for its daemon's start record,
# for the tests that need a running daemon from a slow (sanitizer) build.
add_executable(tressel_patient_start ${CMAKE_CURRENT_LIST_DIR}/tressel_patient_start.cpp)
target_link_libraries(tressel_patient_start PRIVATE app)
foreach(_t app_tressel_main_test app_nuv_kav_cli_foreground_test)
  if(TARGET ${_t})
    add_dependencies(${_t} tressel_patient_start)
    target_compile_definitions(${_t} PRIVATE
      TRESSEL_PATIENT_START_PROGRAM="$<TARGET_FILE:tressel_patient_start>")
  endif()
endforeach()

# The program against the fake voice server program and a private
# PulseAudio server: the acceptance test, and bad input at every point of a
# session.
foreach(_t app_tressel_acceptance_test app_tressel_hostile_server_test)
  if(TARGET ${_t})
    add_dependencies(${_t} tressel fake_voice_server)
    target_compile_definitions(${_t} PRIVATE TRESSEL_PROGRAM="$<TARGET_FILE:tressel>"
      FAKE_VOICE_SERVER_PROGRAM="$<TARGET_FILE:fake_voice_server>")
    target_link_libraries(${_t} PRIVATE fake_voice_server_lib)
  endif()
endforeach()

# The engine event log lines against the scripted fake voice server.
if(TARGET app_nuv_kav_cli_run_engine_test)
  target_link_libraries(app_nuv_kav_cli_run_engine_test PRIVATE fake_voice_server_lib)
endif()

# The engine-based tools and the station's start through the built program.
if(TARGET app_tressel_tools_test)
  add_dependencies(app_tressel_tools_test tressel)
  target_compile_definitions(app_tressel_tools_test PRIVATE TRESSEL_PROGRAM="$<TARGET_FILE:tressel>")
  target_link_libraries(app_tressel_tools_test PRIVATE fake_voice_server_lib)
endif()

# tools/run.sh from a clean clone: a whole release build of the program.
if(TARGET app_tressel_run_script_test)
  target_compile_definitions(app_tressel_run_script_test PRIVATE TRESSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_tests_properties(app_tressel_run_script_test PROPERTIES TIMEOUT 1800)
endif()
