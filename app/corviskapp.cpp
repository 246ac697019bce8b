#include "app/corviskapp.h"

#include <QApplication>
#include <cstdio>

#include "app/mainframe.h"
#include "app/settings.h"
#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/imaging.h"
#include "platform/messagebox.h"
#include "platform/profile.h"

namespace corvisk {
namespace {

void PrintUsage(const std::string& sDefaultIni) {
  std::printf(
      "Usage: corvisk [INI-FILE]\n"
      "Grabs a still picture from a camera, saves it as a JPEG file or uploads it by FTP,\n"
      "once or on a schedule, as the settings file says.\n"
      "\n"
      "Without INI-FILE the settings are read from %s.\n"
      "Without a display (DISPLAY and WAYLAND_DISPLAY unset) it runs headless and writes its\n"
      "messages to standard error.\n"
      "\n"
      "  --help     show this text and exit\n"
      "  --version  show the version and exit\n"
      "\n"
      "Exit status: 0 when every capture succeeded, 1 when one failed, 2 when start-up failed.\n",
      sDefaultIni.c_str());
}

}  // namespace

CCommandLineInfo ParseCommandLine(const std::vector<std::string>& args) {
  CCommandLineInfo info;
  for (const std::string& sArg : args) {
    if (!sArg.empty() && sArg[0] == '-') {
      if (sArg == "--help" && info.action == CCommandLineInfo::Action::Run) info.action = CCommandLineInfo::Action::Help;
      if (sArg == "--version" && info.action == CCommandLineInfo::Action::Run) {
        info.action = CCommandLineInfo::Action::Version;
      }
      continue;
    }
    if (info.sFileName.empty()) info.sFileName = sArg;
  }
  return info;
}

std::string DefaultIniPath(const std::string& sExecutablePath) {
  const size_t nSlash = sExecutablePath.rfind('/');
  const size_t nDot = sExecutablePath.rfind('.');
  const bool bHasExtension = nDot != std::string::npos && (nSlash == std::string::npos || nDot > nSlash + 1);
  return (bHasExtension ? sExecutablePath.substr(0, nDot) : sExecutablePath) + ".ini";
}

CCorviskApp::CCorviskApp() = default;
CCorviskApp::~CCorviskApp() = default;

int CCorviskApp::Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CCommandLineInfo cmdInfo = ParseCommandLine(args);
  if (cmdInfo.action == CCommandLineInfo::Action::Version) {
    std::printf("corvisk %s\n", GetVersionText());
    return 0;
  }
  if (cmdInfo.action == CCommandLineInfo::Action::Help) {
    PrintUsage(DefaultIniPath(GetExecutablePath()));
    return 0;
  }

  const CQtPlatformSetup qtSetup;
  // Qt sees only the program's name: the command line means what this program says it means.
  int nQtArgc = 1;
  char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("corvisk"), nullptr};
  QApplication qapp(nQtArgc, qtArgv);
  QApplication::setApplicationName(QString::fromStdString(GetApplicationName()));
  QApplication::setQuitOnLastWindowClosed(true);

  if (!InitInstance(cmdInfo)) return ExitInstance();
  QApplication::exec();
  return ExitInstance();
}

bool CCorviskApp::InitInstance(const CCommandLineInfo& cmdInfo) {
  m_bImagingStarted = ImagingStartup();
  if (!m_bImagingStarted) {
    AfxMessageBox("Failed to initialize GDI+");
    m_bStartupFailed = true;
    return false;
  }

  m_sProfilePath = !cmdInfo.sFileName.empty() ? cmdInfo.sFileName : DefaultIniPath(GetExecutablePath());

  m_pMainFrame = std::make_unique<CMainFrame>(ReadSettings(CProfileFile::Load(m_sProfilePath)));
  if (!m_pMainFrame->LoadFrame()) {
    m_pMainFrame.reset();
    m_bStartupFailed = true;
    return false;
  }
  m_pMainFrame->show();
  return true;
}

int CCorviskApp::ExitInstance() {
  int nStatus = kExitAllCapturesOk;
  if (m_bStartupFailed) {
    nStatus = kExitStartupFailed;
  } else if (m_pMainFrame && m_pMainFrame->FailedCaptures() > 0) {
    nStatus = kExitCaptureFailed;
  }
  m_pMainFrame.reset();
  if (m_bImagingStarted) ImagingShutdown();
  m_bImagingStarted = false;
  return nStatus;
}

}  // namespace corvisk
