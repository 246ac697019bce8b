// The FTP engine behind the transfer seam: what CFtpTransfer tells its events during uploads that
// work, uploads that fail (each failure once, with the server's own words where it gave any), and an
// abort from another thread.

#include "ftp/ftptransfer.h"

#include <filesystem>
#include <future>
#include <thread>

#include "ftptest.h"
#include "platform/stringtable.h"

namespace corvisk::test {
namespace {

using namespace std::chrono_literals;

// Everything the seam tells, from whichever thread.
class CRecordingEvents : public CTransferEvents {
 public:
  void OnTransferStatus(const std::string& sStatus) override {
    std::lock_guard lock(m_mutex);
    m_vsStatus.push_back(sStatus);
  }
  void OnTransferProgress(uint64_t nDone, bool bSizeKnown, uint64_t nTotal) override {
    std::lock_guard lock(m_mutex);
    m_nDone = nDone;
    m_bKnown = bSizeKnown;
    m_nTotal = nTotal;
    ++m_nProgress;
  }
  void OnTransferError(const CTransferError& error) override {
    std::lock_guard lock(m_mutex);
    m_errors.push_back(error);
  }

  // Guards the fields below. Tests that call Run on their own thread read them without it once Run
  // has returned; the abort test polls while the upload runs and has to lock.
  std::mutex m_mutex;
  std::vector<std::string> m_vsStatus;
  std::vector<CTransferError> m_errors;
  // Each report overwrites these, so after a run they hold the last one; only m_nProgress adds up.
  uint64_t m_nDone = 0, m_nTotal = 0;
  bool m_bKnown = false;
  int m_nProgress = 0;
};

class FtpTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    // The options are read when the server starts, so a later change to m_options has no effect
    // until a new server is made from them.
    m_pServer = StartServer(m_options);
    ASSERT_TRUE(m_pServer);
    std::filesystem::create_directories(m_pServer->PathOf("web"));
  }
  // Writes the local file as well as describing it, and overwrites cam.jpg at each call, so a
  // second job in the same test replaces the bytes of the first.
  CTransferJob Job(const std::string& sRemote, const std::string& sBytes) const {
    WriteFileBytes(m_dir / "cam.jpg", sBytes);
    CTransferJob job;
    job.sServer = m_pServer->Host();
    job.nPort = static_cast<uint16_t>(m_pServer->Port());
    job.sUserName = m_options.sUser;
    job.sPassword = m_options.sPassword;
    job.sLocalFile = m_dir / "cam.jpg";
    job.sRemoteFile = sRemote;
    return job;
  }

  CFtpServerOptions m_options;
  CTempDir m_dir;
  std::unique_ptr<CTestFtpServer> m_pServer;
};

TEST_F(FtpTransferTest, UploadsTellTheEnginesStatusLinesAndProgress) {
  // Both rounds use one server, so the atomic round uploads over the file the plain round left.
  for (const bool bAtomic : {false, true}) {
    SCOPED_TRACE(bAtomic ? "atomic" : "plain");
    const std::string sBytes = MakePayload(70000);
    CTransferJob job = Job("/web/cam.jpg", sBytes);
    job.bAtomic = bAtomic;
    CFtpTransfer transfer(job, CFtpOptions{true, 0, false});
    CRecordingEvents events;
    transfer.SetEvents(&events);
    EXPECT_EQ(transfer.Server(), m_pServer->Host());
    EXPECT_EQ(transfer.RemoteFile(), "/web/cam.jpg");
    ASSERT_TRUE(transfer.Run());
    EXPECT_FALSE(transfer.IsAborting());
    EXPECT_EQ(ReadFileBytes(m_pServer->PathOf("web/cam.jpg")), sBytes);
    // The folder may hold this one name only, so an atomic upload that left an auxiliary file
    // behind would fail here.
    EXPECT_EQ(ListDirectory(m_pServer->PathOf("web")), std::vector<std::string>{"cam.jpg"});
    const std::string& sHost = m_pServer->Host();
    // The whole list is compared: a missing, repeated or reordered line fails as much as a wrong
    // text.
    EXPECT_EQ(events.m_vsStatus,
              (std::vector<std::string>{FormatString1(IDS_RESOLVING_NAME, sHost), FormatString1(IDS_NAME_RESOLVED, sHost),
                                        FormatString1(IDS_CONNECTING, sHost), FormatString1(IDS_CONNECTED, sHost),
                                        LoadString(IDS_UPLOADING)}));
    EXPECT_TRUE(events.m_errors.empty());
    EXPECT_GT(events.m_nProgress, 1);
    EXPECT_TRUE(events.m_bKnown);
    // The last report has to reach the full 70000 bytes, and the total has to be the same number.
    EXPECT_EQ(events.m_nDone, sBytes.size());
    EXPECT_EQ(events.m_nTotal, sBytes.size());
  }
}

// Each failure is told once: the engine's message on its first line (the server's reply as the
// error text where it explains the failure), then where, why and what to check, with the server's
// own words where the error text is the client's. A password that is a piece of the program's
// words ("pass") leaves them whole.
TEST_F(FtpTransferTest, EachFailureOnceWithTheServersWords) {
  const struct {
    const char* pszName;
    const char* pszRemote;
    const char* pszPassword;
    uint32_t nID;
    uint32_t dwCode;
    const char* pszErrorText;  // %1 of the string-table text
    const char* pszDetail;     // what follows on the next line, "PORT" the server's port
    const char* pszReplyStart;  // of the server's text; "" when the failure has none
  } kCases[] = {
      {"MissingFolder", "/no/such/cam.jpg", nullptr, IDS_OPEN_REMOTE_FAILED, inet::ERROR_INTERNET_EXTENDED_ERROR,
       "550 No such file or directory.",
       "127.0.0.1:PORT refused to store /no/such/cam.jpg: check RemoteFile (its folder must exist, and User must be "
       "allowed to write there).",
       "550"},
      {"WrongPassword", "/web/cam.jpg", "pass", IDS_CONNECT_FAILED, inet::ERROR_INTERNET_INCORRECT_PASSWORD,
       "The server did not accept the password.",
       "127.0.0.1:PORT refused the password of user \"corvisk\" with \"530 Authentication failed.\": check User and "
       "Password.",
       "530"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    CTransferJob job = Job(c.pszRemote, "picture");
    if (c.pszPassword) job.sPassword = c.pszPassword;
    CFtpTransfer transfer(job, {});
    CRecordingEvents events;
    transfer.SetEvents(&events);
    EXPECT_FALSE(transfer.Run());
    ASSERT_EQ(events.m_errors.size(), 1u);
    const CTransferError& error = events.m_errors[0];
    EXPECT_EQ(error.nID, c.nID);
    EXPECT_EQ(error.dwCode, c.dwCode);
    EXPECT_EQ(error.sServerText.rfind(c.pszReplyStart, 0), 0u) << error.sServerText;
    std::string sDetail = c.pszDetail;
    sDetail.replace(sDetail.find("PORT"), 4, std::to_string(m_pServer->Port()));
    EXPECT_EQ(error.sMessage, FormatString1(c.nID, c.pszErrorText) + "\n" + sDetail);
  }
}

// An abort from another thread while the picture goes out: Run ends, and the server is left
// holding what it should: an upload it knows was cut off, and of an atomic upload nothing at all.
TEST_F(FtpTransferTest, AbortFromAnotherThreadEndsTheRunAndTheUpload) {
  m_pServer.reset();
  m_options.nWriteLimit = 100000;
  m_pServer = StartServer(m_options);
  ASSERT_TRUE(m_pServer);
  int nUploads = 0;
  for (const bool bAtomic : {false, true}) {
    for (const bool bPassive : {true, false}) {
      SCOPED_TRACE(std::string(bAtomic ? "atomic" : "plain") + (bPassive ? " passive" : " active"));
      std::filesystem::remove(m_pServer->PathOf("cam.jpg"));
      CTransferJob job = Job("/cam.jpg", MakePayload(4 << 20));
      job.bAtomic = bAtomic;
      CFtpTransfer transfer(job, CFtpOptions{bPassive, 0, false});
      CRecordingEvents events;
      transfer.SetEvents(&events);
      std::future<bool> run = std::async(std::launch::async, [&] { return transfer.Run(); });
      for (;;) {
        {
          std::lock_guard lock(events.m_mutex);
          if (events.m_nProgress > 0) break;
        }
        ASSERT_EQ(run.wait_for(2ms), std::future_status::timeout) << "the upload ended before any progress";
      }
      std::this_thread::sleep_for(200ms);
      transfer.Abort();
      ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "Run did not return after Abort";
      run.get();
      EXPECT_TRUE(transfer.IsAborting());
      ASSERT_TRUE(m_pServer->WaitForUploads(++nUploads));
      const std::string sStored = m_pServer->Uploads().back();
      if (bAtomic) {
        EXPECT_EQ(sStored.rfind("incomplete .corvisk-cam.jpg.", 0), 0u) << sStored;
        EXPECT_EQ(ListDirectory(m_pServer->Root()), std::vector<std::string>{}) << "the temporary file stays";
      } else {
        EXPECT_EQ(sStored, "incomplete cam.jpg");
      }
    }
  }
}

}  // namespace
}  // namespace corvisk::test
