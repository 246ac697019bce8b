// The FTP client against a real FTP server (pyftpdlib) on the loopback interface.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "ftpserver.h"
#include "platform/inet/inettest.h"

namespace corvisk::inet::test {
namespace {

using corvisk::test::CFtpServerOptions;
using corvisk::test::CTestFtpServer;
using corvisk::test::ReadFileBytes;
using corvisk::test::WriteFileBytes;

// Exercises the client's plain FTP calls against a live server: transfers in both modes and types,
// resuming with REST, size queries, refused logins, missing files and use from several threads.
// Content is checked by going through the client on one side and straight to the server's
// directory on the other, so that a fault in one direction is not masked by the other. The
// fixtures get their server from StartServer, which reports a failed start and returns null; the
// ASSERT in SetUp then stops the test. Replies are read through the last response, right after the
// call they belong to.
std::unique_ptr<CTestFtpServer> StartServer(CFtpServerOptions options = {}) {
  std::string sError;
  auto server = CTestFtpServer::Start(options, &sError);
  EXPECT_TRUE(server) << sError;
  return server;
}

struct CTransferCase {
  const char* pszHost;
  bool bPassive;
  bool bBinary;
};

// Brings up a server and a logged-in connection for each test and row. A skip or a failed ASSERT
// in SetUp keeps the body from running, so the bodies use m_connection without checking it.
class TransferTest : public testing::TestWithParam<CTransferCase> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().pszHost) == "::1" && !Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback";
    CFtpServerOptions options;
    options.sHost = GetParam().pszHost;
    m_server = StartServer(options);
    ASSERT_TRUE(m_server);
    m_session = OpenSession();
    m_connection = Connect(m_session.get(), m_server->Host(), m_server->Port(), "corvisk", "s3cret", GetParam().bPassive);
    ASSERT_TRUE(m_connection) << GetLastError() << " " << GetLastResponseText();
  }

  std::unique_ptr<CTestFtpServer> m_server;
  CHandle m_session, m_connection;
};

TEST_P(TransferTest, UploadAndDownloadKeepEveryByte) {
  const auto& c = GetParam();
  // Over three of the client's 64 KiB blocks, so that line ends fall on block edges too.
  const std::string sPayload = MakePayload(200000);
  ASSERT_EQ(Upload(m_connection.get(), "up.bin", sPayload, c.bBinary), ERROR_SUCCESS) << GetLastResponseText();
  // In ASCII type our LF goes out as CR LF and the server stores its local LF again, so a file
  // comes through unchanged either way.
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("up.bin")), sPayload);

  WriteFileBytes(m_server->PathOf("down.bin"), sPayload);
  const CDownload download = Download(m_connection.get(), "down.bin", c.bBinary);
  ASSERT_EQ(download.nError, ERROR_SUCCESS) << GetLastResponseText();
  // In ASCII type the server sends a CR LF that is already in the file as it is, and we turn
  // every CR LF into LF.
  EXPECT_EQ(download.sData, c.bBinary ? sPayload : ReplaceAll(sPayload, "\r\n", "\n"));
}

TEST_P(TransferTest, EmptyFile) {
  ASSERT_EQ(Upload(m_connection.get(), "empty.bin", "", GetParam().bBinary), ERROR_SUCCESS);
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("empty.bin")), "");
  const CDownload download = Download(m_connection.get(), "empty.bin", GetParam().bBinary);
  EXPECT_EQ(download.nError, ERROR_SUCCESS);
  EXPECT_EQ(download.sData, "");
}

TEST_P(TransferTest, SeveralTransfersOnOneConnection) {
  for (int i = 0; i < 3; ++i) {
    // Size and second argument change with i (5000, 5001 and 5002 bytes), so a transfer that
    // delivered an earlier file's data would be noticed.
    const std::string sPayload = MakePayload(5000 + i, i);
    ASSERT_EQ(Upload(m_connection.get(), "f" + std::to_string(i), sPayload, true), ERROR_SUCCESS);
    EXPECT_EQ(Download(m_connection.get(), "f" + std::to_string(i), true).sData, sPayload);
  }
}

// All eight combinations of address family, mode and type. The test names are built from these
// three values, as in Ipv6PassiveBinary, so a repeated row would give a duplicate name, which
// googletest rejects.
const CTransferCase kTransferCases[] = {
    {"127.0.0.1", true, true}, {"127.0.0.1", true, false}, {"127.0.0.1", false, true}, {"127.0.0.1", false, false},
    {"::1", true, true},       {"::1", true, false},       {"::1", false, true},       {"::1", false, false},
};

INSTANTIATE_TEST_SUITE_P(Modes, TransferTest, testing::ValuesIn(kTransferCases), [](const auto& info) {
  const CTransferCase& c = info.param;
  return std::string(std::string(c.pszHost) == "::1" ? "Ipv6" : "Ipv4") + (c.bPassive ? "Passive" : "Active") +
         (c.bBinary ? "Binary" : "Ascii");
});

// Opens only a session; the tests connect themselves, because some need a wrong password, no user
// or active mode. Options() is the hook for derived fixtures: googletest calls SetUp after
// construction, so the derived override is reached.
class FtpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    m_server = StartServer(Options());
    ASSERT_TRUE(m_server);
    m_session = OpenSession();
  }
  virtual CFtpServerOptions Options() { return {}; }
  CHandle ConnectAsUser(bool bPassive = true) {
    return Connect(m_session.get(), m_server->Host(), m_server->Port(), "corvisk", "s3cret", bPassive);
  }

  std::unique_ptr<CTestFtpServer> m_server;
  CHandle m_session;
};

TEST_F(FtpServerTest, ChunkSizes) {
  const CHandle connection = ConnectAsUser();
  ASSERT_TRUE(connection);
  const std::string sPayload = MakePayload(150000, 7);
  // One byte, sizes inside a block, exactly 65536, one byte more, and the whole payload in one
  // call: the result must not depend on how the caller cuts the data.
  for (const size_t nChunk : {size_t{1}, size_t{1000}, size_t{1024}, size_t{65536}, size_t{65537}, size_t{150000}}) {
    SCOPED_TRACE(nChunk);
    ASSERT_EQ(Upload(connection.get(), "chunks.bin", sPayload, true, nChunk), ERROR_SUCCESS);
    EXPECT_EQ(ReadFileBytes(m_server->PathOf("chunks.bin")), sPayload);
    const CDownload download = Download(connection.get(), "chunks.bin", true, nChunk);
    EXPECT_EQ(download.nError, ERROR_SUCCESS);
    EXPECT_EQ(download.sData, sPayload);
  }
}

TEST_F(FtpServerTest, WrongPasswordIsRefusedAndNotRepeated) {
  const CHandle connection = Connect(m_session.get(), m_server->Host(), m_server->Port(), "corvisk", "wrong-pw", true);
  EXPECT_FALSE(connection);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);
  // The reply stays readable although the connect gave no handle, and its text must not carry the
  // password.
  EXPECT_EQ(GetLastResponseText().substr(0, 4), "530 ");
  EXPECT_EQ(GetLastResponseText().find("wrong-pw"), std::string::npos);
}

TEST_F(FtpServerTest, MissingFile) {
  const CHandle connection = ConnectAsUser();
  ASSERT_TRUE(connection);
  EXPECT_EQ(Download(connection.get(), "missing.bin").nError, ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(GetLastResponseText().substr(0, 4), "550 ");
  WIN32_FIND_DATA find;
  // The same missing file is reported in two ways: opening it fails with an extended error and a
  // 550 reply, while a search for it ends with ERROR_NO_MORE_FILES.
  EXPECT_EQ(FtpFindFirstFile(connection.get(), "missing.bin", &find, INTERNET_FLAG_RELOAD, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  // The connection goes on working.
  EXPECT_EQ(Upload(connection.get(), "after.bin", "x"), ERROR_SUCCESS);
}

TEST_F(FtpServerTest, SizeQuery) {
  const CHandle connection = ConnectAsUser();
  ASSERT_TRUE(connection);
  // A size that an ASCII-type SIZE would count differently.
  WriteFileBytes(m_server->PathOf("sized.bin"), std::string(70000, '\n'));
  WIN32_FIND_DATA find;
  const CHandle hFind(FtpFindFirstFile(connection.get(), "sized.bin", &find, INTERNET_FLAG_RELOAD, 1));
  ASSERT_TRUE(hFind) << GetLastError() << GetLastResponseText();
  // Counted in ASCII type, each LF would become CR LF and give 140000. The size comes in two
  // halves, and 70000 fits into the low one.
  EXPECT_EQ(find.nFileSizeHigh, 0u);
  EXPECT_EQ(find.nFileSizeLow, 70000u);
  EXPECT_EQ(find.sFileName, "sized.bin");
}

TEST_F(FtpServerTest, ResumeWithRest) {
  // The marker is sent before the transfer call, so it has to survive the commands with which that
  // call prepares its data connection, here in active mode.
  const CHandle connection = ConnectAsUser(false);
  ASSERT_TRUE(connection);
  const std::string sPayload = MakePayload(100000, 3);
  WriteFileBytes(m_server->PathOf("whole.bin"), sPayload);
  // A resumed download gets the rest of the file.
  ASSERT_TRUE(FtpCommand(connection.get(), false, FTP_TRANSFER_TYPE_BINARY, "REST 60000", 0, nullptr));
  uint32_t nCode = 0;
  uint32_t nLength = 0;
  InternetGetLastResponseInfo(&nCode, nullptr, &nLength);
  // 350 says that the server took the marker. The result of FtpCommand does not show this, as it
  // is true for a refused REST as well.
  EXPECT_EQ(nCode, 350u);
  const CDownload tail = Download(connection.get(), "whole.bin");
  EXPECT_EQ(tail.nError, ERROR_SUCCESS);
  EXPECT_EQ(tail.sData, sPayload.substr(60000));

  // A resumed upload goes on where the remote file stopped.
  WriteFileBytes(m_server->PathOf("part.bin"), sPayload.substr(0, 40000));
  // The server holds bytes 0 to 39999, so the 60000 bytes sent next start at offset 40000 and
  // complete the file of 100000.
  ASSERT_TRUE(FtpCommand(connection.get(), false, FTP_TRANSFER_TYPE_BINARY, "REST 40000", 0, nullptr));
  ASSERT_EQ(Upload(connection.get(), "part.bin", sPayload.substr(40000)), ERROR_SUCCESS);
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("part.bin")), sPayload);

  // The marker holds for one transfer only.
  EXPECT_EQ(Download(connection.get(), "whole.bin").sData, sPayload);
}

TEST_F(FtpServerTest, ConcurrentConnectionsOnThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and needs no lock;
  // the main thread reads them after the joins.
  std::vector<std::string> results(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on while the threads run. The references stay
    // valid, as the threads are joined in this function.
    threads.emplace_back([&, i] {
      // Passive: pyftpdlib mixes up active-mode data connections that are pending at the same time.
      const CHandle connection = ConnectAsUser(true);
      if (!connection) {
        results[i] = "connect " + std::to_string(GetLastError());
        return;
      }
      const std::string sName = "t" + std::to_string(i);
      const std::string sPayload = MakePayload(80000, 10 + i);
      if (const uint32_t nError = Upload(connection.get(), sName, sPayload)) {
        results[i] = "upload " + std::to_string(nError) + " " + GetLastResponseText();
        return;
      }
      const CDownload download = Download(connection.get(), sName);
      // On a mismatch the text adds whether the file on the server is right, which tells a faulty
      // upload from a faulty download.
      results[i] = download.sData == sPayload ? "ok"
                   : "download " + std::to_string(download.nError) + " " + std::to_string(download.sData.size()) +
                         (ReadFileBytes(m_server->PathOf(sName)) == sPayload ? " stored ok" : " stored wrong");
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], "ok") << i;
}

class AnonymousServerTest : public FtpServerTest {
  CFtpServerOptions Options() override {
    CFtpServerOptions options;
    options.sUser.clear();
    options.bAnonymous = true;
    return options;
  }
};

TEST_F(AnonymousServerTest, AnonymousLogin) {
  // A password given without a user name is not used.
  const CHandle connection = Connect(m_session.get(), m_server->Host(), m_server->Port(), nullptr, "ignored", true);
  ASSERT_TRUE(connection) << GetLastError() << " " << GetLastResponseText();
  ASSERT_EQ(Upload(connection.get(), "anon.bin", "hello"), ERROR_SUCCESS);
  EXPECT_EQ(ReadFileBytes(m_server->PathOf("anon.bin")), "hello");
  // Empty strings have to mean the same as null, an anonymous login.
  const CHandle second = Connect(m_session.get(), m_server->Host(), m_server->Port(), "", "", false);
  ASSERT_TRUE(second);
  EXPECT_EQ(Download(second.get(), "anon.bin").sData, "hello");
}

class NoRestServerTest : public FtpServerTest {
  CFtpServerOptions Options() override {
    CFtpServerOptions options;
    options.bNoRest = true;
    return options;
  }
};

TEST_F(NoRestServerTest, RestRefusedReplyIsReadable) {
  const CHandle connection = ConnectAsUser();
  ASSERT_TRUE(connection);
  // True although the server refuses REST: the refusal has to be read from the reply code and does
  // not make the call fail.
  ASSERT_TRUE(FtpCommand(connection.get(), false, FTP_TRANSFER_TYPE_BINARY, "REST 10", 0, nullptr));
  uint32_t nCode = 0;
  char szText[256];
  uint32_t nLength = sizeof szText;
  ASSERT_TRUE(InternetGetLastResponseInfo(&nCode, szText, &nLength));
  EXPECT_NE(nCode, 350u);
  EXPECT_EQ(nCode / 100, 5u) << szText;
  // Without an accepted marker the next transfer is a whole one.
  WriteFileBytes(m_server->PathOf("f.bin"), "0123456789abc");
  // An offset of 10 would fall between the digits and the letters, so had it been kept, only abc
  // would come back.
  EXPECT_EQ(Download(connection.get(), "f.bin").sData, "0123456789abc");
}

}  // namespace
}  // namespace corvisk::inet::test
