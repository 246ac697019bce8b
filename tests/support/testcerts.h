#pragma once
// Certificates for TLS tests, made at run time with OpenSSL: a certificate authority of the test's
// own, server certificates it issues (for names and addresses of the test's choice, and dates in the
// past if wanted), and self-signed ones. Keys are P-256; every file is PEM in the given folder.

#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace corvisk::test {

struct CTestCertificate {
  std::string sCertFile;
  std::string sKeyFile;
};

class CTestCertificates {
 public:
  // Makes the authority ("Corvisk Test CA") in sDir; Ok() false when OpenSSL failed.
  explicit CTestCertificates(std::string sDir);
  ~CTestCertificates();
  CTestCertificates(const CTestCertificates&) = delete;
  CTestCertificates& operator=(const CTestCertificates&) = delete;

  bool Ok() const { return m_pCa != nullptr; }
  // The authority's certificate: the file to trust (SSL_CERT_FILE).
  const std::string& CaFile() const { return m_sCaFile; }

  // A server certificate for the subject alternative names ("DNS:localhost", "IP:127.0.0.1",
  // ...), valid from nFromDays to nToDays (relative to now) and issued by the authority, or by
  // itself when bSelfSigned. sName names the files. Empty file names when OpenSSL failed.
  CTestCertificate Issue(const std::string& sName, const std::vector<std::string>& sans, bool bSelfSigned = false,
                         int nFromDays = -1, int nToDays = 30);

 private:
  struct CKeyAndCert;
  std::string m_sDir;
  std::string m_sCaFile;
  std::unique_ptr<CKeyAndCert> m_pCa;
  long m_nSerial = 1;
};

// The certificates the FTPS tests use, made once per test process on first use, which must come
// before the first TLS use: SSL_CERT_FILE then names the test authority and SSL_CERT_DIR an empty
// folder, so that the authority stands in for the system's trust store, and nothing else is trusted.
struct CFtpsCertificates {
  CTempDir dir;
  CTestCertificates authority{dir.Path()};
  CTestCertificate good;         // for localhost, 127.0.0.1 and ::1
  CTestCertificate addressOnly;  // for 127.0.0.1
  CTestCertificate nameOnly;     // for localhost
  CTestCertificate selfSigned;   // for localhost and 127.0.0.1, issued by itself
  CTestCertificate expired;      // for localhost and 127.0.0.1, out of date since yesterday
  std::string sEmptyDir;

  CFtpsCertificates();
};
const CFtpsCertificates& FtpsCertificates();

}  // namespace corvisk::test
