# The program test runs the two built programs as child processes.
if(TARGET app_tressel_main_test)
  add_dependencies(app_tressel_main_test tressel tressel-sysconv)
endif()
