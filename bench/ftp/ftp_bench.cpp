// The FTP engine against curl, measured in the same run against the same pyftpdlib server on
// loopback:
//   - the fixed cost of one 60 KB upload (connect, log in, store, close) against `curl -T`;
//   - the throughput of a 100 MB upload and download with the default 1024-byte chunks.
// Reports medians and the ratios engine / curl; the contestants take turns run by run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ftp/transferer.h"
#include "support/ftpserver.h"
#include "support/testutil.h"

namespace corvisk::bench {
namespace {

using test::CFtpServerOptions;
using test::CTempDir;
using test::CTestFtpServer;

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double ElapsedMs(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The two contestants take turns, so that a change in the machine's load hits both alike.
std::pair<double, double> MedianPairMs(int nRuns, const std::function<bool()>& first,
                                       const std::function<bool()>& second) {
  std::vector<double> firstTimes, secondTimes;
  for (int i = 0; i < nRuns; ++i) {
    firstTimes.push_back(ElapsedMs(first));
    secondTimes.push_back(ElapsedMs(second));
  }
  return {Median(firstTimes), Median(secondTimes)};
}

bool EngineTransfer(const CTestFtpServer& server, bool bDownload, bool bPassive, const std::string& sRemote,
                    const std::string& sLocal) {
  CFTPTransferer t;
  t.m_bDownload = bDownload;
  t.m_sServer = server.Host();
  t.m_nPort = static_cast<uint16_t>(server.Port());
  t.m_sUserName = server.Options().sUser;
  t.m_sPassword = server.Options().sPassword;
  t.m_bPassive = bPassive;
  t.m_bBinary = true;
  t.m_sRemoteFile = sRemote;
  t.m_sLocalFile = sLocal;
  return t.Transfer();
}

// pdSelfMs receives curl's own measure of the transfer (its time_total: from the start of its work
// to the end, without starting the process).
bool CurlTransfer(const CTestFtpServer& server, bool bDownload, bool bPassive, const std::string& sRemote,
                  const std::string& sLocal, double* pdSelfMs = nullptr) {
  const std::string sUrl = "ftp://" + server.Options().sUser + ":" + server.Options().sPassword + "@" +
                           server.Host() + ":" + std::to_string(server.Port()) + sRemote;
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-S", "-w", "%{time_total}"};
  if (!bPassive) args.insert(args.end(), {"-P", "-"});
  if (bDownload) {
    args.insert(args.end(), {"-o", sLocal, sUrl});
  } else {
    args.insert(args.end(), {"-T", sLocal, sUrl});
  }
  const test::CRunResult result = test::RunProgram(args, {}, {}, 600);
  if (result.nExitStatus != 0) std::fprintf(stderr, "curl: %s\n", result.sStderr.c_str());
  if (pdSelfMs) *pdSelfMs = std::atof(result.sStdout.c_str()) * 1000.0;
  return result.nExitStatus == 0;
}

void WritePayload(const std::string& sPath, size_t nSize) {
  std::string s(nSize, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  test::WriteFileBytes(sPath, s);
}

int Run() {
  std::string sError;
  const auto pServer = CTestFtpServer::Start(CFtpServerOptions{}, &sError);
  if (!pServer) {
    std::fprintf(stderr, "cannot start the FTP server: %s\n", sError.c_str());
    return 1;
  }
  CTempDir local;
  const std::string sSmall = local / "small.bin";
  const std::string sLarge = local / "large.bin";
  WritePayload(sSmall, 60 * 1024);
  WritePayload(sLarge, 100 * 1024 * 1024);
  const CTestFtpServer& server = *pServer;

  std::printf("FTP engine against curl, both to pyftpdlib on %s\n\n", server.Host().c_str());
  // curl runs as a child process, so each of its runs pays for starting it. Its own measure of the
  // work (time_total) is the second reference: the same work without the process start.
  constexpr int kSmallRuns = 31;
  std::printf("Fixed cost of one 60 KB upload: connect, log in, store, close (median of %d)\n", kSmallRuns);
  for (bool bPassive : {true, false}) {
    std::vector<double> engineTimes, curlTimes, curlSelf;
    for (int i = 0; i < kSmallRuns; ++i) {
      engineTimes.push_back(ElapsedMs([&] { return EngineTransfer(server, false, bPassive, "/small.bin", sSmall); }));
      double dSelf = 0;
      curlTimes.push_back(ElapsedMs([&] { return CurlTransfer(server, false, bPassive, "/small.bin", sSmall, &dSelf); }));
      curlSelf.push_back(dSelf);
    }
    const double dEngine = Median(engineTimes);
    const double dCurl = Median(curlTimes);
    const double dCurlSelf = std::max(Median(curlSelf), 0.001);
    std::printf("  %-7s engine %6.2f ms   curl %6.2f ms as a process, %.2f ms by its own measure\n",
                bPassive ? "passive" : "active", dEngine, dCurl, dCurlSelf);
    std::printf("          engine/curl %.2f (target <= 1); engine/curl's own measure %.2f\n", dEngine / dCurl,
                dEngine / dCurlSelf);
  }

  constexpr int kLargeRuns = 5;
  constexpr double kMegabytes = 100.0;
  std::printf("\nThroughput of 100 MB with 1024-byte chunks (median of %d), passive\n", kLargeRuns);
  for (bool bDownload : {false, true}) {
    const char* pszWhat = bDownload ? "download" : "upload";
    // The downloads fetch the file that the uploads stored.
    const std::string sTarget = bDownload ? local / "copy.bin" : sLarge;
    const auto [dEngine, dCurl] =
        MedianPairMs(kLargeRuns, [&] { return EngineTransfer(server, bDownload, true, "/large.bin", sTarget); },
                     [&] { return CurlTransfer(server, bDownload, true, "/large.bin", sTarget); });
    const double dEngineRate = kMegabytes / (dEngine / 1000.0);
    const double dCurlRate = kMegabytes / (dCurl / 1000.0);
    std::printf("  %-8s engine %7.1f MB/s   curl %7.1f MB/s   engine/curl %.2f (target >= 0.9)\n", pszWhat, dEngineRate,
                dCurlRate, dEngineRate / dCurlRate);
  }
  if (test::ReadFileBytes(local / "copy.bin") != test::ReadFileBytes(sLarge)) {
    std::fprintf(stderr, "the downloaded copy differs\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace corvisk::bench

int main() { return corvisk::bench::Run(); }
