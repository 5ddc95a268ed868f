# The agent service: service program, start-up, main loop and sync, service-manager operations.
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
