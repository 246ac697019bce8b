// The FTP client over explicit TLS against the same client over plain FTP, to two pyftpdlib
// servers on the loopback interface in the same run (one with TLS required, with a certificate of a
// test authority made here and trusted by SSL_CERT_FILE):
//  - the fixed cost of one 60 KB upload (start, connect, TLS, log in, store, close), each in a
//    process of its own;
//  - the throughput of a 50 MB upload and download in 1024-byte chunks, and the client's own CPU
//    time per MB moved (this process's, the servers being processes of their own), which tells the
//    client's share apart from the server's: pyftpdlib reads a TLS upload one 16 KB record per
//    call where it reads plain data 64 KB at a time, and sends plain downloads with sendfile, so
//    on the loopback interface the server bounds the throughput ratio.
// Prints each figure and the ratio FTPS to plain. (curl cannot be the reference here: it starts its
// TLS handshake on a data connection before the transfer command, which pyftpdlib resets.)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/ftpbenchclient.h"
#include "ftpserver.h"
#include "platform/inet/inet.h"
#include "testcerts.h"
#include "testutil.h"

namespace {

using namespace corvisk;
using namespace corvisk::inet;
using namespace corvisk::bench;

// The child process of the fixed-cost round: one whole upload (the trust comes by SSL_CERT_FILE).
int OneUpload(const std::string& sHost, int nPort, bool bTls, const std::string& sLocal, const std::string& sRemote) {
  CClient client;
  if (!client.Open(sHost, nPort, bTls ? INTERNET_FLAG_FTPS_REQUIRED : 0)) return 1;
  return UploadData(client.hConnect, test::ReadFileBytes(sLocal), sRemote) ? 0 : 2;
}

// The CPU time this process has used, user and system.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--one-upload") == 0) {
    return OneUpload(argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "tls") == 0, argv[5], argv[6]);
  }
  const int nRounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;

  const test::CFtpsCertificates& certificates = test::FtpsCertificates();  // sets SSL_CERT_FILE
  test::CFtpServerOptions options;
  options.sTlsCert = certificates.good.sCertFile;
  options.sTlsKey = certificates.good.sKeyFile;
  std::string sError;
  const auto tlsServer = test::CTestFtpServer::Start(options, &sError);
  const auto plainServer = test::CTestFtpServer::Start({}, &sError);
  if (!tlsServer || !plainServer) {
    std::fprintf(stderr, "%s\n", sError.c_str());
    return 1;
  }
  const std::string sHost = tlsServer->Host();
  const test::CTempDir dir;
  std::string sSmall(60 * 1000, '\0');
  for (size_t i = 0; i < sSmall.size(); ++i) sSmall[i] = static_cast<char>(i * 7919 >> 3);
  test::WriteFileBytes(dir / "small.jpg", sSmall);
  std::string sLarge(50 * 1000 * 1000, '\0');
  for (size_t i = 0; i < sLarge.size(); i += 4096) sLarge[i] = static_cast<char>(i >> 12);

  // Fixed cost: alternate the two so that both see the same machine.
  std::vector<double> tls, plain;
  for (int i = 0; i < nRounds; ++i) {
    tls.push_back(TimeProgram({"/proc/self/exe", "--one-upload", sHost, std::to_string(tlsServer->Port()), "tls",
                               dir / "small.jpg", "tls.jpg"}));
    plain.push_back(TimeProgram({"/proc/self/exe", "--one-upload", sHost, std::to_string(plainServer->Port()), "plain",
                                 dir / "small.jpg", "plain.jpg"}));
  }
  if (test::ReadFileBytes(tlsServer->PathOf("tls.jpg")) != sSmall) {
    std::fprintf(stderr, "the 60 KB upload arrived damaged\n");
    return 1;
  }
  std::printf("60 KB upload, fixed cost (median of %d): FTPS %.1f ms, plain FTP %.1f ms, ratio %.2f\n", nRounds,
              Median(tls) * 1000, Median(plain) * 1000, Median(tls) / Median(plain));

  // Throughput on one connection each, alternated, median of three.
  CClient tlsClient, plainClient;
  if (!tlsClient.Open(sHost, tlsServer->Port(), INTERNET_FLAG_FTPS_REQUIRED) ||
      !plainClient.Open(sHost, plainServer->Port())) {
    return 1;
  }
  std::vector<double> tlsUp, plainUp, tlsDown, plainDown;
  std::vector<double> tlsUpCpu, plainUpCpu, tlsDownCpu, plainDownCpu;
  for (int i = 0; i < 5; ++i) {
    for (CClient* pClient : {&tlsClient, &plainClient}) {
      const bool bTls = pClient == &tlsClient;
      auto start = Clock::now();
      double dCpu = CpuSeconds();
      if (!UploadData(pClient->hConnect, sLarge, "large.bin")) return 1;
      (bTls ? tlsUp : plainUp).push_back(SecondsSince(start));
      (bTls ? tlsUpCpu : plainUpCpu).push_back(CpuSeconds() - dCpu);
      start = Clock::now();
      dCpu = CpuSeconds();
      if (DownloadFile(pClient->hConnect, "large.bin") != sLarge.size()) return 1;
      (bTls ? tlsDown : plainDown).push_back(SecondsSince(start));
      (bTls ? tlsDownCpu : plainDownCpu).push_back(CpuSeconds() - dCpu);
    }
  }
  const double dMb = static_cast<double>(sLarge.size()) / 1e6;
  const auto report = [&](const char* pszWhat, double dTlsSeconds, double dPlainSeconds, double dTlsCpu,
                          double dPlainCpu) {
    std::printf("50 MB %s, 1024-byte chunks: FTPS %.0f MB/s, plain FTP %.0f MB/s, ratio %.2f; "
                "client CPU per MB: FTPS %.2f ms, plain FTP %.2f ms\n",
                pszWhat, dMb / dTlsSeconds, dMb / dPlainSeconds, dPlainSeconds / dTlsSeconds, dTlsCpu * 1000 / dMb,
                dPlainCpu * 1000 / dMb);
  };
  report("upload", Median(tlsUp), Median(plainUp), Median(tlsUpCpu), Median(plainUpCpu));
  report("download", Median(tlsDown), Median(plainDown), Median(tlsDownCpu), Median(plainDownCpu));
  return 0;
}
