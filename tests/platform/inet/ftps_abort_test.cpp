// Closing handles from another thread while a call is inside TLS: in the control connection's
// handshake, in a data connection's handshake, and in the middle of a TLS upload or download. The
// call returns at once with an error; the closing thread never touches the TLS objects (it shuts
// the socket down and signals the waker), which the ThreadSanitizer build checks. Time-outs are a
// minute, so a call that the close did not wake would fail the test with ERROR_INTERNET_TIMEOUT.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "faultftp.h"
#include "platform/inet/aborttest.h"
#include "platform/inet/ftpstest.h"

namespace corvisk::inet::test {
namespace {

using corvisk::test::CFaultFtpServer;
using corvisk::test::CFtpServerOptions;
using corvisk::test::CTestFtpServer;
using corvisk::test::WriteFileBytes;

constexpr int kRounds = 10;
constexpr uint32_t kMinuteMs = 60000;

// A scripted server that takes AUTH TLS and then does what the script says.
std::unique_ptr<CFaultFtpServer> StartScriptedTlsServer(const std::string& sAuth, const std::string& sCommands = {}) {
  const auto& cert = Certificates().good;
  const std::string sScript = R"({"tls_cert": ")" + cert.sCertFile + R"(", "tls_key": ")" + cert.sKeyFile +
                              R"(", "commands": {"AUTH": [)" + sAuth + "]" +
                              (sCommands.empty() ? "" : ", " + sCommands) + "}}";
  std::string sError;
  auto server = CFaultFtpServer::Start(sScript, &sError);
  EXPECT_TRUE(server) << sError;
  return server;
}

TEST(FtpsAbortTest, CloseTheSessionDuringTheControlHandshake) {
  // The server takes AUTH TLS and then never answers the handshake.
  const auto server = StartScriptedTlsServer(R"([{"send": "234 Go ahead\r\n"}, {"hang": true}])");
  ASSERT_TRUE(server);
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    HINTERNET hSession = OpenSession(kMinuteMs).release();
    std::atomic<uint32_t> nError{0};
    std::thread caller([&] {
      const HINTERNET hConnect =
          InternetConnect(hSession, "127.0.0.1", static_cast<uint16_t>(server->Port()), "u", "p", INTERNET_SERVICE_FTP,
                          INTERNET_FLAG_FTPS_REQUIRED | INTERNET_FLAG_PASSIVE, 1);
      nError = hConnect ? ERROR_SUCCESS : GetLastError();
    });
    std::this_thread::sleep_for(DelayOf(nRound));
    EXPECT_TRUE(InternetCloseHandle(hSession));
    caller.join();
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
  }
}

// Session and FTPS connection; the file is the caller's to open.
CTransferHandles ConnectTransfer(int nPort, bool bPassive) {
  CTransferHandles transfer;
  transfer.hSession = OpenSession(kMinuteMs).release();
  // The scripted servers are busy with the data and answer no abort: the upload does not wait long.
  EXPECT_TRUE(InternetSetOption(transfer.hSession, INTERNET_OPTION_ABORT_TIMEOUT, 100));
  transfer.hConnect = ConnectFtps(transfer.hSession, "127.0.0.1", nPort, bPassive).release();
  EXPECT_TRUE(transfer.hConnect) << GetLastError() << " " << GetInetErrorText(GetLastError());
  return transfer;
}

TEST(FtpsAbortTest, CloseDuringTheDataHandshake) {
  // The data connection is made and the 150 sent, but the server never takes up TLS on it.
  const auto server = StartScriptedTlsServer(R"([{"send": "234 Go ahead\r\n"}, {"start_tls": true}])",
                                             R"("PBSZ": [[{"send": "200 OK\r\n"}]], "PROT": [[{"send": "200 OK\r\n"}]],
         "STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_hang": true}]])");
  ASSERT_TRUE(server);
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    const bool bCloseConnection = nRound % 4 < 2;
    CTransferHandles transfer = ConnectTransfer(server->Port(), nRound % 2 == 0);
    ASSERT_TRUE(transfer.hConnect);
    std::atomic<HINTERNET> hFile{nullptr};
    std::atomic<uint32_t> nError{0};
    std::thread caller([&] {
      hFile = FtpOpenFile(transfer.hConnect, "a.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
      nError = hFile ? ERROR_SUCCESS : GetLastError();
    });
    std::this_thread::sleep_for(DelayOf(nRound) + std::chrono::milliseconds(20));
    // There is no file handle yet: the close of the connection, or of the session, ends the open.
    if (bCloseConnection) {
      EXPECT_TRUE(InternetCloseHandle(transfer.hConnect));
    }
    EXPECT_TRUE(InternetCloseHandle(transfer.hSession));
    caller.join();
    EXPECT_EQ(hFile.load(), nullptr) << "round " << nRound;
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
  }
}

class FtpsBlockedTransferTest : public testing::TestWithParam<bool> {};

TEST_P(FtpsBlockedTransferTest, CloseDuringATransfer) {
  const bool bWrite = GetParam();
  // A slow server, so that every round is still moving data when the close comes.
  CFtpServerOptions options;
  (bWrite ? options.nWriteLimit : options.nReadLimit) = 256 * 1024;
  const auto server = StartTlsServer(Certificates().good, options);
  ASSERT_TRUE(server);
  if (!bWrite) WriteFileBytes(server->PathOf("a.bin"), MakePayload(8 * 1024 * 1024));
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    const EClose eClose = static_cast<EClose>(nRound % 3);
    CTransferHandles transfer = ConnectTransfer(server->Port(), nRound % 2 == 0);
    ASSERT_TRUE(transfer.hConnect);
    transfer.hFile =
        FtpOpenFile(transfer.hConnect, "a.bin", bWrite ? GENERIC_WRITE : GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1);
    ASSERT_TRUE(transfer.hFile) << GetLastError() << " " << GetLastResponseText();
    std::atomic<uint32_t> nError{0};
    std::atomic<bool> bEndedCleanly{false};
    std::thread caller([&] {
      std::string sChunk(64 * 1024, 'x');
      uint32_t nDone = 0;
      for (;;) {
        const bool bOk =
            bWrite ? InternetWriteFile(transfer.hFile, sChunk.data(), static_cast<uint32_t>(sChunk.size()), &nDone)
                   : InternetReadFile(transfer.hFile, sChunk.data(), static_cast<uint32_t>(sChunk.size()), &nDone);
        if (!bOk) break;
        if (!bWrite && nDone == 0) {
          bEndedCleanly = true;  // a close must not look like the end of the data
          return;
        }
      }
      nError = GetLastError();
    });
    std::this_thread::sleep_for(DelayOf(nRound) * 2 + std::chrono::milliseconds(5));
    transfer.Close(eClose);
    caller.join();
    EXPECT_FALSE(bEndedCleanly) << "round " << nRound;
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
    transfer.CloseRest(eClose);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, FtpsBlockedTransferTest, testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Upload" : "Download"); });

TEST(FtpsAbortTest, CloseWhileAResetUploadAwaitsTheVerdict) {
  const auto server = StartScriptedTlsServer(R"([{"send": "234 Go ahead\r\n"}, {"start_tls": true}])",
                                             R"("PBSZ": [[{"send": "200 OK\r\n"}]], "PROT": [[{"send": "200 OK\r\n"}]],
         "STOR": )" + ResetThenSilence(true));
  ASSERT_TRUE(server);
  CloseWhileTheVerdictIsAwaited(*server, 12, [&](bool bPassive) {
    CTransferHandles transfer = ConnectTransfer(server->Port(), bPassive);
    transfer.hFile = FtpOpenFile(transfer.hConnect, "a.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
    return transfer;
  });
}

TEST(FtpsAbortTest, FileCloseLeavesTheConnectionUsable) {
  // An abandoned TLS upload: the connection goes on, and its next data connection resumes too.
  CFtpServerOptions options;
  options.nWriteLimit = 256 * 1024;
  const auto server = StartTlsServer(Certificates().good, options);
  ASSERT_TRUE(server);
  const CHandle session = OpenSession(kMinuteMs);
  const CHandle connection = ConnectFtps(session.get(), "127.0.0.1", server->Port(), true);
  ASSERT_TRUE(connection) << GetLastError();
  HINTERNET hFile = FtpOpenFile(connection.get(), "a.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 1);
  ASSERT_TRUE(hFile) << GetLastError();
  std::thread caller([&] {
    const std::string sChunk(64 * 1024, 'x');
    uint32_t nWritten = 0;
    while (InternetWriteFile(hFile, sChunk.data(), static_cast<uint32_t>(sChunk.size()), &nWritten)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(InternetCloseHandle(hFile));
  caller.join();
  ASSERT_EQ(Upload(connection.get(), "b.bin", "after the abort"), ERROR_SUCCESS) << GetLastResponseText();
  EXPECT_EQ(corvisk::test::ReadFileBytes(server->PathOf("b.bin")), "after the abort");
}

}  // namespace
}  // namespace corvisk::inet::test
