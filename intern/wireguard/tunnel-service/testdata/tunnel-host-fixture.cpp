// The tunnel-service role's dispatcher, run from a console as a person would by mistake.
#include "intern/wireguard/tunnel-service/tunnel-service.h"

int main() {
  lumarest::tunnelservice::runTunnelService("abc");
  return 0;
}
