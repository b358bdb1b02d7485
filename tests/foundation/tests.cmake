# Extra rules of the foundation tests.

# The INI file: load, fuzzed edits, save, reload and compare.
tressel_fuzz_target(foundation_inifile_utf8
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuv_inifile_utf8_fuzz.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/ini)

# The Punycode engine and host names: every label encoded decodes back.
tressel_fuzz_target(foundation_idna
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuv_idna_fuzz.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/idna_corpus)
