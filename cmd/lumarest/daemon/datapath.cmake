# The agent's datapath control: the proxy control and its state file, the tunnel-ID server and
# port rolling. Its own target so that the status methods can read the proxy without a cycle.
lumarest_component(NAME daemon-datapath
  SOURCES proxy-control.cpp proxy-state.cpp tunnel-id.cpp port-roll.cpp
  DEPS common logging platform config models atomic system netwk wireguard connproxy)
target_link_libraries(daemon PUBLIC daemon-datapath)
target_link_libraries(daemon-methods PUBLIC daemon-datapath)
# The silent-peer check needs receive time-outs, which Wine does not run out.
lumarest_test(NAME daemon-datapath-test
  SOURCES tunnel-id-test.cpp port-roll-test.cpp proxy-state-test.cpp proxy-control-test.cpp
  LINUX_SOURCES tunnel-id-silence-test.cpp
  DEPS daemon-datapath)
