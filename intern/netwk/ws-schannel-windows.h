#pragma once
// Windows only: TLS streams on Schannel, a client's and a server's.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "intern/netwk/ws-socket.h"
#include "intern/netwk/ws.h"

namespace lumarest::netwk::wssock {

common::Result<std::unique_ptr<Stream>> SchannelClient(std::unique_ptr<Stream> tcp, const std::string& host, Deadline deadline);

using CertificateFunc = std::function<common::Result<TlsCertificate>(std::string_view serverName)>;

// TLS 1.2 server streams. Each handshake asks for the certificate with the server name of the
// client's hello ("" when it names none); the credentials of the last pair are reused while the
// callback keeps giving the same PEM texts. Each key is held in the system's key store under a
// name of this process until its credentials are released (in memory where the store refuses
// it); the first call removes such keys left by runs of the program that have ended.
TlsServerWrap SchannelServer(CertificateFunc certificate);

// Loads the pair as a handshake would, for a check before serving.
common::Status CheckServerCertificate(const TlsCertificate& pair);

// Tests: the names of this process's server keys now in the key store; an error where the
// store cannot list its keys.
common::Result<std::vector<std::string>> OwnServerKeysForTest();

}  // namespace lumarest::netwk::wssock
