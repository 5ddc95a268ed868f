#include <fstream>
#include <sstream>

#include "intern/crypto/crypto.h"
#include "pkg/tlstunnel/internal.h"

namespace lumarest::tlstunnel::detail {

namespace {

constexpr std::size_t kMaxPemBytes = 1u << 20;

common::Result<std::string> ReadSmallFile(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return common::Error("reading " + path + ": " + ec.message(), common::ErrorKind::kNotExist);
  if (size > kMaxPemBytes) return common::Error("reading " + path + ": file too large", common::ErrorKind::kInvalid);
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error("reading " + path + ": cannot open", common::ErrorKind::kNotExist);
  std::string out(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The labels of the PEM blocks whose body decodes to a DER sequence, in order.
std::vector<std::string> PemLabels(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const auto labelStart = pos + kBegin.size();
    const auto labelEnd = text.find(kDashes, labelStart);
    if (labelEnd == std::string_view::npos) break;
    const std::string label(text.substr(labelStart, labelEnd - labelStart));
    const std::string end = std::string(kEnd) + label + std::string(kDashes);
    const auto bodyStart = labelEnd + kDashes.size();
    const auto bodyEnd = text.find(end, bodyStart);
    if (bodyEnd == std::string_view::npos) break;
    std::string body;
    for (char c : text.substr(bodyStart, bodyEnd - bodyStart))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
    auto der = crypto::Base64Decode(body);
    if (der.ok() && der->size() > 2 && (*der)[0] == 0x30) out.push_back(label);
    pos = bodyEnd + end.size();
  }
  return out;
}

}  // namespace

std::filesystem::file_time_type ModTime(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  return ec ? std::filesystem::file_time_type{} : t;
}

common::Result<netwk::TlsCertificate> LoadCertificate(const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadSmallFile(certFile);
  if (!cert.ok()) return cert.error();
  auto key = ReadSmallFile(keyFile);
  if (!key.ok()) return key.error();
  const auto certLabels = PemLabels(*cert);
  if (certLabels.empty() || certLabels.front() != "CERTIFICATE")
    return common::Error("tls certificate: " + certFile + " holds no PEM certificate", common::ErrorKind::kInvalid);
  // The key's text never goes into an error.
  const auto keyLabels = PemLabels(*key);
  const bool keyOk = keyLabels.size() == 1 && (keyLabels[0] == "PRIVATE KEY" || keyLabels[0] == "RSA PRIVATE KEY" ||
                                               keyLabels[0] == "EC PRIVATE KEY");
  if (!keyOk)
    return common::Error("tls certificate: " + keyFile + " holds no unencrypted PEM private key",
                         common::ErrorKind::kInvalid);
  return netwk::TlsCertificate{std::move(*cert), std::move(*key)};
}

CertCache::CertCache(std::string certFile, std::string keyFile, std::shared_ptr<common::Clock> clock)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), clock_(std::move(clock)) {}

common::Result<netwk::TlsCertificate> CertCache::Get() {
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  if (cert_ && checked_ && now - *checked_ < kCertRecheck) return *cert_;
  checked_ = now;
  const auto mod = std::max(ModTime(certFile_), ModTime(keyFile_));
  if (cert_ && mod == mod_) return *cert_;
  auto loaded = LoadCertificate(certFile_, keyFile_);
  if (!loaded.ok()) {
    if (cert_) return *cert_;
    return loaded.error();
  }
  cert_ = std::move(*loaded);
  mod_ = mod;
  return *cert_;
}

}  // namespace lumarest::tlstunnel::detail
