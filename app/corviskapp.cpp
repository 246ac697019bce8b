#include "app/corviskapp.h"

#include <QApplication>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/listings.h"
#include "app/mainframe.h"
#include "app/settings.h"
#include "app/termination.h"
#include "datetime/pattern.h"
#include "platform/appinfo.h"
#include "platform/headless.h"
#include "platform/imaging.h"
#include "platform/messagebox.h"
#include "platform/profile.h"
#include "platform/servicenotify.h"
#include "platform/tempfile.h"

namespace corvisk {
namespace {

void PrintUsage(const std::string& sExecutablePath) {
  std::string sSearch;
  for (const std::string& sPath : IniSearchPath(sExecutablePath)) sSearch += "  " + sPath + "\n";
  std::printf(
      "Usage: corvisk [INI-FILE]\n"
      "Grabs a still picture from a camera, saves it as a JPEG file or uploads it by FTP,\n"
      "once or on a schedule, as the settings file says.\n"
      "\n"
      "Without INI-FILE the first of these files that exists is read:\n"
      "%s"
      "The file read now: %s\n"
      "\n"
      "A minimal settings file that saves one picture:\n"
      "  [General]\n"
      "  Width=640\n"
      "  Height=480\n"
      "  File=/tmp/snapshot-%%Y%%m%%d-%%H%%M%%S.jpg\n"
      "\n"
      "The settings, all in [General]; an absent or empty key takes its default:\n"
      "%s"
      "\n"
      "Without a display (DISPLAY and WAYLAND_DISPLAY unset, or naming none that answers) it\n"
      "runs headless and writes its messages to standard error. See corvisk(1) for every setting.\n"
      "\n"
      "  -v, --verbose  print a line for each picture that arrived: where it went, its size\n"
      "                 and how long the capture took\n"
      "  --help         show this text and exit\n"
      "  --version      show the version and exit\n"
      "  --list-cameras           index, node, name and bus of every camera\n"
      "  --list-formats [INDEX]   pixel formats, sizes and frame rates of a camera\n"
      "  --list-controls [INDEX]  controls of a camera (for Controls=)\n"
      "                           (without INDEX the camera the settings file names)\n"
      "\n"
      "Exit status: 0 when every capture succeeded, 1 when one failed, 2 when start-up failed.\n",
      sSearch.c_str(), FindIniFile(sExecutablePath).c_str(), SettingsHelpText().c_str());
}

// Warnings go to standard error; a value that stops the start is shown as start-up failures are.
// false when the start is to fail.
bool ReportSettingProblems(const std::vector<CSettingProblem>& problems) {
  for (const CSettingProblem& problem : problems) {
    if (problem.bFatal) {
      AfxMessageBox(problem.sMessage);
      return false;
    }
    std::fprintf(stderr, "%s: warning: %s\n", GetApplicationName().c_str(), problem.sMessage.c_str());
  }
  return true;
}

// The warnings about settings that work but may not do what was meant.
void PrintSettingsWarnings(const std::string& sPath, const CSettings& settings) {
  const std::string sWarning =
      PasswordPermissionWarning(sPath, settings.m_sFTPPassword, settings.m_nProtocol == kProtocolSftp ? "SFTP" : "FTP");
  // Only the pattern in use: "File" when it is set, else "RemoteFile".
  const std::string sSpecifierWarning = settings.m_sFile.empty()
                                            ? UnknownSpecifierWarning("RemoteFile", settings.m_sFTPRemoteFile)
                                            : UnknownSpecifierWarning("File", settings.m_sFile);
  const std::string sCaptionWarning = UnknownSpecifierWarning("Caption", settings.m_sCaption);
  for (const std::string& s : {sWarning, InsecureTlsWarning(settings), sSpecifierWarning, sCaptionWarning}) {
    if (!s.empty()) std::fprintf(stderr, "%s: %s\n", GetApplicationName().c_str(), s.c_str());
  }
}

// Why settings read again cannot be taken (no file, a value the start would fail with, no size);
// empty when they can.
std::string WhyNotTaken(const std::string& sNoFileReason, const std::vector<CSettingProblem>& problems,
                        const CSettings& settings) {
  if (!sNoFileReason.empty()) return sNoFileReason;
  for (const CSettingProblem& problem : problems) {
    if (problem.bFatal) return problem.sMessage;
  }
  if (settings.m_nWidth == 0) return kMsgWidth;
  if (settings.m_nHeight == 0) return kMsgHeight;
  return {};
}

// The one line that says why a program started with a display runs headless.
std::string UnreachableDisplayMessage() {
  std::string sNamed;
  for (const char* pszName : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* pszValue = std::getenv(pszName);
    if (!pszValue || !*pszValue) continue;
    sNamed += (sNamed.empty() ? "" : ", ") + std::string(pszName) + "=" + pszValue;
  }
  return "no display can be opened at " + sNamed + "; running headless";
}

// Whether the run may draw text on its pictures: a caption now, or one that new settings bring to a
// run that goes on capturing. A one-shot run without a caption draws none.
bool MayDrawText(const CSettings& settings) {
  return !settings.m_sCaption.empty() || settings.m_nPeriodicInterval != -1;
}

}  // namespace

CCommandLineInfo ParseCommandLine(const std::vector<std::string>& args) {
  CCommandLineInfo info;
  for (const std::string& sArg : args) {
    if (!sArg.empty() && sArg[0] == '-') {
      if (sArg == "-v" || sArg == "--verbose") info.bVerbose = true;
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

std::vector<std::string> IniSearchPath(const std::string& sExecutablePath) {
  std::vector<std::string> paths{DefaultIniPath(sExecutablePath)};
  const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
  const char* pszHome = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG base directory rules say.
  if (pszConfig && *pszConfig == '/') {
    paths.push_back(std::string(pszConfig) + "/corvisk/corvisk.ini");
  } else if (pszHome && *pszHome) {
    paths.push_back(std::string(pszHome) + "/.config/corvisk/corvisk.ini");
  }
  paths.push_back("/etc/corvisk/corvisk.ini");
  return paths;
}

std::string FindIniFile(const std::string& sExecutablePath) {
  const std::vector<std::string> paths = IniSearchPath(sExecutablePath);
  for (const std::string& sPath : paths) {
    struct stat st {};
    if (::stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return sPath;
  }
  return paths.front();
}

std::string PasswordPermissionWarning(const std::string& sPath, const std::string& sPassword, const char* pszProtocol) {
  struct stat st {};
  if (sPassword.empty() || ::stat(sPath.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  return "warning: " + sPath + " holds an " + pszProtocol +
         " password and can be read by other users; run chmod 600 on it";
}

std::string UnknownSpecifierWarning(const char* pszKey, const std::string& sPattern) {
  const std::vector<std::string> unknown = UnknownSpecifiers(sPattern);
  if (unknown.empty()) return {};
  std::string sList;
  for (size_t i = 0; i < unknown.size(); ++i) {
    sList += (i == 0 ? "" : i + 1 == unknown.size() ? " and " : ", ") + unknown[i];
  }
  return "warning: \"" + std::string(pszKey) + "\" holds " + sList +
         (unknown.size() == 1 ? ", which is not a date or time specifier (it is"
                              : ", which are not date or time specifiers (each is") +
         " written as its character alone)";
}

std::string NoSettingsFileMessage(const std::string& sPath, const std::string& sReason,
                                  const std::vector<std::string>& alsoSearched) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(sPath, ec);
  std::string sText = "There is no settings file to read at " + (ec ? sPath : absolute.string()) + " (" + sReason + ")";
  for (size_t i = 0; i < alsoSearched.size(); ++i) {
    sText += (i == 0 ? ", nor at " : i + 1 == alsoSearched.size() ? " or " : ", ") + alsoSearched[i];
  }
  return sText + "; \"corvisk --help\" shows where it is looked for and what it holds";
}

CCorviskApp::CCorviskApp() = default;
CCorviskApp::~CCorviskApp() = default;

int CCorviskApp::Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto listing = ParseListingSwitches(args)) return RunListing(*listing);
  const CCommandLineInfo cmdInfo = ParseCommandLine(args);
  if (cmdInfo.action == CCommandLineInfo::Action::Version) {
    std::printf("corvisk %s\n", GetVersionText());
    return 0;
  }
  if (cmdInfo.action == CCommandLineInfo::Action::Help) {
    PrintUsage(GetExecutablePath());
    return 0;
  }

  // First of all, before any thread exists: every thread inherits the blocked termination signals,
  // and a signal is seen from here on, whatever the start-up is doing. Until the window's thread
  // can take it, a signal ends the program at once: the display may keep the start waiting (an X
  // server that accepts but never answers), and nothing has been made yet but the run's folder.
  CTerminationWatcher terminationWatcher;
  terminationWatcher.SetSignalHandler([] { ::_exit(kExitAllCapturesOk); });
  // Removes what dead runs left in the temporary directory, and claims this run's own folder there.
  const CRunFolder runFolder;
  terminationWatcher.SetSignalHandler([&runFolder] {
    std::error_code ec;
    if (!runFolder.Path().empty()) std::filesystem::remove_all(runFolder.Path(), ec);
    ::_exit(kExitAllCapturesOk);
  });
  ReadSettingsFile(cmdInfo);
  const CQtPlatformSetup qtSetup(MayDrawText(m_read->settings));
  if (qtSetup.DisplayUnreachable()) {
    std::fprintf(stderr, "%s: %s\n", GetApplicationName().c_str(), UnreachableDisplayMessage().c_str());
  }
  // Qt sees only the program's name: the command line means what this program says it means.
  int nQtArgc = 1;
  char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("corvisk"), nullptr};
  QApplication qapp(nQtArgc, qtArgv);
  QApplication::setApplicationName(QString::fromStdString(GetApplicationName()));
  QApplication::setQuitOnLastWindowClosed(true);

  // A signal is handed to the window's thread, where it closes any message box and the window. The
  // handler is dropped again before the QApplication goes.
  struct CDropSignalHandler {
    CTerminationWatcher& watcher;
    ~CDropSignalHandler() {
      watcher.SetSignalHandler({});
      watcher.SetReloadHandler({});
    }
  } dropSignalHandler{terminationWatcher};
  terminationWatcher.SetSignalHandler([this] {
    QMetaObject::invokeMethod(qApp, [this] { OnTerminationRequest(); }, Qt::QueuedConnection);
  });
  terminationWatcher.SetReloadHandler([this] {
    QMetaObject::invokeMethod(qApp, [this] { OnReloadRequest(); }, Qt::QueuedConnection);
  });

  if (!terminationWatcher.Signalled() && InitInstance(cmdInfo) && !terminationWatcher.Signalled()) {
    // The camera streams and the timers are armed: the service is up. The watchdog's pings come
    // from this thread, so that a capture that hangs it stops them and the manager steps in.
    NotifyReady();
    QTimer watchdog;
    if (const int nPingMs = WatchdogPingIntervalMs(); nPingMs > 0) {
      watchdog.callOnTimeout([] { NotifyWatchdog(); });
      watchdog.start(nPingMs);
    }
    QApplication::exec();
    NotifyStopping();
  }
  return ExitInstance();
}

void CCorviskApp::OnTerminationRequest() {
  EndMessageBoxes();
  if (m_pMainFrame) m_pMainFrame->close();
}

void CCorviskApp::OnReloadRequest() {
  if (!m_pMainFrame) return;  // the start has not got that far, or is over
  NotifyReloading();
  std::string sNoFileReason;
  std::vector<CSettingProblem> problems;
  const CSettings settings = ReadSettings(CProfileFile::Load(m_sProfilePath, &sNoFileReason), &problems);
  if (const std::string sWhy = WhyNotTaken(sNoFileReason, problems, settings); !sWhy.empty()) {
    ReportSettingsKept(m_sProfilePath, sWhy);
    NotifyReady();
    return;
  }
  PrintSettingsWarnings(m_sProfilePath, settings);
  ReportSettingProblems(problems);
  m_pMainFrame->ApplySettings(settings, m_sProfilePath);
}

void CCorviskApp::ReadSettingsFile(const CCommandLineInfo& cmdInfo) {
  m_sProfilePath = !cmdInfo.sFileName.empty() ? cmdInfo.sFileName : FindIniFile(GetExecutablePath());
  CSettingsRead read;
  read.settings = ReadSettings(CProfileFile::Load(m_sProfilePath, &read.sNoFileReason), &read.problems);
  m_read = std::move(read);
}

bool CCorviskApp::InitInstance(const CCommandLineInfo& cmdInfo) {
  m_bImagingStarted = ImagingStartup();
  if (!m_bImagingStarted) {
    AfxMessageBox("Failed to initialize GDI+");
    m_bStartupFailed = true;
    return false;
  }

  if (!m_read) ReadSettingsFile(cmdInfo);
  const std::string& sNoFileReason = m_read->sNoFileReason;
  const std::vector<CSettingProblem>& problems = m_read->problems;
  const CSettings& settings = m_read->settings;
  // Without a file every default applies, and the width message that follows alone would not say why.
  if (!sNoFileReason.empty()) {
    std::vector<std::string> alsoSearched;
    if (cmdInfo.sFileName.empty()) alsoSearched = IniSearchPath(GetExecutablePath());
    std::erase(alsoSearched, m_sProfilePath);
    AfxMessageBox(NoSettingsFileMessage(m_sProfilePath, sNoFileReason, alsoSearched));
  }
  PrintSettingsWarnings(m_sProfilePath, settings);
  if (!ReportSettingProblems(problems)) {
    m_bStartupFailed = true;
    return false;
  }
  m_pMainFrame = std::make_unique<CMainFrame>(settings);
  m_pMainFrame->SetVerbose(cmdInfo.bVerbose);
  m_pMainFrame->SetStatusLabel(std::filesystem::path(m_sProfilePath).stem().string());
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
