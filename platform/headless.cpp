#include "platform/headless.h"

#include <QGuiApplication>
#include <QString>
#include <QtGlobal>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/tempfile.h"

namespace corvisk {
namespace {

bool IsSet(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue && *pszValue;
}

void DropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

bool HasDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"); }

CQtPlatformSetup::CQtPlatformSetup() {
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
