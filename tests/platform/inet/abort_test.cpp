// Closing handles from another thread while a call is blocked on them: the call returns at once
// with an error, whatever it was waiting for, and nothing is left behind. Each case runs many
// times with the close landing at different moments (before the call, while it sets up, while it
// waits). The session time-outs are a minute, so a call that the close did not wake would end
// with ERROR_INTERNET_TIMEOUT instead and fail the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "faultftp.h"
#include "ftpserver.h"
#include "platform/inet/aborttest.h"

namespace corvisk::inet::test {
namespace {

using corvisk::test::CFaultFtpServer;
using corvisk::test::CFtpServerOptions;
using corvisk::test::CTestFtpServer;
using corvisk::test::ReadFileBytes;
using corvisk::test::WriteFileBytes;

constexpr int kRounds = 25;
constexpr uint32_t kMinuteMs = 60000;

// A port on which a connection attempt hangs: the listener's queue is full and it never accepts,
// so the system drops further connection requests.
class CHangingListener {
 public:
  CHangingListener() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 0);
    socklen_t nSize = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &nSize);
    m_nPort = ntohs(address.sin_port);
    m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~CHangingListener() {
    ::close(m_filler);
    ::close(m_listener);
  }
  uint16_t Port() const { return m_nPort; }

 private:
  int m_listener = -1;
  int m_filler = -1;
  uint16_t m_nPort = 0;
};

TEST(AbortTest, CloseTheSessionDuringTcpConnect) {
  const CHangingListener listener;
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    HINTERNET hSession = OpenSession(kMinuteMs).release();
    std::atomic<uint32_t> nError{0};
    std::thread caller([&] {
      const HINTERNET hConnect =
          InternetConnect(hSession, "127.0.0.1", listener.Port(), "u", "p", INTERNET_SERVICE_FTP, 0, 1);
      nError = hConnect ? ERROR_SUCCESS : GetLastError();
    });
    std::this_thread::sleep_for(DelayOf(nRound));
    EXPECT_TRUE(InternetCloseHandle(hSession));
    caller.join();
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
  }
}

class AbortFaultTest : public testing::Test {
 protected:
  void StartServer(const std::string& sScript) {
    std::string sError;
    m_server = CFaultFtpServer::Start(sScript, &sError);
    ASSERT_TRUE(m_server) << sError;
  }
  std::unique_ptr<CFaultFtpServer> m_server;
};

TEST_F(AbortFaultTest, CloseTheSessionDuringLogin) {
  StartServer(R"({"greeting": [{"hang": true}]})");
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    HINTERNET hSession = OpenSession(kMinuteMs).release();
    std::atomic<uint32_t> nError{0};
    std::thread caller([&] {
      const HINTERNET hConnect = InternetConnect(hSession, "127.0.0.1", static_cast<uint16_t>(m_server->Port()), "u",
                                                 "p", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 1);
      nError = hConnect ? ERROR_SUCCESS : GetLastError();
    });
    std::this_thread::sleep_for(DelayOf(nRound));
    EXPECT_TRUE(InternetCloseHandle(hSession));
    caller.join();
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
  }
}

CTransferHandles OpenTransfer(int nPort, bool bPassive, bool bWrite) {
  CTransferHandles transfer;
  transfer.hSession = OpenSession(kMinuteMs).release();
  // These servers are busy with the data and answer no abort: the upload does not wait long for them.
  EXPECT_TRUE(InternetSetOption(transfer.hSession, INTERNET_OPTION_ABORT_TIMEOUT, 100));
  transfer.hConnect = InternetConnect(transfer.hSession, "127.0.0.1", static_cast<uint16_t>(nPort), "u", "p",
                                      INTERNET_SERVICE_FTP, bPassive ? INTERNET_FLAG_PASSIVE : 0, 1);
  EXPECT_TRUE(transfer.hConnect) << GetLastError();
  transfer.hFile = FtpOpenFile(transfer.hConnect, "a.bin", bWrite ? GENERIC_WRITE : GENERIC_READ,
                               FTP_TRANSFER_TYPE_BINARY, 1);
  EXPECT_TRUE(transfer.hFile) << GetLastError();
  return transfer;
}

TEST_F(AbortFaultTest, CloseDuringABlockedRead) {
  // 1000 bytes arrive, then nothing more.
  StartServer(R"({"commands": {"RETR": [[{"data_open": true}, {"send": "150 Go\r\n"},
                                         {"data_send_file": true, "bytes": 1000}, {"data_hang": true}]]}})");
  WriteFileBytes(m_server->PathOf("a.bin"), std::string(5000, 'a'));
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    const EClose eClose = static_cast<EClose>(nRound % 3);
    const CTransferHandles transfer = OpenTransfer(m_server->Port(), nRound % 2 == 0, false);
    ASSERT_TRUE(transfer.hFile);
    std::atomic<uint32_t> nError{0};
    std::atomic<bool> bEndedCleanly{false};
    std::thread caller([&] {
      char buffer[1024];
      uint32_t nRead = 0;
      while (InternetReadFile(transfer.hFile, buffer, sizeof buffer, &nRead)) {
        if (nRead == 0) {
          // A read that ends because of a close must not look like the end of the data.
          bEndedCleanly = true;
          return;
        }
      }
      nError = GetLastError();
    });
    std::this_thread::sleep_for(DelayOf(nRound));
    transfer.Close(eClose);
    caller.join();
    EXPECT_FALSE(bEndedCleanly) << "round " << nRound;
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
    transfer.CloseRest(eClose);
  }
}

TEST_F(AbortFaultTest, CloseDuringABlockedWrite) {
  // The server never reads, so the writes block once the socket buffers are full.
  StartServer(R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_hang": true}]]}})");
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    const EClose eClose = static_cast<EClose>(nRound % 3);
    const CTransferHandles transfer = OpenTransfer(m_server->Port(), nRound % 2 == 0, true);
    ASSERT_TRUE(transfer.hFile);
    std::atomic<uint32_t> nError{0};
    std::thread caller([&] {
      const std::string sChunk(256 * 1024, 'x');
      uint32_t nWritten = 0;
      while (InternetWriteFile(transfer.hFile, sChunk.data(), static_cast<uint32_t>(sChunk.size()), &nWritten)) {
      }
      nError = GetLastError();
    });
    std::this_thread::sleep_for(DelayOf(nRound) * 2);
    transfer.Close(eClose);
    caller.join();
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
    // The aborted upload cannot be finished any more.
    EXPECT_FALSE(FtpCloseFile(transfer.hFile));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    transfer.CloseRest(eClose);
  }
}

TEST_F(AbortFaultTest, CloseDuringTheWaitForTheFinalReply) {
  StartServer(R"({"commands": {"STOR": [[{"data_open": true}, {"send": "150 Go\r\n"}, {"data_recv": true},
                                         {"hang": true}]]}})");
  for (int nRound = 0; nRound < kRounds; ++nRound) {
    const CTransferHandles transfer = OpenTransfer(m_server->Port(), true, true);
    ASSERT_TRUE(transfer.hFile);
    uint32_t nWritten = 0;
    ASSERT_TRUE(InternetWriteFile(transfer.hFile, "abc", 3, &nWritten));
    std::atomic<uint32_t> nError{0};
    std::thread caller([&] { nError = FtpCloseFile(transfer.hFile) ? ERROR_SUCCESS : GetLastError(); });
    std::this_thread::sleep_for(DelayOf(nRound));
    transfer.Close(EClose::kSessionOnly);
    caller.join();
    EXPECT_TRUE(IsCloseError(nError)) << "round " << nRound << ": " << nError;
  }
}

TEST_F(AbortFaultTest, CloseWhileAResetUploadAwaitsTheVerdict) {
  StartServer(R"({"commands": {"STOR": )" + ResetThenSilence(false) + "}}");
  CloseWhileTheVerdictIsAwaited(*m_server, 12, [&](bool bPassive) { return OpenTransfer(m_server->Port(), bPassive, true); });
}

TEST_F(AbortFaultTest, FileCloseLeavesTheConnectionUsable) {
  // An abandoned download: the server's reply to it is read and dropped by the next command.
  StartServer(R"({"commands": {"RETR": [[{"data_open": true}, {"send": "150 Go\r\n"},
                                         {"data_send_file": true, "bytes": 1000}, {"data_wait_gone": true},
                                         {"sleep": 0.1}, {"send": "426 Transfer aborted\r\n"}],
                                        [{"data_open": true}, {"send": "150 Go\r\n"}, {"data_send_file": true},
                                         {"data_close": true}, {"send": "226 Done\r\n"}]]}})");
  WriteFileBytes(m_server->PathOf("a.bin"), std::string(5000, 'a'));
  const CHandle session = OpenSession(kMinuteMs);
  const CHandle connection = Connect(session.get(), "127.0.0.1", m_server->Port(), "u", "p", true);
  ASSERT_TRUE(connection);
  HINTERNET hFile = FtpOpenFile(connection.get(), "a.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 1);
  ASSERT_TRUE(hFile);
  std::thread caller([&] {
    char buffer[4096];
    uint32_t nRead = 0;
    while (InternetReadFile(hFile, buffer, sizeof buffer, &nRead) && nRead > 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(InternetCloseHandle(hFile));
  caller.join();
  // The 426 for the abandoned transfer comes late; it is not taken for the reply to what follows.
  const CDownload download = Download(connection.get(), "a.bin");
  EXPECT_EQ(download.nError, ERROR_SUCCESS) << GetLastResponseText();
  EXPECT_EQ(download.sData, std::string(5000, 'a'));
}

// --- an upload abandoned by a close: the server takes it for cut off, never for complete

struct CAbandonCase {
  const char* pszName;
  EClose eClose;
  bool bPassive;
  bool bDelete;  // opened with INTERNET_FLAG_FTP_DELETE_IF_ABANDONED
};

void PrintTo(const CAbandonCase& c, std::ostream* os) { *os << c.pszName; }

class AbandonTest : public testing::TestWithParam<CAbandonCase> {};

// A close while a write waits for a slow server: the write returns with a close error once it has
// aborted the upload (ABOR, then the data connection reset), so the server records an incomplete
// upload; with the flag the file is gone from the server too. A close of the file alone leaves the
// connection usable.
TEST_P(AbandonTest, TheServerTakesTheUploadForCutOff) {
  const CAbandonCase& c = GetParam();
  CFtpServerOptions options;
  options.nWriteLimit = 100000;
  std::string sError;
  const auto server = CTestFtpServer::Start(options, &sError);
  ASSERT_TRUE(server) << sError;
  CTransferHandles transfer;
  transfer.hSession = OpenSession(kMinuteMs).release();
  transfer.hConnect = Connect(transfer.hSession, server->Host(), server->Port(), "corvisk", "s3cret", c.bPassive).release();
  ASSERT_TRUE(transfer.hConnect);
  transfer.hFile = FtpOpenFile(transfer.hConnect, "a.bin", GENERIC_WRITE,
                               FTP_TRANSFER_TYPE_BINARY | (c.bDelete ? INTERNET_FLAG_FTP_DELETE_IF_ABANDONED : 0), 1);
  ASSERT_TRUE(transfer.hFile) << GetLastError();
  std::atomic<uint64_t> nWritten{0};
  std::atomic<uint32_t> nError{0};
  std::thread writer([&] {
    const std::string sChunk(64 * 1024, 'x');
    uint32_t n = 0;
    while (nWritten < 64u * 1024 * 1024 &&
           InternetWriteFile(transfer.hFile, sChunk.data(), static_cast<uint32_t>(sChunk.size()), &n)) {
      nWritten += n;
    }
    nError = GetLastError();
  });
  for (int i = 0; i < 2000 && nWritten < 512 * 1024; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the write waits for the server by now
  transfer.Close(c.eClose);
  writer.join();
  EXPECT_TRUE(IsCloseError(nError)) << nError;
  ASSERT_TRUE(server->WaitForUploads(1));
  EXPECT_EQ(server->Uploads(), std::vector<std::string>{"incomplete a.bin"});
  EXPECT_EQ(std::filesystem::exists(server->PathOf("a.bin")), !c.bDelete);
  if (c.eClose == EClose::kFileOnly) {
    EXPECT_EQ(Upload(transfer.hConnect, "b.bin", "after the abort"), ERROR_SUCCESS) << GetLastResponseText();
    EXPECT_EQ(ReadFileBytes(server->PathOf("b.bin")), "after the abort");
  }
  transfer.CloseRest(c.eClose);
}

INSTANTIATE_TEST_SUITE_P(
    Closes, AbandonTest,
    testing::Values(CAbandonCase{"AllPassive", EClose::kAllInOrder, true, false},
                    CAbandonCase{"AllActiveDelete", EClose::kAllInOrder, false, true},
                    CAbandonCase{"AllPassiveDelete", EClose::kAllInOrder, true, true},
                    CAbandonCase{"FileOnlyActive", EClose::kFileOnly, false, false},
                    CAbandonCase{"FileOnlyPassiveDelete", EClose::kFileOnly, true, true},
                    CAbandonCase{"SessionOnlyActiveDelete", EClose::kSessionOnly, false, true}),
    [](const testing::TestParamInfo<CAbandonCase>& info) { return std::string(info.param.pszName); });

// A close with no call running (the caller is between two writes) cannot wait for the server: the
// closer sends the abort and the DELE without reading a reply, and the connection takes no more
// commands. The server still removes the file.
TEST(AbandonWithoutACallTest, TheCloserAbortsWithoutWaiting) {
  for (const bool bPassive : {true, false}) {
    SCOPED_TRACE(bPassive ? "passive" : "active");
    std::string sError;
    const auto server = CTestFtpServer::Start({}, &sError);
    ASSERT_TRUE(server) << sError;
    const CHandle session = OpenSession(kMinuteMs);
    const CHandle connection = Connect(session.get(), server->Host(), server->Port(), "corvisk", "s3cret", bPassive);
    ASSERT_TRUE(connection);
    HINTERNET hFile = FtpOpenFile(connection.get(), "a.bin", GENERIC_WRITE,
                                  FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_FTP_DELETE_IF_ABANDONED, 1);
    ASSERT_TRUE(hFile);
    uint32_t nWritten = 0;
    ASSERT_TRUE(InternetWriteFile(hFile, "the start of a picture", 22, &nWritten));
    EXPECT_TRUE(InternetCloseHandle(hFile));
    // Whether the server saw the abort or the reset first is a race here: only the DELE is sure.
    for (int i = 0; i < 2000 && std::filesystem::exists(server->PathOf("a.bin")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists(server->PathOf("a.bin")));
    EXPECT_FALSE(FtpCommand(connection.get(), false, 0, "NOOP", 0, nullptr));
  }
}

}  // namespace
}  // namespace corvisk::inet::test
