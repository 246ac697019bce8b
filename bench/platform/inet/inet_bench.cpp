// The FTP client against curl, both talking to the same pyftpdlib server on the loopback
// interface in the same run:
//  - the fixed cost of one 60 KB upload (start, connect, log in, store, close), each in a process
//    of its own, so that both pay for starting a program;
//  - the throughput of a 100 MB upload and download moved in 1024-byte chunks (the transfer
//    engine's default) against curl's own buffering.
// Prints each figure and the ratio against curl.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ftpbenchclient.h"
#include "ftpserver.h"
#include "platform/inet/inet.h"
#include "testutil.h"

namespace {

using namespace corvisk;
using namespace corvisk::inet;
using namespace corvisk::bench;

bool UploadFile(HINTERNET hConnect, const std::string& sLocal, const std::string& sRemote) {
  return UploadData(hConnect, test::ReadFileBytes(sLocal), sRemote);
}

// The child process of the fixed-cost round: one whole upload.
int OneUpload(const std::string& sHost, int nPort, const std::string& sLocal, const std::string& sRemote) {
  CClient client;
  if (!client.Open(sHost, nPort)) return 1;
  return UploadFile(client.hConnect, sLocal, sRemote) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--one-upload") == 0) return OneUpload(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  const int nRounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;

  std::string sError;
  const auto server = test::CTestFtpServer::Start({}, &sError);
  if (!server) {
    std::fprintf(stderr, "%s\n", sError.c_str());
    return 1;
  }
  const std::string sHost = server->Host();
  const std::string sPort = std::to_string(server->Port());
  const std::string sUrl = "ftp://corvisk:s3cret@" + sHost + ":" + sPort + "/";
  const test::CTempDir dir;
  std::string sSmall(60 * 1000, '\0');
  for (size_t i = 0; i < sSmall.size(); ++i) sSmall[i] = static_cast<char>(i * 7919 >> 3);
  test::WriteFileBytes(dir / "small.jpg", sSmall);
  std::string sLarge(100 * 1000 * 1000, '\0');
  for (size_t i = 0; i < sLarge.size(); i += 4096) sLarge[i] = static_cast<char>(i >> 12);
  test::WriteFileBytes(dir / "large.bin", sLarge);

  // Fixed cost: alternate the two programs so that both see the same machine.
  std::vector<double> ours, curls;
  for (int i = 0; i < nRounds; ++i) {
    ours.push_back(TimeProgram({"/proc/self/exe", "--one-upload", sHost, sPort, dir / "small.jpg", "ours.jpg"}));
    curls.push_back(TimeProgram({"/usr/bin/curl", "-s", "-S", "-T", dir / "small.jpg", sUrl + "curl.jpg"}));
  }
  if (test::ReadFileBytes(server->PathOf("ours.jpg")) != sSmall) {
    std::fprintf(stderr, "the 60 KB upload arrived damaged\n");
    return 1;
  }
  const double dOurs = Median(ours), dCurl = Median(curls);
  std::printf("60 KB upload, fixed cost (median of %d): corvisk %.1f ms, curl %.1f ms, ratio %.2f (target <= 1)\n",
              nRounds, dOurs * 1000, dCurl * 1000, dOurs / dCurl);

  // Throughput, in process for ours (1024-byte chunks), curl as a program; the downloads are
  // dropped on both sides (curl writes to /dev/null). Alternated, median of three.
  CClient client;
  if (!client.Open(sHost, server->Port())) return 1;
  std::vector<double> ourUp, curlUp, ourDown, curlDown;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    if (!UploadData(client.hConnect, sLarge, "large-ours.bin")) return 1;
    ourUp.push_back(SecondsSince(start));
    curlUp.push_back(TimeProgram({"/usr/bin/curl", "-s", "-S", "-T", dir / "large.bin", sUrl + "large-curl.bin"}));
    start = Clock::now();
    if (DownloadFile(client.hConnect, "large-ours.bin") != sLarge.size()) return 1;
    ourDown.push_back(SecondsSince(start));
    curlDown.push_back(TimeProgram({"/usr/bin/curl", "-s", "-S", "-o", "/dev/null", sUrl + "large-curl.bin"}));
  }
  const double dMb = static_cast<double>(sLarge.size()) / 1e6;
  const auto report = [&](const char* pszWhat, double dOurSeconds, double dCurlSeconds) {
    std::printf("100 MB %s, 1024-byte chunks: corvisk %.0f MB/s, curl %.0f MB/s, ratio %.2f (target >= 0.9)\n", pszWhat,
                dMb / dOurSeconds, dMb / dCurlSeconds, dCurlSeconds / dOurSeconds);
  };
  report("upload", Median(ourUp), Median(curlUp));
  report("download", Median(ourDown), Median(curlDown));
  return 0;
}
