#pragma once
// Windows only: TLS streams on Schannel, a client's and a server's.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "intern/netwk/ws-socket.h"
#include "intern/netwk/ws.h"

namespace lumarest::netwk::wssock {

common::Result<std::unique_ptr<Stream>> SchannelClient(std::unique_ptr<Stream> tcp, const std::string& host, Deadline deadline);

using CertificateFunc = std::function<common::Result<TlsCertificate>(std::string_view serverName)>;

// TLS 1.2 server streams. Each handshake asks for the certificate with the server name of the
// client's hello ("" when it names none); the credentials of the last pair are reused while the
// callback keeps giving the same PEM texts. Keys live in memory only, never in a key store.
TlsServerWrap SchannelServer(CertificateFunc certificate);

// Loads the pair as a handshake would, for a check before serving.
common::Status CheckServerCertificate(const TlsCertificate& pair);

}  // namespace lumarest::netwk::wssock
