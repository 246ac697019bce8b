#pragma once
// Shared pieces of the engine tests: a transferer that records every notification, payloads that
// a text-mode transfer would damage, a listener that never answers, and a guard against hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftp/transferer.h"
#include "support/ftpserver.h"
#include "support/testutil.h"

namespace corvisk::test {

struct CNotification {
  enum Kind { kCallback, kStatus, kError, kProgress };
  Kind kind = kStatus;
  uint32_t nId = 0;      // string id of an error; status code of a callback
  uint32_t dwCode = 0;   // error code of an error
  std::string sText;     // status text, error message, or callback information
  uint64_t nDone = 0;    // progress
  bool bKnown = false;   // progress
  uint64_t nTotal = 0;   // progress
  std::thread::id thread = std::this_thread::get_id();
};

// Records what the engine tells, from whichever thread it comes; errors are kept as the message a
// dialog would show, formed on the reporting thread.
class CRecordingTransferer : public CFTPTransferer {
 public:
  void OnStatusCallback(inet::HINTERNET, uint32_t dwStatus, const void* pInfo, uint32_t dwLength) override {
    CNotification n;
    n.kind = CNotification::kCallback;
    n.nId = dwStatus;
    if (pInfo != nullptr && dwLength > 0) n.sText.assign(static_cast<const char*>(pInfo), dwLength - 1);
    Add(std::move(n));
  }
  void HandleError(uint32_t nID, uint32_t dwError) override {
    CNotification n;
    n.kind = CNotification::kError;
    n.nId = nID;
    n.dwCode = dwError;
    n.sText = FormatErrorMessage(nID, dwError);
    Add(std::move(n));
  }
  void SetStatus(const std::string& sStatus) override {
    CNotification n;
    n.kind = CNotification::kStatus;
    n.sText = sStatus;
    Add(std::move(n));
  }
  void OnProgress(uint64_t nDone, bool bKnown, uint64_t nTotal) override {
    CNotification n;
    n.kind = CNotification::kProgress;
    n.nDone = nDone;
    n.bKnown = bKnown;
    n.nTotal = nTotal;
    Add(std::move(n));
    if (m_onProgress) m_onProgress(nDone);
  }

  std::vector<CNotification> All() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
  }
  std::vector<CNotification> Of(CNotification::Kind kind) const {
    std::vector<CNotification> result;
    for (const CNotification& n : All()) {
      if (n.kind == kind) result.push_back(n);
    }
    return result;
  }
  std::vector<std::string> Statuses() const {
    std::vector<std::string> result;
    for (const CNotification& n : Of(CNotification::kStatus)) result.push_back(n.sText);
    return result;
  }
  size_t ProgressCount() const { return Of(CNotification::kProgress).size(); }

  std::function<void(uint64_t)> m_onProgress;  // runs on the transfer thread after each progress

 protected:
  void Add(CNotification n) {
    std::lock_guard lock(m_mutex);
    m_notifications.push_back(std::move(n));
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<CNotification> m_notifications;
};

// Bytes that an ASCII-mode transfer or a careless client would change: CR LF, lone LF, NUL, 0xFF.
inline std::string MakePayload(size_t nSize, uint32_t nSeed = 1) {
  static const char kSpecial[] = {'\r', '\n', '\0', '\xff', '\n', 'A', '\r', 'z'};
  std::string s(nSize, '\0');
  uint32_t x = nSeed * 2654435761u + 1;
  for (size_t i = 0; i < nSize; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = (x >> 29) < 3 ? kSpecial[(x >> 8) % sizeof kSpecial] : static_cast<char>(x >> 16);
  }
  if (nSize > 0 && s.back() == '\r') s.back() = '.';  // a trailing CR is ambiguous in ASCII type
  return s;
}

// ASCII type between this client and a Linux server keeps LF line ends on both sides: an upload
// arrives byte for byte, and a CR LF in the server's file reaches the local file as LF.
inline std::string CrLfToLf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// A TCP port on loopback that completes connections (the kernel does) but never says a word; with
// bListen false it is bound but refuses every connection.
class CSilentServer {
 public:
  explicit CSilentServer(const char* pszHost = "127.0.0.1", bool bListen = true);
  ~CSilentServer();
  CSilentServer(const CSilentServer&) = delete;
  CSilentServer& operator=(const CSilentServer&) = delete;
  uint16_t Port() const { return m_nPort; }

 private:
  int m_fd = -1;
  uint16_t m_nPort = 0;
};

// Runs fn on its own thread and waits up to nSeconds; a call that does not return by then is a hang,
// and the test binary ends at once (a deadlocked thread cannot be joined).
template <typename F>
auto WithinSeconds(int nSeconds, F fn) -> decltype(fn()) {
  auto future = std::async(std::launch::async, std::move(fn));
  if (future.wait_for(std::chrono::seconds(nSeconds)) != std::future_status::ready) {
    ADD_FAILURE() << "no return within " << nSeconds << " s: hang or deadlock";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return future.get();
}

// Fills a transferer with the server's address and login.
inline void PointAt(CFTPTransferer& t, const CTestFtpServer& server) {
  t.m_sServer = server.Host();
  t.m_nPort = static_cast<uint16_t>(server.Port());
  t.m_sUserName = server.Options().sUser;
  t.m_sPassword = server.Options().sPassword;
}

inline std::unique_ptr<CTestFtpServer> StartServer(const CFtpServerOptions& options = {}) {
  std::string sError;
  auto pServer = CTestFtpServer::Start(options, &sError);
  EXPECT_TRUE(pServer) << sError;
  return pServer;
}

}  // namespace corvisk::test
