// The progress dialog over an SFTP transfer, against the scripted paramiko server of the SFTP tests:
// the texts of a whole upload, and Cancel in each phase in which the server can hold an upload up.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <mutex>

#include "platform/messagebox.h"
#include "platform/stringtable.h"
#include "qtapp.h"
#include "sftp/faultsftp.h"
#include "sftp/sftptransfer.h"
#include "support/testutil.h"
#include "ui/transferprogressdlg.h"

namespace corvisk {
namespace {

using test::CFaultSftpServer;

class SftpDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::TestApplication(); }
  void SetUp() override {
    SetMessageBoxHook([this](const std::string& s) {
      std::lock_guard lock(m_mutex);
      m_vsMessages.push_back(s);
    });
  }
  void TearDown() override { SetMessageBoxHook({}); }

  void StartServer(const std::string& sScript) {
    std::string sError;
    m_pServer = CFaultSftpServer::Start(sScript, &sError);
    ASSERT_TRUE(m_pServer) << sError;
  }
  // The upload of a local file of nSize bytes to /cam.jpg, by password, the server's key pinned.
  std::unique_ptr<CSftpTransfer> MakeUpload(size_t nSize, bool bAtomic) {
    test::WriteFileBytes(m_dir / "capture.jpg", std::string(nSize, 'x'));
    CTransferJob job;
    job.sServer = "127.0.0.1";
    job.nPort = static_cast<uint16_t>(m_pServer->Port());
    job.sUserName = CFaultSftpServer::kUser;
    job.sPassword = CFaultSftpServer::kPassword;
    job.sLocalFile = m_dir / "capture.jpg";
    job.sRemoteFile = "/cam.jpg";
    job.bAtomic = bAtomic;
    job.dwTimeout = job.dwTotalTimeout = 60000;  // far beyond the test: only Cancel ends a held-up upload
    return std::make_unique<CSftpTransfer>(job, CSftpOptions{{}, {}, m_pServer->Fingerprint()});
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(m_mutex);
    return m_vsMessages;
  }

  static std::string Text(const QDialog& dlg, const char* pszName) {
    const QLabel* pLabel = dlg.findChild<QLabel*>(QLatin1String(pszName));
    return pLabel ? pLabel->text().toStdString() : "<missing>";
  }

  test::CTempDir m_dir;
  std::unique_ptr<CFaultSftpServer> m_pServer;
  std::mutex m_mutex;
  std::vector<std::string> m_vsMessages;
};

// A whole upload: the file line names the file and the server, the progress ends at 100% in the
// caption, the status says the file went up, and no message is shown.
TEST_F(SftpDialogTest, WholeUploadShowsTheFTPDialogsTexts) {
  StartServer(R"({"posix_rename": true})");
  const auto pTransfer = MakeUpload(300 * 1000, true);
  CTransferProgressDlg dlg(*pTransfer);
  ASSERT_EQ(dlg.DoModal(), IDOK);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(test::ReadFileBytes(m_pServer->PathOf("cam.jpg")), std::string(300 * 1000, 'x'));
  EXPECT_EQ(Text(dlg, "IDC_FILESTATUS"), FormatString2(IDS_FILE_TO_SERVER, "/cam.jpg", "127.0.0.1"));
  EXPECT_EQ(Text(dlg, "IDC_STATUS"), LoadString(IDS_UPLOADING));
  EXPECT_EQ(dlg.findChild<QProgressBar*>(QStringLiteral("IDC_PROGRESS"))->value(), 100);
  EXPECT_EQ(dlg.windowTitle().toStdString(), FormatString2(IDS_PERCENTAGE_CAPTION, "100", "/cam.jpg"));
}

struct CPhaseCase {
  const char* pszName;
  const char* pszScript;  // the server stops answering in that phase, or is only slow
  const char* pszMarker;  // the transcript line that says it has
  bool bAtomic;
  bool bServerAnswers = false;  // the server still answers: nothing may be left on it
};

void PrintTo(const CPhaseCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SftpDialogCancelTest : public SftpDialogTest, public ::testing::WithParamInterface<CPhaseCase> {};

// Cancel while the server holds the upload up: the button greys, the status says the transfer is
// aborting, and the dialog ends with IDCANCEL, without a message and without the final picture; a
// server that still answers is left holding no temporary file either.
TEST_P(SftpDialogCancelTest, EndsWithoutAMessage) {
  const CPhaseCase& c = GetParam();
  StartServer(c.pszScript);
  const auto pTransfer = MakeUpload(300 * 1000, c.bAtomic);
  CTransferProgressDlg dlg(*pTransfer);
  bool bCancelled = false, bGreyed = false;
  std::string sStatusAfterCancel;
  QTimer timer(&dlg);
  QObject::connect(&timer, &QTimer::timeout, &dlg, [&] {
    if (bCancelled || !m_pServer->Saw(c.pszMarker)) return;
    QPushButton* pCancel = dlg.findChild<QPushButton*>(QStringLiteral("IDCANCEL"));
    pCancel->click();
    bCancelled = true;
    bGreyed = !pCancel->isEnabled();
    sStatusAfterCancel = Text(dlg, "IDC_STATUS");
  });
  timer.start(20);
  ASSERT_EQ(dlg.DoModal(), IDCANCEL);
  ASSERT_TRUE(bCancelled) << "the upload ended before the server held it up";
  EXPECT_TRUE(bGreyed);
  EXPECT_EQ(sStatusAfterCancel, LoadString(IDS_ABORTING));
  EXPECT_EQ(Text(dlg, "IDC_STATUS"), LoadString(IDS_ABORTING)) << "nothing overwrote it before the end";
  EXPECT_TRUE(pTransfer->IsAborting());
  EXPECT_TRUE(Messages().empty()) << Messages().front();
  EXPECT_FALSE(std::filesystem::exists(m_pServer->PathOf("cam.jpg")));
  if (c.bServerAnswers) {
    EXPECT_EQ(m_pServer->Files(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, SftpDialogCancelTest,
    ::testing::Values(CPhaseCase{"connecting", R"({"banner": "hang"})", "FAULT banner hang", false},
                      CPhaseCase{"authenticating", R"({"auth": "hang"})", "FAULT auth hang", false},
                      CPhaseCase{"transferring", R"({"write": {"after": 100000, "fault": "hang"}})",
                                 "FAULT write hang", true},
                      CPhaseCase{"renaming", R"({"posix_rename": true, "rename": {"fault": "hang"}})",
                                 "FAULT rename hang", true},
                      CPhaseCase{"transferring_slowly", R"({"write_delay": 0.1})", "WRITE", true, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk
