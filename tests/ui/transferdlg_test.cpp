/*
 * Checks the FTP transfer dialog at two levels. The first tests never run the dialog: they read
 * the controls of a fresh one, or call OnProgress, OnStatusCallback and SetStatus by hand, let Qt
 * events run, and compare the texts. The later ones run DoModal against a test FTP server, or
 * against a local port that accepts connections and stays silent. As DoModal blocks, a timer
 * installed beforehand acts as the user from inside the modal loop and stores what it sees in
 * locals, which are checked once DoModal has returned. Message boxes are caught by a hook.
 */
#include "ui/transferdlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <deque>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QKeyEvent>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>

#include "platform/messagebox.h"
#include "platform/stringtable.h"
#include "qtapp.h"
#include "support/ftpserver.h"
#include "support/testutil.h"

namespace corvisk {
namespace {

using test::ProcessEventsUntil;

// The dialog's controls, found as a user's tools would find them.
struct CDialogView {
  explicit CDialogView(QDialog& dlg) : m_dlg(dlg) {}
  // A label that is not found gives a text no control would show, so a renamed or removed control
  // fails even the comparisons with an empty string.
  QString Text(const char* pszName) const {
    const QLabel* pLabel = m_dlg.findChild<QLabel*>(QLatin1String(pszName));
    return pLabel ? pLabel->text() : QStringLiteral("<missing>");
  }
  std::string Status() const { return Text("IDC_STATUS").toStdString(); }
  std::string FileStatus() const { return Text("IDC_FILESTATUS").toStdString(); }
  std::string TimeLeft() const { return Text("IDC_TIMELEFT").toStdString(); }
  std::string Rate() const { return Text("IDC_TRANSFERRATE").toStdString(); }
  std::string Caption() const { return m_dlg.windowTitle().toStdString(); }
  // Unlike Text, this has no fallback: the progress bar must exist, or the call goes through a
  // null pointer.
  int Progress() const { return m_dlg.findChild<QProgressBar*>(QStringLiteral("IDC_PROGRESS"))->value(); }
  QPushButton* Cancel() const { return m_dlg.findChild<QPushButton*>(QStringLiteral("IDCANCEL")); }
  // A reference, so a view must not outlive its dialog. The tests declare the view after the
  // dialog, which destroys it first.
  QDialog& m_dlg;
};

// Collects the message boxes the code under test shows.
class CMessageCatcher {
 public:
  // The hook holds this object's address, which is why the destructor has to take it out again.
  // The lock lets a message be added from another thread than the one that reads the list.
  CMessageCatcher() {
    SetMessageBoxHook([this](const std::string& s) {
      std::lock_guard lock(m_mutex);
      m_messages.push_back(s);
    });
  }
  ~CMessageCatcher() { SetMessageBoxHook({}); }
  // Returns a copy made under the lock, so the caller can walk through it while further messages
  // come in.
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
  // Qt needs its application object before the first widget is constructed, and this runs ahead of
  // the suite's tests. TransferDlgServerTest inherits it.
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
// share their top, the values start right of their labels, no label is clipped, and nothing leaves
// the dialog.
TEST_F(TransferDlgTest, LayoutFollowsTheFontsDialogUnits) {
  CFTPTransferDlg dlg;
  const QRect client = dlg.rect();
  // Only direct children, because a widget's geometry is relative to its own parent. A
  // grandchild's rectangle could not be compared with the dialog's.
  for (QWidget* pChild : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    EXPECT_TRUE(client.contains(pChild->geometry())) << pChild->objectName().toStdString();
  }
  auto geometryOf = [&](const char* pszName) { return dlg.findChild<QWidget*>(QLatin1String(pszName))->geometry(); };
  EXPECT_EQ(geometryOf("TimeLeftLabel").top(), geometryOf("IDC_TIMELEFT").top());
  EXPECT_EQ(geometryOf("TransferRateLabel").top(), geometryOf("IDC_TRANSFERRATE").top());
  // QRect::right() is the last pixel inside the rectangle (left + width - 1), so a strict "less
  // than" already means that the two do not overlap. The same goes for bottom() below.
  EXPECT_LT(geometryOf("TimeLeftLabel").right(), geometryOf("IDC_TIMELEFT").left());
  EXPECT_LT(geometryOf("IDC_STATUS").bottom(), geometryOf("IDC_FILESTATUS").top());
  EXPECT_LT(geometryOf("IDC_FILESTATUS").bottom(), geometryOf("IDC_PROGRESS").top());
  EXPECT_EQ(geometryOf("IDC_STATUS").left(), geometryOf("IDC_PROGRESS").left());
  EXPECT_EQ(geometryOf("IDC_STATUS").right(), geometryOf("IDC_PROGRESS").right());
  EXPECT_EQ(geometryOf("IDC_PROGRESS").right(), geometryOf("IDCANCEL").right());
  for (const char* pszLabel : {"TimeLeftLabel", "TransferRateLabel"}) {
    const QLabel* pLabel = dlg.findChild<QLabel*>(QLatin1String(pszLabel));
    // Measured with the label's own font, so the check follows whatever font the dialog got.
    EXPECT_LE(pLabel->fontMetrics().horizontalAdvance(pLabel->text()), pLabel->width()) << pszLabel << " is clipped";
  }
}

// A dialog whose progress notifications are driven by hand, with scripted ticks.
class CProgressDialog : public CFTPTransferDlg {
 public:
  CProgressDialog() {
    // Each reading of the clock takes one scripted tick off the front, so a test must supply
    // exactly as many as the dialog will read. Running dry fails the test and gives 0. The check
    // is an EXPECT because ASSERT contains a plain return, which a lambda with a result cannot
    // have.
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

  // The first call gets two ticks and each later call one. The count matters: a tick left over
  // here would be read by the next call and shift all later times, so that the third call would
  // see 6000 instead of 6001.
  dlg.AddTicks({5000, 5000});
  dlg.OnProgress(300000, true, 1000000);
  test::ProcessEventsFor(50);
  EXPECT_EQ(view.Progress(), 30);
  EXPECT_EQ(view.Caption(), FormatString2(IDS_PERCENTAGE_CAPTION, "30", "/web/cam.jpg"));
  EXPECT_EQ(view.Rate(), "");
  EXPECT_EQ(view.TimeLeft(), "");

  // 6000 - 5000 is exactly 1000 ms, the last value at which the rate is still withheld. The bar
  // moves all the same: 310000 of 1000000 bytes is 31 percent.
  dlg.AddTicks({6000});
  dlg.OnProgress(310000, true, 1000000);
  test::ProcessEventsFor(50);
  EXPECT_EQ(view.Progress(), 31);
  EXPECT_EQ(view.Rate(), "") << "exactly 1000 ms: no rate yet";

  // 6001 - 5000 = 1001 ms, one past the limit, so rate and time left appear for the first time.
  dlg.AddTicks({6001});
  dlg.OnProgress(320000, true, 1000000);
  test::ProcessEventsFor(50);
  EXPECT_EQ(view.Progress(), 32);
  // The rate counts 1000 bytes to the KB: 320000 / 1001 = 319.7 bytes per ms, shown as 320. The
  // sizes below count 1024 instead: 320000 / 1024 = 312.5 and 1000000 / 1024 = 976.6.
  EXPECT_EQ(view.Rate(), FormatString1(IDS_KB_PER_SECOND, "320"));  // 320000 bytes in 1001 ms
  // 1001 ms / 320000 bytes * 680000 bytes = 2.1 s
  EXPECT_EQ(view.TimeLeft(),
            FormatString2(IDS_TIMELEFT_LINE, FormatString1(IDS_SECONDS, "2"),
                          FormatString2(IDS_OF, FormatString1(IDS_KILOBYTES, "312.5"),
                                        FormatString1(IDS_KILOBYTES, "976.6"))));
}

TEST_F(TransferDlgTest, StatusNotificationsBecomeStatusTexts) {
  CFTPTransferDlg dlg;
  CDialogView view(dlg);
  const struct {
    uint32_t dwStatus;
    const char* pszInfo;
    uint32_t nTextId;  // the status text, with the information as its %1
  } kCases[] = {
      {inet::INTERNET_STATUS_RESOLVING_NAME, "ftp.example.net", IDS_RESOLVING_NAME},
      {inet::INTERNET_STATUS_NAME_RESOLVED, "192.0.2.7", IDS_NAME_RESOLVED},
      {inet::INTERNET_STATUS_CONNECTING_TO_SERVER, "192.0.2.7", IDS_CONNECTING},
      {inet::INTERNET_STATUS_CONNECTED_TO_SERVER, "::1", IDS_CONNECTED},
      {inet::INTERNET_STATUS_RESOLVING_NAME, nullptr, IDS_RESOLVING_NAME},
  };
  for (const auto& c : kCases) {
    const uint32_t nLength = c.pszInfo ? static_cast<uint32_t>(strlen(c.pszInfo) + 1) : 0;
    dlg.OnStatusCallback(nullptr, c.dwStatus, c.pszInfo, nLength);
    test::ProcessEventsFor(20);
    EXPECT_EQ(view.Status(), FormatString1(c.nTextId, c.pszInfo ? c.pszInfo : ""));
  }
  dlg.OnStatusCallback(nullptr, 30, "other", 6);  // not one of the four
  test::ProcessEventsFor(20);
  // This is still the text of the last table entry, the one with null information, which shows
  // that the unknown status changed nothing.
  EXPECT_EQ(view.Status(), FormatString1(IDS_RESOLVING_NAME, ""));
}

TEST_F(TransferDlgTest, TextsAreNeverMarkup) {
  CFTPTransferDlg dlg;
  dlg.SetStatus("<b>bold</b>");
  test::ProcessEventsFor(20);
  const QLabel* pStatus = dlg.findChild<QLabel*>(QStringLiteral("IDC_STATUS"));
  // text() returns the source string whatever the format, so the string alone would prove nothing.
  // QLabel's default format guesses, and would render this text as bold.
  EXPECT_EQ(pStatus->textFormat(), Qt::PlainText);
  EXPECT_EQ(pStatus->text(), "<b>bold</b>");
}

// A port on 127.0.0.1 whose connections the kernel completes but nobody ever answers: a login that
// hangs once it is connected.
class CSilentListener {
 public:
  // The address keeps port 0, so the kernel picks a free port and getsockname tells which. Nothing
  // calls accept: the listen backlog is enough for a client's connect to succeed. After a failure
  // the port stays 0.
  CSilentListener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 || ::listen(m_fd, 8) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &nLength);
    m_nPort = ntohs(address.sin_port);
  }
  ~CSilentListener() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor a second time.
  CSilentListener(const CSilentListener&) = delete;
  CSilentListener& operator=(const CSilentListener&) = delete;
  uint16_t Port() const { return m_nPort; }

 private:
  int m_fd = -1;
  // In host byte order, as the dialog's m_nPort takes it.
  uint16_t m_nPort = 0;
};

// Polls the running dialog from inside its modal loop: fnStep runs every 20 ms until it returns true.
void WhileModal(QDialog& dlg, std::function<bool()> fnStep) {
  auto* pTimer = new QTimer(&dlg);
  QObject::connect(pTimer, &QTimer::timeout, pTimer, [pTimer, fnStep = std::move(fnStep)] {
    if (fnStep()) pTimer->stop();
  });
  pTimer->start(20);
}

class TransferDlgServerTest : public TransferDlgTest {
 protected:
  void StartServer(const test::CFtpServerOptions& options = {}) {
    std::string sError;
    m_pServer = test::CTestFtpServer::Start(options, &sError);
    ASSERT_TRUE(m_pServer) << sError;
  }
  // An upload of sBytes to sRemote on the test server.
  void PrepareUpload(CFTPTransferDlg& dlg, const std::string& sBytes, const std::string& sRemote = "/cam.jpg") {
    m_sLocal = m_dir / "capture.jpg";
    test::WriteFileBytes(m_sLocal, sBytes);
    dlg.m_bDownload = false;
    dlg.m_sLocalFile = m_sLocal;
    dlg.m_sRemoteFile = sRemote;
    dlg.m_bBinary = true;
    if (m_pServer) {
      dlg.m_sServer = m_pServer->Host();
      dlg.m_nPort = static_cast<uint16_t>(m_pServer->Port());
      dlg.m_sUserName = m_pServer->Options().sUser;
      dlg.m_sPassword = m_pServer->Options().sPassword;
    }
    dlg.m_dwTimeout = 30000;  // a broken abort fails the test instead of hanging it
  }

  // Destruction runs from the bottom up: the message hook is removed first, then the server goes,
  // and the folder with the local file goes last.
  test::CTempDir m_dir;
  std::string m_sLocal;
  std::unique_ptr<test::CTestFtpServer> m_pServer;
  CMessageCatcher m_messages;
};

// The fixed seed gives the same bytes on every run, so an upload can be compared byte for byte.
// The arithmetic wraps at 32 bits by design. The top byte is used because the low byte of such a
// generator repeats after at most 256 steps, which could hide a misplaced block.
std::string Payload(size_t nSize) {
  std::string s(nSize, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(TransferDlgServerTest, SuccessfulUploadEndsWithOkAndNoMessage) {
  StartServer();
  CFTPTransferDlg dlg;
  CDialogView view(dlg);
  const std::string sBytes = Payload(300000);
  PrepareUpload(dlg, sBytes);
  ASSERT_EQ(dlg.DoModal(), IDOK);
  EXPECT_TRUE(m_messages.Messages().empty());
  EXPECT_EQ(test::ReadFileBytes(m_pServer->PathOf("cam.jpg")), sBytes);
  EXPECT_EQ(view.Progress(), 100) << "every update reached the dialog before it ended";
  EXPECT_EQ(view.Caption(), FormatString2(IDS_PERCENTAGE_CAPTION, "100", "/cam.jpg"));
  EXPECT_EQ(view.Status(), LoadString(IDS_UPLOADING));
  EXPECT_EQ(view.FileStatus(), FormatString2(IDS_FILE_TO_SERVER, "/cam.jpg", "127.0.0.1"));
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_FALSE(dlg.findChild<CAnimateCtrl*>()->IsPlaying()) << "the animation stops at the end";
}

// Cancel, or the close box, while the login hangs and while the data flows: the button greys, the
// status says so, and the dialog ends with IDCANCEL without a message, whatever the abort caused.
TEST_F(TransferDlgServerTest, CancelWhileConnecting) {
  const struct {
    bool bDownload;
    std::string sCaption;
    std::string sFileLine;
  } kCases[] = {
      {false, LoadString(IDS_FILE_UPLOAD), FormatString2(IDS_FILE_TO_SERVER, "/web/cam0.jpg", "127.0.0.1")},
      {true, "File Download", FormatString2(IDS_FILE_FROM_SERVER, "/web/cam0.jpg", "127.0.0.1")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sCaption);
    // Declared before the dialog and so destroyed after it: the port stays open for as long as the
    // dialog exists.
    CSilentListener silent;
    CFTPTransferDlg dlg;
    CDialogView view(dlg);
    PrepareUpload(dlg, Payload(1000), "/web/cam0.jpg");
    // Must follow PrepareUpload, which sets the direction to upload.
    dlg.m_bDownload = c.bDownload;
    if (c.bDownload) dlg.m_sLocalFile = m_dir / "download.jpg";
    dlg.m_sServer = "127.0.0.1";
    dlg.m_nPort = silent.Port();

    std::string sCaptionWhileConnecting, sFileLine, sStatusAfterCancel;
    bool bCancelled = false, bCancelGreyed = false, bStillOpen = false;
    WhileModal(dlg, [&] {
      // rfind with position 0 asks whether the status starts with the connected text. Formatting
      // that text with an empty argument gives the prefix, which counts on the argument standing
      // at its end. Until then the step returns false and is tried again 20 ms later.
      if (view.Status().rfind(FormatString1(IDS_CONNECTED, ""), 0) != 0) return false;
      sCaptionWhileConnecting = view.Caption();
      sFileLine = view.FileStatus();
      // click() runs the handlers before it returns, so the lines below see the dialog's direct
      // reaction, before the event loop goes on.
      view.Cancel()->click();
      bCancelled = true;
      bCancelGreyed = !view.Cancel()->isEnabled();
      sStatusAfterCancel = view.Status();
      bStillOpen = dlg.isVisible();
      return true;
    });
    ASSERT_EQ(dlg.DoModal(), IDCANCEL);
    // Guards the checks below: if the dialog had ended by itself, the step would never have
    // reached the click and the captured values would be meaningless.
    ASSERT_TRUE(bCancelled) << "the login was still hanging when Cancel came";
    EXPECT_EQ(sCaptionWhileConnecting, c.sCaption);
    EXPECT_EQ(sFileLine, c.sFileLine);
    EXPECT_TRUE(bCancelGreyed);
    EXPECT_EQ(sStatusAfterCancel, LoadString(IDS_ABORTING));
    EXPECT_TRUE(bStillOpen) << "the dialog waits for the worker's finished message";
    EXPECT_EQ(view.Status(), LoadString(IDS_ABORTING));
    EXPECT_TRUE(m_messages.Messages().empty());
  }
}

TEST_F(TransferDlgServerTest, CancelWhileTransferring) {
  test::CFtpServerOptions options;
  options.nWriteLimit = 200000;  // bytes per second: the upload takes far longer than the test
  StartServer(options);
  CFTPTransferDlg dlg;
  CDialogView view(dlg);
  // 32 << 20 is 33554432 bytes, which at 200000 bytes per second would need about 168 seconds, so
  // the cancel falls well inside the transfer. It is also exactly the 32.00 MB expected in the
  // time line.
  PrepareUpload(dlg, Payload(32 << 20));

  std::string sRate, sTimeLeft, sStatusAfterCancel;
  int nProgress = -1;
  bool bCancelled = false, bCancelGreyed = false;
  WhileModal(dlg, [&] {
    // Wait for the first rate, which comes more than a second into the data.
    if (view.Rate().empty()) return false;
    // Copied before the click, so that these are the values of a running transfer and not of an
    // aborted one.
    sRate = view.Rate();
    sTimeLeft = view.TimeLeft();
    nProgress = view.Progress();
    view.Cancel()->click();
    bCancelled = true;
    bCancelGreyed = !view.Cancel()->isEnabled();
    sStatusAfterCancel = view.Status();
    return true;
  });
  ASSERT_EQ(dlg.DoModal(), IDCANCEL);
  ASSERT_TRUE(bCancelled);
  EXPECT_TRUE(bCancelGreyed);
  EXPECT_EQ(sStatusAfterCancel, LoadString(IDS_ABORTING));
  EXPECT_EQ(view.Status(), LoadString(IDS_ABORTING)) << "nothing overwrote it before the end";
  // The part after << is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(m_messages.Messages().empty()) << m_messages.Messages().front();
  EXPECT_LT(nProgress, 100);
  // An empty argument leaves just the unit, the end of the text. Either unit will do, since the
  // measured speed varies from run to run.
  EXPECT_TRUE(sRate.ends_with(FormatString1(IDS_KB_PER_SECOND, "")) ||
              sRate.ends_with(FormatString1(IDS_BYTES_PER_SECOND, "")))
      << sRate;
  // The line ends with the total, 32.00 MB, and the rest of the line after it.
  const std::string sLine = LoadString(IDS_TIMELEFT_LINE);
  // With an empty first argument only the "of total" part remains, which does not depend on how
  // much had been sent when Cancel came.
  const std::string sTotal = FormatString2(IDS_OF, "", FormatString1(IDS_MEGABYTES, "32.00"));
  EXPECT_TRUE(sTimeLeft.ends_with(sTotal + sLine.substr(sLine.find("%2") + 2))) << sTimeLeft;
}

TEST_F(TransferDlgServerTest, CloseBoxWhileRunningIsCancelAndMayComeAgain) {
  CSilentListener silent;
  CFTPTransferDlg dlg;
  CDialogView view(dlg);
  PrepareUpload(dlg, Payload(1000));
  dlg.m_sServer = "127.0.0.1";
  dlg.m_nPort = silent.Port();

  bool bClosed = false, bStillOpen = false, bCancelGreyed = false;
  std::string sStatus;
  WhileModal(dlg, [&] {
    if (view.Status().rfind(FormatString1(IDS_CONNECTED, ""), 0) != 0) return false;
    // close() delivers the close event at once, so the state read below is already the reaction to
    // it.
    dlg.close();
    bClosed = true;
    bStillOpen = dlg.isVisible();
    bCancelGreyed = !view.Cancel()->isEnabled();
    sStatus = view.Status();
    dlg.close();  // a second abort request: harmless
    return true;
  });
  ASSERT_EQ(dlg.DoModal(), IDCANCEL);
  ASSERT_TRUE(bClosed);
  EXPECT_TRUE(bStillOpen) << "the close box does not close a running transfer";
  EXPECT_TRUE(bCancelGreyed);
  EXPECT_EQ(sStatus, LoadString(IDS_ABORTING));
  EXPECT_TRUE(m_messages.Messages().empty());
}

// Esc, and Enter on the default button, both cancel.
TEST_F(TransferDlgServerTest, EscapeAndEnterAreCancel) {
  for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
    SCOPED_TRACE(key == Qt::Key_Escape ? "Esc" : "Enter");
    CSilentListener silent;
    CFTPTransferDlg dlg;
    CDialogView view(dlg);
    PrepareUpload(dlg, Payload(1000));
    dlg.m_sServer = "127.0.0.1";
    dlg.m_nPort = silent.Port();
    WhileModal(dlg, [&] {
      if (view.Status().rfind(FormatString1(IDS_CONNECTED, ""), 0) != 0) return false;
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      // Sent straight to the dialog, which makes the test independent of keyboard focus and of the
      // window system. sendEvent handles the event before it returns and does not take ownership,
      // so it can live on the stack.
      QCoreApplication::sendEvent(&dlg, &press);
      return true;
    });
    ASSERT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_FALSE(view.Cancel()->isEnabled());
    EXPECT_EQ(view.Status(), LoadString(IDS_ABORTING));
    EXPECT_TRUE(m_messages.Messages().empty());
  }
}

// A failure shows its message once at the end. The server's reply is read on the worker thread
// that received it, so a refused STOR shows the server's own words.
TEST_F(TransferDlgServerTest, FailureShowsTheMessageAtTheEnd) {
  StartServer();
  // A null password keeps the valid one from PrepareUpload. An empty pszContains makes no demand,
  // because searching for an empty string finds it at position 0.
  const struct {
    const char* pszName;
    const char* pszPassword;
    const char* pszRemote;
    std::string sMessageStart;
    const char* pszContains;
  } kCases[] = {
      {"wrong password", "wrong", "/cam.jpg", FormatString1(IDS_CONNECT_FAILED, ""), ""},
      {"no such folder", nullptr, "/no/such/dir/cam.jpg", FormatString1(IDS_OPEN_REMOTE_FAILED, ""), "550"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // A new catcher for each case starts with an empty list, so the count of one below is for this
    // case alone.
    CMessageCatcher messages;
    CFTPTransferDlg dlg;
    PrepareUpload(dlg, Payload(5000), c.pszRemote);
    if (c.pszPassword) dlg.m_sPassword = c.pszPassword;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    const std::vector<std::string> shown = messages.Messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind(c.sMessageStart, 0), 0u) << shown[0];
    EXPECT_NE(shown[0].find(c.pszContains), std::string::npos) << shown[0];
    EXPECT_GT(shown[0].size(), c.sMessageStart.size()) << "the error text follows";
  }
}

// A transfer that reports an error before a real one: only the last message is shown.
class CTwoErrorDialog : public CFTPTransferDlg {
 protected:
  // Runs in place of the ordinary transfer: it reports an error first and then lets the base class
  // go on to its own failure, which the test brings about with a wrong password.
  void RunTransfer() override {
    HandleError(IDS_SESSION_FAILED, 12004);
    CFTPTransferDlg::RunTransfer();
  }
};

TEST_F(TransferDlgServerTest, TwoErrorsShowOnlyTheSecond) {
  StartServer();
  CTwoErrorDialog dlg;
  PrepareUpload(dlg, Payload(5000));
  dlg.m_sPassword = "wrong";
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  const std::vector<std::string> shown = m_messages.Messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind(FormatString1(IDS_CONNECT_FAILED, ""), 0), 0u) << shown[0];
}

// Without a parent the dialog belongs to no window but stays over the main window and blocks it.
TEST_F(TransferDlgServerTest, WithoutParentItIsModalOverTheMainWindow) {
  CSilentListener silent;
  QMainWindow mainWindow;
  mainWindow.resize(640, 480);
  // Showing the window creates its native handle. Without it windowHandle() would be null and
  // there would be nothing to compare the dialog's transient parent with.
  mainWindow.show();
  CFTPTransferDlg dlg;
  CDialogView view(dlg);
  PrepareUpload(dlg, Payload(1000));
  dlg.m_sServer = "127.0.0.1";
  dlg.m_nPort = silent.Port();

  bool bBlocking = false, bOverMain = false;
  // Starts as a non-null pointer, so that finding null at the end proves the step ran and read the
  // dialog's parent.
  QObject* pParent = &mainWindow;
  WhileModal(dlg, [&] {
    if (view.Status().rfind(FormatString1(IDS_CONNECTED, ""), 0) != 0) return false;
    // Can only be observed from inside the modal loop, because the dialog is no longer the active
    // modal widget once DoModal has returned.
    bBlocking = QApplication::activeModalWidget() == &dlg && dlg.windowModality() == Qt::ApplicationModal;
    bOverMain = dlg.windowHandle() && dlg.windowHandle()->transientParent() == mainWindow.windowHandle();
    pParent = dlg.parent();
    view.Cancel()->click();
    return true;
  });
  ASSERT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_TRUE(bBlocking);
  EXPECT_TRUE(bOverMain);
  EXPECT_EQ(pParent, nullptr) << "the main window does not own the dialog";
}

}  // namespace
}  // namespace corvisk
