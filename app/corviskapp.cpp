#include "app/corviskapp.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "app/listings.h"
#include "app/mainframe.h"
#include "app/pictureoverlay.h"
#include "app/settings.h"
#include "app/termination.h"
#include "archive/retention.h"
#include "datetime/pattern.h"
#include "datetime/patternshape.h"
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
  const std::optional<std::string> sFound = FoundIniFile(sExecutablePath);
  const std::string sReadNow = sFound ? "The file read now: " + *sFound
                                      : std::string("None of them exists now: without INI-FILE a run has no settings.");
  std::printf(
      "Corvisk saves camera pictures as JPEG files or uploads them by FTP, FTPS or SFTP,\n"
      "once or on a schedule, as the settings file says.\n"
      "\n"
      "Usage: corvisk [INI-FILE]\n"
      "       corvisk --check [INI-FILE]\n"
      "\n"
      "Without INI-FILE the first of these files that exists is read:\n"
      "%s"
      "%s\n"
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
      "  --check        read the settings file as a run would, print every warning, the file\n"
      "                 read and the settings in effect, then exit: 0 when a run would work,\n"
      "                 2 when it would not (no camera or server is opened)\n"
      "  --help         show this text and exit\n"
      "  --version      show the version and exit\n"
      "  --list-cameras           index, node, name and bus of every camera\n"
      "  --list-formats [INDEX]   pixel formats, sizes and frame rates of a camera\n"
      "  --list-controls [INDEX]  controls of a camera (for Controls=)\n"
      "                           (without INDEX the camera the settings file names)\n"
      "\n"
      "Exit status: 0 when every capture succeeded, 1 when one failed, 2 when start-up failed.\n",
      sSearch.c_str(), sReadNow.c_str(), SettingsHelpText().c_str());
}

// The settings file as a run reads it: the names nothing reads, and the values.
void ReadSettingsAndProblems(const CProfileFile& profile, const std::string& sPath, CSettings& settings,
                             std::vector<CUnreadName>& unread, std::vector<CSettingProblem>& problems) {
  unread = UnreadNames(profile, sPath);
  settings = ReadSettings(profile, &problems);
  if (std::string sRefusal = ArchiveRetentionMessage(settings); !sRefusal.empty()) {
    problems.push_back({std::move(sRefusal), true});
  }
}

// The size key whose message ends the start ("Width", "Height"); nullptr when both are set.
const char* MissingSizeKey(const CSettings& settings) {
  return settings.m_nWidth == 0 ? "Width" : settings.m_nHeight == 0 ? "Height" : nullptr;
}

// The name nothing reads that keeps pszKey from being read (a misspelt section or key), taken out
// of unread to go on the line before the size message; empty when none does.
std::string TakeSizeNote(std::vector<CUnreadName>& unread, const char* pszKey) {
  if (!pszKey) return {};
  for (auto it = unread.begin(); it != unread.end(); ++it) {
    if (std::find(it->vUnread.begin(), it->vUnread.end(), pszKey) == it->vUnread.end()) continue;
    std::string sNote = it->sMessage;
    unread.erase(it);
    return sNote;
  }
  return {};
}

void PrintUnreadNames(const std::vector<CUnreadName>& unread) {
  for (const CUnreadName& name : unread) PrintWarning(name.sMessage);
}

// The places looked at in vain before sPath, when no path was given.
std::vector<std::string> AlsoSearched(const CCommandLineInfo& cmdInfo, const std::string& sPath) {
  std::vector<std::string> alsoSearched;
  if (cmdInfo.sFileName.empty()) alsoSearched = IniSearchPath(GetExecutablePath());
  std::erase(alsoSearched, sPath);
  return alsoSearched;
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
  const auto take = [&info](CCommandLineInfo::Action action) {
    if (info.action == CCommandLineInfo::Action::Run) info.action = action;
  };
  for (const std::string& sArg : args) {
    if (!sArg.empty() && sArg[0] == '-') {
      if (sArg == "-v" || sArg == "--verbose") {
        info.bVerbose = true;
      } else if (sArg == "--help") {
        take(CCommandLineInfo::Action::Help);
      } else if (sArg == "--version") {
        take(CCommandLineInfo::Action::Version);
      } else if (sArg == "--check") {
        take(CCommandLineInfo::Action::Check);
      } else {
        info.vIgnoredSwitches.push_back(sArg);
      }
      continue;
    }
    if (info.sFileName.empty()) info.sFileName = sArg;
  }
  return info;
}

std::string IgnoredSwitchHint(const std::string& sSwitch) {
  static constexpr const char* kSwitches[] = {"--help",         "--version",      "--check",        "--verbose",
                                              "--list-cameras", "--list-formats", "--list-controls"};
  const char* pszMeant = nullptr;
  if (sSwitch == "-h" || sSwitch == "-?" || sSwitch == "-help") {
    pszMeant = "--help";
  } else if (sSwitch.starts_with("--")) {
    pszMeant = NearestName(sSwitch, kSwitches);
  }
  return ShownValue(sSwitch) + " is ignored; " +
         (pszMeant ? std::string("did you mean ") + pszMeant + "?" : std::string("corvisk --help lists the switches"));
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

std::optional<std::string> FoundIniFile(const std::string& sExecutablePath) {
  for (const std::string& sPath : IniSearchPath(sExecutablePath)) {
    struct stat st {};
    if (::stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return sPath;
  }
  return std::nullopt;
}

std::string FindIniFile(const std::string& sExecutablePath) {
  return FoundIniFile(sExecutablePath).value_or(IniSearchPath(sExecutablePath).front());
}

std::string UserIniPath() {
  const std::vector<std::string> paths = IniSearchPath(GetExecutablePath());
  // Without a home folder the search has no place of the user's: only beside the program and /etc.
  return paths.size() == 3 ? paths[1] : std::string();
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

std::string ArchiveRetentionMessage(const CSettings& settings) {
  const bool bKeepDays = settings.m_nArchiveKeepDays > 0;
  const bool bMaxMB = settings.m_nArchiveMaxMB > 0;
  if (settings.m_sArchive.empty() || (!bKeepDays && !bMaxMB)) return {};
  const CPatternShape shape =
      CPatternShape::FromPattern(settings.m_sArchive, settings.m_bIncrementFilename, LOCALE_USER_DEFAULT);
  const ERetentionRefusal eRefusal = RetentionRefusal(shape);
  if (eRefusal == ERetentionRefusal::None) return {};
  std::string sKeys;
  if (bKeepDays) sKeys = "ArchiveKeepDays=" + std::to_string(settings.m_nArchiveKeepDays);
  if (bKeepDays && bMaxMB) sKeys += " and ";
  if (bMaxMB) sKeys += "ArchiveMaxMB=" + std::to_string(settings.m_nArchiveMaxMB);
  std::string sAdvice;
  if (eRefusal == ERetentionRefusal::NamesUnknown) {
    sAdvice = "write the date in numbers, e.g. Archive=" + shape.Root() + "%Y%m%d-%H%M%S.jpg";
  } else {
    const std::vector<std::string> homes = HomeFolders();
    std::string sHome = homes.empty() ? std::string("~") : homes.front();
    while (!sHome.empty() && sHome.back() == '/') sHome.pop_back();
    sAdvice = eRefusal == ERetentionRefusal::ParentStep ? "write the folder without .."
                                                        : "give the archive a folder of its own";
    sAdvice += ", e.g. Archive=" + sHome + "/Pictures/corvisk/%Y%m%d-%H%M%S.jpg";
  }
  return "Archive=" + settings.m_sArchive + " cannot be trimmed by " + sKeys + ": " + RetentionRefusalText(eRefusal) +
         "; " + sAdvice;
}

CCorviskApp::CCorviskApp() = default;
CCorviskApp::~CCorviskApp() = default;

int CCorviskApp::Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto listing = ParseListingSwitches(args);
  const CCommandLineInfo cmdInfo = ParseCommandLine(args);
  // A listing and the texts have no watcher: the signals end them as they end any command.
  if (listing || cmdInfo.action != CCommandLineInfo::Action::Run) RestoreStartSignalMask();
  if (listing) return RunListing(*listing);
  // The switches mean nothing to the run, which goes on without them; a slip is named all the same.
  for (const std::string& sSwitch : cmdInfo.vIgnoredSwitches) {
    std::fprintf(stderr, "%s: %s\n", GetApplicationName().c_str(), IgnoredSwitchHint(sSwitch).c_str());
  }
  if (cmdInfo.action == CCommandLineInfo::Action::Check) return RunSettingsCheck(cmdInfo);
  if (cmdInfo.action == CCommandLineInfo::Action::Version) {
    std::printf("corvisk %s\n", GetVersionText());
    return 0;
  }
  if (cmdInfo.action == CCommandLineInfo::Action::Help) {
    PrintUsage(GetExecutablePath());
    return 0;
  }

  // First of all, before any thread of ours exists: every thread inherits the blocked termination
  // signals (blocked since the program's first instruction, see BlockTerminationSignalsAtStart),
  // and a signal is seen from here on, one that came earlier too, whatever the start-up is doing.
  // Until the window's thread can take it, a signal ends the program at once: the display may keep
  // the start waiting (an X server that accepts but never answers), and nothing has been made yet
  // but the run's folder. While that folder is made, a signal waits (there is no handler yet) and
  // ends the run once it is there, so that it is removed again.
  CTerminationWatcher terminationWatcher;
  // Removes what dead runs left in the temporary directory, and claims this run's own folder there.
  const CRunFolder runFolder;
  terminationWatcher.SetSignalHandler([&runFolder, startThread = ::pthread_self()] {
    HoldThreadForExit(startThread);  // the start makes nothing more, in the folder or beside it
    if (!runFolder.Path().empty()) RemoveFolderWithoutAllocating(runFolder.Path().c_str());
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
    // from this thread, so that a capture that hangs it stops them and the manager steps in; during
    // an upload they come from its progress (CWatchdogPings).
    const CServiceNotifier serviceNotifier;
    NotifyReady();
    CWatchdogPings watchdogPings;
    QTimer watchdog;
    if (watchdogPings.IntervalMs() > 0) {
      watchdog.callOnTimeout([&watchdogPings] { watchdogPings.Tick(); });
      watchdog.start(watchdogPings.IntervalMs());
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
  std::vector<CUnreadName> unread;
  std::vector<CSettingProblem> problems;
  CSettings settings;
  ReadSettingsAndProblems(CProfileFile::Load(m_sProfilePath, &sNoFileReason), m_sProfilePath, settings, unread,
                          problems);
  if (const std::string sWhy = WhyNotTaken(sNoFileReason, problems, settings); !sWhy.empty()) {
    ReportSettingsKept(m_sProfilePath, sWhy);
    NotifyReady();
    return;
  }
  PrintUnreadNames(unread);
  PrintSettingsWarnings(m_sProfilePath, settings);
  ReportSettingProblems(problems);
  m_pMainFrame->ApplySettings(settings, m_sProfilePath);
}

void CCorviskApp::ReadSettingsFile(const CCommandLineInfo& cmdInfo) {
  m_sProfilePath = !cmdInfo.sFileName.empty() ? cmdInfo.sFileName : FindIniFile(GetExecutablePath());
  CSettingsRead read;
  ReadSettingsAndProblems(CProfileFile::Load(m_sProfilePath, &read.sNoFileReason), m_sProfilePath, read.settings,
                          read.unread, read.problems);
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
  // On a desktop without any settings file (started from its menu, where no terminal shows a
  // message), a starting file is offered.
  if (!m_read->sNoFileReason.empty() && cmdInfo.sFileName.empty() && !IsHeadless() && !OfferStartingSettings()) {
    m_bStartupFailed = true;
    return false;
  }
  const std::string& sNoFileReason = m_read->sNoFileReason;
  std::vector<CUnreadName> unread = m_read->unread;
  const std::vector<CSettingProblem>& problems = m_read->problems;
  const CSettings& settings = m_read->settings;
  // Without a file every default applies, and the width message that follows alone would not say why.
  if (!sNoFileReason.empty()) {
    AfxMessageBox(NoSettingsFileMessage(m_sProfilePath, sNoFileReason, AlsoSearched(cmdInfo, m_sProfilePath)));
  }
  // A misspelt section or key that hides the size is said on the line before the size message.
  const std::string sSizeNote = TakeSizeNote(unread, MissingSizeKey(settings));
  PrintUnreadNames(unread);
  PrintSettingsWarnings(m_sProfilePath, settings);
  if (!ReportSettingProblems(problems)) {
    m_bStartupFailed = true;
    return false;
  }
  m_pMainFrame = std::make_unique<CMainFrame>(settings);
  m_pMainFrame->SetSizeNote(sSizeNote);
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

int RunSettingsCheck(const CCommandLineInfo& cmdInfo) {
  const std::string sApp = GetApplicationName();
  const std::string sPath = !cmdInfo.sFileName.empty() ? cmdInfo.sFileName : FindIniFile(GetExecutablePath());
  std::string sNoFileReason;
  const CProfileFile profile = CProfileFile::Load(sPath, &sNoFileReason);
  if (!sNoFileReason.empty()) {
    std::fprintf(stderr, "%s: %s\n", sApp.c_str(),
                 NoSettingsFileMessage(sPath, sNoFileReason, AlsoSearched(cmdInfo, sPath)).c_str());
    return kExitStartupFailed;
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(sPath, ec);
  std::printf("Settings file: %s\n", ec ? sPath.c_str() : absolute.c_str());
  std::fflush(stdout);

  CSettings settings;
  std::vector<CUnreadName> unread;
  std::vector<CSettingProblem> problems;
  ReadSettingsAndProblems(profile, sPath, settings, unread, problems);
  const char* pszMissingSize = MissingSizeKey(settings);
  const std::string sSizeNote = TakeSizeNote(unread, pszMissingSize);
  PrintUnreadNames(unread);
  bool bUsable = true;
  const auto error = [&](const std::string& sText) {
    std::fprintf(stderr, "%s: %s\n", sApp.c_str(), MessageLine(sText).c_str());
    bUsable = false;
  };
  for (const CSettingProblem& problem : problems) {
    if (problem.bFatal) {
      error(problem.sMessage);
    } else {
      PrintWarning(problem.sMessage);
    }
  }
  PrintSettingsWarnings(sPath, settings);
  if (!settings.m_sCaption.empty() || !settings.m_sLogo.empty()) {
    // The font and the logo are looked at as a run without a display would, with no window shown.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const CRunFolder runFolder;
    const CQtPlatformSetup qtSetup(true);
    int nQtArgc = 1;
    char szName[] = "corvisk";
    char* qtArgv[] = {szName, nullptr};
    const QGuiApplication qapp(nQtArgc, qtArgv);
    std::vector<std::string> vWarnings;
    MakePictureOverlay(settings, vWarnings);
    for (const std::string& sWarning : vWarnings) PrintWarning(sWarning);
  }
  if (settings.m_nTimerInterval < 0) {
    PrintWarning(TimerIntervalMessage(KeyName(&CSettings::m_nTimerInterval), settings.m_nTimerInterval) +
                 "; a run without a display stops at start");
  }
  if (pszMissingSize) {
    if (!sSizeNote.empty()) error(sSizeNote);
    error(settings.m_nWidth == 0 ? kMsgWidth : kMsgHeight);
  }
  if (settings.m_sFile.empty() && (settings.m_sFTPServer.empty() || settings.m_sFTPRemoteFile.empty())) {
    error(kMsgNoDestination);
  }
  std::printf("\nSettings in effect ([General]):\n%s\n%s\n", SettingsInEffectText(settings, profile).c_str(),
              bUsable ? "A run would start with these settings; the camera and the server are not tried here."
                      : "A run would not start with these settings, or could deliver no picture.");
  return bUsable ? kExitAllCapturesOk : kExitStartupFailed;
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
