# The command table and the command handlers (included from cmd/lumarest/CMakeLists.txt).
lumarest_component(NAME handlers
  SOURCES handlers/route.cpp handlers/command-table.cpp handlers/informational.cpp
  DEPS common screens client)
# The service verbs run the service component's commands once that component is part of the build.
if(TARGET daemon AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/daemon/core/service-commands.h)
  target_link_libraries(handlers PUBLIC daemon)
  target_compile_definitions(handlers PRIVATE LUMAREST_SERVICE_COMMANDS=1)
endif()
lumarest_test(NAME handlers-test SOURCES handlers/command-table-test.cpp DEPS handlers)
