#pragma once
// CCorviskApp: start-up and shutdown. Starts the image library, chooses the settings file, creates
// the main frame and runs the event loop; the run's exit status comes out of it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"

namespace corvisk {

class CMainFrame;

// Exit statuses of the program.
constexpr int kExitAllCapturesOk = 0;
constexpr int kExitCaptureFailed = 1;
constexpr int kExitStartupFailed = 2;

// What the command line asks for.
struct CCommandLineInfo {
  enum class Action { Run, Help, Version, Check };
  Action action = Action::Run;
  bool bVerbose = false;  // "-v" or "--verbose": a line for each capture that arrived
  std::string sFileName;  // the first argument that is not a switch, as written
  std::vector<std::string> vIgnoredSwitches;  // switches without a meaning, in their order
};

// A switch starts with '-'; "--help", "--version", "--check", "-v" and "--verbose" are the ones
// with a meaning (and the listings', see listings.h); every other switch is ignored.
CCommandLineInfo ParseCommandLine(const std::vector<std::string>& args);

// The line said for a switch that is ignored: "-h is ignored; did you mean --help?"
std::string IgnoredSwitchHint(const std::string& sSwitch);

// --check: reads the settings file as a run would, prints every warning (standard error), the file
// read and the settings in effect (standard output) without opening the camera or a server; 0 when
// a run would start and could deliver its pictures, 2 otherwise.
int RunSettingsCheck(const CCommandLineInfo& cmdInfo);

// The settings file beside the executable: its path with ".ini" in place of its extension, or
// appended when it has none.
std::string DefaultIniPath(const std::string& sExecutablePath);

// The places searched for the settings file when no path is given, in order: beside the
// executable, $XDG_CONFIG_HOME/corvisk/corvisk.ini (XDG_CONFIG_HOME defaults to ~/.config), and
// /etc/corvisk/corvisk.ini.
std::vector<std::string> IniSearchPath(const std::string& sExecutablePath);
// The first of those that exists; the one beside the executable when none does.
std::string FindIniFile(const std::string& sExecutablePath);
// The first of those that exists; nothing when none does.
std::optional<std::string> FoundIniFile(const std::string& sExecutablePath);

// The settings file a first start on a desktop offers to write: $XDG_CONFIG_HOME/corvisk/corvisk.ini;
// empty without a home folder.
std::string UserIniPath();

// The message given before the width message when there is no settings file at sPath to read, for
// sReason; alsoSearched are the other places looked at in vain (none when the path was given).
std::string NoSettingsFileMessage(const std::string& sPath, const std::string& sReason,
                                  const std::vector<std::string>& alsoSearched);

// The warning printed at start when the pattern of the key pszKey ("File", "RemoteFile") holds
// specifiers that name no part of the date or time; empty otherwise.
std::string UnknownSpecifierWarning(const char* pszKey, const std::string& sPattern);

// The warning to print when the file holds a password (of pszProtocol, "FTP" or "SFTP") that other
// users can read; empty otherwise.
std::string PasswordPermissionWarning(const std::string& sPath, const std::string& sPassword, const char* pszProtocol);

// Why the start (or a reload) refuses the archive's retention: "Archive" set with "ArchiveKeepDays" or
// "ArchiveMaxMB", and a pattern whose old pictures cannot be told safely (archive/retention.h,
// RetentionRefusal); what to write instead follows. Empty when retention may run or is off.
std::string ArchiveRetentionMessage(const CSettings& settings);

class CCorviskApp {
 public:
  CCorviskApp();
  ~CCorviskApp();

  // The whole run, from the command line to the exit status.
  int Run(int argc, char** argv);

  // Reads the settings file the command line names (or the first one found); before Qt starts, as
  // the settings decide Qt's platform without a display. InitInstance reads it when this has not.
  void ReadSettingsFile(const CCommandLineInfo& cmdInfo);
  // Needs the QApplication. true when the main window is up and the event loop is to run.
  bool InitInstance(const CCommandLineInfo& cmdInfo);
  // The program's exit status.
  int ExitInstance();

  const std::string& ProfilePath() const { return m_sProfilePath; }
  CMainFrame* MainFrame() const { return m_pMainFrame.get(); }

 private:
  // A termination signal, on the window's thread: closes any message box, then the window.
  void OnTerminationRequest();
  // SIGHUP, on the window's thread: reads the settings file again and hands it to the frame, or
  // says why the settings in use are kept.
  void OnReloadRequest();

  // With a display and no settings file anywhere: offers to write a starting one and reads it; false
  // when the user declines (where the examples are has been said then).
  bool OfferStartingSettings();

  // The settings file as read at start, and what was wrong with it.
  struct CSettingsRead {
    CSettings settings;
    std::vector<CUnreadName> unread;
    std::vector<CSettingProblem> problems;
    std::string sNoFileReason;  // empty when the file was there
  };

  bool m_bImagingStarted = false;
  bool m_bStartupFailed = false;
  std::string m_sProfilePath;
  std::optional<CSettingsRead> m_read;
  std::unique_ptr<CMainFrame> m_pMainFrame;
};

}  // namespace corvisk
