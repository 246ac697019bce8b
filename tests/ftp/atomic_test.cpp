// Atomic uploads: the data goes under a temporary name, and only a confirmed upload is renamed to
// the final name, so a reader of the final name never sees part of a file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "faultftp.h"
#include "ftp/transferer.h"
#include "ftptest.h"
#include "platform/stringtable.h"

namespace corvisk {
namespace {

using test::CRecordingTransferer;

// A scripted server with sCommands (members of the script's "commands") that deletes and renames
// when asked.
std::unique_ptr<test::CFaultFtpServer> StartRenamingServer(const std::string& sCommands) {
  std::string sError;
  auto fault = test::CFaultFtpServer::Start(R"({"commands": {)" + sCommands + R"(, "DELE": [[{"send": "250 Deleted\r\n"}]],
      "RNFR": [[{"send": "350 Ready\r\n"}]], "RNTO": [[{"send": "250 Renamed\r\n"}]]}})",
                                            &sError);
  EXPECT_TRUE(fault) << sError;
  return fault;
}

// Runs uploads and judges them twice over: by the files that end up in the real server's
// directory, and by the commands that a scripted server recorded. Both helpers write the same
// local.bin, fill in the transferer and return the result of Transfer(), so a test makes a fresh
// transferer for each upload. The scripted server forces the failures a real one will not give on
// demand, while the last test races a reader thread against uploads to the real server. SetUp
// starts the real server for the scripted tests too.
class AtomicUploadTest : public testing::Test {
 public:
  void SetUp() override {
    m_server = test::StartServer();
    ASSERT_TRUE(m_server);
  }
  // An atomic upload of sBytes to the scripted server.
  bool UploadToFaultServer(CRecordingTransferer& t, const test::CFaultFtpServer& fault, const std::string& sBytes,
                           const std::string& sRemote) {
    test::WriteFileBytes(m_dir / "local.bin", sBytes);
    t.m_sServer = "127.0.0.1";
    t.m_nPort = static_cast<uint16_t>(fault.Port());
    t.m_sUserName = "u";
    t.m_sPassword = "p";
    t.m_bDownload = false;
    t.m_bPassive = true;
    t.m_bAtomicUpload = true;
    t.m_sLocalFile = m_dir / "local.bin";
    t.m_sRemoteFile = sRemote;
    return t.Transfer();
  }
  bool Upload(CRecordingTransferer& t, const std::string& sBytes, const std::string& sRemote, bool bAtomic = true) {
    test::WriteFileBytes(m_dir / "local.bin", sBytes);
    test::PointAt(t, *m_server);
    t.m_bDownload = false;
    t.m_bPassive = true;
    t.m_bAtomicUpload = bAtomic;
    t.m_sLocalFile = m_dir / "local.bin";
    t.m_sRemoteFile = sRemote;
    return t.Transfer();
  }
  test::CTempDir m_dir;
  std::unique_ptr<test::CTestFtpServer> m_server;
};

TEST_F(AtomicUploadTest, NewAndReplacedFilesArriveWholeWithNothingLeftBehind) {
  std::filesystem::create_directories(m_server->PathOf("web"));
  // The order matters: 300000 bytes create the file, 1000 replace a longer one, so an old tail
  // left behind would show, and the empty string checks that an upload without any data still
  // replaces the file.
  for (const std::string& sBytes : {test::MakePayload(300000, 1), test::MakePayload(1000, 2), std::string()}) {
    CRecordingTransferer t;
    EXPECT_TRUE(Upload(t, sBytes, "/web/cam.jpg"));
    EXPECT_TRUE(t.Of(test::CNotification::kError).empty());
    EXPECT_EQ(test::ReadFileBytes(m_server->PathOf("web/cam.jpg")), sBytes);
    // The whole listing is compared, so a temporary file left beside cam.jpg fails here even when
    // the content is right.
    EXPECT_EQ(test::ListDirectory(m_server->PathOf("web")), std::vector<std::string>{"cam.jpg"});
  }
}

// The leftovers of atomic uploads that earlier runs could not finish (a run killed, a connection
// lost) are removed by the next upload of the same file: its temporary names only, and only once
// older than any upload of another run may still be writing them. Nothing else is touched.
TEST_F(AtomicUploadTest, TheNextUploadRemovesOnlyItsOwnOldLeftovers) {
  std::filesystem::create_directories(m_server->PathOf("web"));
  const auto now = std::filesystem::file_time_type::clock::now();
  const struct {
    const char* pszName;
    std::chrono::minutes age;
    bool bRemoved;
  } kFiles[] = {
      {".corvisk-cam.jpg.4242-0badcafe-1", std::chrono::minutes(60), true},
      {".corvisk-cam.jpg.77-12345678-19", std::chrono::minutes(20), true},
      {".corvisk-cam.jpg.4242-0badcafe-2", std::chrono::minutes(2), false},  // may still be written
      {".corvisk-other.jpg.4242-0badcafe-1", std::chrono::minutes(60), false},  // another file's
      {".corvisk-cam.jpg.4242-0badcafe", std::chrono::minutes(60), false},  // not a name the program gives
      {".corvisk-cam.jpg.4242-0BADCAFE-1", std::chrono::minutes(60), false},
      {"cam.jpg.4242-0badcafe-1", std::chrono::minutes(60), false},
      {"holiday.jpg", std::chrono::minutes(600), false},
  };
  for (const auto& f : kFiles) {
    test::WriteFileBytes(m_server->PathOf("web/") + f.pszName, "old");
    std::filesystem::last_write_time(m_server->PathOf("web/") + f.pszName, now - f.age);
  }
  // A folder under such a name is no leftover either.
  std::filesystem::create_directories(m_server->PathOf("web/.corvisk-cam.jpg.4242-0badcafe-3"));
  std::filesystem::last_write_time(m_server->PathOf("web/.corvisk-cam.jpg.4242-0badcafe-3"), now - std::chrono::hours(5));

  CRecordingTransferer t;
  ASSERT_TRUE(Upload(t, "the new picture", "/web/cam.jpg"));
  EXPECT_EQ(test::ReadFileBytes(m_server->PathOf("web/cam.jpg")), "the new picture");
  for (const auto& f : kFiles) {
    EXPECT_EQ(std::filesystem::exists(m_server->PathOf("web/") + f.pszName), !f.bRemoved) << f.pszName;
  }
  EXPECT_TRUE(std::filesystem::exists(m_server->PathOf("web/.corvisk-cam.jpg.4242-0badcafe-3")));

  // A whole transfer's time-out longer than the usual age keeps what such an upload may still write.
  test::WriteFileBytes(m_server->PathOf("web/.corvisk-cam.jpg.4242-0badcafe-4"), "old");
  std::filesystem::last_write_time(m_server->PathOf("web/.corvisk-cam.jpg.4242-0badcafe-4"), now - std::chrono::minutes(50));
  CRecordingTransferer longer;
  longer.m_dwTransferTimeout = 2 * 3600 * 1000;
  ASSERT_TRUE(Upload(longer, "newer", "/web/cam.jpg"));
  EXPECT_TRUE(std::filesystem::exists(m_server->PathOf("web/.corvisk-cam.jpg.4242-0badcafe-4")));
  // Without AtomicUpload no leftover is looked for.
  CRecordingTransferer direct;
  ASSERT_TRUE(Upload(direct, "direct", "/web/cam.jpg", false));
  EXPECT_TRUE(std::filesystem::exists(m_server->PathOf("web/.corvisk-cam.jpg.4242-0badcafe-4")));
}

// A server without MLSD: the names come from NLST and their ages from MDTM; one that can list or
// date nothing gets its upload all the same, and nothing deleted.
TEST_F(AtomicUploadTest, LeftoversOfAServerWithoutMlsd) {
  const std::string kOld = ".corvisk-cam.jpg.4242-0badcafe-1";
  const std::string kNew = ".corvisk-cam.jpg.4242-0badcafe-2";
  const std::string sListing = R"("NLST": [[{"data_open": true}, {"send": "150 Here\r\n"},
      {"data_send": "/web/)" + kOld + R"(\r\n/web/)" + kNew + R"(\r\n/web/holiday.jpg\r\n"}, {"data_close": true},
      {"send": "226 Done\r\n"}]])";
  const struct {
    const char* pszName;
    std::string sCommands;
    std::vector<std::string> deleted;
  } kServers[] = {
      {"NlstAndMdtm",
       sListing + R"(, "MDTM": [[{"send": "213 19990101000000\r\n"}], [{"send": "213 29990101000000\r\n"}]])",
       {"DELE /web/" + kOld}},
      {"NlstWithoutMdtm", sListing, {}},
      {"NoListing", R"("NLST": [[{"send": "550 Not allowed\r\n"}]])", {}},
  };
  for (const auto& c : kServers) {
    SCOPED_TRACE(c.pszName);
    const auto fault = StartRenamingServer(c.sCommands);
    ASSERT_TRUE(fault);
    CRecordingTransferer t;
    EXPECT_TRUE(UploadToFaultServer(t, *fault, "picture", "/web/cam.jpg"));
    EXPECT_TRUE(t.Of(test::CNotification::kError).empty());
    t.CloseHandles();
    ASSERT_TRUE(fault->WaitForSessionsToEnd());
    std::vector<std::string> deleted;
    for (const std::string& sCommand : fault->Commands()) {
      if (sCommand.rfind("DELE ", 0) == 0) deleted.push_back(sCommand);
    }
    EXPECT_EQ(deleted, c.deleted);
  }
}

// A server that confirms an upload (226) but keeps a part of it: where it offers SIZE, the upload
// fails with the text of a failed write, and an atomic upload leaves the old file as it was and no
// temporary file. A server that tells no size is taken at its word.
TEST_F(AtomicUploadTest, AStoredSizeThatDiffersFailsTheUpload) {
  const std::string kStoreAPart = R"("STOR": [[{"data_open": true}, {"send": "150 Go\r\n"},
      {"data_recv": true, "keep": 1000}, {"data_close": true}, {"send": "226 Transfer complete\r\n"}]])";
  const std::string kFeatures = R"("FEAT": [[{"send": "211-Features:\r\n SIZE\r\n MDTM\r\n211 End\r\n"}]])";
  const struct {
    const char* pszName;
    std::string sCommands;
    bool bAtomic;
    bool bFails;
  } kCases[] = {
      {"SizeOfferedAtomic", kStoreAPart + ", " + kFeatures, true, true},
      {"SizeOfferedDirect", kStoreAPart + ", " + kFeatures, false, true},
      {"SizeNotOffered", kStoreAPart, true, false},
      {"SizeOfferedButRefused", kStoreAPart + ", " + kFeatures + R"(, "SIZE": [[{"send": "550 Not allowed\r\n"}]])",
       true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const auto fault = StartRenamingServer(c.sCommands);
    ASSERT_TRUE(fault);
    CRecordingTransferer t;
    t.m_bAtomicUpload = c.bAtomic;
    test::WriteFileBytes(m_dir / "local.bin", test::MakePayload(20000));
    t.m_sServer = "127.0.0.1";
    t.m_nPort = static_cast<uint16_t>(fault->Port());
    t.m_sUserName = "u";
    t.m_bDownload = false;
    t.m_bPassive = true;
    t.m_sLocalFile = m_dir / "local.bin";
    t.m_sRemoteFile = "/cam.jpg";
    EXPECT_EQ(t.Transfer(), !c.bFails);
    const std::vector<test::CNotification> errors = t.Of(test::CNotification::kError);
    ASSERT_EQ(errors.size(), c.bFails ? 1u : 0u);
    ASSERT_TRUE(fault->WaitForSessionsToEnd());
    std::vector<std::string> renamesAndDeletes;
    for (const std::string& sCommand : fault->Commands()) {
      if (sCommand.rfind("RNFR", 0) == 0 || sCommand.rfind("DELE", 0) == 0) renamesAndDeletes.push_back(sCommand.substr(0, 4));
    }
    if (c.bFails) {
      EXPECT_EQ(errors[0].nId, IDS_WRITE_FAILED);
      EXPECT_EQ(errors[0].dwCode, inet::ERROR_FTP_SIZE_MISMATCH);
      EXPECT_EQ(errors[0].sText, FormatString1(IDS_WRITE_FAILED, GetErrorText(inet::ERROR_FTP_SIZE_MISMATCH)));
      EXPECT_EQ(t.SizeSent(), 20000u);
      EXPECT_EQ(t.SizeStored(), 1000u);
      // The part is never renamed over the final name; the atomic one's temporary file is deleted.
      EXPECT_EQ(renamesAndDeletes, c.bAtomic ? std::vector<std::string>{"DELE"} : std::vector<std::string>{});
    } else {
      EXPECT_EQ(renamesAndDeletes, std::vector<std::string>{"RNFR"});
    }
  }
}

TEST_F(AtomicUploadTest, AFailedUploadLeavesTheOldFileAndNoTemporaryFile) {
  // The server refuses what the client sends half way: the store of the temporary file fails.
  std::string sError;
  // The server takes 4096 of the 200000 bytes, closes the data connection and only then gives its
  // 552.
  auto fault = test::CFaultFtpServer::Start(R"({"commands": {"STOR": [[
      {"data_open": true}, {"send": "150 Opening data connection\r\n"}, {"data_recv": true, "bytes": 4096},
      {"data_close": true}, {"send": "552 Requested file action aborted: exceeded storage allocation\r\n"}]]}})",
                                            &sError);
  ASSERT_TRUE(fault) << sError;
  CRecordingTransferer t;
  EXPECT_FALSE(UploadToFaultServer(t, *fault, test::MakePayload(200000), "/cam.jpg"));
  const std::vector<test::CNotification> errors = t.Of(test::CNotification::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].nId, IDS_WRITE_FAILED);
  EXPECT_NE(errors[0].sText.find("552"), std::string::npos) << errors[0].sText;
  // The temporary name was stored to and deleted again; the final name was never named at all.
  std::string sStored, sDeleted;
  for (const std::string& sLine : fault->Commands()) {
    // rfind with position 0 is a prefix test, and substr(5) drops the verb and its space.
    if (sLine.rfind("STOR ", 0) == 0) sStored = sLine.substr(5);
    if (sLine.rfind("DELE ", 0) == 0) sDeleted = sLine.substr(5);
    // The slash makes this the final name only: "/.corvisk-cam.jpg." contains "-cam.jpg" but not
    // "/cam.jpg".
    EXPECT_EQ(sLine.find("/cam.jpg"), std::string::npos) << sLine;
    // "RN" covers both RNFR and RNTO: after a failed store no rename may even be tried.
    EXPECT_NE(sLine.rfind("RN", 0), 0u) << sLine;
  }
  EXPECT_EQ(sStored.rfind("/.corvisk-cam.jpg.", 0), 0u) << sStored;
  // Without a DELE sDeleted stays empty and differs from sStored, so this also proves that the
  // clean-up was sent.
  EXPECT_EQ(sDeleted, sStored);
}

TEST_F(AtomicUploadTest, AServerThatWillNotRenameOntoAFileGetsItDeletedFirst) {
  std::string sError;
  // The two RNTO entries answer in turn: the first rename is refused with 553, the second
  // succeeds.
  auto fault = test::CFaultFtpServer::Start(R"({"commands": {
      "RNFR": [[{"send": "350 Ready for destination name\r\n"}]],
      "RNTO": [[{"send": "553 Destination exists\r\n"}], [{"send": "250 Renamed\r\n"}]],
      "DELE": [[{"send": "250 Deleted\r\n"}]]}})",
                                            &sError);
  ASSERT_TRUE(fault) << sError;
  CRecordingTransferer t;
  EXPECT_TRUE(UploadToFaultServer(t, *fault, "new picture", "/web/cam.jpg"));
  std::vector<std::string> renames;
  for (const std::string& sLine : fault->Commands()) {
    if (sLine.rfind("RN", 0) == 0 || sLine.rfind("DELE", 0) == 0 || sLine.rfind("STOR", 0) == 0) {
      // The end of the temporary name varies, so it is folded to a fixed word: "STOR
      // /web/.corvisk-cam.jpg.1a-2b" becomes "STOR /web/TMP". The directory is kept, which shows
      // that the temporary file lies beside its target.
      renames.push_back(std::regex_replace(sLine, std::regex(R"(\.corvisk-cam\.jpg\.[0-9a-f-]+)"), "TMP"));
    }
  }
  // RNFR is there twice because a rename is a pair of commands: after the refused RNTO the source
  // has to be named again. The old file is deleted only after that refusal, not in advance.
  EXPECT_EQ(renames, (std::vector<std::string>{"STOR /web/TMP", "RNFR /web/TMP", "RNTO /web/cam.jpg",
                                               "DELE /web/cam.jpg", "RNFR /web/TMP", "RNTO /web/cam.jpg"}));
}

// A reader that polls the final name while it is replaced again and again sees only whole files.
// Without the atomic switch the same reader is counted, not judged: a plain STOR rewrites in place.
int PartialReadsDuring(AtomicUploadTest& test, bool bAtomic, int nUploads, const std::string& sA,
                       const std::string& sB, const std::string& sFinalPath, int& nReads) {
  // Shared by the uploading thread and the reader, hence atomic.
  std::atomic<bool> bDone{false};
  std::atomic<int> nPartial{0}, nRead{0};
  std::thread reader([&] {
    while (!bDone) {
      // Opened anew in each round, so that the reader follows the name to whatever file it stands
      // for at that moment.
      std::ifstream in(sFinalPath, std::ios::binary);
      if (!in) continue;  // not there yet
      const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ++nRead;
      // Either payload is right, as a read may fall before or after a replacement. A cut, empty or
      // mixed content equals neither and counts as partial.
      if (s != sA && s != sB) ++nPartial;
    }
  });
  for (int i = 0; i < nUploads; ++i) {
    CRecordingTransferer t;
    // Even rounds send sA and odd ones sB, so each upload after the first in a call changes the
    // content.
    test::WriteFileBytes(test.m_dir / "local.bin", i % 2 ? sB : sA);
    test::PointAt(t, *test.m_server);
    t.m_bDownload = false;
    t.m_bPassive = true;
    t.m_bAtomicUpload = bAtomic;
    t.m_sLocalFile = test.m_dir / "local.bin";
    t.m_sRemoteFile = "/cam.jpg";
    // A failure must not leave the loop: the reader has to be joined below, and destroying a
    // thread that is still joinable ends the program.
    EXPECT_TRUE(t.Transfer()) << i;
  }
  bDone = true;
  // The reader holds references to the locals and the payloads, so it must have ended before this
  // function returns.
  reader.join();
  nReads = nRead;
  return nPartial;
}

TEST_F(AtomicUploadTest, APollingReaderNeverSeesAPartialFile) {
  // Different seeds and lengths (2097152 and 2096153 bytes) keep the two apart, so that a
  // truncated file or a blend of both is not taken for a whole one.
  const std::string sA = test::MakePayload(2 * 1024 * 1024, 7), sB = test::MakePayload(2 * 1024 * 1024 - 999, 8);
  int nReads = 0;
  const int nAtomicPartial = PartialReadsDuring(*this, true, 200, sA, sB, m_server->PathOf("cam.jpg"), nReads);
  EXPECT_EQ(nAtomicPartial, 0) << "of " << nReads << " reads";
  // No partial file in zero reads would prove nothing.
  EXPECT_GT(nReads, 0);
  // Kept for the printed line, since the next call overwrites nReads.
  const int nAtomicReads = nReads;
  const int nPlainPartial = PartialReadsDuring(*this, false, 50, sA, sB, m_server->PathOf("cam.jpg"), nReads);
  std::printf("atomic: %d partial of %d reads; plain: %d partial of %d reads\n", nAtomicPartial, nAtomicReads,
              nPlainPartial, nReads);
  EXPECT_EQ(test::ListDirectory(m_server->Root()), std::vector<std::string>{"cam.jpg"});
}

}  // namespace
}  // namespace corvisk
