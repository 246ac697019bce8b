#pragma once
// What the FTP benchmarks share: a logged-in client connection, whole-file uploads and downloads
// in 1024-byte chunks, and timing of a child program. Header-only.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/inet/inet.h"
#include "testutil.h"

namespace corvisk::bench {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 1024;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A passive-mode connection logged in as the test server's user; closed with the object.
struct CClient {
  inet::HINTERNET hSession = nullptr;
  inet::HINTERNET hConnect = nullptr;
  ~CClient() {
    if (hConnect) inet::InternetCloseHandle(hConnect);
    if (hSession) inet::InternetCloseHandle(hSession);
  }
  bool Open(const std::string& sHost, int nPort, uint32_t dwExtraFlags = 0) {
    hSession = inet::InternetOpen("corvisk_bench", inet::INTERNET_OPEN_TYPE_DIRECT, "", "", 0);
    hConnect = hSession ? inet::InternetConnect(hSession, sHost, static_cast<uint16_t>(nPort), "corvisk", "s3cret",
                                                inet::INTERNET_SERVICE_FTP,
                                                inet::INTERNET_FLAG_PASSIVE | dwExtraFlags, 1)
                        : nullptr;
    if (!hConnect) std::fprintf(stderr, "connect: %s\n", inet::GetInetErrorText(inet::GetLastError()).c_str());
    return hConnect != nullptr;
  }
};

inline bool UploadData(inet::HINTERNET hConnect, const std::string& sData, const std::string& sRemote) {
  inet::HINTERNET hFile = inet::FtpOpenFile(hConnect, sRemote, inet::GENERIC_WRITE, inet::FTP_TRANSFER_TYPE_BINARY, 1);
  if (!hFile) return false;
  for (size_t nPos = 0; nPos < sData.size(); nPos += kChunk) {
    uint32_t nWritten = 0;
    const auto nCount = static_cast<uint32_t>(std::min(kChunk, sData.size() - nPos));
    if (!inet::InternetWriteFile(hFile, sData.data() + nPos, nCount, &nWritten)) {
      inet::InternetCloseHandle(hFile);
      return false;
    }
  }
  return inet::FtpCloseFile(hFile);
}

// The bytes received, or 0 when the download failed.
inline size_t DownloadFile(inet::HINTERNET hConnect, const std::string& sRemote) {
  inet::HINTERNET hFile = inet::FtpOpenFile(hConnect, sRemote, inet::GENERIC_READ, inet::FTP_TRANSFER_TYPE_BINARY, 1);
  if (!hFile) return 0;
  char buffer[kChunk];
  size_t nTotal = 0;
  uint32_t nRead = 0;
  while (inet::InternetReadFile(hFile, buffer, kChunk, &nRead) && nRead > 0) nTotal += nRead;
  return inet::FtpCloseFile(hFile) ? nTotal : 0;
}

// Wall time of one run of a program; a failing run ends the benchmark.
inline double TimeProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  const auto start = Clock::now();
  const test::CRunResult result = test::RunProgram(argv, env, {}, 300);
  const double dSeconds = SecondsSince(start);
  if (result.nExitStatus != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), result.nExitStatus, result.sStderr.c_str());
    std::exit(1);
  }
  return dSeconds;
}

}  // namespace corvisk::bench
