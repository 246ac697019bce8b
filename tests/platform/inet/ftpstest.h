#pragma once
// Shared pieces of the FTPS tests of the client: the test certificates (testcerts.h), servers that
// require TLS, and FTPS connections.

#include <gtest/gtest.h>

#include <string>

#include "ftpserver.h"
#include "platform/inet/inettest.h"
#include "testcerts.h"

namespace corvisk::inet::test {

inline const corvisk::test::CFtpsCertificates& Certificates() { return corvisk::test::FtpsCertificates(); }

// A pyftpdlib server that requires TLS on the control and the data connections.
inline std::unique_ptr<corvisk::test::CTestFtpServer> StartTlsServer(const corvisk::test::CTestCertificate& certificate,
                                                                     corvisk::test::CFtpServerOptions options = {}) {
  options.sTlsCert = certificate.sCertFile;
  options.sTlsKey = certificate.sKeyFile;
  std::string sError;
  auto server = corvisk::test::CTestFtpServer::Start(options, &sError);
  EXPECT_TRUE(server) << sError;
  return server;
}

inline CHandle ConnectFtps(HINTERNET hSession, const std::string& sHost, int nPort, bool bPassive,
                           bool bInsecure = false, const char* pszUser = "corvisk",
                           const char* pszPassword = "s3cret") {
  const uint32_t dwFlags = INTERNET_FLAG_FTPS_REQUIRED | (bPassive ? INTERNET_FLAG_PASSIVE : 0) |
                           (bInsecure ? INTERNET_FLAG_FTPS_INSECURE : 0);
  return CHandle(InternetConnect(hSession, sHost, static_cast<uint16_t>(nPort), pszUser, pszPassword,
                                 INTERNET_SERVICE_FTP, dwFlags, 1));
}

inline uint32_t SecurityFlagsOf(HINTERNET hInternet) {
  uint32_t dwFlags = 0xFFFFFFFF;
  EXPECT_TRUE(InternetQueryOption(hInternet, INTERNET_OPTION_SECURITY_FLAGS, &dwFlags)) << GetLastError();
  return dwFlags;
}

}  // namespace corvisk::inet::test
