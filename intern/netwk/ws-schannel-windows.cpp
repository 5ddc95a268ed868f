// TLS client streams on Schannel for wss. The system checks the chain and the host name, as
// the HTTP client's requests are checked; a test root replaces the system's trust list only
// in tests.
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstring>
#include <mutex>

#include "intern/netwk/http-client.h"
#include "intern/netwk/ws-schannel-windows.h"
#include "intern/platform/wide.h"

namespace lumarest::netwk::wssock {

namespace {

constexpr std::size_t kMaxRecord = 16384 + 2048;
constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

common::Error SecError(const char* step, SECURITY_STATUS s) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(s));
  return common::Error(std::string(step) + ": schannel error " + hex);
}

// The leaf must be issued by the test root, current, and name the host.
common::Status CheckAgainstTestRoot(CtxtHandle* ctx, const std::string& der, const std::string& host) {
  PCCERT_CONTEXT leaf = nullptr;
  if (QueryContextAttributesW(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK || !leaf)
    return common::Error("no server certificate");
  PCCERT_CONTEXT root = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  bool ok = root && CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                      const_cast<CERT_CONTEXT*>(leaf), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                      const_cast<CERT_CONTEXT*>(root), 0, nullptr);
  ok = ok && CertVerifyTimeValidity(nullptr, leaf->pCertInfo) == 0;
  wchar_t name[256] = {0};
  CertGetNameStringW(leaf, CERT_NAME_DNS_TYPE, 0, nullptr, name, 256);
  ok = ok && platform::Narrow(name) == host;
  if (root) CertFreeCertificateContext(root);
  CertFreeCertificateContext(leaf);
  if (!ok) return common::Error("server certificate is not trusted for " + host);
  return {};
}

class SchannelStream : public Stream {
 public:
  explicit SchannelStream(std::unique_ptr<Stream> tcp) : tcp_(std::move(tcp)) {
    SecInvalidateHandle(&cred_);
    SecInvalidateHandle(&ctx_);
  }
  ~SchannelStream() override {
    if (SecIsValidHandle(&ctx_)) DeleteSecurityContext(&ctx_);
    if (SecIsValidHandle(&cred_)) FreeCredentialsHandle(&cred_);
  }

  common::Status Handshake(const std::string& host, Deadline deadline) {
    const std::string testRoot = TrustedRootForTest();
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    sc.dwFlags = SCH_CRED_NO_DEFAULT_CREDS |
                 (testRoot.empty() ? SCH_CRED_AUTO_CRED_VALIDATION : SCH_CRED_MANUAL_CRED_VALIDATION);
    auto s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &sc,
                                       nullptr, nullptr, &cred_, nullptr);
    if (s != SEC_E_OK) return SecError("credentials", s);
    std::wstring target = platform::Widen(host);
    bool first = true;
    char buf[kMaxRecord];
    while (true) {
      SecBuffer in[2] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
      DWORD got = 0;
      s = InitializeSecurityContextW(&cred_, first ? nullptr : &ctx_, target.data(), kRequest, 0, 0,
                                     first ? nullptr : &inDesc, 0, first ? &ctx_ : nullptr, &outDesc, &got, nullptr);
      first = false;
      if (out[0].cbBuffer && out[0].pvBuffer) {
        auto st = tcp_->Write(std::string_view(static_cast<char*>(out[0].pvBuffer), out[0].cbBuffer), deadline);
        FreeContextBuffer(out[0].pvBuffer);
        if (!st.ok()) return st;
      }
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        if (auto st = ReadMore(buf, deadline); !st.ok()) return st;
        continue;
      }
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
        incoming_ = incoming_.substr(incoming_.size() - in[1].cbBuffer);
      else if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)
        incoming_.clear();
      if (s == SEC_E_OK) break;
      if (s != SEC_I_CONTINUE_NEEDED) return SecError("handshake", s);
      if (incoming_.empty())
        if (auto st = ReadMore(buf, deadline); !st.ok()) return st;
    }
    if (!testRoot.empty())
      if (auto st = CheckAgainstTestRoot(&ctx_, testRoot, host); !st.ok()) return st;
    s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (s != SEC_E_OK) return SecError("stream sizes", s);
    return {};
  }

  common::Result<std::size_t> Read(char* buffer, std::size_t size, Deadline deadline) override {
    char buf[kMaxRecord];
    while (plain_.empty()) {
      if (ended_) return std::size_t{0};
      if (!incoming_.empty()) {
        auto st = Decrypt();
        if (!st.ok()) return st.error();
        if (!plain_.empty() || ended_) continue;
      }
      auto n = tcp_->Read(buf, sizeof buf, deadline);
      if (!n.ok()) return n.error();
      if (*n == 0) return std::size_t{0};
      incoming_.append(buf, *n);
    }
    const auto n = std::min(size, plain_.size());
    std::memcpy(buffer, plain_.data(), n);
    plain_.erase(0, n);
    return n;
  }

  common::Status Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      const auto n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), n);
      SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                        {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS s;
      {
        std::lock_guard lock(sspiMu_);
        s = EncryptMessage(&ctx_, 0, &desc, 0);
      }
      if (s != SEC_E_OK) return SecError("encrypt", s);
      record.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
      if (auto st = tcp_->Write(record, deadline); !st.ok()) return st;
      data.remove_prefix(n);
    }
    return {};
  }

  void ShutdownSend() override { tcp_->ShutdownSend(); }
  void Abort() override { tcp_->Abort(); }

 private:
  common::Status ReadMore(char* buf, Deadline deadline) {
    if (incoming_.size() > 4 * kMaxRecord) return common::Error("handshake: record too large");
    auto n = tcp_->Read(buf, kMaxRecord, deadline);
    if (!n.ok()) return n.error();
    if (*n == 0) return common::Error("handshake: connection closed", common::ErrorKind::kClosed);
    incoming_.append(buf, *n);
    return {};
  }

  // Decrypts the records in incoming_ into plain_; an incomplete record waits for more bytes.
  common::Status Decrypt() {
    while (!incoming_.empty()) {
      SecBuffer b[4] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS s;
      {
        std::lock_guard lock(sspiMu_);
        s = DecryptMessage(&ctx_, &desc, 0, nullptr);
      }
      if (s == SEC_E_INCOMPLETE_MESSAGE) {
        if (incoming_.size() > 4 * kMaxRecord) return common::Error("read: record too large");
        return {};
      }
      if (s == SEC_I_CONTEXT_EXPIRED) {
        ended_ = true;
        incoming_.clear();
        return {};
      }
      if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE) return SecError("decrypt", s);
      std::string extra;
      for (auto& x : b) {
        if (x.BufferType == SECBUFFER_DATA) plain_.append(static_cast<char*>(x.pvBuffer), x.cbBuffer);
        if (x.BufferType == SECBUFFER_EXTRA) extra.assign(static_cast<char*>(x.pvBuffer), x.cbBuffer);
      }
      incoming_ = std::move(extra);
      // A renegotiation or a post-handshake message is not taken up.
      if (s == SEC_I_RENEGOTIATE) return common::Error("read: the server asked to renegotiate");
    }
    return {};
  }

  std::unique_ptr<Stream> tcp_;
  CredHandle cred_;
  CtxtHandle ctx_;
  SecPkgContext_StreamSizes sizes_{};
  std::mutex sspiMu_;     // Encrypt and Decrypt share the context
  std::string incoming_;  // reader only after the handshake
  std::string plain_;
  bool ended_ = false;
};

}  // namespace

common::Result<std::unique_ptr<Stream>> SchannelClient(std::unique_ptr<Stream> tcp, const std::string& host, Deadline deadline) {
  auto s = std::make_unique<SchannelStream>(std::move(tcp));
  if (auto st = s->Handshake(host, deadline); !st.ok()) return st.error();
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace lumarest::netwk::wssock
