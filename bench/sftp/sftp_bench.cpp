// The SFTP client against OpenSSH's `sftp -b` (batch mode), measured in the same run against the same
// sshd on loopback (a fresh `sshd -i` per connection, as the tests start it):
//   - one 100 KB picture: the whole cost of a run (connect, check the host key, log in by key, put,
//     close), 15 runs each, median;
//   - one 100 MB file: throughput, 3 runs each, best; also without each one's fixed cost.
// Both check the host key against the same known-hosts file and log in with the same key. The
// contestants take turns run by run. Reports the ratios client / sftp (throughput) and sftp / client
// (time of a picture): above 1, the client is faster.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ftpbenchclient.h"
#include "sftp/sftpsession.h"
#include "sshdserver.h"

namespace corvisk::bench {
namespace {

using test::CTempDir;
using test::CTestSshd;

constexpr size_t kPictureBytes = 100 * 1000;
constexpr size_t kLargeBytes = 100 * 1000 * 1000;
constexpr int kPictureRuns = 15;
constexpr int kLargeRuns = 3;

std::string Payload(size_t nSize) {
  std::string s(nSize, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

double ClientUpload(const CTestSshd& sshd, const std::string& sKnownHosts, const std::string& sLocal,
                    const std::string& sRemote, uint32_t* pnChunk = nullptr) {
  const auto start = Clock::now();
  CSftpServer server;
  server.sHost = "127.0.0.1";
  server.nPort = static_cast<uint16_t>(sshd.Port());
  server.sUser = test::CurrentUserName();
  server.sIdentityFile = sshd.UserKey();
  server.bUseAgent = false;
  server.vsKnownHostsFiles = {sKnownHosts};
  CSftpSession session;
  CSftpResult result = session.Connect(server);
  if (result.IsOk()) result = session.Upload(sLocal, sRemote, false);
  session.Disconnect();
  const double dSeconds = SecondsSince(start);
  if (!result.IsOk()) {
    std::fprintf(stderr, "the client failed: %s\n", result.sMessage.c_str());
    std::exit(1);
  }
  if (pnChunk) *pnChunk = session.ChunkSize();
  return dSeconds;
}

double SftpUpload(const CTestSshd& sshd, const std::string& sKnownHosts, const std::string& sBatch) {
  return TimeProgram({"/usr/bin/sftp",
                      "-q",
                      "-b",
                      sBatch,
                      "-F",
                      "/dev/null",
                      "-i",
                      sshd.UserKey(),
                      "-o",
                      "IdentitiesOnly=yes",
                      "-o",
                      "UserKnownHostsFile=" + sKnownHosts,
                      "-o",
                      "GlobalKnownHostsFile=/dev/null",
                      "-o",
                      "StrictHostKeyChecking=yes",
                      "-o",
                      "BatchMode=yes",
                      "-P",
                      std::to_string(sshd.Port()),
                      test::CurrentUserName() + "@127.0.0.1"},
                     {{"SSH_AUTH_SOCK", test::kUnset}});
}

void CheckArrived(const std::string& sPath, size_t nSize) {
  if (test::ReadFileBytes(sPath).size() != nSize) {
    std::fprintf(stderr, "%s did not arrive whole\n", sPath.c_str());
    std::exit(1);
  }
}

int Run() {
  std::string sError;
  auto pSshd = CTestSshd::Start({}, &sError);
  if (!pSshd) {
    std::fprintf(stderr, "sshd: %s\n", sError.c_str());
    return 1;
  }
  CTempDir local;
  const std::string sKnownHosts = local / "known_hosts";
  test::WriteFileBytes(sKnownHosts, pSshd->KnownHostsLine("ed25519"));
  test::WriteFileBytes(local / "picture.jpg", Payload(kPictureBytes));
  test::WriteFileBytes(local / "large.bin", Payload(kLargeBytes));
  test::WriteFileBytes(local / "picture.batch",
                       "put " + (local / "picture.jpg") + " " + pSshd->PathOf("sftp-picture.jpg") + "\n");
  test::WriteFileBytes(local / "large.batch",
                       "put " + (local / "large.bin") + " " + pSshd->PathOf("sftp-large.bin") + "\n");

  std::vector<double> vClient, vSftp;
  uint32_t nChunk = 0;
  for (int i = 0; i < kPictureRuns; ++i) {
    vClient.push_back(ClientUpload(*pSshd, sKnownHosts, local / "picture.jpg", pSshd->PathOf("picture.jpg"), &nChunk));
    vSftp.push_back(SftpUpload(*pSshd, sKnownHosts, local / "picture.batch"));
  }
  CheckArrived(pSshd->PathOf("picture.jpg"), kPictureBytes);
  CheckArrived(pSshd->PathOf("sftp-picture.jpg"), kPictureBytes);
  const double dClientPicture = Median(vClient), dSftpPicture = Median(vSftp);
  std::printf("100 KB picture, median of %d: client %.1f ms, sftp -b %.1f ms; sftp / client = %.2f\n", kPictureRuns,
              dClientPicture * 1e3, dSftpPicture * 1e3, dSftpPicture / dClientPicture);

  double dClientBest = 1e9, dSftpBest = 1e9;
  for (int i = 0; i < kLargeRuns; ++i) {
    dClientBest =
        std::min(dClientBest, ClientUpload(*pSshd, sKnownHosts, local / "large.bin", pSshd->PathOf("large.bin")));
    dSftpBest = std::min(dSftpBest, SftpUpload(*pSshd, sKnownHosts, local / "large.batch"));
  }
  CheckArrived(pSshd->PathOf("large.bin"), kLargeBytes);
  CheckArrived(pSshd->PathOf("sftp-large.bin"), kLargeBytes);
  const double dClientRate = kLargeBytes / dClientBest / 1e6, dSftpRate = kLargeBytes / dSftpBest / 1e6;
  std::printf("100 MB file, best of %d: client %.0f MB/s (%u-byte writes), sftp -b %.0f MB/s; client / sftp = %.2f\n",
              kLargeRuns, dClientRate, nChunk, dSftpRate, dClientRate / dSftpRate);
  // The same without each one's fixed cost (the picture's time), which favours the faster starter.
  const double dClientNet = kLargeBytes / (dClientBest - dClientPicture) / 1e6;
  const double dSftpNet = kLargeBytes / (dSftpBest - dSftpPicture) / 1e6;
  std::printf("100 MB file without the fixed cost: client %.0f MB/s, sftp -b %.0f MB/s; client / sftp = %.2f\n",
              dClientNet, dSftpNet, dClientNet / dSftpNet);
  return 0;
}

}  // namespace
}  // namespace corvisk::bench

int main() { return corvisk::bench::Run(); }
