# The command line's text screens (included from cmd/lumarest/CMakeLists.txt).
lumarest_component(NAME screens
  SOURCES screens/format.cpp screens/net.cpp screens/fetchers.cpp screens/status.cpp screens/usage.cpp
    screens/settings-mask.cpp screens/about.cpp screens/id-tables.cpp screens/wg-tables.cpp screens/device-lists.cpp
    screens/alerts.cpp
  DEPS common logging platform config models rpcclient rpctypes client util wireguard peerstate)
if(LUMAREST_WINDOWS)
  target_link_libraries(screens PUBLIC ws2_32 mswsock)
endif()
lumarest_test(NAME screens-test
  SOURCES screens/format-test.cpp screens/status-test.cpp screens/usage-test.cpp screens/fetchers-test.cpp
    screens/tables-test.cpp
  DEPS screens)
target_compile_definitions(screens-test PRIVATE LUMAREST_SCREENS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/screens/testdata")
