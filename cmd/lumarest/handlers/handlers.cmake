# The command table and the command handlers (included from cmd/lumarest/CMakeLists.txt).
lumarest_component(NAME handlers
  SOURCES handlers/route.cpp handlers/command-table.cpp handlers/informational.cpp
    handlers/output.cpp handlers/route-commands.cpp handlers/acl-commands.cpp handlers/settings-commands.cpp
  DEPS common screens client accessctl relay netwk util services)
# The service verbs run the service component's commands once that component is part of the build.
if(TARGET daemon AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/daemon/core/service-commands.h)
  target_link_libraries(handlers PUBLIC daemon)
  target_compile_definitions(handlers PRIVATE LUMAREST_SERVICE_COMMANDS=1)
endif()
lumarest_test(NAME handlers-test SOURCES handlers/command-table-test.cpp DEPS handlers)
lumarest_test(NAME handlers-commands-test
  SOURCES handlers/route-commands-test.cpp handlers/acl-commands-test.cpp handlers/settings-commands-test.cpp
  DEPS handlers)
target_compile_definitions(handlers-commands-test PRIVATE
  LUMAREST_SCREENS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/screens/testdata")
