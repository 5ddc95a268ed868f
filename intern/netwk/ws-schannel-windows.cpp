// TLS streams on Schannel for wss. A client's: the system checks the chain and the host name,
// as the HTTP client's requests are checked; a test root replaces the system's trust list only
// in tests. A server's: the PEM pair is decoded here and its key imported as a named CNG key of
// the software key store, the form Windows' Schannel (which runs in the system's security
// process) is known to take for servers; it is deleted when its credentials go. Where the store
// refuses it (Wine), the key is held in memory: RSA in a verify-context legacy provider, P-256 as
// an unnamed CNG key; Windows is reported to refuse those (SEC_E_NO_CREDENTIALS).
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <ncrypt.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "intern/logging/logging.h"
#include "intern/netwk/http-client.h"
#include "intern/netwk/tls-decode.h"
#include "intern/netwk/ws-schannel-windows.h"
#include "intern/platform/platform.h"
#include "intern/platform/wide.h"

namespace lumarest::netwk::wssock {

namespace {

constexpr std::size_t kMaxRecord = 16384 + 2048;
constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;
constexpr DWORD kServerRequest = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                                 ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM | ASC_REQ_EXTENDED_ERROR;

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

// A TLS stream once the handshake is done; the client and the server differ only in it.
// Wine's Schannel (8.0) takes server credentials but answers AcceptSecurityContext so.
common::Error NoServerSide() { return common::Error("schannel: this system has no TLS server side"); }

common::Error KeyError(std::string what) { return common::Error("private key: " + what, common::ErrorKind::kInvalid); }

// Big-endian bytes as the little-endian field of a key blob of the given width.
void AppendLittleEndian(std::string& blob, const std::string& bigEndian, std::size_t width) {
  const std::size_t at = blob.size();
  blob.append(width, '\0');
  for (std::size_t i = 0; i < bigEndian.size(); ++i) blob[at + i] = bigEndian[bigEndian.size() - 1 - i];
}

struct WipedBlob {
  std::string bytes;
  ~WipedBlob() { WipeString(bytes); }
};

std::string StripZeros(std::string s) {
  s.erase(0, std::min(s.find_first_not_of('\0'), s.size()));
  return s;
}

std::string Hex(unsigned long v) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", v);
  return hex;
}

constexpr std::wstring_view kKeyPrefix = L"lumarest-tls-";
constexpr int kMaxListedKeys = 10000;

// The service keeps its keys in the machine's store; any other run in its user's.
bool MachineKeys() {
  static const bool machine = [] {
    auto s = platform::StartedByServiceManager();
    return s.ok() && *s;
  }();
  return machine;
}
DWORD StoreFlags(bool machine) { return NCRYPT_SILENT_FLAG | (machine ? NCRYPT_MACHINE_KEY_FLAG : 0); }

// The process that named a key "lumarest-tls-<pid>-<random>"; 0 for any other name.
DWORD KeyOwner(std::wstring_view name) {
  if (!name.starts_with(kKeyPrefix)) return 0;
  name.remove_prefix(kKeyPrefix.size());
  DWORD pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && i < 10 && name[i] >= L'0' && name[i] <= L'9'; ++i) pid = pid * 10 + (name[i] - L'0');
  return i > 0 && i < name.size() && name[i] == L'-' ? pid : 0;
}

// Another user's process cannot be opened: it counts as running.
bool ProcessRunning(DWORD pid) {
  if (pid == GetCurrentProcessId()) return true;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// The names of this program's keys in the store; an error when the store cannot list them.
common::Result<std::vector<std::wstring>> ListTlsKeys(bool machine) {
  NCRYPT_PROV_HANDLE prov = 0;
  auto s = NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0);
  if (s != ERROR_SUCCESS) return common::Error("key store: not opened (" + Hex(s) + ")");
  std::vector<std::wstring> names;
  void* state = nullptr;
  for (int i = 0; i < kMaxListedKeys; ++i) {
    NCryptKeyName* item = nullptr;
    s = NCryptEnumKeys(prov, nullptr, &item, &state, StoreFlags(machine));
    if (s != ERROR_SUCCESS) break;
    if (item->pszName && std::wstring_view(item->pszName).starts_with(kKeyPrefix)) names.emplace_back(item->pszName);
    NCryptFreeBuffer(item);
  }
  if (state) NCryptFreeBuffer(state);
  NCryptFreeObject(prov);
  if (s != ERROR_SUCCESS && s != static_cast<SECURITY_STATUS>(NTE_NO_MORE_ITEMS))
    return common::Error("key store: not listed (" + Hex(s) + ")");
  return names;
}

// Keys left by runs that ended without releasing them (a crash, a power cut).
void RemoveStaleKeys(bool machine) {
  auto names = ListTlsKeys(machine);
  if (!names.ok()) {
    logging::Debugf("netwk", "TLS keys of earlier runs not looked for: {}", names.error().Message());
    return;
  }
  NCRYPT_PROV_HANDLE prov = 0;
  if (NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS) return;
  int removed = 0;
  for (const auto& name : *names) {
    const DWORD owner = KeyOwner(name);
    if (owner == 0 || ProcessRunning(owner)) continue;
    NCRYPT_KEY_HANDLE key = 0;
    if (NCryptOpenKey(prov, &key, name.c_str(), 0, StoreFlags(machine)) != ERROR_SUCCESS) continue;
    if (NCryptDeleteKey(key, NCRYPT_SILENT_FLAG) == ERROR_SUCCESS)
      ++removed;
    else
      NCryptFreeObject(key);
  }
  NCryptFreeObject(prov);
  if (removed > 0) logging::Debugf("netwk", "removed {} TLS keys of earlier runs", removed);
}

// A key in the software key store under a name of this process, deleted with its credentials.
// The store keeps it DPAPI-protected, the system's own place for keys (unlike the PEM file).
struct NamedKey {
  NCRYPT_KEY_HANDLE key = 0;
  std::wstring name;
  NamedKey() = default;
  ~NamedKey() {
    if (key && NCryptDeleteKey(key, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS) NCryptFreeObject(key);
  }
  NamedKey(const NamedKey&) = delete;
  NamedKey& operator=(const NamedKey&) = delete;
};

// The key under a fresh name, not exportable, found by Schannel through the certificate.
common::Result<std::unique_ptr<NamedKey>> ImportNamed(const wchar_t* blobType, WipedBlob& blob, PCCERT_CONTEXT leaf) {
  const bool machine = MachineKeys();
  unsigned char random[8];
  if (auto st = platform::RandomBytes(random, sizeof random); !st.ok()) return st.error();
  std::wstring name(kKeyPrefix);
  name += std::to_wstring(GetCurrentProcessId()) + L'-';
  for (unsigned char c : random) {
    name += L"0123456789abcdef"[c >> 4];
    name += L"0123456789abcdef"[c & 15];
  }
  NCRYPT_PROV_HANDLE prov = 0;
  auto s = NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0);
  if (s != ERROR_SUCCESS) return common::Error("key store: not opened (" + Hex(s) + ")");
  NCryptBuffer nameBuffer{static_cast<ULONG>((name.size() + 1) * sizeof(wchar_t)), NCRYPTBUFFER_PKCS_KEY_NAME, name.data()};
  NCryptBufferDesc params{NCRYPTBUFFER_VERSION, 1, &nameBuffer};
  NCRYPT_KEY_HANDLE key = 0;
  s = NCryptImportKey(prov, 0, blobType, &params, &key, reinterpret_cast<BYTE*>(blob.bytes.data()),
                      static_cast<DWORD>(blob.bytes.size()),
                      NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG | StoreFlags(machine));
  NCryptFreeObject(prov);
  if (s != ERROR_SUCCESS) return common::Error("key store: import refused (" + Hex(s) + ")");
  DWORD policy = 0;
  s = NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<BYTE*>(&policy), sizeof policy,
                        NCRYPT_PERSIST_FLAG | NCRYPT_SILENT_FLAG);
  if (s == ERROR_SUCCESS) s = NCryptFinalizeKey(key, NCRYPT_SILENT_FLAG);
  if (s != ERROR_SUCCESS) {
    NCryptFreeObject(key);
    return common::Error("key store: key not stored (" + Hex(s) + ")");
  }
  auto named = std::make_unique<NamedKey>();
  named->key = key;
  named->name = std::move(name);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = named->name.data();
  info.pwszProvName = const_cast<wchar_t*>(MS_KEY_STORAGE_PROVIDER);
  info.dwProvType = 0;  // a CNG provider
  info.dwFlags = machine ? CRYPT_MACHINE_KEYSET : 0;
  info.dwKeySpec = 0;
  if (!CertSetCertificateContextProperty(leaf, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return common::Error("key store: key not attached (error " + std::to_string(GetLastError()) + ")");
  logging::Debugf("netwk", "TLS key held in the {} key store", machine ? "machine's" : "user's");
  return named;
}

void InMemory(const char* kind, const std::string& why) {
  logging::Debugf("netwk", "TLS key held in memory ({}; {})", kind, why);
}

common::Status ImportRsa(const RsaPrivateKey& k, PCCERT_CONTEXT leaf, std::unique_ptr<NamedKey>& named) {
  const auto& spki = leaf->pCertInfo->SubjectPublicKeyInfo;
  if (std::strcmp(spki.Algorithm.pszObjId, szOID_RSA_RSA) != 0) return KeyError("an RSA key for a certificate that is not RSA");
  BYTE* pub = nullptr;
  DWORD pubLen = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, spki.PublicKey.pbData, spki.PublicKey.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &pub, &pubLen))
    return common::Error("certificate: unreadable RSA public key", common::ErrorKind::kInvalid);
  std::string modulus;
  if (pubLen >= sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) {
    const auto* rsa = reinterpret_cast<const RSAPUBKEY*>(pub + sizeof(BLOBHEADER));
    const std::size_t n = std::min<std::size_t>(rsa->bitlen / 8, pubLen - sizeof(BLOBHEADER) - sizeof(RSAPUBKEY));
    const auto* le = reinterpret_cast<const char*>(pub + sizeof(BLOBHEADER) + sizeof(RSAPUBKEY));
    modulus.assign(le, n);
    std::reverse(modulus.begin(), modulus.end());
  }
  LocalFree(pub);
  if (StripZeros(modulus) != k.n) return KeyError("does not match the certificate");

  const std::size_t width = (k.n.size() + 1) / 2 * 2, half = width / 2;
  if (k.n.empty() || k.e.empty() || k.p.size() > half || k.q.size() > half || k.dp.size() > half ||
      k.dq.size() > half || k.qinv.size() > half || k.d.size() > width || k.e.size() > 4)
    return KeyError("RSA key of a form the system does not import");
  std::string why;
  {
    // Big-endian fields, the primes padded to half the modulus.
    WipedBlob cng;
    const auto bits = static_cast<ULONG>((k.n.size() - 1) * 8 + std::bit_width(static_cast<unsigned>(static_cast<std::uint8_t>(k.n[0]))));
    BCRYPT_RSAKEY_BLOB h{BCRYPT_RSAPRIVATE_MAGIC, bits, static_cast<ULONG>(k.e.size()), static_cast<ULONG>(k.n.size()),
                         static_cast<ULONG>(half), static_cast<ULONG>(half)};
    cng.bytes.reserve(sizeof h + k.e.size() + k.n.size() + 2 * half);
    cng.bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
    cng.bytes.append(k.e);
    cng.bytes.append(k.n);
    for (const auto* f : {&k.p, &k.q}) {
      cng.bytes.append(half - f->size(), '\0');
      cng.bytes.append(*f);
    }
    auto stored = ImportNamed(BCRYPT_RSAPRIVATE_BLOB, cng, leaf);
    if (stored.ok()) {
      named = std::move(*stored);
      return {};
    }
    why = stored.error().Message();
  }
  DWORD e = 0;
  for (char c : k.e) e = (e << 8) | static_cast<std::uint8_t>(c);
  WipedBlob blob;
  blob.bytes.reserve(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + width * 2 + half * 5);
  BLOBHEADER h{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
  RSAPUBKEY r{0x32415352 /* "RSA2" */, static_cast<DWORD>(width * 8), e};
  blob.bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
  blob.bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  AppendLittleEndian(blob.bytes, k.n, width);
  for (const auto* f : {&k.p, &k.q, &k.dp, &k.dq, &k.qinv}) AppendLittleEndian(blob.bytes, *f, half);
  AppendLittleEndian(blob.bytes, k.d, width);

  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return common::Error("private key: no RSA provider (error " + std::to_string(GetLastError()) + ")");
  HCRYPTKEY key = 0;
  if (!CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.bytes.data()), static_cast<DWORD>(blob.bytes.size()), 0,
                      0, &key)) {
    const auto err = GetLastError();
    CryptReleaseContext(prov, 0);
    return KeyError("the system refused the RSA key (error " + std::to_string(err) + ")");
  }
  CryptDestroyKey(key);
  CERT_KEY_CONTEXT kc{sizeof kc, {prov}, AT_KEYEXCHANGE};
  // The certificate owns the provider from here on.
  if (!CertSetCertificateContextProperty(leaf, CERT_KEY_CONTEXT_PROP_ID, 0, &kc)) {
    CryptReleaseContext(prov, 0);
    return KeyError("could not attach the key to the certificate");
  }
  InMemory("RSA", why);
  return {};
}

common::Status ImportEc(const EcP256PrivateKey& k, PCCERT_CONTEXT leaf, std::unique_ptr<NamedKey>& named) {
  const auto& spki = leaf->pCertInfo->SubjectPublicKeyInfo;
  if (std::strcmp(spki.Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0 || spki.PublicKey.cbData != 65 ||
      spki.PublicKey.pbData[0] != 0x04)
    return KeyError("a P-256 key for a certificate that is not P-256");
  const std::string point(reinterpret_cast<const char*>(spki.PublicKey.pbData + 1), 64);
  if (!k.x.empty() && k.x + k.y != point) return KeyError("does not match the certificate");
  WipedBlob blob;
  blob.bytes.reserve(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  BCRYPT_ECCKEY_BLOB h{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
  blob.bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
  blob.bytes.append(point);
  blob.bytes.append(k.d);
  auto stored = ImportNamed(BCRYPT_ECCPRIVATE_BLOB, blob, leaf);
  if (stored.ok()) {
    named = std::move(*stored);
    return {};
  }
  NCRYPT_PROV_HANDLE prov = 0;
  auto s = NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0);
  if (s != ERROR_SUCCESS) return common::Error("private key: no key storage provider (" + std::to_string(s) + ")");
  NCRYPT_KEY_HANDLE key = 0;
  // No name: the key is never persisted.
  s = NCryptImportKey(prov, 0, BCRYPT_ECCPRIVATE_BLOB, nullptr, &key,
                      reinterpret_cast<BYTE*>(blob.bytes.data()), static_cast<DWORD>(blob.bytes.size()), NCRYPT_SILENT_FLAG);
  NCryptFreeObject(prov);
  if (s != ERROR_SUCCESS) return KeyError("the system refused the P-256 key (" + Hex(s) + ")");
  if (!CertSetCertificateContextProperty(leaf, CERT_NCRYPT_KEY_HANDLE_PROP_ID, 0, &key)) {
    NCryptFreeObject(key);
    return KeyError("could not attach the key to the certificate");
  }
  InMemory("P-256", stored.error().Message());
  return {};
}

// A certificate chain with its key and the credentials made of them, shared by the handshakes
// that use them; the last of them frees it, the named key after all that used it.
struct ServerCredential {
  std::unique_ptr<NamedKey> named;
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT leaf = nullptr;
  CredHandle cred;
  ServerCredential() { SecInvalidateHandle(&cred); }
  ~ServerCredential() {
    if (SecIsValidHandle(&cred)) FreeCredentialsHandle(&cred);
    if (leaf) CertFreeCertificateContext(leaf);
    if (store) CertCloseStore(store, 0);
  }
  ServerCredential(const ServerCredential&) = delete;
  ServerCredential& operator=(const ServerCredential&) = delete;
};

common::Result<std::shared_ptr<const ServerCredential>> LoadCredential(const TlsCertificate& pair) {
  auto certs = DecodePemCertificates(pair.certificatePem);
  if (!certs.ok()) return certs.error();
  auto key = DecodePemPrivateKey(pair.privateKeyPem);
  if (!key.ok()) return key.error();
  auto c = std::make_shared<ServerCredential>();
  // The chain's other certificates go with the leaf, so that the handshake can send them.
  c->store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!c->store) return common::Error("certificate: no memory store");
  for (std::size_t i = 0; i < certs->size(); ++i) {
    const auto& der = (*certs)[i];
    if (!CertAddEncodedCertificateToStore(c->store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, i == 0 ? &c->leaf : nullptr))
      return common::Error("certificate: not a certificate", common::ErrorKind::kInvalid);
  }
  auto st = key->rsa ? ImportRsa(*key->rsa, c->leaf, c->named) : ImportEc(*key->ec, c->leaf, c->named);
  if (!st.ok()) return st.error();
  SCHANNEL_CRED sc{};
  sc.dwVersion = SCHANNEL_CRED_VERSION;
  sc.cCreds = 1;
  sc.paCred = &c->leaf;
  sc.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
  auto s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND, nullptr, &sc,
                                     nullptr, nullptr, &c->cred, nullptr);
  if (s != SEC_E_OK) {
    SecInvalidateHandle(&c->cred);
    // Reported of Windows' Schannel for keys that no key store holds.
    if (s == SEC_E_NO_CREDENTIALS && !c->named)
      return common::Error("server credentials: the system refused a key held in memory only (SEC_E_NO_CREDENTIALS)");
    return SecError("server credentials", s);
  }
  return std::shared_ptr<const ServerCredential>(std::move(c));
}

// The credentials of the last pair the callback gave.
struct CredentialCache {
  std::mutex mu;
  std::string certPem, keyPem;
  std::shared_ptr<const ServerCredential> cred;
  ~CredentialCache() { WipeString(keyPem); }

  common::Result<std::shared_ptr<const ServerCredential>> Get(const TlsCertificate& pair) {
    std::lock_guard lock(mu);
    if (cred && pair.certificatePem == certPem && pair.privateKeyPem == keyPem) return cred;
    auto fresh = LoadCredential(pair);
    if (!fresh.ok()) return fresh.error();
    cred = *fresh;
    certPem = pair.certificatePem;
    WipeString(keyPem);
    keyPem = pair.privateKeyPem;
    return cred;
  }
};

class SchannelStream : public ServerTlsStream {
 public:
  explicit SchannelStream(std::unique_ptr<Stream> tcp) : tcp_(std::move(tcp)) {
    SecInvalidateHandle(&cred_);
    SecInvalidateHandle(&ctx_);
  }
  ~SchannelStream() override {
    if (SecIsValidHandle(&ctx_)) DeleteSecurityContext(&ctx_);
    if (SecIsValidHandle(&cred_) && ownsCred_) FreeCredentialsHandle(&cred_);
  }

  common::Status ClientHandshake(const std::string& host, Deadline deadline) {
    const std::string testRoot = TrustedRootForTest();
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    sc.dwFlags = SCH_CRED_NO_DEFAULT_CREDS |
                 (testRoot.empty() ? SCH_CRED_AUTO_CRED_VALIDATION : SCH_CRED_MANUAL_CRED_VALIDATION);
    auto s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &sc,
                                       nullptr, nullptr, &cred_, nullptr);
    if (s != SEC_E_OK) return SecError("credentials", s);
    ownsCred_ = true;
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
    return ReadSizes();
  }

  // The server's side: the hello is read first, for its server name.
  void SetServer(CertificateFunc certificate, std::shared_ptr<CredentialCache> cache) {
    certificate_ = std::move(certificate);
    cache_ = std::move(cache);
  }
  common::Status Handshake(Deadline deadline) override;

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
    std::lock_guard sending(sendMu_);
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

  // A close alert first when no write is under way (a blocked writer must not hold this up).
  void ShutdownSend() override {
    if (sendMu_.try_lock()) {
      if (server_ && !alertSent_ && sizes_.cbMaximumMessage != 0) SendCloseAlert();
      sendMu_.unlock();
    }
    tcp_->ShutdownSend();
  }
  void Abort() override { tcp_->Abort(); }

 private:
  common::Status ReadSizes() {
    auto s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (s != SEC_E_OK) return SecError("stream sizes", s);
    return {};
  }

  // With sendMu_ held.
  void SendCloseAlert() {
    alertSent_ = true;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer tb{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc td{SECBUFFER_VERSION, 1, &tb};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc od{SECBUFFER_VERSION, 1, &out};
    SECURITY_STATUS s;
    {
      std::lock_guard lock(sspiMu_);
      if (ApplyControlToken(&ctx_, &td) != SEC_E_OK) return;
      ULONG attrs = 0;
      s = AcceptSecurityContext(&cred_, &ctx_, nullptr, kServerRequest, 0, nullptr, &od, &attrs, nullptr);
    }
    if (out.pvBuffer) {
      if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)
        (void)tcp_->Write(std::string_view(static_cast<char*>(out.pvBuffer), out.cbBuffer),
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      FreeContextBuffer(out.pvBuffer);
    }
  }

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
      if (s == SEC_I_RENEGOTIATE) return common::Error("read: the peer asked to renegotiate");
    }
    return {};
  }

  std::unique_ptr<Stream> tcp_;
  CredHandle cred_;
  bool ownsCred_ = false;
  bool server_ = false;
  CtxtHandle ctx_;
  SecPkgContext_StreamSizes sizes_{};
  CertificateFunc certificate_;
  std::shared_ptr<CredentialCache> cache_;
  std::shared_ptr<const ServerCredential> serverCred_;  // keeps cred_ alive
  std::mutex sspiMu_;     // Encrypt and Decrypt share the context
  std::mutex sendMu_;     // one record writer at a time, the close alert included
  bool alertSent_ = false;  // under sendMu_
  std::string incoming_;  // reader only after the handshake
  std::string plain_;
  bool ended_ = false;
};

common::Status SchannelStream::Handshake(Deadline deadline) {
  server_ = true;
  char buf[kMaxRecord];
  std::string name;
  while (true) {
    auto n = ClientHelloServerName(incoming_);
    if (!n.ok()) return n.error().Wrap("handshake");
    if (*n) {
      name = std::move(**n);
      break;
    }
    if (auto st = ReadMore(buf, deadline); !st.ok()) return st;
  }
  auto pair = certificate_(name);
  if (!pair.ok()) return pair.error().Wrap("certificate for \"" + name + "\"");
  auto cred = cache_->Get(*pair);
  WipeString(pair->privateKeyPem);
  if (!cred.ok()) return cred.error();
  serverCred_ = *cred;
  cred_ = serverCred_->cred;
  bool first = true;
  while (true) {
    SecBuffer in[2] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
    ULONG attrs = 0;
    auto s = AcceptSecurityContext(&cred_, first ? nullptr : &ctx_, &inDesc, kServerRequest, 0, &ctx_, &outDesc, &attrs,
                                   nullptr);
    if (s != SEC_E_INCOMPLETE_MESSAGE) first = false;
    // On a failure this is the alert for the client.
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
    if (s == SEC_E_UNSUPPORTED_FUNCTION) return NoServerSide();
    if (s != SEC_I_CONTINUE_NEEDED) return SecError("handshake", s);
    if (incoming_.empty())
      if (auto st = ReadMore(buf, deadline); !st.ok()) return st;
  }
  return ReadSizes();
}

}  // namespace

common::Result<std::unique_ptr<Stream>> SchannelClient(std::unique_ptr<Stream> tcp, const std::string& host, Deadline deadline) {
  auto s = std::make_unique<SchannelStream>(std::move(tcp));
  if (auto st = s->ClientHandshake(host, deadline); !st.ok()) return st.error();
  return std::unique_ptr<Stream>(std::move(s));
}

TlsServerWrap SchannelServer(CertificateFunc certificate) {
  static std::once_flag stale;
  std::call_once(stale, [] { RemoveStaleKeys(MachineKeys()); });
  auto cache = std::make_shared<CredentialCache>();
  return [certificate = std::move(certificate), cache](std::unique_ptr<Stream> tcp) -> std::unique_ptr<ServerTlsStream> {
    auto s = std::make_unique<SchannelStream>(std::move(tcp));
    s->SetServer(certificate, cache);
    return s;
  };
}

common::Status CheckServerCertificate(const TlsCertificate& pair) {
  auto c = LoadCredential(pair);
  if (!c.ok()) return c.error();
  // The start of a record: a working server side asks for the rest.
  char start[5] = {22, 3, 1, 0, 64};
  SecBuffer in[2] = {{sizeof start, SECBUFFER_TOKEN, start}, {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
  SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
  CtxtHandle ctx;
  SecInvalidateHandle(&ctx);
  ULONG attrs = 0;
  auto cred = (*c)->cred;
  const auto s = AcceptSecurityContext(&cred, nullptr, &inDesc, kServerRequest, 0, &ctx, &outDesc, &attrs, nullptr);
  if (out[0].pvBuffer) FreeContextBuffer(out[0].pvBuffer);
  if (SecIsValidHandle(&ctx)) DeleteSecurityContext(&ctx);
  if (s == SEC_E_UNSUPPORTED_FUNCTION) return NoServerSide();
  return {};
}

common::Result<std::vector<std::string>> OwnServerKeysForTest() {
  auto names = ListTlsKeys(MachineKeys());
  if (!names.ok()) return names.error();
  std::vector<std::string> own;
  for (const auto& n : *names)
    if (KeyOwner(n) == GetCurrentProcessId()) own.push_back(platform::Narrow(n));
  return own;
}

}  // namespace lumarest::netwk::wssock
