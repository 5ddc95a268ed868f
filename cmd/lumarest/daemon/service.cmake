# The agent service: service program, start-up, main loop and sync, service-manager operations.
# The registry and service-manager files of the platform layer are built here as their own target.
set(_plat ${PROJECT_SOURCE_DIR}/intern/platform)
lumarest_component(NAME platform-services
  SOURCES ${_plat}/registry-common.cpp ${_plat}/service-manager-common.cpp
  LINUX_SOURCES ${_plat}/registry-linux.cpp ${_plat}/service-manager-linux.cpp
  WINDOWS_SOURCES ${_plat}/registry-windows.cpp ${_plat}/service-manager-windows.cpp
  DEPS common platform)
if(LUMAREST_WINDOWS)
  target_link_libraries(platform-services PUBLIC advapi32)
endif()
lumarest_test(NAME platform-services-test
  SOURCES ${_plat}/registry-test.cpp ${_plat}/service-manager-test.cpp
  DEPS platform-services)

lumarest_component(NAME daemon
  SOURCES service.cpp sync.cpp service-ops.cpp service-commands.cpp machine-path.cpp neighbours.cpp
  LINUX_SOURCES instance-check-linux.cpp
  WINDOWS_SOURCES instance-check-windows.cpp
  DEPS common logging platform platform-services config models rpcclient daemon-rpc daemon-download daemon-methods syncslot wireguard)
if(LUMAREST_WINDOWS)
  target_link_libraries(daemon PUBLIC ws2_32)
endif()
lumarest_test(NAME daemon-test
  SOURCES sync-test.cpp service-test.cpp service-ops-test.cpp machine-path-test.cpp
  DEPS daemon rpctypes)
