// Shows the upload dialog over a main window during a throttled upload to a local FTP server, for a
// look at it under a real X server: `dialogshow SHOT.png` saves a screenshot of the whole screen
// (ImageMagick's import) once the rate line has appeared, then cancels. Not a test.

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "platform/messagebox.h"
#include "support/ftpserver.h"
#include "support/testutil.h"
#include "ui/transferdlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string sShot = argc > 1 ? argv[1] : "";
  const std::string sShotAborting = argc > 2 ? argv[2] : "";

  corvisk::test::CFtpServerOptions options;
  options.nWriteLimit = 150000;
  std::string sError;
  auto pServer = corvisk::test::CTestFtpServer::Start(options, &sError);
  if (!pServer) {
    std::fprintf(stderr, "%s\n", sError.c_str());
    return 1;
  }
  std::filesystem::create_directory(pServer->PathOf("web"));
  // A message box would wait for a user who is not there.
  corvisk::SetMessageBoxHook([](const std::string& s) { std::fprintf(stderr, "message: %s\n", s.c_str()); });
  corvisk::test::CTempDir dir;
  corvisk::test::WriteFileBytes(dir / "capture.jpg", std::string(24 << 20, 'x'));

  QMainWindow mainWindow;
  mainWindow.setWindowTitle(QStringLiteral("corvisk"));
  auto* pPreview = new QLabel(QStringLiteral("preview"));
  pPreview->setAlignment(Qt::AlignCenter);
  pPreview->setStyleSheet(QStringLiteral("background: #406080; color: white;"));
  mainWindow.setCentralWidget(pPreview);
  mainWindow.setGeometry(40, 40, 640, 480);
  mainWindow.show();

  corvisk::CFTPTransferDlg dlg;
  dlg.m_bDownload = false;
  dlg.m_sServer = pServer->Host();
  dlg.m_nPort = static_cast<uint16_t>(pServer->Port());
  dlg.m_sUserName = options.sUser;
  dlg.m_sPassword = options.sPassword;
  dlg.m_sLocalFile = dir / "capture.jpg";
  dlg.m_sRemoteFile = "/web/cam0.jpg";

  int nStep = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* pRate = dlg.findChild<QLabel*>(QStringLiteral("IDC_TRANSFERRATE"));
    if (nStep == 0 && pRate && !pRate->text().isEmpty()) {
      QTimer::singleShot(1500, [&] {
        if (!sShot.empty()) corvisk::test::RunProgram({"/usr/bin/import", "-window", "root", sShot});
        if (auto* pCancel = dlg.findChild<QWidget*>(QStringLiteral("IDCANCEL"))) {
          QMetaObject::invokeMethod(pCancel, "click");
        }
        // The aborted transfer ends at once; paint the aborting state before it is handled.
        dlg.repaint();
        if (!sShotAborting.empty()) corvisk::test::RunProgram({"/usr/bin/import", "-window", "root", sShotAborting});
      });
      nStep = 1;
    }
  });
  timer.start(50);
  const int nResult = dlg.DoModal();
  std::printf("DoModal: %d\n", nResult);
  return 0;
}
