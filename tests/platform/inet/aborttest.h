#pragma once
// Shared pieces of the abort tests of the client: when and how a round closes the handles of a
// transfer, and the rounds of an upload whose data connection the server resets before it falls
// silent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "faultftp.h"
#include "platform/inet/inettest.h"

namespace corvisk::inet::test {

// The moment of the close in round nRound: at once, soon, or once the call surely waits.
inline std::chrono::milliseconds DelayOf(int nRound) {
  static constexpr int kDelays[] = {0, 1, 3, 10, 60};
  return std::chrono::milliseconds(kDelays[nRound % 5]);
}

// An error that a close from another thread may cause: the call found the handle gone, or was
// cancelled while it ran.
inline bool IsCloseError(uint32_t nError) {
  return nError == ERROR_INTERNET_OPERATION_CANCELLED || nError == ERROR_INVALID_HANDLE;
}

// How a round closes the handles: the way the engine's abort does (file, connection, session), the
// file alone, or the session alone (which takes its children with it).
enum class EClose { kAllInOrder, kFileOnly, kSessionOnly };

struct CTransferHandles {
  HINTERNET hSession = nullptr;
  HINTERNET hConnect = nullptr;
  HINTERNET hFile = nullptr;

  void Close(EClose eClose) const {
    if (eClose != EClose::kSessionOnly) {
      EXPECT_TRUE(InternetCloseHandle(hFile));
    }
    if (eClose == EClose::kFileOnly) return;
    if (eClose == EClose::kAllInOrder) {
      EXPECT_TRUE(InternetCloseHandle(hConnect));
    }
    EXPECT_TRUE(InternetCloseHandle(hSession));
  }
  // What is left open after a close of the file alone.
  void CloseRest(EClose eClose) const {
    if (eClose != EClose::kFileOnly) return;
    InternetCloseHandle(hConnect);
    InternetCloseHandle(hSession);
  }
};

// The answer to STOR of a server that takes 2000 bytes, resets the data connection and then says
// nothing more on the control connection either.
inline std::string ResetThenSilence(bool bTls) {
  return std::string(R"([[{"data_open": true}, {"send": "150 Go\r\n"}, )") + (bTls ? R"({"data_tls": true}, )" : "") +
         R"({"data_recv": true, "bytes": 2000}, {"data_reset": true}, {"hang": true}]])";
}

// Rounds of an upload to a ResetThenSilence server (passive and active in turn): a writer writes
// until a write fails, and the handles are closed once the reset has happened, mostly while the
// write that met it waits for the server's verdict. The close must end that wait with a close
// error, whatever way the handles are closed.
inline void CloseWhileTheVerdictIsAwaited(const corvisk::test::CFaultFtpServer& server, int nRounds,
                                          const std::function<CTransferHandles(bool bPassive)>& openUpload) {
  for (int nRound = 0; nRound < nRounds; ++nRound) {
    const EClose eClose = static_cast<EClose>(nRound % 3);
    const CTransferHandles transfer = openUpload(nRound % 2 == 0);
    ASSERT_TRUE(transfer.hFile) << "round " << nRound;
    std::atomic<uint32_t> nError{0};
    std::thread writer([&] {
      const std::string sChunk(64 * 1024, 'x');
      uint32_t nWritten = 0;
      while (InternetWriteFile(transfer.hFile, sChunk.data(), static_cast<uint32_t>(sChunk.size()), &nWritten)) {
      }
      nError = GetLastError();
    });
    EXPECT_TRUE(server.WaitForLine("DATA reset", nRound + 1)) << "round " << nRound;
    std::this_thread::sleep_for(DelayOf(nRound) + std::chrono::milliseconds(50));
    transfer.Close(eClose);
    writer.join();
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
    transfer.CloseRest(eClose);
  }
}

}  // namespace corvisk::inet::test
