# Extra rules of the network tests.

# The parsers of server data: the tag markup, the hex length prefixes and hex
# numbers.
tressel_fuzz_target(net_tag_markup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuv_kav_tag_markup_fuzz.cpp ${PROJECT_SOURCE_DIR}/net/nuv_kav_tag_markup.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/tag_markup_corpus)

# The protocol thread's tests talk to the scripted fake voice server.
if(TARGET net_nuv_kav_cli_proto_test)
  target_link_libraries(net_nuv_kav_cli_proto_test PRIVATE fake_voice_server_lib)
endif()

# The client-line parsers, the change-line applier and the compact lines of
# the other server lists.
tressel_fuzz_target(net_client_lists
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nuv_kav_cli_lists_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_cli_lists.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_cli_loop_locker.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_message.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_tag_markup.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_types.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_texts.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_kav_exception.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_snps_ipaddr.cpp
          ${PROJECT_SOURCE_DIR}/net/nuv_snps_util.cpp
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/client_lists_corpus)
