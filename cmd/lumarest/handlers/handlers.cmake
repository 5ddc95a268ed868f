# The command table and the command handlers (included from cmd/lumarest/CMakeLists.txt).
lumarest_component(NAME handlers
  SOURCES handlers/route.cpp handlers/command-table.cpp handlers/informational.cpp
    handlers/service-commands.cpp handlers/vdev-commands.cpp handlers/licenses.cpp
    handlers/login-commands.cpp handlers/task-commands.cpp
  LINUX_SOURCES handlers/links-linux.cpp
  WINDOWS_SOURCES handlers/links-windows.cpp
  DEPS common screens client daemon registry uuid util wireguard)
lumarest_test(NAME handlers-test SOURCES handlers/command-table-test.cpp handlers/service-commands-test.cpp
    handlers/vdev-commands-test.cpp handlers/informational-test.cpp
    handlers/login-task-commands-test.cpp
  DEPS handlers)
target_compile_definitions(handlers-test PRIVATE LUMAREST_SCREENS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/screens/testdata")
