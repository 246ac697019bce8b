#include "platform/headless.h"

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QString>
#include <QtGlobal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/tempfile.h"
#include "platform/uniquefd.h"

namespace corvisk {
namespace {

bool IsSet(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue && *pszValue;
}

void DropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// Connects to the X server as Qt's xcb platform would, authorisation included.
bool CanReachXServer() {
  xcb_connection_t* pConnection = xcb_connect(nullptr, nullptr);
  const bool bReached = xcb_connection_has_error(pConnection) == 0;
  xcb_disconnect(pConnection);  // also required for a connection that failed
  return bReached;
}

// Connects to the compositor's socket: WAYLAND_DISPLAY as an absolute path, or a name in
// XDG_RUNTIME_DIR.
bool CanReachWaylandCompositor() {
  const std::string sName = std::getenv("WAYLAND_DISPLAY");
  const char* pszRuntime = std::getenv("XDG_RUNTIME_DIR");
  if (sName.front() != '/' && (!pszRuntime || !*pszRuntime)) return false;
  const std::string sPath = sName.front() == '/' ? sName : std::string(pszRuntime) + "/" + sName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sPath.size() >= sizeof addr.sun_path) return false;
  sPath.copy(addr.sun_path, sPath.size());
  const CUniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.IsValid()) return false;
  return ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Qt's Wayland platform is a package of its own (qt6-wayland); without it a compositor is no use.
// Qt looks for it in QT_PLUGIN_PATH and in its own plugin folder.
bool QtHasWaylandPlatform() {
  std::vector<std::string> folders;
  const char* pszPluginPath = std::getenv("QT_PLUGIN_PATH");
  for (const QString& s : QString::fromLocal8Bit(pszPluginPath ? pszPluginPath : "").split(':', Qt::SkipEmptyParts)) {
    folders.push_back(s.toStdString());
  }
  folders.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString());
  for (const std::string& sFolder : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sFolder + "/platforms", ec)) {
      if (entry.path().filename().string().rfind("libqwayland", 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool HasDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"); }

bool CanReachDisplay() {
  return (IsSet("DISPLAY") && CanReachXServer()) ||
         (IsSet("WAYLAND_DISPLAY") && CanReachWaylandCompositor() && QtHasWaylandPlatform());
}

CQtPlatformSetup::CQtPlatformSetup() {
  // Before XDG_RUNTIME_DIR may be set below: the compositor's socket is in the user's own one.
  if (HasDisplay() && !IsSet("QT_QPA_PLATFORM") && !CanReachDisplay()) {
    m_bDisplayUnreachable = true;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  if (!IsSet("XDG_RUNTIME_DIR")) {
    const std::string sRunUser = "/run/user/" + std::to_string(::getuid());
    struct stat st {};
    if (::stat(sRunUser.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0) {
      ::setenv("XDG_RUNTIME_DIR", sRunUser.c_str(), 1);
    } else if (CRunFolder* pRunFolder = CRunFolder::Active()) {
      m_sOwnRuntimeDir = pRunFolder->Subfolder("runtime");
      if (!m_sOwnRuntimeDir.empty()) ::setenv("XDG_RUNTIME_DIR", m_sOwnRuntimeDir.c_str(), 1);
    }
  }

  if (!HasDisplay() && !IsSet("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const char* pszPlatform = std::getenv("QT_QPA_PLATFORM");
  const QString sPlatform = QString::fromLocal8Bit(pszPlatform ? pszPlatform : "");
  if (sPlatform.startsWith(QLatin1String("offscreen")) || sPlatform.startsWith(QLatin1String("minimal"))) {
    qInstallMessageHandler(DropQtMessage);
  }
}

CQtPlatformSetup::~CQtPlatformSetup() {
  if (!m_sOwnRuntimeDir.empty()) ::unsetenv("XDG_RUNTIME_DIR");
}

bool IsHeadless() {
  const QString sName = QGuiApplication::platformName();
  return sName == QLatin1String("offscreen") || sName == QLatin1String("minimal");
}

}  // namespace corvisk
