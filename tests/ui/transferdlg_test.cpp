#include "ui/transferdlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <deque>
#include <mutex>

#include "platform/messagebox.h"
#include "qtapp.h"

namespace corvisk {
namespace {

using test::ProcessEventsUntil;

// The dialog's controls, found as a user's tools would find them.
struct CDialogView {
  explicit CDialogView(QDialog& dlg) : m_dlg(dlg) {}
  QString Text(const char* pszName) const {
    const QLabel* pLabel = m_dlg.findChild<QLabel*>(QLatin1String(pszName));
    return pLabel ? pLabel->text() : QStringLiteral("<missing>");
  }
  std::string Status() const { return Text("IDC_STATUS").toStdString(); }
  std::string FileStatus() const { return Text("IDC_FILESTATUS").toStdString(); }
  std::string TimeLeft() const { return Text("IDC_TIMELEFT").toStdString(); }
  std::string Rate() const { return Text("IDC_TRANSFERRATE").toStdString(); }
  std::string Caption() const { return m_dlg.windowTitle().toStdString(); }
  int Progress() const { return m_dlg.findChild<QProgressBar*>(QStringLiteral("IDC_PROGRESS"))->value(); }
  QPushButton* Cancel() const { return m_dlg.findChild<QPushButton*>(QStringLiteral("IDCANCEL")); }
  QDialog& m_dlg;
};

// Collects the message boxes the code under test shows.
class CMessageCatcher {
 public:
  CMessageCatcher() {
    SetMessageBoxHook([this](const std::string& s) {
      std::lock_guard lock(m_mutex);
      m_messages.push_back(s);
    });
  }
  ~CMessageCatcher() { SetMessageBoxHook({}); }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_messages;
};

class TransferDlgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::TestApplication(); }
};

TEST_F(TransferDlgTest, TemplateBeforeTheTransfer) {
  CFTPTransferDlg dlg;
  CDialogView view(dlg);
  EXPECT_EQ(view.Caption(), "File Download");
  EXPECT_EQ(view.Status(), "");
  EXPECT_EQ(view.TimeLeft(), "");
  EXPECT_EQ(view.Rate(), "");
  EXPECT_EQ(view.Progress(), 0);
  ASSERT_TRUE(view.Cancel());
  EXPECT_EQ(view.Cancel()->text(), "Cancel");
  EXPECT_TRUE(view.Cancel()->isDefault());
  EXPECT_EQ(dlg.findChildren<QPushButton*>().size(), 1) << "Cancel is the only button";
  EXPECT_EQ(view.Text("TimeLeftLabel"), "Estimated time left:");
  EXPECT_EQ(view.Text("TransferRateLabel"), "Transfer rate:");
}

// The template's controls in dialog units keep their arrangement in pixels: the labels in one row
// share their top, the value columns start right of their labels, and nothing leaves the dialog.
TEST_F(TransferDlgTest, LayoutFollowsTheFontsDialogUnits) {
  CFTPTransferDlg dlg;
  const QRect client = dlg.rect();
  for (QWidget* pChild : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    EXPECT_TRUE(client.contains(pChild->geometry())) << pChild->objectName().toStdString();
  }
  auto geometryOf = [&](const char* pszName) { return dlg.findChild<QWidget*>(QLatin1String(pszName))->geometry(); };
  EXPECT_EQ(geometryOf("TimeLeftLabel").top(), geometryOf("IDC_TIMELEFT").top());
  EXPECT_EQ(geometryOf("TransferRateLabel").top(), geometryOf("IDC_TRANSFERRATE").top());
  EXPECT_LT(geometryOf("TimeLeftLabel").right(), geometryOf("IDC_TIMELEFT").left());
  EXPECT_LT(geometryOf("IDC_STATUS").bottom(), geometryOf("IDC_FILESTATUS").top());
  EXPECT_LT(geometryOf("IDC_FILESTATUS").bottom(), geometryOf("IDC_PROGRESS").top());
  EXPECT_EQ(geometryOf("IDC_STATUS").left(), geometryOf("IDC_PROGRESS").left());
  EXPECT_EQ(geometryOf("IDC_STATUS").right(), geometryOf("IDC_PROGRESS").right());
  EXPECT_EQ(geometryOf("IDC_PROGRESS").right(), geometryOf("IDCANCEL").right());
}

// A dialog whose progress notifications are driven by hand, with scripted ticks.
class CProgressDialog : public CFTPTransferDlg {
 public:
  CProgressDialog() {
    SetTickFunction([this] {
      std::lock_guard lock(m_mutex);
      EXPECT_FALSE(m_ticks.empty());
      if (m_ticks.empty()) return 0u;
      const uint32_t dw = m_ticks.front();
      m_ticks.pop_front();
      return dw;
    });
  }
  void AddTicks(std::initializer_list<uint32_t> ticks) {
    std::lock_guard lock(m_mutex);
    m_ticks.insert(m_ticks.end(), ticks);
  }

 private:
  std::mutex m_mutex;
  std::deque<uint32_t> m_ticks;
};

TEST_F(TransferDlgTest, ProgressReachesTheControlsThrottled) {
  CProgressDialog dlg;
  dlg.m_sRemoteFile = "/web/cam.jpg";
  CDialogView view(dlg);

  dlg.AddTicks({5000, 5000});
  dlg.OnProgress(300000, true, 1000000);
  test::ProcessEventsFor(50);
  EXPECT_EQ(view.Progress(), 30);
  EXPECT_EQ(view.Caption(), "30% of /web/cam.jpg Completed");
  EXPECT_EQ(view.Rate(), "");
  EXPECT_EQ(view.TimeLeft(), "");

  dlg.AddTicks({6000});
  dlg.OnProgress(310000, true, 1000000);
  test::ProcessEventsFor(50);
  EXPECT_EQ(view.Progress(), 31);
  EXPECT_EQ(view.Rate(), "") << "exactly 1000 ms: no rate yet";

  dlg.AddTicks({6001});
  dlg.OnProgress(320000, true, 1000000);
  test::ProcessEventsFor(50);
  EXPECT_EQ(view.Progress(), 32);
  EXPECT_EQ(view.Rate(), "320 KB/Sec");  // 320000 bytes in 1001 ms
  // 1001 ms / 320000 bytes * 680000 bytes = 2.1 s
  EXPECT_EQ(view.TimeLeft(), "2 sec (312.5 KB of 976.6 KB copied)");
}

TEST_F(TransferDlgTest, StatusNotificationsBecomeStatusTexts) {
  CFTPTransferDlg dlg;
  CDialogView view(dlg);
  const struct {
    uint32_t dwStatus;
    const char* pszInfo;
    const char* pszText;
  } kCases[] = {
      {inet::INTERNET_STATUS_RESOLVING_NAME, "ftp.example.net", "Resolving name: ftp.example.net"},
      {inet::INTERNET_STATUS_NAME_RESOLVED, "192.0.2.7", "Resolved name to 192.0.2.7"},
      {inet::INTERNET_STATUS_CONNECTING_TO_SERVER, "192.0.2.7", "Connecting to 192.0.2.7"},
      {inet::INTERNET_STATUS_CONNECTED_TO_SERVER, "::1", "Connected to ::1"},
      {inet::INTERNET_STATUS_RESOLVING_NAME, nullptr, "Resolving name: "},
  };
  for (const auto& c : kCases) {
    const uint32_t nLength = c.pszInfo ? static_cast<uint32_t>(strlen(c.pszInfo) + 1) : 0;
    dlg.OnStatusCallback(nullptr, c.dwStatus, c.pszInfo, nLength);
    test::ProcessEventsFor(20);
    EXPECT_EQ(view.Status(), c.pszText);
  }
  dlg.OnStatusCallback(nullptr, 30, "other", 6);  // not one of the four
  test::ProcessEventsFor(20);
  EXPECT_EQ(view.Status(), "Resolving name: ");
}

TEST_F(TransferDlgTest, TextsAreNeverMarkup) {
  CFTPTransferDlg dlg;
  dlg.SetStatus("<b>bold</b>");
  test::ProcessEventsFor(20);
  const QLabel* pStatus = dlg.findChild<QLabel*>(QStringLiteral("IDC_STATUS"));
  EXPECT_EQ(pStatus->textFormat(), Qt::PlainText);
  EXPECT_EQ(pStatus->text(), "<b>bold</b>");
}

}  // namespace
}  // namespace corvisk
