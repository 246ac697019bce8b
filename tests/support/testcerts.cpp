/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and writes them as PEM files.
 * MakeCertificate does the building for the authority and for server certificates alike; the
 * CTestCertificates constructor makes the authority first, and Issue returns empty file names
 * without it. CFtpsCertificates issues one fixed set into a temporary folder and points OpenSSL's
 * trust variables at its own authority.
 */
#include "testcerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace corvisk::test {
namespace {

// The deleters let the early returns below release keys, certificates and files without cleanup
// code of their own.
struct CPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CX509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CFileClose {
  void operator()(FILE* p) const { std::fclose(p); }
};
using CPkey = std::unique_ptr<EVP_PKEY, CPkeyFree>;
using CX509 = std::unique_ptr<X509, CX509Free>;

constexpr long kDaySeconds = 24L * 60 * 60;

// The context tells OpenSSL whose key identifiers to use: "hash" is computed from pCert's public
// key, and "keyid:always" is read from pIssuer, so both must be in place before the call.
bool AddExtension(X509* pCert, X509* pIssuer, int nNid, const std::string& sValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, pIssuer, pCert, nullptr, nullptr, 0);
  X509_EXTENSION* pExtension = X509V3_EXT_conf_nid(nullptr, &ctx, nNid, sValue.c_str());
  if (!pExtension) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // worked.
  const bool bOk = X509_add_ext(pCert, pExtension, -1) == 1;
  X509_EXTENSION_free(pExtension);
  return bOk;
}

// Writes the certificate when pCert is given, otherwise the private key, unencrypted because no
// cipher is passed.
bool WritePem(const std::string& sPath, X509* pCert, EVP_PKEY* pKey) {
  std::unique_ptr<FILE, CFileClose> file(std::fopen(sPath.c_str(), "w"));
  if (!file) return false;
  if (pCert) return PEM_write_X509(file.get(), pCert) == 1;
  return PEM_write_PrivateKey(file.get(), pKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

struct CTestCertificates::CKeyAndCert {
  CPkey pKey;
  CX509 pCert;
};

namespace {

// A certificate for pKey named sCommonName; signed by pIssuer (with pIssuerKey), or by itself.
CX509 MakeCertificate(EVP_PKEY* pKey, const std::string& sCommonName, long nSerial, bool bCa,
                      const std::vector<std::string>& sans, X509* pIssuer, EVP_PKEY* pIssuerKey, int nFromDays,
                      int nToDays) {
  CX509 pCert(X509_new());
  if (!pCert) return nullptr;
  X509* p = pCert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(p, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(p), nSerial);
  // Both dates are offsets from now: -1 gives 86400 seconds ago, and a range of -30 to -1 gives a
  // certificate that ran out a day ago.
  X509_gmtime_adj(X509_getm_notBefore(p), nFromDays * kDaySeconds);
  X509_gmtime_adj(X509_getm_notAfter(p), nToDays * kDaySeconds);
  X509_set_pubkey(p, pKey);
  X509_NAME* pName = X509_get_subject_name(p);
  X509_NAME_add_entry_by_txt(pName, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvisk Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(sCommonName.c_str()), -1,
                             -1, 0);
  // Without an issuer the certificate is its own signer. Its subject name must be filled in by
  // now, since it is copied as the issuer name.
  X509* pSigner = pIssuer ? pIssuer : p;
  X509_set_issuer_name(p, X509_get_subject_name(pSigner));
  bool bOk = AddExtension(p, pSigner, NID_basic_constraints, bCa ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
             AddExtension(p, pSigner, NID_subject_key_identifier, "hash") &&
             AddExtension(p, pSigner, NID_key_usage,
                          bCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (pIssuer) bOk = bOk && AddExtension(p, pSigner, NID_authority_key_identifier, "keyid:always");
  if (!bCa) bOk = bOk && AddExtension(p, pSigner, NID_ext_key_usage, "serverAuth");
  if (!sans.empty()) {
    std::string sList;
    for (const std::string& sSan : sans) sList += (sList.empty() ? "" : ",") + sSan;
    bOk = bOk && AddExtension(p, pSigner, NID_subject_alt_name, sList);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (!bOk || X509_sign(p, pIssuerKey ? pIssuerKey : pKey, EVP_sha256()) == 0) return nullptr;
  return pCert;
}

}  // namespace

// m_pCa is set only after the key, the certificate and its file have all succeeded, so Ok() stays
// false after a failure at any step. The authority takes serial number 1 and the first issued
// certificate 2.
CTestCertificates::CTestCertificates(std::string sDir) : m_sDir(std::move(sDir)) {
  auto pCa = std::make_unique<CKeyAndCert>();
  pCa->pKey.reset(EVP_EC_gen("P-256"));
  if (!pCa->pKey) return;
  pCa->pCert = MakeCertificate(pCa->pKey.get(), "Corvisk Test CA", m_nSerial++, true, {}, nullptr, nullptr, -1, 30);
  m_sCaFile = m_sDir + "/ca.pem";
  if (!pCa->pCert || !WritePem(m_sCaFile, pCa->pCert.get(), nullptr)) return;
  m_pCa = std::move(pCa);
}

// Defined here because unique_ptr needs the complete CKeyAndCert to delete it, and the header only
// declares that type.
CTestCertificates::~CTestCertificates() = default;

// Even a self-signed certificate needs the authority to exist. Issuing the same sName twice
// overwrites the earlier pair of files.
CTestCertificate CTestCertificates::Issue(const std::string& sName, const std::vector<std::string>& sans,
                                          bool bSelfSigned, int nFromDays, int nToDays) {
  if (!m_pCa) return {};
  CPkey pKey(EVP_EC_gen("P-256"));
  if (!pKey) return {};
  const CX509 pCert =
      MakeCertificate(pKey.get(), sName, m_nSerial++, false, sans, bSelfSigned ? nullptr : m_pCa->pCert.get(),
                      bSelfSigned ? nullptr : m_pCa->pKey.get(), nFromDays, nToDays);
  if (!pCert) return {};
  CTestCertificate files{m_sDir + "/" + sName + ".pem", m_sDir + "/" + sName + ".key"};
  if (!WritePem(files.sCertFile, pCert.get(), nullptr) || !WritePem(files.sKeyFile, nullptr, pKey.get())) return {};
  return files;
}

// Members are initialised in the order the header declares them, so dir and authority must stay
// ahead of the certificates that are issued from them. In "IP:::1" the prefix is "IP:" and the
// address is "::1".
CFtpsCertificates::CFtpsCertificates()
    : good(authority.Issue("good", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"})),
      addressOnly(authority.Issue("address-only", {"IP:127.0.0.1"})),
      nameOnly(authority.Issue("name-only", {"DNS:localhost"})),
      selfSigned(authority.Issue("self-signed", {"DNS:localhost", "IP:127.0.0.1"}, true)),
      expired(authority.Issue("expired", {"DNS:localhost", "IP:127.0.0.1"}, false, -30, -1)),
      sEmptyDir(dir / "no-certificates") {
  ::mkdir(sEmptyDir.c_str(), 0700);
  ::setenv("SSL_CERT_FILE", authority.CaFile().c_str(), 1);
  ::setenv("SSL_CERT_DIR", sEmptyDir.c_str(), 1);
}

const CFtpsCertificates& FtpsCertificates() {
  // Built by the first call; its destruction at normal process exit removes the folder with the
  // files.
  static const CFtpsCertificates certificates;
  return certificates;
}

}  // namespace corvisk::test
