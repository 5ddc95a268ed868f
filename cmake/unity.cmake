# Unity builds (LUMAREST_UNITY): a target's sources compiled a batch at a time, so that the large
# headers are parsed once per batch instead of once per file: about a third less compile time.
# The files below keep file-local names (fakes, constants, helpers) that a neighbour in the same
# target also defines; they are compiled on their own. A new clash shows as a redefinition error in
# a unity build only (or, on Windows, as a name that <windows.h> renames): add the later file here.
# The heaviest files (the network stack's clients and servers) are here as well: in one batch they
# took longer than apart, and without the parallelism.
set(_lumarest_unity_alone
  cmd/lumarest/daemon/account/account-deps.cpp
  cmd/lumarest/daemon/account/device-settings-test.cpp
  cmd/lumarest/daemon/account/identity.cpp
  cmd/lumarest/daemon/account/login.cpp
  cmd/lumarest/daemon/account/server-commands.cpp
  cmd/lumarest/daemon/connection/special-peers.cpp
  cmd/lumarest/daemon/core/service-ops-test.cpp
  cmd/lumarest/daemon/core/sync.cpp
  cmd/lumarest/daemon/datapath/proxy-control-test.cpp
  cmd/lumarest/daemon/datapath/proxy-state-test.cpp
  cmd/lumarest/daemon/datapath/proxy-state.cpp
  cmd/lumarest/daemon/datapath/tunnel-id-check.cpp
  cmd/lumarest/daemon/datapath/tunnel-id-silence-test.cpp
  cmd/lumarest/daemon/datapath/tunnel-id.cpp
  cmd/lumarest/daemon/download/config-apply.cpp
  cmd/lumarest/daemon/methods/diagnostics.cpp
  cmd/lumarest/daemon/methods/reachability.cpp
  cmd/lumarest/daemon/methods/settings.cpp
  cmd/lumarest/daemon/methods/tunnel-control.cpp
  cmd/lumarest/daemon/rpc/rpc-server.cpp
  cmd/lumarest/daemon/vdev/reconcile.cpp
  cmd/lumarest/daemon/vdev/vdev-methods.cpp
  cmd/lumarest/handlers/acl-commands.cpp
  cmd/lumarest/handlers/diagnostic-commands.cpp
  cmd/lumarest/handlers/doctor-test.cpp
  cmd/lumarest/handlers/doctor.cpp
  cmd/lumarest/handlers/informational.cpp
  cmd/lumarest/handlers/log-commands.cpp
  cmd/lumarest/handlers/login-commands.cpp
  cmd/lumarest/handlers/route-commands.cpp
  cmd/lumarest/handlers/service-commands.cpp
  cmd/lumarest/handlers/settings-commands.cpp
  cmd/lumarest/handlers/support-commands.cpp
  cmd/lumarest/handlers/task-commands.cpp
  cmd/lumarest/handlers/vdev-commands.cpp
  cmd/lumarest/screens/about.cpp
  cmd/lumarest/screens/alerts.cpp
  intern/apiserver/api-server.cpp
  intern/client/install-env.cpp
  intern/client/tasks.cpp
  intern/firewall/firewall.cpp
  intern/models/exchange-records-test.cpp
  intern/models/vdevices.cpp
  intern/netwk/http-client-common.cpp
  intern/netwk/http-client-linux.cpp
  intern/netwk/http-server-beast.cpp
  intern/netwk/ws-client-linux.cpp
  intern/netwk/ws-frame-test.cpp
  intern/netwk/ws-frame.cpp
  intern/netwk/ws-schannel-windows-test.cpp
  intern/netwk/ws-server-linux.cpp
  intern/netwk/ws-test.cpp
  intern/peerstate/webhooks.cpp
  intern/platform/file-linux.cpp
  intern/platform/file-windows.cpp
  intern/platform/pipe-linux.cpp
  intern/platform/service-manager-linux.cpp
  intern/platform/tcp-stream-linux.cpp
  intern/platform/tcp-stream-test.cpp
  intern/relay/stopgap.cpp
  intern/signal/conntest.cpp
  intern/signal/peers.cpp
  intern/signal/signal.cpp
  intern/windivfw/acl.cpp
  intern/windivfw/gateway-test.cpp
  intern/windivfw/vdev-test.cpp
  intern/wireguard/all-traffic-test.cpp
  intern/wireguard/all-traffic.cpp
  intern/wireguard/bypass.cpp
  intern/wireguard/device-ops-test.cpp
  intern/wireguard/device-ops.cpp
  intern/wireguard/host-net-clock-test.cpp
  intern/wireguard/host-net-clock.cpp
  intern/wireguard/host-net-portal.cpp
  intern/wireguard/host-net-query-test.cpp
  intern/wireguard/host-net-query.cpp
  intern/wireguard/peer-cache-test.cpp
  intern/wireguard/routes-test.cpp
  intern/wireguard/routes.cpp
  intern/wireguard/tunnel.cpp
  pkg/connproxy/loop-test.cpp
  pkg/connproxy/proxy-test.cpp
  pkg/connproxy/takeover-test.cpp
  pkg/tlstunnel/endpoint-test.cpp
  pkg/tlstunnel/server.cpp
)

function(_lumarest_all_dirs _dir _out)
  get_property(_subs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
  set(_all ${_dir})
  foreach(_sub IN LISTS _subs)
    _lumarest_all_dirs(${_sub} _more)
    list(APPEND _all ${_more})
  endforeach()
  set(${_out} ${_all} PARENT_SCOPE)
endfunction()

# Source properties belong to the folder whose list adds the file, and lists add files of other
# folders: the property is set in every folder.
function(lumarest_unity_exclusions)
  _lumarest_all_dirs(${PROJECT_SOURCE_DIR} _dirs)
  list(TRANSFORM _lumarest_unity_alone PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _files)
  set_source_files_properties(${_files} DIRECTORY ${_dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
