# Extra rules of the network tests.

# The parsers of server data: the tag markup, the hex length prefixes and hex
# numbers.
tressel_fuzz_target(net_tag_markup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuv_kav_tag_markup_fuzz.cpp ${PROJECT_SOURCE_DIR}/net/nuv_kav_tag_markup.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/tag_markup_corpus)
