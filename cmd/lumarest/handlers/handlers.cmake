# The command table and the command handlers (included from cmd/lumarest/CMakeLists.txt).
lumarest_component(NAME handlers
  SOURCES handlers/route.cpp handlers/command-table.cpp handlers/informational.cpp
    handlers/output.cpp handlers/route-commands.cpp handlers/acl-commands.cpp handlers/settings-commands.cpp
    handlers/service-commands.cpp handlers/vdev-commands.cpp handlers/licenses.cpp
    handlers/login-commands.cpp handlers/task-commands.cpp handlers/upgrade.cpp
    handlers/doctor.cpp handlers/support-commands.cpp
    handlers/interrupt.cpp handlers/log-commands.cpp handlers/diagnostic-commands.cpp
  LINUX_SOURCES handlers/links-linux.cpp
  WINDOWS_SOURCES handlers/links-windows.cpp
  DEPS common screens client daemon registry uuid util wireguard accessctl relay netwk services release crypto doctor)
# The download server of a build whose registry names none.
set(LUMAREST_DEFAULT_DOWNLOAD_BASE "https://download.lumarest.net" CACHE STRING "Download server of the upgrade command")
set_property(SOURCE handlers/upgrade.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  LUMAREST_DEFAULT_DOWNLOAD_BASE="${LUMAREST_DEFAULT_DOWNLOAD_BASE}")
lumarest_test(NAME handlers-test SOURCES handlers/command-table-test.cpp handlers/service-commands-test.cpp
    handlers/vdev-commands-test.cpp handlers/informational-test.cpp
    handlers/login-task-commands-test.cpp handlers/support-commands-test.cpp handlers/doctor-test.cpp
  DEPS handlers)
target_compile_definitions(handlers-test PRIVATE LUMAREST_SCREENS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/screens/testdata")
lumarest_test(NAME handlers-commands-test
  SOURCES handlers/route-commands-test.cpp handlers/acl-commands-test.cpp handlers/settings-commands-test.cpp
    handlers/upgrade-base-test.cpp
  # Against a local download server (POSIX sockets); the decisions are in release-test on both.
  LINUX_SOURCES handlers/upgrade-test.cpp
  DEPS handlers)
target_compile_definitions(handlers-commands-test PRIVATE
  LUMAREST_SCREENS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/screens/testdata")
lumarest_test(NAME handlers-diag-test
  SOURCES handlers/log-commands-test.cpp handlers/alert-screens-test.cpp handlers/diagnostic-commands-test.cpp
  DEPS handlers)
target_compile_definitions(handlers-diag-test PRIVATE LUMAREST_SCREENS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/screens/testdata")
