#pragma once
// Helpers for the FTP client's tests: handles that close themselves, whole uploads and downloads
// through the client, and payloads that a line-end rewrite would damage.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/inet/inet.h"

namespace corvisk::inet::test {

struct CHandleCloser {
  void operator()(CInternetHandleTag* h) const { InternetCloseHandle(h); }
};
using CHandle = std::unique_ptr<CInternetHandleTag, CHandleCloser>;

// A session whose time-outs are nMilliseconds.
inline CHandle OpenSession(uint32_t nMilliseconds = 20000) {
  CHandle session(InternetOpen("corvisk-test", INTERNET_OPEN_TYPE_DIRECT, "", "", 0));
  EXPECT_TRUE(session) << GetLastError();
  for (uint32_t dwOption :
       {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    EXPECT_TRUE(InternetSetOption(session.get(), dwOption, nMilliseconds));
  }
  return session;
}

inline CHandle Connect(HINTERNET hSession, const std::string& sHost, int nPort, const char* pszUser,
                       const char* pszPassword, bool bPassive, uintptr_t dwContext = 1) {
  return CHandle(InternetConnect(hSession, sHost, static_cast<uint16_t>(nPort), pszUser, pszPassword,
                                 INTERNET_SERVICE_FTP, bPassive ? INTERNET_FLAG_PASSIVE : 0, dwContext));
}

inline bool Ipv6LoopbackWorks() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bOk = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bOk;
}

inline uint32_t TypeFlag(bool bBinary) { return bBinary ? FTP_TRANSFER_TYPE_BINARY : FTP_TRANSFER_TYPE_ASCII; }

// Uploads sData in chunks of nChunk bytes and finishes with FtpCloseFile; 0 or the first error.
inline uint32_t Upload(HINTERNET hConnect, const std::string& sRemote, const std::string& sData, bool bBinary = true,
                       size_t nChunk = 1024) {
  HINTERNET hFile = FtpOpenFile(hConnect, sRemote, GENERIC_WRITE, INTERNET_FLAG_RELOAD | TypeFlag(bBinary), 1);
  if (!hFile) return GetLastError();
  for (size_t nPos = 0; nPos < sData.size(); nPos += nChunk) {
    const auto nCount = static_cast<uint32_t>(std::min(nChunk, sData.size() - nPos));
    uint32_t nWritten = 0;
    if (!InternetWriteFile(hFile, sData.data() + nPos, nCount, &nWritten)) {
      const uint32_t nError = GetLastError();
      InternetCloseHandle(hFile);
      return nError;
    }
    EXPECT_EQ(nWritten, nCount);
  }
  return FtpCloseFile(hFile) ? ERROR_SUCCESS : GetLastError();
}

// Downloads in chunks of nChunk bytes until the end; the error of the first failure, if any.
struct CDownload {
  uint32_t nError = ERROR_SUCCESS;
  std::string sData;
};
inline CDownload Download(HINTERNET hConnect, const std::string& sRemote, bool bBinary = true, size_t nChunk = 1024) {
  CDownload result;
  HINTERNET hFile = FtpOpenFile(hConnect, sRemote, GENERIC_READ, INTERNET_FLAG_RELOAD | TypeFlag(bBinary), 1);
  if (!hFile) {
    result.nError = GetLastError();
    return result;
  }
  std::string sChunk(nChunk, '\0');
  for (;;) {
    uint32_t nRead = 0;
    if (!InternetReadFile(hFile, sChunk.data(), static_cast<uint32_t>(nChunk), &nRead)) {
      result.nError = GetLastError();
      InternetCloseHandle(hFile);
      return result;
    }
    if (nRead == 0) break;
    result.sData.append(sChunk, 0, nRead);
  }
  if (!FtpCloseFile(hFile)) result.nError = GetLastError();
  return result;
}

// Bytes that an unwanted line-end rewrite or a text-mode transfer would change: CR LF, lone CR and
// LF, CR CR LF, NUL and 0xFF, at every position relative to the client's 64 KiB blocks.
inline std::string MakePayload(size_t nSize, uint32_t nSeed = 1) {
  std::string s;
  s.reserve(nSize);
  uint32_t x = nSeed;
  static const char* const kPieces[] = {"\r\n", "\r", "\n", "\r\r\n", std::string_view("\0", 1).data(), "\xff", "ab"};
  while (s.size() < nSize) {
    x = x * 1664525u + 1013904223u;
    const unsigned nPick = (x >> 24) % 10;
    if (nPick < 7) {
      const char* p = kPieces[nPick];
      s.append(p, nPick == 4 ? 1 : std::char_traits<char>::length(p));
    } else {
      s += static_cast<char>(x >> 16);
    }
  }
  s.resize(nSize);
  return s;
}

inline std::string ReplaceAll(std::string s, const std::string& sFrom, const std::string& sTo) {
  for (size_t nPos = s.find(sFrom); nPos != std::string::npos; nPos = s.find(sFrom, nPos + sTo.size())) {
    s.replace(nPos, sFrom.size(), sTo);
  }
  return s;
}

}  // namespace corvisk::inet::test
