# The agent's status request methods (included from daemon/CMakeLists.txt).
lumarest_component(NAME daemon-methods
  SOURCES methods-sources.cpp methods-device.cpp methods-state.cpp methods-views.cpp
  DEPS common logging config models rpcclient rpctypes client peer daemon-rpc wireguard)
lumarest_test(NAME daemon-methods-test
  SOURCES methods-state-test.cpp methods-views-test.cpp
  DEPS daemon-methods daemon-rpc rpcclient)
